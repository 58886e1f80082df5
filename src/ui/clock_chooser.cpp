/*
 * Implements the chooser's position in MHz above the default clock and the timer-driven
 * auto-repeat of its +/- buttons. ClockChooser keeps the position between 0 and its maximum.
 * ClockRepeat holds the direction, the timer interval and a count of progress. Each Tick reads the
 * chooser, picks a step size from the count and moves the chooser by it. Press only arms the
 * repeat; Release resets the interval and count, so the next press starts slow again.
 */
#include "ui/clock_chooser.h"

#include <algorithm>

namespace ui {

namespace {
constexpr double kSingleStepMHz = 1.0;
constexpr double kFiveStepMHz = 5.0;
constexpr double kTenStepMHz = 10.0;
}  // namespace

// With the wide range, 999 MHz is a clock, so the maximum position is 999 minus the default, or
// zero when the default already reaches it. For example, a default of 800 gives 199.
ClockChooser::ClockChooser(double defaultMHz, bool wideRange)
    : defaultMHz_(defaultMHz),
      maxPosition_(wideRange ? std::max(0.0, kWideRangeTopMHz - defaultMHz) : kNarrowRangeMHz) {}

void ClockChooser::SetPosition(double position) {
  position_ = std::clamp(position, 0.0, maxPosition_);
}

void ClockChooser::Add() {
  // A click clamps at the top instead of stepping past it: from 199.5 with a maximum of 200, it
  // lands on 200.
  position_ = position_ + kSingleStepMHz > maxPosition_ ? maxPosition_ : position_ + kSingleStepMHz;
}

void ClockChooser::Del() {
  // From 0.4, a click lands on 0 rather than going negative.
  position_ = position_ - kSingleStepMHz >= 0.0 ? position_ - kSingleStepMHz : 0.0;
}

void ClockRepeat::Press(bool up) {
  up_ = up;
  running_ = true;
}

void ClockRepeat::Release() {
  running_ = false;
  intervalMs_ = kIdleIntervalMs;
  count_ = 0;
}

void ClockRepeat::Tick(ClockChooser& chooser) {
  // These checks match exact counts. The count rises by 1 through the single steps, so it passes
  // through exactly 3 and 15.
  if (count_ == kFastFromCount) intervalMs_ = kFastIntervalMs;
  if (count_ == kFastestFromCount) intervalMs_ = kFastestIntervalMs;
  // The tick that finds the count at its end stops the timer, and still takes its step.
  if (count_ == kStopCount) running_ = false;

  const double position = chooser.Position();
  const double max = chooser.MaxPosition();
  // For example, after 30 single steps the count is 30, so `fives` holds; six 5 MHz steps bring it
  // to 60, where `tens` begins.
  const bool single = count_ <= kLastSingleStepCount;
  const bool fives = count_ >= kFiveStepsFromCount && count_ < kTenStepsFromCount;
  const bool tens = count_ >= kTenStepsFromCount && count_ < kTenStepsUntilCount;
  if (up_) {
    // A single step that would reach max falls through to the clamp instead.
    if (single && position + kSingleStepMHz < max) {
      chooser.SetPosition(position + kSingleStepMHz);
      count_ += 1;
    } else if (fives && position + kFiveStepMHz <= max) {
      chooser.SetPosition(position + kFiveStepMHz);
      count_ += 5;
    } else if (tens && position + kTenStepMHz <= max) {
      chooser.SetPosition(position + kTenStepMHz);
    } else {
      chooser.SetPosition(max);
      count_ = kStopCount;
    }
  } else {
    // Going down, a step must leave the position strictly above 0. From 0.8, for example, the
    // position clamps to 0 and the repeat stops.
    if (single && position - kSingleStepMHz > 0.0) {
      chooser.SetPosition(position - kSingleStepMHz);
      count_ += 1;
    } else if (fives && position - kFiveStepMHz > 0.0) {
      chooser.SetPosition(position - kFiveStepMHz);
      count_ += 5;
    } else if (tens && position - kTenStepMHz > 0.0) {
      chooser.SetPosition(position - kTenStepMHz);
    } else {
      chooser.SetPosition(0.0);
      count_ = kStopCount;
    }
  }
}

}  // namespace ui
