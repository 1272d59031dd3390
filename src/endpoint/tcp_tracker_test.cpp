/*
 * Checks the segment reader, the address check and the connection state machine with frames built
 * byte by byte. Frame describes a valid segment sent by the member, tests bend single fields of
 * it, and Build serialises the result. The TrackerTest fixture holds a tracker with one online
 * member and a clock that tests move by hand. Out and In feed segments from and toward that
 * member, and Status and Managed read the outcome back through Snapshot, which also removes
 * expired flows. FlowCount shows what is still in the table but hidden.
 */
#include "endpoint/tcp_tracker.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace movra::endpoint {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kFin = kTCPFin, kSyn = kTCPSyn, kRst = kTCPRst, kAck = kTCPAck;
// The tracker has no constant for this bit because it does not act on it; the tests set it to show
// that it passes through unharmed.
constexpr uint8_t kPsh = 0x08;

using MAC = std::array<uint8_t, 6>;

// Gives host order, as ObservedTCP does: IP(10, 0, 0, 2) is 0x0A000002. The casts come before the
// shifts because a uint8_t is promoted to int, where 198 << 24 would not fit.
constexpr uint32_t IP(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

// A crafted Ethernet frame carrying a TCP segment over IPv4; every field can be bent.
struct Frame {
  // The default MACs, addresses and ports describe a frame from the fixture's member to the remote
  // end. They have to agree with SetUp, or Observe ignores the frame.
  MAC dst_mac{0x02, 0, 0, 0, 0, 0x99};
  MAC src_mac{0x02, 0, 0, 0, 0, 0x02};
  std::vector<uint16_t> tags;  // TPIDs of VLAN tags, outermost first
  uint16_t ether_type = 0x0800;
  uint8_t version = 4;
  uint8_t ihl = 5;
  uint8_t protocol = 6;
  // Don't-fragment set and offset zero, which the reader accepts.
  uint16_t fragment = 0x4000;
  // Setting this lets the header disagree with the bytes that follow, for the length checks.
  std::optional<uint16_t> total;  // IPv4 total length; computed when absent
  uint32_t src = IP(10, 0, 0, 2), dst = IP(198, 51, 100, 7);
  uint16_t sport = 40000, dport = 443;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint8_t data_offset = 5;
  size_t payload = 0;
  size_t padding = 0;           // Ethernet padding after the packet
  std::optional<size_t> cut;    // keep only this many bytes

  // Writes the headers in network byte order and checks nothing, so that broken frames can be
  // made. The 20 fixed bytes of each header are written even when ihl or data_offset claims less:
  // ihl 4 still yields 20 bytes, but the header says 16 and the computed total is 36.
  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> f;
    auto put16 = [&](uint16_t v) {
      f.push_back(static_cast<uint8_t>(v >> 8));
      f.push_back(static_cast<uint8_t>(v));
    };
    auto put32 = [&](uint32_t v) {
      put16(static_cast<uint16_t>(v >> 16));
      put16(static_cast<uint16_t>(v));
    };
    f.insert(f.end(), dst_mac.begin(), dst_mac.end());
    f.insert(f.end(), src_mac.begin(), src_mac.end());
    for (uint16_t tpid : tags) {
      put16(tpid);
      put16(0x0064);  // TCI: VLAN 100
    }
    put16(ether_type);
    const size_t ip_header = size_t{ihl} * 4;
    const size_t tcp_header = size_t{data_offset} * 4;
    // The version and header length share the first byte: 4 and 5 give 0x4500, leaving the second
    // byte zero.
    put16(static_cast<uint16_t>((version << 12) | (ihl << 8)));
    // Padding is left out of the computed length, as on a real link. The defaults give 20 + 20 + 0
    // = 40.
    put16(total ? *total : static_cast<uint16_t>(ip_header + tcp_header + payload));
    put16(0x1234);  // identification
    put16(fragment);
    f.push_back(64);  // TTL
    f.push_back(protocol);
    put16(0);  // checksum: not looked at
    put32(src);
    put32(dst);
    for (size_t i = 20; i < ip_header; ++i) f.push_back(1);  // options: no-operation
    put16(sport);
    put16(dport);
    put32(seq);
    put32(ack);
    // The offset sits in the upper four bits, so 5 becomes 0x50.
    f.push_back(static_cast<uint8_t>(data_offset << 4));
    f.push_back(flags);
    put16(0xFFFF);  // window
    put16(0);       // checksum
    put16(0);       // urgent pointer
    // TCP options, again no-operation: data_offset 8 adds 12 bytes.
    for (size_t i = 20; i < tcp_header; ++i) f.push_back(1);
    f.insert(f.end(), payload, 0xAB);
    f.insert(f.end(), padding, 0);
    // Applied last, so the header keeps the length of the whole packet while the bytes are
    // missing. A cut beyond the end does nothing, where resize alone would add zeros.
    if (cut && *cut < f.size()) f.resize(*cut);
    return f;
  }
};

// --- ReadObservedTCP

