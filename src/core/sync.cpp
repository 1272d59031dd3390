/*
 * Guards one counter with a mutex; both waits recheck it, so spurious wakeups do no harm.
 */
#include "core/sync.h"

#include <cstdio>
#include <cstdlib>

namespace movra::core {

void WaitGroup::Add(int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fputs("WaitGroup: negative counter\n", stderr);
    std::abort();
  }
  // Notifying under the lock keeps a woken waiter from returning before this call has finished
  // with cv_.
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return count_ == 0; });
}

}  // namespace movra::core
