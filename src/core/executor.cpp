#include "core/executor.h"

#include <algorithm>
#include <system_error>

namespace movra::core {

Executor::Executor(size_t max_threads) : max_threads_(std::max<size_t>(1, max_threads)) {}

Executor::~Executor() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Workers leave only once the queue is empty, so queued work still runs.
  for (std::thread& t : threads_) t.join();
  // Work posted after the last worker left (by a finishing callback) runs here.
  while (!queue_.empty()) {
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    fn();
  }
}

Executor& Executor::Shared() {
  // Never destroyed: hooks may still be posted while static objects are torn down at exit.
  static Executor* shared = new Executor(kSharedThreads);
  return *shared;
}

void Executor::Post(std::move_only_function<void()> fn) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(fn));
  // One more worker only when the idle ones cannot take everything queued.
  if (queue_.size() > idle_ && threads_.size() < max_threads_ && !stopping_) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // No thread to be had now: the work waits for a running worker or the next Post.
    }
  }
  bool wake = idle_ > 0;
  lock.unlock();
  if (wake) cv_.notify_one();
}

void Executor::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      cv_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      continue;
    }
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;  // release captures outside the lock
    lock.lock();
  }
}

}  // namespace movra::core
