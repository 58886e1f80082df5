#include "ui/gui_app.h"

#include <CLI/CLI.hpp>
#include <QApplication>
#include <QLabel>
#include <QPixmap>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>

#include "cli/command.h"
#include "cli/options.h"
#include "cli/text.h"
#include "os/clock.h"
#include "os/named_event.h"

namespace ui {

namespace {
constexpr const char* kProgram = "velotune: ";
}  // namespace

GuiSession::GuiSession(GuiOptions options, os::UserPrompts* prompts)
    : options_(std::move(options)), prompts_(prompts) {
  if (prompts_) return;
  if (options_.screenshot)
    ownPrompts_ = std::make_unique<os::CliPrompts>(noAnswers_, std::cerr, false, kProgram);
  else
    ownPrompts_ = std::make_unique<QtPrompts>();
  prompts_ = ownPrompts_.get();
}

GuiSession::~GuiSession() {
  Close();
  // The side windows are the main window's children: they go first, on their own.
  information_.reset();
  monitorWindow_.reset();
  window_.reset();
}

std::optional<int> GuiSession::Start() {
  // Detection takes seconds on a real board (its bus probes and settle times): a small window
  // says what it is doing meanwhile.
  QLabel detecting;
  detecting.setWindowFlags(Qt::SplashScreen);
  detecting.setMinimumWidth(360);
  detecting.setMargin(12);
  detecting.setText(QStringLiteral("Velotune: detecting the board..."));
  if (!options_.screenshot) detecting.show();

  app::SessionOptions o;
  o.backend = options_.backend;
  o.settingsPath = options_.settingsPath;
  o.stressProgramDirs = options_.stressProgramDirs;
  o.prompts = prompts_;
  o.ui = &dispatcher_;
  if (options_.standalone) {
    // A simulated board that hangs ends the program as a power loss would.
    o.onSimulatedHangEnd = [](const sim::HangEnd& end) {
      std::fprintf(stderr, "%sthe board hung at %.1f MHz%s\n", kProgram, end.hungAtMHz,
                   end.reset ? " and was reset by its watchdog" : " with no watchdog armed");
      std::_Exit(end.reset ? kGuiExitHungReset : kGuiExitHung);
    };
  }
  o.onProgress = [&detecting](const std::string& step) {
    detecting.setText(QString::fromStdString("Velotune: " + step));
    QCoreApplication::processEvents();
  };
  app::OpenOutcome outcome = app::OpenOutcome::kRunning;
  std::string message;
  session_ = app::Session::Open(std::move(o), outcome, message);
  detecting.hide();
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
  for (const std::string& w : session_->Warnings())
    prompts_->ShowMessage("Warning", w);
  if (!session_->Begin()) {
    if (const auto e = session_->PersistenceError()) prompts_->ShowMessage("Error", *e);
  }
  // The voltage displays start from the rails as detection left them.
  (void)session_->ReadVoltages();
  // The clock the last run left: after a hang during a change it comes down below the last
  // safe clock; otherwise the last safe clock is applied again.
  if (!options_.screenshot) {
    const app::RestoreReport r = session_->RestoreClock(PumpingProgress(dispatcher_));
    using Kind = platform::MSupport::Restoration::Kind;
    if (!r.ok)
      prompts_->ShowMessage("Error", r.message);
    else if (r.restoration.kind == Kind::kRecovered)
      prompts_->ShowMessage("Notice", r.message);
  }

  // The windows in their order: the main window, the monitor's, the information window.
  window_ = std::make_unique<MainWindow>(*session_, *prompts_, dispatcher_);
  monitorWindow_ = std::make_unique<HwMonitorWindow>(*session_, window_.get());
  information_ = std::make_unique<InformationWindow>(*session_, window_.get());
  if (auto* p = dynamic_cast<QtPrompts*>(prompts_)) p->SetParent(window_.get());
  MainWindow* w = window_.get();
  QObject::connect(w, &MainWindow::closing, w, [this] { Close(); });
  QObject::connect(w, &MainWindow::hwMonitorToggled, w, [this] {
    const bool show = monitorWindow_->isHidden();
    monitorWindow_->setVisible(show);
    information_->setVisible(show);
  });
  if (options_.screenshot) return std::nullopt;

  // The Close button signals the exit event, as any other process may; its watcher turns the
  // signal into a close of the window.
  std::string error;
  if (auto event = os::NamedEvent::Create(app::kExitEventName, error)) {
    exitWatcher_ = std::make_unique<app::CheckExitThread>(
        std::move(event), [this, w] { dispatcher_.Post([w] { w->close(); }); });
    exitWatcher_->Resume();
  } else {
    prompts_->ShowMessage("Warning", error + " 'velotune-cli quit' cannot close this window.");
  }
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
    monitorThread_ = std::make_unique<HwMonitorThread>(
        dispatcher_, [this] { monitorWindow_->RefreshReadings(); });
    monitorThread_->Resume();
  }
  return std::nullopt;
}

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
    monitorWindow_->LayOut();
    shown = monitorWindow_.get();
  } else if (options_.shotWindow == GuiOptions::Shot::kInformation) {
    information_->Fill();
    shown = information_.get();
  }
  const QPixmap shot = shown->grab();
  if (shot.isNull() || !shot.save(QString::fromStdString(path), "PNG")) {
    error = "cannot write the picture to " + path;
    return false;
  }
  return true;
}

