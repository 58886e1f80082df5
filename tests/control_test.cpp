// Overclocking control: profiles (their file format, and a load that moves the voltages and
// then the clock), a verification by the stress programs under the clock watchdog, and the
// automatic overclock's steps, cancel and bookkeeping.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "app/session.h"
#include "machine/profile.h"
#include "machine/settings.h"
#include "os/process.h"
#include "os/real_deadline.h"
#include "support/fixtures.h"

namespace {

using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// ---- The file format

TEST(ProfileFormat, LinesInTheirOrderWithTheChipAndFsbVoltagesOnlyWhenTheBoardHasThem) {
  machine::ProfileValues v;
  v.cpuClock = 210.5;
  v.memoryClock = 800;
  v.cpuVoltage = 1.35;
  v.memoryVoltage = 1.8;
  EXPECT_EQ(machine::FormatProfile(v),
            "[OverClock]\r\nCPU_CLOCK=210.5\r\nMEMORY_CLOCK=800\r\n"
            "CPU_VOLTAGE=1.35000002384186\r\nMEMORY_VOLTAGE=1.79999995231628\r\n");
  v.chipVoltage = 1.25;
  v.fsbVoltage = 1.2;
  EXPECT_EQ(machine::FormatProfile(v),
            "[OverClock]\r\nCPU_CLOCK=210.5\r\nMEMORY_CLOCK=800\r\n"
            "CPU_VOLTAGE=1.35000002384186\r\nMEMORY_VOLTAGE=1.79999995231628\r\n"
            "CHIP_VOLTAGE=1.25\r\nFSB_VOLTAGE=1.20000004768372\r\n");
}

TEST(ProfileFormat, NumbersReadWithEitherSeparatorAndZeroOrGarbageMeansUnset) {
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"200", 200.0},          {"210.5", 210.5},      {"1,35000002384186", 1.35000002384186},
      {" 1.3 ", 1.3},          {"0", std::nullopt},   {"0,0", std::nullopt},
      {"", std::nullopt},      {"abc", std::nullopt}, {"1,2,3", std::nullopt},
      {"1.2,3", std::nullopt}, {"nan", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(machine::ParseProfileNumber(c.text), c.value) << c.text;
}

TEST(ProfileFormat, AFileWrittenReadsBackAndAnythingElseIsAClearError) {
  const TempDir dir;
  machine::ProfileValues v;
  v.cpuClock = 266.66;
  v.memoryClock = 400;
  v.cpuVoltage = 1.3125;
  v.memoryVoltage = 1.9;
  v.fsbVoltage = 1.2;
  ASSERT_EQ(machine::WriteProfile(dir.File("a.dat"), v), "");
  const machine::ProfileRead back = machine::ReadProfile(dir.File("a.dat"));
  ASSERT_TRUE(back) << back.error;
  EXPECT_EQ(back.values.cpuClock, 266.66);
  EXPECT_NEAR(*back.values.cpuVoltage, 1.3125, 1e-6);
  EXPECT_NEAR(*back.values.fsbVoltage, 1.2, 1e-6);
  EXPECT_FALSE(back.values.chipVoltage);

  // Written under a locale with a decimal comma, by hand, with a key missing.
  WriteText(dir.File("comma.dat"), "[OverClock]\nCPU_CLOCK=210,5\nCPU_VOLTAGE=1,4\n");
  const machine::ProfileRead comma = machine::ReadProfile(dir.File("comma.dat"));
  ASSERT_TRUE(comma) << comma.error;
  EXPECT_EQ(comma.values.cpuClock, 210.5);
  EXPECT_EQ(comma.values.cpuVoltage, 1.4);
  EXPECT_FALSE(comma.values.memoryVoltage);

  WriteText(dir.File("notes.txt"), "CPU_CLOCK=300\nsomething else\n");
  ::mkdir(dir.File("folder.dat").c_str(), 0700);
  for (const auto& [name, says] : std::vector<std::pair<std::string, std::string>>{
           {"notes.txt", "is not a profile: it has no [OverClock] section"},
           {"missing.dat", "there is no profile"},
           {"folder.dat", "is not a regular file"}}) {
    const machine::ProfileRead r = machine::ReadProfile(dir.File(name));
    EXPECT_FALSE(r) << name;
    EXPECT_NE(r.error.find(says), std::string::npos) << r.error;
  }
}

// ---- Sessions on simulated boards

// How far the ICS9LPRS509's nearest setting lies from a whole-megahertz clock.
constexpr double kPllMHz = 0.25;

// The stress programs, built beside velotune-cli.
const std::string kProgramDir = VELOTUNE_PROGRAM_DIR;

class ControlTest : public ::testing::Test {
 protected:
  // Each session on a board of its own, in a fresh folder.
  std::unique_ptr<app::Session> Open(const char* board, std::vector<std::string> programDirs = {}) {
    ini_ = dirs_.emplace_back(std::make_unique<TempDir>())->File("QXPanel.ini");
    WriteText(ini_, ReadText(testsupport::SampleIniPath()));
    app::SessionOptions o;
    o.settingsPath = ini_;
    o.backend.board = sim::FindBoard(board);
    o.stressProgramDirs =
        programDirs.empty() ? std::vector<std::string>{kProgramDir} : std::move(programDirs);
    app::OpenOutcome outcome = app::OpenOutcome::kNoHardware;
    std::string message;
    auto session = app::Session::Open(o, outcome, message);
    EXPECT_EQ(outcome, app::OpenOutcome::kRunning) << message;
    return session;
  }
  std::optional<double> SafeFreq() const {
    return machine::Settings(ini_).ReadNumber("Overclock", "SafeFreq");
  }
  bool InWatch() const { return machine::Settings(ini_).ReadBool("Overclock", "InWatch", false); }
  // A folder of stress programs in which `replaced` is a script with `body`.
  std::string ProgramsWith(const std::string& replaced, const std::string& body) {
    const TempDir& programs = *programDirs_.emplace_back(std::make_unique<TempDir>());
    for (const char* name : {"BillBoard", "Lighting", "Texture3D"}) {
      const std::string path = programs.File(name);
      if (name == replaced) {
        WriteText(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
      } else {
        EXPECT_EQ(::symlink((kProgramDir + "/" + name).c_str(), path.c_str()), 0);
      }
    }
    return programs.Path();
  }
  double Voltage(app::Session& s, volt::Role role) {
    return s.Current()->voltages[static_cast<size_t>(role)].volts.value_or(0.0);
  }

  // The stress programs run in real time, while the simulated watchdog counts its 40 s at the
  // test's speed: at this one it leaves them two real seconds to start and close.
  const testsupport::ScopedTimeScale scale_{20.0};
  std::vector<std::unique_ptr<TempDir>> dirs_, programDirs_;
  std::string ini_;
};

TEST_F(ControlTest, AProfileLoadMovesTheVoltagesBackAndThenTheClock) {
  auto s = Open("XQ45-PRO");
  ASSERT_NE(s, nullptr);
  const std::string path = s->ProfilePath("mine");
  EXPECT_EQ(path, ini_.substr(0, ini_.rfind('/')) + "/Profile/mine.dat");
  ASSERT_TRUE(s->SaveProfile(path).ok);
  const std::string saved = ReadText(path);
  EXPECT_NE(saved.find("CHIP_VOLTAGE="), std::string::npos) << "the board has a chip regulator";
  const auto before = s->Current();

  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(s->StepVoltage(volt::Role::kCpu, platform::VoltageStep::kUp).ok);
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(s->StepVoltage(volt::Role::kMemory, platform::VoltageStep::kUp).ok);
  ASSERT_GT(Voltage(*s, volt::Role::kMemory), *before->voltages[1].volts + 0.01);
  ASSERT_TRUE(s->ApplyFsb(before->clocks.FsbMHz + 10).ok);
  ASSERT_GT(Voltage(*s, volt::Role::kCpu), *before->voltages[0].volts + 0.01);

  std::vector<std::string> order;
  app::Progress p;
  p.onVoltageStep = [&](volt::Role role, std::optional<double>) {
    order.push_back(volt::RoleKey(role));
  };
  p.onStep = [&](double, double) { order.push_back("clock"); };
  const app::OperationResult r = s->LoadProfile(path, p);
  ASSERT_TRUE(r.ok) << r.message;
  for (const volt::Role role : volt::kRoles)
    EXPECT_NEAR(Voltage(*s, role), *before->voltages[static_cast<size_t>(role)].volts, 0.005)
        << volt::RoleKey(role);
  EXPECT_NEAR(s->Current()->clocks.FsbMHz, before->clocks.FsbMHz, 0.1);
  // Voltages first (CPU, then memory), the clock last.
  const auto firstMemory = std::find(order.begin(), order.end(), "memory");
  const auto firstClock = std::find(order.begin(), order.end(), "clock");
  EXPECT_TRUE(order.begin() < firstMemory && firstMemory < firstClock && firstClock < order.end())
      << testing::PrintToString(order);
  EXPECT_EQ(std::count(order.begin(), firstMemory, "cpu"), firstMemory - order.begin());
  EXPECT_EQ(std::count(firstClock, order.end(), "clock"), order.end() - firstClock);
  EXPECT_EQ(SafeFreq(), s->Current()->clocks.FsbMHz);
  EXPECT_TRUE(InWatch()) << "the clock's change is watched until its quiet periods pass";
  ASSERT_TRUE(s->WaitForQuietPeriods({}, {}));
  EXPECT_FALSE(InWatch());
}

TEST_F(ControlTest, AProfileChangesOnlyWhatItSetsAndStopsAtTheRegulatorsEnd) {
  auto s = Open("XQ45-PRO");
  ASSERT_NE(s, nullptr);
  const auto before = s->Current();
  const double cpu = *before->voltages[0].volts;
  // The clock as it is, the CPU voltage 0 (unset), the memory voltage far above any setting.
  const std::string file = ini_ + ".p.dat";
  WriteText(file, "[OverClock]\r\nCPU_CLOCK=" + machine::FormatNumber(before->clocks.FsbMHz) +
                      "\r\nCPU_VOLTAGE=0\r\nMEMORY_VOLTAGE=9.5\r\n");
  int clockSteps = 0, memorySteps = 0;
  app::Progress p;
  p.onStep = [&](double, double) { ++clockSteps; };
  p.onVoltageStep = [&](volt::Role role, std::optional<double>) {
    memorySteps += role == volt::Role::kMemory;
  };
  const app::OperationResult r = s->LoadProfile(file, p);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_NE(r.message.find("Memory voltage stopped at"), std::string::npos) << r.message;
  EXPECT_EQ(clockSteps, 0);
  EXPECT_GT(memorySteps, 3);
  EXPECT_GT(Voltage(*s, volt::Role::kMemory), *before->voltages[1].volts);
  EXPECT_EQ(Voltage(*s, volt::Role::kCpu), cpu);
}

TEST_F(ControlTest, AFileThatIsNotAProfileChangesNothing) {
  auto s = Open("XQ45-PRO");
  ASSERT_NE(s, nullptr);
  const std::string ini = ReadText(ini_);
  WriteText(ini_ + ".x.dat", "MEMORY_VOLTAGE=2.5\n");
  const app::OperationResult r = s->LoadProfile(ini_ + ".x.dat");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.message.find("is not a profile"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("nothing was changed"), std::string::npos) << r.message;
  EXPECT_EQ(ReadText(ini_), ini);
}

// A profile's clock outside the board's range (333.33 to 999 MHz here) is refused as `fsb set`
// refuses it, naming the range, before any voltage or clock moves.
TEST_F(ControlTest, AProfileClockOutsideTheRangeChangesNothing) {
  auto s = Open("XQ45-PRO");
  ASSERT_NE(s, nullptr);
  const auto before = s->Current();
  const std::string ini = ReadText(ini_);
  for (const char* clock : {"150", "1e3", "1200"}) {
    SCOPED_TRACE(clock);
    WriteText(ini_ + ".r.dat",
              std::string("[OverClock]\r\nCPU_CLOCK=") + clock + "\r\nCPU_VOLTAGE=1.6\r\n");
    const app::OperationResult r = s->LoadProfile(ini_ + ".r.dat");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("outside this board's range, 333.33 to 999 MHz"), std::string::npos)
        << r.message;
    EXPECT_NE(r.message.find("nothing was changed"), std::string::npos) << r.message;
    EXPECT_EQ(s->Current()->clocks.FsbMHz, before->clocks.FsbMHz);
    EXPECT_EQ(Voltage(*s, volt::Role::kCpu), *before->voltages[0].volts);
    EXPECT_EQ(ReadText(ini_), ini);
  }
}

TEST_F(ControlTest, AClockThatPassesItsTestBecomesTheSafeOneAndTheWatchdogEnds) {
  auto s = Open("XQ865PE-NEO");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->ApplyFsb(204).ok);
  ASSERT_TRUE(s->WaitForQuietPeriods({}, {}));
  std::vector<double> testing;
  app::VerifyProgress p;
  p.onTesting = [&](double mhz) { testing.push_back(mhz); };
  const app::VerifyResult r = s->Verify(p);
  ASSERT_TRUE(r.ok) << r.message;
  ASSERT_EQ(testing.size(), 1u);
  EXPECT_NEAR(testing[0], 204, 0.1);
  EXPECT_NEAR(SafeFreq().value_or(0), 204, 0.1);
  EXPECT_FALSE(InWatch());
  EXPECT_FALSE(s->Machine().Guard()->Guarded());
}

