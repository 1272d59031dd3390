// Ethernet sharing end to end on real kernel devices: a lan host, a sharing host that captures
// its veth and runs the relay, a connecting host with a real TAP (segment.h). The kernel is every
// peer: ping, ARP, HTTP and iperf3 cross the whole path, and the failure cases are made with the
// links themselves (a link down, a cut relay link) and by killing the connecting process.
//
// Every case runs twice: with the drivers as root, and with them as an ordinary user in a group
// of the test's own, where the network helper (installed for that group with its two
// capabilities) opens the capture and the TAP and the drivers hold no capability.
//
// Skips without root, namespaces, ip, iperf3, curl or python3.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "segment.h"
#include "unprivileged.h"

namespace movra::ethe2e {
namespace {

using namespace std::chrono_literals;

constexpr int kRecoveryMillis = 5000;

bool AnyOnline(const core::Json& line) {
  const auto* members = core::JsonFind(line, "members");
  if (members == nullptr || !members->is_array()) return false;
  for (const auto& m : *members)
    if (Field(m, "status") == "online") return true;
  return false;
}

class EthE2ETest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);  // a killed driver's input pipe must not end the test
    std::string skip;
    auto made = Segment::Make(&skip);
    if (!made) {
      setup_error_ = new std::string(made.error().Text());
      return;
    }
    if (!*made) {
      skip_ = new std::string(skip);
      return;
    }
    segment_ = made->release();
    if (auto st = segment_->StartServers(); !st) setup_error_ = new std::string(st.error().Text());
  }
  static void TearDownTestSuite() {
    delete segment_;
    segment_ = nullptr;
    delete user_;
    user_ = nullptr;
  }

  void SetUp() override {
    if (skip_ != nullptr) GTEST_SKIP() << *skip_;
    ASSERT_EQ(setup_error_, nullptr) << *setup_error_;
    if (!GetParam()) return;
    if (user_ == nullptr) {
      auto made = punchnat::UnprivilegedUser::Make(MOVRA_NETHELPER);
      ASSERT_TRUE(made) << made.error().Text();
      user_ = made->release();
    }
    // The run's folder (certificates, the TAP lock folder) is the user's, whoever used it last.
    ASSERT_TRUE(user_->Give(Net().Dir()));
  }

  // The driver's command: as root it joins its namespace itself; as the user it is started
  // inside it ("-").
  static std::pair<std::string, std::vector<std::string>> Command(bool unprivileged,
                                                                  const char* driver, Role role,
                                                                  std::vector<std::string> rest) {
    if (!unprivileged) {
      rest.insert(rest.begin(), segment_->Ns(role));
      return {driver, std::move(rest)};
    }
    rest.insert(rest.begin(), "-");
    return user_->Command(segment_->Ns(role), driver, std::move(rest));
  }
  // The driver's first line: as the user, it holds no capability.
  static void ExpectNoCapabilities(Driver& driver, bool unprivileged) {
    auto start =
        driver.WaitFor([](const core::Json& j) { return Field(j, "event") == "start"; }, 10s);
    ASSERT_TRUE(start) << Dump(driver);
    if (unprivileged) {
      EXPECT_EQ(Field(*start, "capeff"), "0000000000000000");
    }
  }
  void TearDown() override {
    if (segment_ == nullptr) return;
    // A driver that ends otherwise than by its "quit" (a crash, a sanitizer's report) fails the
    // case.
    if (conn_) {
      auto status = conn_->Quit(10s);
      EXPECT_TRUE(status.Success()) << "connecting driver: " << status.Text();
    }
    if (share_) {
      auto status = share_->Quit(15s);
      EXPECT_TRUE(status.Success()) << "sharing driver: " << status.Text();
    }
    // Links a case took down come back for the next one.
    (void)segment_->In(Role::kLan, fmt::format("ip link set {} up", kLanLink));
    (void)segment_->In(Role::kConn, fmt::format("ip link set {} up", kConnWanLink));
  }

  Segment& Net() { return *segment_; }

  void StartShare() {
    auto [exe, args] =
        Command(GetParam(), MOVRA_ETH_E2E_SHARE, Role::kShare,
                {Net().CertFile(), Net().KeyFile(), fmt::format("{}:{}", kShareWanIP, kRelayPort),
                 kShareLink, std::to_string(kRecoveryMillis)});
    auto driver = Driver::Start(exe, args, !GetParam());
    ASSERT_TRUE(driver) << driver.error().Text();
    share_ = std::move(*driver);
    ASSERT_NO_FATAL_FAILURE(ExpectNoCapabilities(*share_, GetParam()));
    auto listening =
        share_->WaitFor([](const core::Json& j) { return Field(j, "event") == "listening"; }, 10s);
    ASSERT_TRUE(listening) << Dump(*share_);
    ASSERT_TRUE(share_->WaitStatus("connected", 10s)) << Dump(*share_);
  }
  // Starts the connecting side and waits for its lease; returns the TAP's name.
  std::string StartConn() {
    auto [exe, args] =
        Command(GetParam(), MOVRA_ETH_E2E_CONN, Role::kConn,
                {Net().CAFile(), fmt::format("{}:{}", kShareWanIP, kRelayPort), kSession,
                 std::to_string(kRecoveryMillis), (Net().Dir() / "run").string()});
    auto driver = Driver::Start(exe, args, !GetParam());
    EXPECT_TRUE(driver) << driver.error().Text();
    if (!driver) return {};
    conn_ = std::move(*driver);
    ExpectNoCapabilities(*conn_, GetParam());
    auto connected = conn_->WaitStatus("connected", 15s);
    EXPECT_TRUE(connected) << Dump(*conn_);
    if (!connected) return {};
    member_ip_ = Field(*connected, "ip");
    return Field(*connected, "device");
  }
  // Pings the lan host from conn until one answer comes, at most tries times.
  bool PingLan(int tries = 10) {
    for (int i = 0; i < tries; ++i) {
      if (Net().In(Role::kConn, fmt::format("ping -n -c 1 -W 1 {}", kLanIP))) return true;
    }
    return false;
  }
  static std::string Dump(const Driver& driver) {
    std::string out = "last status " + driver.LastStatus() + "; lines:";
    const auto& seen = driver.Seen();
    for (size_t i = seen.size() > 12 ? seen.size() - 12 : 0; i < seen.size(); ++i)
      out += "\n  " + seen[i];
    return out;
  }
  // iperf3 from conn to the lan host (reverse: lan to conn); bits per second received.
  double Iperf(bool reverse) {
    // A server of its own for each run (-1: it serves one run and ends): the segment's shared
    // one was seen to stay "busy" for more than five seconds after an earlier case's run, which
    // failed every later run on it.
    const int port = kIperfPort + 1 + (next_iperf_port_++ % 200);
    if (auto st = Net().Background(Role::kLan,
                                   fmt::format("iperf3 -s -1 -B {} -p {}", kLanIP, port));
        !st) {
      ADD_FAILURE() << st.error().Text();
      return 0;
    }
    if (auto st = Net().WaitListening(Role::kLan, port); !st) {
      ADD_FAILURE() << st.error().Text();
      return 0;
    }
    auto out = Net().In(Role::kConn, fmt::format("iperf3 -c {} -p {} -t 2 -J {}", kLanIP, port,
                                                 reverse ? "-R" : ""));
    EXPECT_TRUE(out) << out.error().Text();
    if (!out) return 0;
    auto json = core::ParseJson(*out);
    EXPECT_TRUE(json);
    if (!json) return 0;
    const auto* end = core::JsonFind(*json, "end");
    const auto* sum = end ? core::JsonFind(*end, "sum_received") : nullptr;
    const auto* bps = sum ? core::JsonFind(*sum, "bits_per_second") : nullptr;
    EXPECT_NE(bps, nullptr) << *out;
    return bps != nullptr && bps->is_number() ? bps->get<double>() : 0;
  }

  static Segment* segment_;
  static std::string* skip_;
  static std::string* setup_error_;
  static punchnat::UnprivilegedUser* user_;
  static inline int next_iperf_port_ = 0;
  std::unique_ptr<Driver> share_, conn_;
  std::string member_ip_;
};

