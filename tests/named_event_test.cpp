// Named events: signals by name and from within the owner, kept while no one waits and
// coalesced, bounded waits, one owner per name, the folder's privacy; the exit event's watcher,
// woken by another process, and its close path.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "app/check_exit.h"
#include "os/named_event.h"
#include "os/process.h"
#include "os/thread.h"
#include "support/fixtures.h"
#include "support/scoped_env.h"

namespace {

using testsupport::TempDir;

constexpr const char* kName = "VelotuneTestEvent";
// A bound of real time for a signal to arrive or a thread to end; far above what it takes, so
// that only a fault reaches it.
constexpr double kArrivesMs = 10'000;
// A wait that nothing ends early.
constexpr double kShortWaitMs = 50;

double RealMsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

os::SignalOutcome SignalByName(const std::string& name) {
  std::string error;
  const os::SignalOutcome outcome = os::SignalNamedEvent(name, error);
  EXPECT_EQ(outcome == os::SignalOutcome::kFailed, !error.empty()) << error;
  return outcome;
}

// How an event is signalled: by its name, as another process does, or by its owner.
struct Source {
  const char* label;
  std::function<void(os::NamedEvent&)> signal;
};
const Source kSources[] = {
    {"by name",
     [](os::NamedEvent& e) { EXPECT_EQ(SignalByName(e.Name()), os::SignalOutcome::kSignalled); }},
    {"by its owner", [](os::NamedEvent& e) { e.Signal(); }},
};

// Every test has a folder of events of its own: tests run in parallel, and a signal sent by
// one must not reach another's event.
class NamedEventTest : public ::testing::Test {
 protected:
  static std::unique_ptr<os::NamedEvent> Create(const std::string& name = kName) {
    std::string error;
    auto e = os::NamedEvent::Create(name, error);
    EXPECT_NE(e, nullptr) << error;
    return e;
  }

  TempDir runtime_;
  testsupport::ScopedEnv xdg_{"XDG_RUNTIME_DIR", runtime_.Path().c_str()};
  std::string folder_ = runtime_.File("velotune-events");
};

TEST_F(NamedEventTest, ASignalIsKeptUntilAWaitTakesItAndPendingSignalsWakeOneWait) {
  for (const Source& source : kSources) {
    SCOPED_TRACE(source.label);
    const auto e = Create();
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->Wait(0));
    source.signal(*e);
    EXPECT_TRUE(e->Wait(0));
    EXPECT_FALSE(e->Wait(0));  // the wait took it
    for (int i = 0; i < 3; ++i)
      source.signal(*e);
    EXPECT_TRUE(e->Wait(0));
    EXPECT_FALSE(e->Wait(0));
  }
  const auto e = Create();
  ASSERT_NE(e, nullptr);
  for (const Source& source : kSources)
    source.signal(*e);
  EXPECT_TRUE(e->Wait(0));
  EXPECT_FALSE(e->Wait(0));
}

TEST_F(NamedEventTest, AWaitIsBoundedAndASignalEndsItAtOnce) {
  const auto e = Create();
  ASSERT_NE(e, nullptr);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(e->Wait(kShortWaitMs));
  EXPECT_GE(RealMsSince(start), kShortWaitMs);

  for (const Source& source : kSources) {
    SCOPED_TRACE(source.label);
    start = std::chrono::steady_clock::now();
    std::thread signaller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      source.signal(*e);
    });
    EXPECT_TRUE(e->Wait(kArrivesMs));
    EXPECT_LT(RealMsSince(start), kArrivesMs / 2);
    signaller.join();
  }
}

// No owner: no event was ever made here, its owner removed it, or its owner ended without
// removing it. A new owner replaces what an ended one left.
TEST_F(NamedEventTest, ASignalWithNoOwnerSaysSo) {
  EXPECT_EQ(SignalByName(kName), os::SignalOutcome::kNoOwner);  // no folder yet
  auto e = Create();
  ASSERT_NE(e, nullptr);
  e.reset();
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/" + kName));
  EXPECT_EQ(SignalByName(kName), os::SignalOutcome::kNoOwner);

  // An owner killed before it could remove its socket leaves it, and its lock file, unheld.
  const std::string stale = folder_ + "/" + kName;
  testsupport::LeaveStaleSocket(stale);
  EXPECT_EQ(SignalByName(kName), os::SignalOutcome::kNoOwner);
  e = Create();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(SignalByName(kName), os::SignalOutcome::kSignalled);
  EXPECT_TRUE(e->Wait(0));
}

// The program is single-instance: a second owner of a name is refused while the first holds it,
// and the first keeps its signals.
TEST_F(NamedEventTest, ANameHasOneOwnerAtATime) {
  auto first = Create();
  ASSERT_NE(first, nullptr);
  std::string error;
  EXPECT_EQ(os::NamedEvent::Create(kName, error), nullptr);
  EXPECT_NE(error.find(kName), std::string::npos) << error;
  const auto other = Create("VelotuneOtherEvent");
  ASSERT_NE(other, nullptr);

  EXPECT_EQ(SignalByName(kName), os::SignalOutcome::kSignalled);
  EXPECT_TRUE(first->Wait(0));
  EXPECT_FALSE(other->Wait(0));

  first.reset();
  const auto second = Create();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(SignalByName(kName), os::SignalOutcome::kSignalled);
  EXPECT_TRUE(second->Wait(0));
}