TEST(ReadObservedTCPTest, ReadsTheSegment) {
  Frame f;
  f.flags = kAck | kPsh;
  // The four bytes of each number differ, so a wrong byte order or a mix-up of seq and ack would
  // show.
  f.seq = 0x01020304;
  f.ack = 0xA0B0C0D0;
  f.payload = 17;
  f.padding = 0;
  const auto frame = f.Build();
  const auto got = ReadObservedTCP(frame);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->src_ip, IP(10, 0, 0, 2));
  EXPECT_EQ(got->dst_ip, IP(198, 51, 100, 7));
  EXPECT_EQ(got->src_port, 40000);
  EXPECT_EQ(got->dst_port, 443);
  EXPECT_EQ(got->flags, kAck | kPsh);
  EXPECT_EQ(got->seq, 0x01020304u);
  EXPECT_EQ(got->ack, 0xA0B0C0D0u);
  EXPECT_EQ(got->payload, 17u);
}

// Each case bends a valid ACK segment and states whether the reader still accepts it. The payload
// is compared only for accepted frames and defaults to zero.
TEST(ReadObservedTCPTest, Cases) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*bend)(Frame&);
    bool tracked;
    uint32_t payload = 0;
  };
  const Case cases[] = {
      {"plain SYN", [](Frame& f) { f.flags = kSyn; }, true},
      {"SYN+FIN ignored", [](Frame& f) { f.flags = kSyn | kFin; }, false},
      {"SYN+RST ignored", [](Frame& f) { f.flags = kSyn | kRst; }, false},
      {"SYN+ACK", [](Frame& f) { f.flags = kSyn | kAck; }, true},
      {"FIN+ACK", [](Frame& f) { f.flags = kFin | kAck; }, true},
      {"RST+ACK", [](Frame& f) { f.flags = kRst | kAck; }, true},
      {"don't-fragment allowed", [](Frame& f) { f.fragment = 0x4000; }, true},
      {"no flags in fragment word", [](Frame& f) { f.fragment = 0; }, true},
      {"more-fragments ignored", [](Frame& f) { f.fragment = 0x2000; }, false},
      {"fragment offset ignored", [](Frame& f) { f.fragment = 0x4001; }, false},
      {"reserved flag bit allowed", [](Frame& f) { f.fragment = 0xC000; }, true},
      {"one 802.1Q tag", [](Frame& f) { f.tags = {0x8100}; }, true},
      {"802.1ad then 802.1Q", [](Frame& f) { f.tags = {0x88A8, 0x8100}; }, true},
      {"three tags", [](Frame& f) { f.tags = {0x88A8, 0x8100, 0x8100}; }, true},
      {"cut VLAN tag", [](Frame& f) { f.tags = {0x8100}; f.cut = 16; }, false},
      {"tag with nothing after", [](Frame& f) { f.tags = {0x8100}; f.cut = 18; }, false},
      {"not IPv4", [](Frame& f) { f.ether_type = 0x86DD; }, false},
      {"ARP", [](Frame& f) { f.ether_type = 0x0806; }, false},
      {"13 bytes", [](Frame& f) { f.cut = 13; }, false},
      {"Ethernet header only", [](Frame& f) { f.cut = 14; }, false},
      {"19 bytes of IPv4", [](Frame& f) { f.cut = 33; }, false},
      {"IPv4 header without TCP", [](Frame& f) { f.cut = 34; f.total = 20; }, false},
      {"version 6 in the header", [](Frame& f) { f.version = 6; }, false},
      {"UDP", [](Frame& f) { f.protocol = 17; }, false},
      {"IHL 4", [](Frame& f) { f.ihl = 4; }, false},
      {"IHL 0", [](Frame& f) { f.ihl = 0; }, false},
      {"IHL 6 with options", [](Frame& f) { f.ihl = 6; f.payload = 3; }, true, 3},
      {"IHL 15", [](Frame& f) { f.ihl = 15; f.payload = 1; }, true, 1},
      {"total beyond the frame", [](Frame& f) { f.payload = 10; f.cut = 14 + 40 + 9; }, false},
      {"total below headers", [](Frame& f) { f.total = 39; }, false},
      {"total zero", [](Frame& f) { f.total = 0; }, false},
      {"Ethernet padding not payload", [](Frame& f) { f.padding = 6; f.payload = 2; }, true, 2},
      {"total shorter than the data", [](Frame& f) { f.payload = 10; f.total = 44; }, true, 4},
      {"data offset 4", [](Frame& f) { f.data_offset = 4; }, false},
      {"data offset 0", [](Frame& f) { f.data_offset = 0; }, false},
      {"data offset beyond the segment", [](Frame& f) { f.data_offset = 8; f.total = 20 + 24; },
       false},
      {"data offset 8 with options", [](Frame& f) { f.data_offset = 8; f.payload = 5; }, true, 5},
      {"data offset 15", [](Frame& f) { f.data_offset = 15; }, true, 0},
      {"source 0.0.0.0", [](Frame& f) { f.src = 0; }, false},
      {"destination 0.0.0.0", [](Frame& f) { f.dst = 0; }, false},
      {"source 255.255.255.255", [](Frame& f) { f.src = 0xFFFFFFFF; }, false},
      {"destination 255.255.255.255", [](Frame& f) { f.dst = 0xFFFFFFFF; }, false},
      {"destination 127.0.0.1", [](Frame& f) { f.dst = IP(127, 0, 0, 1); }, false},
      {"source 127.255.0.9", [](Frame& f) { f.src = IP(127, 255, 0, 9); }, false},
      {"destination 224.0.0.1", [](Frame& f) { f.dst = IP(224, 0, 0, 1); }, false},
      {"destination 239.255.255.255", [](Frame& f) { f.dst = IP(239, 255, 255, 255); }, false},
      {"destination 223.255.255.254", [](Frame& f) { f.dst = IP(223, 255, 255, 254); }, true},
      {"destination 240.0.0.1", [](Frame& f) { f.dst = IP(240, 0, 0, 1); }, true},
      {"destination 128.0.0.1", [](Frame& f) { f.dst = IP(128, 0, 0, 1); }, true},
      {"equal addresses", [](Frame& f) { f.dst = f.src; }, false},
      {"source port zero", [](Frame& f) { f.sport = 0; }, false},
      {"destination port zero", [](Frame& f) { f.dport = 0; }, false},
  };
  for (const auto& c : cases) {
    Frame f;
    // Set before the bend so that a case can put its own flags in place.
    f.flags = kAck;
    c.bend(f);
    const auto frame = f.Build();
    const auto got = ReadObservedTCP(frame);
    EXPECT_EQ(got.has_value(), c.tracked) << c.name;
    if (got && c.tracked) {
      EXPECT_EQ(got->payload, c.payload) << c.name;
    }
  }
}

