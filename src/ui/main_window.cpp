/*
 * Builds and drives the main window. It has a centre panel with the measured clock, the bus
 * readouts and the file buttons, and three sliding groups: the over-clock controls, the voltage
 * rows and the board information. Each group is a frame holding a cover strip, a gradient panel
 * and three arrows. Every control reads session_.Current() snapshots and calls the session. Long
 * operations run synchronously on the GUI thread inside WhileBusy, with progress callbacks that
 * pump the dispatcher, and each one ends with RefreshClockControls and RefreshClockLabels. Three
 * timers drive the load progress bar, the blinking arrows and the repeat of a held +/- button.
 */
#include "ui/main_window.h"

#include <QCloseEvent>
#include <QDialog>
#include <QGuiApplication>
#include <QIcon>
#include <QMouseEvent>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScreen>
#include <cmath>

#include "os/clock.h"
#include "os/graphics.h"
#include "ui/skin.h"

namespace ui {

namespace {

using volt::Role;

// Shared by every gradient panel and by the status window's background.
constexpr QRgb kPanelTop = 0x2C3A4C, kPanelBottom = 0x0C1118;
constexpr QRgb kLabelColour = 0xD8E2EE;
// Width of the cover strip that stays visible while a panel is closed.
constexpr int kTab = layout::kCoverTab;
constexpr int kArrowSize = 14;
constexpr int kBlinkMs = 1000;
// The bar gains 5 every 500 ms and is capped at 100, so it is full after 20 ticks (10 s). A longer
// load keeps it full until the load ends.
constexpr int kProgressTickMs = 500;
constexpr int kProgressStep = 5;
constexpr int kProgressFull = 100;
// Slider ranges in MHz above each bus's default clock, for memory, PCI-Express and PCI.
constexpr double kMemorySliderMax = 200, kPcieSliderMax = 100, kPciSliderMax = 50;

// Both tables are indexed with static_cast<int>(role), so their order has to match the Role
// values.
const char* const kRoleCaption[] = {"CPU Voltage", "Memory Voltage", "Chip Voltage", "FSB Voltage"};
// Setting keys in the board's section whose non-empty value replaces the caption of that row.
const char* const kRoleLabelKey[] = {"OV_CPU_Label", "OV_Memory_Label", "OV_Chip_Label",
                                     "OV_FSB_Label"};

// Always one decimal: 200.04 gives "200.0 MHz".
QString Mhz(double mhz) {
  return QString::number(mhz, 'f', 1) + QStringLiteral(" MHz");
}

QString TestingAt(double mhz) {
  return QStringLiteral("Testing at ") + Mhz(mhz) + QStringLiteral(", please wait.");
}

// Places a label at a fixed position on its parent, with a pixel-sized font and the shared label
// colour. The parent owns it.
QLabel* AddLabel(QWidget* parent, const QString& text, int x, int y, int w, int h,
                 int pixelSize = 12, bool bold = false) {
  auto* l = new QLabel(text, parent);
  l->setGeometry(x, y, w, h);
  QFont f = l->font();
  f.setPixelSize(pixelSize);
  f.setBold(bold);
  l->setFont(f);
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, QColor(kLabelColour));
  l->setPalette(pal);
  return l;
}

// The warning shown before a verification or the automatic overclock.
class WarningDialog final : public QDialog {
 public:
  // choice starts as kCancel, so closing the dialog any other way than with one of its buttons
  // reads as Cancel.
  WarningDialog(const QStringList& memo, bool withApply, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Warning"));
    setFixedSize(420, 300);
    auto* text = new QPlainTextEdit(this);
    text->setReadOnly(true);
    text->setGeometry(10, 10, 400, 240);
    text->setPlainText(memo.join('\n'));
    // Apply's place is taken by OK in the variant without Apply.
    constexpr int kApplyLeft = 106, kOkLeft = 211, kCancelLeft = 316, kTop = 260;
    // With Apply the buttons sit at 106, 211 and 316; without it, OK moves to 106, leaving a gap
    // at 211 before Cancel.
    if (withApply) AddButton("Apply", kApplyLeft, kTop, WarningChoice::kApply);
    AddButton("OK", withApply ? kOkLeft : kApplyLeft, kTop, WarningChoice::kOk);
    AddButton("Cancel", kCancelLeft, kTop, WarningChoice::kCancel);
  }
  WarningChoice choice = WarningChoice::kCancel;

