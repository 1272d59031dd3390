// Process-wide counts of frames lost on the Ethernet road, one per place where a frame can be
// dropped without anyone being told: a full queue, a full ring, a frame the device cannot take.
//
// Every place adds to its own counter with CountDrop (one relaxed atomic add, no lock), so the
// hot paths stay cheap and a drop is never uncounted. The counts only grow; they are process
// totals (a share and its sessions run in one process), read as a whole with Drops().
//
// Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace movra::core {

enum class DropPoint : uint8_t {
  kCaptureRing,     // the kernel's capture ring was full (libpcap's drop counts)
  kCaptureSkipped,  // captured cut short or outside 14..65,535 bytes: not a whole frame
  kSegmenter,       // a merged frame that cannot be cut back into wire frames (not TCP)
  kFromDevice,      // the queue from the device to the forwarding loop was full
  kToDevice,        // the queue from the forwarding loop to the device was full
  kDeviceWrite,     // the adapter refused an injected frame (no buffer space, above the MTU)
  kRelayFrames,     // a relay peer had no free frame place (its writer is behind)
  kTAP,             // the TAP link dropped frames on their way to the program, or a short read
  kCount,
};

inline constexpr size_t kDropPoints = static_cast<size_t>(DropPoint::kCount);

// The counts, indexed by DropPoint.
struct DropCounts {
  std::array<uint64_t, kDropPoints> at{};
  uint64_t operator[](DropPoint p) const { return at[static_cast<size_t>(p)]; }
  uint64_t Total() const;
  bool operator==(const DropCounts&) const = default;
};

// The JSON key of each point ("captureRing", ...).
std::string_view DropPointName(DropPoint point);

void CountDrop(DropPoint point, uint64_t n = 1);
DropCounts Drops();

}  // namespace movra::core
