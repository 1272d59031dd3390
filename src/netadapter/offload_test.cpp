// The wire form of captured frames: merged TCP packets cut into MTU-sized segments with full
// checksums, partial checksums completed, everything else left as it was.
#include "netadapter/offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace movra::netadapter {
namespace {

using Frame = std::vector<uint8_t>;

uint16_t Get16(const Frame& f, size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); }
// Reads 32 bits in network order, high half first, so a result compares directly with a sequence
// number.
uint32_t Get32(const Frame& f, size_t at) {
  return uint32_t{Get16(f, at)} << 16 | Get16(f, at + 2);
}
void Put16(Frame& f, size_t at, uint16_t v) {
  f[at] = static_cast<uint8_t>(v >> 8);
  f[at + 1] = static_cast<uint8_t>(v);
}

// A plain one's-complement sum over big-endian words, independent of the code under test.
uint32_t NaiveSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  // The largest input here, 65535 bytes, gives 32768 words of at most 0xffff each, which stays
  // below 2^31, so the carries can wait for NaiveFold.
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  // An odd last byte counts as the high half of a word padded with zero. A range summed in parts
  // therefore needs an even length in every part but the last.
  if (n % 2) sum += uint32_t{p[n - 1]} << 8;
  return sum;
}
// Adds the carries back in until none is left: 0x1fffe becomes 0xfffe + 1 = 0xffff. A sum that is
// not zero never folds to zero.
uint16_t NaiveFold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// Describes a frame to Make and tells the checks where its headers lie. The defaults give TCP over
// IPv4 with 14 + 20 + 32 + 100 = 166 bytes. Headers and payload together must fit the 16-bit IP
// length.
struct Shape {
  bool ipv6 = false;
  uint8_t proto = 6;  // TCP or UDP
  size_t payload = 100;
  int vlan_tags = 0;
  uint8_t tcp_flags = 0x18;  // PSH|ACK
  // Must be a multiple of 4, at most 40, because the TCP header states its length in 32-bit words
  // in four bits.
  size_t tcp_options = 12;   // timestamps, as Linux sends them
};

size_t L3(const Shape& s) { return 14 + 4 * static_cast<size_t>(s.vlan_tags); }
size_t IPHeader(const Shape& s) { return s.ipv6 ? 40 : 20; }
size_t L4Header(const Shape& s) { return s.proto == 6 ? 20 + s.tcp_options : 8; }

// Reads the addresses out of the frame, so Make must have written the IP header first. The result
// stays unfolded, to be the starting sum for the L4 bytes.
uint32_t Pseudo(const Frame& f, const Shape& s, size_t l4_len) {
  const size_t l3 = L3(s);
  uint32_t sum = s.proto;
  if (s.ipv6) {
    sum = NaiveSum(&f[l3 + 8], 32, sum);
    // The IPv6 pseudo-header carries a 32-bit length, which is added as two 16-bit words.
    sum += static_cast<uint32_t>(l4_len >> 16) + (l4_len & 0xffff);
  } else {
    sum = NaiveSum(&f[l3 + 12], 8, sum);
    sum += static_cast<uint32_t>(l4_len);
  }
  return sum;
}

