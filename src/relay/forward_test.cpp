// Frame forwarding on its own: the MAC notation of "ready", the IPv4 destination behind VLAN
// tags, the group-delivery rule, and who gets each frame of owner and members.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/drops.h"
#include "protocol/memory_stream.h"
#include "relay/frames_for_test.h"
#include "relay/switchboard.h"

namespace movra::relay::internal {
namespace {

using namespace std::chrono_literals;
using protocol::testing::MemoryStream;
using testing::FrameBuilder;
using testing::IPv4;
using testing::kBroadcastMAC;
using testing::kTypeARP;
using testing::kTypeIPv4;
using testing::kTypeIPv6;
using testing::kTypeQinQ;
using testing::kTypeVLAN;
using testing::MAC;

// ParseMAC chooses the notation by length and by the character at index 2, and ParseGroups then
// checks each separator and digit. The table therefore needs wrong texts that fit a chosen length
// as well as texts of no accepted length.
TEST(ReadyMAC, Notations) {
  const MAC want = {0x02, 0xab, 0x0c, 0xde, 0x0f, 0x10};
  struct Case {
    std::string text;
    std::optional<MAC> mac;
  };
  // Several refusals pass the length check first. "02:ab:0c:de:0f" has 14 characters, so it is
  // read as the dotted form and fails on the colon at index 2. "2:ab:0c:de:0f:10:" has 17, but
  // index 2 holds "a", which selects no notation. The empty text matches no length, so index 2 is
  // not read.
  const std::vector<Case> cases = {
      {"02:ab:0c:de:0f:10", want},
      {"02:AB:0C:DE:0F:10", want},
      {"02-ab-0c-de-0f-10", want},
      {"02ab.0cde.0f10", want},
      {"02:ab:0c:de:0f", std::nullopt},
      {"02:ab:0c:de:0f:10:11", std::nullopt},
      {"02:ab:0c:de:0f-10", std::nullopt},
      {"02:ab:0c:de:0f:1g", std::nullopt},
      {"2:ab:0c:de:0f:10:", std::nullopt},
      {"02ab0cde0f10", std::nullopt},
      {"02ab.0cde.0f10.0000", std::nullopt},
      {"02ab:0cde:0f10", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseMAC(c.text), c.mac);
  }
}

// SharedIPv4Destination has three outcomes, and each case states both fields to tell them apart:
// pass with an address (IPv4), pass without one (another EtherType), and no pass (cut short or
// inconsistent).
TEST(IPv4Filter, Destination) {
  // One address serves as both source and destination, because the function looks only at what
  // follows the two MAC addresses.
  const MAC any = {0x02, 0, 0, 0, 0, 1};
  const uint32_t dst = IPv4(169, 254, 100, 101);
  struct Case {
    std::string name;
    std::vector<uint8_t> frame;
    bool pass;
    std::optional<uint32_t> ip;
  };
  // The length cases sit close to the limits. A header length of 4 words gives 16 bytes, below the
  // minimum of 20. With 6 words the header is 24 bytes, so a total length of 20 is too small. A
  // total of 29 exceeds the 28 bytes present (20 of header, 8 of payload). Padding is allowed
  // because the total may be smaller than what remains: 20 against 46. The 19 bytes of 0x45 carry
  // a valid version nibble and are refused for their length.
  const std::vector<Case> cases = {
      {"plain IPv4", FrameBuilder(any, any).Type(kTypeIPv4).IPv4Packet(dst).Vector(), true, dst},
      {"one VLAN tag",
       FrameBuilder(any, any).Tag(kTypeVLAN).Type(kTypeIPv4).IPv4Packet(dst).Vector(), true, dst},
      {"two VLAN tags",
       FrameBuilder(any, any)
           .Tag(kTypeQinQ)
           .Tag(kTypeVLAN)
           .Type(kTypeIPv4)
           .IPv4Packet(dst)
           .Vector(),
       true, dst},
      {"IPv4 with options", FrameBuilder(any, any).Type(kTypeIPv4).IPv4Packet(dst, 8, 6).Vector(),
       true, dst},
      {"padding behind the packet",
       FrameBuilder(any, any).Type(kTypeIPv4).IPv4Packet(dst, 0).Bytes(26).Vector(), true, dst},
      {"ARP passes", FrameBuilder(any, any).Type(kTypeARP).PadTo(60).Vector(), true, std::nullopt},
      {"IPv6 passes", FrameBuilder(any, any).Type(kTypeIPv6).PadTo(60).Vector(), true,
       std::nullopt},
      {"ARP behind a tag passes", FrameBuilder(any, any).Tag(kTypeVLAN).Type(kTypeARP).Vector(),
       true, std::nullopt},
      {"tag cut short", FrameBuilder(any, any).Type(kTypeVLAN).Bytes(3).Vector(), false,
       std::nullopt},
      {"tag ends the frame", FrameBuilder(any, any).Type(kTypeVLAN).Vector(), false, std::nullopt},
      {"second tag cut short",
       FrameBuilder(any, any).Tag(kTypeQinQ).Type(kTypeVLAN).Bytes(2).Vector(), false,
       std::nullopt},
      {"destination 0.0.0.0", FrameBuilder(any, any).Type(kTypeIPv4).IPv4Packet(0).Vector(), false,
       std::nullopt},
      {"header length below 5",
       FrameBuilder(any, any).Type(kTypeIPv4).IPv4Packet(dst, 8, 4).Vector(), false, std::nullopt},
      {"version 6 inside type IPv4",
       FrameBuilder(any, any).Type(kTypeIPv4).IPv4Packet(dst, 8, 5, 0, 6).Vector(), false,
       std::nullopt},
      {"total length beyond the frame",
       FrameBuilder(any, any).Type(kTypeIPv4).IPv4Packet(dst, 8, 5, 29).Vector(), false,
       std::nullopt},
      {"total length below the header",
       FrameBuilder(any, any).Type(kTypeIPv4).IPv4Packet(dst, 8, 6, 20).Vector(), false,
       std::nullopt},
      {"fewer than 20 bytes of IPv4",
       FrameBuilder(any, any).Type(kTypeIPv4).Bytes(19, 0x45).Vector(), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IPv4Destination d = SharedIPv4Destination(c.frame);
    EXPECT_EQ(d.pass, c.pass);
    EXPECT_EQ(d.ip, c.ip);
  }
}

TEST(IPv4Filter, GroupDelivery) {
  // The two Member fields that AcceptsSharedGroup reads; the loop below copies them into a real
  // Member.
  struct Address {
    uint32_t ip;
    int prefix;
  };
  auto member = [](uint32_t ip, int prefix) { return Address{ip, prefix}; };
  const uint32_t own = IPv4(169, 254, 100, 100);
  struct Case {
    std::string name;
    Address member;
    std::optional<uint32_t> dst;
    bool accepts;
  };
  const std::vector<Case> cases = {
      {"no IPv4 destination", member(own, 16), std::nullopt, true},
      {"own address", member(own, 16), own, true},
      {"another address", member(own, 16), IPv4(169, 254, 100, 101), false},
      {"limited broadcast", member(own, 16), IPv4(255, 255, 255, 255), true},
      {"multicast, lowest", member(own, 16), IPv4(224, 0, 0, 0), true},
      {"multicast, mDNS", member(own, 16), IPv4(224, 0, 0, 251), true},
      {"multicast, highest", member(own, 16), IPv4(239, 255, 255, 255), true},
      {"above multicast", member(own, 16), IPv4(240, 0, 0, 1), false},
      {"subnet broadcast /16", member(own, 16), IPv4(169, 254, 255, 255), true},
      {"another subnet's broadcast", member(own, 24), IPv4(169, 254, 255, 255), false},
      {"subnet broadcast /24", member(own, 24), IPv4(169, 254, 100, 255), true},
      {"subnet broadcast /1", member(own, 1), IPv4(255, 255, 255, 254), false},
      {"subnet broadcast /1, own half", member(IPv4(10, 0, 0, 1), 1), IPv4(127, 255, 255, 255),
       true},
      {"subnet broadcast /30", member(IPv4(10, 0, 0, 1), 30), IPv4(10, 0, 0, 3), true},
      {"no subnet broadcast for /31", member(IPv4(10, 0, 0, 0), 31), IPv4(10, 0, 0, 1), false},
      {"own address at /32", member(IPv4(10, 0, 0, 1), 32), IPv4(10, 0, 0, 1), true},
      {"no subnet broadcast for /0", member(own, 0), IPv4(255, 255, 255, 254), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The member has no peer and is not ready. That does not matter here, since ForwardLocked
    // tests readiness separately, before it asks this rule.
    Member m;
    m.ip = c.member.ip;
    m.prefix = c.member.prefix;
    EXPECT_EQ(AcceptsSharedGroup(m, c.dst), c.accepts);
  }
}

// One session built by hand: an owner and members "a" (169.254.100.100/16), "b"
// (169.254.100.101/16), both ready, and "c" (169.254.100.102/16), connected but not ready.
class ForwardTable : public ::testing::Test {
 protected:
  // The low bit of the first octet is clear in all four addresses. MarkReadyLocked refuses a
  // member address with that bit set, and ForwardLocked would treat it as a group destination.
  static constexpr MAC kOwnerMAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  static constexpr MAC kMACA = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0a};
  static constexpr MAC kMACB = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};
  // Not registered by SetUp: "c" starts with no address, so by_mac has no entry for this one until
  // ReadyRules adds it.
  static constexpr MAC kMACC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0c};