 private:
  // A click records its choice and then accepts, so exec returns with choice already set.
  void AddButton(const char* caption, int x, int y, WarningChoice c) {
    auto* b = new PlateButton(QString::fromLatin1(caption), QString::fromLatin1(caption), this);
    b->setGeometry(x, y, 90, 28);
    connect(b, &QAbstractButton::clicked, this, [this, c] {
      choice = c;
      accept();
    });
  }
};

// The status window of a running test, with its Cancel. A window of its own, not the main
// window's child: the main window is disabled while the test runs, and that would disable its
// children's input too.
class StatusWindow final : public QWidget {
 public:
  // Keeps a reference to the caller's flag, which has to outlive the window; RunVerification and
  // RunAuto keep both in the same scope.
  explicit StatusWindow(bool& cancelled)
      : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
        cancelled_(cancelled) {
    setObjectName(QString::fromLatin1(kStatusWindowName));
    setWindowTitle(QStringLiteral("Velotune"));
    setFixedSize(300, 90);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(kPanelTop));
    setPalette(pal);
    text_ = AddLabel(this, QString(), 12, 10, 276, 36);
    text_->setWordWrap(true);
    auto* cancel = new PlateButton(QStringLiteral("Cancel"), QStringLiteral("Cancel"), this);
    cancel->setGeometry(105, 52, 90, 28);
    // Cancel only sets the flag. The test sees it the next time it polls the cancelled callback.
    connect(cancel, &QAbstractButton::clicked, this, [this] { cancelled_ = true; });
  }
  void Say(const QString& text) { text_->setText(text); }
  // Shows it over the main window's centre panel, saying `text`.
  void ShowOver(const QWidget& main, const QString& text) {
    Say(text);
    // The window is top-level, so the point inside the main window is mapped to global
    // coordinates.
    move(main.mapToGlobal(QPoint(layout::kCentre.x + 66, 150)));
    show();
  }

 private:
  bool& cancelled_;
  QLabel* text_;
};

}  // namespace

// Every step of a long operation runs the dispatcher's pending work, so calls that other threads
// made to the GUI thread are served while the operation blocks it. The dispatcher has to outlive
// the returned Progress.
app::Progress PumpingProgress(QtDispatcher& dispatcher) {
  app::Progress progress;
  progress.onStep = [&dispatcher](double, double) { dispatcher.ProcessPending(); };
  return progress;
}

// The text is joined with newlines by WarningDialog, so each empty string becomes a blank line.
QStringList WarningMemo() {
  return {QString(),
          QStringLiteral("[WARNING]"),
          QStringLiteral("Please close any other running applications before you proceed.The "
                         "utility will launch a series of test; please DO NOT make any "
                         "operations to interfere the testing procedure."),
          QString(),
          QStringLiteral("[NOTE]"),
          QStringLiteral("For getting the best overclocking performance, the utility will "
                         "repeat the testing loop - Overclock, Test, and Verify until the "
                         "system hang or fail.  Then the system will do Auto-Reboot and "
                         "Auto-Restore to the safest and the best overclocking frequency.  User "
                         "does not need to do any other operations."),
          QString(),
          QStringLiteral("If you would like to proceed, please click on Apply or OK; if you "
                         "would like to stop the procedure, please click on Cancel.Apply: The "
                         "utility will do Overclock without running 3D tests; this will make "
                         "the overclocking procedure take less time.OK: The utility will do "
                         "Overclock with running 3D tests; this will make the overclocking "
                         "procedure take more time.")};
}

MainWindow::MainWindow(app::Session& session, os::UserPrompts& prompts, QtDispatcher& dispatcher,
                       QWidget* parent)
    : QWidget(parent, Qt::FramelessWindowHint),
      session_(session),
      prompts_(prompts),
      dispatcher_(dispatcher) {
  setWindowTitle(QStringLiteral("Velotune"));
  setWindowIcon(QIcon(QPixmap::fromImage(skin::Image("icon.png"))));
  setFixedSize(layout::kClientWidth, layout::kClientHeight);
  // Only the panels are seen: the rest of the client area is transparent.
  setAttribute(Qt::WA_TranslucentBackground);
  // exec blocks until a button or a close. The result is the choice the dialog recorded.
  askWarning_ = [this](const QStringList& memo, bool withApply) {
    WarningDialog d(memo, withApply, this);
    d.exec();
    return d.choice;
  };
  const auto snap = session_.Current();
  // The chooser keeps the slider position and the chosen clock, computed from the board's default
  // FSB and its range.
  chooser_ = std::make_unique<ClockChooser>(snap->defaultFsb, snap->wideRange);

  // The side groups first, so that the centre panel lies above them.
  BuildOverClock();
  BuildOverVoltage();
  BuildAbout();
  BuildCentre();
  // Runs after the builds, since it rewrites the voltage rows and the HW Monitor button they
  // created.
  ReadBoardCaptions();

  // Without a clock generator nothing may choose a clock.
  if (!session_.HasClockGenerator()) {
    addButton_->hide();
    delButton_->hide();
    verifyButton_->hide();
    cpuSlider_->setEnabled(false);
    for (BusChooser& b : busChoosers_)
      b.slider->setEnabled(false);
  }
  // A row that is absent keeps its widgets hidden; the CPU and memory rows stay visible even
  // without a reading.
  for (const Role role : volt::kRoles) {
    const VoltageRow& row = voltageRows_[static_cast<size_t>(role)];
    const bool present = snap->voltages[static_cast<size_t>(role)].present;
    // The CPU and memory displays are always shown; the chip and FSB rows only with a chip.
    if (!present && (role == Role::kChip || role == Role::kFsb)) {
      row.caption->hide();
      row.display->hide();
      row.down->hide();
      row.up->hide();
    }
  }
  // The displays are filled once here; after that they change only after an operation or a clock
  // thread's call.
  RefreshClockControls();
  RefreshClockLabels();

  // timer1_ starts only during a profile load, and timer3_ only while a +/- button is held.
  // timer2_ runs for the window's whole life.
  timer1_.setInterval(kProgressTickMs);
  connect(&timer1_, &QTimer::timeout, this, [this] {
    progress_->setValue(std::min(kProgressFull, progress_->value() + kProgressStep));
  });
  timer2_.setInterval(kBlinkMs);
  connect(&timer2_, &QTimer::timeout, this, [this] { BlinkArrows(); });
  timer2_.start();
  timer3_.setInterval(ClockRepeat::kIdleIntervalMs);
  connect(&timer3_, &QTimer::timeout, this, [this] { RepeatTick(); });
}

