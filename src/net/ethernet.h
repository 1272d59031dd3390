// Reading Ethernet frames: big-endian fields, the EtherTypes the program looks at, and the walk
// past VLAN tags to the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace movra::net {

inline constexpr uint16_t kEtherTypeIPv4 = 0x0800;
inline constexpr uint16_t kEtherTypeARP = 0x0806;
inline constexpr uint16_t kEtherTypeVLAN = 0x8100;  // 802.1Q
inline constexpr uint16_t kEtherTypeQinQ = 0x88A8;  // 802.1ad
inline constexpr size_t kEthernetHeader = 14;
inline constexpr size_t kVLANTag = 4;
inline constexpr size_t kIPv4MinHeader = 20;

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The EtherType behind any number of VLAN tags, and the offset of its payload.
struct EtherPayload {
  uint16_t type = 0;
  size_t offset = 0;
};

// Nothing when the frame is shorter than its header or a tag is cut off.
inline std::optional<EtherPayload> SkipVLANTags(std::span<const uint8_t> frame) noexcept {
  if (frame.size() < kEthernetHeader) return std::nullopt;
  EtherPayload out{Be16(frame.data() + 12), kEthernetHeader};
  while (out.type == kEtherTypeVLAN || out.type == kEtherTypeQinQ) {
    if (frame.size() - out.offset < kVLANTag) return std::nullopt;
    out.type = Be16(frame.data() + out.offset + 2);
    out.offset += kVLANTag;
  }
  return out;
}

}  // namespace movra::net
