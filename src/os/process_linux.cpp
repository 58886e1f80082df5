#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "os/process.h"
#include "os/real_deadline.h"
#include "os/unique_fd.h"

// Starting a program is fork, then a few async-signal-safe calls in the child, then exec.
// posix_spawn would be lighter, but it cannot ask for the parent-death signal, and a helper
// program to set it would add a process and a file to install. In a process with other threads
// the child of fork holds a copy of memory whose locks (the allocator's among them) another
// thread may have held at the fork, so everything the child needs (argument array, /dev/null,
// the report pipe) is prepared before the fork, and the child only makes system calls.
namespace os {
namespace {

// The suffix that names a program on Windows and nothing on Linux.
constexpr std::string_view kWindowsProgramSuffix = ".exe";

// How long the parent waits to learn whether the exec succeeded. The child makes a handful of
// system calls before it; only a machine under extreme load takes more than milliseconds.
constexpr double kExecReportBoundMs = 10'000;
// How long the destructor waits for a killed child to be reaped. SIGKILL ends a process at
// once unless it is stuck in an uninterruptible kernel wait (a dead network file system); such
// a child is left behind rather than hanging its parent.
constexpr double kReapBoundMs = 5'000;
// The step of the wait without a process descriptor (kernels before 5.3).
constexpr double kPollStepMs = 5;

// Process descriptors (Linux 5.3), called by number: the C library's declarations of them are
// newer than some systems this builds on, and were not C++-safe when first added.
int PidFdOpen(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}
bool PidFdKill(int pidFd) {
  return syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0) == 0;
}

// The exit status of a child whose exec failed; the parent learns the failure from the report
// pipe, so this status is never taken for the program's own.
constexpr int kExecFailedStatus = 127;

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

bool EndsWithIgnoringCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<long>(suffix.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                    });
}

// Reports `error` (an errno value) to the parent and ends the child. Async-signal-safe.
[[noreturn]] void FailInChild(int reportFd, int error) {
  ssize_t written;
  do {
    written = write(reportFd, &error, sizeof error);
  } while (written < 0 && errno == EINTR);
  _exit(kExecFailedStatus);
}

// The child's side, between fork and exec: async-signal-safe calls only.
[[noreturn]] void RunChild(const char* path, char* const* argv, int devNull, int reportFd,
                           pid_t parent) {
  // The parent's handlers would run the parent's code in this copy of it, and a signal the
  // parent ignores would stay ignored in the new program: every signal gets its default
  // action before the mask that the parent set around the fork is lifted. (SIGKILL, SIGSTOP
  // and the C library's own signals refuse, which changes nothing.)
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    sigaction(sig, &defaultAction, nullptr);

  // Killed when the parent ends. The signal is armed only from here on: a parent that ended
  // before this line has already handed the child to another process, so the parent id tells.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) FailInChild(reportFd, errno);
  if (getppid() != parent) _exit(kExecFailedStatus);

  if (devNull == STDIN_FILENO) {
    // dup2 onto itself keeps close-on-exec set, which would leave the program no input.
    if (fcntl(devNull, F_SETFD, 0) != 0) FailInChild(reportFd, errno);
  } else if (dup2(devNull, STDIN_FILENO) < 0) {
    FailInChild(reportFd, errno);
  }
  // Descriptors that the parent opened without close-on-exec (by a library, or by a thread
  // between its open and its fcntl) must not outlive the exec in a program that does not
  // know them: a lock file held open by the child would keep the parent's lock. Kernels
  // before 5.11 refuse the call; the parent's own descriptors are close-on-exec anyway.
  close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execv(path, argv);
  FailInChild(reportFd, errno);
}

std::string StartFailure(const std::string& path, const std::string& why) {
  return "Cannot start " + path + ": " + why + ".";
}

std::string ExecFailure(const std::string& path, int error) {
  switch (error) {
    case ENOENT:
      return StartFailure(path, "there is no such file");
    case EACCES:
      return StartFailure(path, "it is not a program this user may run");
    case ENOEXEC:
      return StartFailure(path, "it is not in a format this system can run");
    default:
      return StartFailure(path, std::strerror(error));
  }
}

