// Chan hand-over throughput against a plain mutex+condvar queue and a socketpair, in one run.
//
// One sender thread pushes int64 values, the benchmark thread receives them. Capacity 0 is a
// hand-over on both sides (the condvar sender waits until its value was taken). After the
// table, the reporter prints the time ratios Chan / condvar queue and Chan / socketpair.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/chan.h"
#include "core/context.h"

namespace movra::core {
namespace {

class ChanQueue {
 public:
  explicit ChanQueue(size_t cap) : ch_(cap) {}
  void Send(int64_t v) { ch_.Send(v); }
  int64_t Recv() { return *ch_.Recv(); }

 private:
  Chan<int64_t> ch_;
};

// Receives through Recv(ctx), which runs the select engine (value or context done).
class ChanCtxQueue {
 public:
  explicit ChanCtxQueue(size_t cap) : ch_(cap), ctx_(WithCancel(Context::Background())) {}
  ~ChanCtxQueue() { ctx_.second(); }
  void Send(int64_t v) { ch_.Send(v); }
  int64_t Recv() { return **ch_.Recv(ctx_.first); }

 private:
  Chan<int64_t> ch_;
  std::pair<Context, CancelFunc> ctx_;
};

// The textbook bounded queue; capacity 0 hands over: the sender waits until its value is taken.
class CondvarQueue {
 public:
  explicit CondvarQueue(size_t cap) : cap_(cap) {}
  void Send(int64_t v) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return q_.size() < std::max<size_t>(cap_, 1); });
    q_.push_back(v);
    uint64_t ticket = ++sent_;
    not_empty_.notify_one();
    if (cap_ == 0) taken_cv_.wait(lock, [&] { return taken_ >= ticket; });
  }
  int64_t Recv() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !q_.empty(); });
    int64_t v = q_.front();
    q_.pop_front();
    ++taken_;
    not_full_.notify_one();
    if (cap_ == 0) taken_cv_.notify_one();
    return v;
  }

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable not_empty_, not_full_, taken_cv_;
  std::deque<int64_t> q_;
  uint64_t sent_ = 0, taken_ = 0;
};

// The kernel's buffer stands in for the capacity.
class SocketQueue {
 public:
  explicit SocketQueue(size_t) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~SocketQueue() {
    close(fds_[0]);
    close(fds_[1]);
  }
  void Send(int64_t v) { Io(fds_[1], &v, true); }
  int64_t Recv() {
    int64_t v = 0;
    Io(fds_[0], &v, false);
    return v;
  }

 private:
  static void Io(int fd, int64_t* v, bool out) {
    auto* p = reinterpret_cast<char*>(v);
    size_t done = 0;
    while (done < sizeof(*v)) {
      ssize_t n =
          out ? write(fd, p + done, sizeof(*v) - done) : read(fd, p + done, sizeof(*v) - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  int fds_[2];
};

template <class Q>
void HandOver(benchmark::State& state) {
  Q q(static_cast<size_t>(state.range(0)));
  const int64_t n = static_cast<int64_t>(state.max_iterations);
  std::thread sender([&] {
    for (int64_t i = 0; i < n; ++i) q.Send(i);
  });
  for (auto _ : state) benchmark::DoNotOptimize(q.Recv());
  sender.join();
  state.SetItemsProcessed(state.iterations());
}

// Prints the usual table, then the ratios of matching rows.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With --benchmark_repetitions the median stands for the row, else the single run.
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      std::string key = r.run_name.function_name + "/" + r.run_name.args;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        ns_[key] = r.GetAdjustedRealTime();
        medians_.insert(key);
      } else if (r.run_type == Run::RT_Iteration && !medians_.contains(key)) {
        ns_[key] = r.GetAdjustedRealTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratios (time per value; < 1 means Chan is faster)\n");
    for (const char* cap : {"0", "1", "64", "1024"}) {
      for (const char* other : {"condvar", "socketpair"}) {
        Ratio("chan", other, cap);
        Ratio("chan_recv_ctx", other, cap);
      }
    }
  }

 private:
  void Ratio(const std::string& a, const std::string& b, const std::string& cap) {
    auto x = ns_.find(a + "/" + cap), y = ns_.find(b + "/" + cap);
    if (x == ns_.end() || y == ns_.end() || y->second == 0) return;
    std::printf("  %-14s / %-10s capacity %-4s %6.2f\n", a.c_str(), b.c_str(), cap.c_str(),
                x->second / y->second);
  }
  std::map<std::string, double> ns_;
  std::set<std::string> medians_;
};

void Register() {
  for (auto [name, fn] : {std::pair{"chan", &HandOver<ChanQueue>},
                          std::pair{"chan_recv_ctx", &HandOver<ChanCtxQueue>},
                          std::pair{"condvar", &HandOver<CondvarQueue>},
                          std::pair{"socketpair", &HandOver<SocketQueue>}}) {
    auto* b = benchmark::RegisterBenchmark(name, fn)->UseRealTime()->ArgName("");
    for (int64_t cap : {0, 1, 64, 1024}) b->Arg(cap);  // socketpair: the same rows, kernel buffer
  }
}

}  // namespace
}  // namespace movra::core

int main(int argc, char** argv) {
  movra::core::Register();
  benchmark::Initialize(&argc, argv);
  movra::core::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
