// Select: wait for the first of several channel operations, timers, tickers or context ends.
//
//   int fired = Select()
//       .Recv(packets, [&](std::optional<Packet> p) { ... })   // nullopt: channel closed
//       .Send(out, std::move(frame), [&] { ... })              // only called when delivered
//       .Done(ctx, [&] { ... })
//       .Ticker(heartbeat, [&] { ... })
//       .After(5s, [&] { ... })
//       .Run();                                                // index of the case that fired
//
// Semantics (those of a Go select statement):
//  - Run() blocks until one case can proceed, performs exactly that one operation, calls its
//    handler (on the calling thread, after every channel lock is released) and returns the
//    case's index: the order in which cases were added, counting from 0 (Default and switched
//    off cases included).
//  - When several channel cases are ready, each is equally likely to be chosen (uniformly
//    random order per Run), so no ready case starves.
//  - A case on the nil channel, a Done on a context that cannot be cancelled, a Timer/Ticker
//    case on a nil C(), and any case followed by If(false) are switched off: they never fire.
//  - Default fires when no channel case is ready at once. After/Deadline fire when their time
//    has passed and no channel case is ready. Several After/Deadline cases: the earliest wins.
//  - With every case switched off and no Default, After or Deadline, Run() blocks forever.
//  - A Send to a closed channel fires its case with sent == false; a nullary Send handler is
//    then not called (Run still returns the case's index). Use a handler taking bool to see it.
//
// No polling: the waiting thread queues one waiter on every channel involved and sleeps until an
// operation on one of them completes its case (or its deadline passes).
//
// Reuse: Run() may be called again on the same Select (e.g. in a loop); After durations count
// from each Run(). A Send case that delivered its value is switched off for later runs; Enable
// switches any case on or off between runs.
//
// Thread safety: a Select object belongs to one thread; handlers must not change it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/timer.h"

namespace movra::core {

class Select {
 public:
  // The default handler: ignores what it is given.
  struct NoHandler {
    template <class... A>
    void operator()(A&&...) const {}
  };

  Select();
  ~Select();
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // on_recv(std::optional<T>) gets the value, or nullopt when ch is closed and drained; a
  // nullary handler is also accepted.
  template <class T, class F = NoHandler>
  Select& Recv(const Chan<T>& ch, F on_recv = {}) {
    auto c = std::make_unique<detail::RecvCase<T>>(detail::ChanAccess::State(ch));
    auto* raw = c.get();
    Add(Kind::kChan, std::move(c), detail::ChanAccess::Shared(ch),
        [raw, f = std::move(on_recv)]() mutable {
          if constexpr (std::is_invocable_v<F&, std::optional<T>>) {
            f(raw->Take());
          } else {
            raw->Take();
            f();
          }
        });
    return *this;
  }

  // Offers value to ch. on_sent() runs when delivered; on_sent(bool sent) runs in both cases
  // (false: ch was closed). The value is dropped if another case fires.
  template <class T, class F = NoHandler>
  Select& Send(const Chan<T>& ch, T value, F on_sent = {}) {
    auto c = std::make_unique<detail::SendCase<T>>(std::in_place, detail::ChanAccess::State(ch),
                                                   std::move(value));
    auto* raw = c.get();
    Add(Kind::kSend, std::move(c), detail::ChanAccess::Shared(ch),
        [raw, f = std::move(on_sent)]() mutable {
          if constexpr (std::is_invocable_v<F&, bool>) {
            f(raw->Sent());
          } else if (raw->Sent()) {
            f();
          }
        });
    return *this;
  }

  // Fires when ctx is done.
  template <class F = NoHandler>
  Select& Done(const Context& ctx, F on_done = {}) {
    return Recv(ctx.Done(),
                [f = std::move(on_done)](std::optional<std::monostate>) mutable { f(); });
  }

  // Fires on the timer's tick; the handler may take the TimePoint.
  template <class F = NoHandler>
  Select& Timer(const core::Timer& timer, F on_fire = {}) {
    return Tick(timer.C(), std::move(on_fire));
  }
  template <class F = NoHandler>
  Select& Ticker(const core::Ticker& ticker, F on_tick = {}) {
    return Tick(ticker.C(), std::move(on_tick));
  }

  // Fires timeout after Run() starts, unless a channel case fires first.
  template <class F = NoHandler>
  Select& After(std::chrono::steady_clock::duration timeout, F on_timeout = {}) {
    Add(Kind::kAfter, nullptr, nullptr, std::move(on_timeout)).after = timeout;
    return *this;
  }
  template <class F = NoHandler>
  Select& Deadline(std::chrono::steady_clock::time_point deadline, F on_timeout = {}) {
    Add(Kind::kDeadline, nullptr, nullptr, std::move(on_timeout)).deadline = deadline;
    return *this;
  }

  // Fires when nothing else is ready at once. A later Default replaces an earlier one.
  template <class F = NoHandler>
  Select& Default(F on_default = {}) {
    Add(Kind::kDefault, nullptr, nullptr, std::move(on_default));
    return *this;
  }

  // Switches the case added last on (true) or off (false).
  Select& If(bool enabled);
  // Switches case index (the number Run returns for it) on or off for later runs, e.g. a
  // receive whose channel was found closed. Out-of-range indexes are ignored.
  Select& Enable(int index, bool enabled);

  // Waits for one case, runs its handler and returns its index.
  int Run();

 private:
  enum class Kind { kChan, kSend, kAfter, kDeadline, kDefault };
  struct Entry {
    Kind kind;
    std::unique_ptr<detail::SelectCase> op;
    std::shared_ptr<void> keep;  // keeps the channel alive
    std::move_only_function<void()> handler;
    std::chrono::steady_clock::duration after{};
    std::chrono::steady_clock::time_point deadline{};
    bool enabled = true;
    bool spent = false;  // a Send that delivered
  };

  template <class F>
  Select& Tick(const Chan<std::chrono::steady_clock::time_point>& ch, F f) {
    return Recv(ch,
                [f = std::move(f)](std::optional<std::chrono::steady_clock::time_point> t) mutable {
                  if constexpr (std::is_invocable_v<F&, std::chrono::steady_clock::time_point>) {
                    f(t.value_or(std::chrono::steady_clock::now()));
                  } else {
                    f();
                  }
                });
  }

  Entry& Add(Kind kind, std::unique_ptr<detail::SelectCase> op, std::shared_ptr<void> keep,
             std::move_only_function<void()> handler);

  std::vector<Entry> entries_;
  // Scratch space reused by Run().
  std::vector<detail::SelectCase*> live_;
  std::vector<int> live_index_;
};

}  // namespace movra::core
