#include "core/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/executor.h"

namespace movra::core {
namespace detail {
namespace {

// One thread runs every due entry, earliest first. Entries are kept in a map ordered by
// (time, id) and found by id for cancellation.
class TimerService {
 public:
  static TimerService& Shared() {
    // Never destroyed: timers may be stopped while static objects are torn down at exit.
    static TimerService* service = new TimerService();
    return *service;
  }

  uint64_t Schedule(TimePoint when, std::function<void()> fn) {
    std::unique_lock lock(mu_);
    uint64_t id = next_id_++;
    auto it = queue_.emplace(Key{when, id}, std::move(fn)).first;
    index_.emplace(id, when);
    bool earliest = it == queue_.begin();
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Loop(); });
      } catch (const std::system_error&) {
        // No thread to be had now: the entry waits and the next Schedule tries again.
      }
    }
    lock.unlock();
    if (earliest) cv_.notify_one();
    return id;
  }

  bool Cancel(uint64_t id) {
    std::function<void()> fn;  // destroyed outside the lock
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    auto q = queue_.find(Key{it->second, id});
    fn = std::move(q->second);
    queue_.erase(q);
    index_.erase(it);
    return true;
  }

 private:
  using Key = std::pair<TimePoint, uint64_t>;

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      const TimePoint due = it->first.first;  // a copy: the entry may go while we wait
      if (due > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, due);
        continue;
      }
      std::function<void()> fn = std::move(it->second);
      index_.erase(it->first.second);
      queue_.erase(it);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> queue_;
  std::unordered_map<uint64_t, TimePoint> index_;
  uint64_t next_id_ = 1;
  std::thread thread_;
};

}  // namespace

uint64_t ScheduleTimer(TimePoint when, std::function<void()> fn) {
  return TimerService::Shared().Schedule(when, std::move(fn));
}

bool CancelTimer(uint64_t id) { return id != 0 && TimerService::Shared().Cancel(id); }

// Shared by Timer and Ticker: the tick channel, the service entry and an arming generation, so
// that an entry already taken by the service thread cannot fire a stopped or re-armed timer.
struct TimerState {
  std::mutex mu;
  Chan<TimePoint> c;         // nil for function timers
  std::function<void()> fn;  // function timers only
  Duration period{};         // tickers only
  TimePoint next{};          // tickers: the next tick on the grid
  uint64_t entry = 0;
  uint64_t generation = 0;
  bool armed = false;
};

namespace {

void Fire(const std::shared_ptr<TimerState>& s, uint64_t generation);

// Under s->mu.
void Arm(const std::shared_ptr<TimerState>& s, TimePoint when) {
  uint64_t generation = ++s->generation;
  s->armed = true;
  s->entry = ScheduleTimer(when, [s, generation] { Fire(s, generation); });
}

// Under s->mu: stops the current arming and discards an unread tick. True when either existed.
bool Disarm(TimerState& s) {
  bool was_armed = s.armed;
  if (was_armed) {
    CancelTimer(s.entry);
    ++s.generation;
  }
  s.armed = false;
  s.entry = 0;
  bool unread = s.c.TryRecv().has_value();
  return was_armed || unread;
}

void Fire(const std::shared_ptr<TimerState>& s, uint64_t generation) {
  std::function<void()> fn;
  {
    std::lock_guard lock(s->mu);
    if (!s->armed || s->generation != generation) return;
    s->entry = 0;
    if (s->period > Duration::zero()) {
      // Ticker: a full channel drops this tick, which is how missed ticks coalesce.
      TimePoint now = std::chrono::steady_clock::now();
      s->c.TrySend(now);
      auto behind = (now - s->next) / s->period;  // whole periods missed
      s->next += s->period * (behind + 1);
      Arm(s, s->next);
      return;
    }
    s->armed = false;
    if (s->c) {
      s->c.TrySend(std::chrono::steady_clock::now());
    } else {
      fn = s->fn;
    }
  }
  if (fn) Executor::Shared().Post(std::move(fn));
}

}  // namespace

TimerHandle::TimerHandle(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}
TimerHandle::TimerHandle(TimerHandle&&) noexcept = default;
TimerHandle& TimerHandle::operator=(TimerHandle&& other) noexcept {
  if (this != &other) {
    Disarm();
    state_ = std::move(other.state_);
  }
  return *this;
}
TimerHandle::~TimerHandle() { Disarm(); }

Chan<TimePoint> TimerHandle::C() const { return state_ ? state_->c : Chan<TimePoint>(); }

bool TimerHandle::Disarm() {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return detail::Disarm(*state_);
}

}  // namespace detail

namespace {

std::shared_ptr<detail::TimerState> NewState(bool with_channel) {
  auto s = std::make_shared<detail::TimerState>();
  if (with_channel) s->c = Chan<TimePoint>(1);
  return s;
}

}  // namespace

Timer::Timer(Duration d) : TimerHandle(NewState(true)) { Reset(d); }

Timer Timer::AfterFunc(Duration d, std::function<void()> f) {
  Timer t(NewState(false));
  t.state_->fn = std::move(f);
  t.Reset(d);
  return t;
}

bool Timer::Reset(Duration d) {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  bool active = detail::Disarm(*state_);
  detail::Arm(state_, std::chrono::steady_clock::now() + d);
  return active;
}

Ticker::Ticker(Duration period) : TimerHandle(NewState(true)) { Reset(period); }

void Ticker::Reset(Duration period) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  detail::Disarm(*state_);
  state_->period = std::max(period, kMinTickerPeriod);
  state_->next = std::chrono::steady_clock::now() + state_->period;
  detail::Arm(state_, state_->next);
}

Chan<TimePoint> After(Duration d) {
  Chan<TimePoint> c(1);
  detail::ScheduleTimer(std::chrono::steady_clock::now() + d,
                        [c] { c.TrySend(std::chrono::steady_clock::now()); });
  return c;
}

}  // namespace movra::core
