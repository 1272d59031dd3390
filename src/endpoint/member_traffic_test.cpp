/*
 * Drives the tracker with hand-built member lists and frames, then reads the result back through
 * Publish. The cases cover lists counted wholly by the relay, a mixed list counted frame by frame,
 * totals kept or dropped as lists change, direct-link bytes, and members whose MAC matches no
 * frame. Most expectations are running sums, so the order of calls inside a test matters.
 */
#include "endpoint/member_traffic.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace movra::endpoint {
namespace {

using MAC = std::array<uint8_t, 6>;

// The first byte 0x02 leaves the group bit clear, so these are unicast addresses. The last byte
// matches the MAC strings passed to Make, which is how a frame finds its member.
constexpr MAC kA{0x02, 0, 0, 0, 0, 0x0a};
constexpr MAC kB{0x02, 0, 0, 0, 0, 0x0b};
constexpr MAC kC{0x02, 0, 0, 0, 0, 0x0c};
constexpr MAC kR{0x02, 0, 0, 0, 0, 0x0e};
constexpr MAC kHost{0x02, 0, 0, 0, 0, 0x01};  // the sharing side's LAN
constexpr MAC kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr MAC kMulticast{0x01, 0x00, 0x5e, 0, 0, 0xfb};

// Builds a frame with the destination in bytes 0 to 5, the source in bytes 6 to 11 and zeros after
// byte 12. The size must be at least 13, because byte 12 is written without a check; the
// short-frame step uses exactly 13.
std::vector<uint8_t> Frame(const MAC& dst, const MAC& src, size_t size) {
  std::vector<uint8_t> f(size, 0);
  std::copy(dst.begin(), dst.end(), f.begin());
  std::copy(src.begin(), src.end(), f.begin() + 6);
  f[12] = 0x08;
  return f;
}

// The last number of the IP comes from the length of the id, so "a" gets 101 and "rrrr" gets 104.
// Ids of equal length share an IP, which does no harm here because the tracker looks members up by
// id and MAC.
protocol::Member Make(std::string id, std::string mac, std::string_view status,
                      std::optional<protocol::MemberTraffic> traffic = std::nullopt) {
  return protocol::Member{id, "169.254.100." + std::to_string(id.size() + 100), std::move(mac),
                          std::string(status), traffic};
}

constexpr std::string_view kOn = protocol::kMemberOnline;
constexpr std::string_view kOff = protocol::kMemberOffline;

// The published traffic of a member, by id.
std::optional<MemberTraffic> TrafficOf(const MemberTrafficTracker& t, const std::string& id) {
  for (const auto& m : t.Publish(t.Members())) {
    if (m.ID == id) return m.Traffic;
  }
  // A missing member fails the test, so that it is not mistaken for a listed member without
  // traffic, which also gives nullopt.
  ADD_FAILURE() << "no member " << id;
  return std::nullopt;
}

TEST(MemberTrafficTest, RelayCountsEveryone) {
  MemberTrafficTracker t;
  t.Update({Make("a", "02:00:00:00:00:0a", kOn, protocol::MemberTraffic{100, 200}),
            Make("r", "02:00:00:00:00:0e", kOn, protocol::MemberTraffic{5, 6})});
  EXPECT_FALSE(t.CountsSent());
  EXPECT_FALSE(t.CountsReceived());
  EXPECT_FALSE(t.CountedLocally("a"));
  // With every member counted by the relay both tables are empty, so these three frames return
  // early and leave Changed() false.
  t.ObserveToClients(Frame(kA, kHost, 60));
  t.ObserveToClients(Frame(kBroadcast, kHost, 60));
  t.ObserveFromClient(Frame(kHost, kA, 60));
  EXPECT_FALSE(t.Changed());

  t.AddDirect("a", 10, 20);
  t.AddDirect("a", 1, 2);
  EXPECT_TRUE(t.Changed());
  const auto published = t.Publish(t.Members());
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].ID, "a");
  // Direct bytes add up over calls and go on top of the relay's figures: 100 + 10 + 1 = 111 and
  // 200 + 20 + 2 = 222.
  EXPECT_EQ(published[0].Traffic, (MemberTraffic{111, 222}));
  EXPECT_EQ(published[1].Traffic, (MemberTraffic{5, 6}));
  EXPECT_EQ(published[1].MAC, "02:00:00:00:00:0e");
  EXPECT_EQ(published[1].Status, "online");
  EXPECT_EQ(published[1].IP, Make("r", "", kOn).IP);

  // A "traffic" update: the relay's new figures plus the same direct bytes; Changed is cleared.
  t.Update({Make("a", "02:00:00:00:00:0a", kOn, protocol::MemberTraffic{300, 400}),
            Make("r", "02:00:00:00:00:0e", kOn, protocol::MemberTraffic{5, 6})});
  EXPECT_FALSE(t.Changed());
  // The new relay figures replace the old ones while the direct sums of 11 and 22 stay: 300 + 11
  // and 400 + 22.
  EXPECT_EQ(TrafficOf(t, "a"), (MemberTraffic{311, 422}));

  // A member that leaves the list loses its direct entry.
  t.Update({Make("r", "02:00:00:00:00:0e", kOn, protocol::MemberTraffic{5, 6})});
  t.Update({Make("a", "02:00:00:00:00:0a", kOn, protocol::MemberTraffic{1, 1}),
            Make("r", "02:00:00:00:00:0e", kOn, protocol::MemberTraffic{5, 6})});
  // Exactly the relay's figures: the 11 and 22 direct bytes went with the list that lacked a, and
  // its return does not restore them.
  EXPECT_EQ(TrafficOf(t, "a"), (MemberTraffic{1, 1}));
}