  // No owner is set here. A test that forwards must call Owner first, because ForwardLocked works
  // on session_->a; MarkReadyLocked needs none, so ReadyRules does without.
  void SetUp() override {
    session_ = std::make_shared<Session>();
    session_->id = "s";
    AddMember("a", IPv4(169, 254, 100, 100), kMACA, true);
    AddMember("b", IPv4(169, 254, 100, 101), kMACB, true);
    AddMember("c", IPv4(169, 254, 100, 102), {}, false);
  }

  void TearDown() override {
    // Peer and Member hold shared pointers to each other. Clearing one side breaks the cycle, so
    // that both are freed after the test.
    for (auto& [name, peer] : peers_) peer->member = nullptr;
  }

  // The owner's connection: an in-process provider, or a listener's connection.
  PeerPtr Owner(bool provider) {
    // A provider channel makes ForwardLocked read the IPv4 destination of the owner's frames. With
    // no channel, MAC addresses alone decide.
    std::optional<LocalChannel> channel;
    if (provider) channel = LocalChannel{"s", "ethernet", true, ""};
    auto owner = std::make_shared<Peer>(std::make_shared<MemoryStream>(), channel);
    // This peer keeps an empty member pointer, which is how ForwardLocked tells the owner's frames
    // from a member's.
    session_->a = owner;
    peers_["owner"] = owner;
    return owner;
  }

