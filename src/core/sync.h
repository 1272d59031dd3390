// WaitGroup and Once.
//
// WaitGroup: waits for a number of tasks to finish. Add(n) before starting the tasks, each calls
// Done() when it ends, Wait() blocks until the count is back to zero. A negative count is a
// programming error and aborts the process. The group may be reused once Wait returned.
//
// Once: runs a function exactly once. A caller that arrives while the first call is still
// running waits until it has finished; every Do returns only after the function completed. A
// function that calls Do on its own Once deadlocks.
//
// Thread safety: all methods may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace movra::core {

// Tells the processor that this thread is spinning on a value another core will change. Only the
// benchmarks' own load generators spin (to time a hand-over without a sleep in the way); no wait
// of the program does: a spinning thread takes a core from the threads doing the work.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class WaitGroup {
 public:
  void Add(int64_t n);
  void Done() { Add(-1); }
  void Wait();
  // True when the count reached zero within timeout.
  bool WaitFor(std::chrono::steady_clock::duration timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

class Once {
 public:
  template <class F>
  void Do(F&& f) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    std::forward<F>(f)();
    done_.store(true, std::memory_order_release);
  }
  // True once a Do call has completed.
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> done_{false};
};

}  // namespace movra::core