class LocalCountingTest : public ::testing::Test {
 protected:
  void SetUp() override { t_.Update(List(kOn)); }
  // a, b online without relay traffic; c offline without; r counted by the relay.
  static std::vector<protocol::Member> List(std::string_view a_status) {
    return {Make("a", "02:00:00:00:00:0a", a_status), Make("bb", "02:00:00:00:00:0b", kOn),
            Make("ccc", "02:00:00:00:00:0c", kOff),
            Make("rrrr", "02:00:00:00:00:0e", kOn, protocol::MemberTraffic{7, 8})};
  }
  MemberTrafficTracker t_;
};

TEST_F(LocalCountingTest, CountsSentAndReceivedFrames) {
  EXPECT_TRUE(t_.CountsSent());
  EXPECT_TRUE(t_.CountsReceived());
  EXPECT_TRUE(t_.CountedLocally("a"));
  EXPECT_TRUE(t_.CountedLocally("ccc"));
  EXPECT_FALSE(t_.CountedLocally("rrrr"));
  EXPECT_FALSE(t_.CountedLocally("zz"));
  // A locally counted member publishes zeros before its first frame, not an empty value.
  EXPECT_EQ(TrafficOf(t_, "a"), (MemberTraffic{0, 0}));

  // Totals are cumulative over the table, so a step inserted or moved changes the expected values
  // of the steps after it.
  struct Step {
    const char* name;
    bool sent;  // to the link (else from it)
    MAC dst, src;
    size_t size;
    MemberTraffic a, b, c;  // totals after the step
    bool changed;
  };
  // Received bytes of a go from 100 to 160 with the 60-byte broadcast and to 230 with the 70-byte
  // multicast; b gets only the group frames, 60 + 70 = 130. Sent frames whose source is a member
  // add nothing, even for the offline and relay-counted ones, because their null table entries are
  // still found.
  const Step steps[] = {
      {"unicast to a", true, kA, kHost, 100, {100, 0}, {0, 0}, {0, 0}, true},
      {"broadcast reaches the online ones", true, kBroadcast, kHost, 60, {160, 0}, {60, 0}, {0, 0},
       true},
      {"multicast too", true, kMulticast, kHost, 70, {230, 0}, {130, 0}, {0, 0}, true},
      {"to the offline member", true, kC, kHost, 90, {230, 0}, {130, 0}, {0, 0}, false},
      {"to the relay-counted member", true, kR, kHost, 90, {230, 0}, {130, 0}, {0, 0}, false},
      {"to nobody known", true, kHost, kHost, 90, {230, 0}, {130, 0}, {0, 0}, false},
      {"a member's own frame to another", true, kB, kA, 80, {230, 0}, {130, 0}, {0, 0}, false},
      {"a member's own broadcast", true, kBroadcast, kR, 80, {230, 0}, {130, 0}, {0, 0}, false},
      {"an offline member's own broadcast", true, kBroadcast, kC, 80, {230, 0}, {130, 0}, {0, 0},
       false},
      {"short frame", true, kA, kHost, 13, {230, 0}, {130, 0}, {0, 0}, false},
      {"from a", false, kHost, kA, 300, {230, 300}, {130, 0}, {0, 0}, true},
      {"from b broadcast", false, kBroadcast, kB, 40, {230, 300}, {130, 40}, {0, 0}, true},
      {"from the offline member", false, kHost, kC, 40, {230, 300}, {130, 40}, {0, 0}, false},
      {"from the relay-counted member", false, kHost, kR, 40, {230, 300}, {130, 40}, {0, 0},
       false},
      {"from a stranger", false, kHost, kHost, 40, {230, 300}, {130, 40}, {0, 0}, false},
  };
  for (const auto& s : steps) {
    // Reset before each step, so that the flag tells about this frame alone.
    t_.ClearChanged();
    const auto frame = Frame(s.dst, s.src, s.size);
    if (s.sent) {
      t_.ObserveToClients(frame);
    } else {
      t_.ObserveFromClient(frame);
    }
    EXPECT_EQ(t_.Changed(), s.changed) << s.name;
    EXPECT_EQ(TrafficOf(t_, "a"), s.a) << s.name;
    EXPECT_EQ(TrafficOf(t_, "bb"), s.b) << s.name;
    EXPECT_EQ(TrafficOf(t_, "ccc"), s.c) << s.name;
    EXPECT_EQ(TrafficOf(t_, "rrrr"), (MemberTraffic{7, 8})) << s.name;
  }
}

