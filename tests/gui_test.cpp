// The windowed program, offscreen: its start-up on simulated boards, the controls' effects on
// the hardware, the panels, and the screenshot. Message boxes and file choices are answered
// by a fake; the warning dialog by a function the test gives.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QTimer>
#include <atomic>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "machine/settings.h"
#include "os/clock.h"
#include "os/thread.h"
#include "os/named_event.h"
#include "sim/catalog.h"
#include "support/fixtures.h"
#include "support/scoped_env.h"
#include "ui/gui_app.h"
#include "ui/skin.h"

namespace {

using testsupport::TempDir;
using volt::Role;

class FakePrompts final : public os::UserPrompts {
 public:
  void ShowMessage(const std::string& title, const std::string& text) override {
    messages.push_back(title + ": " + text);
  }
  bool Confirm(const std::string& title, const std::string& question) override {
    questions.push_back(title + ": " + question);
    return answer;
  }
  std::optional<std::string> ChooseFile(const std::string&, bool, const std::string&) override {
    if (files.empty()) return std::nullopt;
    std::string f = files.front();
    files.pop_front();
    return f;
  }
  std::vector<std::string> messages, questions;
  std::deque<std::string> files;
  bool answer = true;
};

class GuiTest : public ::testing::Test {
 protected:
  // The main window on a simulated board, in a fresh folder; `extra` is appended to the
  // sample settings file.
  ui::GuiSession& Start(const char* board, const std::string& extra = "") {
    ini_ = dir_.File("QXPanel.ini");
    testsupport::WriteText(ini_, testsupport::ReadText(testsupport::SampleIniPath()) + extra);
    ui::GuiOptions o;
    o.backend.board = sim::FindBoard(board);
    o.settingsPath = ini_;
    o.stressProgramDirs = {VELOTUNE_PROGRAM_DIR};
    gui_ = std::make_unique<ui::GuiSession>(o, &prompts_);
    const std::optional<int> code = gui_->Start();
    EXPECT_FALSE(code) << *code;
    gui_->Window().SetWarningAsker([this](const QStringList& memo, bool withApply) {
      asked_.push_back({memo, withApply});
      return answer_;
    });
    return *gui_;
  }
  double Fsb() { return gui_->Session().Current()->clocks.FsbMHz; }
  std::optional<double> Volts(Role role) {
    return gui_->Session().Current()->voltages[static_cast<size_t>(role)].volts;
  }

  // The clock chip's watchdog counts its 40 s at this speed in 2 real seconds, which a loaded
  // machine still leaves the thread that restarts it.
  const testsupport::ScopedTimeScale scale_{20.0};
  TempDir dir_;
  // The exit event and the stress programs' windows of each test's own.
  TempDir runtime_;
  const testsupport::ScopedEnv runtimeDir_{"XDG_RUNTIME_DIR", runtime_.Path().c_str()};
  std::string ini_;
  FakePrompts prompts_;
  std::unique_ptr<ui::GuiSession> gui_;
  std::vector<std::pair<QStringList, bool>> asked_;
  ui::WarningChoice answer_ = ui::WarningChoice::kCancel;
};

TEST_F(GuiTest, TheWindowShowsTheBoardAsDetected) {
  ui::GuiSession& g = Start("XQ865PE-NEO");
  ui::MainWindow& w = g.Window();
  EXPECT_EQ(w.ClockReadout(0), QStringLiteral("CPU CLOCK : 200.0 MHz"));
  EXPECT_TRUE(w.ClockReadout(1).startsWith(QStringLiteral("MEM CLOCK : ")));
  EXPECT_EQ(w.ClockReadout(3), QStringLiteral("PCI CLOCK : 33.3 MHz"));
  EXPECT_EQ(w.Chooser().ChosenMHz(), 200.0);
  EXPECT_EQ(w.Chooser().MaxPosition(), 200.0);
  EXPECT_TRUE(w.VerifyShown());
  EXPECT_TRUE(w.HwMonitorButton()->isHidden());
  // The memory, PCI-Express and PCI choosers exist, hidden, with their ranges and clocks.
  const double maxima[] = {200, 100, 50};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(w.BusSlider(i).isHidden());
    EXPECT_EQ(w.BusSlider(i).Maximum(), maxima[i]);
  }
  EXPECT_NEAR(w.BusOdometer(2).Value(), g.Session().Current()->clocks.PciMHz, 1e-9);
  // The memory and chip regulators' displays show what the session read, silver at the
  // default; the CPU row stays (at 0, no chip drives it), the FSB row goes.
  for (const Role role : {Role::kCpu, Role::kMemory, Role::kChip}) {
    ASSERT_TRUE(w.VoltageRowShown(role));
    EXPECT_EQ(w.VoltageDisplay(role).Text(), QString::number(Volts(role).value_or(0), 'f', 3));
    EXPECT_EQ(w.VoltageDisplay(role).DigitColour(), QColor(ui::SevenSegmentDisplay::kSilver));
  }
  EXPECT_GT(Volts(Role::kMemory).value_or(0), 1.0);
  EXPECT_FALSE(w.VoltageRowShown(Role::kFsb));
}