MainWindow::~MainWindow() = default;

// The centre panel and its passive labels get the window's event filter, so pressing on them drags
// the frameless window.
void MainWindow::BuildCentre() {
  const Rect& c = layout::kCentre;
  centre_ = new GradientPanel(QColor(kPanelTop), QColor(kPanelBottom), this);
  centre_->setGeometry(c.x, c.y, c.width, c.height);
  centre_->installEventFilter(this);
  new LedMatrix(QString::fromLatin1(kBanner), QColor(0x50B0FF), centre_);
  // The banner is still the centre's only LedMatrix at this point, so front() finds it;
  // speedMatrix_ comes after.
  centre_->findChildren<LedMatrix*>().front()->setGeometry(20, 16, c.width - 40, 44);

  AddLabel(centre_, QStringLiteral("CPU SPEED"), 20, 76, 120, 18, 13, true)
      ->installEventFilter(this);
  cpuSpeedLab_ = AddLabel(centre_, QString(), 150, 76, 200, 18, 13, true);
  cpuSpeedLab_->installEventFilter(this);
  // The placeholder is replaced by RefreshClockLabels before the window is shown.
  speedMatrix_ = new LedMatrix(QStringLiteral("9999.9 MHz"), QColor(0xFF5040), centre_);
  speedMatrix_->setGeometry(20, 100, c.width - 40, 54);

  for (size_t i = 0; i < readouts_.size(); ++i) {
    // Four readouts 28 px apart, at y = 170, 198, 226 and 254.
    readouts_[i] = AddLabel(centre_, QString(), 40, 170 + 28 * static_cast<int>(i), c.width - 80,
                            22, 14, true);
    readouts_[i]->installEventFilter(this);
  }

  progress_ = new QProgressBar(centre_);
  progress_->setRange(0, kProgressFull);
  progress_->setGeometry(40, 290, c.width - 80, 12);
  progress_->setTextVisible(false);
  // Shown only while a profile loads.
  progress_->hide();

  auto* open = new PlateButton(QStringLiteral("Open"), QStringLiteral("Open Data File"), centre_);
  open->setGeometry(40, 318, 100, 30);
  connect(open, &QAbstractButton::clicked, this, [this] { OpenProfile(); });
  auto* save =
      new PlateButton(QStringLiteral("Save"), QStringLiteral("Save OverClock Data"), centre_);
  save->setGeometry(166, 318, 100, 30);
  connect(save, &QAbstractButton::clicked, this, [this] { SaveProfile(); });
  closeButton_ = new PlateButton(QStringLiteral("Close"), QStringLiteral("Close"), centre_);
  closeButton_->setGeometry(292, 318, 100, 30);
  // Close only signals. GuiSession decides how the window closes, through the exit event when it
  // watches one.
  connect(closeButton_, &QAbstractButton::clicked, this, [this] { emit closeRequested(); });

  hwMonitorButton_ =
      new PlateButton(QStringLiteral("HW Monitor"), QStringLiteral("HW Monitor"), centre_);
  hwMonitorButton_->setGeometry(c.width - 130, 360, 110, 24);
  // ReadBoardCaptions shows it when the debug setting is non-empty.
  hwMonitorButton_->hide();
  connect(hwMonitorButton_, &QAbstractButton::clicked, this, [this] { emit hwMonitorToggled(); });
}

PlateButton* MainWindow::AddModeButton(QWidget* parent, const char* caption, const char* hint,
                                       int x, int y, void (MainWindow::*handler)()) {
  auto* b = new PlateButton(QString::fromLatin1(caption), QString::fromLatin1(hint), parent);
  b->setGeometry(x, y, 74, 28);
  // The handler is a member-function pointer, called on this window.
  connect(b, &QAbstractButton::clicked, this, [this, handler] { (this->*handler)(); });
  return b;
}