// The whole frame has 22 bytes up to the IPv4 header, then 28, 36 and 12, so 98 in all. The IPv4
// total is 76, exactly what follows the tags, so a frame shorter by even one byte must be refused.
TEST(ReadObservedTCPTest, EveryCutOfAFrameIsSafe) {
  Frame f;
  f.tags = {0x88A8, 0x8100};
  f.ihl = 7;
  f.data_offset = 9;
  f.payload = 12;
  const auto full = f.Build();
  for (size_t n = 0; n < full.size(); ++n) {
    // A copy of exactly n bytes lets a memory checker catch a read past the cut; a view into the
    // full frame would hide it.
    const std::vector<uint8_t> part(full.begin(), full.begin() + static_cast<long>(n));
    EXPECT_FALSE(ReadObservedTCP(part)) << n;
  }
  EXPECT_TRUE(ReadObservedTCP(full));
}

// Besides the address ranges, this pins down the notation: IPv6 forms, a missing part, a trailing
// space, a leading zero, a part above 255 and a prefix length are all refused.
TEST(ValidTCPAddressTest, Text) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"10.0.0.2", true},          {"169.254.100.100", true}, {"0.0.0.0", false},
      {"255.255.255.255", false},  {"127.0.0.1", false},      {"224.0.0.251", false},
      {"::1", false},              {"::ffff:10.0.0.2", false}, {"fe80::1", false},
      {"", false},                 {"10.0.0", false},         {"10.0.0.2 ", false},
      {"010.0.0.2", false},        {"10.0.0.256", false},     {"10.0.0.2/24", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidTCPAddress(std::string_view(c.text)), c.valid) << c.text;
}

// --- TCPConnectionTracker

constexpr MAC kMemberMAC{0x02, 0, 0, 0, 0, 0x02};
// The same MAC as the default dst_mac of Frame, so that both directions of the connection name the
// same two ends.
constexpr MAC kRemoteMAC{0x02, 0, 0, 0, 0, 0x99};
constexpr uint32_t kMemberIP = IP(10, 0, 0, 2);
constexpr uint32_t kRemoteIP = IP(198, 51, 100, 7);

// The status matters: UpdateMembers skips a member that is not online, and its frames would then
// be ignored.
protocol::Member OnlineMember(std::string id, std::string ip, std::string mac) {
  return protocol::Member{std::move(id), std::move(ip), std::move(mac),
                          std::string(protocol::kMemberOnline), std::nullopt};
}

class TrackerTest : public ::testing::Test {
 protected:
  // The address and MAC are those of a default Frame. One test also calls this by hand after
  // replacing the tracker.
  void SetUp() override {
    tracker_.UpdateMembers({OnlineMember("m1", "10.0.0.2", "02:00:00:00:00:02")});
  }

