// The windowed program's main window: a borderless window of which only its four panels are
// seen. The centre panel shows the measured CPU speed and the four clocks; the Over Clock
// panel (sliding out to the left) chooses the CPU clock and runs the modes (Auto, V3, V6, V9,
// Default, Verify); the Over Voltage panel (to the right) steps the four voltages; the About
// panel (downwards) says what the program runs on. Every hardware effect goes through the
// session facade.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>

#include "app/session.h"
#include "ui/clock_chooser.h"
#include "ui/gauges.h"
#include "ui/panel_slide.h"
#include "ui/qt_dispatcher.h"

namespace ui {

inline constexpr const char* kVersion = "0.9.3.5";
inline constexpr const char* kBanner = "  VELOTUNE 3";
// The object name of the window shown while a test runs (its Cancel ends the test).
inline constexpr const char* kStatusWindowName = "TStatusMsgForm";

// The warning shown before a verification or the automatic overclock, and the user's answer.
enum class WarningChoice { kApply, kOk, kCancel };
// Asks the user; `withApply` false for the automatic overclock, whose dialog has no Apply.
using WarningAsker = std::function<WarningChoice(const QStringList& memo, bool withApply)>;
// The lines of the warning's memo.
QStringList WarningMemo();
// A long operation's progress that lets the window thread's waiting work and events through
// between its steps.
app::Progress PumpingProgress(QtDispatcher& dispatcher);

class MainWindow final : public QWidget {
  Q_OBJECT
 public:
  MainWindow(app::Session& session, os::UserPrompts& prompts, QtDispatcher& dispatcher,
             QWidget* parent = nullptr);
  ~MainWindow() override;

  // Replaces the warning dialog (tests answer it without a screen).
  void SetWarningAsker(WarningAsker asker) { askWarning_ = std::move(asker); }

  // ---- What the worker threads call through the dispatcher.
  // The measured CPU speed and the four clocks into their labels.
  void RefreshClockLabels();
  // The voltage displays, the CPU odometer and slider from the session's present values.
  void RefreshClockControls();

  // ---- The panels.
  bool PanelOpen(Panel panel) const { return open_[static_cast<size_t>(panel)]; }
  // Runs the slide of `code` to its end; any code other than the six slide codes does nothing.
  void RunSlide(int code);
  void TogglePanel(Panel panel) { RunSlide(ToggleCode(panel, PanelOpen(panel))); }
  QRect PanelGeometry(Panel panel) const;
  ArrowDirection ArrowsOf(Panel panel) const;

  // ---- The controls' handlers, by role.
  void ApplyChosenClock();
  void Verify();
  void Auto();
  void Default();
  // V3, V6, V9: Default, then the preset's step on the slider, then Verify's question.
  void Preset(app::Session::Preset preset);
  void StepVoltage(volt::Role role, platform::VoltageStep step);
  void OpenProfile();
  void SaveProfile();

  // ---- Read by tests and the screenshot.
  const ClockChooser& Chooser() const { return *chooser_; }
  ClockChooser& Chooser() { return *chooser_; }
  ClockRepeat& Repeat() { return repeat_; }
  QTimer& RepeatTimer() { return timer3_; }
  QString CpuSpeedText() const { return cpuSpeedLab_->text(); }
  QString ClockReadout(size_t index) const { return readouts_[index]->text(); }
  const SevenSegmentDisplay& VoltageDisplay(volt::Role role) const {
    return *voltageRows_[static_cast<size_t>(role)].display;
  }
  bool VoltageRowShown(volt::Role role) const {
    return !voltageRows_[static_cast<size_t>(role)].display->isHidden();
  }
  QString VoltageCaption(volt::Role role) const {
    return voltageRows_[static_cast<size_t>(role)].caption->text();
  }
  PlateButton* HwMonitorButton() const { return hwMonitorButton_; }
  PlateButton* CloseButton() const { return closeButton_; }
  bool VerifyShown() const { return !verifyButton_->isHidden(); }
  // The hidden memory (0), PCI-Express (1) and PCI (2) choosers.
  const ClockSlider& BusSlider(size_t index) const { return *busChoosers_[index].slider; }
  const Odometer& BusOdometer(size_t index) const { return *busChoosers_[index].odometer; }
  bool Busy() const { return busy_; }

 signals:
  // The Close button: the program's exit event is signalled; the watcher turns it into a close.
  void closeRequested();
  // The debugging button.
  void hwMonitorToggled();
  // The window accepted a close: the threads that reach it must stop now.
  void closing();

 protected:
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void showEvent(QShowEvent*) override;
  void closeEvent(QCloseEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct VoltageRow {
    QLabel* caption;
    SevenSegmentDisplay* display;
    PlateButton* down;
    PlateButton* up;
  };
  struct Group {
    QWidget* frame;        // the moving group: background, panel, cover tab, arrows
    GradientPanel* panel;  // the panel itself, whose position ends a slide
    std::array<LedArrow*, 3> arrows;
  };

  // A panel's moving group: `frame` in the window, the panel and its cover strip in the frame.
  Group& MakeGroup(Panel panel, const QRect& frame, const QRect& inFrame, const QRect& cover);
  void AddArrows(Group& g, Panel panel, ArrowDirection direction, const QString& hint, QPoint first,
                 QPoint step);
  void BuildCentre();
  void BuildOverClock();
  void BuildOverVoltage();
  void BuildAbout();
  void ReadBoardCaptions();
  void ShowVoltage(volt::Role role);
  void ShowChosenClock();
  void BlinkArrows();
  // Moves the window by how far the pointer went since the last press or move.
  void DragTo(const QPoint& global);
  void RepeatTick();
  void StopRepeat();
  // Runs `body` with the window refusing input; the toolkit's events are let through between
  // the steps of a long operation.
  void WhileBusy(const std::function<void()>& body);
  void ShowFailure(const std::string& message);
  void RunVerification();
  void RunAuto();
  app::VerifyProgress VerifyCallbacks(bool& cancelled);
  PlateButton* AddModeButton(QWidget* parent, const char* caption, const char* hint, int x, int y,
                             void (MainWindow::*handler)());

  app::Session& session_;
  os::UserPrompts& prompts_;
  QtDispatcher& dispatcher_;
  WarningAsker askWarning_;
  std::unique_ptr<ClockChooser> chooser_;
  ClockRepeat repeat_;
  bool busy_ = false;
  bool activated_ = false;
  QPoint dragOrigin_;

  GradientPanel* centre_ = nullptr;
  std::array<Group, 3> groups_{};
  std::array<bool, 3> open_{};
  LedMatrix* speedMatrix_ = nullptr;
  QLabel* cpuSpeedLab_ = nullptr;
  std::array<QLabel*, 4> readouts_{};
  QProgressBar* progress_ = nullptr;
  PlateButton* hwMonitorButton_ = nullptr;
  PlateButton* closeButton_ = nullptr;
  PlateButton* verifyButton_ = nullptr;
  PlateButton* addButton_ = nullptr;
  PlateButton* delButton_ = nullptr;
  Odometer* cpuOdometer_ = nullptr;
  ClockSlider* cpuSlider_ = nullptr;
  std::array<VoltageRow, 4> voltageRows_{};
  // The memory, PCI-Express and PCI clock choosers: kept hidden (no board sets those clocks
  // apart from the FSB here), enabled where the clock generator could.
  struct BusChooser {
    ClockSlider* slider;
    Odometer* odometer;
    double defaultMHz;
  };
  std::array<BusChooser, 3> busChoosers_{};
  QLabel* statusLab_ = nullptr;
  QTimer timer1_, timer2_, timer3_;
};

}  // namespace ui