Segment* EthE2ETest::segment_ = nullptr;
std::string* EthE2ETest::skip_ = nullptr;
std::string* EthE2ETest::setup_error_ = nullptr;
punchnat::UnprivilegedUser* EthE2ETest::user_ = nullptr;

TEST_P(EthE2ETest, TrafficCrossesTheShare) {
  ASSERT_NO_FATAL_FAILURE(StartShare());
  const std::string tap = StartConn();
  ASSERT_FALSE(tap.empty());
  EXPECT_TRUE(member_ip_.starts_with("169.254.")) << member_ip_;

  // Ping, and ARP both ways: each side learns the other's hardware address from the other.
  ASSERT_TRUE(PingLan()) << Dump(*conn_);
  auto lan_mac = Net().In(Role::kLan, fmt::format("cat /sys/class/net/{}/address", kLanLink));
  auto tap_mac = Net().In(Role::kConn, fmt::format("cat /sys/class/net/{}/address", tap));
  ASSERT_TRUE(lan_mac && tap_mac);
  auto conn_neigh = Net().In(Role::kConn, fmt::format("ip neigh show {} dev {}", kLanIP, tap));
  ASSERT_TRUE(conn_neigh);
  EXPECT_NE(conn_neigh->find(lan_mac->substr(0, 17)), std::string::npos) << *conn_neigh;
  auto lan_neigh =
      Net().In(Role::kLan, fmt::format("ip neigh show {} dev {}", member_ip_, kLanLink));
  ASSERT_TRUE(lan_neigh);
  EXPECT_NE(lan_neigh->find(tap_mac->substr(0, 17)), std::string::npos) << *lan_neigh;

  // HTTP to the lan host.
  auto page = Net().In(Role::kConn, fmt::format("curl -sf --max-time 10 http://{}:{}/{}", kLanIP,
                                                kWebPort, Net().WebFile()));
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(*page, Net().WebContent());

  // Bulk TCP both ways. The lan host's veth hands the capture merged packets with partial
  // checksums; the member gets them whole.
  const double up = Iperf(false), down = Iperf(true);
  EXPECT_GT(up, 1e6);
  EXPECT_GT(down, 1e6);
  ASSERT_TRUE(share_->Send("counts"));
  auto counts =
      share_->WaitFor([](const core::Json& j) { return Field(j, "event") == "counts"; }, 5s);
  ASSERT_TRUE(counts);
  std::printf("iperf3 conn->lan %.1f Mbit/s, lan->conn %.1f Mbit/s; capture: %s\n", up / 1e6,
              down / 1e6, counts->dump().c_str());
  EXPECT_GT(std::stoull(Field(*counts, "completed")), 0u) << counts->dump();
}

