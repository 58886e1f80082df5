#include "control/verify.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "os/clock.h"
#include "os/process.h"
#include "os/real_deadline.h"
#include "os/titled_window.h"

namespace control {
namespace {

// How often (scaled ms) the waits of a test look at the cancel flag and the programs.
constexpr double kPollMs = 50.0;
// How long (real ms) each look at a program may wait for it to end.
constexpr double kProgramPollRealMs = 20.0;
constexpr const char* kNoClockGenerator = "no clock generator was detected on this board";

std::string ProgramName(const StressProgram& p) {
  std::string name = p.file;
  constexpr std::string_view kExe = ".exe";
  if (name.size() > kExe.size() && name.ends_with(kExe)) name.resize(name.size() - kExe.size());
  return name;
}

// The exit status with which a stress program reports a result it computed wrong.
constexpr int kWrongResultStatus = 1;

std::string Describe(const StressProgram& p, const os::ChildProcess::Exit& exit) {
  if (exit.signalled) return ProgramName(p) + " was ended by signal " + std::to_string(exit.code);
  const std::string status = "(exit status " + std::to_string(exit.code) + ")";
  if (exit.code == kWrongResultStatus) return ProgramName(p) + " found a wrong result " + status;
  return ProgramName(p) + " could not run its test " + status;
}

// A program that ended with success before it was asked to close stressed nothing for the rest
// of the test: no proof that the clock holds.
std::string EndedEarly(const StressProgram& p) {
  return ProgramName(p) + " ended before it was asked to close";
}

struct Running {
  const StressProgram* program;
  std::unique_ptr<os::ChildProcess> process;
  bool closeDelivered = false;
};

}  // namespace

double NextAutoClock(double from, double defaultMHz, int rangeMHz, int stepMHz) {
  return defaultMHz + rangeMHz > from ? from + stepMHz : from + 1.0;
}

// ---- VerifySystemThread

VerifySystemThread::VerifySystemThread(platform::MSupport& machine, VerifyOptions options)
    : machine_(machine), options_(std::move(options)) {}

VerifySystemThread::~VerifySystemThread() {
  Stop();
}

VerifyReport VerifySystemThread::Report() const {
  const std::lock_guard lock(reportMutex_);
  return report_;
}

void VerifySystemThread::Execute() {
  VerifyReport r = Run();
  const std::lock_guard lock(reportMutex_);
  report_ = std::move(r);
}

VerifyReport VerifySystemThread::Run() {
  VerifyReport report;
  report.mhz = machine_.Clocks().FsbMHz;
  platform::ClockGuard* guard = machine_.Guard();
  if (!guard) {
    report.reason = kNoClockGenerator;
    return report;
  }
  // The clock is written again and watched without a count: the watchdog holds until the test
  // ends it.
  if (const platform::GuardedWrite w = guard->Write(report.mhz, platform::ClockGuard::Watch::kHold);
      !w) {
    guard->EndWatch();
    report.reason = w.unguarded ? "the clock could not be held under the watchdog"
                                : std::string("the clock could not be written again (") +
                                      hw::ErrorText(w.written.error()) + ")";
    return report;
  }

  std::vector<Running> programs;
  std::string startFailure;
  // The programs are asked to close through windows in a folder of this user's; one they cannot
  // use (another user made it) would make every program fail at its start.
  if (const std::optional<std::string> why = os::CheckWindowRegistry())
    startFailure = "the test programs cannot open their windows: " + *why;
  for (const StressProgram& p : kStressPrograms) {
    if (!startFailure.empty()) break;
    const std::string path = os::FindProgram(p.file, options_.programDirs);
    std::string error;
    std::unique_ptr<os::ChildProcess> child =
        path.empty() ? nullptr : os::ChildProcess::Start(path, {}, error);
    if (!child) {
      startFailure = path.empty()
                         ? "the test program " + ProgramName(p) + " was not found"
                         : "the test program " + ProgramName(p) + " could not be started: " + error;
      break;
    }
    programs.push_back({&p, std::move(child)});
  }

  // A program that ended by itself before the end of the test: it has stopped stressing, and
  // a failure ends the test at once.
  const auto failedEarly = [&]() -> std::optional<std::string> {
    for (Running& r : programs) {
      if (!r.process->WaitExit(0.0)) continue;
      const os::ChildProcess::Exit exit = *r.process->Ended();
      return exit.Succeeded() ? EndedEarly(*r.program) : Describe(*r.program, exit);
    }
    return std::nullopt;
  };
  // Waits `ms` scaled milliseconds, looking every poll at the cancel flag and the programs.
  std::optional<std::string> failure;
  const auto wait = [&](double ms) {
    const os::Deadline deadline(ms);
    while (!deadline.Expired() && !Cancelled() && !failure) {
      os::Clock::Sleep(std::min(kPollMs, deadline.RemainingMs()));
      failure = failedEarly();
    }
  };

  if (startFailure.empty()) {
    wait(kProgramsStartMs);
    if (!Cancelled() && !failure) {
      if (options_.onTesting) options_.onTesting(report.mhz);
      for (int tick = 0; tick < machine_.WatchdogTicks && !Cancelled() && !failure; ++tick)
        wait(machine_.WatchdogTickMs);
      if (options_.onTestEnded) options_.onTestEnded();
    }
  }

  // Each program is asked to close by its window's title; one that has not shown its window
  // yet is asked again until it has, or has ended.
  const os::RealDeadline closing(kProgramsCloseRealMs);
  for (;;) {
    bool allEnded = true;
    for (Running& r : programs) {
      if (r.process->WaitExit(0.0)) continue;
      allEnded = false;
      if (!r.closeDelivered) r.closeDelivered = os::PostCloseToWindows(r.program->title) > 0;
      r.process->WaitExit(kProgramPollRealMs);
    }
    if (allEnded || closing.Expired()) break;
  }
  for (Running& r : programs) {
    if (r.process->WaitExit(0.0)) {
      const os::ChildProcess::Exit exit = *r.process->Ended();
      if (!exit.Succeeded() && !failure) failure = Describe(*r.program, exit);
      if (exit.Succeeded() && !r.closeDelivered && !failure && !Cancelled())
        failure = EndedEarly(*r.program);
      continue;
    }
    r.process->Kill();
    (void)r.process->WaitExit(kProgramsCloseRealMs);
    if (!failure) failure = ProgramName(*r.program) + " did not end when asked to close";
  }

  // The clock survived the test: the watchdog ends (it stops the chip's watchdog and clears
  // the record of the change). A board whose heartbeat guards every clock keeps it.
  guard->EndWatch();

  if (!startFailure.empty()) {
    report.reason = startFailure;
  } else if (failure) {
    report.reason = *failure;
  } else {
    report.outcome = Cancelled() ? VerifyOutcome::kCancelled : VerifyOutcome::kPassed;
  }
  return report;
}

// ---- VerificationRunner

void VerificationRunner::Cancel() {
  const std::lock_guard lock(mutex_);
  cancelled_.store(true);
  if (current_) current_->Cancel();
}

VerifyReport VerificationRunner::Run(platform::MSupport& machine, const VerifyOptions& options) {
  VerifySystemThread verify(machine, options);
  {
    const std::lock_guard lock(mutex_);
    current_ = &verify;
    if (cancelled_.load()) verify.Cancel();
  }
  verify.Resume();
  verify.WaitFor();
  const std::lock_guard lock(mutex_);
  current_ = nullptr;
  return verify.Report();
}

// ---- SingleVerifyThread

SingleVerifyThread::SingleVerifyThread(platform::MSupport& machine, VerifyOptions options)
    : machine_(machine), options_(std::move(options)) {}

SingleVerifyThread::~SingleVerifyThread() {
  Stop();
}

VerifyReport SingleVerifyThread::Report() const {
  const std::lock_guard lock(mutex_);
  return report_;
}

void SingleVerifyThread::Execute() {
  const VerifyReport r = runner_.Run(machine_, options_);
  if (r.outcome == VerifyOutcome::kPassed) machine_.Guard()->SaveSafeFreq();
  const std::lock_guard lock(mutex_);
  report_ = r;
}

// ---- AutoVerifyThread

AutoVerifyThread::AutoVerifyThread(platform::MSupport& machine, AutoOptions options)
    : machine_(machine), options_(std::move(options)) {}

AutoVerifyThread::~AutoVerifyThread() {
  Stop();
}

AutoReport AutoVerifyThread::Report() const {
  const std::lock_guard lock(mutex_);
  return report_;
}

void AutoVerifyThread::Execute() {
  AutoReport r = Run();
  const std::lock_guard lock(mutex_);
  report_ = std::move(r);
}

AutoReport AutoVerifyThread::Run() {
  AutoReport report;
  platform::ClockGuard* guard = machine_.Guard();
  if (!guard) {
    report.end = AutoReport::End::kClockFailed;
    report.reason = kNoClockGenerator;
    return report;
  }
  const int range = static_cast<int>(machine_.BoardInt(kAutoRangeKey, kDefaultAutoRangeMHz));
  const int step = static_cast<int>(machine_.BoardInt(kAutoStepKey, kDefaultAutoStepMHz));
  const auto clockSet = [&] {
    machine_.RefreshClocks();
    const double now = machine_.Clocks().FsbMHz;
    if (options_.onClockSet) options_.onClockSet(now);
    return now;
  };

  double asked = machine_.Clocks().FsbMHz;
  double previous = asked;
  for (;;) {
    previous = machine_.Clocks().FsbMHz;
    if (runner_.Cancelled()) {
      report.end = AutoReport::End::kCancelled;
      break;
    }
    const double next =
        NextAutoClock(std::max(previous, asked), machine_.DefFsbMHz, range, std::max(step, 1));
    if (next > options_.topMHz) {
      report.end = AutoReport::End::kTop;
      break;
    }
    asked = next;
    // A single jump: the step is small, and the watchdog is armed before it is written.
    if (const platform::GuardedWrite w = guard->Write(next, platform::ClockGuard::Watch::kCountDown);
        !w) {
      report.end = AutoReport::End::kClockFailed;
      report.reason = w.unguarded ? "the change could not be guarded by the watchdog"
                                  : "the clock generator could not make " +
                                        machine::FormatNumber(next) + " MHz (" +
                                        hw::ErrorText(w.written.error()) + ")";
      break;
    }
    clockSet();
    const VerifyReport tested = runner_.Run(machine_, options_.verify);
    report.tests.push_back(tested);
    if (options_.onTested) options_.onTested(tested);
    if (tested.outcome == VerifyOutcome::kCancelled) {
      report.end = AutoReport::End::kCancelled;
      break;
    }
    if (tested.outcome == VerifyOutcome::kFailed) {
      report.end = AutoReport::End::kTestFailed;
      report.reason = tested.reason;
      break;
    }
    guard->SaveSafeFreq();
    machine_.RefreshClocks();
  }
  if (options_.machineReset && options_.machineReset()) {
    report.end = AutoReport::End::kMachineReset;
    report.returnedTo = machine_.Clocks().FsbMHz;
    return report;
  }
  // Back to the last clock that passed (or the clock it began at).
  if (!guard->Write(previous, platform::ClockGuard::Watch::kCountDown)) report.returnFailed = true;
  report.returnedTo = clockSet();
  return report;
}

}  // namespace control