TEST_F(ControlTest, AStressProgramThatFailsOrCannotRunFailsTheTestAndNothingIsRecorded) {
  const struct {
    const char* replaced;
    const char* body;
    const char* says;
  } cases[] = {
      {"Lighting", "echo 'Lighting: round 3: a sum was wrong' >&2; exit 1",
       "Lighting found a wrong result (exit status 1)"},
      {"Texture3D", "kill -SEGV $$", "Texture3D was ended by signal 11"},
      // A program that stops at once stresses nothing: no proof that the clock holds.
      {"Lighting", "exit 0", "Lighting ended before it was asked to close"},
      {"BillBoard", "exit 2", "BillBoard could not run its test (exit status 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replaced);
    auto s = Open("XQ865PE-NEO", {ProgramsWith(c.replaced, c.body)});
    ASSERT_NE(s, nullptr);
    const app::VerifyResult r = s->Verify({});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.report.outcome, control::VerifyOutcome::kFailed);
    EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
    EXPECT_FALSE(SafeFreq());
    EXPECT_FALSE(InWatch());
  }
  // A window folder that another user made (or that others may enter): no program could be
  // asked to close, so none is started, and the test says why.
  {
    const TempDir runtime;
    ASSERT_EQ(::chmod(runtime.Path().c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(runtime.File("velotune-windows").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(runtime.File("velotune-windows").c_str(), 0777), 0);
    const testsupport::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.Path().c_str());
    auto s = Open("XQ865PE-NEO");
    ASSERT_NE(s, nullptr);
    const app::VerifyResult r = s->Verify({});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("the test programs cannot open their windows"), std::string::npos)
        << r.message;
    EXPECT_FALSE(SafeFreq());
    EXPECT_FALSE(InWatch());
  }
  // No program at all: nothing ran, so nothing passed.
  auto s = Open("XQ865PE-NEO", {ini_ + ".nowhere"});
  ASSERT_NE(s, nullptr);
  const app::VerifyResult r = s->Verify({});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.message.find("the test program BillBoard was not found"), std::string::npos)
      << r.message;
  EXPECT_FALSE(InWatch());
}