  // A segment of the one connection 10.0.0.2:40000 <-> 198.51.100.7:443.
  static std::vector<uint8_t> Segment(bool from_member, uint8_t flags, uint32_t seq = 0,
                                      uint32_t ack = 0, size_t payload = 0) {
    Frame f;
    f.flags = flags;
    f.seq = seq;
    f.ack = ack;
    f.payload = payload;
    // Turns the whole frame round, MACs included, because for this direction Observe compares the
    // member's MAC with the destination of the frame.
    if (!from_member) {
      std::swap(f.src, f.dst);
      std::swap(f.sport, f.dport);
      f.src_mac = kRemoteMAC;
      f.dst_mac = kMemberMAC;
    }
    return f.Build();
  }
  // Sends one segment from the member at the current test time; In is its counterpart toward the
  // member.
  void Out(uint8_t flags, uint32_t seq = 0, uint32_t ack = 0, size_t payload = 0,
           bool managed = false) {
    tracker_.Observe(Segment(true, flags, seq, ack, payload), true, managed, now_);
  }
  void In(uint8_t flags, uint32_t seq = 0, uint32_t ack = 0, size_t payload = 0,
          bool managed = false) {
    tracker_.Observe(Segment(false, flags, seq, ack, payload), false, managed, now_);
  }
  // The listed status of the connection, "" when it is not listed.
  std::string Status() {
    // Snapshot expires flows first, so asking for the status can change the table. An empty result
    // covers both a finished flow and none at all; only FlowCount tells them apart.
    const auto list = tracker_.Snapshot(now_);
    if (list.empty()) return "";
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ClientAddress, "10.0.0.2:40000");
    EXPECT_EQ(list[0].RemoteAddress, "198.51.100.7:443");
    return list[0].Status;
  }
  // Also false when nothing is listed, so a false result alone does not prove that a flow exists.
  bool Managed() {
    const auto list = tracker_.Snapshot(now_);
    return !list.empty() && list[0].Managed;
  }
  void Handshake() {
    Out(kSyn, 1000);
    In(kSyn | kAck, 5000, 1001);
    Out(kAck, 1001, 5001);
  }

  TCPConnectionTracker tracker_;
  // Tests advance this by hand. Nothing here reads the real clock, so expiry can be checked to the
  // second without waiting.
  core::TimePoint now_ = core::TimePoint{} + 1000h;
};

