// The hardware-monitor window's rows, without the toolkit, and the thread that refreshes them.
//
// Fourteen rows of a caption and a value. Showing the window lays the rows out from the board
// section's captions, one sensor per row in the sensors' fixed order; a board that gives no
// caption gets seven rows without captions and the usual six sensors. A sensor once switched
// on stays on. A refresh writes each switched-on sensor's reading into its row; a fan reading
// of 9000 RPM or more (a stalled fan's count runs out) keeps the row's previous text.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os/sync.h"
#include "os/thread.h"
#include "os/ui.h"

namespace ui {

class MonitorLayout {
 public:
  static constexpr size_t kRows = 14;
  static constexpr size_t kFallbackRows = 7;
  static constexpr double kFanCeilingRpm = 9000;

  struct Row {
    bool visible = false;
    std::string caption;
    std::string value;
  };
  // One sensor's reading as the refresh writes it.
  struct Reading {
    bool fan = false;
    std::optional<double> value;  // none: the monitor did not give it
    std::string text;
  };

  // `sensors`: how many sensors the monitor has (their fixed order decides the rows).
  explicit MonitorLayout(size_t sensors) : switches_(sensors, false) {}

  // Lays the rows out again from row 0; `captions[i]` is sensor i's caption (empty: none).
  // `fallback` lists the sensors the layout without captions switches on.
  void Show(const std::vector<std::string>& captions, const std::vector<size_t>& fallback);
  // Writes the switched-on sensors' readings into their rows; a sensor beyond the last row is
  // read but not shown.
  void Refresh(const std::function<Reading(size_t sensor)>& read);

  const std::array<Row, kRows>& Rows() const { return rows_; }
  bool SwitchedOn(size_t sensor) const { return switches_[sensor]; }

 private:
  std::array<Row, kRows> rows_{};
  std::vector<bool> switches_;
};

// Refreshes the monitor window through the dispatcher every 4 s until it is stopped; the
// hardware reads happen on the user-interface thread, inside the refresh.
class HwMonitorThread final : public os::Thread {
 public:
  static constexpr double kPeriodMs = 4000;
  HwMonitorThread(os::UiDispatcher& ui, std::function<void()> refresh)
      : ui_(ui), refresh_(std::move(refresh)) {}
  ~HwMonitorThread() override { StopNow(); }
  // Ends the thread now, waking it from its wait.
  void StopNow() {
    Terminate();
    wake_.Set();
    WaitFor();
  }

 protected:
  void Execute() override;

 private:
  os::UiDispatcher& ui_;
  std::function<void()> refresh_;
  os::AutoResetEvent wake_;
};

}  // namespace ui
