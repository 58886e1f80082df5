// How worker threads and start-up code reach the user: a dispatcher that runs work on the
// user-interface thread, and prompts for messages, confirmations and file choices. The GUI and
// the command line each implement both; tests answer them without a screen.
#pragma once

#include <deque>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "os/sync.h"

namespace os {

class UiDispatcher {
 public:
  virtual ~UiDispatcher() = default;
  // Runs `fn` on the user-interface thread and waits until it has run.
  virtual void Invoke(const std::function<void()>& fn) = 0;
  // Runs the work that is waiting for the user-interface thread; called by that thread while a
  // long operation keeps it from its own loop.
  virtual void ProcessPending() = 0;
};

class UserPrompts {
 public:
  virtual ~UserPrompts() = default;
  // A plain message box; `title` is "Error", "Warning", "Notice" or "Result".
  virtual void ShowMessage(const std::string& title, const std::string& text) = 0;
  // A yes/no question; true for yes.
  virtual bool Confirm(const std::string& title, const std::string& question) = 0;
  // A file to open (`save` false) or save; nothing when the user cancels.
  virtual std::optional<std::string> ChooseFile(const std::string& title, bool save,
                                                const std::string& initialDir) = 0;
};

// Command-line dispatcher: the thread that creates it is the user-interface thread. Work
// invoked from that thread runs at once; work from other threads waits in a queue until the
// owner calls ProcessPending (or RunFor).
class CliDispatcher final : public UiDispatcher {
 public:
  CliDispatcher();
  void Invoke(const std::function<void()>& fn) override;
  void ProcessPending() override;
  // Processes queued work for `ms` milliseconds of os::Clock.
  void RunFor(double ms);

 private:
  struct Item {
    std::function<void()> fn;
    bool done = false;
  };
  const std::thread::id owner_;
  std::mutex mutex_;
  ConditionVariable cv_;
  std::deque<Item*> queue_;
};

// Command-line prompts: messages go to the error stream, each line after `prefix` (the
// program's name); questions are answered yes when `assumeYes`, else read from the input
// stream (end of input answers no).
class CliPrompts final : public UserPrompts {
 public:
  CliPrompts(std::istream& in, std::ostream& out, bool assumeYes, std::string prefix = "");
  void ShowMessage(const std::string& title, const std::string& text) override;
  bool Confirm(const std::string& title, const std::string& question) override;
  std::optional<std::string> ChooseFile(const std::string& title, bool save,
                                        const std::string& initialDir) override;
  // The answer to the next file choice (the command line names files as arguments).
  void SetFileAnswer(std::optional<std::string> path) { fileAnswer_ = std::move(path); }

 private:
  std::istream& in_;
  std::ostream& out_;
  bool assumeYes_;
  std::string prefix_;
  std::optional<std::string> fileAnswer_;
};

}  // namespace os