// Replays short segment sequences, each on a new tracker, and checks both the listed status and
// the size of the table.
TEST_F(TrackerTest, Transitions) {
  // Each step: a segment from the member (true) or toward it.
  struct Step {
    bool out;
    uint8_t flags;
    uint32_t seq, ack;
    size_t payload;
  };
  // The two results are read together: an empty status with one flow means finished and hidden,
  // while an empty status with no flow means that nothing was created.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string status;  // listed status; "" when not listed
    size_t flows;        // flows in the table, listed or hidden
  };
  // The FIN cases turn on exact numbers. A FIN at 1001 with 10 data bytes needs acknowledgment
  // 1012, so 1011 leaves the flow closing. A FIN at 0xFFFFFFFF without data needs 0, which a plain
  // unsigned comparison would not handle in general. A FIN at 11 needs 12: acknowledgment 100
  // counts, 11 does not. In the SYN cases the sequence number decides: 1000 again is a
  // retransmission, 2000 is a new connection.
  const Case cases[] = {
      {"SYN", {{true, kSyn, 1000, 0, 0}}, "connecting", 1},
      {"SYN-ACK alone", {{false, kSyn | kAck, 5000, 1001, 0}}, "connecting", 1},
      {"handshake",
       {{true, kSyn, 1000, 0, 0}, {false, kSyn | kAck, 5000, 1001, 0}, {true, kAck, 1001, 5001, 0}},
       "connected", 1},
      {"SYN then bare ACK stays connecting",
       {{true, kSyn, 1000, 0, 0}, {true, kAck, 1001, 0, 0}}, "connecting", 1},
      {"SYN then data", {{true, kSyn, 1000, 0, 0}, {true, kAck, 1001, 0, 5}}, "connected", 1},
      {"data without flow from the member", {{true, kAck | kPsh, 1, 1, 10}}, "connected", 1},
      {"data without flow toward the member", {{false, kAck | kPsh, 1, 1, 10}}, "connected", 1},
      {"pure ACK without payload creates nothing", {{true, kAck, 1, 1, 0}}, "", 0},
      {"data without ACK creates nothing", {{true, kPsh, 1, 1, 10}}, "", 0},
      {"FIN with data creates nothing", {{true, kFin | kAck, 1, 1, 10}}, "", 0},
      {"RST without flow creates nothing", {{true, kRst | kAck, 1, 1, 0}}, "", 0},
      {"FIN one way is closing",
       {{true, kSyn, 1000, 0, 0}, {false, kSyn | kAck, 5000, 1001, 0}, {true, kAck, 1001, 5001, 0},
        {true, kFin | kAck, 1001, 5001, 0}},
       "closing", 1},
      {"FIN on a connecting flow is closing",
       {{true, kSyn, 1000, 0, 0}, {true, kFin, 1001, 0, 0}}, "closing", 1},
      {"both FINs acknowledged finish",
       {{true, kSyn, 1000, 0, 0}, {false, kSyn | kAck, 5000, 1001, 0}, {true, kAck, 1001, 5001, 0},
        {true, kFin | kAck, 1001, 5001, 0}, {false, kAck, 5001, 1002, 0},
        {false, kFin | kAck, 5001, 1002, 0}, {true, kAck, 1002, 5002, 0}},
       "", 1},
      {"FIN carrying data is acknowledged after the data",
       {{true, kSyn, 1000, 0, 0}, {false, kSyn | kAck, 5000, 1001, 0},
        {true, kFin | kAck, 1001, 5001, 10},   // acknowledged by 1012
        {false, kFin | kAck, 5001, 1011, 0},   // not yet
        {true, kAck, 1012, 5002, 0}},
       "closing", 1},
      {"FIN carrying data then its acknowledgment",
       {{true, kSyn, 1000, 0, 0}, {false, kSyn | kAck, 5000, 1001, 0},
        {true, kFin | kAck, 1001, 5001, 10}, {false, kFin | kAck, 5001, 1012, 0},
        {true, kAck, 1012, 5002, 0}},
       "", 1},
      {"acknowledgment beyond the FIN counts",
       {{true, kAck, 1, 1, 10}, {true, kFin | kAck, 11, 1, 0}, {false, kFin | kAck, 1, 100, 0},
        {true, kAck, 12, 2, 0}},
       "", 1},
      {"FIN sequence wraps around",
       {{true, kAck, 0xFFFFFFF0, 1, 10}, {true, kFin | kAck, 0xFFFFFFFF, 1, 0},
        {false, kFin | kAck, 1, 0, 0}, {true, kAck, 0, 2, 0}},
       "", 1},
      {"old acknowledgment does not count",
       {{true, kAck, 1, 1, 10}, {true, kFin | kAck, 11, 1, 0}, {false, kFin | kAck, 1, 11, 0},
        {true, kAck, 12, 2, 0}},
       "closing", 1},
      {"RST finishes", {{true, kAck, 1, 1, 10}, {false, kRst, 1, 0, 0}}, "", 1},
      {"SYN after RST starts again",
       {{true, kAck, 1, 1, 10}, {false, kRst, 1, 0, 0}, {true, kSyn, 77, 0, 0}}, "connecting", 1},
      {"late data after the end stays hidden",
       {{true, kAck, 1, 1, 10}, {false, kRst, 1, 0, 0}, {true, kAck | kPsh, 11, 1, 10}}, "", 1},
      {"SYN-ACK after the end stays hidden",
       {{true, kAck, 1, 1, 10}, {false, kRst, 1, 0, 0}, {false, kSyn | kAck, 1, 1, 0}}, "", 1},
      {"SYN on a closing flow starts again",
       {{true, kAck, 1, 1, 10}, {true, kFin | kAck, 11, 1, 0}, {true, kSyn, 500, 0, 0}},
       "connecting", 1},
      {"SYN on a connected flow picked up midway starts again",
       {{true, kAck, 1, 1, 10}, {true, kSyn, 500, 0, 0}}, "connecting", 1},
      {"retransmitted SYN keeps a connected flow",
       {{true, kSyn, 1000, 0, 0}, {false, kSyn | kAck, 5000, 1001, 0}, {true, kAck, 1001, 5001, 0},
        {true, kSyn, 1000, 0, 0}},
       "connected", 1},
      {"SYN with another number replaces a connected flow",
       {{true, kSyn, 1000, 0, 0}, {false, kSyn | kAck, 5000, 1001, 0}, {true, kAck, 1001, 5001, 0},
        {true, kSyn, 2000, 0, 0}},
       "connecting", 1},
      {"SYN toward the member keeps a flow with a SYN the other way",
       {{true, kSyn, 1000, 0, 0}, {false, kSyn | kAck, 5000, 1001, 0}, {true, kAck, 1001, 5001, 0},
        {false, kSyn, 9000, 0, 0}},
       "connected", 1},
  };
  for (const auto& c : cases) {
    TCPConnectionTracker fresh;
    // All cases use the same addresses and ports, so a flow left from the previous case would
    // change the next result.
    tracker_ = fresh;
    tracker_.UpdateMembers({OnlineMember("m1", "10.0.0.2", "02:00:00:00:00:02")});
    for (const auto& s : c.steps) {
      if (s.out) {
        Out(s.flags, s.seq, s.ack, s.payload);
      } else {
        In(s.flags, s.seq, s.ack, s.payload);
      }
    }
    // The clock stands still during a case, so the Snapshot behind Status expires nothing before
    // the flows are counted.
    EXPECT_EQ(Status(), c.status) << c.name;
    EXPECT_EQ(tracker_.FlowCount(), c.flows) << c.name;
  }
}

TEST_F(TrackerTest, ReplacedFlowStartsAfresh) {
  // A flow replaced by a SYN loses what it had (here: managed); a retransmitted one keeps it.
  Out(kSyn, 1000, 0, 0, /*managed=*/true);
  // Same number as before, so this is a retransmission. It is not managed itself, but the mark is
  // only ever set on a flow, not cleared.
  Out(kSyn, 1000);
  EXPECT_TRUE(Managed());
  // Another number from the same side: the old flow is erased and a new one begins with managed
  // false.
  Out(kSyn, 2000);
  EXPECT_EQ(Status(), "connecting");
  EXPECT_FALSE(Managed());
  // A SYN-ACK is not a pure SYN, so it joins the existing flow and marks it instead of replacing
  // it.
  In(kSyn | kAck, 1, 2001, 0, /*managed=*/true);
  EXPECT_TRUE(Managed());
}