  void AddMember(const std::string& name, uint32_t ip, const MAC& mac, bool ready) {
    auto peer = std::make_shared<Peer>(std::make_shared<MemoryStream>(), std::nullopt);
    auto member = std::make_shared<Member>();
    member->token = name;
    member->ip = ip;
    member->prefix = 16;
    member->peer = peer;
    peer->member = member;
    session_->members.emplace(name, member);
    if (ready) {
      // Going through MarkReadyLocked, instead of setting the fields, also enters the address in
      // by_mac. Unicast delivery and the echo check both look there.
      ASSERT_TRUE(Switchboard::MarkReadyLocked(*session_, member, FormatMAC(mac)));
    }
    peers_[name] = peer;
  }

  // Forwards frame from sender and returns who got it; every delivery must share the frame's
  // buffer.
  std::set<std::string> Send(const std::string& sender, const protocol::FrameBuffer& frame) {
    Peer& from = *peers_.at(sender);
    // The two halves of forwarding run back to back: ForwardLocked fills the sender's fanout and
    // reserves the places, then DeliverFrames hands the frame over and empties the fanout. The
    // result must agree with whether anything was picked.
    const bool forwarded = Switchboard::ForwardLocked(*session_, from, frame);
    EXPECT_EQ(forwarded, !from.fanout.to.empty());
    Switchboard::DeliverFrames(from);
    EXPECT_TRUE(from.fanout.to.empty());
    std::set<std::string> got;
    for (auto& [name, peer] : peers_) {
      // The test plays the writer's part and drains every queue, the sender's own included. This
      // catches a frame that went to the wrong peer and leaves the queues empty for the next case.
      while (auto d = peer->Take()) {
        EXPECT_TRUE(d->IsFrame());
        EXPECT_EQ(d->frame.data(), frame.data()) << "one buffer for every destination";
        got.insert(name);
      }
      // Each reserved place must be given back once its frame is taken. A count left over would
      // use up queue room for good.
      EXPECT_EQ(peer->waiting.load(), 0u);
    }
    return got;
  }

  Member& MemberNamed(const std::string& name) { return *session_->members.at(name); }