TEST_F(LocalCountingTest, TotalsSurviveOfflineAndReconnection) {
  t_.ObserveToClients(Frame(kA, kHost, 100));
  t_.Update(List(kOff));
  EXPECT_EQ(TrafficOf(t_, "a"), (MemberTraffic{100, 0}));
  // While a is offline its MAC maps to null and it is not among the online members, so of these
  // three frames only the broadcast counts, and only for b.
  t_.ObserveToClients(Frame(kA, kHost, 100));
  t_.ObserveToClients(Frame(kBroadcast, kHost, 60));
  t_.ObserveFromClient(Frame(kHost, kA, 60));
  EXPECT_EQ(TrafficOf(t_, "a"), (MemberTraffic{100, 0}));
  EXPECT_EQ(TrafficOf(t_, "bb"), (MemberTraffic{60, 0}));

  t_.Update(List(kOn));
  t_.ObserveToClients(Frame(kA, kHost, 64));
  // Counting resumes from the kept total: 100 + 64 = 164.
  EXPECT_EQ(TrafficOf(t_, "a"), (MemberTraffic{164, 0}));

  // The link ends and comes back: the list is forgotten, the totals are not.
  t_.ClearRoutes();
  EXPECT_TRUE(t_.Members().empty());
  EXPECT_FALSE(t_.CountsSent());
  EXPECT_FALSE(t_.CountsReceived());
  // Without a list both Observe methods return early, so these 1000 bytes appear in no total.
  t_.ObserveToClients(Frame(kA, kHost, 1000));
  t_.ObserveFromClient(Frame(kHost, kA, 1000));
  t_.Update(List(kOn));
  // A frame of 14 bytes is long enough to count, while the 13-byte one in the steps above is not.
  t_.ObserveFromClient(Frame(kHost, kA, 14));
  EXPECT_EQ(TrafficOf(t_, "a"), (MemberTraffic{164, 14}));
}

