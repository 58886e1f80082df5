// The CPU-clock chooser of the main window, without the toolkit: the slider's position in MHz
// above the board's default clock, the +1/-1 buttons, and the auto-repeat that runs while a
// button is held, speeding up from single MHz to 5 and 10 MHz steps. Nothing here touches the
// hardware; the chosen clock is applied only when the user confirms it.
#pragma once

namespace ui {

class ClockChooser {
 public:
  // The slider's top: 200 MHz above the default, or up to 999 MHz with the wide range.
  static constexpr double kNarrowRangeMHz = 200.0;
  static constexpr double kWideRangeTopMHz = 999.0;
  // Keyboard arrows and the wheel move the slider by a tenth of a MHz, page keys by 10.
  static constexpr double kFineStepMHz = 0.1;
  static constexpr double kPageStepMHz = 10.0;

  ClockChooser(double defaultMHz, bool wideRange);

  double DefaultMHz() const { return defaultMHz_; }
  double MaxPosition() const { return maxPosition_; }
  double Position() const { return position_; }
  // The clock the odometer shows: the default plus the slider's position.
  double ChosenMHz() const { return defaultMHz_ + position_; }

  // The slider was moved (clamped to its range).
  void SetPosition(double position);
  // Shows `mhz` (a clock read back from the hardware) as the chosen clock.
  void ShowClock(double mhz) { SetPosition(mhz - defaultMHz_); }
  // The +1 and -1 buttons' clicks.
  void Add();
  void Del();

 private:
  double defaultMHz_;
  double maxPosition_;
  double position_ = 0.0;
};

// The auto-repeat of a held +/- button. The first tick comes 250 ms after the press; from the
// 3rd step the ticks come every 150 ms, from the 15th every 100 ms. The first 30 ticks step by
// 1 MHz, then 5 MHz steps until the count reaches 60, then 10 MHz steps; a step that would
// leave the range clamps to its end instead, and the tick after that stops the repeat.
class ClockRepeat {
 public:
  static constexpr int kIdleIntervalMs = 250;
  static constexpr int kFastIntervalMs = 150;
  static constexpr int kFastestIntervalMs = 100;
  static constexpr int kFastFromCount = 3;
  static constexpr int kFastestFromCount = 15;
  static constexpr int kLastSingleStepCount = 29;
  static constexpr int kFiveStepsFromCount = 30;
  static constexpr int kTenStepsFromCount = 60;
  static constexpr int kTenStepsUntilCount = 80;
  static constexpr int kStopCount = 99;

  // A button went down: `up` for +.
  void Press(bool up);
  // The button went up, or the pointer left it for the panel: idle again.
  void Release();
  // One timer tick; moves `chooser`. Afterwards Running() says whether the timer goes on and
  // IntervalMs() when it next fires.
  void Tick(ClockChooser& chooser);

  bool Running() const { return running_; }
  bool Up() const { return up_; }
  int IntervalMs() const { return intervalMs_; }
  int Count() const { return count_; }

 private:
  bool running_ = false;
  bool up_ = true;
  int intervalMs_ = kIdleIntervalMs;
  int count_ = 0;
};

}  // namespace ui
