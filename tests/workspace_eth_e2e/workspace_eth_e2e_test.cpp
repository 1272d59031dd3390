// Ethernet sharing between two whole workspaces, end to end: each workspace is a process of its
// own in a network namespace of its own (road.h), driven through the page's methods; the session
// comes from the control server, both workspaces set up their data paths from its plans over the
// managed relay or peer to peer, and the kernel is every peer on the segment: ping, HTTP and
// iperf3 cross the connecting workspace's TAP, the managed stream and the sharing workspace's
// capture of its adapter. Closing the session at the server releases the path: the TAP goes, the
// sharing page drops the session, the share keeps running and takes the next session.
//
// The direct road runs twice: conn on the wan segment itself, and conn behind a masquerading
// router of its own, which the punch has to cross.
//
// Skips without root, namespaces, ip, ss, ping, iperf3, curl or python3 (and nft behind the
// router).
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include <fmt/format.h>

#include "road.h"

namespace movra::wse2e {
namespace {

using namespace std::chrono_literals;
namespace pb = ::movra::control::v1;

struct RoadCase {
  const char* name;
  const char* policy;
  const char* transport;      // what the server plans for it
  bool nat = false;           // conn behind a masquerading router (RoadOptions::nat)
  bool unprivileged = false;  // both workspaces as an ordinary user, the network helper beside
};
void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class WorkspaceEthE2ETest : public ::testing::TestWithParam<RoadCase> {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a node that ended must not end the test through its pipe
    std::string skip;
    auto made = Road::Make({.node_executable = MOVRA_WORKSPACE_NODE,
                            .nat = GetParam().nat,
                            .unprivileged_helper = GetParam().unprivileged ? MOVRA_NETHELPER : ""},
                           &skip);
    ASSERT_TRUE(made) << made.error().Text();
    if (!*made) GTEST_SKIP() << skip;
    road_ = std::move(*made);
  }
  void TearDown() override {
    // A node that ends otherwise than by its "quit" (a crash, a sanitizer's report) fails the
    // case.
    if (road_) {
      auto quit = road_->QuitNodes();
      EXPECT_TRUE(quit) << quit.error().Text();
    }
    road_.reset();
  }

  core::Result<std::string> In(Role role, const std::string& command) {
    return road_->Net().In(role, command);
  }
  // iperf3 from conn to the lan host (reverse: lan to conn); bits per second received.
  double IperfConn(bool reverse) {
    auto bps = Iperf(road_->Net(), Role::kConn, 2, reverse);
    EXPECT_TRUE(bps) << bps.error().Text();
    return bps ? *bps : 0;
  }
  // The results a device reported for the session, in the order the server received them.
  std::vector<pb::SessionResult> ResultsOf(const std::string& device_share_id,
                                           const std::string& session_id) {
    auto session = road_->Server().SessionOf(session_id);
    if (!session) return {};
    const std::string uuid =
        device_share_id == road_->SharingID() ? session->server_uuid() : session->client_uuid();
    std::vector<pb::SessionResult> out;
    for (const auto& c : road_->Server().Commands()) {
      if (c.device_uuid == uuid && c.command.has_result() &&
          c.command.result().session_id() == session_id) {
        out.push_back(c.command.result());
      }
    }
    return out;
  }

  std::unique_ptr<Road> road_;
};

TEST_P(WorkspaceEthE2ETest, TrafficCrossesTheSessionAndTheReleaseUndoesIt) {
  if (GetParam().unprivileged) {
    // Both workspaces hold no capability: what needs one is the network helper's.
    for (Node* node : {&road_->Sharing(), &road_->Connecting()}) {
      auto status =
          punchnat::Shell(fmt::format("grep -E '^Cap(Eff|Prm)' /proc/{}/status", node->Pid()));
      ASSERT_TRUE(status) << status.error().Text();
      EXPECT_EQ(*status, "CapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n");
    }
  }
  auto sid = road_->OpenSession(GetParam().policy, 45s);
  ASSERT_TRUE(sid) << sid.error().Text();
  auto session = road_->Server().SessionOf(*sid);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->transport(), GetParam().transport);

  // Each side reported its transport ready, then its path ready, and nothing else.
  // (The server counts a session connected once both transports are ready, so the second
  // results may still be on their way.)
  for (const std::string& device : {road_->SharingID(), road_->ConnectingID()}) {
    auto results = ResultsOf(device, *sid);
    for (int i = 0; i < 100 && results.size() < 2; ++i) {
      std::this_thread::sleep_for(100ms);
      results = ResultsOf(device, *sid);
    }
    ASSERT_EQ(results.size(), 2u) << device;
    EXPECT_TRUE(results[0].success() && results[0].transport_ready()) << device;
    EXPECT_TRUE(results[1].success() && !results[1].transport_ready()) << device;
    for (const auto& r : results) EXPECT_EQ(r.relay_epoch(), session->relay_epoch());
  }

  const std::string tap = road_->MemberTAP();
  ASSERT_FALSE(tap.empty()) << "no link holds " << kMemberIP;
  ASSERT_TRUE(road_->PingLan()) << road_->Connecting().Dump();
  // ARP both ways: the lan host learnt the TAP's hardware address from the TAP itself.
  auto tap_mac = In(Role::kConn, fmt::format("cat /sys/class/net/{}/address", tap));
  auto lan_neigh =
      In(Role::kLan, fmt::format("ip neigh show {} dev {}", kMemberIP, ethe2e::kLanLink));
  ASSERT_TRUE(tap_mac && lan_neigh);
  EXPECT_NE(lan_neigh->find(tap_mac->substr(0, 17)), std::string::npos) << *lan_neigh;

