// The heartbeat and the relay prober of a workspace against the test control server and loopback
// relays: the heartbeat's cadence (also while a sign-in holds the account lock), the probe passes
// (at once, on address changes, on request, 60 s busy and 180 s idle, shortened), what is reported
// and what the page's relay diagnostics show.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "admitrelay/admitrelay.h"
#include "workspace/page.h"
#include "workspace/server_fixture_for_test.h"
#include "workspace/workspace.h"

namespace movra::workspace {

struct WorkspaceServiceTestAccess {
  static std::string DeviceUUID(WorkspaceService& s) { return s.identity_->DeviceUUID(); }
  static bool Connected(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return s.rpc_ != nullptr;
  }
  static std::mutex& LoginMu(WorkspaceService& s) { return s.loginMu_; }
  static void SignIn(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    pb::LoginSession login;
    login.set_access_token("access");
    login.set_login_session_id("login-1");
    // Not due for renewal: the server knows no such sign-in and would end it.
    login.set_access_expires_at(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
            .count());
    s.login_ = login;
  }
  static void WakeProber(WorkspaceService& s) { (void)s.probeWake_.TrySend({}); }
  // The tasks on a stream that can take no command (as once its call has finished).
  static void MaintainControlOnDeadStream(WorkspaceService& s, const core::Context& conn,
                                          const core::CancelFunc& cancel) {
    s.MaintainControl(conn, nullptr, cancel);
  }
  static void ProbeOnDeadStream(WorkspaceService& s, const core::Context& conn,
                                std::vector<pb::RelayNode> nodes) {
    {
      std::lock_guard lock(s.mu_);
      s.requestedNodes_ = std::move(nodes);
    }
    s.Probe(conn, nullptr);
  }
};

namespace {

using Access = WorkspaceServiceTestAccess;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::WaitUntil;

pb::RelayNode Node(std::string id, std::string endpoint, std::string protocol = "tcp") {
  pb::RelayNode n;
  n.set_node_id(id);
  n.set_name("name of " + id);
  n.set_region("region of " + id);
  n.set_endpoint(std::move(endpoint));
  n.set_protocol(std::move(protocol));
  n.set_online(true);
  return n;
}

class UpkeepTest : public testing::ServiceOnServerTest<Access> {
 protected:
  // Timings that leave the prober alone unless a test sets its own.
  Options MakeOptions() {
    Options o = ServiceOnServerTest::MakeOptions();
    o.timings.address_interval = 1h;
    o.timings.probe_busy = 1h;
    o.timings.probe_idle = 1h;
    return o;
  }
  void OnEvent(std::string_view name, std::string_view) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(name);
  }