// The frame is a child of the window, and the strip and the panel are children of the frame. A
// left press that reaches the frame itself toggles the panel (see eventFilter).
MainWindow::Group& MainWindow::MakeGroup(Panel panel, const QRect& frame, const QRect& inFrame,
                                         const QRect& cover) {
  Group& g = groups_[static_cast<size_t>(panel)];
  g.frame = new QWidget(this);
  g.frame->setGeometry(frame);
  g.frame->installEventFilter(this);
  // The cover strip that peeks out while the panel is closed: brushed metal, turned for the
  // panel below.
  auto* strip = new ImageStrip(skin::Image("cover.png"), cover.width() > cover.height(), g.frame);
  strip->setGeometry(cover);
  // Presses pass through the strip to the frame, whose filter then toggles the panel.
  strip->setAttribute(Qt::WA_TransparentForMouseEvents);
  g.panel = new GradientPanel(QColor(kPanelTop), QColor(kPanelBottom), g.frame);
  g.panel->setGeometry(inFrame);
  g.panel->installEventFilter(this);
  return g;
}

// Creates three arrows (the size of g.arrows), each at first + i * step, all toggling the same
// panel.
void MainWindow::AddArrows(Group& g, Panel panel, ArrowDirection direction, const QString& hint,
                           QPoint first, QPoint step) {
  for (size_t i = 0; i < g.arrows.size(); ++i) {
    auto* arrow = new LedArrow(direction, g.frame);
    const QPoint at = first + step * static_cast<int>(i);
    arrow->setGeometry(at.x(), at.y(), kArrowSize, kArrowSize);
    arrow->setToolTip(hint);
    arrow->setAccessibleName(hint);
    connect(arrow, &LedArrow::clicked, this, [this, panel] { TogglePanel(panel); });
    g.arrows[i] = arrow;
  }
}

void MainWindow::BuildOverClock() {
  const Rect& p = layout::kOverClockClosed;
  // The cover strip lies left of the panel and peeks out from the centre while it is closed.
  Group& g = MakeGroup(Panel::kOverClock, QRect(p.x - kTab, p.y, p.width + kTab, p.height),
                       QRect(kTab, 0, p.width, p.height), QRect(0, 0, kTab, p.height));
  AddArrows(g, Panel::kOverClock, ArrowDirection::kLeft, QStringLiteral("Click for Over Clock"),
            QPoint(3, p.height / 2 - 30), QPoint(0, 20));
  QWidget* panel = g.panel;
  AddLabel(panel, QStringLiteral("Mode Selection :"), 14, 14, 160, 18, 12, true);
  AddModeButton(panel, "Auto", "Auto Over Clock", 14, 40, &MainWindow::Auto);
  const struct {
    const char* caption;
    const char* hint;
    int x, y;
    app::Session::Preset preset;
  } presets[] = {{"V3", "V3 Auto Turbo Clock", 96, 40, app::Session::Preset::kV3},
                 {"V6", "V6 Auto Turbo Clock", 14, 76, app::Session::Preset::kV6},
                 {"V9", "V9 Auto Turbo Clock", 96, 76, app::Session::Preset::kV9}};
  for (const auto& preset : presets) {
    auto* b = new PlateButton(QString::fromLatin1(preset.caption), QString::fromLatin1(preset.hint),
                              panel);
    b->setGeometry(preset.x, preset.y, 74, 28);
    connect(b, &QAbstractButton::clicked, this, [this, which = preset.preset] { Preset(which); });
  }
  AddModeButton(panel, "Default", "Reset to default Clock and Voltage", 14, 112,
                &MainWindow::Default);
  verifyButton_ =
      AddModeButton(panel, "Verify", "Verify New current Clock", 96, 112, &MainWindow::Verify);

  AddLabel(panel, QStringLiteral("CPU CLOCK :"), 14, 160, 160, 18, 12, true);
  cpuOdometer_ = new Odometer(panel);
  cpuOdometer_->setGeometry(40, 184, 105, 34);
  delButton_ = new PlateButton(QStringLiteral("-"), QStringLiteral("Control CPU Clock"), panel);
  delButton_->setGeometry(8, 188, 26, 26);
  addButton_ = new PlateButton(QStringLiteral("+"), QStringLiteral("Control CPU Clock"), panel);
  addButton_->setGeometry(151, 188, 26, 26);
  cpuSlider_ = new ClockSlider(ClockChooser::kFineStepMHz, ClockChooser::kPageStepMHz, panel);
  cpuSlider_->setGeometry(8, 228, 169, 22);
  cpuSlider_->setAccessibleName(QStringLiteral("CPU clock"));
  cpuSlider_->SetMaximum(chooser_->MaxPosition());
  // A drag moves the chooser, then ShowChosenClock puts the slider back on the chooser's position.
  // SetPosition emits nothing, so this does not loop.
  connect(cpuSlider_, &ClockSlider::positionChanged, this, [this](double position) {
    chooser_->SetPosition(position);
    ShowChosenClock();
  });
  // The memory, PCI-Express and PCI choosers, hidden: each odometer shows its slider's position
  // above that clock's default.
  const auto snap = session_.Current();
  const struct {
    double max, defaultMHz;
    bool settable;
  } buses[] = {{kMemorySliderMax, snap->defaultMemory, snap->memoryClockSettable},
               {kPcieSliderMax, snap->defaultPcie, snap->pcieClockSettable},
               {kPciSliderMax, snap->defaultPci, snap->pciClockSettable}};
  // Each lambda captures b by reference into the member array, which lives as long as the window.
  for (size_t i = 0; i < busChoosers_.size(); ++i) {
    BusChooser& b = busChoosers_[i];
    b.defaultMHz = buses[i].defaultMHz;
    b.slider = new ClockSlider(ClockChooser::kFineStepMHz, ClockChooser::kPageStepMHz, panel);
    b.slider->SetMaximum(buses[i].max);
    b.slider->setEnabled(buses[i].settable);
    b.slider->hide();
    b.odometer = new Odometer(panel);
    b.odometer->hide();
    connect(b.slider, &ClockSlider::positionChanged, this,
            [&b](double position) { b.odometer->SetValue(position + b.defaultMHz); });
  }
  // The buttons step once when clicked; held down, the repeat timer steps on.
  connect(addButton_, &QAbstractButton::clicked, this, [this] {
    chooser_->Add();
    ShowChosenClock();
  });
  connect(delButton_, &QAbstractButton::clicked, this, [this] {
    chooser_->Del();
    ShowChosenClock();
  });
  for (PlateButton* b : {addButton_, delButton_}) {
    const bool up = b == addButton_;
    // A press arms the repeat and starts timer3_ at the interval repeat_ gives.
    connect(b, &QAbstractButton::pressed, this, [this, up] {
      repeat_.Press(up);
      timer3_.start(repeat_.IntervalMs());
    });
    connect(b, &QAbstractButton::released, this, [this] { StopRepeat(); });
  }
}