TEST_F(GuiTest, DebugShowsTheMonitorButtonAndBoardCaptionsReplaceTheVoltageLabels) {
  // The sample file's board section gains a caption; [Overclock] gets Debug.
  ui::GuiSession& g = Start("XQ865PE-NEO", "");
  const std::string section = g.Session().Current()->boardSection;
  gui_.reset();
  machine::Settings settings(ini_);
  ASSERT_TRUE(settings.WriteString("Overclock", "Debug", "yes"));
  ASSERT_TRUE(settings.WriteString(section, "OV_CPU_Label", "Vcore"));
  ui::GuiOptions o;
  o.backend.board = sim::FindBoard("XQ865PE-NEO");
  o.settingsPath = ini_;
  gui_ = std::make_unique<ui::GuiSession>(o, &prompts_);
  ASSERT_FALSE(gui_->Start());
  EXPECT_FALSE(gui_->Window().HwMonitorButton()->isHidden());
  EXPECT_EQ(gui_->Window().VoltageCaption(Role::kCpu), QStringLiteral("Vcore"));
  EXPECT_EQ(gui_->Window().VoltageCaption(Role::kMemory), QStringLiteral("Memory Voltage"));
}

TEST_F(GuiTest, VerifyWithApplyMovesTheClockAndDefaultBringsItBack) {
  ui::GuiSession& g = Start("XQ45-PRO");  // 333.33 MHz, a regulator for every voltage
  ui::MainWindow& w = g.Window();
  w.Chooser().SetPosition(6.0);
  answer_ = ui::WarningChoice::kApply;
  w.Verify();
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_TRUE(asked_[0].second);
  EXPECT_EQ(asked_[0].first, ui::WarningMemo());
  EXPECT_NEAR(Fsb(), 339.33, 0.5);
  EXPECT_EQ(w.ClockReadout(0), QString::asprintf("CPU CLOCK : %.1f MHz", Fsb()));
  EXPECT_TRUE(prompts_.messages.empty()) << prompts_.messages.front();

  const double before = Volts(Role::kCpu).value_or(0);
  w.StepVoltage(Role::kCpu, platform::VoltageStep::kUp);
  EXPECT_GT(Volts(Role::kCpu).value_or(0), before);
  EXPECT_EQ(w.VoltageDisplay(Role::kCpu).DigitColour(), QColor(ui::SevenSegmentDisplay::kRed));

  w.Default();
  EXPECT_NEAR(Fsb(), 333.33, 0.5);
  EXPECT_NEAR(w.Chooser().ChosenMHz(), Fsb(), 0.1);
  EXPECT_NEAR(Volts(Role::kCpu).value_or(0), before, 1e-6);
  EXPECT_EQ(w.VoltageDisplay(Role::kCpu).DigitColour(), QColor(ui::SevenSegmentDisplay::kSilver));
  EXPECT_FALSE(w.Busy());
  EXPECT_TRUE(w.isEnabled());
}

