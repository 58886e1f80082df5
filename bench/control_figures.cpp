// Figures of the overclocking control, measured on the simulated boards through velotune-cli,
// each with a bound that fails the run:
//
//   convergence  on every catalog board with a clock generator, `auto` climbs until the board
//                hangs and its watchdog resets it (exit 4); `restore` then runs the clock at
//                the safe clock, which lies within a bound below the board's highest stable
//                FSB; the board sections of the settings file are byte-identical after it.
//   crash        watched changes (fsb set, default, profile load, auto) killed with SIGKILL at
//                random moments: the settings file parses with its board sections intact, a
//                board watchdog counts (or reset the board) only while InWatch records a
//                change, and the next restore lands where the record says it must.
//
// Usage: velotune_figures --cli PATH --sample QXPanel.ini [--only convergence|crash]
//                         [--board NAME]... [--kills N] [--seed S]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/session.h"
#include "control/verify.h"
#include "machine/profile.h"
#include "machine/settings.h"
#include "os/process.h"
#include "sim/catalog.h"
#include "sim/clock_chips.h"

namespace {

namespace fs = std::filesystem;

// What the recovery takes off the last safe clock, and how far the safe clock found may lie
// below that: the automatic overclock's last step (2 MHz within 10 MHz of the default, 1 MHz
// above) plus what a PLL's nearest setting misses a clock by. On nVidia host bridges the
// recovery climbs from the default in 5 MHz steps and stops at least 5 MHz below the last safe
// clock, so it lands up to 10 MHz below it.
constexpr double kRecoveryMarginMHz = 3.0;
constexpr double kNvidiaRampMarginMHz = 10.0;
constexpr double kPllSlackMHz = 0.6;
constexpr uint16_t kNvidiaVendor = 0x10DE;
// The clock the program reads against the clock the simulated generator makes: a PLL's
// nearest setting, and the 1 MHz by which the program's reading of the nForce 630a PLL lies
// below the simulated one.
constexpr double kClockToleranceMHz = 1.1;

// Speed-ups of the simulated clock. The clock chips' watchdogs count 40 s: at x40 the thread
// that restarts them while the stress programs run has a real second. The nVidia chipsets'
// own watchdogs count about 4 s against a restart every 0.6 s or less, and that thread must
// come back within the 3.4 s between: x8 leaves it over 400 ms of real time on a machine whose
// two cores run three stress programs, where x40 left it 85 ms, which a loaded machine
// sometimes did not give it (the board was reset at a stable clock).
constexpr double kAutoTimeScale = 40;
constexpr double kChangeTimeScale = 100;
constexpr double kShortWatchdogTimeScale = 8;

double TimeScale(const sim::BoardDef& b, double scale) {
  return b.hostVendor == kNvidiaVendor ? std::min(scale, kShortWatchdogTimeScale) : scale;
}

std::string g_cli;
std::string g_sample;
std::vector<std::string> g_boards;  // the convergence's boards; empty: every one

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Each section's bytes by its name (as written), without the program's own sections.
std::map<std::string, std::string> BoardSections(const std::string& text) {
  std::map<std::string, std::string> sections;
  std::string name;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t open = line.find_first_not_of(" \t");
    if (open != std::string::npos && line[open] == '[') {
      const size_t close = line.find(']', open);
      name =
          line.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    }
    sections[name] += line + "\n";
  }
  sections.erase("Overclock");
  sections.erase("CPU");
  // A section the program adds at the end of the file is set off by a blank line, which is
  // the new section's, not the one before it.
  for (auto& section : sections) {
    std::string& bytes = section.second;
    while (bytes.size() >= 2 && bytes.ends_with("\n\n"))
      bytes.pop_back();
  }
  return sections;
}

// The first section in which `a` and `b` differ, for a report.
std::string FirstDifference(const std::map<std::string, std::string>& a,
                            const std::map<std::string, std::string>& b) {
  for (const auto& [name, text] : a) {
    const auto other = b.find(name);
    if (other == b.end() || other->second != text) return "[" + name + "]";
  }
  for (const auto& [name, text] : b)
    if (!a.contains(name)) return "[" + name + "]";
  return "";
}

struct Folder {
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "velotune-figures-XXXXXX").string();
    path = ::mkdtemp(tmpl.data()) ? tmpl : "";
    WriteAll(Ini(), ReadAll(g_sample));
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string Ini() const { return path + "/QXPanel.ini"; }
  std::string path;
};

std::vector<std::string> Args(const Folder& f, const sim::BoardDef& b, double scale,
                              std::vector<std::string> command) {
  std::vector<std::string> a = {"--board",      "sim:" + b.name,
                                "--settings",   f.Ini(),
                                "--time-scale", machine::FormatNumber(TimeScale(b, scale)),
                                "--yes"};
  a.insert(a.end(), command.begin(), command.end());
  return a;
}