// The automatic overclock from 200 MHz with the large step of 2 MHz up to 10 MHz above the
// default: cancelled while a clock is tested, it returns to the last clock that passed.
TEST_F(ControlTest, TheAutomaticOverclockStepsAndACancelReturnsToTheLastClockThatPassed) {
  const struct {
    double cancelAt;
    double returnsTo;
    std::optional<double> safe;
  } cases[] = {
      {206, 204, 204},
      {202, 200, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cancelAt);
    auto s = Open("XQ865PE-NEO");
    ASSERT_NE(s, nullptr);
    ASSERT_DOUBLE_EQ(s->Current()->defaultFsb, 200.0);
    std::vector<double> tested;
    // Set on the verification's thread, read on this one.
    std::atomic<bool> cancel{false};
    app::VerifyProgress p;
    p.onTesting = [&](double mhz) {
      tested.push_back(std::round(mhz * 10) / 10);
      cancel.store(std::fabs(mhz - c.cancelAt) < 0.5);
    };
    p.cancelled = [&] { return cancel.load(); };
    const app::AutoResult r = s->AutoOverclock(p);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.report.end, control::AutoReport::End::kCancelled);
    std::vector<double> expected;
    for (double mhz = 202; mhz <= c.cancelAt; mhz += 2)
      expected.push_back(mhz);
    ASSERT_EQ(tested.size(), expected.size()) << testing::PrintToString(tested);
    for (size_t i = 0; i < tested.size(); ++i)
      EXPECT_NEAR(tested[i], expected[i], kPllMHz) << i;
    EXPECT_NEAR(r.report.returnedTo, c.returnsTo, kPllMHz);
    EXPECT_NEAR(s->Current()->clocks.FsbMHz, c.returnsTo, kPllMHz);
    if (c.safe)
      EXPECT_NEAR(SafeFreq().value_or(0), *c.safe, kPllMHz);
    else
      EXPECT_FALSE(SafeFreq());
  }
}

