// The measurement of the processor's clock against the plain count it replaces, on a simulated
// board at real time (scale 1) while every core is kept busy, as a desktop's are when a
// stress test or a build runs beside the program. Both take their measurements in turns, at
// normal priority: the plain count was once taken at real-time priority, which a desktop
// program must not take, so neither does it here.
//
// It prints the mean and largest error of each against the simulated processor's own clock
// (its multiplier times the FSB its clock generator makes), and fails (exit 1) when a
// measurement of the windowed method errs by more than kBoundPercent or gives no value.
//
// Usage: velotune_cpu_speed_bench [--board NAME] [--count N]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "monitor/cpu_speed.h"
#include "os/clock.h"
#include "sim/catalog.h"
#include "sim/sim_driver.h"

namespace {

constexpr int kDefaultCount = 20;
// The windowed method's largest error that passes, in percent.
constexpr double kBoundPercent = 0.1;
// Busy threads at least: both cores of a dual-core desktop.
constexpr unsigned kLeastBusyThreads = 2;

// The plain count: the counter read, half a second slept, the counter read again, and the low
// 32 bits of the difference divided by the ticks of 1 MHz in that half second. Whatever the
// sleep overran by, and however long the thread waited for a core after it, counts as time
// the processor ran at the clock it is divided by.
constexpr double kPlainCountMs = 500.0;
constexpr double kPlainTicksPerMHz = 500000.0;

double PlainCountMHz(os::CpuSource& cpu) {
  const uint64_t start = cpu.ReadTimeStampCounter();
  os::Clock::Sleep(kPlainCountMs);
  const auto ticks = static_cast<uint32_t>(cpu.ReadTimeStampCounter() - start);
  return ticks / kPlainTicksPerMHz;
}

struct Errors {
  double sumPercent = 0.0, maxPercent = 0.0;
  int count = 0;
  void Add(double mhz, double trueMHz) {
    const double percent = std::fabs(mhz - trueMHz) / trueMHz * 100.0;
    sumPercent += percent;
    maxPercent = std::max(maxPercent, percent);
    ++count;
  }
  double MeanPercent() const { return count ? sumPercent / count : 0.0; }
};

}  // namespace

int main(int argc, char** argv) {
  std::string boardName = sim::ReferenceBoard().name;
  int count = kDefaultCount;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--board")
      boardName = argv[i + 1];
    else if (a == "--count")
      count = std::atoi(argv[i + 1]);
  }
  const sim::BoardDef* def = sim::FindBoard(boardName);
  if (!def || count < 1) {
    std::fprintf(stderr, "usage: velotune_cpu_speed_bench [--board NAME] [--count N]\n");
    return 2;
  }

  // The board at power-on: its state is read from a file that is not there and never written.
  const std::string statePath =
      "/tmp/velotune-cpu-speed-bench-" + std::to_string(getpid()) + ".json";
  sim::SimDriver driver(*def, statePath, /*readOnly=*/true);
  os::CpuSource& cpu = *driver.Processor();
  const double fsb = driver.Inspect([](sim::Board& b) { return b.Cpu().FsbMHz(); });
  const double trueMHz = def->cpu.multiplier * fsb;

  const unsigned busyThreads = std::max(kLeastBusyThreads, std::thread::hardware_concurrency());
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (unsigned i = 0; i < busyThreads; ++i)
    busy.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });

  std::printf("simulated board %s: %s at %.1f x %.4f MHz = %.4f MHz\n", def->name.c_str(),
              def->cpu.name, def->cpu.multiplier, fsb, trueMHz);
  std::printf(
      "%d measurements each, in turns, at time scale %.0f, normal priority (no real-time"
      " priority), %u busy threads on %u processors\n",
      count, os::Clock::TimeScale(), busyThreads, std::thread::hardware_concurrency());
  Errors windowed, plain;
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    if (const std::optional<double> mhz = monitor::MeasureCpuMHz(cpu))
      windowed.Add(*mhz, trueMHz);
    else
      ++failed;
    plain.Add(PlainCountMHz(cpu), trueMHz);
  }
  stop.store(true);
  for (std::thread& t : busy)
    t.join();

  std::printf("%-34s %12s %12s\n", "method", "mean error", "max error");
  std::printf("%-34s %10.4f %% %10.4f %%\n", "windows, median (MeasureCpuMHz)",
              windowed.MeanPercent(), windowed.maxPercent);
  std::printf("%-34s %10.4f %% %10.4f %%\n", "plain 500 ms count, low 32 bits", plain.MeanPercent(),
              plain.maxPercent);
  if (failed) std::printf("windowed measurements without a value: %d\n", failed);
  const bool ok = failed == 0 && windowed.maxPercent <= kBoundPercent;
  std::printf("%s: the windowed method's largest error %s %.2f %%\n", ok ? "PASS" : "FAIL",
              ok ? "is within" : "exceeds", kBoundPercent);
  return ok ? 0 : 1;
}
