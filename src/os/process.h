// Finding and starting external programs (the stress programs that test a clock, a tool the
// user names) and waiting for their end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// The folder of the running executable, without a trailing '/'; empty when the system does not
// say.
std::string ExecutableDirectory();

// Finds a program by the file name it is known by on every platform (for example
// "BillBoard.exe"). On Linux that is the name without a trailing ".exe" (in any letter case;
// the file name itself is matched exactly), looked for in each of `dirs` in order, never in
// PATH; a folder not named from the root is skipped. Only a regular file, or a link to one,
// that this user may execute counts. A name holding '/' is not
// searched: it is the answer as it stands when it names such a file. Empty when found nowhere.
std::string FindProgram(std::string_view name, const std::vector<std::string>& dirs);

// A program started by this process. Each object is used by one thread at a time; several may
// exist at once on different threads. Each waits for its own process id only, so nothing else
// in the process may reap children with waitpid(-1) or ignore SIGCHLD.
class ChildProcess {
 public:
  struct Exit {
    bool signalled = false;  // ended by a signal
    int code = 0;            // the exit status, or the signal's number
    bool Succeeded() const { return !signalled && code == 0; }
  };

  // Starts `path` with `args` (argv[1...]; argv[0] is the path), the standard input read from
  // /dev/null, the standard output and error shared with this process, and no other descriptor
  // of this process. The child is killed when the thread that started it ends, so when this
  // process ends, however it ends (even by SIGKILL). Null, with one sentence in `error`, when it
  // could not be started: a program that cannot be executed is reported here, never seen as a
  // child that exits 127.
  static std::unique_ptr<ChildProcess> Start(const std::string& path,
                                             const std::vector<std::string>& args,
                                             std::string& error);

  // A child that still runs is killed and reaped, so that it leaves no zombie (a child stuck in
  // the kernel is waited for a few seconds at most).
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits up to `realMs` real milliseconds (programs run in real time, not on os::Clock's
  // scale) for the child to end, without spinning; true when it has ended. Answers at once
  // once it has.
  bool WaitExit(double realMs);
  // How the child ended, as last observed by WaitExit; nothing while it runs.
  std::optional<Exit> Ended() const { return exit_; }
  // Kills the child (SIGKILL); the next WaitExit or the destructor reaps it.
  void Kill();
  int Pid() const { return pid_; }

 private:
  ChildProcess(int pid, int pidFd) : pid_(pid), pidFd_(pidFd) {}
  // Reaps the child when it has ended; never waits.
  bool Reap();

  int pid_;
  int pidFd_;  // readable once the child has ended; -1 where the kernel offers none
  std::optional<Exit> exit_;
};

}  // namespace os