TEST_F(TrackerTest, OnlyTheMembersFramesCount) {
  // Right address, another MAC (a spoofed or stale address).
  auto frame = Segment(true, kSyn, 1);
  // Byte 11 is the last of the source MAC, which Observe checks for frames from the member.
  frame[11] = 0x55;
  tracker_.Observe(frame, true, false, now_);
  // Toward the member but to another MAC.
  frame = Segment(false, kSyn, 1);
  // Byte 5 is the last of the destination MAC, which it checks for frames toward the member.
  frame[5] = 0x55;
  tracker_.Observe(frame, false, false, now_);
  // The member's frame given in the wrong direction: its client end would be the remote.
  tracker_.Observe(Segment(true, kSyn, 1), false, false, now_);
  // Not a member's address.
  Frame other;
  // The source MAC is still the member's, so the address is the only thing that does not match.
  other.src = IP(10, 0, 0, 3);
  other.flags = kSyn;
  tracker_.Observe(other.Build(), true, false, now_);
  // One check covers the four frames above: if a single one had been taken, the count would not be
  // zero.
  EXPECT_EQ(tracker_.FlowCount(), 0u);

  // The frame toward the member is oriented the same as the member's own.
  In(kSyn | kAck, 5000, 1001);
  // This ACK finds the flow that the SYN-ACK opened from the other side. With two separate keys, a
  // bare ACK would have created nothing and the status would have stayed connecting.
  Out(kAck, 1001, 5001);
  EXPECT_EQ(Status(), "connected");
}

// Walks one connection at a time through each kind of expiry, stepping to one second before the
// limit and then onto it.
TEST_F(TrackerTest, Expiry) {
  Out(kSyn, 1);
  now_ += 59s;
  EXPECT_EQ(Status(), "connecting");
  // The repeated SYN comes at 59 s and moves the deadline to 119 s. The flow is still there at 118
  // s and gone at 119 s, since a deadline equal to now counts as reached.
  Out(kSyn, 1);  // renewed
  now_ += 59s;
  EXPECT_EQ(Status(), "connecting");
  now_ += 1s;
  EXPECT_EQ(Status(), "");
  // The Status call just before has already removed the flow through Snapshot.
  EXPECT_EQ(tracker_.FlowCount(), 0u);

  // Closing: 30 s after its last segment.
  Out(kAck, 1, 1, 10);
  // This FIN needs acknowledgment 12, and no such segment follows, so the flow stays closing.
  Out(kFin | kAck, 11, 1);
  now_ += 29s;
  EXPECT_EQ(Status(), "closing");
  // Acknowledgment 5 is below 12 and does not confirm the FIN, yet the segment still gives the
  // flow another 30 s.
  In(kAck, 1, 5);  // any segment renews
  now_ += 29s;
  EXPECT_EQ(Status(), "closing");
  now_ += 1s;
  EXPECT_EQ(Status(), "");

  // Connected never expires.
  Out(kAck, 1, 1, 10);
  // A flow becomes connected without a deadline, so even a day of silence leaves it listed.
  now_ += 24h;
  EXPECT_EQ(Status(), "connected");

  // Finished: hidden, gone 30 s later.
  In(kRst, 1);
  // The RST has set a 30 s deadline. The steps below call Expire directly and count flows, because
  // the status is empty both before and after the removal.
  EXPECT_EQ(Status(), "");
  now_ += 29s;
  tracker_.Expire(now_);
  EXPECT_EQ(tracker_.FlowCount(), 1u);
  now_ += 1s;
  tracker_.Expire(now_);
  EXPECT_EQ(tracker_.FlowCount(), 0u);
}

TEST_F(TrackerTest, ObserveDropsAnExpiredFlowFirst) {
  Out(kAck, 1, 1, 10);
  In(kRst, 1);
  // Exactly the deadline of the finished flow. Neither Expire nor Snapshot is called before the
  // next segment, so Observe itself has to remove it.
  now_ += 30s;
  // Without the expiry this late data would be ignored by the finished flow.
  Out(kAck | kPsh, 11, 1, 10);
  EXPECT_EQ(Status(), "connected");

  TCPConnectionTracker fresh;
  tracker_ = fresh;
  // The new tracker knows no members, and without this call it would ignore every frame below.
  SetUp();
  Out(kSyn, 1);
  now_ += 60s;
  // A stale connecting flow would take this ACK and live on; without it, the ACK creates nothing.
  In(kAck, 9, 2);
  // FlowCount does not expire anything, so a zero here comes from Observe alone.
  EXPECT_EQ(tracker_.FlowCount(), 0u);
}

