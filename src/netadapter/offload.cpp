#include "netadapter/offload.h"

#include <algorithm>
#include <cstring>

namespace movra::netadapter {

namespace {

constexpr size_t kEthHeader = 14;
constexpr size_t kDefaultMTU = 1500;
constexpr size_t kMinMTU = 576;
constexpr uint16_t kTypeIPv4 = 0x0800;
constexpr uint16_t kTypeIPv6 = 0x86dd;
constexpr uint16_t kTypeVLAN = 0x8100;
constexpr uint16_t kTypeQinQ = 0x88a8;
constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;
constexpr uint8_t kTCPFin = 0x01;
constexpr uint8_t kTCPPsh = 0x08;
constexpr uint8_t kTCPCwr = 0x80;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

// Where the layers of an IP frame start, as far as the mending needs them.
struct Layout {
  bool ipv6 = false;
  size_t l3 = 0;      // offset of the IP header
  size_t l3_len = 0;  // IP header length (IPv6: the fixed header; no extension headers)
  size_t ip_len = 0;  // IP packet length (header included), as the header says
  uint8_t proto = 0;  // TCP, UDP or other
  bool fragment = false;
  size_t l4() const { return l3 + l3_len; }
  size_t l4_len() const { return ip_len - l3_len; }
};

// False when frame is not IP, or its IP header is cut short or inconsistent.
bool Parse(std::span<const uint8_t> frame, Layout& out, bool& is_ip) {
  is_ip = false;
  if (frame.size() < kEthHeader) return false;
  size_t l3 = kEthHeader;
  uint16_t type = Get16(&frame[12]);
  for (int tags = 0; (type == kTypeVLAN || type == kTypeQinQ) && tags < 2; ++tags) {
    if (frame.size() < l3 + 4) return false;
    type = Get16(&frame[l3 + 2]);
    l3 += 4;
  }
  if (type != kTypeIPv4 && type != kTypeIPv6) return false;
  is_ip = true;
  const uint8_t* ip = frame.data() + l3;
  const size_t room = frame.size() - l3;
  out.l3 = l3;
  if (type == kTypeIPv4) {
    if (room < 20 || (ip[0] >> 4) != 4) return false;
    out.l3_len = size_t{ip[0] & 0x0fu} * 4;
    out.ip_len = Get16(ip + 2);
    if (out.l3_len < 20 || out.ip_len < out.l3_len || out.ip_len > room) return false;
    out.proto = ip[9];
    out.fragment = (Get16(ip + 6) & 0x3fff) != 0;  // MF or an offset
    return true;
  }
  if (room < 40 || (ip[0] >> 4) != 6) return false;
  out.ipv6 = true;
  out.l3_len = 40;
  out.ip_len = 40 + size_t{Get16(ip + 4)};
  if (out.ip_len > room) return false;
  out.proto = ip[6];
  return true;
}

// The pseudo-header sum of an L4 packet of l4_len bytes.
uint32_t PseudoSum(const uint8_t* frame, const Layout& layout, size_t l4_len) {
  const uint8_t* ip = frame + layout.l3;
  uint32_t sum = layout.proto;
  if (layout.ipv6) {
    sum = ChecksumAdd({ip + 8, 32}, sum);
    sum += static_cast<uint32_t>(l4_len >> 16) + static_cast<uint32_t>(l4_len & 0xffff);
  } else {
    sum = ChecksumAdd({ip + 12, 8}, sum);
    sum += static_cast<uint32_t>(l4_len);
  }
  return sum;
}

size_t ChecksumField(uint8_t proto) { return proto == kProtoTCP ? 16 : 6; }

// Writes the full L4 checksum of the packet at l4 (l4_len bytes) into its field.
void FillL4Checksum(uint8_t* frame, const Layout& layout, size_t l4, size_t l4_len) {
  uint8_t* field = frame + l4 + ChecksumField(layout.proto);
  Put16(field, 0);
  uint32_t sum = ChecksumAdd({frame + l4, l4_len}, PseudoSum(frame, layout, l4_len));
  uint16_t check = static_cast<uint16_t>(~ChecksumFold(sum));
  if (check == 0 && layout.proto == kProtoUDP) check = 0xffff;  // 0 means "none" for UDP
  Put16(field, check);
}

void FillIPv4Checksum(uint8_t* ip, size_t header_len) {
  Put16(ip + 10, 0);
  Put16(ip + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({ip, header_len}, 0))));
}

// A checksum that the hardware was still to fill holds the folded pseudo-header sum. A complete
// checksum that happens to hold the same value is recomputed to itself, so the test is safe.
bool PartialChecksum(const uint8_t* frame, const Layout& layout) {
  const size_t min_header = layout.proto == kProtoTCP ? 20 : 8;
  if (layout.l4_len() < min_header) return false;
  uint16_t field = Get16(frame + layout.l4() + ChecksumField(layout.proto));
  if (layout.proto == kProtoUDP && field == 0 && !layout.ipv6) return false;  // no checksum
  return field == ChecksumFold(PseudoSum(frame, layout, layout.l4_len()));
}

