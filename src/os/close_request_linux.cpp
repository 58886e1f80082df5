/*
 * Turns SIGINT and SIGTERM into a flag, which nothing clears, while any CloseGuard lives; with no
 * guard, the handler restores the default action and raises the signal again, so the process ends
 * as it would have.
 */
#include <atomic>
#include <csignal>

#include "os/close_request.h"

namespace os {
namespace {

std::atomic<int> guards{0};
std::atomic<bool> requested{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler touches these");

extern "C" void OnCloseSignal(int sig) {
  if (guards.load() > 0) {
    requested.store(true);
    return;
  }
  // Nothing to put in order: end as the signal's default action does.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

void InstallCloseHandler() {
  struct sigaction action {};
  action.sa_handler = OnCloseSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART resumes calls the signal interrupted, so a guarded close does not make blocked
  // reads fail with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool CloseRequested() {
  return requested.load();
}

CloseGuard::CloseGuard() {
  guards.fetch_add(1);
}

CloseGuard::~CloseGuard() {
  guards.fetch_sub(1);
}

}  // namespace os