void MainWindow::BuildOverVoltage() {
  const Rect& p = layout::kOverVoltageClosed;
  // The frame reaches kTab pixels right of the closed panel, with the strip at x = p.width.
  Group& g = MakeGroup(Panel::kOverVoltage, QRect(p.x, p.y, p.width + kTab, p.height),
                       QRect(0, 0, p.width, p.height), QRect(p.width, 0, kTab, p.height));
  AddArrows(g, Panel::kOverVoltage, ArrowDirection::kRight,
            QStringLiteral("Click for Over Voltage"), QPoint(p.width + 3, p.height / 2 - 30),
            QPoint(0, 20));
  for (const Role role : volt::kRoles) {
    const int i = static_cast<int>(role);
    // Rows 64 px apart: y = 14, 78, 142 and 206 for the four roles.
    const int y = 14 + 64 * i;
    const QString caption = QString::fromLatin1(kRoleCaption[i]);
    VoltageRow& row = voltageRows_[static_cast<size_t>(i)];
    row.caption = AddLabel(g.panel, caption, 14, y, 160, 18, 12, true);
    row.down = new PlateButton(
        QStringLiteral("-"),
        QStringLiteral("Decrease ") + caption + QStringLiteral("(Delay 2 Sec.)"), g.panel);
    row.down->setGeometry(8, y + 24, 26, 26);
    row.display = new SevenSegmentDisplay(g.panel);
    row.display->setGeometry(40, y + 20, 105, 34);
    row.display->setToolTip(caption);
    row.up = new PlateButton(
        QStringLiteral("+"),
        QStringLiteral("Increase ") + caption + QStringLiteral("(Delay 2 Sec.)"), g.panel);
    row.up->setGeometry(151, y + 24, 26, 26);
    connect(row.down, &QAbstractButton::clicked, this,
            [this, role] { StepVoltage(role, platform::VoltageStep::kDown); });
    connect(row.up, &QAbstractButton::clicked, this,
            [this, role] { StepVoltage(role, platform::VoltageStep::kUp); });
  }
}

void MainWindow::BuildAbout() {
  const Rect& p = layout::kAboutClosed;
  // The frame reaches kTab pixels below the closed panel, with the strip along its bottom.
  Group& g = MakeGroup(Panel::kAbout, QRect(p.x, p.y, p.width, p.height + kTab),
                       QRect(0, 0, p.width, p.height), QRect(0, p.height, p.width, kTab));
  AddArrows(g, Panel::kAbout, ArrowDirection::kDown, QStringLiteral("Click for About"),
            QPoint(p.width / 2 - 30, p.height + 3), QPoint(20, 0));
  const auto snap = session_.Current();
  const std::pair<const char*, std::string> rows[] = {
      {"Software Ver. :", kVersion},
      {"Product Name :", snap->biosModel},
      {"BIOS Ver. :", snap->biosVersion},
      {"Chipset Vendor :", snap->southBridgeVendor}};
  // One row every 18 px from y = 8, with the caption at x = 14 and the value at x = 140.
  int y = 8;
  for (const auto& [caption, value] : rows) {
    AddLabel(g.panel, QString::fromLatin1(caption), 14, y, 120, 16);
    AddLabel(g.panel, QString::fromStdString(value), 140, y, p.width - 150, 16);
    y += 18;
  }
}

