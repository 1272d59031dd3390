// A session path's traffic speeds, recomputed from its byte counters at each measurement. Plain
// values and pure functions; the caller guards them (the service mutex).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace movra::workspace {

struct TrafficRate {
  uint64_t lastRX = 0;
  uint64_t lastTX = 0;
  std::optional<std::chrono::steady_clock::time_point> lastMeasure;  // none before the first
  uint64_t uploadSpeed = 0;  // bytes per second over the last interval
  uint64_t downloadSpeed = 0;

  bool operator==(const TrafficRate&) const = default;
};

// One measurement at `now` of the counters `received` and `sent`: the speeds become the bytes
// per second since the previous measurement, truncated; the first one only records. Two
// measurements within one clock tick leave the speeds as they were, since no rate is defined
// over no time; counters that went back (a new count) give 0 for that direction.
void MeasureTraffic(TrafficRate& rate, uint64_t received, uint64_t sent,
                    std::chrono::steady_clock::time_point now);

}  // namespace movra::workspace
