// Verification of a clock and the automatic overclock.
//
// A verification holds the present clock under the clock watchdog (armed without a count, so
// that a hang at any moment of the test resets the board), runs three self-checking stress
// programs for a few seconds, asks them to close by their window titles and waits for them,
// then ends the watchdog. A program that reports a wrong result fails the verification: an
// unstable clock that miscomputes is caught, not only one that hangs.
//
// The automatic overclock raises the clock a step at a time (the board's large step up to a
// range above its default, 1 MHz beyond it), verifies each clock and records each that passed
// as the safe one, until the user cancels, a test fails or the clock reaches the top of the
// board's range; it then returns to the last clock that passed. When the machine hangs
// instead, the watchdog resets it and the start-up restoration takes over.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/thread.h"
#include "platform/msupport.h"

namespace control {

// The stress programs, by the names they are started with and the titles of their windows.
struct StressProgram {
  const char* file;
  const char* title;
};
inline constexpr std::array<StressProgram, 3> kStressPrograms{{
    {"BillBoard.exe", "Testing Program"},
    {"Lighting.exe", "Lighting"},
    {"Texture3D.exe", "DShow Testing"},
}};

// After the programs start, this long (scaled ms) passes before the test's own count begins.
inline constexpr double kProgramsStartMs = 4000.0;
// How long (real ms) the programs may take to end after they were asked to close; one that
// has not ended by then is killed and fails the test.
inline constexpr double kProgramsCloseRealMs = 10000.0;
// The automatic overclock's large step and the range above the default it is used in, MHz,
// when the board section gives none.
inline constexpr int kDefaultAutoRangeMHz = 10;
inline constexpr int kDefaultAutoStepMHz = 2;
inline constexpr const char* kAutoRangeKey = "nVIDIAAUTO_RANGE";
inline constexpr const char* kAutoStepKey = "nVIDIAAUTO_STEP";

struct VerifyOptions {
  // Folders the programs are looked for in before the system's program search.
  std::vector<std::string> programDirs;
  // The test's own count begins (the status window shows), and the test has ended.
  std::function<void(double mhz)> onTesting;
  std::function<void()> onTestEnded;
};

enum class VerifyOutcome { kPassed, kCancelled, kFailed };

struct VerifyReport {
  VerifyOutcome outcome = VerifyOutcome::kFailed;
  double mhz = 0;      // the clock tested
  std::string reason;  // kFailed: why, in one sentence
};

// One verification at the present clock.
class VerifySystemThread final : public os::Thread {
 public:
  VerifySystemThread(platform::MSupport& machine, VerifyOptions options);
  ~VerifySystemThread() override;

  // The status window's Cancel: the test ends at the next tick and counts as cancelled.
  void Cancel() { cancelled_.store(true); }
  bool Cancelled() const { return cancelled_.load(); }
  // What the test came to; meaningful once the thread has finished.
  VerifyReport Report() const;

 protected:
  void Execute() override;

 private:
  VerifyReport Run();

  platform::MSupport& machine_;
  const VerifyOptions options_;
  std::atomic<bool> cancelled_{false};
  mutable std::mutex reportMutex_;
  VerifyReport report_;
};

// Runs verifications one at a time for a procedure's thread, and passes a Cancel from any
// thread on to the one that runs (or to the next, when it comes between two).
class VerificationRunner {
 public:
  void Cancel();
  bool Cancelled() const { return cancelled_.load(); }
  // Runs one verification at the present clock and waits for it.
  VerifyReport Run(platform::MSupport& machine, const VerifyOptions& options);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  VerifySystemThread* current_ = nullptr;  // under mutex_
};

// The clock the user chose, verified once; recorded as the safe clock when it passed.
class SingleVerifyThread final : public os::Thread {
 public:
  SingleVerifyThread(platform::MSupport& machine, VerifyOptions options);
  ~SingleVerifyThread() override;

  void Cancel() { runner_.Cancel(); }
  VerifyReport Report() const;

 protected:
  void Execute() override;

 private:
  platform::MSupport& machine_;
  const VerifyOptions options_;
  VerificationRunner runner_;
  mutable std::mutex mutex_;
  VerifyReport report_;  // under mutex_
};

struct AutoOptions {
  VerifyOptions verify;
  // The highest clock the procedure may set (the top of the board's range).
  double topMHz = 0;
  // After each clock write of the procedure, with the clock read back.
  std::function<void(double mhz)> onClockSet;
  // After each test.
  std::function<void(const VerifyReport&)> onTested;
  // Whether the machine was reset under the procedure (its clocks are the power-on ones, and
  // nothing it set holds any more); the procedure then ends without another write.
  std::function<bool()> machineReset;
};

struct AutoReport {
  enum class End {
    kCancelled,     // the user stopped it
    kTestFailed,    // a stress program found a wrong result, or could not run
    kTop,           // the next step would pass the top of the board's range
    kClockFailed,   // a clock could not be written (or its change not guarded)
    kMachineReset,  // the machine hung and its watchdog reset it
  };
  End end = End::kCancelled;
  std::vector<VerifyReport> tests;
  double returnedTo = 0;      // the clock the procedure ended at
  std::string reason;         // kTestFailed, kClockFailed: why
  bool returnFailed = false;  // the return to the last clock that passed failed
};

class AutoVerifyThread final : public os::Thread {
 public:
  AutoVerifyThread(platform::MSupport& machine, AutoOptions options);
  ~AutoVerifyThread() override;

  // Cancel of the running test's status window: the procedure returns to the last clock that
  // passed and ends.
  void Cancel() { runner_.Cancel(); }
  AutoReport Report() const;

 protected:
  void Execute() override;

 private:
  AutoReport Run();

  platform::MSupport& machine_;
  const AutoOptions options_;
  VerificationRunner runner_;
  mutable std::mutex mutex_;
  AutoReport report_;  // under mutex_
};

// The steps of the automatic overclock: the clock after `from` (the larger of the clock read
// and the last one asked for, so that a PLL coarser than the step still moves on).
double NextAutoClock(double from, double defaultMHz, int rangeMHz, int stepMHz);

}  // namespace control