void MainWindow::ReadBoardCaptions() {
  // Any non-empty debug value shows the HW Monitor button.
  if (!session_.Setting(machine::kOverclockSection, machine::kDebugKey).empty())
    hwMonitorButton_->show();
  const std::string section = session_.Current()->boardSection;
  for (const Role role : volt::kRoles) {
    const int i = static_cast<int>(role);
    const std::string text = session_.Setting(section, kRoleLabelKey[i]);
    // An empty setting keeps the built-in caption and hints.
    if (text.empty()) continue;
    const QString caption = QString::fromStdString(text);
    VoltageRow& row = voltageRows_[static_cast<size_t>(i)];
    row.caption->setText(caption);
    row.display->setToolTip(caption);
    // Updates both buttons' tooltip and accessible name, so that the hint matches the new caption.
    for (auto [button, verb] : {std::pair{row.up, "Increase "}, std::pair{row.down, "Decrease "}}) {
      const QString hint = QString::fromLatin1(verb) + caption + QStringLiteral("(Delay 2 Sec.)");
      button->setToolTip(hint);
      button->setAccessibleName(hint);
    }
  }
}

// ---- Refreshes

void MainWindow::RefreshClockLabels() {
  const auto snap = session_.Current();
  const platform::ClockReadings& c = snap->clocks;
  cpuSpeedLab_->setText(Mhz(session_.Current()->measuredCpuMHz));
  // The matrix repeats the label's text, so the two always agree.
  speedMatrix_->SetText(cpuSpeedLab_->text());
  readouts_[0]->setText(QStringLiteral("CPU CLOCK : ") + Mhz(c.FsbMHz));
  readouts_[1]->setText(QStringLiteral("MEM CLOCK : ") + Mhz(c.MemClockMHz));
  readouts_[2]->setText(QStringLiteral("PCI-E CLOCK : ") + Mhz(c.PcieMHz));
  readouts_[3]->setText(QStringLiteral("PCI CLOCK : ") + Mhz(c.PciMHz));
}

// Redraws every voltage display, moves the chooser onto the current FSB and shows the real bus
// clocks on the hidden bus odometers.
void MainWindow::RefreshClockControls() {
  for (const Role role : volt::kRoles)
    ShowVoltage(role);
  const auto snap = session_.Current();
  chooser_->ShowClock(snap->clocks.FsbMHz);
  ShowChosenClock();
  const double busClocks[] = {snap->clocks.MemClockMHz, snap->clocks.PcieMHz, snap->clocks.PciMHz};
  for (size_t i = 0; i < busChoosers_.size(); ++i)
    busChoosers_[i].odometer->SetValue(busClocks[i]);
}

void MainWindow::ShowVoltage(Role role) {
  const auto snap = session_.Current();
  const platform::RoleVoltage& v = snap->voltages[static_cast<size_t>(role)];
  SevenSegmentDisplay& d = *voltageRows_[static_cast<size_t>(role)].display;
  // With no reading the display shows 0.
  d.SetValue(v.volts.value_or(0.0));
  // A role without a chip was never moved from its default.
  d.SetAtDefault(!v.present || v.atDefault);
}

void MainWindow::ShowChosenClock() {
  cpuOdometer_->SetValue(chooser_->ChosenMHz());
  // SetPosition emits nothing, so updating the slider does not call back into the chooser.
  cpuSlider_->SetPosition(chooser_->Position());
}

// ---- The clock chooser's repeat

void MainWindow::RepeatTick() {
  // Steps the chooser through the repeat. The timer stops when the repeat ends and otherwise takes
  // the repeat's current interval.
  repeat_.Tick(*chooser_);
  ShowChosenClock();
  if (!repeat_.Running())
    timer3_.stop();
  else
    timer3_.setInterval(repeat_.IntervalMs());
}

void MainWindow::StopRepeat() {
  timer3_.stop();
  repeat_.Release();
  // The next press starts from the idle interval.
  timer3_.setInterval(ClockRepeat::kIdleIntervalMs);
}

// ---- Long operations

void MainWindow::WhileBusy(const std::function<void()>& body) {
  // busy_ makes closeEvent refuse while the body runs, and the disabled window takes no input. The
  // body runs synchronously on this thread.
  busy_ = true;
  setEnabled(false);
  body();
  setEnabled(true);
  busy_ = false;
}

void MainWindow::ShowFailure(const std::string& message) {
  // An empty message shows nothing.
  if (!message.empty()) prompts_.ShowMessage("Error", message);
}

void MainWindow::ApplyChosenClock() {
  const app::OperationResult r =
      session_.ApplyFsb(chooser_->ChosenMHz(), PumpingProgress(dispatcher_));
  // The controls are redrawn before any error is shown, so they already show what the board now
  // runs.
  RefreshClockControls();
  RefreshClockLabels();
  if (!r.ok) ShowFailure(r.message);
}

void MainWindow::Verify() {
  // Apply only applies the chosen clock. OK applies it and then verifies it if verification is
  // possible. Cancel changes nothing.
  switch (askWarning_(WarningMemo(), true)) {
    case WarningChoice::kApply:
      WhileBusy([this] { ApplyChosenClock(); });
      break;
    case WarningChoice::kOk:
      WhileBusy([this] {
        ApplyChosenClock();
        // A reason is returned when verification cannot run. The clock just applied stays applied.
        if (const auto why = session_.CheckVerifyPossible()) {
          prompts_.ShowMessage("Warning", *why);
          return;
        }
        RunVerification();
      });
      break;
    case WarningChoice::kCancel:
      break;
  }
}

