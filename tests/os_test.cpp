// The operating-system layer: scaled time, timed waits, threads, named locks, atomic files.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "os/clock.h"
#include "os/cpu.h"
#include "os/files.h"
#include "os/named_lock.h"
#include "os/sync.h"
#include "os/thread.h"
#include "os/ui.h"
#include "support/fixtures.h"
#include "support/scoped_env.h"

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

// The resource lock: the holder may take it again, another thread waits no longer than its
// bound, and waiters are served in the order they came, so that a thread that takes the lock
// again at once cannot starve one that waits.
TEST(Sync, TimedRecursiveLockIsReentrantBoundedAndFair) {
  const testsupport::ScopedTimeScale scale(1);
  os::TimedRecursiveLock lock;
  ASSERT_TRUE(lock.TryLockFor(0));
  ASSERT_TRUE(lock.TryLockFor(0));  // again, by its holder
  EXPECT_TRUE(lock.HeldByCaller());
  os::FunctionThread("other", [&] {
    EXPECT_FALSE(lock.HeldByCaller());
    const double start = os::Clock::NowMs();
    EXPECT_FALSE(lock.TryLockFor(30));
    EXPECT_GE(os::Clock::NowMs() - start, 30.0);
  }).Join();
  lock.Unlock();
  EXPECT_TRUE(lock.HeldByCaller());  // one hold is left
  std::atomic<int> order{0};
  int waiterTurn = 0, holderTurn = 0;
  os::FunctionThread waiter("waiter", [&] {
    ASSERT_TRUE(lock.TryLockFor(5000));
    waiterTurn = ++order;
    lock.Unlock();
  });
  os::Clock::Sleep(50);  // the waiter is in line
  lock.Unlock();
  ASSERT_TRUE(lock.TryLockFor(5000));  // at once again: behind the waiter
  holderTurn = ++order;
  lock.Unlock();
  waiter.Join();
  EXPECT_EQ(waiterTurn, 1);
  EXPECT_EQ(holderTurn, 2);
  // A waiter that gave up leaves the line: the one behind it is not held back.
  ASSERT_TRUE(lock.TryLockFor(0));
  os::FunctionThread early("early", [&] { EXPECT_FALSE(lock.TryLockFor(20)); });
  os::Clock::Sleep(5);
  os::FunctionThread late("late", [&] {
    EXPECT_TRUE(lock.TryLockFor(5000));
    lock.Unlock();
  });
  early.Join();
  lock.Unlock();
  late.Join();
}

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
  os::FunctionThread worker("worker",
                           [&] { ui.Invoke([&] { ranOn = std::this_thread::get_id(); }); });
  while (ranOn == std::thread::id())
    ui.RunFor(1);
  worker.Join();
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

// The locks called by name are lock files in the lock folder, the same ones Acquire takes.
TEST(NamedLock, NamesAreFilesInTheLockFolder) {
  const char* folder = std::getenv("VELOTUNE_LOCK_DIR");
  ASSERT_NE(folder, nullptr);  // every test process has a lock folder of its own
  EXPECT_EQ(os::NamedLock::Directory(), folder);
  const std::string path = os::NamedLock::PathFor("velotune-named");
  EXPECT_EQ(path, std::string(folder) + "/velotune-named.lock");

  const auto held = os::NamedLock::TryAcquire("velotune-named");
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(os::NamedLock::Acquire(path).status, os::LockStatus::kHeldByAnother);
  EXPECT_TRUE(os::NamedLock::IsHeldAt(path));
}

using testsupport::ScopedEnv;

TEST(NamedLock, WithoutTheVariableTheSystemLockFolder) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    const ScopedEnv env("VELOTUNE_LOCK_DIR", value);
    EXPECT_EQ(os::NamedLock::Directory(), "/run/velotune");
  }
}

