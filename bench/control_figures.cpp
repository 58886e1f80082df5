// Figures of the overclocking control, measured on the simulated boards through velotune-cli's
// entry point, each with a bound that fails the run:
//
//   convergence  on every catalog board with a clock generator, `auto` climbs until the board
//                hangs and its watchdog resets it (exit 4); `restore` then runs the clock at
//                the safe clock, which lies within a bound below the board's highest stable
//                FSB; the board sections of the settings file are byte-identical after it.
//   crash        watched changes (fsb set, default, profile load, auto) killed with SIGKILL at
//                random moments: the settings file parses with its board sections intact, a
//                board watchdog counts (or reset the board) only while InWatch records a
//                change, and the next restore lands where the record says it must. When
//                the watchdog a killed run left counting runs out while that restore starts
//                (a real board is reset then too), the restore after it must land there.
//
// Every run of velotune-cli is a process of its own (so that it can be killed anywhere), forked
// from this one, on simulated time: its time moves only when all its threads wait, so a loaded
// machine cannot make a watchdog run out under a thread that was merely slow, and a kill lands
// at a random point of the program's own work. The next run continues the board's time from
// where the last one left it, plus a random pause of the machine between the two, so that a
// watchdog a killed run left counting is sometimes still counting at the next start and
// sometimes has reset the board meanwhile.
//
// Usage: velotune_figures --sample QXPanel.ini [--smoke] [--only convergence|crash]
//                         [--board NAME]... [--kills N] [--seed S]
//   --smoke  three boards (one of each kind of watchdog) and 36 kills: what scripts/test.sh
//            runs; scripts/figures.sh runs the whole figures.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/session.h"
#include "cli/app.h"
#include "control/verify.h"
#include "machine/profile.h"
#include "machine/settings.h"
#include "os/clock.h"
#include "os/sim_time.h"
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
// The longest pause of the machine between a killed run and the next: beyond the 40 s a change
// arms a clock chip's watchdog for, so that some next starts find it still counting and others
// find the board reset meanwhile.
constexpr double kLongestPauseMs = 60'000.0;
// A run that takes longer than this (real time) has hung: it is killed and counts as a failure.
constexpr double kRunBoundRealMs = 300'000.0;
// The smoke run's boards: a clock chip's watchdog, an nVidia chipset's, a Super I/O's.
const char* const kKindsOfWatchdog[] = {"XQ865PE-NEO", "XN630A-M", "XA690-GM"};
constexpr int kSmokeKills = 36;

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

std::vector<std::string> Args(const Folder& f, const sim::BoardDef& b,
                              std::vector<std::string> command) {
  std::vector<std::string> a = {"--board", "sim:" + b.name, "--settings", f.Ini(), "--yes"};
  a.insert(a.end(), command.begin(), command.end());
  return a;
}

// How far a child's simulated time went, in a page this process shares with it: a killed child
// tells nothing at its end.
std::atomic<double>* g_reached = nullptr;

// A run of velotune-cli in a child process on this process's simulated time, with its output
// thrown away.
class CliRun {
 public:
  explicit CliRun(const std::vector<std::string>& args) : started_(std::chrono::steady_clock::now()) {
    g_reached->store(os::Clock::NowMs());
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ != 0) return;
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    os::SimulatedTimeOptions o = os::SimulatedTime::Options();
    o.onAdvance = [](double now) { g_reached->store(now); };
    os::SimulatedTime::Configure(o);
    std::vector<const char*> argv{"velotune-cli"};
    for (const std::string& a : args)
      argv.push_back(a.c_str());
    std::istringstream in;
    std::ostringstream out, err;
    const int code = cli::Run(static_cast<int>(argv.size()), argv.data(), in, out, err,
                              /*standalone=*/true);
    _exit(code);
  }
  ~CliRun() {
    if (pid_ > 0 && !status_) Kill();
  }
  bool Started() const { return pid_ > 0; }
  void Kill() {
    ::kill(pid_, SIGKILL);
    (void)Wait(kRunBoundRealMs);
  }
  // The exit code (128 + the signal when killed), or -1 when the run did not end in time (it
  // is killed then).
  int Wait(double realMs) {
    const auto until = started_ + std::chrono::duration<double, std::milli>(realMs);
    while (!status_) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        status_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The board's time goes on from where the run left it.
    os::Clock::Sleep(std::max(0.0, g_reached->load() - os::Clock::NowMs()));
    return *status_;
  }
  double RealMs() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_)
        .count();
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::chrono::steady_clock::time_point started_;
};

int RunCli(const std::vector<std::string>& args) {
  CliRun run(args);
  if (!run.Started()) return -1;
  return run.Wait(kRunBoundRealMs);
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
    const int autoCode = RunCli(Args(f, b, {"auto"}));
    const int restoreCode = RunCli(Args(f, b, {"restore"}));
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
    std::fflush(stdout);
    ok = ok && problem.empty();
  }
  std::printf("convergence: %d boards: %s\n\n", boards, ok ? "passed" : "FAILED");
  return ok;
}

// ---- Crash safety

struct Command {
  std::string label;
  std::vector<std::string> args;
};

