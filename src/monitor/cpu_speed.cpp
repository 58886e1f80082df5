#include "monitor/cpu_speed.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "os/clock.h"

namespace monitor {
namespace {

// A counter read between two clock reads takes well under a microsecond (the simulated
// processor's, behind its driver's lock, a few); a bracket wider than this lost the processor
// in between (an interrupt, or the scheduler gave the core to another thread), and the
// counter's moment is not known well enough. Losing the processor is a matter of real time, so
// the bound is too. Two such brackets put a window of 62.5 ms off by 0.03 % at most.
constexpr std::chrono::microseconds kCleanBracket{20};
// A read whose bracket is wide is taken again, up to this many times; a boundary with no clean
// read leaves out the windows on either side of it.
constexpr int kReadAttempts = 8;
// Fewer clean windows than this give no value: of two, one that went wrong would move their
// median (the mean of both) half as far as it went.
constexpr size_t kLeastCleanWindows = 3;
// The counter counts processor clocks: ticks per microsecond are MHz.
constexpr double kMicrosecondsPerMs = 1000.0;

// A counter reading and its moment: the middle of the clock reads around it.
struct Sample {
  uint64_t ticks = 0;
  double atMs = 0.0;
};

std::optional<Sample> ReadClean(os::CpuSource& cpu) {
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    const double before = os::Clock::NowMs();
    const uint64_t ticks = cpu.ReadTimeStampCounter();
    const double after = os::Clock::NowMs();
    if (os::Clock::ToReal(after - before) <= kCleanBracket)
      return Sample{ticks, (before + after) / 2.0};
  }
  return std::nullopt;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

}  // namespace

std::optional<double> MeasureCpuMHz(os::CpuSource& cpu, const CpuSpeedOptions& options) {
  auto wait = [&options](double ms) {
    if (options.wait) return options.wait(ms);
    os::Clock::Sleep(ms);
    return true;
  };
  std::vector<double> rates;
  // The windows follow each other: a window's end is the next one's start.
  std::optional<Sample> start = ReadClean(cpu);
  for (int window = 0; window < options.windows; ++window) {
    if (!wait(options.windowMs)) return std::nullopt;
    const std::optional<Sample> end = ReadClean(cpu);
    if (start && end && end->atMs > start->atMs) {
      // The whole 64-bit difference: its low 32 bits wrap every 2^32 ticks, half a second of a
      // processor above 8.6 GHz.
      const uint64_t ticks = end->ticks - start->ticks;
      rates.push_back(static_cast<double>(ticks) /
                      ((end->atMs - start->atMs) * kMicrosecondsPerMs));
    }
    start = end;
  }
  if (rates.size() < kLeastCleanWindows) return std::nullopt;
  return Median(std::move(rates));
}

CpuSpeedThread::CpuSpeedThread(machine::MachineState& machine, os::CpuSource& cpu,
                               std::function<void(double mhz)> onMeasured)
    : machine_(machine), cpu_(cpu), onMeasured_(std::move(onMeasured)) {}

CpuSpeedThread::~CpuSpeedThread() {
  StopNow();
}

bool CpuSpeedThread::Rest(double ms) {
  wake_.Wait(ms);
  return !Terminated();
}

void CpuSpeedThread::Execute() {
  CpuSpeedOptions options;
  options.wait = [this](double ms) { return Rest(ms); };
  while (!Terminated()) {
    const std::optional<double> mhz = MeasureCpuMHz(cpu_, options);
    // The end may have woken a window's wait, which took the wake-up with it: the thread ends
    // here, before the rest. A value that came in as it was told to end goes to no one (the
    // front end is closing).
    if (Terminated()) return;
    if (mhz) {
      machine_.MeasuredCpuMHz.store(*mhz);
      if (onMeasured_) onMeasured_(*mhz);
    }
    Rest(kCpuSpeedPeriodMs);
  }
}

}  // namespace monitor
