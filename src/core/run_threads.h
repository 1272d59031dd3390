// The threads of a manager's runs.
//
// A manager starts each run on a thread of its own and keeps the thread until the run has said
// it exited, so that the thread can be joined. The list has no lock of its own: the manager's
// mutex guards it, and the joins happen after that mutex is released (a run's last steps take it).
#pragma once

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace movra::core {

template <typename Run>
class RunThreads {
 public:
  using Entry = std::pair<std::shared_ptr<Run>, std::thread>;

  // Starts fn on a new thread for run. Called under the manager's lock, so that whoever takes
  // the list afterwards always finds the thread.
  template <typename Fn>
  void Start(std::shared_ptr<Run> run, Fn&& fn) {
    threads_.emplace_back(std::move(run), std::thread(std::forward<Fn>(fn)));
  }

  // Under the manager's lock: every entry, for JoinAll.
  std::vector<Entry> TakeAll() { return std::exchange(threads_, {}); }

  // Under the manager's lock: the threads of the runs for which exited(run) holds, for Join.
  template <typename Exited>
  std::vector<std::thread> TakeExited(Exited exited) {
    auto ended = std::partition(threads_.begin(), threads_.end(),
                                [&](const Entry& entry) { return !exited(*entry.first); });
    std::vector<std::thread> out;
    for (auto e = ended; e != threads_.end(); ++e) out.push_back(std::move(e->second));
    threads_.erase(ended, threads_.end());
    return out;
  }

  // Without the lock. A thread that is the caller's own (the manager's last owner let go from
  // the run's own sink call) is detached instead of joined.
  static void JoinAll(std::vector<Entry>& entries) {
    for (auto& [run, thread] : entries) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else if (thread.joinable()) {
        thread.join();
      }
    }
  }

  static void Join(std::vector<std::thread>& threads) {
    for (auto& thread : threads) thread.join();
  }

 private:
  std::vector<Entry> threads_;
};

}  // namespace movra::core