bool CrashSafety(int kills, unsigned seed, const std::vector<std::string>& names) {
  std::printf("crash safety: %d watched changes killed with SIGKILL at random moments\n", kills);
  std::mt19937 random(seed);
  std::map<std::string, int> byCommand, inside, failures, resetAtStart;
  int insideTotal = 0, outsideTotal = 0;
  bool ok = true;
  const int boardCount = static_cast<int>(names.size());
  for (int index = 0; index < boardCount; ++index) {
    const sim::BoardDef& b = *sim::FindBoard(names[static_cast<size_t>(index)]);
    const Folder f;
    const auto sectionsBefore = BoardSections(ReadAll(f.Ini()));
    const double top = std::min(sim::MaxStableFsb(b), b.nominalFsbMHz + 30);
    machine::ProfileValues profile;
    profile.cpuClock = b.nominalFsbMHz + 7;
    WriteAll(f.path + "/p.dat", machine::FormatProfile(profile));
    const auto command = [&](int which) -> Command {
      std::uniform_real_distribution<double> mhz(b.nominalFsbMHz, top);
      if (which < 4) return {"fsb set", {"fsb", "set", machine::FormatNumber(std::round(mhz(random)))}};
      if (which < 5) return {"default", {"default"}};
      if (which < 7) return {"profile load", {"profile", "load", f.path + "/p.dat"}};
      return {"auto", {"auto"}};
    };
    // How long each command takes when nothing kills it, in real time: the kills fall within
    // it. A run of each, undisturbed, from the board's default clock.
    std::map<std::string, double> lastsMs;
    for (const int which : {0, 4, 5, 7}) {
      const Command c = command(which);
      CliRun run(Args(f, b, c.args));
      (void)run.Wait(kRunBoundRealMs);
      lastsMs[c.label] = run.RealMs();
      if (RunCli(Args(f, b, {"default"})) != 0 || RunCli(Args(f, b, {"restore"})) != 0) {
        std::printf("  %s: the board does not come back to its default clock\n", b.name.c_str());
        return false;
      }
    }
    const int share = kills / boardCount + (index < kills % boardCount ? 1 : 0);
    for (int i = 0; i < share; ++i) {
      const Command c = command(static_cast<int>(random() % 8));
      const int resetsBefore = Inspect(f, b).resets;
      {
        CliRun run(Args(f, b, c.args));
        if (!run.Started()) return false;
        std::uniform_real_distribution<double> at(0.0, lastsMs[c.label]);
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(at(random)));
        run.Kill();
      }
      ++byCommand[c.label];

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
        ++inside[c.label];
        ++insideTotal;
      } else {
        ++outsideTotal;
      }
      // The machine stands a while before the next start.
      std::uniform_real_distribution<double> pause(0.0, kLongestPauseMs);
      os::Clock::Sleep(pause(random));
      const int resetsAtStart = Inspect(f, b).resets;
      int restoreCode = RunCli(Args(f, b, {"restore"}));
      if (restoreCode == 4 && inWatch && Inspect(f, b).resets > resetsAtStart) {
        // The watchdog the killed run left counting ran out while the next start was on its
        // way to its first guarded write: the board was reset, as a real one would be, and the
        // start after that recovers.
        ++resetAtStart[c.label];
        restoreCode = RunCli(Args(f, b, {"restore"}));
      }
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
        ++failures[c.label];
        std::printf("  %s, %s, kill %d: %s (safe %.2f -> %.2f, fsb %.2f)\n", b.name.c_str(),
                    c.label.c_str(), i, problem.c_str(), safeBefore, safeAfter, after.fsbMHz);
        std::fflush(stdout);
      }
    }
  }
  std::printf("%-14s %8s %14s %16s %9s\n", "command", "kills", "inside change",
              "reset at start", "failures");
  for (const auto& [label, n] : byCommand)
    std::printf("%-14s %8d %14d %16d %9d\n", label.c_str(), n, inside[label], resetAtStart[label],
                failures[label]);
  std::printf("crash safety: %d kills inside a change, %d outside: %s\n\n", insideTotal,
              outsideTotal, ok ? "passed" : "FAILED");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  int kills = 1000;
  unsigned seed = 12345;
  bool smoke = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool value = i + 1 < argc;
    if (a == "--smoke")
      smoke = true;
    else if (a == "--sample" && value)
      g_sample = argv[++i];
    else if (a == "--only" && value)
      only = argv[++i];
    else if (a == "--kills" && value)
      kills = std::atoi(argv[++i]);
    else if (a == "--board" && value)
      g_boards.push_back(argv[++i]);
    else if (a == "--seed" && value)
      seed = static_cast<unsigned>(std::atoi(argv[++i]));
    else
      g_sample.clear(), i = argc;
  }
  if (g_sample.empty()) {
    std::fprintf(stderr,
                 "usage: velotune_figures --sample QXPanel.ini [--smoke] [--only "
                 "convergence|crash] [--board NAME]... [--kills N] [--seed S]\n");
    return 2;
  }
  std::vector<std::string> crashBoards(std::begin(kKindsOfWatchdog), std::end(kKindsOfWatchdog));
  if (smoke) {
    kills = kSmokeKills;
    if (g_boards.empty()) g_boards = crashBoards;
  }
  // This process keeps to its one thread, so that each run forked from it starts whole.
  static std::atomic<double>* shared = static_cast<std::atomic<double>*>(
      mmap(nullptr, sizeof(std::atomic<double>), PROT_READ | PROT_WRITE,
           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (shared == MAP_FAILED) {
    std::perror("velotune_figures: mmap");
    return 1;
  }
  g_reached = new (shared) std::atomic<double>(0.0);
  os::SimulatedTimeOptions o;
  o.stallRealSeconds = 0;
  os::SimulatedTime::Enable(o);
  bool ok = true;
  if (only.empty() || only == "convergence") ok = Convergence() && ok;
  if (only.empty() || only == "crash") ok = CrashSafety(kills, seed, crashBoards) && ok;
  os::SimulatedTime::Disable();
  return ok ? 0 : 1;
}