  SessionPtr session_;
  // Connections by name, "owner" included. Send finds the sender here and reports receivers by
  // these names.
  std::map<std::string, PeerPtr> peers_;
};

TEST_F(ForwardTable, FromAnInProcessProvider) {
  Owner(true);
  // Both multicast addresses have an odd first octet (0x01 and 0x33), so they take the same group
  // path as broadcast. The unknown address starts with 0x02 and is looked up in by_mac, where it
  // finds nobody.
  const MAC mdns_mac = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
  const MAC ipv6_mcast = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
  const MAC unknown = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
  const uint32_t ip_a = IPv4(169, 254, 100, 100), ip_b = IPv4(169, 254, 100, 101);
  auto from_owner = [&](const MAC& dst) { return FrameBuilder(dst, kOwnerMAC); };
  struct Case {
    std::string name;
    protocol::FrameBuffer frame;
    std::set<std::string> to;
  };
  // For a group MAC address, each ready member is tested against the IPv4 destination, so a
  // broadcast frame to b's address reaches b alone. For a unicast one, by_mac names the member and
  // the IPv4 destination must then equal its address. Echoed frames stop before either step,
  // because their source is in by_mac: b's frame to a is dropped although its MAC and IPv4
  // destinations both match a.
  const std::vector<Case> cases = {
      {"ARP broadcast", from_owner(kBroadcastMAC).Type(kTypeARP).PadTo(60).Buffer(), {"a", "b"}},
      {"broadcast to the subnet",
       from_owner(kBroadcastMAC).Type(kTypeIPv4).IPv4Packet(IPv4(169, 254, 255, 255)).Buffer(),
       {"a", "b"}},
      {"limited broadcast",
       from_owner(kBroadcastMAC).Type(kTypeIPv4).IPv4Packet(IPv4(255, 255, 255, 255)).Buffer(),
       {"a", "b"}},
      {"broadcast MAC to b's address",
       from_owner(kBroadcastMAC).Type(kTypeIPv4).IPv4Packet(ip_b).Buffer(),
       {"b"}},
      {"broadcast MAC to the unready member's address",
       from_owner(kBroadcastMAC).Type(kTypeIPv4).IPv4Packet(IPv4(169, 254, 100, 102)).Buffer(),
       {}},
      {"mDNS multicast",
       from_owner(mdns_mac).Type(kTypeIPv4).IPv4Packet(IPv4(224, 0, 0, 251)).Buffer(),
       {"a", "b"}},
      {"IPv6 multicast", from_owner(ipv6_mcast).Type(kTypeIPv6).PadTo(80).Buffer(), {"a", "b"}},
      {"unicast to b", from_owner(kMACB).Type(kTypeIPv4).IPv4Packet(ip_b).Buffer(), {"b"}},
      {"unicast to b's MAC with a's address",
       from_owner(kMACB).Type(kTypeIPv4).IPv4Packet(ip_a).Buffer(),
       {}},
      {"unicast ARP to b", from_owner(kMACB).Type(kTypeARP).PadTo(60).Buffer(), {"b"}},
      {"unicast to an unknown MAC", from_owner(unknown).Type(kTypeARP).PadTo(60).Buffer(), {}},
      {"two VLAN tags, broadcast to b's address",
       from_owner(kBroadcastMAC)
           .Tag(kTypeQinQ)
           .Tag(kTypeVLAN)
           .Type(kTypeIPv4)
           .IPv4Packet(ip_b)
           .Buffer(),
       {"b"}},
      {"one VLAN tag, unicast to a",
       from_owner(kMACA).Tag(kTypeVLAN).Type(kTypeIPv4).IPv4Packet(ip_a).Buffer(),
       {"a"}},
      {"VLAN tag cut short", from_owner(kBroadcastMAC).Type(kTypeVLAN).Bytes(3).Buffer(), {}},
      {"destination 0.0.0.0", from_owner(kBroadcastMAC).Type(kTypeIPv4).IPv4Packet(0).Buffer(), {}},
      {"header length 4",
       from_owner(kBroadcastMAC).Type(kTypeIPv4).IPv4Packet(ip_a, 8, 4).Buffer(),
       {}},
      {"a's own frame echoed back",
       FrameBuilder(kBroadcastMAC, kMACA).Type(kTypeARP).PadTo(60).Buffer(),
       {}},
      {"b's own frame echoed back to a",
       FrameBuilder(kMACA, kMACB).Type(kTypeIPv4).IPv4Packet(ip_a).Buffer(),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Send("owner", c.frame), c.to);
  }
  // Pick adds bytes only for a member it reserved a place for, and "c" was not ready for any of
  // these frames.
  EXPECT_EQ(MemberNamed("c").traffic.RxBytes, 0u);
}

TEST_F(ForwardTable, FromAnOwnerWithoutFilter) {
  Owner(false);
  const uint32_t ip_a = IPv4(169, 254, 100, 100);
  const auto to_b_address =
      FrameBuilder(kBroadcastMAC, kOwnerMAC).Type(kTypeIPv4).IPv4Packet(IPv4(169, 254, 100, 101));
  // Without a provider the IPv4 destination stays unset, and AcceptsSharedGroup accepts an unset
  // one. The same frame from a provider would reach only b.
  EXPECT_EQ(Send("owner", to_b_address.Buffer()), (std::set<std::string>{"a", "b"}));
  const auto cut = FrameBuilder(kBroadcastMAC, kOwnerMAC).Type(kTypeVLAN).Bytes(2);
  // The cut tag goes through because the frame is not parsed here; it only has to be as long as an
  // Ethernet header.
  EXPECT_EQ(Send("owner", cut.Buffer()), (std::set<std::string>{"a", "b"}));
  const auto to_b_with_a = FrameBuilder(kMACB, kOwnerMAC).Type(kTypeIPv4).IPv4Packet(ip_a);
  EXPECT_EQ(Send("owner", to_b_with_a.Buffer()), (std::set<std::string>{"b"}));
  const auto echoed = FrameBuilder(kBroadcastMAC, kMACB).Type(kTypeARP).PadTo(60);
  // The echo check comes before the provider test, so it holds for both kinds of owner.
  EXPECT_EQ(Send("owner", echoed.Buffer()), (std::set<std::string>{}));
}

TEST_F(ForwardTable, FromMembers) {
  Owner(true);
  const auto from = [](const MAC& src) {
    return FrameBuilder(kOwnerMAC, src).Type(kTypeARP).PadTo(60).Buffer();
  };
  struct Case {
    std::string name;
    std::string sender;
    protocol::FrameBuffer frame;
    bool reaches_owner;
  };
  // For a member, ForwardLocked checks readiness and the source address but does not look at the
  // destination. That is why b's frame addressed to a ends at the owner.
  const std::vector<Case> cases = {
      {"a from its own address", "a", from(kMACA), true},
      {"a with b's address", "a", from(kMACB), false},
      {"b to a (members reach only the owner)", "b",
       FrameBuilder(kMACA, kMACB).Type(kTypeARP).PadTo(60).Buffer(), true},
      {"c before its ready", "c", from(kMACC), false},
      {"c with a's address", "c", from(kMACA), false},
  };
  uint64_t a_tx = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Send(c.sender, c.frame);
    EXPECT_EQ(got, c.reaches_owner ? std::set<std::string>{"owner"} : std::set<std::string>{});
    if (c.sender == "a" && c.reaches_owner) a_tx += c.frame.size();
  }
  // Only accepted frames count as sent: the one "a" tried with b's address must not show up in the
  // total.
  EXPECT_EQ(MemberNamed("a").traffic.TxBytes, a_tx);
  EXPECT_EQ(MemberNamed("c").traffic.TxBytes, 0u);

