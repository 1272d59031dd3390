// The wait of the in-memory pipes (net/pipe.cpp, protocol/message_pipe.cpp): a waiter spins
// briefly before it sleeps, so that a hand-over between two running threads costs no futex
// wake-up, while an idle pipe costs a few microseconds per wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/sync.h"
#include "net/conn.h"

namespace movra::net {

// How long a waiter spins before it sleeps.
inline constexpr int kPipeSpins = 200;

// Waits on cv while ready() is false, with lock held on entry and on return. The state's owner
// bumps version on every change a waiter may be waiting for (so the spin needs no lock) and
// notifies cv when waiting (the count of sleepers, kept here) is not zero. Re-reads the deadline
// dl after every wake-up, so a moved deadline takes effect at once. False when it passed first.
template <class Pred>
bool SpinThenWait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  const Deadline& dl, int& waiting, std::atomic<uint32_t>& version, Pred ready) {
  bool spun = false;
  while (!ready()) {
    Deadline current = dl;
    if (current && Clock::now() >= *current) return false;
    if (!spun) {
      spun = true;
      uint32_t seen = version.load(std::memory_order_acquire);
      lock.unlock();
      bool changed = false;
      for (int i = 0; i < kPipeSpins && !changed; ++i) {
        core::CpuRelax();
        changed = version.load(std::memory_order_acquire) != seen;
      }
      lock.lock();
      if (changed) spun = false;  // progress: spin again next time round
      continue;
    }
    ++waiting;
    if (current) {
      cv.wait_until(lock, *current);
    } else {
      cv.wait(lock);
    }
    --waiting;
  }
  return true;
}

}  // namespace movra::net