// OK applies the clock and verifies it with the stress programs; the status window's Cancel
// works while the main window refuses input, and a cancelled test records nothing.
TEST_F(GuiTest, VerifyRunsTheTestAndItsStatusWindowCancelsIt) {
  ui::GuiSession& g = Start("XQ865PE-NEO");
  ui::MainWindow& w = g.Window();
  answer_ = ui::WarningChoice::kOk;
  w.Chooser().SetPosition(4.0);
  w.Verify();
  EXPECT_NEAR(Fsb(), 204.0, 0.5);
  ASSERT_FALSE(prompts_.messages.empty());
  EXPECT_EQ(prompts_.messages.back(), "Result: Current CPU clock has been verified successfully!");
  const auto safe = [&] { return machine::Settings(ini_).ReadNumber("Overclock", "SafeFreq"); };
  ASSERT_TRUE(safe());
  EXPECT_NEAR(*safe(), Fsb(), 0.5);

  // Again at 206: the status window's Cancel, pressed while the test runs (looked for each
  // time the window thread handles its events between the steps of the test).
  prompts_.messages.clear();
  bool statusEnabled = false, mainEnabled = true;
  QTimer watch;
  watch.setInterval(0);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (top->objectName() != QLatin1String(ui::kStatusWindowName) || !top->isVisible()) continue;
      statusEnabled = top->isEnabled();
      mainEnabled = w.isEnabled();
      if (auto* cancel = top->findChild<QAbstractButton*>()) cancel->click();
      watch.stop();
    }
  });
  watch.start();
  w.Chooser().SetPosition(6.0);
  w.Verify();
  EXPECT_TRUE(statusEnabled);
  EXPECT_FALSE(mainEnabled);
  EXPECT_TRUE(w.isEnabled());
  EXPECT_NEAR(*safe(), 204.0, 0.5);
  for (const std::string& m : prompts_.messages)
    EXPECT_EQ(m.find("verified successfully"), std::string::npos) << m;
}

TEST_F(GuiTest, V9ThenCancelLeavesTheDefaultClock) {
  ui::GuiSession& g = Start("XQ865PE-NEO");
  ui::MainWindow& w = g.Window();
  ASSERT_TRUE(g.Session().ApplyFsb(205.0).ok);
  answer_ = ui::WarningChoice::kCancel;
  w.Preset(app::Session::Preset::kV9);
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_NEAR(Fsb(), 200.0, 0.5);
  EXPECT_EQ(w.Chooser().ChosenMHz(), 210.0);
}

TEST_F(GuiTest, AutoAsksWithoutApplyAndCancelRunsNothing) {
  ui::GuiSession& g = Start("XQ865PE-NEO");
  answer_ = ui::WarningChoice::kCancel;
  g.Window().Auto();
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_FALSE(asked_[0].second);
  EXPECT_NEAR(Fsb(), 200.0, 0.5);
}

TEST_F(GuiTest, AProfileSavedAndLoadedBringsTheClockBack) {
  ui::GuiSession& g = Start("XQ865PE-NEO");
  ui::MainWindow& w = g.Window();
  ASSERT_TRUE(g.Session().ApplyFsb(207.0).ok);
  w.RefreshClockControls();
  const std::string profile = dir_.File("p.dat");
  prompts_.files = {profile};
  w.SaveProfile();
  ASSERT_TRUE(prompts_.messages.empty()) << prompts_.messages.front();
  std::ifstream saved(profile);
  ASSERT_TRUE(saved.good());

  ASSERT_TRUE(g.Session().ApplyFsb(200.0).ok);
  // No: nothing moves.
  prompts_.files = {profile};
  prompts_.answer = false;
  w.OpenProfile();
  ASSERT_EQ(prompts_.questions.size(), 1u);
  EXPECT_EQ(prompts_.questions[0],
            "Notice: It will execute few minutes.\n\nDo you want to proceed?");
  EXPECT_NEAR(Fsb(), 200.0, 0.5);
  // Yes: the profile's clock, and its result.
  prompts_.files = {profile};
  prompts_.answer = true;
  w.OpenProfile();
  EXPECT_NEAR(Fsb(), 207.0, 0.5);
  EXPECT_EQ(w.Chooser().ChosenMHz(), Fsb());
  ASSERT_FALSE(prompts_.messages.empty());
  EXPECT_EQ(prompts_.messages.back(), "Result: Load Finish!");
  // A cancelled choice asks nothing.
  w.OpenProfile();
  EXPECT_EQ(prompts_.questions.size(), 2u);
}