// A child process that runs `body` and reports to the parent through a pipe. An alarm ends it
// should nobody else; the parent's waits for it are bounded too.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<void(int reportFd)>& body) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      alarm(kLifetimeSeconds);
      body(fds[1]);
      _exit(0);
    }
    close(fds[1]);
    if (pid_ < 0)
      close(fds[0]);
    else
      fd_ = fds[0];
  }
  ~ChildProcess() {
    Kill();
    if (fd_ >= 0) close(fd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line the child reported; nothing when it ended or fell silent first.
  std::optional<std::string> ReadLine() {
    if (fd_ < 0) return std::nullopt;
    const auto deadline = Clock::now() + kDeadline;
    std::string line;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c = 0;
      const ssize_t n = read(fd_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
  }
  // Ends the child with SIGKILL and collects it; true when SIGKILL is what ended it.
  bool Kill() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGKILL);
    const auto status = Wait();
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
  }
  // Collects the child once it has ended; nothing when it has not by the deadline.
  std::optional<int> Wait() {
    const auto deadline = Clock::now() + kDeadline;
    while (pid_ > 0 && Clock::now() < deadline) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_ || (done < 0 && errno != EINTR)) {
        pid_ = -1;
        if (done < 0) return std::nullopt;
        return status;
      }
      std::this_thread::sleep_for(kPollInterval);
    }
    return std::nullopt;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr unsigned kLifetimeSeconds = 60;
  static constexpr std::chrono::seconds kDeadline{20};
  static constexpr std::chrono::milliseconds kPollInterval{1};

  pid_t pid_ = -1;
  int fd_ = -1;
};

void WriteLine(int fd, const std::string& text) {
  const std::string line = text + "\n";
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// An attempt as a child reports it: its status and its sentence.
struct Outcome {
  os::LockStatus status = os::LockStatus::kFailed;
  std::string error;
};

void Report(int fd, const os::LockAttempt& a) {
  WriteLine(fd, std::to_string(static_cast<int>(a.status)) + "\t" + a.error);
}

std::optional<Outcome> ParseReport(const std::optional<std::string>& line) {
  if (!line || line->size() < 2 || (*line)[1] != '\t') return std::nullopt;
  return Outcome{static_cast<os::LockStatus>((*line)[0] - '0'), line->substr(2)};
}

uid_t NobodyUid() {
  const passwd* p = getpwnam("nobody");
  return p ? p->pw_uid : 65534;
}

gid_t NobodyGid() {
  const passwd* p = getpwnam("nobody");
  return p ? p->pw_gid : 65534;
}

// Turns this (child) process into the unprivileged user nobody for good.
bool BecomeNobody(uid_t uid, gid_t gid) {
  return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0 && geteuid() == uid;
}

bool IsRoot() {
  return geteuid() == 0;
}

// Acquire of `path` in a child process, so that an attempt that waits is cut off at the
// child's deadline instead of holding up the tests.
std::optional<Outcome> AcquireInChild(const std::string& path) {
  ChildProcess child([&](int fd) { Report(fd, os::NamedLock::Acquire(path)); });
  return ParseReport(child.ReadLine());
}

// Acquire of `path` by a user without privilege: nobody, in a child, when the test runs as
// root; this process otherwise.
std::optional<Outcome> AcquireUnprivileged(const std::string& path) {
  if (!IsRoot()) return AcquireInChild(path);
  const uid_t uid = NobodyUid();
  const gid_t gid = NobodyGid();
  ChildProcess child([&](int fd) {
    if (BecomeNobody(uid, gid)) Report(fd, os::NamedLock::Acquire(path));
  });
  return ParseReport(child.ReadLine());
}

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other users must reach the folder; each test opens it further where it needs to.
    ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
  }
  std::string Path() const { return dir_.File("velotune.lock"); }

  // One sentence that names the path.
  static void ExpectSentence(const std::string& error, const std::string& path) {
    ASSERT_FALSE(error.empty());
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(error.back(), '.') << error;
  }

  testsupport::TempDir dir_;
};

TEST_F(LockFileTest, OneHolderAtATimeAndFreeAfterRelease) {
  auto first = os::NamedLock::Acquire(Path());
  ASSERT_EQ(first.status, os::LockStatus::kAcquired) << first.error;
  ASSERT_NE(first.lock, nullptr);
  EXPECT_TRUE(first.error.empty());

  const auto second = os::NamedLock::Acquire(Path());
  EXPECT_EQ(second.status, os::LockStatus::kHeldByAnother);
  EXPECT_EQ(second.lock, nullptr);
  EXPECT_TRUE(second.error.empty()) << second.error;
  EXPECT_TRUE(os::NamedLock::IsHeldAt(Path()));

  first.lock.reset();
  EXPECT_FALSE(os::NamedLock::IsHeldAt(Path()));
  EXPECT_EQ(os::NamedLock::Acquire(Path()).status, os::LockStatus::kAcquired);

  // Asking about a lock file that is not there creates none.
  EXPECT_FALSE(os::NamedLock::IsHeldAt(dir_.File("absent.lock")));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("absent.lock")));
}