TEST_F(ControlTest, TheAutomaticOverclockUsesOneMegahertzStepsAboveItsRange) {
  EXPECT_EQ(control::NextAutoClock(200, 200, 10, 2), 202);
  EXPECT_EQ(control::NextAutoClock(208, 200, 10, 2), 210);
  EXPECT_EQ(control::NextAutoClock(210, 200, 10, 2), 211);
  EXPECT_EQ(control::NextAutoClock(211, 200, 10, 2), 212);
}

TEST_F(ControlTest, AFailedTestEndsTheAutomaticOverclockAtThePreviousClock) {
  auto s = Open("XQ865PE-NEO", {ProgramsWith("BillBoard", "exit 1")});
  ASSERT_NE(s, nullptr);
  const app::AutoResult r = s->AutoOverclock({});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.report.end, control::AutoReport::End::kTestFailed);
  ASSERT_EQ(r.report.tests.size(), 1u);
  EXPECT_NEAR(r.report.tests[0].mhz, 202, kPllMHz);
  EXPECT_NEAR(s->Current()->clocks.FsbMHz, 200, kPllMHz);
  EXPECT_FALSE(SafeFreq());
}

}  // namespace

namespace {

// ---- velotune-cli

class ControlCliTest : public testsupport::CliFixture {
 protected:
  machine::Settings Ini() const { return machine::Settings(ini_); }
};

TEST_F(ControlCliTest, VerifyRecordsAClockThatPassedAndEndsWithTheWatchdogDisarmed) {
  ASSERT_EQ(Run({"--board", "sim:XQ865PE-NEO", "fsb", "set", "206"}).code, 0);
  const auto r = Run({"--board", "sim:XQ865PE-NEO", "verify"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Current CPU clock has been verified successfully!\nSafe clock: 205.8"),
            std::string::npos)
      << r.out;
  EXPECT_NEAR(Ini().ReadNumber("Overclock", "SafeFreq").value_or(0), 206, 0.25);
  EXPECT_EQ(Ini().ReadString("Overclock", "InWatch"), "0");
}

TEST_F(ControlCliTest, AProfileSavedLoadsBackAfterItsQuestionAndANoChangesNothing) {
  const std::vector<std::string> board = {"--board", "sim:XQ865PE-NEO"};
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), board.begin(), board.end());
    return Run(args);
  };
  ASSERT_EQ(run({"fsb", "set", "212"}).code, 0);
  const auto saved = run({"profile", "save", "fast"});
  ASSERT_EQ(saved.code, 0) << saved.err;
  EXPECT_EQ(saved.out, "Saved ./Profile/fast.dat\n");
  ASSERT_EQ(run({"default"}).code, 0);
  const std::string before = ReadText(ini_);

  // Without --yes the question is asked; the end of the input answers no.
  const auto refused = run({"profile", "load", "fast"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("It will execute few minutes.\n\nDo you want to proceed?"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(ReadText(ini_), before);

  const auto loaded = run({"--yes", "profile", "load", "fast"});
  EXPECT_EQ(loaded.code, 0) << loaded.err;
  EXPECT_NE(loaded.out.find("FSB 212.1 MHz"), std::string::npos) << loaded.out;
  EXPECT_NE(loaded.out.find("Load Finish!"), std::string::npos) << loaded.out;
  EXPECT_NEAR(Ini().ReadNumber("Overclock", "SafeFreq").value_or(0), 212, 0.25);

  WriteText(dir_.File("Profile/broken.dat"), "CPU_CLOCK=230\n");
  const auto broken = run({"--yes", "profile", "load", "broken"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_NE(broken.err.find("is not a profile"), std::string::npos) << broken.err;
}

// The automatic overclock climbs until the board hangs; its watchdog resets it, and the next
// restoration runs 3 MHz below the last clock that passed.
TEST_F(ControlCliTest, AutoClimbsUntilTheBoardHangsAndTheRestorationBacksOff) {
  const std::string board = "sim:XA480-M";  // 200 MHz, stable to 208
  const auto r = Run({"--board", board, "--yes", "auto"});
  EXPECT_EQ(r.code, 4) << r.out << r.err;
  for (const char* passed : {"202.00 MHz: passed", "208.00 MHz: passed"})
    EXPECT_NE(r.out.find(passed), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("the board hung at 210.0 MHz and was reset by its watchdog"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Ini().ReadNumber("Overclock", "SafeFreq"), 208);
  EXPECT_EQ(Ini().ReadString("Overclock", "InWatch"), "1");
  const auto restored = Run({"--board", board, "restore"});
  EXPECT_EQ(restored.code, 0) << restored.err;
  EXPECT_EQ(Ini().ReadNumber("Overclock", "SafeFreq"), 205);
}

// A run killed while the machine hung: the board stays hung, its watchdog counting, and the
// next command waits until the watchdog resets it, as the machine would come back.
TEST_F(ControlCliTest, ABoardLeftHungWithAWatchdogCountingComesBackAtItsReset) {
  // The run is a process of its own, on real time, so that it can be killed: the watchdog's
  // 40 s are 40 s of real time to see the hang and kill the run before the watchdog ends it.
  const std::vector<std::string> args = {"--time-scale", "1",   "--settings", ini_, "--board",
                                         "sim:XA480-M",  "fsb", "set",        "215"};
  std::string error;
  auto child = os::ChildProcess::Start(VELOTUNE_CLI_PATH, args, error);
  ASSERT_NE(child, nullptr) << error;
  std::string info;
  // Looked at until the hang shows, for at most half the watchdog's time.
  const os::RealDeadline seen(20'000);
  while (!seen.Expired() && info.find("\"hung\": true") == std::string::npos) {
    EXPECT_FALSE(child->WaitExit(50.0));
    // A process of its own, on real time as the run it looks at: a look from this process's
    // simulated time, which earlier tests here may have moved ahead, could find the deadline
    // the run saved already past.
    info = testsupport::RunCli({"--settings", ini_, "--board", "sim:XA480-M", "sim", "info",
                                "--json"},
                               dir_.Path())
               .out;
  }
  child->Kill();
  ASSERT_TRUE(child->WaitExit(5000.0));
  EXPECT_FALSE(child->Ended()->Succeeded());
  EXPECT_NE(info.find("\"hung\": true"), std::string::npos) << info;
  EXPECT_NE(info.find("\"watchdogArmed\": true"), std::string::npos) << info;

  const auto restored = Run({"--board", "sim:XA480-M", "restore"});
  EXPECT_EQ(restored.code, 0) << restored.out << restored.err;
  const auto after = Run({"--board", "sim:XA480-M", "sim", "info", "--json"});
  EXPECT_NE(after.out.find("\"hung\": false"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("\"resets\": 1"), std::string::npos) << after.out;
  EXPECT_EQ(Ini().ReadString("Overclock", "InWatch"), "0");
}

}  // namespace