// Fills the table to its limit, then checks that new flows are refused while existing ones still
// change state, can be replaced and make room when they expire.
TEST_F(TrackerTest, TableFullTracksNoNewFlow) {
  Frame f;
  f.flags = kSyn;
  for (size_t i = 0; i < TCPConnectionTracker::kMaxFlows; ++i) {
    // Ports 1000 to 5095, each a separate key with the other fields unchanged.
    f.sport = static_cast<uint16_t>(1000 + i);
    tracker_.Observe(f.Build(), true, false, now_);
  }
  ASSERT_EQ(tracker_.FlowCount(), TCPConnectionTracker::kMaxFlows);
  // Outside the range used for filling, so this can only be a new flow.
  f.sport = 60000;
  tracker_.Observe(f.Build(), true, false, now_);
  // The second way to open a flow, data without a SYN, has to meet the same limit.
  f.flags = kAck;
  f.payload = 10;
  tracker_.Observe(f.Build(), true, false, now_);
  EXPECT_EQ(tracker_.FlowCount(), TCPConnectionTracker::kMaxFlows);

  // Existing flows go on.
  f.sport = 1000;
  // The frame still carries ACK and 10 data bytes from above, enough to move the connecting flow
  // at port 1000 to connected.
  tracker_.Observe(f.Build(), true, false, now_);
  const auto list = tracker_.Snapshot(now_);
  ASSERT_EQ(list.size(), TCPConnectionTracker::kMaxFlows);
  // Port 1000 is the lowest client port, so the sorted list begins with it.
  EXPECT_EQ(list[0].ClientAddress, "10.0.0.2:1000");
  EXPECT_EQ(list[0].Status, "connected");

  // A SYN replacing an existing flow still gets its place back.
  f.flags = kSyn;
  f.payload = 0;
  // The first SYN had number 0, so this one replaces the flow. The erasure brings the count to
  // 4095 before the limit is checked.
  f.seq = 12345;
  tracker_.Observe(f.Build(), true, false, now_);
  EXPECT_EQ(tracker_.Snapshot(now_)[0].Status, "connecting");

  // Once flows expire there is room again.
  now_ += 61s;
  // Every flow is connecting again, with a deadline of 60 s, so the table empties. Had port 1000
  // stayed connected, it would have no deadline and the final count would be 2.
  tracker_.Expire(now_);
  f.sport = 60000;
  tracker_.Observe(f.Build(), true, false, now_);
  EXPECT_EQ(tracker_.FlowCount(), 1u);
}

TEST_F(TrackerTest, SnapshotIsSortedNumerically) {
  // Replaces the fixture's member list. The two addresses are chosen so that text order and
  // numeric order differ.
  tracker_.UpdateMembers({OnlineMember("a", "10.0.0.10", "02:00:00:00:00:0a"),
                          OnlineMember("b", "10.0.0.2", "02:00:00:00:00:02")});
  // One data segment is enough to open a connected flow, so no handshake is needed here.
  auto open = [&](uint32_t client, uint8_t mac, uint16_t cport, uint32_t remote, uint16_t rport) {
    Frame f;
    f.src = client;
    // Has to follow the client address, because the tracker checks the pair.
    f.src_mac = MAC{0x02, 0, 0, 0, 0, mac};
    f.sport = cport;
    f.dst = remote;
    f.dport = rport;
    f.flags = kAck;
    f.payload = 1;
    tracker_.Observe(f.Build(), true, true, now_);
  };
  open(IP(10, 0, 0, 10), 0x0a, 22, IP(192, 0, 2, 1), 5000);
  open(IP(10, 0, 0, 2), 0x02, 80, IP(192, 0, 2, 1), 5000);
  open(IP(10, 0, 0, 2), 0x02, 9, IP(192, 0, 2, 1), 5000);
  open(IP(10, 0, 0, 2), 0x02, 80, IP(192, 0, 2, 10), 7);
  open(IP(10, 0, 0, 2), 0x02, 80, IP(192, 0, 2, 10), 10);
  open(IP(10, 0, 0, 2), 0x02, 80, IP(192, 0, 2, 9), 65535);
  const auto list = tracker_.Snapshot(now_);
  std::vector<std::string> got;
  for (const auto& c : list) {
    got.push_back(c.ClientAddress + " " + c.RemoteAddress);
    EXPECT_EQ(c.Status, "connected");
    EXPECT_TRUE(c.Managed);
  }
  const std::vector<std::string> want{
      "10.0.0.2:9 192.0.2.1:5000",      "10.0.0.2:80 192.0.2.1:5000",
      "10.0.0.2:80 192.0.2.9:65535",    "10.0.0.2:80 192.0.2.10:7",
      "10.0.0.2:80 192.0.2.10:10",      "10.0.0.10:22 192.0.2.1:5000",
  };
  EXPECT_EQ(got, want);
}