void MainWindow::Auto() {
  // The dialog has no Apply here, so only OK goes on.
  if (askWarning_(WarningMemo(), false) != WarningChoice::kOk) return;
  WhileBusy([this] {
    if (const auto why = session_.CheckVerifyPossible()) {
      prompts_.ShowMessage("Warning", *why);
      return;
    }
    RunAuto();
  });
}

// The cancelled flag has to outlive the callbacks. Each poll first runs the dispatcher's pending
// work, then reads the flag.
app::VerifyProgress MainWindow::VerifyCallbacks(bool& cancelled) {
  app::VerifyProgress p;
  p.onClockSet = [this](double) {
    RefreshClockControls();
    RefreshClockLabels();
  };
  p.cancelled = [this, &cancelled] {
    dispatcher_.ProcessPending();
    return cancelled;
  };
  return p;
}

void MainWindow::RunVerification() {
  bool cancelled = false;
  StatusWindow status(cancelled);
  // The first text names the FSB the board runs before the test.
  status.ShowOver(*this, TestingAt(session_.Current()->clocks.FsbMHz));
  const app::VerifyResult r = session_.Verify(VerifyCallbacks(cancelled));
  status.hide();
  RefreshClockControls();
  RefreshClockLabels();
  // A cancelled run that fails shows no failure message.
  if (r.ok)
    prompts_.ShowMessage("Result", "Current CPU clock has been verified successfully!");
  else if (!cancelled)
    ShowFailure(r.message);
}

void MainWindow::RunAuto() {
  bool cancelled = false;
  StatusWindow status(cancelled);
  status.ShowOver(*this, QStringLiteral("Automatic overclock: testing each clock."));
  app::VerifyProgress p = VerifyCallbacks(cancelled);
  // The status text follows each clock the automatic overclock tests.
  p.onTesting = [&status](double mhz) { status.Say(TestingAt(mhz)); };
  const app::AutoResult r = session_.AutoOverclock(p);
  status.hide();
  RefreshClockControls();
  RefreshClockLabels();
  // The session's message is shown in every case, titled Result or Error.
  prompts_.ShowMessage(r.ok ? "Result" : "Error", r.message);
}

void MainWindow::Default() {
  WhileBusy([this] {
    // The clock is returned to its default first, then the voltages are reset and read back. Only
    // the first failure is shown, the clock's before the voltages'.
    const app::OperationResult clock = session_.ReturnToDefault(PumpingProgress(dispatcher_));
    const app::OperationResult volts = session_.ResetVoltages();
    (void)session_.ReadVoltages();
    RefreshClockControls();
    RefreshClockLabels();
    if (!clock.ok)
      ShowFailure(clock.message);
    else if (!volts.ok)
      ShowFailure(volts.message);
  });
}

void MainWindow::Preset(app::Session::Preset preset) {
  // Default runs its own WhileBusy, and Verify below runs another for its work.
  Default();
  RefreshClockControls();
  // The preset's step is added to the position Default left, so the chosen clock is that many MHz
  // above the default.
  chooser_->SetPosition(chooser_->Position() + session_.PresetStepMHz(preset));
  ShowChosenClock();
  // Verify still asks the warning, so the preset is applied only when Apply or OK is chosen.
  Verify();
}

void MainWindow::StepVoltage(Role role, platform::VoltageStep step) {
  // Capturing by reference is enough, since the body runs before WhileBusy returns.
  WhileBusy([&] {
    const app::OperationResult r = session_.StepVoltage(role, step);
    ShowVoltage(role);
    if (!r.ok) ShowFailure(r.message);
  });
}

void MainWindow::SaveProfile() {
  // Nothing happens when no file is chosen.
  const auto path = prompts_.ChooseFile("Save OverClock Data", true, session_.ProfileFolder());
  if (!path) return;
  const app::OperationResult r = session_.SaveProfile(*path);
  if (!r.ok) ShowFailure(r.message);
}

void MainWindow::OpenProfile() {
  const auto path = prompts_.ChooseFile("Open Data File", false, session_.ProfileFolder());
  if (!path) return;
  // The confirmation is asked while the window is already disabled. Saying no leaves the bar
  // hidden and the timer stopped.
  WhileBusy([&] {
    if (!prompts_.Confirm("Notice", "It will execute few minutes.\n\nDo you want to proceed?"))
      return;
    progress_->setValue(0);
    progress_->show();
    timer1_.start();
    app::Progress progress = PumpingProgress(dispatcher_);
    // Each voltage change is shown as it happens, and pending work runs after it.
    progress.onVoltageStep = [this](Role role, std::optional<double>) {
      ShowVoltage(role);
      dispatcher_.ProcessPending();
    };
    const app::OperationResult r = session_.LoadProfile(*path, progress);
    RefreshClockControls();
    RefreshClockLabels();
    // The bar is timed, not tied to the load, so it is set to full once the load ends.
    progress_->setValue(kProgressFull);
    if (r.ok)
      prompts_.ShowMessage("Result", "Load Finish!");
    else
      ShowFailure(r.message);
    progress_->hide();
    timer1_.stop();
  });
}

