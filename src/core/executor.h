// A small shared thread pool for short callbacks (context AfterFunc hooks, timer functions).
//
// Work posted here must be short: a callback that blocks holds one of a bounded number of
// workers, and once all of them are blocked later callbacks wait in the queue. Threads are
// started lazily, one more only when work is queued and every existing worker is busy.
//
// Thread safety: Post may be called from any thread, including from a running callback.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace movra::core {

class Executor {
 public:
  // Workers for the process-wide Shared() executor.
  static constexpr size_t kSharedThreads = 8;

  // An executor with at most max_threads workers (at least one).
  explicit Executor(size_t max_threads);
  // Runs the work already queued, then joins the workers. Posting from a callback while the
  // executor is being destroyed is allowed; that work runs too.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The process-wide executor. It lives until the process exits and is never destroyed.
  static Executor& Shared();

  // Queues fn to run on a worker, first in, first out. Never blocks.
  void Post(std::move_only_function<void()> fn);

 private:
  void Work();

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace movra::core