int RunGui(int argc, char** argv) {
  CLI::App parser{
      "velotune: the windowed program. Runs on a simulated board unless told otherwise.",
      "velotune"};
  parser.set_help_flag("-h,--help", "Show this help and exit");
  cli::BackendOptions backend;
  cli::AddBackendOptions(parser, backend);
  GuiOptions options;
  std::string screenshot;
  CLI::Option* shot = parser
                          .add_option("--screenshot", screenshot,
                                      "Render a window (the main window unless --window says "
                                      "another) into the PNG file FILE and "
                                      "exit")
                          ->option_text("FILE");
  parser
      .add_flag("--open-panels", options.openPanels,
                "With --screenshot: show the main window with its three side panels open")
      ->needs(shot);
  const std::map<std::string, GuiOptions::Shot> windows = {
      {"main", GuiOptions::Shot::kMain},
      {"monitor", GuiOptions::Shot::kMonitor},
      {"information", GuiOptions::Shot::kInformation}};
  std::string window = "main";
  parser
      .add_option("--window", window,
                  "With --screenshot: the window to show: main (default), monitor or information")
      ->check(CLI::IsMember({"main", "monitor", "information"}))
      ->option_text("NAME")
      ->needs(shot);
  try {
    parser.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << parser.help();
    return kGuiExitOk;
  } catch (const CLI::ParseError& e) {
    std::cerr << kProgram << "error: " << cli::Printable(e.what()) << "\n";
    return kGuiExitUsage;
  }
  try {
    if (backend.listBoards) {
      cli::ListBoards(std::cout);
      return kGuiExitOk;
    }
    options.backend = cli::ResolveBackend(backend.hardware, backend.board);
    options.settingsPath = backend.settings;
    if (backend.timeScale) os::Clock::SetTimeScale(cli::ResolveTimeScale(*backend.timeScale));
  } catch (const cli::UsageError& e) {
    std::cerr << kProgram << "error: " << e.what() << "\n";
    return kGuiExitUsage;
  }
  if (!screenshot.empty()) options.screenshot = screenshot;
  options.shotWindow = windows.at(window);
  options.standalone = true;

  QApplication qt(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Velotune"));
  GuiSession gui(options, nullptr);
  if (const std::optional<int> code = gui.Start()) return *code;
  if (options.screenshot) {
    std::string error;
    if (!gui.Screenshot(*options.screenshot, error)) {
      std::cerr << kProgram << error << "\n";
      return kGuiExitRefused;
    }
    return kGuiExitOk;
  }
  gui.Window().show();
  const int code = QApplication::exec();
  gui.Close();
  return code;
}

}  // namespace ui