  auto page = In(Role::kConn, fmt::format("curl -sf --max-time 10 http://{}:{}/{}", ethe2e::kLanIP,
                                          ethe2e::kWebPort, road_->Net().WebFile()));
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(*page, road_->Net().WebContent());
  const double up = IperfConn(false), down = IperfConn(true);
  EXPECT_GT(up, 1e6);
  EXPECT_GT(down, 1e6);
  std::printf("%s: iperf3 conn->lan %.1f Mbit/s, lan->conn %.1f Mbit/s\n", GetParam().name,
              up / 1e6, down / 1e6);
  if (GetParam().nat) {
    // The direct link crossed the router both ways: its datagrams left masqueraded, and the
    // answers came back in through the mapping the punch opened (the router drops the rest).
    auto crossed = punchnat::UDPCrossed(NATRouter(road_->Net()));
    ASSERT_TRUE(crossed) << crossed.error().Text();
    EXPECT_GT(crossed->out, 1000u);
    EXPECT_GT(crossed->in, 1000u);
  }

  // The sharing page lists the session. (The connecting side's lists belong to the signed-in
  // account, and the session came from the server's hook without one.)
  auto incoming = road_->Sharing().Call("GetIncomingSessions", core::Json::array());
  ASSERT_TRUE(incoming) << incoming.error().Text();
  EXPECT_TRUE(HasSession(*incoming, *sid)) << incoming->dump();

  // The release: the TAP goes within the release bound, the share keeps running, and the
  // connecting side files the session in its history.
  ASSERT_TRUE(road_->Server().CloseSession(*sid));
  EXPECT_TRUE(road_->WaitTAPGone(8s)) << "the TAP outlived the release";
  EXPECT_FALSE(In(Role::kConn, fmt::format("ping -n -c 1 -W 1 {}", ethe2e::kLanIP)));
  auto gone = road_->Sharing().Until(
      "GetIncomingSessions", [&](const core::Json& l) { return !HasSession(l, *sid); }, 10s);
  EXPECT_TRUE(gone) << gone.error().Text();
  auto share = road_->Sharing().Call("GetShareState", core::Json::array());
  ASSERT_TRUE(share);
  EXPECT_EQ(Text(*share, "shareOnline"), "true") << share->dump();

  // A new session over the same share gets through again.
  auto again = road_->OpenSession(GetParam().policy, 45s);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(road_->PingLan()) << road_->Connecting().Dump();
}

// A segment outside link-local (TEST-NET-1): the control server leases the connecting side the
// segment's free address 192.0.2.254/24, which the TAP takes, and IPv4 crosses the share both
// ways on it: pings, and TCP from conn to the lan host and from the lan host to conn.
TEST(WorkspaceEthTestNet, TheLeasedAddressCarriesIPv4BothWays) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string skip;
  auto made = Road::Make({.node_executable = MOVRA_WORKSPACE_NODE, .test_net = true}, &skip);
  ASSERT_TRUE(made) << made.error().Text();
  if (!*made) GTEST_SKIP() << skip;
  Road& road = **made;
  auto sid = road.OpenSession("relay_only", 45s);
  ASSERT_TRUE(sid) << sid.error().Text();
  auto session = road.Server().SessionOf(*sid);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->virtual_network_prefix(), "192.0.2.254/24");
  EXPECT_EQ(road.MemberIP(), "192.0.2.254");

  const std::string tap = road.MemberTAP();
  ASSERT_FALSE(tap.empty()) << "no link holds 192.0.2.254\n" << road.Connecting().Dump();
  auto addresses = road.Net().In(Role::kConn, "ip -o -4 addr show dev " + tap);
  ASSERT_TRUE(addresses);
  EXPECT_NE(addresses->find("inet 192.0.2.254/24 "), std::string::npos) << *addresses;

  // Pings both ways.
  ASSERT_TRUE(road.PingLan()) << road.Connecting().Dump();
  bool answered = false;
  for (int i = 0; i < 10 && !answered; ++i)
    answered = road.Net().In(Role::kLan, "ping -n -c 1 -W 1 192.0.2.254").has_value();
  EXPECT_TRUE(answered) << "conn's leased address did not answer the lan host";

  // TCP both ways: a file fetched from a server on each end, by the other end.
  const std::string web = (road.Net().Dir() / "web").string();
  for (auto [role, address] : {std::pair{Role::kLan, std::string(kTestNetLanIP)},
                               std::pair{Role::kConn, road.MemberIP()}}) {
    ASSERT_TRUE(road.Net().Background(
        role, fmt::format("python3 -m http.server --bind {} --directory {} 8090", address, web)));
  }
  for (auto [from, address] : {std::pair{Role::kConn, std::string(kTestNetLanIP)},
                               std::pair{Role::kLan, road.MemberIP()}}) {
    SCOPED_TRACE(address);
    core::Result<std::string> page = core::Fail(core::Error::New("not tried"));
    // The server may still be starting.
    for (int i = 0; i < 50 && !page; ++i) {
      page = road.Net().In(from, fmt::format("curl -sf --max-time 5 http://{}:8090/{}", address,
                                             road.Net().WebFile()));
      if (!page) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(*page, road.Net().WebContent());
  }
  auto quit = road.QuitNodes();
  EXPECT_TRUE(quit) << quit.error().Text();
}

INSTANTIATE_TEST_SUITE_P(
    Roads, WorkspaceEthE2ETest,
    ::testing::Values(RoadCase{"relay", "relay_only", "relay"},
                      RoadCase{"direct", "p2p_only", "p2p"},
                      RoadCase{"direct_nat", "p2p_only", "p2p", true},
                      RoadCase{"relay_unprivileged", "relay_only", "relay", false, true},
                      RoadCase{"direct_unprivileged", "p2p_only", "p2p", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace movra::wse2e