// What the child reported through the pipe: nothing when the exec succeeded (the pipe closed
// with the exec), its errno value in `error` when it failed; no answer within the bound.
enum class ExecReport { kExecuted, kFailed, kNoAnswer };
ExecReport ReadExecReport(int fd, int& error) {
  const RealDeadline deadline(kExecReportBoundMs);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, deadline.PollTimeoutMs());
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      int reported = 0;
      const ssize_t got = read(fd, &reported, sizeof reported);
      if (got == 0) return ExecReport::kExecuted;
      if (got == static_cast<ssize_t>(sizeof reported)) {
        error = reported;
        return ExecReport::kFailed;
      }
      if (got < 0 && errno == EINTR) continue;
      error = got < 0 ? errno : EIO;
      return ExecReport::kFailed;
    }
    if (deadline.Expired()) break;
  }
  return ExecReport::kNoAnswer;
}

}  // namespace

std::string ExecutableDirectory() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().string();
}

std::string FindProgram(std::string_view name, const std::vector<std::string>& dirs) {
  if (name.find('/') != std::string_view::npos) {
    const std::string path(name);
    return IsExecutableFile(path) ? path : std::string();
  }
  if (EndsWithIgnoringCase(name, kWindowsProgramSuffix))
    name.remove_suffix(kWindowsProgramSuffix.size());
  if (name.empty()) return {};

  // Only the folders given, and only those named from the root: PATH, and a folder relative to
  // wherever the program was started, are the caller's environment, and a program that runs
  // as root must not run what its caller chose.
  for (const std::string& folder : dirs) {
    if (folder.empty() || folder.front() != '/') continue;
    std::string candidate = folder;
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return {};
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& path,
                                                  const std::vector<std::string>& args,
                                                  std::string& error) {
  if (path.empty()) {
    error = "Cannot start a program without a name.";
    return nullptr;
  }
  // execv takes non-const pointers for historical reasons and writes through none of them.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  UniqueFd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull.Valid()) {
    error = StartFailure(
        path, std::string("/dev/null could not be opened (") + std::strerror(errno) + ")");
    return nullptr;
  }
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    error = StartFailure(path, std::strerror(errno));
    return nullptr;
  }
  UniqueFd reportRead(pipeFds[0]);
  UniqueFd reportWrite(pipeFds[1]);

  // Signals stay blocked across the fork, so that no handler of this program runs in the child
  // before it has reset them; the child unblocks them just before the exec.
  const pid_t parent = getpid();
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = fork();
  if (pid == 0) RunChild(path.c_str(), argv.data(), devNull.Get(), reportWrite.Get(), parent);
  const int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    error = StartFailure(path, std::strerror(forkError));
    return nullptr;
  }
  reportWrite.Close();

  // A process descriptor to wait on without polling; it stays valid however long the child
  // runs, and signals sent through it never reach a later process that reuses the id.
  std::unique_ptr<ChildProcess> child(new ChildProcess(pid, PidFdOpen(pid)));
  int childError = 0;
  switch (ReadExecReport(reportRead.Get(), childError)) {
    case ExecReport::kExecuted:
      return child;
    case ExecReport::kFailed:
      error = ExecFailure(path, childError);
      break;
    case ExecReport::kNoAnswer:
      error = StartFailure(path, "the new process did not start in time");
      break;
  }
  return nullptr;  // the child's destructor kills it when needed and reaps it
}

ChildProcess::~ChildProcess() {
  if (!exit_) {
    Kill();
    WaitExit(kReapBoundMs);
  }
  if (pidFd_ >= 0) close(pidFd_);
}

bool ChildProcess::Reap() {
  if (exit_) return true;
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(pid_, &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == 0) return false;
  if (reaped < 0) {
    // Someone else reaped it (SIGCHLD ignored, or a waitpid(-1) elsewhere): it has ended, but
    // how is lost.
    exit_ = Exit{false, -1};
  } else if (WIFSIGNALED(status)) {
    exit_ = Exit{true, WTERMSIG(status)};
  } else {
    exit_ = Exit{false, WEXITSTATUS(status)};
  }
  if (pidFd_ >= 0) close(pidFd_);
  pidFd_ = -1;
  return true;
}

bool ChildProcess::WaitExit(double realMs) {
  const RealDeadline deadline(realMs);
  while (!Reap()) {
    if (deadline.Expired()) return false;
    if (pidFd_ >= 0) {
      // Readable once the child has ended; an interrupted poll just goes round again.
      pollfd p{pidFd_, POLLIN, 0};
      poll(&p, 1, deadline.PollTimeoutMs());
    } else {
      std::this_thread::sleep_for(
          std::chrono::duration<double, std::milli>(std::min(deadline.RemainingMs(), kPollStepMs)));
    }
  }
  return true;
}

void ChildProcess::Kill() {
  if (exit_) return;
  // Until it is reaped the id stays this child's, even once it has ended.
  if (pidFd_ < 0 || !PidFdKill(pidFd_)) kill(pid_, SIGKILL);
}

}  // namespace os