// A frame as the kernel hands it to a capture with the checksum still to be filled in (partial)
// or complete.
Frame Make(const Shape& s, bool partial) {
  const size_t l3 = L3(s), l4 = l3 + IPHeader(s), l4_len = L4Header(s) + s.payload;
  Frame f(l4 + l4_len, 0);
  for (int i = 0; i < 6; ++i) f[i] = static_cast<uint8_t>(0x02 + i), f[6 + i] = 0x0a;
  size_t type_at = 12;
  for (int t = 0; t < s.vlan_tags; ++t, type_at += 4) {
    Put16(f, type_at, 0x8100);
    Put16(f, type_at + 2, 7);  // VLAN ID
  }
  Put16(f, type_at, s.ipv6 ? 0x86dd : 0x0800);
  if (s.ipv6) {
    f[l3] = 0x60;
    Put16(f, l3 + 4, static_cast<uint16_t>(l4_len));
    f[l3 + 6] = s.proto;
    f[l3 + 7] = 64;
    f[l3 + 8] = 0xfe, f[l3 + 9] = 0x80, f[l3 + 23] = 1;
    f[l3 + 24] = 0xfe, f[l3 + 25] = 0x80, f[l3 + 39] = 2;
  } else {
    f[l3] = 0x45;
    Put16(f, l3 + 2, static_cast<uint16_t>(20 + l4_len));
    Put16(f, l3 + 4, 0x1234);
    Put16(f, l3 + 6, 0x4000);  // DF
    f[l3 + 8] = 64;
    f[l3 + 9] = s.proto;
    const uint8_t src[] = {169, 254, 100, 1}, dst[] = {169, 254, 100, 101};
    std::memcpy(&f[l3 + 12], src, 4);
    std::memcpy(&f[l3 + 16], dst, 4);
    // Has to come after every other IPv4 header field is set, and while the checksum field itself
    // still holds zero.
    Put16(f, l3 + 10, static_cast<uint16_t>(~NaiveFold(NaiveSum(&f[l3], 20))));
  }
  Put16(f, l4, 5201);
  Put16(f, l4 + 2, 40000);
  if (s.proto == 6) {
    Put16(f, l4 + 4, 0xfffe);  // a sequence number that wraps inside the packet
    // The low half lies 256 below a carry: with 1448-byte segments the second one starts at
    // 0xfffeff00 + 1448 = 0xffff04a8, so adding to the low 16 bits alone would show.
    Put16(f, l4 + 6, 0xff00);
    // The header length in words sits in the upper four bits: 20 + 12 bytes are 8 words, stored as
    // 0x80.
    f[l4 + 12] = static_cast<uint8_t>(((20 + s.tcp_options) / 4) << 4);
    f[l4 + 13] = s.tcp_flags;
    Put16(f, l4 + 14, 64240);
    for (size_t i = 0; i < s.tcp_options; ++i) f[l4 + 20 + i] = 1;  // NOPs
  } else {
    Put16(f, l4 + 4, static_cast<uint16_t>(l4_len));
  }
  // The pattern repeats every 256 bytes, and 1448 is no multiple of that, so full segments swapped
  // or shifted by one give different bytes.
  for (size_t i = 0; i < s.payload; ++i) f[l4 + L4Header(s) + i] = static_cast<uint8_t>(i * 7 + 3);
  const size_t field = l4 + (s.proto == 6 ? 16 : 6);
  const uint32_t pseudo = Pseudo(f, s, l4_len);
  if (partial) {
    // The pseudo-header sum is stored without complementing it; the complement belongs to the
    // finished checksum.
    Put16(f, field, NaiveFold(pseudo));
  } else {
    uint16_t check = static_cast<uint16_t>(~NaiveFold(NaiveSum(&f[l4], l4_len, pseudo)));
    // In UDP a zero field means that no checksum was made, so a computed zero is sent as 0xffff,
    // its equal in one's-complement arithmetic.
    Put16(f, field, check == 0 && s.proto == 17 ? 0xffff : check);
  }
  return f;
}

// The frame's IP and L4 checksums verify.
::testing::AssertionResult ChecksumsHold(const Frame& f, const Shape& s) {
  const size_t l3 = L3(s), l4 = l3 + IPHeader(s);
  size_t l4_len;
  if (s.ipv6) {
    l4_len = Get16(f, l3 + 4);
  } else {
    // Summed with its own checksum field included, an intact header folds to 0xffff.
    if (NaiveFold(NaiveSum(&f[l3], 20)) != 0xffff)
      return ::testing::AssertionFailure() << "IPv4 header checksum";
    l4_len = Get16(f, l3 + 2) - 20u;
  }
  // The length the IP header states must end exactly at the frame's end, which catches a segment
  // that kept the merged packet's length.
  if (l4 + l4_len != f.size()) return ::testing::AssertionFailure() << "length " << f.size();
  if (NaiveFold(NaiveSum(&f[l4], l4_len, Pseudo(f, s, l4_len))) != 0xffff)
    return ::testing::AssertionFailure() << "L4 checksum";
  return ::testing::AssertionSuccess();
}

TEST(WireFramesTest, ChecksumMatchesAPlainSum) {
  for (size_t n : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 1499, 1500, 65535}) {
    Frame data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 131 + 17);
    // The last start value makes the 32-bit sum overflow: with the single byte 0x11 the result is
    // 0x10f1, and a lost carry would give 0x10f0.
    for (uint32_t start : {0u, 0x1234u, 0xfffffff0u}) {
      uint64_t want = uint64_t{NaiveSum(data.data(), n)} + start;
      while (want >> 16) want = (want & 0xffff) + (want >> 16);
      // Compared after folding, since different unfolded sums can stand for the same checksum.
      EXPECT_EQ(ChecksumFold(ChecksumAdd(data, start)), want) << n << " " << start;
    }
  }
}

