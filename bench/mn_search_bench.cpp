// The M/N searches against the literal scans they must agree with, on the same targets in one
// run: every 2.3 MHz from 100 to 700 MHz, from a current clock of 400 MHz (so that both
// raising and lowering searches are measured).
#include <benchmark/benchmark.h>

#include <vector>

#include "clock/mn_search.h"
#include "support/reference_scans.h"

namespace {

// The current clock both kinds of code start from: a target at or above it counts as a raising
// search, one below it as a lowering one.
constexpr double kCurrentMHz = 400.0;
constexpr unsigned kIcs926Divider = 4;

// Built once on first use and then shared, so every benchmark walks the same 261 targets: 100,
// 102.3, … up to 698 MHz (100 + 260 × 2.3), since the next step passes 700.
const std::vector<double>& Targets() {
  static const std::vector<double> targets = [] {
    std::vector<double> t;
    for (double mhz = 100.0; mhz <= 700.0; mhz += 2.3)
      t.push_back(mhz);
    return t;
  }();
  return targets;
}

// The search is told only whether it raises (`target >= kCurrentMHz`); the literal scan below is
// given the current clock itself.
void Ics926Search(benchmark::State& state) {
  // DoNotOptimize keeps each result, so the compiler cannot drop a call whose value goes unused.
  for (auto _ : state)
    for (const double target : Targets())
      benchmark::DoNotOptimize(
          clocks::ics926::Search(target, target >= kCurrentMHz, kIcs926Divider));
  // One item per target, so the items-per-second rates compare directly, although searches report
  // in microseconds and scans in milliseconds.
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

void Mcp78Search(benchmark::State& state) {
  for (auto _ : state)
    for (const double target : Targets())
      benchmark::DoNotOptimize(clocks::mcp78::Search(target, target >= kCurrentMHz));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Targets().size()));
}
BENCHMARK(Mcp78Search)->Unit(benchmark::kMicrosecond);

void Mcp78LiteralScan(benchmark::State& state) {
  for (auto _ : state)
    for (const double target : Targets())
      benchmark::DoNotOptimize(reference::Mcp78Scan(target, kCurrentMHz));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Targets().size()));
}
BENCHMARK(Mcp78LiteralScan)->Unit(benchmark::kMillisecond);

// The MCP7A behind the reference stage of a 333 MHz strap: 25 MHz x 13 / 2.
const clocks::mcp7a::Reference kMcp7aReference{.refN = 13, .refM = 2, .postDiv = 1};

// Same shape as the ICS926 and MCP78 pairs, with the fixed reference stage passed to both the
// search and its scan.
void Mcp7aSearch(benchmark::State& state) {
  for (auto _ : state)
    for (const double target : Targets())
      benchmark::DoNotOptimize(
          clocks::mcp7a::Search(target, target >= kCurrentMHz, kMcp7aReference));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Targets().size()));
}
BENCHMARK(Mcp7aSearch)->Unit(benchmark::kMicrosecond);

void Mcp7aLiteralScan(benchmark::State& state) {
  for (auto _ : state)
    for (const double target : Targets())
      benchmark::DoNotOptimize(reference::Mcp7aScan(target, kCurrentMHz, kMcp7aReference));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Targets().size()));
}
BENCHMARK(Mcp7aLiteralScan)->Unit(benchmark::kMillisecond);

}  // namespace

// Runs every benchmark registered above, in the order they were registered.
BENCHMARK_MAIN();
