// Threads meeting in the hardware: a clock read beside a writer that alternates two clocks is
// always one of them, never a mix of the registers of both; the machine's clock operations and
// snapshots run from several threads at once; two sessions on two boards run side by side in
// one process. The suite also runs under ThreadSanitizer, which checks these for data races.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include "os/clock.h"
#include "os/thread.h"
#include <vector>

#include "app/session.h"
#include "platform/msupport.h"
#include "support/fixtures.h"

namespace {

// A board whose clock generator keeps its PLL setting in more than one register (or whose
// reading combines the divider, select bits and value), and two clocks it can make.
struct TornCase {
  const char* board;
  double a, b;  // above the board's default
};

const TornCase kTornCases[] = {
    {"XQ45-PRO", 10, 60},     // ICS9LPRS926: M and N bits across registers 11 and 12
    {"XQ865PE-NEO", 10, 40},  // ICS9LPRS509: the same, with its own M/N choice
    {"XQ45-DS", 10, 60},      // RTM885T-926: an 11-bit value across two registers, select bits
    {"XVM890-A", 10, 60},     // RTM866/522: tens and units digit, divider
    {"XQ965P-S", 10, 60},     // RTM862: a 13-bit multiplier across two registers
    {"XA780-GD", 10, 60},     // ICS9LPRS477B: N across three bytes of a block
    {"XC700-ITX", 10, 40},    // ICS952906: N across two bytes, M beside it
    {"XN78-GD", 10, 60},      // MCP78: N and M bytes of one PLL word
    {"XN9400-ITX", 10, 60},   // MCP7A: N across two configuration bytes
    {"XN73-V", 10, 60},       // NF630i: the current pair in two configuration bytes
};

// The pauses between the rounds of the readers and the writer: the writer's rounds begin where
// readers' rounds begin too.
constexpr double kReadPauseMs = 0.5, kWritePauseMs = 1.0;

class TornReads : public ::testing::TestWithParam<TornCase> {
 protected:
  void SetUp() override {
    const sim::BoardDef* def = sim::FindBoard(GetParam().board);
    ASSERT_NE(def, nullptr);
    m_ = testsupport::StartMachine(*def, dir_);
    ASSERT_NE(m_->ClockGen(), nullptr);
  }

