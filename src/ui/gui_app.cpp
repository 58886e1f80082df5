/*
 * Runs the windowed program. ParseGuiArguments turns the command line into GuiOptions, and RunGui
 * then creates the Qt application and a GuiSession. Start opens the hardware session behind a
 * small progress window, restores the clock and builds the main, monitor and information windows;
 * outside screenshot mode it also starts the exit watcher, the CPU speed thread and the monitor
 * thread. Close shuts the dispatcher before it stops those threads, and the destructor calls it
 * before any window is destroyed. Screenshot replaces the event loop and needs a Start that
 * returned nothing.
 */
#include "ui/gui_app.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QLabel>
#include <QPixmap>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/front_end.h"
#include "os/clock.h"
#include "os/named_event.h"

namespace ui {

namespace {
// Prefix of every line this file writes to the error stream, whether messages or usage errors.
constexpr const char* kProgram = "velotune: ";
}  // namespace

// Prompts passed in are used as they are, and ownPrompts_ stays empty. Otherwise the session makes
// its own: a CliPrompts reading its answers from the empty noAnswers_ stream and writing to
// std::cerr for a screenshot, or QtPrompts otherwise. In every case prompts_ points at a live
// object once the constructor ends.
GuiSession::GuiSession(GuiOptions options, os::UserPrompts* prompts)
    : options_(std::move(options)), prompts_(prompts) {
  if (prompts_) return;
  if (options_.screenshot)
    ownPrompts_ = std::make_unique<os::CliPrompts>(noAnswers_, std::cerr, false, kProgram);
  else
    ownPrompts_ = std::make_unique<QtPrompts>();
  prompts_ = ownPrompts_.get();
}

// Close comes first, so that no thread is left posting work to windows that are about to go.
GuiSession::~GuiSession() {
  Close();
  // The side windows are the main window's children: they go first, on their own.
  information_.reset();
  monitorWindow_.reset();
  window_.reset();
}

// Returns nothing when the program goes on, which includes screenshot mode. Otherwise it returns
// the exit code to end with, and the windows may not exist.
std::optional<int> GuiSession::Start() {
  // Detection takes seconds on a real board (its bus probes and settle times): a small window
  // says what it is doing meanwhile.
  QLabel detecting;
  detecting.setWindowFlags(Qt::SplashScreen);
  detecting.setMinimumWidth(360);
  detecting.setMargin(12);
  detecting.setText(QStringLiteral("Velotune: detecting the board..."));
  // In screenshot mode the label stays hidden, but it still receives the progress text.
  if (!options_.screenshot) detecting.show();

  app::SessionOptions o;
  o.backend = options_.backend;
  o.settingsPath = options_.settingsPath;
  o.stressProgramDirs = options_.stressProgramDirs;
  o.prompts = prompts_;
  o.ui = &dispatcher_;
  // Only RunGui sets standalone. Without it the callback stays unset, so a session built with the
  // caller's prompts is never ended by a simulated hang.
  if (options_.standalone) {
    // A simulated board that hangs ends the program as a power loss would.
    o.onSimulatedHangEnd = [](const sim::HangEnd& end) {
      std::fprintf(stderr, "%sthe board hung at %.1f MHz%s\n", kProgram, end.hungAtMHz,
                   end.reset ? " and was reset by its watchdog" : " with no watchdog armed");
      // std::_Exit ends the process at once, without destructors or atexit handlers. The exit code
      // is 4 when a watchdog reset the board and 5 when nothing was armed.
      std::_Exit(end.reset ? kGuiExitHungReset : kGuiExitHung);
    };
  }
  // The callback holds the local label by reference and is only valid while Open runs.
  // processEvents lets the new text paint while Open blocks this thread.
  o.onProgress = [&detecting](const std::string& step) {
    detecting.setText(QString::fromStdString("Velotune: " + step));
    QCoreApplication::processEvents();
  };
  app::OpenOutcome outcome = app::OpenOutcome::kRunning;
  std::string message;
  session_ = app::Session::Open(std::move(o), outcome, message);
  detecting.hide();
  // Each refusal maps to an exit code: refusals caused by another program give 1, and a failed
  // guard, missing hardware or a hung machine give 3.
  switch (outcome) {
    case app::OpenOutcome::kRunning:
      break;
    case app::OpenOutcome::kSiblingRunning:
      return kGuiExitRefused;  // the prompts showed the message
    case app::OpenOutcome::kSecondCopy:
      prompts_->ShowMessage("Error", message);
      return kGuiExitRefused;
    case app::OpenOutcome::kGuardFailed:
    case app::OpenOutcome::kNoHardware:
    case app::OpenOutcome::kMachineHung:
      prompts_->ShowMessage("Error", message);
      return kGuiExitNoDriver;
  }
  // Warnings from opening are each shown in turn, before Begin runs.
  for (const std::string& w : session_->Warnings())
    prompts_->ShowMessage("Warning", w);
  // A failed Begin does not stop the start. An error is shown only when PersistenceError has one
  // to give.
  if (!session_->Begin()) {
    if (const auto e = session_->PersistenceError()) prompts_->ShowMessage("Error", *e);
  }
  // The voltage displays start from the rails as detection left them.
  (void)session_->ReadVoltages();
  // The clock the last run left: after a hang during a change it comes down below the last
  // safe clock; otherwise the last safe clock is applied again.
  if (!options_.screenshot) {
    // The progress callback pumps the dispatcher at each step, so queued work still runs during
    // the restore. Among successful restorations only kRecovered gets a notice; the others stay
    // silent.
    const app::RestoreReport r = session_->RestoreClock(PumpingProgress(dispatcher_));
    using Kind = platform::Restoration::Kind;
    if (!r.ok)
      prompts_->ShowMessage("Error", r.message);
    else if (r.restoration.kind == Kind::kRecovered)
      prompts_->ShowMessage("Notice", r.message);
  }

  // The windows in their order: the main window, the monitor's, the information window.
  window_ = std::make_unique<MainWindow>(*session_, *prompts_, dispatcher_);
  // Both side windows are parented to the main window, which fixes the order the destructor needs.
  monitorWindow_ = std::make_unique<HwMonitorWindow>(*session_, window_.get());
  information_ = std::make_unique<InformationWindow>(*session_, window_.get());
  // Only QtPrompts take the main window as parent for their message boxes; the console prompts of
  // a screenshot fail the cast and are skipped.
  if (auto* p = dynamic_cast<QtPrompts*>(prompts_)) p->SetParent(window_.get());
  MainWindow* w = window_.get();
  QObject::connect(w, &MainWindow::closing, w, [this] { Close(); });
  // Both side windows follow the monitor window's hidden state, so one button shows or hides the
  // pair together.
  QObject::connect(w, &MainWindow::hwMonitorToggled, w, [this] {
    const bool show = monitorWindow_->isHidden();
    monitorWindow_->setVisible(show);
    information_->setVisible(show);
  });
  // A screenshot starts no watcher and no thread, so nothing changes the windows while they are
  // grabbed.
  if (options_.screenshot) return std::nullopt;

  // The Close button signals the exit event, as any other process may; its watcher turns the
  // signal into a close of the window.
  std::string error;
  // When the event cannot be created, exitWatcher_ stays null and the Close button closes the
  // window directly (see the connection below).
  if (auto event = os::NamedEvent::Create(app::kExitEventName, error)) {
    exitWatcher_ = std::make_unique<app::CheckExitThread>(
        std::move(event), [this, w] { dispatcher_.Post([w] { w->close(); }); });
    exitWatcher_->Resume();
  } else {
    prompts_->ShowMessage("Warning", error + " 'velotune-cli quit' cannot close this window.");
  }
  // The Close button first tries to signal the event so that the watcher closes the window. It
  // closes the window itself when no watcher exists or the signal does not report kSignalled.
  QObject::connect(w, &MainWindow::closeRequested, w, [this, w] {
    std::string why;
    if (!exitWatcher_ ||
        os::SignalNamedEvent(app::kExitEventName, why) != os::SignalOutcome::kSignalled)
      w->close();
  });
  // The measured processor clock reaches the labels every cycle.
  session_->StartCpuSpeedThread(
      [this, w](double) { dispatcher_.Invoke([w] { w->RefreshClockLabels(); }); });
  // The monitor's readings are refreshed every 4 s, on this thread, shown or not.
  if (session_->HasHardwareMonitor()) {
    // The thread exists only when the session has a hardware monitor; Close stops it.
    monitorThread_ = std::make_unique<HwMonitorThread>(
        dispatcher_, [this] { monitorWindow_->RefreshReadings(); });
    monitorThread_->Resume();
  }
  return std::nullopt;
}

// Close does nothing after the first call, or when Open left no session. The dispatcher is shut
// first, dropping any work a thread waits on the window for, and only then are the threads stopped
// and waited for.
void GuiSession::Close() {
  if (closed_ || !session_) return;
  closed_ = true;
  dispatcher_.Shutdown();
  if (exitWatcher_) exitWatcher_->Close();
  exitWatcher_.reset();  // and the event goes with it: nothing listens any more
  if (monitorThread_) monitorThread_->StopNow();
  monitorThread_.reset();
  session_->StopCpuSpeedThread();
  session_->StopClockWatchdogs();
}

// Needs the windows that Start created. With openPanels, the three slide codes open the
// over-clock, over-voltage and about panels in turn.
bool GuiSession::Screenshot(const std::string& path, std::string& error) {
  if (options_.openPanels) {
    for (const int code : {kOpenOverClock, kOpenOverVoltage, kOpenAbout})
      window_->RunSlide(code);
  }
  // One measurement of the processor's clock, as the running program shows it.
  (void)session_->MeasureCpuSpeed();
  window_->RefreshClockLabels();
  QWidget* shown = window_.get();
  if (options_.shotWindow == GuiOptions::Shot::kMonitor) {
    // The side windows are neither shown nor refreshed by a thread here, so they are laid out or
    // filled just before the grab.
    monitorWindow_->LayOut();
    shown = monitorWindow_.get();
  } else if (options_.shotWindow == GuiOptions::Shot::kInformation) {
    information_->Fill();
    shown = information_.get();
  }
  // grab renders the widget even when it was never shown. A null pixmap and a failed save give the
  // same error.
  const QPixmap shot = shown->grab();
  if (shot.isNull() || !shot.save(QString::fromStdString(path), "PNG")) {
    error = "cannot write the picture to " + path;
    return false;
  }
  return true;
}

// Every check runs before any option is stored in `options`, except the window choice and
// openPanels, which are stored before the backend is resolved.
std::optional<int> ParseGuiArguments(const std::vector<std::string>& arguments, GuiOptions& options,
                                     std::ostream& out, std::ostream& err) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "velotune: the windowed program. Runs on a simulated board unless told otherwise."));
  // Makes a single-dash word such as "-help" the same as "--help", not a cluster of one-letter
  // options.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                QStringLiteral("Show this help and exit"));
  const QCommandLineOption hardware(
      QStringLiteral("hardware"),
      QStringLiteral("Use this machine's real hardware (Linux: /dev/port, /dev/mem, sysfs; root)"));
  const QCommandLineOption board(
      QStringLiteral("board"),
      QStringLiteral("The board: sim:NAME, a simulated board (default: the reference board, see "
                     "--list-boards)"),
      QStringLiteral("sim:NAME"));
  const QCommandLineOption settings(QStringLiteral("settings"),
                                    QStringLiteral("The settings file (default ./QXPanel.ini)"),
                                    QStringLiteral("PATH"));
  const QCommandLineOption timeScale(
      QStringLiteral("time-scale"),
      QStringLiteral("Run the simulated board's clock X times faster than real time (0.1 to "
                     "10000)"),
      QStringLiteral("X"));
  const QCommandLineOption listBoards(QStringLiteral("list-boards"),
                                      QStringLiteral("List the simulated boards and exit"));
  const QCommandLineOption screenshot(
      QStringLiteral("screenshot"),
      QStringLiteral("Render a window (the main window unless --window says another) into the "
                     "PNG file FILE and exit"),
      QStringLiteral("FILE"));
  const QCommandLineOption openPanels(
      QStringLiteral("open-panels"),
      QStringLiteral("With --screenshot: show the main window with its three side panels open"));
  const QCommandLineOption window(
      QStringLiteral("window"),
      QStringLiteral("With --screenshot: the window to show: main (default), monitor or "
                     "information"),
      QStringLiteral("NAME"));
  parser.addOptions({help, hardware, board, settings, timeScale, listBoards, screenshot,
                     openPanels, window});
  // The parser takes the program's name first.
  QStringList list{QStringLiteral("velotune")};
  // Each argument is decoded from the local 8-bit encoding, as the platform passes it.
  for (const std::string& a : arguments)
    list << QString::fromLocal8Bit(a.data(), static_cast<qsizetype>(a.size()));
  // Writes one error line and yields the usage exit code, so every refusal below is a single
  // return.
  const auto usage = [&](const std::string& message) {
    err << kProgram << "error: " << app::Printable(message) << "\n";
    return kGuiExitUsage;
  };
  if (!parser.parse(list)) return usage(parser.errorText().toStdString());
  // Help is handled before any other check, so "--help --bogus-value" still prints help as long as
  // parsing succeeded.
  if (parser.isSet(help)) {
    // Without an application object the parser does not know the program's name.
    out << parser.helpText()
               .replace(QStringLiteral("<executable_name>"), QStringLiteral("velotune"))
               .toStdString();
    return kGuiExitOk;
  }
  // Any positional argument is refused, and only the first one is named.
  if (!parser.positionalArguments().isEmpty())
    return usage("unexpected argument '" + parser.positionalArguments().first().toStdString() +
                 "'");
  // Gives the last value or nothing. The duplicate check below leaves at most one value by the
  // time it is used.
  const auto single = [&](const QCommandLineOption& o) -> std::optional<std::string> {
    const QStringList values = parser.values(o);
    if (values.isEmpty()) return std::nullopt;
    return values.last().toStdString();
  };
  // Only the options that take a value are checked for repeats; repeated flags are accepted.
  for (const QCommandLineOption* o : {&board, &settings, &timeScale, &screenshot, &window}) {
    if (parser.values(*o).size() > 1)
      return usage("--" + o->names().first().toStdString() + " is given more than once");
  }
  // An option given with nothing in it ("--board ''") is a mistake, never the default.
  for (const QCommandLineOption* o : {&board, &settings}) {
    if (parser.isSet(*o) && parser.value(*o).isEmpty())
      return usage("--" + o->names().first().toStdString() + ": must not be empty");
  }
  // When both --board and --time-scale come with --hardware, the message names --board.
  if (parser.isSet(hardware) && (parser.isSet(board) || parser.isSet(timeScale)))
    return usage(std::string("--hardware excludes ") +
                 (parser.isSet(board) ? "--board" : "--time-scale"));
  if (!parser.isSet(screenshot) && (parser.isSet(openPanels) || parser.isSet(window)))
    return usage(std::string(parser.isSet(openPanels) ? "--open-panels" : "--window") +
                 " needs --screenshot");
  const std::map<std::string, GuiOptions::Shot> windows = {
      {"main", GuiOptions::Shot::kMain},
      {"monitor", GuiOptions::Shot::kMonitor},
      {"information", GuiOptions::Shot::kInformation}};
  // Without --window the choice is "main". An unknown name is refused here, after the check that
  // it came with --screenshot.
  const std::string shown = single(window).value_or("main");
  if (!windows.contains(shown))
    return usage("--window: '" + app::Shown(shown) + "' is not main, monitor or information");
  options.shotWindow = windows.at(shown);
  options.openPanels = parser.isSet(openPanels);
  // The board list is written only after every check above has passed, so a bad combination fails
  // before anything is listed.
  try {
    if (parser.isSet(listBoards)) {
      app::ListBoards(out);
      return kGuiExitOk;
    }
    options.backend = app::ResolveBackend(parser.isSet(hardware), single(board).value_or(""));
    if (const auto path = single(settings)) options.settingsPath = *path;
    // The time scale is set on os::Clock for the whole process while parsing, before the
    // application object exists.
    if (const auto scale = single(timeScale))
      os::Clock::SetTimeScale(app::ResolveTimeScale(*scale));
  } catch (const app::UsageError& e) {
    err << kProgram << "error: " << e.what() << "\n";
    return kGuiExitUsage;
  }
  if (const auto file = single(screenshot)) {
    // "--screenshot ''" is refused here, so options.screenshot never holds an empty path.
    if (file->empty()) return usage("--screenshot needs a file name");
    options.screenshot = *file;
  }
  return std::nullopt;
}

int RunGui(int argc, char** argv) {
  GuiOptions options;
  // Skips the program's name. With argc of 0 the range is empty.
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  if (const std::optional<int> code = ParseGuiArguments(arguments, options, std::cout, std::cerr))
    return *code;
  // Set after parsing, which never touches it, so only this entry makes a simulated hang end the
  // process.
  options.standalone = true;

  // The application object comes only after parsing, so help, the board list and usage errors need
  // no display.
  QApplication qt(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Velotune"));
  // A null pointer makes the session create its own prompts.
  GuiSession gui(options, nullptr);
  if (const std::optional<int> code = gui.Start()) return *code;
  if (options.screenshot) {
    std::string error;
    if (!gui.Screenshot(*options.screenshot, error)) {
      std::cerr << kProgram << error << "\n";
      // A failed screenshot ends with the same code as a refused start.
      return kGuiExitRefused;
    }
    return kGuiExitOk;
  }
  gui.Window().show();
  const int code = QApplication::exec();
  // The threads are stopped here, once the event loop has returned, and before gui's destructor
  // runs.
  gui.Close();
  return code;
}

}  // namespace ui