// Cuts a TCP packet above the MTU into segments of at most mtu bytes of IP each.
size_t Segment(const std::vector<uint8_t>& frame, const Layout& layout, size_t mtu,
               std::vector<std::vector<uint8_t>>& out) {
  const size_t l4 = layout.l4();
  const size_t tcp_len = static_cast<size_t>(frame[l4 + 12] >> 4) * 4;
  if (tcp_len < 20 || tcp_len > layout.l4_len() || layout.l3_len + tcp_len >= mtu) return 0;
  const size_t headers = l4 + tcp_len;
  const size_t mss = mtu - layout.l3_len - tcp_len;
  const size_t payload = layout.l4_len() - tcp_len;
  const uint32_t seq = Get32(&frame[l4 + 4]);
  const uint16_t ip_id = layout.ipv6 ? 0 : Get16(&frame[layout.l3 + 4]);
  const uint8_t flags = frame[l4 + 13];
  size_t made = 0;
  for (size_t offset = 0; offset < payload; offset += mss, ++made) {
    const size_t chunk = std::min(mss, payload - offset);
    std::vector<uint8_t> seg(headers + chunk);
    std::memcpy(seg.data(), frame.data(), headers);
    std::memcpy(seg.data() + headers, frame.data() + headers + offset, chunk);
    uint8_t* ip = seg.data() + layout.l3;
    if (layout.ipv6) {
      Put16(ip + 4, static_cast<uint16_t>(tcp_len + chunk));
    } else {
      Put16(ip + 2, static_cast<uint16_t>(layout.l3_len + tcp_len + chunk));
      Put16(ip + 4, static_cast<uint16_t>(ip_id + made));  // as the sender's TSO numbers them
      FillIPv4Checksum(ip, layout.l3_len);
    }
    uint8_t* tcp = seg.data() + l4;
    Put32(tcp + 4, seq + static_cast<uint32_t>(offset));
    uint8_t f = flags;
    if (offset + chunk < payload) f &= static_cast<uint8_t>(~(kTCPFin | kTCPPsh));
    if (offset != 0) f &= static_cast<uint8_t>(~kTCPCwr);
    tcp[13] = f;
    FillL4Checksum(seg.data(), layout, l4, tcp_len + chunk);
    out.push_back(std::move(seg));
  }
  return made;
}

}  // namespace

uint32_t ChecksumAdd(std::span<const uint8_t> data, uint32_t sum) {
  // Words are added in memory order and the result turned to network order at the end: the
  // one's-complement sum does not depend on the byte order (RFC 1071, 2.(B)).
  uint64_t acc = 0;
  const uint8_t* p = data.data();
  size_t n = data.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    acc += (w & 0xffffffffu) + (w >> 32);
  }
  for (; n >= 2; p += 2, n -= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
  }
  if (n == 1) {
    uint16_t w = 0;
    std::memcpy(&w, p, 1);  // the odd byte is the high byte of a zero-padded word
    acc += w;
  }
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  const uint16_t native = static_cast<uint16_t>(acc);
  uint8_t bytes[2];
  std::memcpy(bytes, &native, 2);
  uint64_t total = uint64_t{sum} + Get16(bytes);
  while (total >> 32) total = (total & 0xffffffffu) + (total >> 32);
  return static_cast<uint32_t>(total);
}

uint16_t ChecksumFold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

size_t WireFrames(std::vector<uint8_t> frame, size_t mtu, std::vector<std::vector<uint8_t>>& out,
                  WireFrameCounts* counts) {
  WireFrameCounts ignored;
  WireFrameCounts& count = counts != nullptr ? *counts : ignored;
  if (mtu < kMinMTU) mtu = kDefaultMTU;
  Layout layout;
  bool is_ip = false;
  const bool parsed = Parse(frame, layout, is_ip);
  const bool l4_known =
      parsed && !layout.fragment && (layout.proto == kProtoTCP || layout.proto == kProtoUDP);
  if (is_ip && parsed && layout.ip_len > mtu) {
    if (layout.proto == kProtoTCP && l4_known && layout.l4_len() >= 20) {
      if (PartialChecksum(frame.data(), layout)) ++count.completed;
      size_t made = Segment(frame, layout, mtu, out);
      if (made > 0) {
        ++count.segmented;
        return made;
      }
    }
    ++count.dropped;
    return 0;
  }
  if (is_ip && !parsed && frame.size() - kEthHeader > mtu + 8) {
    // An IP frame above the MTU whose header cannot be read cannot be cut either.
    ++count.dropped;
    return 0;
  }
  if (l4_known && PartialChecksum(frame.data(), layout)) {
    FillL4Checksum(frame.data(), layout, layout.l4(), layout.l4_len());
    ++count.completed;
  }
  out.push_back(std::move(frame));
  return 1;
}

}  // namespace movra::netadapter
