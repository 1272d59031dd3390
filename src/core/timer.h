// Timers and tickers on one shared timer service thread (no thread per timer).
//
// Timer: fires once. A channel timer delivers the firing time on C() (capacity 1); a function
// timer (Timer::AfterFunc) runs its function on Executor::Shared() and has a nil C().
//   Stop():  returns true when it prevented the tick from being received (or the function from
//            starting): the timer was armed, or its tick was still unread in C(). After Stop
//            returns, no tick of the earlier arming can be received from C().
//   Reset(d): re-arms to fire d from now; returns what Stop() would have returned. After Reset
//            returns, only the new arming's tick can be received.
//   The destructor stops the timer. d <= 0 fires at once (on the service thread).
//
// Ticker: delivers the tick time on C() every period. C() has capacity 1 and ticks are dropped
// while one is still unread, so a slow receiver sees at most one pending tick and missed ticks
// coalesce; the schedule stays on the original grid (it does not drift by the receiver's delay).
// Stop() and Reset() also discard an unread tick. The destructor stops it. A period <= 0 is
// raised to kMinTickerPeriod.
//
// After(d): a channel that receives the time once, d from now. It cannot be stopped; in a loop or
// when d is long, prefer a Timer (or Select::After, which needs no timer at all).
//
// Thread safety: Timer and Ticker methods may be called from any thread; the objects themselves
// are movable, not copyable. C() handles may be copied freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/chan.h"

namespace movra::core {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

inline constexpr Duration kMinTickerPeriod = std::chrono::milliseconds(1);

namespace detail {
struct TimerState;

// The shared timer service. fn runs on the service thread: it must be short and must not block
// (it may post to an Executor, send with TrySend, cancel a context). Returns an id > 0.
uint64_t ScheduleTimer(TimePoint when, std::function<void()> fn);
// True when the entry was removed before it ran.
bool CancelTimer(uint64_t id);

// What Timer and Ticker share: the state on the service, the tick channel, stop on destruction.
class TimerHandle {
 public:
  TimerHandle(TimerHandle&&) noexcept;
  TimerHandle& operator=(TimerHandle&&) noexcept;  // stops the timer it replaces
  ~TimerHandle();

  // The tick channel (nil for function timers and moved-from objects).
  Chan<TimePoint> C() const;

 protected:
  explicit TimerHandle(std::shared_ptr<TimerState> state);
  // Stops the current arming and discards an unread tick; true when either existed.
  bool Disarm();
  std::shared_ptr<TimerState> state_;
};
}  // namespace detail

class Timer : public detail::TimerHandle {
 public:
  // A channel timer firing d from now.
  explicit Timer(Duration d);
  // A function timer: f runs on Executor::Shared() d from now, unless stopped first.
  [[nodiscard]] static Timer AfterFunc(Duration d, std::function<void()> f);

  bool Stop() { return Disarm(); }
  bool Reset(Duration d);

 private:
  using TimerHandle::TimerHandle;
};

class Ticker : public detail::TimerHandle {
 public:
  explicit Ticker(Duration period);

  // No more ticks until Reset.
  void Stop() { Disarm(); }
  // Restarts with a new period, first tick one period from now.
  void Reset(Duration period);
};

Chan<TimePoint> After(Duration d);

}  // namespace movra::core