TEST(WireFramesTest, FramesWithinTheMTU) {
  const struct {
    std::string name;
    Shape shape;
    bool partial;
  } cases[] = {
      {"TCP/IPv4 partial", {}, true},
      {"TCP/IPv4 complete", {}, false},
      {"UDP/IPv4 partial", {.proto = 17}, true},
      {"UDP/IPv4 complete", {.proto = 17}, false},
      {"TCP/IPv6 partial", {.ipv6 = true}, true},
      {"UDP/IPv6 partial", {.ipv6 = true, .proto = 17}, true},
      {"TCP/IPv4 partial, VLAN", {.vlan_tags = 1}, true},
      {"TCP/IPv4 partial, two tags", {.vlan_tags = 2}, true},
      {"TCP/IPv4 partial, no payload", {.payload = 0, .tcp_flags = 0x10}, true},
      {"TCP/IPv4 complete, full MTU", {.payload = 1448}, false},
      {"UDP/IPv4 odd length", {.proto = 17, .payload = 333}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame in = Make(c.shape, c.partial);
    std::vector<Frame> out;
    WireFrameCounts counts;
    ASSERT_EQ(WireFrames(in, 1500, out, &counts), 1u);
    EXPECT_TRUE(ChecksumsHold(out[0], c.shape));
    // Make builds the expected frame from the same shape, so every byte outside the checksum is
    // compared too.
    EXPECT_EQ(out[0], Make(c.shape, false)) << "only the checksum field may change";
    EXPECT_EQ(counts.completed, c.partial ? 1u : 0u);
    EXPECT_EQ(counts.segmented, 0u);
  }
}

TEST(WireFramesTest, UDPWithoutChecksumStaysWithout) {
  Shape s{.proto = 17};
  Frame in = Make(s, false);
  // Zeroes the UDP checksum field, which over IPv4 says the sender made none; filling it in would
  // alter the frame.
  Put16(in, 14 + 20 + 6, 0);
  std::vector<Frame> out;
  ASSERT_EQ(WireFrames(in, 1500, out), 1u);
  EXPECT_EQ(out[0], in);
}

TEST(WireFramesTest, MergedTCPIsCutIntoSegments) {
  const struct {
    std::string name;
    Shape shape;
    size_t mtu;
    bool partial;
  } cases[] = {
      {"IPv4 GRO, 64 KB", {.payload = 65483}, 1500, true},
      {"IPv4 TSO, uneven tail", {.payload = 10000, .tcp_flags = 0x19}, 1500, true},
      {"IPv4 complete checksum", {.payload = 3000}, 1500, false},
      {"IPv4 jumbo MTU", {.payload = 30000}, 9000, true},
      {"IPv4 no options", {.payload = 5000, .tcp_options = 0}, 1500, true},
      {"IPv6", {.ipv6 = true, .payload = 20000}, 1500, true},
      {"IPv4 VLAN", {.payload = 4000, .vlan_tags = 1}, 1500, true},
      {"IPv4 CWR", {.payload = 4000, .tcp_flags = 0x90}, 1500, true},
      {"unknown MTU means 1500", {.payload = 4000}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Shape& s = c.shape;
    const Frame in = Make(s, c.partial);
    std::vector<Frame> out;
    WireFrameCounts counts;
    const size_t mtu = c.mtu == 0 ? 1500 : c.mtu;
    // The MTU covers the IP and TCP headers but not Ethernet or VLAN tags: 1500 - 20 - 32 = 1448
    // with the default options, 1428 over IPv6.
    const size_t mss = mtu - IPHeader(s) - L4Header(s);
    // Rounds up for a short tail: 10000 bytes at 1448 make six full segments and one of 1312,
    // seven in all.
    const size_t want = (s.payload + mss - 1) / mss;
    ASSERT_EQ(WireFrames(in, c.mtu, out, &counts), want);
    ASSERT_EQ(out.size(), want);
    // Counts the captured frame once, however many segments it became.
    EXPECT_EQ(counts.segmented, 1u);
    const size_t l3 = L3(s), l4 = l3 + IPHeader(s), data = l4 + L4Header(s);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      const Frame& seg = out[i];
      EXPECT_TRUE(ChecksumsHold(seg, s));
      EXPECT_LE(seg.size() - l3, mtu);
      EXPECT_TRUE(std::equal(seg.begin(), seg.begin() + 12, in.begin())) << "addresses";
      // Each segment's number advances by the payload before it, in 32-bit arithmetic that wraps
      // as TCP's does.
      EXPECT_EQ(Get32(seg, l4 + 4), Get32(in, l4 + 4) + static_cast<uint32_t>(i * mss));
      EXPECT_TRUE(std::equal(seg.begin() + l4 + 20, seg.begin() + data, in.begin() + l4 + 20))
          << "options";
      if (!s.ipv6) {
        // The ID rises by one per segment from the captured packet's own; IPv6 has no such field
        // in its fixed header.
        EXPECT_EQ(Get16(seg, l3 + 4), 0x1234 + i) << "IP ID";
      }
      const uint8_t flags = seg[l4 + 13];
      const bool last = i + 1 == out.size();
      EXPECT_EQ(flags & 0x09, last ? (s.tcp_flags & 0x09) : 0) << "FIN/PSH only on the last";
      EXPECT_EQ(flags & 0x80, i == 0 ? (s.tcp_flags & 0x80) : 0) << "CWR only on the first";
      EXPECT_EQ(flags & 0x10, s.tcp_flags & 0x10) << "ACK on every segment";
      joined.insert(joined.end(), seg.begin() + data, seg.end());
    }
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), in.begin() + data, in.end()))
        << "payload in order";
    EXPECT_EQ(joined.size(), s.payload);
  }
}

