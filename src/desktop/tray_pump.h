// The tray pump's coalescing: any number of tray-activity notifications that arrive while a
// refresh is queued on the main thread cause that one refresh, not one each. The pending flag is
// an atomic compare-and-set, so the pump's task and the main thread need no lock.
//
// Thread safety: Notify from any thread; the refresh runs on the loop's thread.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

#include "desktop/main_loop.h"

namespace movra::desktop {

class TrayPump {
 public:
  TrayPump(MainLoop& loop, std::function<void()> refresh)
      : loop_(loop), refresh_(std::move(refresh)) {}

  // Queues one refresh unless one is queued already. False when the loop has ended.
  bool Notify() {
    bool expected = false;
    if (!pending_.compare_exchange_strong(expected, true)) return true;
    const bool queued = loop_.Post([this] {
      pending_ = false;  // cleared first: a notification from now on queues the next refresh
      refresh_();
    });
    if (!queued) pending_ = false;
    return queued;
  }

 private:
  MainLoop& loop_;
  std::function<void()> refresh_;
  std::atomic<bool> pending_{false};
};

}  // namespace movra::desktop
