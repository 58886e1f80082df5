// The measurement of the processor's clock: the simulated processor's counter against the
// clock, counters that misbehave (a jump, a read that loses the processor, counts past 32
// bits), the measuring thread's publications and its end, and the session that owns it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/session.h"
#include "machine/machine.h"
#include "monitor/cpu_speed.h"
#include "os/clock.h"
#include "os/sync.h"
#include "os/ui.h"
#include "support/fixtures.h"

namespace {

// A measurement lies this close to the counter's own rate (relative).
constexpr double kTolerance = 5e-4;
// The speed of the clock for the measurements: a measurement takes 50 ms of real time, in
// which a counter read and the clock reads around it stay a small part of a window.
constexpr double kMeasureTimeScale = 10;
// The longest a test waits for the thread's next value, in scaled milliseconds: many times a
// measurement and the rest after it.
constexpr double kPublicationBoundMs = 60000;

void ExpectNear(double measured, double mhz) {
  EXPECT_NEAR(measured, mhz, mhz * kTolerance);
}

// A processor whose counter runs at a rate the test sets, against os::Clock. It counts its
// reads, and can misbehave: its count jumps once, or every few reads the reading thread loses
// the processor between the counter read and the clock read after it.
class FakeCounter final : public os::CpuSource {
 public:
  explicit FakeCounter(double mhz, uint64_t start = 0)
      : start_(start), mhz_(mhz), lastMs_(os::Clock::NowMs()) {}

  os::ProcessorDescription Describe() override { return {}; }
  os::CpuidLeaf1 Leaf1() override { return {}; }
  uint64_t ReadTimeStampCounter() override {
    const int read = ++reads_;
    uint64_t value = 0;
    {
      const std::lock_guard lock(mutex_);
      const double now = os::Clock::NowMs();
      AdvanceTo(now);
      value = start_ + static_cast<uint64_t>(ticks_);
      if (jumpAtMs_ && now >= *jumpAtMs_) value += jumpTicks_;
    }
    if (read == signalAtRead_) signal_->Set();
    if (preemptEvery_ && read % preemptEvery_ == 0) std::this_thread::sleep_for(kPreemption);
    return value;
  }

  void SetMHz(double mhz) {
    const std::lock_guard lock(mutex_);
    AdvanceTo(os::Clock::NowMs());
    mhz_ = mhz;
  }
  // From scaled time `atMs` on, the count is `ticks` further on (modulo 2^64: back, for a
  // negative jump).
  void JumpAt(double atMs, int64_t ticks) {
    const std::lock_guard lock(mutex_);
    jumpAtMs_ = atMs;
    jumpTicks_ = static_cast<uint64_t>(ticks);
  }
  void PreemptEvery(int reads) { preemptEvery_ = reads; }
  void SignalAtRead(int read, os::AutoResetEvent& event) {
    signal_ = &event;
    signalAtRead_ = read;
  }
  int Reads() const { return reads_.load(); }

 private:
  // Longer than any clean bracket, as a time slice given to another thread is.
  static constexpr std::chrono::milliseconds kPreemption{2};

  void AdvanceTo(double ms) {
    if (ms <= lastMs_) return;
    ticks_ += (ms - lastMs_) * 1000.0 * mhz_;
    lastMs_ = ms;
  }

  std::mutex mutex_;
  const uint64_t start_;
  double mhz_;
  double lastMs_;
  double ticks_ = 0.0;
  std::optional<double> jumpAtMs_;
  uint64_t jumpTicks_ = 0;
  // Set before the counter is read by another thread.
  int preemptEvery_ = 0;
  int signalAtRead_ = 0;
  os::AutoResetEvent* signal_ = nullptr;
  std::atomic<int> reads_{0};
};

// ---- The simulated processor, through a session on its board.

class SimulatedProcessor : public ::testing::TestWithParam<const char*> {
 protected:
  std::unique_ptr<app::Session> Open(os::UiDispatcher* ui = nullptr) {
    testsupport::WriteText(dir_.File("QXPanel.ini"),
                           testsupport::ReadText(testsupport::SampleIniPath()));
    app::SessionOptions o;
    o.settingsPath = dir_.File("QXPanel.ini");
    o.backend.board = sim::FindBoard(GetParam());
    o.ui = ui;
    app::OpenOutcome outcome = app::OpenOutcome::kNoHardware;
    std::string message;
    auto session = app::Session::Open(o, outcome, message);
    EXPECT_EQ(outcome, app::OpenOutcome::kRunning) << message;
    return session;
  }
  // The simulated processor's clock, as the board makes it: multiplier x generated FSB.
  static double TrueMHz(app::Session& s) {
    auto* driver = dynamic_cast<sim::SimDriver*>(s.Machine().Driver());
    return driver->Inspect([](sim::Board& b) { return b.Def().cpu.multiplier * b.Cpu().FsbMHz(); });
  }

