// The wait of the in-memory pipes (net/pipe.cpp, protocol/message_pipe.cpp): a waiter sleeps on
// the condition variable at once. It never spins: a spinning waiter takes a core from the thread
// that does the work, and on a machine where every wake-up is costly the hand-over is kept cheap
// by waking less often (the pipes wake a sleeper once per burst), not by polling.
#pragma once

#include <condition_variable>
#include <mutex>

#include "net/conn.h"

namespace movra::net {

// Waits on cv while ready() is false, with lock held on entry and on return. The state's owner
// notifies cv when waiting (the count of sleepers, kept here) is not zero. Re-reads the deadline
// dl after every wake-up, so a moved deadline takes effect at once. False when it passed first.
template <class Pred>
bool WaitReady(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const Deadline& dl,
               int& waiting, Pred ready) {
  while (!ready()) {
    Deadline current = dl;
    if (current && Clock::now() >= *current) return false;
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