  size_t Commands(pb::DeviceCommand::CommandCase kind) {
    size_t n = 0;
    for (const auto& c : server_->Commands())
      n += c.device_uuid == uuid_ && c.command.command_case() == kind;
    return n;
  }
  size_t Heartbeats() { return Commands(pb::DeviceCommand::kHeartbeat); }
  size_t Reports() { return Commands(pb::DeviceCommand::kQuality); }
  size_t Calls(std::string_view method) {
    size_t n = 0;
    for (const auto& c : server_->Calls()) n += c.method == method;
    return n;
  }
  size_t Events(std::string_view name) {
    std::lock_guard lock(mu_);
    return std::count(events_.begin(), events_.end(), std::string(name));
  }
  // The last quality report's node IDs.
  std::vector<std::string> Reported() {
    std::vector<std::string> ids;
    for (const auto& q : server_->QualityOf(uuid_)) ids.push_back(q.node_id());
    return ids;
  }

  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(UpkeepTest, HeartbeatRunsAtOnceAndOnEveryTick) {
  struct Case {
    std::chrono::milliseconds interval;
    std::chrono::milliseconds watch;
    size_t min, max;
  };
  // With a long interval only the first pass falls in the window: it runs at once.
  for (const Case c : {Case{1h, 1500ms, 1, 1}, Case{100ms, 1000ms, 6, 14}}) {
    Options o = MakeOptions();
    o.timings.heartbeat_interval = c.interval;
    Connect(std::move(o));
    const auto opened = Clock::now();
    std::this_thread::sleep_until(opened + c.watch);
    const size_t seen = Heartbeats();
    EXPECT_GE(seen, c.min) << c.interval.count();
    EXPECT_LE(seen, c.max) << c.interval.count();
    // Without a ready path no session heartbeat is sent and no traffic event raised.
    EXPECT_EQ(Commands(pb::DeviceCommand::kSessionHeartbeat), 0u);
    EXPECT_EQ(Events(kEventSessionTraffic), 0u);
    TearDown();
    SetUp();
  }
}

// A sign-in holds loginMu for up to 15 s; the heartbeat must go on meanwhile, or the server drops
// the sessions of a device it no longer hears from.
TEST_F(UpkeepTest, HeartbeatGoesOnWhileASignInHoldsTheAccountLock) {
  Options o = MakeOptions();
  o.timings.heartbeat_interval = 50ms;
  Connect(std::move(o));
  ASSERT_TRUE(WaitUntil([&] { return Heartbeats() >= 1; }));
  size_t during = 0;
  {
    std::lock_guard login(Access::LoginMu(*service_));
    const size_t before = Heartbeats();
    std::this_thread::sleep_for(600ms);
    during = Heartbeats() - before;
  }
  EXPECT_GE(during, 5u);
  const size_t after = Heartbeats();
  EXPECT_TRUE(WaitUntil([&] { return Heartbeats() >= after + 2; }));
}

TEST_F(UpkeepTest, ProbePassReportsMeasuredRelaysAndKeepsThemForThePage) {
  auto relay = admitrelay::AdmitRelay::Start();
  ASSERT_TRUE(relay.has_value()) << relay.error().Text();
  auto silent = admitrelay::AdmitRelay::Start({.answer_probes = false});
  ASSERT_TRUE(silent.has_value());
  server_->AddRelay(Node("live", (*relay)->Address()));
  server_->AddRelay(Node("lossy", (*silent)->Address()));
  server_->AddRelay(Node("udp-only", (*relay)->Address(), "udp"));
  auto draining = Node("draining", (*relay)->Address());
  draining.set_draining(true);
  server_->AddRelay(draining);

  Connect(MakeOptions());
  ASSERT_TRUE(WaitUntil([&] { return Reports() >= 1; }, 10s));
  ASSERT_TRUE(WaitUntil([&] { return Events(kEventNetworkQuality) >= 1; }));

  // Measured relays only (the UDP one returns no samples; the draining one is not a candidate),
  // in the server's order of nodes.
  auto reported = Reported();
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{"live", "lossy"}));
  EXPECT_EQ((*relay)->Probes(), 10);  // ten rounds of one sample

  auto diagnostics = service_->GetRelayDiagnostics();
  ASSERT_EQ(diagnostics.size(), 2u);
  std::sort(diagnostics.begin(), diagnostics.end(),
            [](const auto& a, const auto& b) { return a.nodeId < b.nodeId; });
  const auto& live = diagnostics[0];
  EXPECT_EQ(live.nodeId, "live");
  EXPECT_EQ(live.name, "name of live");
  EXPECT_EQ(live.region, "region of live");
  EXPECT_EQ(live.protocol, "tcp");
  EXPECT_TRUE(live.reachable);
  EXPECT_EQ(live.samples, 10u);
  EXPECT_EQ(live.packetLoss, 0);
  EXPECT_GT(live.rtt, 0);
  EXPECT_FALSE(live.measuredAt.IsZero());
  const auto& lossy = diagnostics[1];
  EXPECT_EQ(lossy.nodeId, "lossy");
  EXPECT_FALSE(lossy.reachable);
  EXPECT_EQ(lossy.samples, 10u);
  EXPECT_EQ(lossy.packetLoss, 1);
  EXPECT_EQ(lossy.rtt, 0);
  // The page sees what the server was told.
  for (const auto& q : server_->QualityOf(uuid_)) {
    const auto& d = q.node_id() == "live" ? live : lossy;
    EXPECT_EQ(q.rtt(), d.rtt);
    EXPECT_EQ(q.samples(), d.samples);
    EXPECT_EQ(d.measuredAt.time,
              std::optional(core::SysTime(std::chrono::milliseconds(q.measured_at()))));
  }
  EXPECT_EQ(service_->GetNetworkStatus(), service_->GetRelayDiagnostics());
}

