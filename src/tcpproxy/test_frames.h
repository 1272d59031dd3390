// Test helper: crafted Ethernet frames (TCP over IPv4 with valid checksums, ARP requests) and a
// reader for the TCP frames that the terminator sends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tcpproxy/tcpproxy.h"

namespace movra::tcpproxy::testing {

inline constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kPSH = 0x08, kACK = 0x10;

struct Segment {
  MAC eth_src{}, eth_dst{};
  IPv4 src{}, dst{};
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  std::vector<uint8_t> payload;
  uint16_t fragment = 0x4000;  // flags and offset word: don't fragment
  size_t padding = 0;          // Ethernet padding after the packet
};

std::vector<uint8_t> TCPFrame(const Segment& s);
std::vector<uint8_t> ARPRequest(const MAC& eth_src, const MAC& eth_dst, const MAC& sender_mac,
                                const IPv4& sender, const IPv4& target);
// The TCP segment of an IPv4 frame (addresses, ports, numbers, flags, payload), if it is one.
std::optional<Segment> ReadTCPFrame(std::span<const uint8_t> frame);

}  // namespace movra::tcpproxy::testing
