// The main window's logic that needs no toolkit: the CPU-clock chooser with its auto-repeat,
// and the panel slides.
#include <gtest/gtest.h>

#include <vector>

#include "ui/clock_chooser.h"
#include "ui/monitor_layout.h"
#include "ui/panel_slide.h"

namespace {

using ui::ClockChooser;
using ui::ClockRepeat;

struct Tick {
  double position;
  int count;
  int intervalMs;
  bool running;
};

// Holds a button from `start` until the repeat stops (or `limit` ticks), recording each tick.
std::vector<Tick> Hold(ClockChooser& c, bool up, double start, int limit = 500) {
  c.SetPosition(start);
  ClockRepeat r;
  r.Press(up);
  std::vector<Tick> ticks;
  while (r.Running() && static_cast<int>(ticks.size()) < limit) {
    r.Tick(c);
    ticks.push_back({c.Position(), r.Count(), r.IntervalMs(), r.Running()});
  }
  return ticks;
}

TEST(ClockChooser, RangeAndSingleSteps) {
  ClockChooser narrow(200.0, false);
  EXPECT_EQ(narrow.MaxPosition(), 200.0);
  ClockChooser wide(200.0, true);
  EXPECT_EQ(wide.MaxPosition(), 799.0);
  // +1 beyond the top stops at the top; -1 below 0 stops at the default exactly.
  narrow.SetPosition(199.5);
  narrow.Add();
  EXPECT_EQ(narrow.Position(), 200.0);
  EXPECT_EQ(narrow.ChosenMHz(), 400.0);
  narrow.SetPosition(0.4);
  narrow.Del();
  EXPECT_EQ(narrow.Position(), 0.0);
  EXPECT_EQ(narrow.ChosenMHz(), 200.0);
  narrow.SetPosition(7.0);
  narrow.Del();
  EXPECT_EQ(narrow.ChosenMHz(), 206.0);
  // A clock read back below the default shows the default; a slider never leaves its range.
  narrow.ShowClock(190.0);
  EXPECT_EQ(narrow.Position(), 0.0);
  narrow.SetPosition(1e9);
  EXPECT_EQ(narrow.Position(), 200.0);
}

TEST(ClockRepeat, HeldUpNearTheTopClampsThenStops) {
  ClockChooser c(200.0, false);
  const std::vector<Tick> ticks = Hold(c, true, 195.0);
  ASSERT_EQ(ticks.size(), 6u);
  const double expected[] = {196, 197, 198, 199, 200, 200};
  for (size_t i = 0; i < ticks.size(); ++i)
    EXPECT_EQ(ticks[i].position, expected[i]) << "tick " << i;
  // The fifth tick clamps to the top with the count at its end; the next one stops the timer.
  EXPECT_EQ(ticks[4].count, ClockRepeat::kStopCount);
  EXPECT_TRUE(ticks[4].running);
  EXPECT_FALSE(ticks[5].running);
  EXPECT_EQ(c.ChosenMHz(), 400.0);
}

TEST(ClockRepeat, HeldUpFromZeroSpeedsUpThroughItsSchedule) {
  ClockChooser c(200.0, false);
  const std::vector<Tick> ticks = Hold(c, true, 0.0);
  // 30 single steps, with the interval at 150 ms once three were taken and 100 ms after 15.
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(ticks[i].position, i + 1) << "tick " << i;
  EXPECT_EQ(ticks[2].intervalMs, 250);
  EXPECT_EQ(ticks[3].intervalMs, 150);
  EXPECT_EQ(ticks[14].intervalMs, 150);
  EXPECT_EQ(ticks[15].intervalMs, 100);
  // Six 5 MHz steps bring the count from 30 to 60.
  for (int i = 30; i < 36; ++i)
    EXPECT_EQ(ticks[i].position, 30 + 5 * (i - 29)) << "tick " << i;
  EXPECT_EQ(ticks[35].count, 60);
  // Then 10 MHz steps while they fit: 70 ... 200.
  for (int i = 36; i < 50; ++i)
    EXPECT_EQ(ticks[i].position, 60 + 10 * (i - 35)) << "tick " << i;
  // At the top the next step clamps, and the tick after stops the timer.
  ASSERT_EQ(ticks.size(), 52u);
  EXPECT_EQ(ticks[50].position, 200.0);
  EXPECT_EQ(ticks[50].count, ClockRepeat::kStopCount);
  EXPECT_FALSE(ticks[51].running);
}

TEST(ClockRepeat, HeldDownStepsOnlyWhileAboveZeroAndReleaseResets) {
  ClockChooser c(266.66, false);
  const std::vector<Tick> ticks = Hold(c, false, 3.0);
  // 2, 1, then position 1 - 1 is not above 0: clamp to the default exactly.
  ASSERT_GE(ticks.size(), 3u);
  EXPECT_EQ(ticks[0].position, 2.0);
  EXPECT_EQ(ticks[1].position, 1.0);
  EXPECT_EQ(ticks[2].position, 0.0);
  EXPECT_EQ(ticks[2].count, ClockRepeat::kStopCount);
  EXPECT_EQ(c.ChosenMHz(), 266.66);

  ClockRepeat r;
  r.Press(false);
  for (int i = 0; i < 20; ++i)
    r.Tick(c);
  r.Release();
  EXPECT_FALSE(r.Running());
  EXPECT_EQ(r.Count(), 0);
  EXPECT_EQ(r.IntervalMs(), ClockRepeat::kIdleIntervalMs);
}

// Slides each panel from its closed place with the model alone, as the window moves it.
TEST(PanelSlide, DistancesAndArrows) {
  struct Case {
    int open, close;
    ui::Rect closed;
    int dx, dy;
    ui::ArrowDirection afterOpen, afterClose;
  } cases[] = {
      {ui::kOpenOverVoltage, ui::kCloseOverVoltage, ui::layout::kOverVoltageClosed, 185, 0,
       ui::ArrowDirection::kLeft, ui::ArrowDirection::kRight},
      {ui::kOpenOverClock, ui::kCloseOverClock, ui::layout::kOverClockClosed, -185, 0,
       ui::ArrowDirection::kRight, ui::ArrowDirection::kLeft},
      {ui::kOpenAbout, ui::kCloseAbout, ui::layout::kAboutClosed, 0, 84, ui::ArrowDirection::kUp,
       ui::ArrowDirection::kDown},
  };
  for (const Case& c : cases) {
    ui::Rect at = c.closed;
    const auto run = [&at](const ui::Slide& s) {
      int steps = 0;
      while (!ui::SlideDone(s, at) && steps < 1000) {
        at.x += s.dx;
        at.y += s.dy;
        ++steps;
      }
      return steps;
    };
    const auto open = ui::SlideFor(c.open);
    ASSERT_TRUE(open);
    EXPECT_EQ(run(*open), std::abs(c.dx + c.dy)) << c.open;
    EXPECT_EQ(at.x - c.closed.x, c.dx);
    EXPECT_EQ(at.y - c.closed.y, c.dy);
    EXPECT_EQ(ui::ArrowsAfter(*open), c.afterOpen);
    EXPECT_EQ(ui::ToggleCode(open->panel, true), c.close);
    const auto close = ui::SlideFor(c.close);
    ASSERT_TRUE(close);
    EXPECT_EQ(run(*close), std::abs(c.dx + c.dy)) << c.close;
    EXPECT_EQ(at, c.closed);
    EXPECT_EQ(ui::ArrowsAfter(*close), c.afterClose);
    EXPECT_EQ(ui::ToggleCode(open->panel, false), c.open);
  }
  for (const int other : {0, 3, 64, -1})
    EXPECT_FALSE(ui::SlideFor(other)) << other;
}

// The monitor window's rows: 15 sensors in their fixed order (4-6 are fans).
TEST(MonitorLayout, RowsFollowTheCaptionsInSensorOrder) {
  constexpr size_t kSensors = 15;
  const std::vector<size_t> fallback = {0, 3, 4, 5, 6, 8};
  const auto read = [](double fan, double other) {
    return [=](size_t sensor) {
      const bool isFan = sensor >= 3 && sensor <= 5;
      const double v = isFan ? fan : other;
      return ui::MonitorLayout::Reading{isFan, v, std::to_string(static_cast<int>(v))};
    };
  };
  {
    // Only fan 2 and core voltage A: two rows, in sensor order.
    ui::MonitorLayout m(kSensors);
    std::vector<std::string> captions(kSensors);
    captions[6] = "Vcore";
    captions[4] = "CPU Fan";
    m.Show(captions, fallback);
    EXPECT_EQ(m.Rows()[0].caption, "CPU Fan");
    EXPECT_EQ(m.Rows()[1].caption, "Vcore");
    EXPECT_FALSE(m.Rows()[2].visible);
    m.Refresh(read(2500, 1));
    EXPECT_EQ(m.Rows()[0].value, "2500");
    EXPECT_EQ(m.Rows()[1].value, "1");
    // A fan counting 9000 RPM or more keeps the row's last text; the next row still moves on.
    m.Refresh(read(12000, 2));
    EXPECT_EQ(m.Rows()[0].value, "2500");
    EXPECT_EQ(m.Rows()[1].value, "2");
    // Shown again without the fan's caption: rows from 0 again, the fan stays switched on.
    captions[4].clear();
    m.Show(captions, fallback);
    EXPECT_EQ(m.Rows()[0].caption, "Vcore");
    EXPECT_TRUE(m.SwitchedOn(4));
  }
  {
    // Every caption: fourteen rows, the fifteenth sensor is read but has none.
    ui::MonitorLayout m(kSensors);
    std::vector<std::string> captions(kSensors);
    for (size_t i = 0; i < kSensors; ++i)
      captions[i] = "S" + std::to_string(i);
    m.Show(captions, fallback);
    EXPECT_EQ(m.Rows()[13].caption, "S13");
    EXPECT_TRUE(m.SwitchedOn(14));
    int reads = 0;
    m.Refresh([&](size_t) {
      ++reads;
      return ui::MonitorLayout::Reading{false, 1.0, "1"};
    });
    EXPECT_EQ(reads, 15);
  }
  {
    // No caption at all: seven rows without captions, six sensors in the first six.
    ui::MonitorLayout m(kSensors);
    m.Show(std::vector<std::string>(kSensors), fallback);
    for (size_t row = 0; row < 7; ++row) {
      EXPECT_TRUE(m.Rows()[row].visible) << row;
      EXPECT_EQ(m.Rows()[row].caption, "") << row;
    }
    EXPECT_FALSE(m.Rows()[7].visible);
    m.Refresh(read(1800, 40));
    EXPECT_EQ(m.Rows()[0].value, "40");    // temperature 1
    EXPECT_EQ(m.Rows()[1].value, "1800");  // fan 1
    EXPECT_EQ(m.Rows()[5].value, "40");    // +3.3 V
    EXPECT_EQ(m.Rows()[6].value, "");      // the seventh row has no sensor
  }
}

}  // namespace