// ---- Panels

QRect MainWindow::PanelGeometry(Panel panel) const {
  const Group& g = groups_[static_cast<size_t>(panel)];
  // The panel's rectangle in the window's coordinates, whatever position the frame has slid to.
  return QRect(g.frame->mapTo(this, g.panel->pos()), g.panel->size());
}

ArrowDirection MainWindow::ArrowsOf(Panel panel) const {
  // All three arrows of a group share one direction, so the first stands for them.
  return groups_[static_cast<size_t>(panel)].arrows[0]->Direction();
}

// A code that SlideFor does not know does nothing. The loop runs synchronously and processes no
// events, so the slide shows only through the periodic repaints. After it, the arrows point the
// new way and open_ records the state.
void MainWindow::RunSlide(int code) {
  const std::optional<Slide> slide = SlideFor(code);
  if (!slide) return;
  Group& g = groups_[static_cast<size_t>(slide->panel)];
  if (slide->opening) g.frame->show();
  const auto at = [&] {
    const QRect r = PanelGeometry(slide->panel);
    return Rect{r.x(), r.y(), r.width(), r.height()};
  };
  // One pixel at a time; the group's background is repainted every 20 steps.
  for (int steps = 1; !SlideDone(*slide, at()); ++steps) {
    g.frame->move(g.frame->pos() + QPoint(slide->dx, slide->dy));
    if (steps % kRepaintEverySteps == 0 && isVisible()) g.frame->repaint();
  }
  for (LedArrow* arrow : g.arrows)
    arrow->SetDirection(ArrowsAfter(*slide));
  open_[static_cast<size_t>(slide->panel)] = slide->opening;
}

void MainWindow::BlinkArrows() {
  for (Group& g : groups_) {
    // The middle arrow alternates with the outer two. Starting all lit, the first tick darkens the
    // middle and lights the outer pair, and the next reverses them.
    const bool middle = !g.arrows[1]->Lit();
    g.arrows[1]->SetLit(middle);
    g.arrows[0]->SetLit(!middle);
    g.arrows[2]->SetLit(!middle);
  }
}

// ---- Window events

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // The panels' backgrounds and passive labels drag the window; the cover strips open their
  // panels; moving over a background stops a running repeat.
  if (event->type() == QEvent::MouseButtonPress) {
    auto* e = static_cast<QMouseEvent*>(event);
    // A left press on a group's frame toggles that panel and is consumed. On any other watched
    // widget it records where a drag starts.
    if (e->button() == Qt::LeftButton) {
      for (size_t i = 0; i < groups_.size(); ++i) {
        if (watched == groups_[i].frame) {
          TogglePanel(static_cast<Panel>(i));
          return true;
        }
      }
      dragOrigin_ = e->globalPosition().toPoint();
    }
  } else if (event->type() == QEvent::MouseMove) {
    auto* e = static_cast<QMouseEvent*>(event);
    // Moving with the left button held drags the window. Moving without it while a repeat runs
    // stops the repeat, for example when the pointer leaves a held +/- button.
    if (e->buttons() & Qt::LeftButton) {
      DragTo(e->globalPosition().toPoint());
    } else if (timer3_.isActive()) {
      StopRepeat();
    }
  }
  // Everything that was not consumed is passed on, so the watched widget still gets its events.
  return QWidget::eventFilter(watched, event);
}

void MainWindow::mousePressEvent(QMouseEvent* e) {
  // Presses that reach the window itself also start a drag.
  if (e->button() == Qt::LeftButton) dragOrigin_ = e->globalPosition().toPoint();
}

void MainWindow::mouseMoveEvent(QMouseEvent* e) {
  if (e->buttons() & Qt::LeftButton) DragTo(e->globalPosition().toPoint());
}

void MainWindow::DragTo(const QPoint& global) {
  // Each move adds only what is new: an origin of (100,100) and a pointer at (105,98) move the
  // window by (5,-2), and the origin becomes (105,98).
  move(pos() + global - dragOrigin_);
  dragOrigin_ = global;
}

void MainWindow::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Only the first show positions the window; later shows leave it where the user dragged it.
  if (activated_) return;
  activated_ = true;
  // The window's images are drawn for true colour; where the platform can, the display is
  // switched to it (here the display server keeps its own depth).
  (void)os::EnsureTrueColourDisplay();
  // The first time it is shown the window goes to the bottom-right corner of the work area.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // QRect's right and bottom are inclusive, hence the +1. On a 0..1919 work area, x = 1920 -
    // width.
    move(area.right() + 1 - width(), area.bottom() + 1 - height());
  }
}

void MainWindow::closeEvent(QCloseEvent* e) {
  // A long operation keeps the window until it has ended.
  if (busy_) {
    // A close during a long operation is ignored. A close posted by the exit watcher is dropped as
    // well, not deferred.
    e->ignore();
    return;
  }
  timer2_.stop();
  StopRepeat();
  // closing is what makes GuiSession stop the threads and watchdogs, after the blink and repeat
  // timers stop here.
  emit closing();
  e->accept();
}

}  // namespace ui