  // Owner away: members' frames go nowhere.
  session_->a->finishing = true;
  EXPECT_TRUE(Send("a", from(kMACA)).empty());
  session_->a->finishing = false;
}

TEST_F(ForwardTable, ReservedPlacesCountAgainstTheFrameLimit) {
  PeerPtr owner = Owner(true);
  Peer& b = *peers_.at("b");
  // ARP has no IPv4 destination to compare, so b's MAC address alone selects b.
  const auto frame = FrameBuilder(kMACB, kOwnerMAC).Type(kTypeARP).PadTo(60).Buffer();
  // Places taken by frames picked elsewhere and not yet handed over count like queued frames.
  for (size_t i = 0; i < kFrameQueueLimit - 1; ++i) ASSERT_TRUE(Switchboard::ReserveFrameLocked(b));
  // Takes the last place: kFrameQueueLimit - 1 were reserved by hand, and this frame brings the
  // count to the limit.
  ASSERT_TRUE(Switchboard::ForwardLocked(*session_, *owner, frame));
  Switchboard::DeliverFrames(*owner);
  // Every frame that finds no place is counted as dropped.
  const auto dropped = [] { return core::Drops()[core::DropPoint::kRelayFrames]; };
  // The drop counter is not reset between tests, so the checks compare against its value at this
  // point.
  const uint64_t before = dropped();
  EXPECT_FALSE(Switchboard::ForwardLocked(*session_, *owner, frame));
  EXPECT_EQ(dropped(), before + 1);
  EXPECT_TRUE(owner->fanout.to.empty());
  EXPECT_EQ(MemberNamed("b").traffic.RxBytes, frame.size()) << "a dropped frame counts nothing";
  // Control messages still find room.
  auto board = std::make_shared<Switchboard>(1s, nullptr, "", nullptr, false, Timings{});
  protocol::Message ping;
  ping.Kind = protocol::kKindPing;
  EXPECT_TRUE(board->EnqueueLocked(b, ping));
  EXPECT_FALSE(board->EnqueueLocked(b, Delivery::Frame(frame)));
  EXPECT_EQ(dropped(), before + 2);
  // The frame handed over and the ping. Places reserved by hand raise the waiting count but put
  // nothing in the queue.
  EXPECT_EQ(b.output.Len(), 2u);
  // No queue entry stands behind these places, so taking entries could not return them, and the
  // count would not reach zero below.
  b.waiting -= kFrameQueueLimit - 1;  // the places reserved by hand

  // A peer cut off between the pick and the hand-over gets nothing, and its place is returned.
  while (b.Take()) {
  }
  EXPECT_EQ(b.waiting.load(), 0u);
  ASSERT_TRUE(Switchboard::ForwardLocked(*session_, *owner, frame));
  EXPECT_EQ(b.waiting.load(), 1u);
  // The place is already reserved at this point. DeliverFrames sees the stopped peer, returns the
  // place itself and counts the drop, as no writer will take the frame.
  b.Abort("test");
  Switchboard::DeliverFrames(*owner);
  EXPECT_EQ(dropped(), before + 3) << "a frame lost with its peer is a drop too";
  EXPECT_EQ(b.output.Len(), 0u);
  EXPECT_EQ(b.waiting.load(), 0u);
}