  testsupport::TempDir dir_;
  std::unique_ptr<platform::MSupport> m_;
};

TEST_P(TornReads, AReadingIsAlwaysOneOfTheClocksWritten) {
  // The RTM parts run their watchdog around each write: slow enough that a busy machine (or
  // ThreadSanitizer) cannot stretch a write past its count.
  const testsupport::ScopedTimeScale scale(20);
  clocks::I2cClockGenIo& gen = *m_->ClockGen();
  const double a = m_->DefFsbMHz + GetParam().a, b = m_->DefFsbMHz + GetParam().b;
  // The clocks the alternation makes: a chip may pick another pair for a clock it reaches from
  // above than for one it reaches from below.
  std::set<double> made;
  for (const double target : {a, b, a, b}) {
    ASSERT_TRUE(gen.SetFsb(target));
    made.insert(testsupport::ValueOf(gen.GetFsb()));
  }
  ASSERT_GE(made.size(), 2u);

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, failed{0};
  std::mutex seenMutex;
  std::set<double> strange;
  auto reader = [&] {
    while (!stop.load()) {
      const hw::Result<double> f = gen.GetFsb();
      if (!f) {
        ++failed;
        continue;
      }
      ++reads;
      if (!made.contains(*f)) {
        const std::lock_guard lock(seenMutex);
        strange.insert(*f);
      }
      // Each round ends on the clock, at a moment that the writer's rounds share: in simulated
      // time the threads then run side by side, and between rounds time can move.
      os::Clock::Sleep(kReadPauseMs);
    }
  };
  os::FunctionThread r1("reader 1", reader);
  os::FunctionThread r2("reader 2", reader);
  // At least a dozen writes, and on until the readers have read beside them (a chipset PLL
  // is written faster than a thread starts).
  bool writesOk = true;
  for (int i = 0; i < 12 || (reads.load() < 50 && i < 20000); ++i) {
    writesOk = gen.SetFsb(i % 2 == 0 ? a : b) && writesOk;
    os::Clock::Sleep(kWritePauseMs);
  }
  stop = true;
  r1.Join();
  r2.Join();
  EXPECT_TRUE(writesOk);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(strange.empty()) << "a reading of " << *strange.begin() << " MHz; the clocks were "
                               << *made.begin() << " to " << *made.rbegin();
}

INSTANTIATE_TEST_SUITE_P(ClockFamilies, TornReads, ::testing::ValuesIn(kTornCases),
                         [](const auto& p) {
                           std::string name = p.param.board;
                           std::erase(name, '-');
                           return name;
                         });

// One thread changes the clock through the facade while others refresh and read snapshots:
// every snapshot is whole, and (under ThreadSanitizer) nothing races.
TEST(SessionThreads, ChangesRefreshesAndSnapshotsFromSeveralThreads) {
  const testsupport::ScopedTimeScale scale(20);
  const testsupport::TempDir dir;
  testsupport::WriteText(dir.File("QXPanel.ini"),
                         testsupport::ReadText(testsupport::SampleIniPath()));
  app::SessionOptions o;
  o.settingsPath = dir.File("QXPanel.ini");
  app::OpenOutcome outcome;
  std::string message;
  auto session = app::Session::Open(o, outcome, message);
  ASSERT_NE(session, nullptr) << message;
  ASSERT_TRUE(session->Begin());

  std::atomic<bool> stop{false};
  std::atomic<int> snapshots{0};
  os::FunctionThread refresher("refresher", [&] {
    while (!stop.load()) {
      session->Machine().RefreshClocks();
      const platform::ClockReadings r = session->Machine().Clocks();
      EXPECT_TRUE(r.FsbMHz == 0 || r.FsbMHz > 300) << r.FsbMHz;
      os::Clock::Sleep(kReadPauseMs);
    }
  });
  os::FunctionThread reader("reader", [&] {
    while (!stop.load()) {
      const auto s = session->Current();
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->biosModel, "XQ45-PRO");
      ++snapshots;
      os::Clock::Sleep(kReadPauseMs);
    }
  });
  for (const double target : {350.0, 390.0, 345.0, 380.0}) {
    const app::OperationResult r = session->ApplyFsb(target);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_NEAR(session->Current()->clocks.FsbMHz, target, 1.0);
  }
  stop = true;
  refresher.Join();
  reader.Join();
  EXPECT_GT(snapshots.load(), 0);
}

// Two sessions on two simulated boards run in one process at once, each on its own hardware.
TEST(SessionThreads, TwoBoardsSideBySide) {
  const testsupport::ScopedTimeScale scale(20);
  struct Side {
    const char* board;
    double target;
    testsupport::TempDir dir;
    std::unique_ptr<app::Session> session;
  };
  Side sides[] = {{"XQ45-PRO", 380.0, {}, nullptr}, {"XN78-GD", 230.0, {}, nullptr}};
  for (Side& s : sides) {
    testsupport::WriteText(s.dir.File("QXPanel.ini"),
                           testsupport::ReadText(testsupport::SampleIniPath()));
    app::SessionOptions o;
    o.settingsPath = s.dir.File("QXPanel.ini");
    o.backend.board = sim::FindBoard(s.board);
    app::OpenOutcome outcome;
    std::string message;
    s.session = app::Session::Open(o, outcome, message);
    ASSERT_NE(s.session, nullptr) << message;
  }
  std::vector<os::FunctionThread> threads;
  for (Side& s : sides)
    threads.emplace_back(s.board, [&s] {
      const app::OperationResult r = s.session->ApplyFsb(s.target);
      EXPECT_TRUE(r.ok) << s.board << ": " << r.message;
    });
  for (os::FunctionThread& t : threads)
    t.Join();
  for (Side& s : sides) {
    SCOPED_TRACE(s.board);
    const auto snapshot = s.session->Current();
    EXPECT_EQ(snapshot->biosModel, s.board);
    EXPECT_NEAR(snapshot->clocks.FsbMHz, s.target, 1.0);
    auto* sim = dynamic_cast<sim::SimDriver*>(s.session->Machine().Driver());
    ASSERT_NE(sim, nullptr);
    EXPECT_NEAR(sim->GetBoard().ClockGenerator()->GeneratedFsbMHz(), s.target, 1.0);
  }
  EXPECT_NE(sides[0].session->Current()->southBridgeName,
            sides[1].session->Current()->southBridgeName);
}

}  // namespace