TEST_F(LocalCountingTest, TotalsForgotten) {
  t_.ObserveToClients(Frame(kBroadcast, kHost, 100));
  // A list without a: a's total goes, b's stays.
  t_.Update({Make("bb", "02:00:00:00:00:0b", kOn)});
  t_.Update(List(kOn));
  // The broadcast gave both members 100. After one list without a, it starts again from zero.
  EXPECT_EQ(TrafficOf(t_, "a"), (MemberTraffic{0, 0}));
  EXPECT_EQ(TrafficOf(t_, "bb"), (MemberTraffic{100, 0}));

  // A list in which every member carries relay traffic: every local total goes.
  t_.Update({Make("bb", "02:00:00:00:00:0b", kOn, protocol::MemberTraffic{1, 1})});
  EXPECT_FALSE(t_.CountsReceived());
  EXPECT_FALSE(t_.CountedLocally("bb"));
  t_.Update(List(kOn));
  // The relay's figure was never copied into a local total, and the old 100 was dropped, so
  // counting restarts at zero.
  EXPECT_EQ(TrafficOf(t_, "bb"), (MemberTraffic{0, 0}));
}

TEST_F(LocalCountingTest, DirectBytes) {
  // The relay-counted member's direct link adds to the relay's figures.
  t_.AddDirect("rrrr", 1000, 2000);
  EXPECT_EQ(TrafficOf(t_, "rrrr"), (MemberTraffic{1007, 2008}));
  // A member that became counted locally keeps its direct bytes on top of the local total.
  t_.ObserveToClients(Frame(kA, kHost, 60));
  t_.AddDirect("a", 1, 2);
  // The local 60 received plus 1 direct gives 61; nothing was counted as sent, so the 2 are direct
  // bytes alone.
  EXPECT_EQ(TrafficOf(t_, "a"), (MemberTraffic{61, 2}));
  // A member without any traffic gets none from direct bytes alone.
  MemberTrafficTracker t;
  // AddDirect accepts an id before any list has arrived. Publish then finds neither a relay figure
  // nor a local total for x, and leaves its traffic empty.
  t.AddDirect("x", 5, 5);
  const auto published = t.Publish({Make("x", "02:00:00:00:00:0a", kOn)});
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].Traffic, std::nullopt);
}

TEST(MemberTrafficTest, MembersWithoutAUsableMAC) {
  MemberTrafficTracker t;
  t.Update({Make("a", "", kOn), Make("b", "01:00:5e:00:00:01", kOn),
            Make("c", "00:00:00:00:00:00", kOn), Make("d", "02-00-00-00-00-0A", kOn)});
  EXPECT_TRUE(t.CountsSent());
  t.ObserveToClients(Frame(kBroadcast, kHost, 50));
  t.ObserveToClients(Frame(kA, kHost, 70));  // d's MAC in another notation
  t.ObserveFromClient(Frame(kHost, kA, 30));
  // The first three gain only from the broadcast, which goes through the list of online members
  // and needs no MAC. d is also found by address: 50 + 70 = 120 received and 30 sent.
  EXPECT_EQ(TrafficOf(t, "a"), (MemberTraffic{50, 0}));
  EXPECT_EQ(TrafficOf(t, "b"), (MemberTraffic{50, 0}));
  EXPECT_EQ(TrafficOf(t, "c"), (MemberTraffic{50, 0}));
  EXPECT_EQ(TrafficOf(t, "d"), (MemberTraffic{120, 30}));
}

TEST(MemberTrafficTest, NobodyOnlineLocally) {
  MemberTrafficTracker t;
  t.Update({Make("a", "02:00:00:00:00:0a", kOff),
            Make("r", "02:00:00:00:00:0e", kOn, protocol::MemberTraffic{1, 2})});
  // The two answers differ: sent frames matter only if a locally counted member is online, while
  // received ones are asked for as soon as one member lacks relay traffic.
  EXPECT_FALSE(t.CountsSent());
  EXPECT_TRUE(t.CountsReceived());
  t.ObserveToClients(Frame(kBroadcast, kHost, 50));
  // The frame gets past the counting check, but the MAC of the offline member maps to null, so
  // nothing is added.
  t.ObserveFromClient(Frame(kHost, kA, 30));
  EXPECT_FALSE(t.Changed());
  EXPECT_EQ(TrafficOf(t, "a"), (MemberTraffic{0, 0}));
}

}  // namespace
}  // namespace movra::endpoint