TEST_F(UpkeepTest, RequestedNodesAreMeasuredWithoutAskingForTheList) {
  auto relay = admitrelay::AdmitRelay::Start();
  ASSERT_TRUE(relay.has_value());
  Connect(MakeOptions());
  // Every pass reports to the server, then stores its results and raises network:quality.
  ASSERT_TRUE(WaitUntil([&] { return Reports() >= 1 && Events(kEventNetworkQuality) >= 1; }));
  const size_t lists = Calls("GetRelayNodes");
  EXPECT_EQ(lists, 1u);
  EXPECT_TRUE(service_->GetRelayDiagnostics().empty());  // nothing was listed

  auto offline = Node("offline", (*relay)->Address());
  offline.set_online(false);
  ASSERT_TRUE(server_
                  ->RequestProbe(uuid_, {Node("a", (*relay)->Address()), offline,
                                         Node("b", (*relay)->Address())})
                  .has_value());
  ASSERT_TRUE(WaitUntil([&] { return Reports() >= 2 && Events(kEventNetworkQuality) >= 2; }));
  EXPECT_EQ(Reported(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Calls("GetRelayNodes"), lists);
  const auto diagnostics = service_->GetRelayDiagnostics();
  ASSERT_EQ(diagnostics.size(), 2u);
  EXPECT_EQ(diagnostics[0].nodeId, "a");
  EXPECT_EQ(diagnostics[1].nodeId, "b");
}

// Passes with no relays listed take no time, so their count shows the timer.
TEST_F(UpkeepTest, ProbeCadence) {
  struct Case {
    const char* name;
    bool signed_in;
    std::chrono::milliseconds address, busy, idle, watch;
    size_t min, max;  // passes in the window, the first one included
  };
  const std::vector<Case> cases = {
      {"idle", false, 1h, 100ms, 400ms, 1000ms, 2, 4},
      {"busy while signed in", true, 1h, 100ms, 400ms, 1000ms, 7, 12},
      // The first address tick finds a text other than the empty one; later ticks none.
      {"address change", false, 150ms, 1h, 1h, 1000ms, 2, 2},
  };
  for (const auto& c : cases) {
    Options o = MakeOptions();
    o.timings.address_interval = c.address;
    o.timings.probe_busy = c.busy;
    o.timings.probe_idle = c.idle;
    // The sign-in must count from the first pass's timer reset on: it is made before the run.
    Build(std::move(o));
    if (c.signed_in) Access::SignIn(*service_);
    const auto start = Clock::now();
    StartRun();
    ASSERT_TRUE(WaitUntil([&] { return Reports() >= 1; }));
    std::this_thread::sleep_until(start + c.watch);
    const size_t passes = Reports();
    EXPECT_GE(passes, c.min) << c.name;
    EXPECT_LE(passes, c.max) << c.name;
    if (std::string_view(c.name) == "idle") {
      // A wake-up asks for a pass at once.
      Access::WakeProber(*service_);
      EXPECT_TRUE(WaitUntil([&] { return Reports() > passes; }, 300ms)) << c.name;
    }
    TearDown();
    SetUp();
  }
}

// A heartbeat that cannot be sent ends the connection at once; a quality report that cannot be
// sent is not kept for the page either.
TEST_F(UpkeepTest, FailedSendsEndTheHeartbeatAndDropThePass) {
  auto relay = admitrelay::AdmitRelay::Start();
  ASSERT_TRUE(relay.has_value());
  Build(MakeOptions());
  auto [conn, cancel] = core::WithCancel(core::Context::Background());
  std::thread heartbeat([&] { Access::MaintainControlOnDeadStream(*service_, conn, cancel); });
  EXPECT_TRUE(conn.WaitFor(5s));  // cancelled by the heartbeat task
  heartbeat.join();

  auto [probe_conn, probe_cancel] = core::WithCancel(core::Context::Background());
  Access::ProbeOnDeadStream(*service_, probe_conn, {Node("live", (*relay)->Address())});
  EXPECT_EQ((*relay)->Probes(), 10);  // measured
  EXPECT_TRUE(service_->GetRelayDiagnostics().empty());
  EXPECT_EQ(Events(kEventNetworkQuality), 0u);
  probe_cancel();
}

}  // namespace
}  // namespace movra::workspace