TEST_F(GuiTest, PanelsSlideByTheirDistancesAndTurnTheirArrows) {
  ui::MainWindow& w = Start("XQ865PE-NEO").Window();
  struct Case {
    ui::Panel panel;
    int dx, dy;
    ui::ArrowDirection open, closed;
  } cases[] = {
      {ui::Panel::kOverVoltage, 185, 0, ui::ArrowDirection::kLeft, ui::ArrowDirection::kRight},
      {ui::Panel::kOverClock, -185, 0, ui::ArrowDirection::kRight, ui::ArrowDirection::kLeft},
      {ui::Panel::kAbout, 0, 84, ui::ArrowDirection::kUp, ui::ArrowDirection::kDown}};
  for (const Case& c : cases) {
    const QRect closed = w.PanelGeometry(c.panel);
    EXPECT_FALSE(w.PanelOpen(c.panel));
    w.TogglePanel(c.panel);
    EXPECT_TRUE(w.PanelOpen(c.panel));
    EXPECT_EQ(w.PanelGeometry(c.panel).topLeft() - closed.topLeft(), QPoint(c.dx, c.dy));
    EXPECT_EQ(w.ArrowsOf(c.panel), c.open);
    // Open, the panel lies wholly inside the window.
    EXPECT_TRUE(w.rect().contains(w.PanelGeometry(c.panel)));
    w.TogglePanel(c.panel);
    EXPECT_EQ(w.PanelGeometry(c.panel), closed);
    EXPECT_EQ(w.ArrowsOf(c.panel), c.closed);
  }
  // Every arrow is a button the keyboard reaches, named by its hint; pressing one toggles its
  // panel.
  const auto arrows = w.findChildren<ui::LedArrow*>();
  ASSERT_EQ(arrows.size(), 9);
  for (ui::LedArrow* a : arrows) {
    EXPECT_EQ(a->focusPolicy(), Qt::StrongFocus);
    EXPECT_TRUE(a->accessibleName().startsWith(QStringLiteral("Click for ")))
        << a->accessibleName().toStdString();
  }
  arrows.front()->click();
  const bool anyOpen = w.PanelOpen(ui::Panel::kOverVoltage) || w.PanelOpen(ui::Panel::kOverClock) ||
                       w.PanelOpen(ui::Panel::kAbout);
  EXPECT_TRUE(anyOpen);
  arrows.front()->click();
  EXPECT_FALSE(w.PanelOpen(ui::Panel::kOverVoltage) || w.PanelOpen(ui::Panel::kOverClock) ||
               w.PanelOpen(ui::Panel::kAbout));

  const QRect before = w.PanelGeometry(ui::Panel::kAbout);
  w.RunSlide(0);
  EXPECT_EQ(w.PanelGeometry(ui::Panel::kAbout), before);
}

