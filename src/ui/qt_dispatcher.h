// The windowed program's dispatcher and prompts.
//
// QtDispatcher runs work on the user-interface thread for worker threads and waits for it. It
// checks for the calling thread first (a blocking queued call from the user-interface thread
// itself would wait for ever), and it can be shut down: a window that closes and then waits
// for its threads must not leave one of them waiting for the window.
#pragma once

#include <QObject>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "os/ui.h"

class QWidget;

namespace ui {

class QtDispatcher final : public QObject, public os::UiDispatcher {
  Q_OBJECT
 public:
  // Created on the user-interface thread.
  QtDispatcher();
  ~QtDispatcher() override;

  void Invoke(const std::function<void()>& fn) override;
  // Runs `fn` on the user-interface thread without waiting for it (nothing after Shutdown).
  void Post(std::function<void()> fn);
  // Runs the work that waits, then the toolkit's pending events (repaints, input to a
  // disabled window's status box), so that a long operation on this thread keeps the screen
  // alive.
  void ProcessPending() override;
  // Work still waiting is dropped and every later Invoke returns at once without running.
  void Shutdown();

 protected:
  void customEvent(QEvent* event) override;

 private:
  // Work for the user-interface thread: `waiter` is the waiting Invoke's, null for a Post.
  struct Waiter {
    bool taken = false;
    bool done = false;
  };
  struct Entry {
    std::function<void()> fn;
    Waiter* waiter;
  };
  void Enqueue(Entry entry);  // under mutex_
  void RunQueued();

  const std::thread::id owner_;
  std::mutex mutex_;
  os::ConditionVariable cv_;
  std::deque<Entry> queue_;
  bool closed_ = false;
};

// Message boxes and file dialogs over a parent window.
class QtPrompts final : public os::UserPrompts {
 public:
  explicit QtPrompts(QWidget* parent = nullptr) : parent_(parent) {}
  void SetParent(QWidget* parent) { parent_ = parent; }
  void ShowMessage(const std::string& title, const std::string& text) override;
  bool Confirm(const std::string& title, const std::string& question) override;
  std::optional<std::string> ChooseFile(const std::string& title, bool save,
                                        const std::string& initialDir) override;

 private:
  QWidget* parent_;
};

}  // namespace ui