TEST_F(ForwardTable, ReadyRules) {
  Member& a = MemberNamed("a");
  MemberPtr c = session_->members.at("c");
  struct Case {
    std::string name;
    std::string mac;
    bool accepted;
  };
  // The order matters, since all cases act on the same member. The refused ones at the start must
  // leave "c" unready, or the hyphen case would fail as a change of address. Once that one is
  // accepted, repeating the address succeeds because its holder is "c" itself, while a different
  // address is refused because "c" is ready.
  const std::vector<Case> cases = {
      {"broadcast address", "ff:ff:ff:ff:ff:ff", false},
      {"multicast address", "01:00:5e:00:00:fb", false},
      {"all zero", "00:00:00:00:00:00", false},
      {"another member's address", FormatMAC(kMACA), false},
      {"not a MAC address", "02:00:00:00:00", false},
      {"hyphens", "02-00-00-00-00-0C", true},
      {"the same again", "02:00:00:00:00:0c", true},
      {"a new one after an accepted one", "02:00:00:00:00:0d", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Switchboard::MarkReadyLocked(*session_, c, k.mac), k.accepted);
  }
  EXPECT_TRUE(c->ready);
  EXPECT_EQ(c->mac, kMACC);
  EXPECT_EQ(session_->by_mac.at(KeyOfMAC(kMACC)), c);
  // The refused claim to a's address must not have replaced its holder, or a's frames would go to
  // "c".
  EXPECT_EQ(session_->by_mac.at(KeyOfMAC(kMACA)).get(), &a);

  // After a resume the member is not ready and may move to a new address; the old one is freed.
  c->ready = false;
  const MAC moved = {0x02, 0, 0, 0, 0, 0x0e};
  EXPECT_TRUE(Switchboard::MarkReadyLocked(*session_, c, FormatMAC(moved)));
  // A stale entry would keep sending frames for the old address to "c", and would stop others from
  // taking that address.
  EXPECT_FALSE(session_->by_mac.contains(KeyOfMAC(kMACC)));
  EXPECT_EQ(session_->by_mac.at(KeyOfMAC(moved)), c);
}

}  // namespace
}  // namespace movra::relay::internal