// Starts velotune-cli with its output thrown away.
std::unique_ptr<os::ChildProcess> StartCli(const std::vector<std::string>& args) {
  std::vector<std::string> sh = {"-c", "exec \"$0\" \"$@\" >/dev/null 2>&1", g_cli};
  sh.insert(sh.end(), args.begin(), args.end());
  std::string error;
  auto child = os::ChildProcess::Start("/bin/sh", sh, error);
  if (!child) std::fprintf(stderr, "cannot start velotune-cli: %s\n", error.c_str());
  return child;
}

int RunCli(const std::vector<std::string>& args) {
  auto child = StartCli(args);
  if (!child || !child->WaitExit(600'000.0)) return -1;
  const os::ChildProcess::Exit e = *child->Ended();
  return e.signalled ? 128 + e.code : e.code;
}

app::SimulatedBoardInfo Inspect(const Folder& f, const sim::BoardDef& b) {
  app::SessionOptions o;
  o.settingsPath = f.Ini();
  o.backend.board = &b;
  return app::DescribeSimulatedBoard(o);
}

double SafeFreq(const Folder& f, double fallback) {
  return machine::Settings(f.Ini()).ReadNumber("Overclock", "SafeFreq").value_or(fallback);
}
bool InWatch(const Folder& f) {
  return machine::Settings(f.Ini()).ReadBool("Overclock", "InWatch", false);
}

bool HasClockGenerator(const sim::BoardDef& b) {
  return b.clockGen.kind != sim::ClockChipKind::kNone;
}

// ---- Convergence

bool Convergence() {
  std::printf("convergence: auto until the board hangs and is reset, then restore\n");
  std::printf("%-14s %9s %14s %14s %9s %7s %8s\n", "board", "default", "maxStableFsb",
              "final SafeFreq", "below", "bound", "seconds");
  bool ok = true;
  int boards = 0;
  for (const sim::BoardDef& b : sim::Catalog()) {
    if (!HasClockGenerator(b)) continue;
    if (!g_boards.empty() && std::find(g_boards.begin(), g_boards.end(), b.name) == g_boards.end())
      continue;
    ++boards;
    const Folder f;
    const auto sectionsBefore = BoardSections(ReadAll(f.Ini()));
    const auto start = std::chrono::steady_clock::now();
    const int autoCode = RunCli(Args(f, b, kAutoTimeScale, {"auto"}));
    const int restoreCode = RunCli(Args(f, b, kChangeTimeScale, {"restore"}));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const app::SimulatedBoardInfo info = Inspect(f, b);
    const double safe = SafeFreq(f, 0.0);
    const double below = info.maxStableFsb - safe;
    const double lastStep = info.maxStableFsb < b.nominalFsbMHz + control::kDefaultAutoRangeMHz
                                ? control::kDefaultAutoStepMHz
                                : 1.0;
    const double bound =
        (b.hostVendor == kNvidiaVendor ? kNvidiaRampMarginMHz : kRecoveryMarginMHz) + lastStep +
        kPllSlackMHz;
    std::string problem;
    if (autoCode != 4)
      problem = "auto ended with " + std::to_string(autoCode) + ", not 4";
    else if (restoreCode != 0)
      problem = "restore ended with " + std::to_string(restoreCode);
    else if (below < kRecoveryMarginMHz - kPllSlackMHz || below > bound)
      problem = "the safe clock is not within the bound below the highest stable clock";
    else if (std::fabs(info.fsbMHz - safe) > kClockToleranceMHz)
      problem = "the board runs at " + machine::FormatNumber(info.fsbMHz) + " MHz";
    else if (InWatch(f) || info.watchdogArmed)
      problem = "a change is still recorded or a watchdog still counts";
    else if (const std::string d = FirstDifference(BoardSections(ReadAll(f.Ini())), sectionsBefore);
             !d.empty())
      problem = "the board section " + d + " of the settings file changed";
    std::printf("%-14s %9.2f %14.2f %14.2f %9.2f %7.1f %8.1f  %s\n", b.name.c_str(),
                b.nominalFsbMHz, info.maxStableFsb, safe, below, bound, seconds,
                problem.empty() ? "ok" : problem.c_str());
    ok = ok && problem.empty();
  }
  std::printf("convergence: %d boards: %s\n\n", boards, ok ? "passed" : "FAILED");
  return ok;
}

// ---- Crash safety

bool CrashSafety(int kills, unsigned seed) {
  std::printf("crash safety: %d watched changes killed with SIGKILL at random moments\n", kills);
  // Boards whose watchdogs differ: a clock chip's, an nVidia chipset's, a Super I/O's.
  const char* boards[] = {"XQ865PE-NEO", "XN630A-M", "XA690-GM"};
  std::mt19937 random(seed);
  std::map<std::string, int> byCommand, inside, failures;
  int insideTotal = 0, outsideTotal = 0;
  bool ok = true;
  const int boardCount = static_cast<int>(std::size(boards));
  for (int index = 0; index < boardCount; ++index) {
    const char* name = boards[index];
    const sim::BoardDef& b = *sim::FindBoard(name);
    const Folder f;
    const auto sectionsBefore = BoardSections(ReadAll(f.Ini()));
    const double top = std::min(sim::MaxStableFsb(b), b.nominalFsbMHz + 30);
    machine::ProfileValues profile;
    profile.cpuClock = b.nominalFsbMHz + 7;
    WriteAll(f.path + "/p.dat", machine::FormatProfile(profile));
    const int share = kills / boardCount + (index < kills % boardCount ? 1 : 0);
    for (int i = 0; i < share; ++i) {
      std::uniform_real_distribution<double> mhz(b.nominalFsbMHz, top);
      const int which = static_cast<int>(random() % 8);
      std::vector<std::string> command;
      std::string label;
      double meanMs = 80;
      if (which < 4) {
        command = {"fsb", "set", machine::FormatNumber(std::round(mhz(random)))};
        label = "fsb set";
      } else if (which < 5) {
        command = {"default"};
        label = "default";
      } else if (which < 7) {
        command = {"profile", "load", f.path + "/p.dat"};
        label = "profile load";
      } else {
        command = {"auto"};
        label = "auto";
        meanMs = 1500;
      }
      const double scale = label == "auto" ? kAutoTimeScale : kChangeTimeScale;
      const int resetsBefore = Inspect(f, b).resets;
      auto child = StartCli(Args(f, b, scale, command));
      if (!child) return false;
      // The moments span the same stretch of the board's time at a slower scale.
      std::uniform_real_distribution<double> at(0.0, meanMs * scale / TimeScale(b, scale));
      std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(at(random) * 1000)));
      child->Kill();
      (void)child->WaitExit(10'000.0);
      ++byCommand[label];

      std::string problem;
      const bool inWatch = InWatch(f);
      const double safeBefore = SafeFreq(f, b.nominalFsbMHz);
      const app::SimulatedBoardInfo info = Inspect(f, b);
      if (machine::Settings(f.Ini()).Problem())
        problem = "the settings file does not parse";
      else if (const std::string d =
                   FirstDifference(BoardSections(ReadAll(f.Ini())), sectionsBefore);
               !d.empty())
        problem = "the board section " + d + " changed";
      else if (!inWatch && (info.watchdogArmed || info.resets != resetsBefore))
        problem = "a watchdog counted, or reset the board, with no change recorded";
      if (inWatch) {
        ++inside[label];
        ++insideTotal;
      } else {
        ++outsideTotal;
      }
      const int restoreCode = RunCli(Args(f, b, kChangeTimeScale, {"restore"}));
      const app::SimulatedBoardInfo after = Inspect(f, b);
      const double safeAfter = SafeFreq(f, b.nominalFsbMHz);
      if (!problem.empty()) {
      } else if (restoreCode != 0) {
        problem = "restore ended with " + std::to_string(restoreCode);
      } else if (InWatch(f) || after.watchdogArmed) {
        problem = "the restore left a change recorded or a watchdog counting";
      } else if (inWatch) {
        // 3 MHz below the last safe clock (never below the default), or lower when the board
        // was reset meanwhile and its chipset climbs back in 5 MHz steps; that is the safe
        // clock now.
        const double target = std::max(safeBefore - kRecoveryMarginMHz, b.nominalFsbMHz);
        if (safeAfter > target + kClockToleranceMHz ||
            std::fabs(after.fsbMHz - safeAfter) > kClockToleranceMHz)
          problem = "the recovery did not land 3 MHz below the last safe clock";
      } else if (safeAfter != safeBefore || after.fsbMHz < safeBefore - kClockToleranceMHz) {
        problem = "the restore did not keep the clock at or above the last safe clock";
      }
      if (!problem.empty()) {
        ok = false;
        ++failures[label];
        std::printf("  %s, %s, kill %d: %s (safe %.2f -> %.2f, fsb %.2f)\n", name, label.c_str(), i,
                    problem.c_str(), safeBefore, safeAfter, after.fsbMHz);
      }
    }
  }
  std::printf("%-14s %8s %14s %9s\n", "command", "kills", "inside change", "failures");
  for (const auto& [label, n] : byCommand)
    std::printf("%-14s %8d %14d %9d\n", label.c_str(), n, inside[label], failures[label]);
  std::printf("crash safety: %d kills inside a change, %d outside: %s\n\n", insideTotal,
              outsideTotal, ok ? "passed" : "FAILED");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  int kills = 1000;
  unsigned seed = 12345;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--cli")
      g_cli = argv[i + 1];
    else if (a == "--sample")
      g_sample = argv[i + 1];
    else if (a == "--only")
      only = argv[i + 1];
    else if (a == "--kills")
      kills = std::atoi(argv[i + 1]);
    else if (a == "--board")
      g_boards.push_back(argv[i + 1]);
    else if (a == "--seed")
      seed = static_cast<unsigned>(std::atoi(argv[i + 1]));
  }
  if (g_cli.empty() || g_sample.empty()) {
    std::fprintf(stderr,
                 "usage: velotune_figures --cli PATH --sample QXPanel.ini [--only "
                 "convergence|crash] [--board NAME]... [--kills N] [--seed S]\n");
    return 2;
  }
  bool ok = true;
  if (only.empty() || only == "convergence") ok = Convergence() && ok;
  if (only.empty() || only == "crash") ok = CrashSafety(kills, seed) && ok;
  return ok ? 0 : 1;
}