// A TCP connection to the sharing host's own address is answered by the sharing side's
// terminator (the capture never sees the host's own stack answer for the member).
TEST_P(EthE2ETest, TCPToTheSharingHostsOwnAddress) {
  ASSERT_NO_FATAL_FAILURE(StartShare());
  ASSERT_FALSE(StartConn().empty());
  ASSERT_TRUE(PingLan()) << Dump(*conn_);
  auto page = Net().In(Role::kConn, fmt::format("curl -sf --max-time 10 http://{}:{}/{}", kShareIP,
                                                kSharePort, Net().WebFile()));
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(*page, Net().WebContent());
}

TEST_P(EthE2ETest, LanLinkDownAndBack) {
  ASSERT_NO_FATAL_FAILURE(StartShare());
  ASSERT_FALSE(StartConn().empty());
  ASSERT_TRUE(PingLan()) << Dump(*conn_);
  ASSERT_TRUE(Net().In(Role::kLan, fmt::format("ip link set {} down", kLanLink)));
  ASSERT_TRUE(share_->WaitStatus("waiting_adapter", 10s)) << Dump(*share_);
  EXPECT_FALSE(Net().In(Role::kConn, fmt::format("ping -n -c 1 -W 1 {}", kLanIP)));
  ASSERT_TRUE(Net().In(Role::kLan, fmt::format("ip link set {} up", kLanLink)));
  ASSERT_TRUE(share_->WaitStatus("connected", 10s)) << Dump(*share_);
  EXPECT_TRUE(PingLan()) << Dump(*share_);
  // The member stayed connected throughout.
  EXPECT_EQ(conn_->LastStatus(), "connected");
}