TEST_F(NamedEventTest, NamesAreFileNamesOfTheirOwnUpToTheLimit) {
  const std::string longest(os::kMaxEventNameBytes, 'x');
  for (const std::string& name : {longest, std::string("a-b_C9")}) {
    SCOPED_TRACE(name);
    const auto e = Create(name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(SignalByName(name), os::SignalOutcome::kSignalled);
    EXPECT_TRUE(e->Wait(0));
  }
  for (const std::string& name :
       {longest + "x", std::string(), std::string("a/b"), std::string(".."), std::string("x.lock"),
        std::string("~1.0"), std::string("tab\t"), std::string("Ünï")}) {
    SCOPED_TRACE(name);
    std::string error;
    EXPECT_EQ(os::NamedEvent::Create(name, error), nullptr);
    EXPECT_FALSE(error.empty());
    error.clear();
    EXPECT_EQ(os::SignalNamedEvent(name, error), os::SignalOutcome::kFailed);
    EXPECT_FALSE(error.empty());
  }
}

// Only this user reaches the events; a folder that another user could enter is not used.
TEST_F(NamedEventTest, TheFolderIsPrivate) {
  const auto e = Create();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(os::NamedEventFolder(), folder_);
  EXPECT_EQ(testsupport::FileMode(folder_), 0700u);
  EXPECT_EQ(testsupport::FileMode(folder_ + "/" + kName) & 0077, 0u);

  chmod(folder_.c_str(), 0770);
  std::string error;
  EXPECT_EQ(os::SignalNamedEvent(kName, error), os::SignalOutcome::kFailed);
  EXPECT_NE(error.find(folder_), std::string::npos) << error;
  EXPECT_FALSE(e->Wait(0));
  error.clear();
  EXPECT_EQ(os::NamedEvent::Create("VelotuneOtherEvent", error), nullptr);
  EXPECT_NE(error.find(folder_), std::string::npos) << error;
}

TEST_F(NamedEventTest, WithoutARuntimeFolderTheEventsAreInTmp) {
  const testsupport::ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
  const std::string folder = "/tmp/velotune-events-" + std::to_string(geteuid());
  EXPECT_EQ(os::NamedEventFolder(), folder);
  const std::string name = "VelotuneTest" + std::to_string(getpid());
  {
    const auto e = Create(name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(SignalByName(name), os::SignalOutcome::kSignalled);
    EXPECT_TRUE(e->Wait(0));
  }
  std::filesystem::remove(folder + "/" + name + ".lock");
}

// ---- The exit event's watcher.

// A watcher of the exit event that counts the calls of its callback.
class Watcher {
 public:
  Watcher() {
    std::string error;
    auto event = os::NamedEvent::Create(app::kExitEventName, error);
    EXPECT_NE(event, nullptr) << error;
    if (!event) return;
    thread_ = os::CreateThread<app::CheckExitThread>(/*suspended=*/false, std::move(event), [this] {
      if (calls_.fetch_add(1) == 0) called_.set_value();
    });
  }
  bool Running() const { return thread_ != nullptr; }
  app::CheckExitThread& Thread() { return *thread_; }
  int Calls() const { return calls_.load(); }
  bool CalledWithin(double realMs) {
    return calledFuture_.wait_for(std::chrono::duration<double, std::milli>(realMs)) ==
           std::future_status::ready;
  }
  bool EndsWithin(double realMs) {
    const auto start = std::chrono::steady_clock::now();
    while (!thread_->Finished()) {
      if (RealMsSince(start) > realMs) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  void Reset() { thread_.reset(); }

 private:
  std::atomic<int> calls_{0};
  std::promise<void> called_;
  std::future<void> calledFuture_ = called_.get_future();
  std::unique_ptr<app::CheckExitThread> thread_;
};

using CheckExitTest = NamedEventTest;

// The exit event is signalled from outside: by its name, as any process does, and by
// velotune-cli quit in a process of its own.
TEST_F(CheckExitTest, ASignalFromOutsideCallsTheCallbackOnceAndEndsTheWatch) {
  struct Sender {
    const char* label;
    std::function<void()> send;
  };
  const Sender senders[] = {
      {"by name",
       [] { EXPECT_EQ(SignalByName(app::kExitEventName), os::SignalOutcome::kSignalled); }},
      {"velotune-cli quit",
       [] {
         std::string error;
         const auto cli = os::ChildProcess::Start(VELOTUNE_CLI_PATH, {"quit"}, error);
         ASSERT_NE(cli, nullptr) << error;
         ASSERT_TRUE(cli->WaitExit(kArrivesMs));
         EXPECT_TRUE(cli->Ended()->Succeeded());
       }},
  };
  for (const Sender& sender : senders) {
    SCOPED_TRACE(sender.label);
    Watcher w;
    ASSERT_TRUE(w.Running());
    sender.send();
    EXPECT_TRUE(w.CalledWithin(kArrivesMs));
    EXPECT_TRUE(w.EndsWithin(kArrivesMs));
    // The event is still held, and a further signal calls nothing.
    EXPECT_EQ(SignalByName(app::kExitEventName), os::SignalOutcome::kSignalled);
    w.Thread().Close();
    EXPECT_EQ(w.Calls(), 1);
  }
}

TEST_F(CheckExitTest, TheClosePathEndsTheWatchWithoutTheCallback) {
  Watcher w;
  ASSERT_TRUE(w.Running());
  // Into its wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = std::chrono::steady_clock::now();
  w.Thread().Close();
  // Woken by the close path's signal, not by the end of a wait's period.
  EXPECT_LT(RealMsSince(start), app::kCheckExitPeriodMs / 2);
  EXPECT_TRUE(w.Thread().Finished());
  EXPECT_EQ(w.Calls(), 0);
  // The event goes with its watcher.
  w.Reset();
  EXPECT_EQ(SignalByName(app::kExitEventName), os::SignalOutcome::kNoOwner);
}

}  // namespace