// Another process signals the exit event (velotune-cli quit does): the window closes as by
// its Close button, and the close stops every thread that reaches the window, also one that
// is waiting for the window at that moment.
TEST_F(GuiTest, TheExitEventClosesTheWindowAndItsThreads) {
  ui::GuiSession& g = Start("XQ865PE-NEO");
  ASSERT_TRUE(g.WatchesExitEvent());
  ASSERT_TRUE(g.Session().HasHardwareMonitor());
  g.Window().show();
  // The monitor thread's refreshes queue up for the window while it is busy elsewhere.
  os::Clock::Sleep(3 * ui::HwMonitorThread::kPeriodMs);
  std::string error;
  ASSERT_EQ(os::SignalNamedEvent(app::kExitEventName, error), os::SignalOutcome::kSignalled)
      << error;
  const os::Deadline deadline(60'000);
  while (g.Window().isVisible() && !deadline.Expired()) {
    QCoreApplication::processEvents();
    os::Clock::Sleep(10);
  }
  EXPECT_FALSE(g.Window().isVisible());
  // The close has released the event: nothing listens any more.
  EXPECT_EQ(os::SignalNamedEvent(app::kExitEventName, error), os::SignalOutcome::kNoOwner);
  EXPECT_TRUE(prompts_.messages.empty()) << prompts_.messages.front();
}

// The monitor window shows the session's readings under the board section's captions.
TEST_F(GuiTest, TheMonitorWindowRowsFollowTheBoardSection) {
  ui::GuiSession& g = Start("XQ865PE-NEO");
  const std::string section = g.Session().Current()->boardSection;
  ui::HwMonitorWindow& m = g.MonitorWindow();
  m.LayOut();
  size_t shown = 0;
  while (shown < ui::MonitorLayout::kRows && m.RowShown(shown))
    ++shown;
  ASSERT_GT(shown, 0u);
  // The readings the session gives land in the rows in order.
  const std::vector<app::SensorReading> readings = g.Session().ReadSensors();
  ASSERT_GE(readings.size(), 1u);
  EXPECT_EQ(m.CaptionText(0).toStdString(), readings[0].caption);
  EXPECT_EQ(m.ValueText(0).toStdString(), readings[0].text);
}

TEST_F(GuiTest, TheScreenshotIsAPictureOfTheWindow) {
  ini_ = dir_.File("QXPanel.ini");
  testsupport::WriteText(ini_, testsupport::ReadText(testsupport::SampleIniPath()));
  ui::GuiOptions o;
  o.backend.board = sim::FindBoard("XQ865PE-NEO");
  o.settingsPath = ini_;
  o.screenshot = dir_.File("shot.png");
  o.openPanels = true;
  ui::GuiSession g(o, &prompts_);
  ASSERT_FALSE(g.Start());
  std::string error;
  ASSERT_TRUE(g.Screenshot(*o.screenshot, error)) << error;
  const QImage shot(QString::fromStdString(*o.screenshot));
  ASSERT_FALSE(shot.isNull());
  EXPECT_EQ(shot.width(), ui::layout::kClientWidth * shot.devicePixelRatio());
  // With every panel open, the far left and right edges show a panel; a corner above the
  // About panel's reach stays transparent.
  const int inside = static_cast<int>((ui::layout::kCoverTab + 10) * shot.devicePixelRatio());
  EXPECT_GT(qAlpha(shot.pixel(inside, shot.height() / 3)), 0);
  EXPECT_GT(qAlpha(shot.pixel(shot.width() - inside, shot.height() / 3)), 0);
  EXPECT_EQ(qAlpha(shot.pixel(2, shot.height() - 2)), 0);
}

// Where no dialog can be seen (the offscreen platform, as for a copy started without a display),
// a message goes to the error stream and a question is answered No at once: nothing waits for
// a click that cannot come.
TEST(QtPrompts, WithoutADisplayTheyTellTheErrorStreamAndNeverWait) {
  if (QGuiApplication::platformName() != QStringLiteral("offscreen"))
    GTEST_SKIP() << "a display is present: the dialogs could be seen";
  ui::QtPrompts prompts;
  testing::internal::CaptureStderr();
  prompts.ShowMessage("Error", "Another copy of velotune is running.");
  const bool yes = prompts.Confirm("Warning", "Continue?");
  const std::optional<std::string> file = prompts.ChooseFile("Load", false, "/tmp");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(yes);
  EXPECT_FALSE(file);
  EXPECT_NE(said.find("Error: Another copy of velotune is running."), std::string::npos) << said;
  EXPECT_NE(said.find("Continue?"), std::string::npos) << said;
}

// Work from a worker thread runs on the user-interface thread and the worker waits for it;
// from the user-interface thread itself it runs at once; a shutdown lets a waiting worker go
// without running its work, and later work is refused.
TEST(QtDispatcher, RunsWorkOnTheWindowThreadAndLetsWaitersGoAtShutdown) {
  ui::QtDispatcher d;
  const std::thread::id gui = std::this_thread::get_id();
  bool inline_ = false;
  d.Invoke([&] { inline_ = std::this_thread::get_id() == gui; });
  EXPECT_TRUE(inline_);

  std::atomic<bool> ranOnGui{false}, returned{false};
  os::FunctionThread worker("worker", [&] {
    d.Invoke([&] { ranOnGui.store(std::this_thread::get_id() == gui); });
    returned.store(true);
  });
  const os::Deadline deadline(60'000);
  while (!returned.load() && !deadline.Expired())
    d.ProcessPending();
  worker.Join();
  EXPECT_TRUE(ranOnGui.load());

  // A worker waits for a window thread that does not come; the shutdown releases it.
  std::atomic<bool> ran{false};
  os::FunctionThread waiting("waiting", [&] { d.Invoke([&] { ran.store(true); }); });
  os::Clock::Sleep(50);
  d.Shutdown();
  waiting.Join();
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran.load());
  bool posted = false;
  d.Post([&] { posted = true; });
  QCoreApplication::processEvents();
  EXPECT_FALSE(posted);
}

// The images built into the program decode with libpng; bytes that are not a whole PNG give
// a null image and a reason, never a crash or a half image.
TEST(Skin, ImagesDecodeAndDamagedBytesAreRefused) {
  const auto& files = ui::skin::Files();
  ASSERT_GE(files.size(), 2u);
  const QImage& icon = ui::skin::Image("icon.png");
  ASSERT_FALSE(icon.isNull());
  EXPECT_EQ(icon.size(), QSize(256, 256));
  // The dial's hub is opaque light grey; the corner outside the plate is transparent.
  EXPECT_EQ(qAlpha(icon.pixel(128, 128)), 255);
  EXPECT_GT(qRed(icon.pixel(128, 128)), 150);
  EXPECT_EQ(qAlpha(icon.pixel(1, 1)), 0);
  EXPECT_TRUE(ui::skin::Image("missing.png").isNull());

  const std::span<const unsigned char> png = files.front().bytes;
  const std::vector<unsigned char> text = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
  const std::span<const unsigned char> damaged[] = {png.first(png.size() / 2), png.first(8),
                                                    std::span<const unsigned char>(text)};
  for (const auto& bytes : damaged) {
    std::string error;
    EXPECT_TRUE(ui::skin::DecodePng(bytes, error).isNull()) << bytes.size();
    EXPECT_FALSE(error.empty());
  }
}

// The windowed program's command line: what it takes, and one line with exit code 2 for what
// it does not.
TEST(GuiArguments, TakenOrRefusedInOneLine) {
  {
    ui::GuiOptions o;
    std::ostringstream out, err;
    EXPECT_EQ(ui::ParseGuiArguments({"--board", "sim:XN78-GD", "--settings", "/tmp/a.ini",
                                     "--screenshot", "/tmp/s.png", "--window", "monitor",
                                     "--open-panels"},
                                    o, out, err),
              std::nullopt)
        << err.str();
    ASSERT_NE(o.backend.board, nullptr);
    EXPECT_EQ(o.backend.board->name, "XN78-GD");
    EXPECT_EQ(o.settingsPath, "/tmp/a.ini");
    EXPECT_EQ(o.screenshot, "/tmp/s.png");
    EXPECT_EQ(o.shotWindow, ui::GuiOptions::Shot::kMonitor);
    EXPECT_TRUE(o.openPanels);
  }
  {
    ui::GuiOptions o;
    std::ostringstream out, err;
    EXPECT_EQ(ui::ParseGuiArguments({"--help"}, o, out, err), ui::kGuiExitOk);
    for (const char* option : {"--hardware", "--board", "--settings", "--time-scale",
                               "--list-boards", "--screenshot", "--open-panels", "--window"})
      EXPECT_NE(out.str().find(option), std::string::npos) << option;
  }
  const std::vector<std::vector<std::string>> bad = {
      {"--frobnicate"},
      {"extra"},
      {"--board"},
      {"--board", "XQ45-PRO"},
      {"--board", "sim:NO-SUCH"},
      {"--hardware", "--board", "sim:XQ45-PRO"},
      {"--hardware", "--time-scale", "10"},
      {"--time-scale", "fast"},
      {"--open-panels"},
      {"--window", "monitor"},
      {"--screenshot", "/tmp/s.png", "--window", "bogus"},
      {"--settings", "a", "--settings", "b"},
      {"--board", ""},
      {"--settings", ""},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    ui::GuiOptions o;
    std::ostringstream out, err;
    EXPECT_EQ(ui::ParseGuiArguments(args, o, out, err), ui::kGuiExitUsage);
    const std::string e = err.str();
    EXPECT_EQ(e.rfind("velotune: error: ", 0), 0u) << e;
    EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
    EXPECT_TRUE(out.str().empty());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Never a screen: the tests run wherever the suite runs, and listing them needs none either.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // A runtime folder of this process's own, for the exit event and the stress programs'
  // windows, so that tests run side by side never see each other's.
  const testsupport::TempDir runtime;
  setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