TEST_P(EthE2ETest, RelayLinkCutWithinTheRecoveryWindow) {
  ASSERT_NO_FATAL_FAILURE(StartShare());
  ASSERT_FALSE(StartConn().empty());
  ASSERT_TRUE(PingLan()) << Dump(*conn_);
  const std::string ip = member_ip_;
  ASSERT_TRUE(Net().In(Role::kConn, fmt::format("ip link set {} down", kConnWanLink)));
  ASSERT_TRUE(conn_->WaitStatus("reconnecting", 10s)) << Dump(*conn_);
  ASSERT_TRUE(Net().In(Role::kConn, fmt::format("ip link set {} up", kConnWanLink)));
  auto back = conn_->WaitStatus("connected", 10s);
  ASSERT_TRUE(back) << Dump(*conn_);
  EXPECT_EQ(Field(*back, "ip"), ip) << "the lease survives a cut shorter than the window";
  EXPECT_TRUE(PingLan()) << Dump(*conn_);
}

TEST_P(EthE2ETest, RelayLinkCutBeyondTheRecoveryWindow) {
  ASSERT_NO_FATAL_FAILURE(StartShare());
  ASSERT_FALSE(StartConn().empty());
  ASSERT_TRUE(PingLan()) << Dump(*conn_);
  ASSERT_TRUE(share_->WaitFor(AnyOnline, 10s)) << Dump(*share_);
  ASSERT_TRUE(Net().In(Role::kConn, fmt::format("ip link set {} down", kConnWanLink)));
  ASSERT_TRUE(conn_->WaitStatus("reconnecting", 10s)) << Dump(*conn_);
  auto failed = conn_->WaitStatus("failed", std::chrono::milliseconds(kRecoveryMillis) + 10s);
  ASSERT_TRUE(failed) << Dump(*conn_);
  EXPECT_EQ(Field(*failed, "code"), "recovery_expired");
  ASSERT_TRUE(Net().In(Role::kConn, fmt::format("ip link set {} up", kConnWanLink)));
  // The relay let the lease go: the sharing side no longer lists the member as online.
  EXPECT_TRUE(share_->WaitFor([](const core::Json& j) { return !AnyOnline(j); }, 10s))
      << Dump(*share_);
  // A new connecting run gets through again.
  EXPECT_TRUE(conn_->Quit(10s).Success());
  conn_.reset();
  ASSERT_FALSE(StartConn().empty());
  EXPECT_TRUE(PingLan()) << Dump(*conn_);
}

TEST_P(EthE2ETest, ConnectingSideKilled) {
  ASSERT_NO_FATAL_FAILURE(StartShare());
  const std::string tap = StartConn();
  ASSERT_FALSE(tap.empty());
  ASSERT_TRUE(PingLan()) << Dump(*conn_);
  ASSERT_TRUE(share_->WaitFor(AnyOnline, 10s)) << Dump(*share_);
  ASSERT_TRUE(conn_->Send("die"));
  EXPECT_EQ(conn_->Quit(5s).signal, SIGKILL);
  conn_.reset();
  // The kernel removed the TAP with the process.
  EXPECT_FALSE(Net().In(Role::kConn, fmt::format("ip link show {}", tap)));
  // The sharing side sees its member go and keeps sharing.
  ASSERT_TRUE(share_->WaitFor([](const core::Json& j) { return !AnyOnline(j); },
                              std::chrono::milliseconds(kRecoveryMillis) + 10s))
      << Dump(*share_);
  EXPECT_EQ(share_->LastStatus(), "connected");
  ASSERT_FALSE(StartConn().empty());
  EXPECT_TRUE(PingLan()) << Dump(*conn_);
}

INSTANTIATE_TEST_SUITE_P(Drivers, EthE2ETest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unprivileged" : "Root"; });

}  // namespace
}  // namespace movra::ethe2e
