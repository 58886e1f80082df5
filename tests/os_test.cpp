// The operating-system layer: scaled time, timed waits, threads, named locks, atomic files.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "os/clock.h"
#include "os/cpu.h"
#include "os/files.h"
#include "os/named_lock.h"
#include "os/sync.h"
#include "os/thread.h"
#include "os/ui.h"
#include "support/fixtures.h"

namespace {

TEST(Clock, SleepAndDelayLastAtLeastTheirScaledTime) {
  const double start = os::Clock::NowMs();
  os::Clock::Sleep(500);  // half a real millisecond at the tests' scale
  os::Clock::Delay(300);
  EXPECT_GE(os::Clock::NowMs() - start, 800.0);
  const uint32_t tick = os::Clock::TickCount();
  os::Clock::Delay(20);
  EXPECT_GE(os::Clock::TickCount() - tick, 20u);
}

TEST(Sync, SemaphoreAndEventTimedWaits) {
  os::Semaphore lock(1, 1);
  ASSERT_TRUE(lock.Acquire());
  const double start = os::Clock::NowMs();
  EXPECT_FALSE(lock.Acquire(200));
  EXPECT_GE(os::Clock::NowMs() - start, 200.0);
  EXPECT_TRUE(lock.Release());
  EXPECT_FALSE(lock.Release());  // never above its maximum

  os::AutoResetEvent event;
  EXPECT_FALSE(event.Wait(50));
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0));  // the successful wait consumed the signal
}

class CountingThread final : public os::Thread {
 public:
  explicit CountingThread(os::AutoResetEvent& kick) : kick_(kick) {}
  ~CountingThread() override { Stop(); }
  std::atomic<int> rounds{0};

 protected:
  void Execute() override {
    while (!Terminated()) {
      kick_.Wait(10);
      ++rounds;
    }
  }

 private:
  os::AutoResetEvent& kick_;
};

TEST(Thread, SuspendedUntilResumedAndEndsOnTerminate) {
  os::AutoResetEvent kick;
  auto t = os::CreateThread<CountingThread>(/*suspended=*/true, kick);
  os::Clock::Sleep(50);
  EXPECT_EQ(t->rounds.load(), 0);
  t->Resume();
  while (t->rounds.load() < 3)
    os::Clock::Sleep(1);
  t->Terminate();
  t->WaitFor();
  EXPECT_TRUE(t->Finished());
}

TEST(Thread, DispatcherRunsWorkOnTheOwnerThread) {
  os::CliDispatcher ui;
  const auto owner = std::this_thread::get_id();
  std::thread::id ranOn;
  std::thread worker([&] { ui.Invoke([&] { ranOn = std::this_thread::get_id(); }); });
  while (ranOn == std::thread::id())
    ui.ProcessPending();
  worker.join();
  EXPECT_EQ(ranOn, owner);
}

TEST(NamedLock, OneHolderAtATime) {
  auto first = os::NamedLock::TryAcquire("velotune-test-lock");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(os::NamedLock::TryAcquire("velotune-test-lock"), nullptr);
  EXPECT_TRUE(os::NamedLock::IsHeld("velotune-test-lock"));
  first.reset();
  EXPECT_FALSE(os::NamedLock::IsHeld("velotune-test-lock"));
  EXPECT_NE(os::NamedLock::TryAcquire("velotune-test-lock"), nullptr);
}

TEST(Files, AtomicWriteReplacesWholeFilesOnly) {
  const testsupport::TempDir dir;
  const std::string path = dir.File("a.ini");
  ASSERT_TRUE(os::WriteFileAtomic(path, "first\n"));
  ASSERT_TRUE(os::WriteFileAtomic(path, "second\n"));
  EXPECT_EQ(*os::ReadFile(path), "second\n");
  EXPECT_FALSE(os::WriteFileAtomic(dir.File("missing/a.ini"), "x"));
  EXPECT_FALSE(os::ReadFile(dir.File("nothing")).has_value());
}

TEST(Cpu, IdentificationFromTheSignature) {
  // Core 2 Duo E8400: family 6, extended model 1, model 7, stepping 10.
  const os::ProcessorDescription d = os::DescribeFromSignature(0x0001067A);
  EXPECT_EQ(d.type, 586u);
  EXPECT_EQ(d.level, 6u);
  EXPECT_EQ(d.architecture, 0u);
  EXPECT_EQ(d.revision, 0x170Au);
  // Athlon 64 X2: family 0xF + extended family 0.
  EXPECT_EQ(os::DescribeFromSignature(0x00060FB2).level, 15u);
  // The APIC ID in the top byte of EBX is masked away.
  EXPECT_EQ(os::ProcessorIdString({0x1067A, 0x03020800, 0x408E3BD, 0xBFEBFBFF}),
            "67194_133120_67691453_3219913727");
}

}  // namespace