TEST(WireFramesTest, WhatCannotBeCut) {
  // A merged UDP send: its datagram borders are lost.
  {
    std::vector<Frame> out;
    WireFrameCounts counts;
    EXPECT_EQ(WireFrames(Make({.proto = 17, .payload = 8000}, true), 1500, out, &counts), 0u);
    EXPECT_EQ(counts.dropped, 1u);
  }
  // An IPv4 header that claims more than the frame holds, in a frame above the MTU.
  {
    Frame in = Make({.payload = 4000}, true);
    // The packet really has 20 + 32 + 4000 = 4052 bytes, so trusting the claimed 9000 would read
    // past the frame.
    Put16(in, 14 + 2, 9000);
    std::vector<Frame> out;
    EXPECT_EQ(WireFrames(in, 1500, out), 0u);
  }
  // A TCP header length below the minimum in a frame above the MTU.
  {
    Frame in = Make({.payload = 4000}, true);
    // A length of 4 words is 16 bytes, less than the fixed 20-byte TCP header.
    in[14 + 20 + 12] = 0x40;
    std::vector<Frame> out;
    EXPECT_EQ(WireFrames(in, 1500, out), 0u);
  }
  // A TCP header longer than its segment, within the MTU: passed as it is.
  {
    Frame tiny = Make({.payload = 0, .tcp_options = 0}, false);
    // Claims 15 words, or 60 bytes, where the segment holds 20. The checksum no longer matches
    // either, and must not be mended.
    tiny[14 + 20 + 12] = 0xf0;
    std::vector<Frame> out;
    ASSERT_EQ(WireFrames(tiny, 1500, out), 1u);
    EXPECT_EQ(out[0], tiny);
  }
  // Not IP: passed as it is, whatever its size.
  {
    Frame in(9000, 0x5a);
    // Neither the IPv4 nor the IPv6 type, so the MTU limit, which is for IP packets, does not
    // apply to these 9000 bytes.
    in[12] = 0x88, in[13] = 0xb5;
    std::vector<Frame> out;
    ASSERT_EQ(WireFrames(in, 1500, out), 1u);
    EXPECT_EQ(out[0], in);
  }
  // IPv4 fragments within the MTU are left alone (their checksum spans other fragments).
  {
    Frame in = Make({.proto = 17}, true);
    // Sets more-fragments with offset zero, so a UDP header is present and its field looks
    // partial, yet the rest of the datagram is elsewhere.
    Put16(in, 14 + 6, 0x2000);  // MF
    std::vector<Frame> out;
    ASSERT_EQ(WireFrames(in, 1500, out), 1u);
    EXPECT_EQ(out[0], in);
  }
  // A cut-short IP header within the MTU passes untouched.
  {
    Frame in = Make({}, true);
    // Leaves 10 of the 20 IPv4 header bytes, ending before the addresses that a pseudo-header sum
    // needs.
    in.resize(14 + 10);
    std::vector<Frame> out;
    ASSERT_EQ(WireFrames(in, 1500, out), 1u);
    EXPECT_EQ(out[0], in);
  }
}

}  // namespace
}  // namespace movra::netadapter