  const testsupport::ScopedTimeScale scale_{kMeasureTimeScale};
  testsupport::TempDir dir_;
};

TEST_P(SimulatedProcessor, MeasuresMultiplierTimesFsbAndFollowsAChange) {
  const auto session = Open();
  ASSERT_NE(session, nullptr);
  const double before = TrueMHz(*session);
  const std::optional<double> first = session->MeasureCpuSpeed();
  ASSERT_TRUE(first);
  ExpectNear(*first, before);
  EXPECT_EQ(session->Current()->measuredCpuMHz, *first);

  const app::OperationResult raised = session->ApplyFsb(session->Current()->defaultFsb + 2);
  ASSERT_TRUE(raised.ok) << raised.message;
  const double after = TrueMHz(*session);
  ASSERT_GT(after, before * (1 + 10 * kTolerance));
  const std::optional<double> second = session->MeasureCpuSpeed();
  ASSERT_TRUE(second);
  ExpectNear(*second, after);
  EXPECT_EQ(session->Current()->measuredCpuMHz, *second);
}

// The thread's values reach the snapshot before the front end's callback, and closing the
// session serves a publication that waits for the user-interface thread, which is the
// closing thread itself.
TEST_P(SimulatedProcessor, TheThreadPublishesThroughTheSnapshotAndClosingServesTheDispatcher) {
  os::CliDispatcher ui;
  auto session = Open(&ui);
  ASSERT_NE(session, nullptr);
  const double mhz = TrueMHz(*session);
  app::Session* const live = session.get();
  std::atomic<int> calls{0};
  // Touched only on this thread, the dispatcher's.
  std::vector<std::pair<double, double>> shown;  // the value, and the snapshot's at the time
  session->StartCpuSpeedThread([&](double value) {
    const double inSnapshot = live->Current()->measuredCpuMHz;
    ++calls;
    ui.Invoke([&shown, value, inSnapshot] { shown.emplace_back(value, inSnapshot); });
  });
  const os::Deadline deadline(kPublicationBoundMs);
  while (shown.empty() && !deadline.Expired()) {
    ui.ProcessPending();
    os::Clock::Sleep(1);
  }
  ASSERT_EQ(shown.size(), 1u);
  ExpectNear(shown[0].first, mhz);
  EXPECT_EQ(shown[0].second, shown[0].first);
  // The next value waits in the dispatcher, which only the close serves now.
  while (calls.load() < 2 && !deadline.Expired())
    os::Clock::Sleep(1);
  ASSERT_EQ(calls.load(), 2);
  session.reset();
  ASSERT_EQ(shown.size(), 2u);
  ExpectNear(shown[1].first, mhz);
}

INSTANTIATE_TEST_SUITE_P(Boards, SimulatedProcessor,
                         ::testing::Values("XQ45-PRO",    // Core 2 at 9 x 333.33 MHz, ICS
                                           "XN78-GD",     // Athlon 64 X2 at 13 x 200 MHz, MCP78
                                           "XC700-ITX"),  // VIA C3 at 7.5 x 133.33 MHz
                         [](const auto& p) {
                           std::string name = p.param;
                           std::erase(name, '-');
                           return name;
                         });

// ---- Counters that misbehave.

constexpr double kFakeMHz = 2400.0;

enum class Fault { kJumpForward, kJumpBack, kPreempted };

struct FaultCase {
  const char* name;
  Fault fault;
};
void PrintTo(const FaultCase& c, std::ostream* out) {
  *out << c.name;
}

class OddWindows : public ::testing::TestWithParam<FaultCase> {
 protected:
  const testsupport::ScopedTimeScale scale_{kMeasureTimeScale};
};

// One window whose count jumped (forward, or back as a counter set back would) is one rate
// among eight; reads that lost the processor between the counter and the clock are taken
// again, though every second read does (kept, they would make every window wrong).
TEST_P(OddWindows, DoNotMoveTheMeasurement) {
  constexpr uint64_t kStart = uint64_t{1} << 50;
  constexpr int64_t kJumpTicks = int64_t{1} << 40;
  FakeCounter cpu(kFakeMHz, kStart);
  const double midSecondWindow = os::Clock::NowMs() + 1.5 * monitor::kCpuSpeedWindowMs;
  switch (GetParam().fault) {
    case Fault::kJumpForward:
      cpu.JumpAt(midSecondWindow, kJumpTicks);
      break;
    case Fault::kJumpBack:
      cpu.JumpAt(midSecondWindow, -kJumpTicks);
      break;
    case Fault::kPreempted:
      cpu.PreemptEvery(2);
      break;
  }
  const std::optional<double> mhz = monitor::MeasureCpuMHz(cpu);
  ASSERT_TRUE(mhz);
  ExpectNear(*mhz, kFakeMHz);
}

INSTANTIATE_TEST_SUITE_P(Faults, OddWindows,
                         ::testing::Values(FaultCase{"JumpForward", Fault::kJumpForward},
                                           FaultCase{"JumpBack", Fault::kJumpBack},
                                           FaultCase{"Preempted", Fault::kPreempted}),
                         [](const auto& p) { return std::string(p.param.name); });

// Half a second of a processor above 8.6 GHz is more than 2^32 ticks: windows of that length
// need the whole 64-bit difference. The counter starts just below 2^32, so that a count kept
// in 32 bits would also wrap inside the first window.
TEST(CpuSpeed, CountsPast32BitsPerWindow) {
  const testsupport::ScopedTimeScale scale(kMeasureTimeScale);
  monitor::CpuSpeedOptions halfSeconds;
  halfSeconds.windows = 3;
  halfSeconds.windowMs = 500;
  for (const double mhz : {8700.0, 12000.0}) {
    SCOPED_TRACE(mhz);
    FakeCounter cpu(mhz, (uint64_t{1} << 32) - 1000);
    const std::optional<double> measured = monitor::MeasureCpuMHz(cpu, halfSeconds);
    ASSERT_TRUE(measured);
    ExpectNear(*measured, mhz);
  }
}

// ---- The measuring thread.

class CpuSpeedThreadTest : public ::testing::Test {
 protected:
  void Start(std::function<void(double)> onMeasured) {
    thread_ =
        os::CreateThread<monitor::CpuSpeedThread>(false, machine_, cpu_, std::move(onMeasured));
  }
  // Stops the thread and says how long that took, in scaled milliseconds.
  double StopTook() {
    const double start = os::Clock::NowMs();
    thread_->StopNow();
    return os::Clock::NowMs() - start;
  }

