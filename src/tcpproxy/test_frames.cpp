/*
 * Writes and parses Ethernet frames byte by byte at fixed offsets, with multi-byte fields in
 * big-endian order. The builders start from zeroed buffers, so a field not written is zero, and
 * checksums go in after the bytes they cover. The reader checks lengths but not checksums.
 */
#include "tcpproxy/test_frames.h"

#include <cstring>

namespace movra::tcpproxy::testing {
namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, uint16_t(v >> 16));
  Put16(p + 2, uint16_t(v));
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) << 16 | Get16(p + 2); }

// An odd last byte counts as the high half of a word: 01 02 03 gives 0x0102 + 0x0300 = 0x0402.
// Passing sum continues an earlier block, which must have had an even length.
uint32_t Sum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += Get16(p + i);
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  return sum;
}
// Adds the carries back in, then inverts: 0x12345 becomes 0x2346, and the result is 0xdcb9.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

}  // namespace

std::vector<uint8_t> TCPFrame(const Segment& s) {
  // total leaves out the padding: 4 payload bytes and 6 of padding give total 44 in a 64-byte
  // frame. It must fit 16 bits, so the payload may have at most 65495 bytes.
  const size_t tcp_len = 20 + s.payload.size(), total = 20 + tcp_len;
  std::vector<uint8_t> f(14 + total + s.padding);
  std::memcpy(f.data(), s.eth_dst.data(), 6);
  std::memcpy(f.data() + 6, s.eth_src.data(), 6);
  Put16(f.data() + 12, 0x0800);
  uint8_t* ip = f.data() + 14;
  ip[0] = 0x45;
  Put16(ip + 2, uint16_t(total));
  Put16(ip + 6, s.fragment);
  ip[8] = 64;
  ip[9] = 6;
  std::memcpy(ip + 12, s.src.data(), 4);
  std::memcpy(ip + 16, s.dst.data(), 4);
  Put16(ip + 10, Fold(Sum(ip, 20)));
  uint8_t* tcp = ip + 20;
  Put16(tcp, s.sport);
  Put16(tcp + 2, s.dport);
  Put32(tcp + 4, s.seq);
  Put32(tcp + 8, s.ack);
  tcp[12] = 5 << 4;
  tcp[13] = s.flags;
  Put16(tcp + 14, 65535);
  if (!s.payload.empty()) std::memcpy(tcp + 20, s.payload.data(), s.payload.size());
  // The TCP checksum also covers a pudo header: both addresses, protocol 6 and the TCP length.
  uint32_t pseudo = Sum(ip + 12, 8) + 6 + uint32_t(tcp_len);
  Put16(tcp + 16, Fold(Sum(tcp, tcp_len, pseudo)));
  return f;
}

std::vector<uint8_t> ARPRequest(const MAC& eth_src, const MAC& eth_dst, const MAC& sender_mac,
                                const IPv4& sender, const IPv4& target) {
  std::vector<uint8_t> f(60);  // padded like a real wire frame
  std::memcpy(f.data(), eth_dst.data(), 6);
  std::memcpy(f.data() + 6, eth_src.data(), 6);
  Put16(f.data() + 12, 0x0806);
  uint8_t* a = f.data() + 14;
  Put16(a, 1);
  Put16(a + 2, 0x0800);
  a[4] = 6;
  a[5] = 4;
  Put16(a + 6, 1);
  std::memcpy(a + 8, sender_mac.data(), 6);
  std::memcpy(a + 14, sender.data(), 4);
  // The target MAC at a + 18 stays zero, being what the request asks for.
  std::memcpy(a + 24, target.data(), 4);
  return f;
}

std::optional<Segment> ReadTCPFrame(std::span<const uint8_t> f) {
  if (f.size() < 54 || Get16(f.data() + 12) != 0x0800) return std::nullopt;
  const uint8_t* ip = f.data() + 14;
  const size_t ihl = (ip[0] & 0x0f) * 4u, total = Get16(ip + 2);
  // Bytes after total are allowed as Ethernet padding; a total beyond the frame is not.
  if (ip[9] != 6 || total > f.size() - 14 || total < ihl + 20) return std::nullopt;
  const uint8_t* tcp = ip + ihl;
  const size_t off = (tcp[12] >> 4) * 4u;
  if (ihl + off > total) return std::nullopt;
  Segment s;
  std::memcpy(s.eth_dst.data(), f.data(), 6);
  std::memcpy(s.eth_src.data(), f.data() + 6, 6);
  std::memcpy(s.src.data(), ip + 12, 4);
  std::memcpy(s.dst.data(), ip + 16, 4);
  s.sport = Get16(tcp);
  s.dport = Get16(tcp + 2);
  s.seq = Get32(tcp + 4);
  s.ack = Get32(tcp + 8);
  s.flags = tcp[13];
  // Starts after any TCP options and ends at the IP total, so padding never shows up as payload.
  s.payload.assign(tcp + off, ip + total);
  s.fragment = Get16(ip + 6);
  return s;
}

}  // namespace movra::tcpproxy::testing
