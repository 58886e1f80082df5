/*
 * Runs the command line's side of the user interface. Another thread's Invoke queues a pointer to
 * an item on its own stack and blocks until the owner thread's ProcessPending runs it and marks it
 * done; RunFor alternates ProcessPending with waits for new work. The prompts write to the output
 * stream and read answers from the input stream.
 */
#include <istream>
#include <ostream>
#include <utility>

#include "os/clock.h"
#include "os/ui.h"

namespace os {

CliDispatcher::CliDispatcher() : owner_(std::this_thread::get_id()) {}

void CliDispatcher::Invoke(const std::function<void()>& fn) {
  if (std::this_thread::get_id() == owner_) {
    fn();
    return;
  }
  // The queued pointer stays valid because this call returns only after `done` is set.
  Item item{fn};
  std::unique_lock lock(mutex_);
  queue_.push_back(&item);
  lock.unlock();
  cv_.NotifyAll();
  lock.lock();
  cv_.Wait(lock, [&] { return item.done; });
}

void CliDispatcher::ProcessPending() {
  std::unique_lock lock(mutex_);
  while (!queue_.empty()) {
    Item* item = queue_.front();
    queue_.pop_front();
    // Unlocked while `fn` runs, so other threads can queue meanwhile.
    lock.unlock();
    item->fn();
    lock.lock();
    // Set under the mutex, so the waiting Invoke cannot miss it.
    item->done = true;
    lock.unlock();
    cv_.NotifyAll();
    lock.lock();
  }
}

void CliDispatcher::RunFor(double ms) {
  const Deadline deadline(ms);
  while (!deadline.Expired()) {
    ProcessPending();
    std::unique_lock lock(mutex_);
    (void)cv_.Wait(lock, deadline.RemainingMs(), [this] { return !queue_.empty(); });
  }
  // Runs work that arrived just as the deadline passed.
  ProcessPending();
}

CliPrompts::CliPrompts(std::istream& in, std::ostream& out, bool assumeYes, std::string prefix)
    : in_(in), out_(out), assumeYes_(assumeYes), prefix_(std::move(prefix)) {}

void CliPrompts::ShowMessage(const std::string& title, const std::string& text) {
  out_ << prefix_;
  if (title == "Error" || title == "Warning") out_ << title << ": ";
  out_ << text << std::endl;
}

bool CliPrompts::Confirm(const std::string& title, const std::string& question) {
  (void)title;
  if (assumeYes_) return true;
  out_ << question << " [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(in_, answer)) {
    out_ << std::endl;
    return false;
  }
  // Any other reply, an empty line included, is no.
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

std::optional<std::string> CliPrompts::ChooseFile(const std::string& title, bool save,
                                                  const std::string& initialDir) {
  (void)title;
  (void)save;
  (void)initialDir;
  // An answer serves one choice; the next gets nothing unless set again.
  return std::exchange(fileAnswer_, std::nullopt);
}

}  // namespace os
