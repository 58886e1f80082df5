// The M/N searches against the literal scans they must agree with, on the same targets in one
// run: every 2.3 MHz from 100 to 700 MHz, from a current clock of 400 MHz (so that both
// raising and lowering searches are measured).
#include <benchmark/benchmark.h>

#include <vector>

#include "clock/mn_search.h"
#include "support/reference_scans.h"

namespace {

constexpr double kCurrentMHz = 400.0;
constexpr unsigned kIcs926Divider = 4;

const std::vector<double>& Targets() {
  static const std::vector<double> targets = [] {
    std::vector<double> t;
    for (double mhz = 100.0; mhz <= 700.0; mhz += 2.3)
      t.push_back(mhz);
    return t;
  }();
  return targets;
}

void Ics926Search(benchmark::State& state) {
  for (auto _ : state)
    for (const double target : Targets())
      benchmark::DoNotOptimize(
          clocks::ics926::Search(target, target >= kCurrentMHz, kIcs926Divider));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Targets().size()));
}
BENCHMARK(Ics926Search)->Unit(benchmark::kMicrosecond);

void Ics926LiteralScan(benchmark::State& state) {
  for (auto _ : state)
    for (const double target : Targets())
      benchmark::DoNotOptimize(reference::Ics926Scan(target, kCurrentMHz, kIcs926Divider));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Targets().size()));
}
BENCHMARK(Ics926LiteralScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
