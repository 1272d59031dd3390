// Feeds arbitrary frames to the TCP segment reader and, both ways, to a tracker with one member
// at the addresses the input names.
#include <cstddef>
#include <cstdint>
#include <span>

#include "endpoint/tcp_tracker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace movra::endpoint;
  const std::span<const uint8_t> frame(data, size);
  static TCPConnectionTracker tracker = [] {
    TCPConnectionTracker t;
    t.UpdateMembers({movra::protocol::Member{"m", "10.0.0.2", "02:00:00:00:00:02",
                                             std::string(movra::protocol::kMemberOnline),
                                             std::nullopt}});
    return t;
  }();
  static movra::core::TimePoint now{};
  now += std::chrono::seconds(1);
  const auto segment = ReadObservedTCP(frame);
  if (segment && segment->payload > size) __builtin_trap();
  tracker.Observe(frame, true, (size & 1) != 0, now);
  tracker.Observe(frame, false, false, now);
  if (tracker.FlowCount() > TCPConnectionTracker::kMaxFlows) __builtin_trap();
  (void)tracker.Snapshot(now);
  return 0;
}
