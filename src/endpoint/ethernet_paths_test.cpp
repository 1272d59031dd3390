// The direct paths' tables: which proposals are followed, which link events are taken, which
// frames go direct and which frames from a link are delivered, against a fake peer set.

#include "endpoint/ethernet_paths.h"

#include <gtest/gtest.h>

#include <map>

#include "endpoint/adapter.h"

namespace movra::endpoint {
namespace {

using MAC = EthernetPaths::MAC;
using protocol::Message;

// The 0x02 first byte leaves the group bit clear, so these addresses count as unicast, while
// kBroadcast and kMulticast have it set.
constexpr MAC kSelf = {0x02, 0, 0, 0, 0, 0x01};   // the sharing side's adapter / a TAP
constexpr MAC kM1 = {0x02, 0, 0, 0, 0, 0x11};     // member m1
constexpr MAC kM2 = {0x02, 0, 0, 0, 0, 0x12};     // member m2
constexpr MAC kM3 = {0x02, 0, 0, 0, 0, 0x13};     // member m3, offline
constexpr MAC kOther = {0x02, 0, 0, 0, 0, 0x40};  // a host on the shared segment
constexpr MAC kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr MAC kMulticast = {0x01, 0x00, 0x5e, 0, 0, 0x01};

// The peer set as the paths see it: the attempt table of Start and Stop, and what was called.
class FakePeers final : public DirectPeers {
 public:
  // Held through a shared pointer because the paths own the fake itself; the test keeps this
  // record to inspect and to change.
  struct Calls {
    std::vector<Message> started, stopped;
    int closed = 0;
    // There is one attempt for each peer, so starting "a2" for m1 makes "a1" no longer current.
    std::map<std::string, std::string> current;  // peer id to attempt id
  };
  explicit FakePeers(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  void Start(const Message& m) override {
    calls_->started.push_back(m);
    calls_->current[m.PeerID] = m.AttemptID;
  }
  void Stop(const Message& m) override {
    calls_->stopped.push_back(m);
    auto it = calls_->current.find(m.PeerID);
    // Only the matching attempt is removed; a late stop for "a1" leaves a current "a2" in place.
    if (it != calls_->current.end() && it->second == m.AttemptID) calls_->current.erase(it);
  }
  bool Current(std::string_view peer, std::string_view attempt) const override {
    auto it = calls_->current.find(std::string(peer));
    return it != calls_->current.end() && it->second == attempt;
  }
  core::Chan<direct::Event> Events() const override { return events_; }
  void Close() override { ++calls_->closed; }

 private:
  std::shared_ptr<Calls> calls_;
  core::Chan<direct::Event> events_{1};
};

// Each call gives a distinct pointer. Accept compares link pointers, so a second NewLink stands
// for a link other than the stored one.
direct::LinkPtr NewLink() {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  return std::make_shared<direct::Link>(ctx, cancel);
}

// The last entry of types is the payload's type and the earlier ones are VLAN tags, each followed
// by two tag bytes. With {0x8100, 0x0800} the bytes from offset 12 are 81 00 00 05 08 00, and the
// payload starts at 18.
std::vector<uint8_t> Ethernet(const MAC& dst, const MAC& src, std::vector<uint16_t> types,
                              std::vector<uint8_t> payload) {
  std::vector<uint8_t> f(dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  for (size_t i = 0; i < types.size(); ++i) {
    f.push_back(static_cast<uint8_t>(types[i] >> 8));
    f.push_back(static_cast<uint8_t>(types[i]));
    if (i + 1 < types.size()) f.insert(f.end(), {0x00, 0x05});  // VLAN id of a tag
  }
  f.insert(f.end(), payload.begin(), payload.end());
  // Pads to the Ethernet minimum without the checksum. A frame from here is therefore never too
  // short, and the cases that need a short or cut frame write their bytes by hand.
  if (f.size() < 60) f.resize(60, 0);
  return f;
}

// An IPv4 header (20 bytes, total 28) to a.b.c.d.
std::vector<uint8_t> IPv4To(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // The 20 header bytes are followed by 8 zero bytes, which gives the total of 28. In 0x45 the 4
  // is the version and the 5 counts 4-byte words, so the header length is 20. Protocol 17 is UDP,
  // and the header checksum stays zero.
  std::vector<uint8_t> ip(28, 0);
  ip[0] = 0x45;
  ip[3] = 28;
  ip[8] = 64;
  ip[9] = 17;
  ip[12] = 169, ip[13] = 254, ip[14] = 100, ip[15] = 100;
  ip[16] = a, ip[17] = b, ip[18] = c, ip[19] = d;
  return ip;
}

Message FrameMessage(const std::vector<uint8_t>& frame) {
  Message m;
  m.Kind = protocol::kKindFrame;
  m.Frame = protocol::FrameBuffer::Copy(frame);
  return m;
}

// The MAC goes in as text, because Start and Accept parse it from the message and the event.
Message P2PStart(std::string peer, std::string attempt, const MAC& mac) {
  Message m;
  m.Kind = protocol::kKindP2PStart;
  m.PeerID = std::move(peer);
  m.AttemptID = std::move(attempt);
  m.MAC = FormatMAC(mac);
  return m;
}

// Carries no MAC: Stop finds the link by peer id and attempt id alone.
Message P2PStop(std::string peer, std::string attempt) {
  Message m;
  m.Kind = protocol::kKindP2PStop;
  m.PeerID = std::move(peer);
  m.AttemptID = std::move(attempt);
  return m;
}

// The empty message has no kind, which makes Accept treat the event as a new link.
direct::Event LinkUp(const Message& start, direct::LinkPtr link) {
  return {start.PeerID, start.AttemptID, start.MAC, std::move(link), {}, false};
}

// Has the same ids and MAC as LinkUp, but the message's kind sends Accept down its frame branch.
direct::Event Received(const Message& start, direct::LinkPtr link, Message message) {
  return {start.PeerID, start.AttemptID, start.MAC, std::move(link), std::move(message), false};
}

// After UpdateMembers, m1 and m2 are in all of the member tables, m3 is known only as an offline
// MAC, and m4 is in none because its MAC does not parse.
std::vector<protocol::Member> Members() {
  return {{"m1", "169.254.100.7", FormatMAC(kM1), "online", std::nullopt},
          {"m2", "169.254.100.8", FormatMAC(kM2), "online", std::nullopt},
          {"m3", "169.254.100.9", FormatMAC(kM3), "offline", std::nullopt},
          {"m4", "169.254.100.10", "not-a-mac", "online", std::nullopt}};
}

struct Sharing {
  // Must stay declared before paths, whose initializer hands it to the fake; members are
  // initialized in the order of their declaration.
  std::shared_ptr<FakePeers::Calls> calls = std::make_shared<FakePeers::Calls>();
  EthernetPaths paths{true, std::make_unique<FakePeers>(calls), std::nullopt};
  direct::LinkPtr link = NewLink();
  Message start = P2PStart("m1", "a1", kM1);

  // m1 with a live link.
  Sharing() {
    // The order matters. Without the members list Start would not find m1 and would drop the
    // proposal, and without Start the fake would not call "a1" current, so Accept would refuse the
    // link. The update returns false because there is no link yet that it could drop.
    EXPECT_FALSE(paths.UpdateMembers(Members()));
    paths.Start(true, start);
    EXPECT_TRUE(paths.Accept(true, LinkUp(start, link)).new_link);
  }
};

TEST(EthernetPaths, WithoutPeerSetNothingIsDirectButTablesAreKept) {
  EthernetPaths paths(true, nullptr, std::nullopt);
  EXPECT_FALSE(paths.HasPeers());
  EXPECT_TRUE(paths.Events().IsNil());
  EXPECT_FALSE(paths.UpdateMembers(Members()));
  const Message start = P2PStart("m1", "a1", kM1);
  paths.Start(true, start);
  EXPECT_FALSE(paths.Accept(true, LinkUp(start, NewLink())).new_link);
  EXPECT_FALSE(paths.Send(FrameMessage(Ethernet(kM1, kSelf, {0x88b5}, {}))));
  EXPECT_FALSE(paths.Stop(P2PStop("m1", "a1")));

  // The counts follow from Members(): m1 and m2 make the 2 of a group frame. The last case gives 0
  // although m1 is online, because the source is m3's MAC, and a source found in the table ends
  // the count whether that member is online or not.
  struct Case {
    const char* name;
    MAC dst, src;
    uint64_t reaches;
  } cases[] = {
      {"broadcast reaches the online members with a valid MAC", kBroadcast, kSelf, 2},
      {"multicast likewise", kMulticast, kSelf, 2},
      {"an online member", kM1, kSelf, 1},
      {"an offline member", kM3, kSelf, 0},
      {"no member", kOther, kSelf, 0},
      {"a member's own frame echoed back", kBroadcast, kM2, 0},
      {"an offline member's own frame", kM1, kM3, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths.Deliveries(Ethernet(c.dst, c.src, {0x88b5}, {})), c.reaches) << c.name;
  }
  // One byte less than the two addresses and the type need, so the addresses are not read.
  EXPECT_EQ(paths.Deliveries(std::vector<uint8_t>(13, 0)), 0u);
}

// One fixture serves all the cases, since Send changes none of the tables. Only m1 has a link, so
// it is the only peer id that can come back.
TEST(EthernetPaths, SharingSideSendsOnlyWhatTheRelayWouldDeliverToTheMember) {
  Sharing s;
  // In the broken header 0x46 claims six words, 24 bytes, while the total length says 20. The cut
  // tag is 15 bytes long, so it passes the minimum of 14 and is refused only by SafeForMember. The
  // multicast frame fails earlier, at the group bit, before its IPv4 address is looked at. A frame
  // from another host on the segment passes because the source only has to be no member's.
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    bool direct;
  } cases[] = {
      {"not IPv4 to the member", Ethernet(kM1, kSelf, {0x88b5}, {}), true},
      {"ARP to the member", Ethernet(kM1, kSelf, {0x0806}, std::vector<uint8_t>(28, 1)), true},
      {"IPv4 to the member's lease", Ethernet(kM1, kSelf, {0x0800}, IPv4To(169, 254, 100, 7)),
       true},
      {"IPv4 behind two tags to the lease",
       Ethernet(kM1, kSelf, {0x88a8, 0x8100, 0x0800}, IPv4To(169, 254, 100, 7)), true},
      {"from another host on the segment", Ethernet(kM1, kOther, {0x88b5}, {}), true},
      {"IPv4 to another member's lease", Ethernet(kM1, kSelf, {0x0800}, IPv4To(169, 254, 100, 8)),
       false},
      {"IPv4 behind a tag to another address",
       Ethernet(kM1, kSelf, {0x8100, 0x0800}, IPv4To(192, 168, 1, 9)), false},
      {"IPv4 with a broken header", Ethernet(kM1, kSelf, {0x0800}, {0x46, 0, 0, 20}), false},
      {"a cut VLAN tag",
       std::vector<uint8_t>{0x02, 0, 0, 0, 0, 0x11, 0x02, 0, 0, 0, 0, 0x01, 0x81, 0x00, 0x00},
       false},
      {"broadcast", Ethernet(kBroadcast, kSelf, {0x88b5}, {}), false},
      {"multicast", Ethernet(kMulticast, kSelf, {0x0800}, IPv4To(224, 0, 0, 1)), false},
      {"a member's own frame", Ethernet(kM1, kM2, {0x88b5}, {}), false},
      {"an offline member's own frame", Ethernet(kM1, kM3, {0x88b5}, {}), false},
      {"a member without a link", Ethernet(kM2, kSelf, {0x88b5}, {}), false},
      {"shorter than a header", std::vector<uint8_t>(13, 0x02), false},
  };
  for (const auto& c : cases) {
    const auto sent = s.paths.Send(FrameMessage(c.frame));
    EXPECT_EQ(sent.has_value(), c.direct) << c.name;
    if (sent) {
      EXPECT_EQ(*sent, "m1") << c.name;
    }
  }
}

TEST(EthernetPaths, SharingSideFollowsProposalsOnlyForOnlineMembersUnderTheirMAC) {
  auto calls = std::make_shared<FakePeers::Calls>();
  EthernetPaths paths(true, std::make_unique<FakePeers>(calls), std::nullopt);
  paths.UpdateMembers(Members());
  // Each proposal up to the inactive one breaks a single condition of Start, so a condition that
  // is lost shows up as an entry in started.
  paths.Start(true, P2PStart("m1", "a1", kM2));  // another member's MAC
  paths.Start(true, P2PStart("m3", "a1", kM3));  // offline
  // The id m9 is not in the members list at all.
  paths.Start(true, P2PStart("m9", "a1", kOther));
  // Without an attempt id a later stop or link event could not be matched to the proposal.
  paths.Start(true, P2PStart("m1", "", kM1));
  paths.Start(true, P2PStart("m1", "a1", kBroadcast));
  paths.Start(false, P2PStart("m1", "a1", kM1));  // inactive
  EXPECT_TRUE(calls->started.empty());
  // The same ids and MAC as in the inactive call now pass, which shows that the refusals left
  // nothing behind that blocks a good proposal.
  paths.Start(true, P2PStart("m1", "a1", kM1));
  ASSERT_EQ(calls->started.size(), 1u);
  EXPECT_EQ(calls->started[0].AttemptID, "a1");
}

TEST(EthernetPaths, SharingSideDeliversOnlyTheMembersOwnUnicastFromItsLink) {
  Sharing s;
  const auto msg = [](std::vector<uint8_t> f) { return FrameMessage(f); };
  struct Case {
    const char* name;
    direct::LinkPtr link;
    Message message;
    bool active;
    bool delivered;
  } cases[] = {
      {"the member's unicast", s.link, msg(Ethernet(kOther, kM1, {0x88b5}, {})), true, true},
      {"to the adapter", s.link, msg(Ethernet(kSelf, kM1, {0x0800}, IPv4To(1, 2, 3, 4))), true,
       true},
      {"inactive", s.link, msg(Ethernet(kOther, kM1, {0x88b5}, {})), false, false},
      {"another source MAC", s.link, msg(Ethernet(kOther, kM2, {0x88b5}, {})), true, false},
      {"broadcast", s.link, msg(Ethernet(kBroadcast, kM1, {0x88b5}, {})), true, false},
      {"too short", s.link, msg(std::vector<uint8_t>(13, 0)), true, false},
      {"another link", NewLink(), msg(Ethernet(kOther, kM1, {0x88b5}, {})), true, false},
      {"not a frame", s.link,
       [] {
         Message m;
         m.Kind = protocol::kKindPing;
         return m;
       }(),
       true, false},
  };
  for (auto& c : cases) {
    auto got = s.paths.Accept(c.active, Received(s.start, c.link, c.message));
    // A message with a kind must not store a link, not even when it is refused.
    EXPECT_FALSE(got.new_link) << c.name;
    EXPECT_EQ(got.frame.has_value(), c.delivered) << c.name;
    if (got.frame) {
      EXPECT_EQ(*got.frame, c.message.Frame) << c.name;
    }
  }
  // A link event without a link, or of a MAC other than the member's, takes nothing.
  EXPECT_FALSE(s.paths.Accept(true, LinkUp(s.start, nullptr)).new_link);
  // The attempt is current and the link is there, so only the MAC, m2's instead of the one
  // recorded for m1, can make Accept refuse it.
  direct::Event wrong = LinkUp(s.start, NewLink());
  wrong.MAC = FormatMAC(kM2);
  EXPECT_FALSE(s.paths.Accept(true, wrong).new_link);
}

TEST(EthernetPaths, ANewAttemptReplacesTheOldAndItsEventsAreIgnored) {
  Sharing s;
  const Message again = P2PStart("m1", "a2", kM1);
  // The fake now calls "a2" current, while the paths still store the link of "a1". The checks up
  // to the acceptance of the fresh link run in that state.
  s.paths.Start(true, again);
  // The old link no longer carries anything, either way.
  EXPECT_FALSE(s.paths.Send(FrameMessage(Ethernet(kM1, kSelf, {0x88b5}, {}))));
  EXPECT_FALSE(s.paths
                   .Accept(true, Received(s.start, s.link,
                                          FrameMessage(Ethernet(kOther, kM1, {0x88b5}, {}))))
                   .frame);
  // A fresh link does not help an old attempt: the Current check refuses the event before the link
  // could replace the stored one.
  EXPECT_FALSE(s.paths.Accept(true, LinkUp(s.start, NewLink())).new_link);
  // The old attempt's closing no longer ends anything: the stored link is not of that attempt
  // once the new one is taken.
  const auto fresh = NewLink();
  // Both attempts use m1's MAC, so this link takes the place of the one from "a1".
  EXPECT_TRUE(s.paths.Accept(true, LinkUp(again, fresh)).new_link);
  // The stored link now belongs to "a2", so the ids differ and nothing is dropped.
  EXPECT_FALSE(s.paths.Stop(P2PStop("m1", "a1")));
  EXPECT_EQ(s.paths.Send(FrameMessage(Ethernet(kM1, kSelf, {0x88b5}, {}))), "m1");
  EXPECT_TRUE(s.paths.Stop(P2PStop("m1", "a2")));
  EXPECT_FALSE(s.paths.Send(FrameMessage(Ethernet(kM1, kSelf, {0x88b5}, {}))));
  // The link went with the first stop, so repeating it reports no drop.
  EXPECT_FALSE(s.paths.Stop(P2PStop("m1", "a2")));
}

// In the new MAC case the id stays m1, but the link is stored under the MAC ending in 11 while the
// table now says 21. That mismatch alone ends the link.
TEST(EthernetPaths, AMemberThatLeavesGoesOfflineOrChangesMACLosesItsLink) {
  struct Case {
    const char* name;
    std::vector<protocol::Member> members;
    bool dropped;
  } cases[] = {
      {"unchanged", Members(), false},
      {"a new MAC", {{"m1", "169.254.100.7", "02:00:00:00:00:21", "online", std::nullopt}}, true},
      {"offline", {{"m1", "169.254.100.7", FormatMAC(kM1), "offline", std::nullopt}}, true},
      {"left", {}, true},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because an update that drops the link would leave the next case
    // without one.
    Sharing s;
    EXPECT_EQ(s.paths.UpdateMembers(c.members), c.dropped) << c.name;
    EXPECT_EQ(s.paths.Send(FrameMessage(Ethernet(kM1, kSelf, {0x88b5}, {}))).has_value(),
              !c.dropped)
        << c.name;
    if (c.dropped) {
      // The peer set must hear of the end exactly once, or its attempt would go on after the paths
      // had forgotten the link.
      ASSERT_EQ(s.calls->stopped.size(), 1u) << c.name;
      EXPECT_EQ(s.calls->stopped[0].AttemptID, "a1") << c.name;
    }
  }
}

TEST(EthernetPaths, ConnectingSideFollowsOnlyItsOwnOffer) {
  auto calls = std::make_shared<FakePeers::Calls>();
  EthernetPaths paths(false, std::make_unique<FakePeers>(calls), kM1);
  // The MAC is valid but not this device's own. The offer must stay empty too, as Accept would
  // otherwise compare events with a refused proposal.
  paths.Start(true, P2PStart("m1", "a1", kM2));  // another MAC
  EXPECT_TRUE(calls->started.empty());
  EXPECT_TRUE(paths.Offer().PeerID.empty());
  const Message offer = P2PStart("m1", "a1", kM1);
  paths.Start(true, offer);
  ASSERT_EQ(calls->started.size(), 1u);
  EXPECT_EQ(paths.Offer().AttemptID, "a1");

  // An attempt that the peer set calls current but that is not the offer is not taken.
  calls->current["m1"] = "a0";
  // The fake was told that "a0" is current, so the event passes that check and is refused only by
  // the comparison with the offer, which holds "a1".
  EXPECT_FALSE(paths.Accept(true, LinkUp(P2PStart("m1", "a0", kM1), NewLink())).new_link);
  calls->current["m1"] = "a1";
  const auto link = NewLink();
  EXPECT_FALSE(paths.Accept(false, LinkUp(offer, link)).new_link);  // inactive
  // An assertion, because the checks below need this link in place.
  ASSERT_TRUE(paths.Accept(true, LinkUp(offer, link)).new_link);

  // What goes direct: unicast from the TAP's own MAC.
  EXPECT_TRUE(paths.Send(FrameMessage(Ethernet(kSelf, kM1, {0x88b5}, {}))));
  EXPECT_FALSE(paths.Send(FrameMessage(Ethernet(kBroadcast, kM1, {0x88b5}, {}))));
  // The source must be the local MAC; m2's address as source keeps the frame off the link.
  EXPECT_FALSE(paths.Send(FrameMessage(Ethernet(kSelf, kM2, {0x88b5}, {}))));

  // What is delivered: unicast to the TAP from another address.
  const auto deliver = [&](const std::vector<uint8_t>& f) {
    // Reuses the stored link and the current attempt, so the outcome depends on the frame's
    // addresses alone.
    return paths.Accept(true, Received(offer, link, FrameMessage(f))).frame.has_value();
  };
  EXPECT_TRUE(deliver(Ethernet(kM1, kSelf, {0x88b5}, {})));
  EXPECT_FALSE(deliver(Ethernet(kM2, kSelf, {0x88b5}, {})));
  // The destination is right, but the source is the device's own MAC, as in a frame that comes
  // back to its sender.
  EXPECT_FALSE(deliver(Ethernet(kM1, kM1, {0x88b5}, {})));
  EXPECT_FALSE(deliver(Ethernet(kBroadcast, kSelf, {0x88b5}, {})));

  // A stop of another attempt changes nothing; the offer's drops the link.
  EXPECT_FALSE(paths.Stop(P2PStop("m1", "a0")));
  // A copy is needed: Stop clears the stored offer, so a reference would be empty by the time of
  // the second Stop below.
  const Message remembered = paths.Offer();
  EXPECT_TRUE(paths.Stop(remembered));
  EXPECT_TRUE(paths.Offer().PeerID.empty());
  EXPECT_FALSE(paths.Send(FrameMessage(Ethernet(kSelf, kM1, {0x88b5}, {}))));
  // The offer is empty now, so the same ids match nothing and no drop is reported.
  EXPECT_FALSE(paths.Stop(remembered));
}

}  // namespace
}  // namespace movra::endpoint