// Sets the process's umask for a scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};


// A new lock file is its owner's alone, whatever the umask (flock needs only an open
// descriptor: a file others may open is a lock others may hold); an existing one is left as
// it is.
TEST_F(LockFileTest, NewLockFilesAreTheOwnersAlone) {
  {
    const ScopedUmask mask(0);
    const auto a = os::NamedLock::Acquire(Path());
    ASSERT_EQ(a.status, os::LockStatus::kAcquired) << a.error;
    EXPECT_EQ(testsupport::ModeOf(Path()), 0600u);
  }
  const std::string existing = dir_.File("existing.lock");
  testsupport::WriteText(existing, "");
  ASSERT_EQ(chmod(existing.c_str(), 0644), 0);
  EXPECT_EQ(os::NamedLock::Acquire(existing).status, os::LockStatus::kAcquired);
  EXPECT_EQ(testsupport::ModeOf(existing), 0644u);
}

TEST_F(LockFileTest, FailuresSayWhyInOneSentenceThatNamesThePath) {
  const struct {
    const char* name;
    std::string path;
    std::function<void()> make;
    std::string says;
  } cases[] = {
      {"a missing folder", dir_.File("absent/velotune.lock"), [] {},
       "the folder " + dir_.File("absent") + " does not exist"},
      {"a folder at the lock path", Path(), [&] { std::filesystem::create_directory(Path()); },
       "is a folder, not a file"},
      // Opening a FIFO for reading would wait for a writer; the attempt must not.
      {"a FIFO at the lock path", Path(), [&] { ASSERT_EQ(mkfifo(Path().c_str(), 0666), 0); },
       "is not a regular file"},
      {"a file where the folder should be", dir_.File("plain/velotune.lock"),
       [&] { testsupport::WriteText(dir_.File("plain"), ""); },
       dir_.File("plain") + " is not a folder"},
      {"a link to nothing", Path(),
       [&] { std::filesystem::create_symlink(dir_.File("nowhere"), Path()); },
       "it is a symbolic link"},
      {"a link to a file", Path(),
       [&] {
         testsupport::WriteText(dir_.File("elsewhere"), "");
         std::filesystem::create_symlink(dir_.File("elsewhere"), Path());
       },
       "it is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Path());
    c.make();
    const auto a = AcquireInChild(c.path);
    ASSERT_TRUE(a) << "the attempt did not end";
    EXPECT_EQ(a->status, os::LockStatus::kFailed);
    ExpectSentence(a->error, c.path);
    EXPECT_NE(a->error.find(c.says), std::string::npos) << a->error;
  }
  // Nothing was created on the way: neither the folder nor the link's target.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("absent")));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("nowhere")));
}

// Reasons that the tests cannot bring about here: the sentence for each.
TEST(LockFailureSentenceTest, ExplainsWhatTheErrorMeansHere) {
  const testsupport::TempDir dir;
  const std::string path = dir.File("velotune.lock");
  const struct {
    os::LockStep step;
    int error;
    std::string sentence;
  } cases[] = {
      {os::LockStep::kCreate, EROFS,
       "Cannot create the lock file " + path + ": the folder " + dir.Path() +
           " is on a read-only file system."},
      {os::LockStep::kLock, ENOLCK,
       "Cannot lock the lock file " + path + ": " + std::strerror(ENOLCK) + "."},
      // A folder that lets this user create files, refusing all the same (a security module).
      {os::LockStep::kCreate, EACCES,
       "Cannot create the lock file " + path + ": " + std::strerror(EACCES) + "."},
      {os::LockStep::kOpen, EIO,
       "Cannot open the lock file " + path + ": " + std::strerror(EIO) + "."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(os::LockFailureSentence(path, c.step, c.error), c.sentence);
}

// A user without privilege in a folder that is not theirs to write.
TEST_F(LockFileTest, AFolderThatRefusesNewFiles) {
  if (!IsRoot()) {
    ASSERT_EQ(chmod(dir_.Path().c_str(), 0555), 0);
  }
  const auto a = AcquireUnprivileged(Path());
  if (!IsRoot()) chmod(dir_.Path().c_str(), 0755);
  ASSERT_TRUE(a) << "no report from the unprivileged attempt";
  EXPECT_EQ(a->status, os::LockStatus::kFailed);
  ExpectSentence(a->error, Path());
  EXPECT_NE(a->error.find("this user may not create files in the folder " + dir_.Path()),
            std::string::npos)
      << a->error;
  EXPECT_FALSE(std::filesystem::exists(Path()));
}

// A lock file of another user that this one may not read.
TEST_F(LockFileTest, AnotherUsersLockFileThatCannotBeOpened) {
  if (!IsRoot()) GTEST_SKIP() << "acting as another user needs root";
  testsupport::WriteText(Path(), "");
  ASSERT_EQ(chmod(Path().c_str(), 0600), 0);  // root's, as an older copy could have left it
  const auto a = AcquireUnprivileged(Path());
  ASSERT_TRUE(a) << "no report from the unprivileged attempt";
  EXPECT_EQ(a->status, os::LockStatus::kFailed);
  ExpectSentence(a->error, Path());
  EXPECT_NE(a->error.find("it belongs to user root"), std::string::npos) << a->error;
}

// A lock file is its owner's alone: no other user can open it to hold it, and a lock that a
// process of another user holds (its own file, in a shared sticky folder) is said to be theirs,
// not taken for a second copy.
TEST_F(LockFileTest, NoOtherUserCanHoldTheLockOrPassForASecondCopy) {
  if (!IsRoot()) GTEST_SKIP() << "acting as another user needs root";
  ASSERT_EQ(chmod(dir_.Path().c_str(), 01777), 0);
  {
    auto root = os::NamedLock::Acquire(Path());
    ASSERT_EQ(root.status, os::LockStatus::kAcquired) << root.error;
  }
  const auto unprivileged = AcquireUnprivileged(Path());
  ASSERT_TRUE(unprivileged);
  EXPECT_EQ(unprivileged->status, os::LockStatus::kFailed);
  EXPECT_NE(unprivileged->error.find("it belongs to user root"), std::string::npos)
      << unprivileged->error;

  const std::string theirs = dir_.File("theirs.lock");
  const uid_t uid = NobodyUid();
  const gid_t gid = NobodyGid();
  ChildProcess holder([&](int fd) {
    if (!BecomeNobody(uid, gid)) return;
    const auto a = os::NamedLock::Acquire(theirs);
    Report(fd, a);
    for (;;)
      pause();  // until killed, or the alarm ends it
  });
  const auto held = ParseReport(holder.ReadLine());
  ASSERT_TRUE(held) << "the other user's copy never reported";
  ASSERT_EQ(held->status, os::LockStatus::kAcquired) << held->error;
  const auto root = os::NamedLock::Acquire(theirs);
  EXPECT_EQ(root.status, os::LockStatus::kFailed);
  ExpectSentence(root.error, theirs);
  EXPECT_NE(root.error.find("held by a process of user nobody"), std::string::npos)
      << root.error;
  ASSERT_TRUE(holder.Kill());
}

// A copy that holds the lock is another copy for as long as it runs, and however it ends, its
// lock ends with it.
TEST_F(LockFileTest, HeldByAnotherCopyUntilThatCopyIsKilled) {
  const std::string path = Path();
  ChildProcess copy([&](int fd) {
    const auto a = os::NamedLock::Acquire(path);
    Report(fd, a);
    for (;;)
      pause();  // until killed, or the alarm ends it
  });
  const auto reported = ParseReport(copy.ReadLine());
  ASSERT_TRUE(reported) << "the copy never reported";
  ASSERT_EQ(reported->status, os::LockStatus::kAcquired) << reported->error;

  const auto meanwhile = os::NamedLock::Acquire(path);
  EXPECT_EQ(meanwhile.status, os::LockStatus::kHeldByAnother);
  EXPECT_TRUE(meanwhile.error.empty()) << meanwhile.error;
  EXPECT_TRUE(os::NamedLock::IsHeldAt(path));

  ASSERT_TRUE(copy.Kill());
  EXPECT_FALSE(os::NamedLock::IsHeldAt(path));
  const auto after = os::NamedLock::Acquire(path);
  EXPECT_EQ(after.status, os::LockStatus::kAcquired) << after.error;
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