  testsupport::TempDir dir_;
  machine::MachineState machine_{dir_.File("QXPanel.ini")};
  FakeCounter cpu_{kFakeMHz};
  std::unique_ptr<monitor::CpuSpeedThread> thread_;
};

// Each value is stored in the machine's state before the callback gets it, and each
// measurement is a new one: the counter's rate changes after each publication.
TEST_F(CpuSpeedThreadTest, PublishesEveryValueAfterStoringIt) {
  const std::vector<double> rates{kFakeMHz, 3166.0, 1000.0};
  std::vector<std::pair<double, double>> got;  // the value, and the stored one at the time
  os::Semaphore published(0, static_cast<int32_t>(rates.size()));
  Start([&](double mhz) {
    if (got.size() == rates.size()) return;
    got.emplace_back(mhz, machine_.MeasuredCpuMHz.load());
    if (got.size() < rates.size()) cpu_.SetMHz(rates[got.size()]);
    published.Release();
  });
  for (size_t i = 0; i < rates.size(); ++i)
    ASSERT_TRUE(published.Acquire(kPublicationBoundMs)) << "value " << i;
  thread_->StopNow();
  ASSERT_EQ(got.size(), rates.size());
  for (size_t i = 0; i < rates.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectNear(got[i].first, rates[i]);
    EXPECT_EQ(got[i].second, got[i].first);
  }
}

// The rest between two measurements is long in real time here (one second), so that a thread
// that slept through it could not end promptly.
constexpr double kThreadTimeScale = 2;
// A prompt end: half a measurement's length.
constexpr double kPromptMs = monitor::kCpuSpeedWindows * monitor::kCpuSpeedWindowMs / 2;

TEST_F(CpuSpeedThreadTest, StoppedInItsRestItEndsPromptlyWithoutMeasuringAgain) {
  const testsupport::ScopedTimeScale scale(kThreadTimeScale);
  os::AutoResetEvent published;
  std::atomic<int> publications{0};
  Start([&](double) {
    ++publications;
    published.Set();
  });
  ASSERT_TRUE(published.Wait(kPublicationBoundMs));
  const int reads = cpu_.Reads();
  EXPECT_LT(StopTook(), kPromptMs);
  EXPECT_EQ(cpu_.Reads(), reads);
  EXPECT_EQ(publications.load(), 1);
}

TEST_F(CpuSpeedThreadTest, StoppedInAMeasurementItEndsPromptlyWithoutAValue) {
  const testsupport::ScopedTimeScale scale(kThreadTimeScale);
  os::AutoResetEvent thirdRead;
  cpu_.SignalAtRead(3, thirdRead);
  std::atomic<int> publications{0};
  Start([&](double) { ++publications; });
  ASSERT_TRUE(thirdRead.Wait(kPublicationBoundMs));
  EXPECT_LT(StopTook(), kPromptMs);
  EXPECT_EQ(publications.load(), 0);
  EXPECT_EQ(machine_.MeasuredCpuMHz.load(), 0.0);
}

}  // namespace
