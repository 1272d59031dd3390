#include "core/drops.h"

#include <atomic>

namespace movra::core {

namespace {

// Each counter on its own cache line: the capture reader, the device writer and the relay's
// peers add from different threads.
struct alignas(64) Counter {
  std::atomic<uint64_t> value{0};
};

std::array<Counter, kDropPoints>& Counters() {
  static std::array<Counter, kDropPoints> counters;
  return counters;
}

constexpr std::array<std::string_view, kDropPoints> kNames = {
    "captureRing", "captureSkipped", "segmenter",   "fromDevice",
    "toDevice",    "deviceWrite",    "relayFrames", "tap",
};

}  // namespace

uint64_t DropCounts::Total() const {
  uint64_t total = 0;
  for (uint64_t n : at) total += n;
  return total;
}

std::string_view DropPointName(DropPoint point) { return kNames[static_cast<size_t>(point)]; }

void CountDrop(DropPoint point, uint64_t n) {
  if (n == 0) return;
  Counters()[static_cast<size_t>(point)].value.fetch_add(n, std::memory_order_relaxed);
}

DropCounts Drops() {
  DropCounts out;
  auto& counters = Counters();
  for (size_t i = 0; i < kDropPoints; ++i) {
    out.at[i] = counters[i].value.load(std::memory_order_relaxed);
  }
  return out;
}

}  // namespace movra::core