// Opens one flow for each of two members, applies one change to the list and checks whose flow is
// left.
TEST_F(TrackerTest, UpdateMembersRemovesFlowsOfChangedMembers) {
  const std::vector<protocol::Member> base{
      OnlineMember("a", "10.0.0.2", "02:00:00:00:00:02"),
      OnlineMember("b", "10.0.0.3", "02:00:00:00:00:03")};
  // Brings every case to the same start. Clear leaves the members alone, so the base list has to
  // be installed again after a case has changed it.
  auto open_both = [&] {
    tracker_.Clear();
    tracker_.UpdateMembers(base);
    for (uint8_t last : {2, 3}) {
      Frame f;
      f.src = IP(10, 0, 0, last);
      f.src_mac = MAC{0x02, 0, 0, 0, 0, last};
      f.flags = kSyn;
      tracker_.Observe(f.Build(), true, false, now_);
    }
    // Inside a lambda this assertion returns only from the lambda; the test itself goes on.
    ASSERT_EQ(tracker_.FlowCount(), 2u);
  };
  struct Case {
    const char* name;
    void (*change)(std::vector<protocol::Member>&);
    std::vector<std::string> left;  // client addresses still listed
  };
  // A flow goes when the id or MAC at its address differs between the lists. Swapping the two
  // addresses changes both entries, so no flow is left. MACs are compared as parsed numbers, so
  // dashes instead of colons change nothing, and traffic is not compared at all.
  const Case cases[] = {
      {"unchanged", [](std::vector<protocol::Member>&) {}, {"10.0.0.2:40000", "10.0.0.3:40000"}},
      {"member left", [](std::vector<protocol::Member>& m) { m.erase(m.begin()); },
       {"10.0.0.3:40000"}},
      {"member offline",
       [](std::vector<protocol::Member>& m) { m[0].Status = std::string(protocol::kMemberOffline); },
       {"10.0.0.3:40000"}},
      {"member connecting",
       [](std::vector<protocol::Member>& m) {
         // Only online members enter the address map, so this member is treated like one that
         // left.
         m[0].Status = std::string(protocol::kMemberConnecting);
       },
       {"10.0.0.3:40000"}},
      {"MAC changed", [](std::vector<protocol::Member>& m) { m[1].MAC = "02:00:00:00:00:33"; },
       {"10.0.0.2:40000"}},
      {"MAC in another notation", [](std::vector<protocol::Member>& m) { m[1].MAC = "02-00-00-00-00-03"; },
       {"10.0.0.2:40000", "10.0.0.3:40000"}},
      {"MAC lost", [](std::vector<protocol::Member>& m) { m[1].MAC = ""; }, {"10.0.0.2:40000"}},
      {"another id at the address", [](std::vector<protocol::Member>& m) { m[0].ID = "c"; },
       {"10.0.0.3:40000"}},
      {"addresses swapped",
       [](std::vector<protocol::Member>& m) { std::swap(m[0].IP, m[1].IP); }, {}},
      {"traffic only changed",
       [](std::vector<protocol::Member>& m) { m[0].Traffic = protocol::MemberTraffic{1, 2}; },
       {"10.0.0.2:40000", "10.0.0.3:40000"}},
  };
  for (const auto& c : cases) {
    open_both();
    // A copy, so that the change does not reach the next case.
    auto members = base;
    c.change(members);
    tracker_.UpdateMembers(members);
    std::vector<std::string> left;
    // Both flows are still connecting and the clock has not moved, so a missing one was removed by
    // UpdateMembers. Snapshot sorts by address, which fixes the order for the comparison.
    for (const auto& conn : tracker_.Snapshot(now_)) left.push_back(conn.ClientAddress);
    EXPECT_EQ(left, c.left) << c.name;
  }
}

TEST_F(TrackerTest, UntrackableMembers) {
  tracker_.UpdateMembers({
      OnlineMember("", "10.0.0.2", "02:00:00:00:00:02"),             // no id
      OnlineMember("b", "127.0.0.3", "02:00:00:00:00:03"),           // loopback
      OnlineMember("c", "::ffff:10.0.0.4", "02:00:00:00:00:04"),     // not plain IPv4
      OnlineMember("d", "10.0.0.5", "03:00:00:00:00:05"),            // group MAC
      OnlineMember("e", "10.0.0.6", "00:00:00:00:00:00"),            // zero MAC
      OnlineMember("f", "10.0.0.7", "02:00:00:00:00:07"),            // trackable
  });
  for (uint8_t last = 2; last <= 7; ++last) {
    Frame f;
    f.src = IP(10, 0, 0, last);
    f.src_mac = MAC{0x02, 0, 0, 0, 0, last};
    f.flags = kSyn;
    tracker_.Observe(f.Build(), true, false, now_);
  }
  const auto list = tracker_.Snapshot(now_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ClientAddress, "10.0.0.7:40000");
}

TEST_F(TrackerTest, ClearForgetsEveryFlowButKeepsTheMembers) {
  Out(kAck, 1, 1, 10);
  In(kRst, 1);
  // Replaces the finished flow, so Clear has a live one to remove.
  Out(kSyn, 1);
  tracker_.Clear();
  EXPECT_EQ(tracker_.FlowCount(), 0u);
  // Creates a flow without a new UpdateMembers call, which works only if the member entry outlived
  // Clear.
  Out(kSyn, 1);
  EXPECT_EQ(Status(), "connecting");
}

}  // namespace
}  // namespace movra::endpoint
