// The windowed program: its options, its start-up (the guards, detection with a progress
// window, the clock restoration, the windows in their order) and its close (the window's
// threads and the clock watchdogs stopped and waited for before the hardware goes).
#pragma once

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/check_exit.h"
#include "app/session.h"
#include "ui/main_window.h"
#include "ui/monitor_layout.h"
#include "ui/qt_dispatcher.h"
#include "ui/side_windows.h"

namespace ui {

// Exit codes of the windowed program.
inline constexpr int kGuiExitOk = 0;
inline constexpr int kGuiExitRefused = 1;  // the sibling utility or another copy runs
inline constexpr int kGuiExitUsage = 2;
inline constexpr int kGuiExitNoDriver = 3;
// The simulated board hung: a watchdog reset it (4), or nothing was armed (5).
inline constexpr int kGuiExitHungReset = 4;
inline constexpr int kGuiExitHung = 5;

struct GuiOptions {
  app::Backend backend;
  std::string settingsPath = "./QXPanel.ini";
  std::optional<std::string> screenshot;  // render the window into this PNG and end
  bool openPanels = false;                // with the screenshot: every panel open
  enum class Shot { kMain, kMonitor, kInformation };
  Shot shotWindow = Shot::kMain;  // the window the screenshot shows
  // Where the stress programs are looked for first (empty: beside the program).
  std::vector<std::string> stressProgramDirs;
  // The process is velotune itself: a simulated board that hangs ends it at once.
  bool standalone = false;
};

// One run of the program, from start-up to close. Tests create it with their own prompts.
class GuiSession {
 public:
  GuiSession(GuiOptions options, os::UserPrompts* prompts);
  ~GuiSession();

  // Opens the session and creates the windows; an exit code when the program must end.
  std::optional<int> Start();
  MainWindow& Window() { return *window_; }
  HwMonitorWindow& MonitorWindow() { return *monitorWindow_; }
  InformationWindow& Information() { return *information_; }
  // Whether the exit event is watched (another copy of a front end may own it).
  bool WatchesExitEvent() const { return exitWatcher_ != nullptr; }
  app::Session& Session() { return *session_; }
  QtDispatcher& Dispatcher() { return dispatcher_; }
  // The close of the main window: the exit watcher, the monitor thread and the clock watchdogs
  // are stopped and waited for; work they had waiting for the window is dropped first, so that
  // none is left waiting for a window that waits for it. Called once; later calls do nothing.
  void Close();
  // Renders the window asked for (the main window with its panels open when asked) into a
  // PNG; false with `error` set.
  bool Screenshot(const std::string& path, std::string& error);

 private:
  GuiOptions options_;
  QtDispatcher dispatcher_;
  // Without prompts of the caller's: message boxes on a screen, or, for a screenshot (which
  // nobody watches), lines on the error stream, with every question answered no.
  std::istringstream noAnswers_;
  std::unique_ptr<os::UserPrompts> ownPrompts_;
  os::UserPrompts* prompts_;
  std::unique_ptr<app::Session> session_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<HwMonitorWindow> monitorWindow_;
  std::unique_ptr<InformationWindow> information_;
  std::unique_ptr<app::CheckExitThread> exitWatcher_;
  std::unique_ptr<HwMonitorThread> monitorThread_;
  bool closed_ = false;
};

// The program's command line (`arguments` without the program's name) into `options`: nothing
// when the program goes on, else the exit code to end with (help and --list-boards written to
// `out`, a bad argument's one line to `err`).
std::optional<int> ParseGuiArguments(const std::vector<std::string>& arguments, GuiOptions& options,
                                     std::ostream& out, std::ostream& err);

// The program's entry: parses the options, runs the windows until they close.
int RunGui(int argc, char** argv);

}  // namespace ui
