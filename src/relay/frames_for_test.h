// Test helpers: Ethernet frames built byte by byte (MAC addresses, VLAN tags, an IPv4 header).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "protocol/protocol.h"

namespace movra::relay::testing {

using MAC = std::array<uint8_t, 6>;

inline constexpr MAC kBroadcastMAC = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
inline constexpr uint16_t kTypeIPv4 = 0x0800;
inline constexpr uint16_t kTypeARP = 0x0806;
inline constexpr uint16_t kTypeIPv6 = 0x86DD;
inline constexpr uint16_t kTypeVLAN = 0x8100;
inline constexpr uint16_t kTypeQinQ = 0x88A8;

inline uint32_t IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

// A frame under construction: destination and source, then tags and a payload.
class FrameBuilder {
 public:
  FrameBuilder(const MAC& dst, const MAC& src) {
    bytes_.insert(bytes_.end(), dst.begin(), dst.end());
    bytes_.insert(bytes_.end(), src.begin(), src.end());
  }
  FrameBuilder& Type(uint16_t type) {
    bytes_.push_back(static_cast<uint8_t>(type >> 8));
    bytes_.push_back(static_cast<uint8_t>(type));
    return *this;
  }
  // A VLAN tag (type, then its ID) whose inner type follows with the next Type.
  FrameBuilder& Tag(uint16_t tpid, uint16_t vid = 7) {
    Type(tpid);
    bytes_.push_back(static_cast<uint8_t>(vid >> 8));
    bytes_.push_back(static_cast<uint8_t>(vid));
    return *this;
  }
  // An IPv4 header (type 0x0800 must come first) to dst, with the given header-length nibble and
  // total length (0: header plus payload), followed by payload bytes.
  FrameBuilder& IPv4Packet(uint32_t dst, size_t payload = 8, uint8_t ihl = 5, uint16_t total = 0,
                           uint8_t version = 4) {
    const size_t header = 20;
    std::vector<uint8_t> ip(header + payload, 0);
    ip[0] = static_cast<uint8_t>((version << 4) | ihl);
    const uint16_t length = total != 0 ? total : static_cast<uint16_t>(header + payload);
    ip[2] = static_cast<uint8_t>(length >> 8);
    ip[3] = static_cast<uint8_t>(length);
    ip[8] = 64;
    ip[9] = 17;
    ip[12] = 169;
    ip[13] = 254;
    ip[14] = 0;
    ip[15] = 1;
    for (int i = 0; i < 4; ++i) ip[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
    bytes_.insert(bytes_.end(), ip.begin(), ip.end());
    return *this;
  }
  FrameBuilder& Bytes(size_t n, uint8_t fill = 0) {
    bytes_.insert(bytes_.end(), n, fill);
    return *this;
  }
  // Pads to at least n bytes.
  FrameBuilder& PadTo(size_t n) {
    if (bytes_.size() < n) bytes_.resize(n, 0);
    return *this;
  }
  std::vector<uint8_t> Vector() const { return bytes_; }
  protocol::FrameBuffer Buffer() const { return protocol::FrameBuffer::Copy(bytes_); }
  protocol::Message Message() const {
    protocol::Message m;
    m.Kind = protocol::kKindFrame;
    m.Frame = Buffer();
    return m;
  }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace movra::relay::testing
