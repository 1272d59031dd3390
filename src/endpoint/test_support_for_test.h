// Helpers shared by the session tests: a recording sink and waits on a Manager's state.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "endpoint/manager.h"

namespace movra::endpoint {

// Records every event and wakes waiters on each one.
class Recorder {
 public:
  EventSink Sink() {
    return [this](Event event) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(event));
      cv_.notify_all();
    };
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  // Waits (at most 10 s) until pred holds for the manager's snapshot.
  bool WaitFor(Manager& manager, const std::function<bool(const Snapshot&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return pred(manager.Snapshot()); });
  }
  // Waits (at most 10 s) until an event for which pred holds has been recorded.
  bool WaitForEvent(const std::function<bool(const Event&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return std::any_of(events_.begin(), events_.end(), pred); });
  }
  bool WaitStatus(Manager& manager, std::string_view status) {
    return WaitFor(manager, [&](const Snapshot& s) { return s.Status == status; });
  }
  // Waits for the run to end (idle or failed after it started).
  bool WaitEnded(Manager& manager) {
    return WaitFor(manager, [](const Snapshot& s) {
      return s.Status == kStatusIdle || s.Status == kStatusFailed;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// The sharing adapter of the session tests.
inline constexpr std::string_view kTestGUID = "{0A0B0C0D-1111-2222-3333-444455556666}";

inline Interface TestEthernet(std::vector<std::string> ipv4) {
  Interface eth;
  eth.GUID = std::string(kTestGUID);
  eth.Name = "eth-test";
  eth.Connected = true;
  eth.CanBridge = true;
  eth.IPv4 = std::move(ipv4);
  return eth;
}

inline size_t CountLog(const Snapshot& s, std::string_view line) {
  size_t n = 0;
  for (const auto& entry : s.Logs) n += entry.Message == line ? 1 : 0;
  return n;
}

inline bool HasLog(const Snapshot& s, std::string_view line) {
  for (const auto& entry : s.Logs) {
    if (entry.Message == line) return true;
  }
  return false;
}

inline std::string LastLog(const Snapshot& s) {
  return s.Logs.empty() ? std::string() : s.Logs.back().Message;
}

// A Manager's timings for tests: short waits, same logic.
inline Timings FastTimings() {
  Timings t;
  t.dial = std::chrono::seconds(5);
  t.exchange = std::chrono::seconds(5);
  t.stop_grace = std::chrono::milliseconds(500);
  t.release = std::chrono::seconds(1);
  t.first_backoff = std::chrono::milliseconds(10);
  t.max_backoff = std::chrono::milliseconds(40);
  t.log_interval = std::chrono::milliseconds(0);
  t.statistics = std::chrono::milliseconds(50);
  return t;
}

}  // namespace movra::endpoint
