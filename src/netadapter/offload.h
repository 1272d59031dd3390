// Captured frames made whole again before they leave the sharing host.
//
// A capture on Linux sees packets as the kernel holds them, not as they are on the wire: frames
// that receive offload (GRO/LRO) merged into one packet far above the link's MTU, the host's own
// TSO/GSO sends as one large packet, and TCP/UDP packets whose checksum the hardware was still to
// fill in (CHECKSUM_PARTIAL: the field holds only the pseudo-header sum). A member's stack would
// drop every such frame. WireFrames turns one captured frame into the frames the wire carried:
// a TCP packet above the MTU is cut into segments of at most the MTU, each with its own IP header
// and full checksums, and a partial TCP or UDP checksum is completed.
//
// The offloads are left on: the sharing host keeps its own throughput, and frames that a peer's
// kernel handed over unsegmented (a veth, a virtual switch) are mended too, which switching the
// capture adapter's offloads off would not do.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace movra::netadapter {

struct WireFrameCounts {
  uint64_t segmented = 0;  // merged TCP frames cut into segments
  uint64_t completed = 0;  // partial checksums completed (in frames as captured)
  uint64_t dropped = 0;    // merged frames that cannot be cut (not TCP): left out
};

// Appends to out the wire form of frame (frame itself, mended in place, when it needs no cutting)
// and counts what was done in counts (may be null). mtu is the link's MTU (the largest IP
// packet); below 576 means 1500. An IP frame above the MTU that is not a whole IPv4/IPv6 TCP
// packet with valid headers is dropped (a merged UDP send cannot be cut back into its datagrams);
// other frames pass as they are. Returns the number of frames appended.
size_t WireFrames(std::vector<uint8_t> frame, size_t mtu, std::vector<std::vector<uint8_t>>& out,
                  WireFrameCounts* counts = nullptr);

// The Internet checksum (RFC 1071) of data added to a running 32-bit sum; not folded.
uint32_t ChecksumAdd(std::span<const uint8_t> data, uint32_t sum);
// Folds a running sum to 16 bits (not complemented).
uint16_t ChecksumFold(uint32_t sum);

}  // namespace movra::netadapter
