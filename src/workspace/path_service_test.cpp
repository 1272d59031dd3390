// Session data paths in the service, driven by plans from the test control server: the start
// rules (unknown session, token, epochs), the dial and its deadline, the readiness byte, the two
// success reports, the release order, supervision failures and the history entry of a failure
// while the control connection is down. Dials hand out in-memory pipes whose other ends the test
// holds; bindings are fakes that record what the path asks of them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "net/pipe.h"
#include "tests/support/controlserver/controlserver.h"
#include "workspace/page.h"
#include "workspace/path.h"
#include "workspace/server_fixture_for_test.h"
#include "workspace/workspace.h"

namespace movra::workspace {

struct WorkspaceServiceTestAccess {
  static std::string DeviceUUID(WorkspaceService& s) { return s.identity_->DeviceUUID(); }
  static bool Connected(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return s.rpc_ != nullptr;
  }
  static uint64_t ConnectionEpoch(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return s.connectionEpoch_;
  }
  static std::shared_ptr<WorkspacePath> Path(WorkspaceService& s, const std::string& id) {
    std::lock_guard lock(s.mu_);
    auto it = s.paths_.find(id);
    return it == s.paths_.end() ? nullptr : it->second;
  }
  // The page's view of a live session.
  static SessionInfo View(WorkspaceService& s, const std::string& id) {
    std::lock_guard lock(s.mu_);
    return s.SessionViewLocked(s.sessions_.at(id));
  }
  static bool HasSession(WorkspaceService& s, const std::string& id) {
    std::lock_guard lock(s.mu_);
    return s.sessions_.contains(id) || s.sessionTraffic_.contains(id);
  }
  static std::vector<SessionInfo> History(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return s.history_;
  }
};

namespace {

using Access = WorkspaceServiceTestAccess;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using controlserver::ControlServer;
using testing::WaitUntil;

// True once the path's runner has finished (within timeout).
bool Ended(const std::shared_ptr<WorkspacePath>& path, std::chrono::milliseconds timeout = 5s) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), timeout);
  auto r = path->done.Recv(ctx);
  cancel();
  return r.has_value();
}

// What the fakes saw, in order.
class Journal {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(what));
    times_.push_back(Clock::now());
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::optional<Clock::time_point> TimeOf(const std::string& what) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i] == what) return times_[i];
    }
    return std::nullopt;
  }
  size_t Count(const std::string& what) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(entries_.begin(), entries_.end(), what));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
  std::vector<Clock::time_point> times_;
};

// A bound channel whose answers the test sets; its release steps are journalled.
class FakeChannel : public BoundChannel {
 public:
  struct Knobs {
    std::atomic<bool> usable{true};
    std::atomic<bool> failing{false};
    std::chrono::milliseconds release_delay{0};
    std::atomic<bool> hang_release{false};  // Release waits for the end of its bound
    // Called on every supervision check; an error ends the path.
    std::function<core::Status()> check;
  };
  FakeChannel(std::string tag, Journal& journal, std::shared_ptr<Knobs> knobs)
      : tag_(std::move(tag)), journal_(journal), knobs_(std::move(knobs)) {}
  core::Result<bool> Usable() override { return knobs_->usable.load(); }
  core::Status Check(uint32_t* rtt) override {
    *rtt = 7;
    if (knobs_->failing) return core::Fail("session left its serving state");
    if (knobs_->check) return knobs_->check();
    return core::Ok();
  }
  void Stop(const core::Context&) override { journal_.Add(tag_ + " stop"); }
  void Release(const core::Context& ctx) override {
    if (knobs_->hang_release) ctx.Wait();
    std::this_thread::sleep_for(knobs_->release_delay);
    journal_.Add(tag_ + " release");
  }

 private:
  std::string tag_;
  Journal& journal_;
  std::shared_ptr<Knobs> knobs_;
};

class PathServiceTest : public testing::ServiceOnServerTest<WorkspaceServiceTestAccess> {
 protected:
  Options MakePathOptions() {
    Options o = MakeOptions();
    o.paths.timings.supervise = 50ms;
    o.timings.heartbeat_interval = 100ms;
    o.paths.timings.wait_tick = 5ms;
    o.paths.timings.setup = 3s;
    o.paths.dial = [this](const core::Context& ctx, const pb::TransportPlan* plan,
                          std::string_view resource, std::string_view role,
                          std::shared_ptr<const net::TLSConfig>,
                          const deviceidentity::TLSCertificate&) {
      return Dial(ctx, *plan, std::string(resource), std::string(role));
    };
    o.paths.bind = [this](const core::Context&,
                          const ChannelBinding& b) -> core::Result<std::unique_ptr<BoundChannel>> {
      const std::string tag = std::string(b.kind) + "@" + std::to_string(b.plan->relay_epoch());
      journal_.Add(tag + " bind");
      if (b.kind == "network") {
        std::lock_guard lock(mu_);
        bound_routes_ = b.routes;
      }
      if (b.provider) {
        if (auto st = b.ready(); !st) return core::Fail(st.error());
      }
      if (bind_hook_) {
        if (auto st = bind_hook_(b); !st) return core::Fail(st.error());
      }
      return std::unique_ptr<BoundChannel>(
          std::make_unique<FakeChannel>(tag, journal_, Knobs(std::string(b.kind))));
    };
    o.paths.local_share = [this] { return local_share_.load(); };
    o.paths.check_addresses = [this](const IPv4& assigned, std::span<const IPv4> peers) {
      checked_peers_.assign(peers.begin(), peers.end());
      return check_addresses_ ? check_addresses_(assigned) : core::Ok();
    };
    o.paths.lookup_ipv4 = [this](const core::Context& ctx, const std::string& host) {
      lookups_.push_back(host);
      if (host == "relay.test") return relay_ips_;
      return LookupIPv4(ctx, host);
    };
    return o;
  }

  using ServiceOnServerTest::Connect;
  void Connect() { Connect(MakePathOptions()); }

  // Whether the watched path had finished at each control:status raised after it was set.
  void OnEvent(std::string_view name, std::string_view) override {
    if (name != "control:status") return;
    std::lock_guard lock(mu_);
    if (watched_) status_after_loss_.push_back(Ended(watched_, 1ms));
  }

  // The fake dial: one end of a pipe for the path, the other for the test.
  core::Result<net::ConnPtr> Dial(const core::Context& ctx, const pb::TransportPlan& plan,
                                  const std::string& kind, const std::string& role) {
    const std::string tag = kind + "@" + std::to_string(plan.relay_epoch());
    journal_.Add(tag + " dial " + role);
    {
      std::lock_guard lock(mu_);
      dial_deadlines_[tag] = ctx.Deadline();
    }
    if (fail_dial_ == kind) return core::Fail("relay rejected the connection");
    if (hold_dial_ == kind) {
      ctx.Wait();
      std::this_thread::sleep_for(hold_linger_);
      return core::Fail(*ctx.Err());
    }
    auto [mine, theirs] = net::BufferedPipe(64);
    std::lock_guard lock(mu_);
    peers_[plan.session_id() + "/" + tag] = theirs;
    cv_.notify_all();
    return mine;
  }
  // The test's end of the session's channel ("network@1": kind and relay epoch).
  net::ConnPtr Peer(const std::string& id, const std::string& tag) {
    const std::string key = id + "/" + tag;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return peers_.contains(key); });
    return peers_.contains(key) ? peers_[key] : nullptr;
  }
  // The sharing side's readiness byte, as the test's peer sends it.
  void SendReady(const std::string& id, const std::string& tag, uint8_t byte = kReadyByte) {
    auto peer = Peer(id, tag);
    ASSERT_NE(peer, nullptr) << tag;
    ASSERT_TRUE(peer->Write(std::span(&byte, 1)).has_value());
  }
  std::shared_ptr<FakeChannel::Knobs> Knobs(const std::string& kind) {
    std::lock_guard lock(mu_);
    auto& k = knobs_[kind];
    if (!k) k = std::make_shared<FakeChannel::Knobs>();
    return k;
  }

  pb::Session MakeSession(const std::string& id, uint64_t epoch, bool provider, bool network,
                          bool j2534) {
    pb::Session s;
    s.set_session_id(id);
    s.set_client_uuid(provider ? "other-device" : uuid_);
    s.set_server_uuid(provider ? uuid_ : "other-device");
    s.set_relay_epoch(epoch);
    s.set_status("Connecting");
    s.set_virtual_network_prefix("169.254.100.7/16");
    auto* c = s.mutable_config();
    if (network) {
      c->set_network_adapter_id("{ADAPTER}");
      c->set_network_channel_id("chan-1");
    }
    if (j2534) c->set_j2534_device_id("dev-1");
    return s;
  }
  void PushSession(const pb::Session& s) {
    pb::ControlEvent e;
    *e.mutable_session() = s;
    ASSERT_TRUE(server_->Push(uuid_, e).has_value());
    ASSERT_TRUE(WaitUntil([&] { return Access::HasSession(*service_, s.session_id()); }));
  }
  pb::TransportPlan MakePlan(const std::string& id, uint64_t epoch, bool provider,
                             std::chrono::seconds lifetime = 600s) {
    controlauth::Claims claims;
    claims.SessionID = id;
    claims.DeviceUUID = uuid_;
    claims.Role = provider ? "a" : "b";
    claims.Purpose = "session";
    claims.RelayEpoch = epoch;
    claims.ConnectionEpoch = Access::ConnectionEpoch(*service_);
    claims.ExpiresAt = std::chrono::system_clock::now() + lifetime;
    pb::TransportPlan plan;
    plan.set_session_id(id);
    plan.set_relay_epoch(epoch);
    plan.set_transport("relay");
    plan.mutable_node()->set_node_id(" relay-1 ");
    plan.set_session_token(server_->MintToken(claims));
    return plan;
  }
  void PushPlan(const pb::TransportPlan& plan) {
    pb::ControlEvent e;
    *e.mutable_plan() = plan;
    ASSERT_TRUE(server_->Push(uuid_, e).has_value());
  }
  // The results this device sent for the session, in order.
  std::vector<pb::SessionResult> Results(const std::string& id) {
    std::vector<pb::SessionResult> out;
    for (const auto& c : server_->Commands()) {
      if (c.device_uuid == uuid_ && c.command.has_result() &&
          c.command.result().session_id() == id) {
        out.push_back(c.command.result());
      }
    }
    return out;
  }
  bool WaitResults(const std::string& id, size_t n, std::chrono::milliseconds timeout = 5s) {
    return WaitUntil([&] { return Results(id).size() >= n; }, timeout);
  }
  // Starts a connecting-side path over both channels and waits until it is ready.
  void StartReady(const std::string& id, uint64_t epoch, bool network = true, bool j2534 = true) {
    PushSession(MakeSession(id, epoch, false, network, j2534));
    const size_t before = Results(id).size();
    PushPlan(MakePlan(id, epoch, false));
    if (network) SendReady(id, "network@" + std::to_string(epoch));
    if (j2534) SendReady(id, "j2534@" + std::to_string(epoch));
    ASSERT_TRUE(WaitResults(id, before + 2));
    ASSERT_TRUE(WaitUntil([&] {
      auto p = Access::Path(*service_, id);
      return p && p->epoch == epoch && p->ready;
    }));
  }

  Journal journal_;
  std::atomic<bool> local_share_{false};
  std::string fail_dial_;  // set before the path starts
  std::string hold_dial_;
  std::chrono::milliseconds hold_linger_{0};  // a held dial's time to give up once cancelled
  std::function<core::Status(const ChannelBinding&)> bind_hook_;
  std::atomic<bool> reconnect_{false};
  std::optional<WorkspaceTAPRoutes> bound_routes_;  // mu_

  std::function<core::Status(const IPv4&)> check_addresses_;
  std::vector<IPv4> checked_peers_;   // the path's task, before it dials
  std::vector<std::string> lookups_;  // the path's task, after it dialled
  std::vector<IPv4> relay_ips_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, net::ConnPtr> peers_;
  std::map<std::string, std::optional<Clock::time_point>> dial_deadlines_;
  std::map<std::string, std::shared_ptr<FakeChannel::Knobs>> knobs_;
  std::shared_ptr<WorkspacePath> watched_;
  std::vector<bool> status_after_loss_;
};

// Plans that start nothing: each is answered with one failure of its own word, and nothing is
// dialled.
TEST_F(PathServiceTest, PlansThatStartNothing) {
  Connect();
  struct Case {
    std::string name;
    std::function<pb::TransportPlan()> plan;
    std::string want;
  };
  const Case cases[] = {
      {"unknown session", [&] { return MakePlan("s-unknown", 1, false); }, "SessionExpired"},
      {"token of the other side",
       [&] {
         PushSession(MakeSession("s-role", 1, false, true, false));
         return MakePlan("s-role", 1, true);
       },
       "InvalidSessionToken"},
      {"token of another epoch",
       [&] {
         PushSession(MakeSession("s-epoch", 2, false, true, false));
         auto p = MakePlan("s-epoch", 1, false);
         p.set_relay_epoch(2);
         return p;
       },
       "InvalidSessionToken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pb::TransportPlan plan = c.plan();
    PushPlan(plan);
    ASSERT_TRUE(WaitResults(plan.session_id(), 1));
    const auto results = Results(plan.session_id());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].success());
    EXPECT_FALSE(results[0].transport_ready());
    EXPECT_EQ(results[0].reason(), c.want);
    EXPECT_EQ(results[0].relay_epoch(), plan.relay_epoch());
    EXPECT_EQ(Access::Path(*service_, plan.session_id()), nullptr);
  }
  EXPECT_TRUE(journal_.Entries().empty());
}

// Failures of the set-up, each reported once with its word while the entry stays for the
// server's update to end.
TEST_F(PathServiceTest, SetUpFailures) {
  Connect();
  struct Case {
    std::string name;
    pb::Session session;
    std::function<void(const std::string& id)> during;  // after the plan was pushed
    std::string want;
    bool binds = false;
  };
  int n = 0;
  const auto next = [&] { return "s-fail-" + std::to_string(++n); };
  std::vector<Case> cases;
  {
    auto s = MakeSession("", 1, false, true, false);
    s.clear_config();
    cases.push_back({"no share config", s, {}, "ShareOffline"});
  }
  cases.push_back({"sharing side without a local share",
                   MakeSession("", 1, true, true, false),
                   {},
                   "ShareOffline"});
  {
    auto s = MakeSession("", 1, false, true, false);
    s.set_virtual_network_prefix("fe80::1/64");
    cases.push_back({"IPv6 assignment", s, {}, "InvalidNetworkAssignment"});
  }
  {
    auto s = MakeSession("", 1, false, true, false);
    s.mutable_config()->clear_network_channel_id();
    cases.push_back({"no channel ID", s, {}, "InvalidNetworkAssignment"});
  }
  cases.push_back({"no channel", MakeSession("", 1, false, false, false), {}, "DeviceUnavailable"});
  cases.push_back({"bad readiness byte", MakeSession("", 1, false, true, false),
                   [&](const std::string& id) { SendReady(id, "network@1", 0x02); },
                   "TransportFailure"});
  cases.push_back({"channel closed before the byte", MakeSession("", 1, false, true, false),
                   [&](const std::string& id) {
                     auto peer = Peer(id, "network@1");
                     ASSERT_NE(peer, nullptr);
                     (void)peer->Close();
                   },
                   "TransportFailure"});
  cases.push_back({"never usable", MakeSession("", 1, false, true, false),
                   [&](const std::string& id) {
                     Knobs("network")->usable = false;
                     SendReady(id, "network@1");
                   },
                   "ConnectionTimeout", true});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = next();
    c.session.set_session_id(id);
    const size_t binds = journal_.Count("network@1 bind");
    PushSession(c.session);
    const bool provider = c.session.server_uuid() == uuid_;
    PushPlan(MakePlan(id, 1, provider));
    if (c.during) c.during(id);
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const auto& r : Results(id)) {
            if (!r.success()) return true;
          }
          return false;
        },
        8s));
    std::this_thread::sleep_for(100ms);
    const auto results = Results(id);
    const pb::SessionResult& last = results.back();
    EXPECT_FALSE(last.success());
    EXPECT_EQ(last.reason(), c.want);
    size_t failures = 0;
    for (const auto& r : results) failures += !r.success();
    EXPECT_EQ(failures, 1u);
    EXPECT_EQ(journal_.Count("network@1 bind") - binds, c.binds ? 1u : 0u);
    // The path has ended; the server's update ends the entry, not the path.
    auto path = Access::Path(*service_, id);
    ASSERT_NE(path, nullptr);
    EXPECT_TRUE(Ended(path));
    Knobs("network")->usable = true;
  }
}

// The connecting side checks its addresses before it dials and plans the TAP after, from the
// share's prefixes and addresses and the transport endpoints; a conflict ends the path with
// "RouteConflict" (and the record when a local interface holds the address).
TEST_F(PathServiceTest, TAPPlanAndConflicts) {
  Connect();
  const auto session = [&](const std::string& id) {
    auto s = MakeSession(id, 1, false, true, false);
    s.set_virtual_network_prefix("192.168.10.50/24");
    for (const char* p : {"192.168.10.0/24", "10.1.0.0/16", "0.0.0.0/0"}) {
      s.mutable_config()->add_network_prefixes(p);
    }
    for (const char* a : {"192.168.10.2", "fe80::2", "10.1.2.3"}) {
      s.mutable_config()->add_network_addresses(a);
    }
    return s;
  };
  const auto plan = [&](const std::string& id) {
    auto p = MakePlan(id, 1, false);
    p.mutable_node()->set_endpoint("relay.test:443");
    return p;
  };
  // The relay inside the assigned prefix: the TAP takes a /32.
  relay_ips_ = {{192, 168, 10, 200}};
  PushSession(session("s-plan"));
  PushPlan(plan("s-plan"));
  SendReady("s-plan", "network@1");
  ASSERT_TRUE(WaitResults("s-plan", 2));
  {
    std::lock_guard lock(mu_);
    ASSERT_TRUE(bound_routes_.has_value());
    EXPECT_TRUE(bound_routes_->hostAddressOnly);
    std::vector<std::string> routes;
    for (const auto& p : bound_routes_->prefixes) routes.push_back(p.String());
    EXPECT_EQ(routes, (std::vector<std::string>{"10.1.0.0/16", "192.168.10.2/32", "10.1.2.3/32"}));
  }
  EXPECT_EQ(checked_peers_, (std::vector<IPv4>{{192, 168, 10, 2}, {10, 1, 2, 3}}));
  EXPECT_EQ(lookups_, (std::vector<std::string>{"127.0.0.1", "relay.test"}));

  struct Case {
    std::string id;
    std::function<core::Status(const IPv4&)> check;
    std::vector<IPv4> relay;
    std::optional<RouteConflictInfo> record;
    bool dials;
  };
  const Case cases[] = {
      {"s-local",
       [](const IPv4&) {
         return core::Status(core::Fail(RouteConflictError({"wlan0", "192.168.10.2"})));
       },
       {},
       RouteConflictInfo{"wlan0", "192.168.10.2"},
       false},
      {"s-relay-on-it", {}, {{192, 168, 10, 50}}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    check_addresses_ = c.check;
    relay_ips_ = c.relay;
    PushSession(session(c.id));
    PushPlan(plan(c.id));
    ASSERT_TRUE(WaitUntil([&] {
      auto r = Results(c.id);
      return !r.empty() && !r.back().success();
    }));
    EXPECT_EQ(Results(c.id).back().reason(), "RouteConflict");
    EXPECT_EQ(journal_.Count("network@1 dial b") > 1, c.dials);
    auto path = Access::Path(*service_, c.id);
    ASSERT_NE(path, nullptr);
    ASSERT_TRUE(Ended(path));
    // The runner stored the record before it finished.
    EXPECT_EQ(path->routeConflict, c.record);
  }
}

// A successful path sends exactly two successes, transport stage first; a session end cancels it
// without a report, and the release runs in its order.
TEST_F(PathServiceTest, ReadyPathReportsTwiceAndReleasesInOrder) {
  Connect();
  StartReady("s-ok", 3);
  const auto results = Results("s-ok");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].success());
  EXPECT_TRUE(results[0].transport_ready());
  EXPECT_EQ(results[0].reason(), "");
  EXPECT_TRUE(results[1].success());
  EXPECT_FALSE(results[1].transport_ready());
  EXPECT_EQ(results[1].relay_epoch(), 3u);
  auto path = Access::Path(*service_, "s-ok");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->nodeName, "relay-1");
  EXPECT_TRUE(path->networkReady);
  EXPECT_TRUE(path->j2534Ready);
  // Supervision copies the session's round trip.
  ASSERT_TRUE(WaitUntil([&] { return path->rtt.load() == 7u; }));
  // The channels are counted: the two readiness bytes came in.
  EXPECT_EQ(path->traffic->received.load(), 2u);
  // The ready path is kept alive at the server by session heartbeats at its epoch.
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& c : server_->Commands()) {
      if (c.device_uuid == uuid_ && c.command.has_session_heartbeat() &&
          c.command.session_heartbeat().session_id() == "s-ok" &&
          c.command.session_heartbeat().relay_epoch() == 3) {
        return true;
      }
    }
    return false;
  }));
  // The page's view shows the path: both channels ready, its round trip and the traffic.
  const SessionInfo view = Access::View(*service_, "s-ok");
  EXPECT_EQ(view.network, "ready");
  EXPECT_EQ(view.j2534, "ready");
  EXPECT_EQ(view.rtt, 7.0);
  EXPECT_EQ(view.downloadBytes, std::optional<uint64_t>(2));

  auto closed = MakeSession("s-ok", 3, false, true, true);
  closed.set_status("Closed");
  pb::ControlEvent e;
  *e.mutable_session() = closed;
  ASSERT_TRUE(server_->Push(uuid_, e).has_value());
  ASSERT_TRUE(Ended(path));
  EXPECT_FALSE(path->ready);
  EXPECT_EQ(Results("s-ok").size(), 2u);
  std::vector<std::string> release;
  for (const auto& entry : journal_.Entries()) {
    if (entry.ends_with("stop") || entry.ends_with("release")) release.push_back(entry);
  }
  EXPECT_EQ(release, (std::vector<std::string>{"j2534@3 stop", "network@3 stop", "j2534@3 release",
                                               "network@3 release"}));
  // Every channel is closed.
  uint8_t byte = 0;
  EXPECT_FALSE(Peer("s-ok", "network@3")->Read(std::span(&byte, 1)).has_value());
  EXPECT_FALSE(Peer("s-ok", "j2534@3")->Read(std::span(&byte, 1)).has_value());
}

// The release's waits share one bound: a step that waits for all of it leaves the later steps
// their turn, and the path ends soon after the bound.
TEST_F(PathServiceTest, ReleaseKeepsItsBound) {
  Options o = MakePathOptions();
  o.paths.timings.release = 300ms;
  Connect(std::move(o));
  StartReady("s-bound", 1);
  auto path = Access::Path(*service_, "s-bound");
  ASSERT_NE(path, nullptr);
  Knobs("j2534")->hang_release = true;
  auto closed = MakeSession("s-bound", 1, false, true, true);
  closed.set_status("Closed");
  pb::ControlEvent e;
  *e.mutable_session() = closed;
  const auto start = Clock::now();
  ASSERT_TRUE(server_->Push(uuid_, e).has_value());
  ASSERT_TRUE(Ended(path));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(journal_.Count("j2534@1 release"), 1u);
  EXPECT_EQ(journal_.Count("network@1 release"), 1u);
  EXPECT_LT(*journal_.TimeOf("j2534@1 release"), *journal_.TimeOf("network@1 release"));
}

// An equal or lower epoch is ignored; a higher one replaces the path, and its dial starts only
// after the old path's release has finished.
TEST_F(PathServiceTest, EpochsReplaceOnlyUpwards) {
  Connect();
  StartReady("s-epochs", 5, true, false);
  auto old = Access::Path(*service_, "s-epochs");
  ASSERT_NE(old, nullptr);
  Knobs("network")->release_delay = 300ms;
  for (uint64_t stale : {5u, 4u}) {
    PushSession(MakeSession("s-epochs", 5, false, true, false));
    PushPlan(MakePlan("s-epochs", stale, false));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Access::Path(*service_, "s-epochs"), old);
  EXPECT_FALSE(Ended(old, 20ms));
  EXPECT_FALSE(journal_.TimeOf("network@5 release").has_value());
  EXPECT_EQ(journal_.Count("network@5 dial b"), 1u);
  EXPECT_EQ(journal_.Count("network@4 dial b"), 0u);

  PushSession(MakeSession("s-epochs", 6, false, true, false));
  PushPlan(MakePlan("s-epochs", 6, false));
  SendReady("s-epochs", "network@6");
  ASSERT_TRUE(WaitUntil([&] {
    auto p = Access::Path(*service_, "s-epochs");
    return p && p->epoch == 6 && p->ready;
  }));
  const auto released = journal_.TimeOf("network@5 release");
  const auto dialled = journal_.TimeOf("network@6 dial b");
  ASSERT_TRUE(released && dialled);
  EXPECT_LE(*released, *dialled);
  // The old path ended without a failure report; the new one counts into the same record.
  for (const auto& r : Results("s-epochs")) EXPECT_TRUE(r.success());
  EXPECT_EQ(Access::Path(*service_, "s-epochs")->traffic, old->traffic);
}

// Two channels where the "j2534" dial fails: the "network" stream is closed, the report is
// "TransportFailure", and nothing is bound.
TEST_F(PathServiceTest, DialFailureClosesTheOtherChannel) {
  fail_dial_ = "j2534";
  Connect();
  PushSession(MakeSession("s-dial", 1, false, true, true));
  PushPlan(MakePlan("s-dial", 1, false));
  ASSERT_TRUE(WaitResults("s-dial", 1));
  const auto results = Results("s-dial");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].success());
  EXPECT_EQ(results[0].reason(), "TransportFailure");
  auto peer = Peer("s-dial", "network@1");
  ASSERT_NE(peer, nullptr);
  uint8_t byte = 0;
  EXPECT_FALSE(peer->Read(std::span(&byte, 1)).has_value());
  EXPECT_EQ(journal_.Count("network@1 bind"), 0u);
}

// With the plan's expiry 5 s away the dial deadline is 4.7 s away, not 16 s.
TEST_F(PathServiceTest, DialDeadlineIsClippedByTheExpiry) {
  fail_dial_ = "network";
  Connect();
  struct Case {
    std::string id;
    int64_t expires_in_ms;  // 0: no expiry
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {"s-clip", 5000, 4700ms}, {"s-long", 60000, 16000ms}, {"s-none", 0, 16000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    PushSession(MakeSession(c.id, 1, false, true, false));
    auto plan = MakePlan(c.id, 1, false);
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    if (c.expires_in_ms != 0) plan.set_expires_at(now_ms + c.expires_in_ms);
    const auto pushed = Clock::now();
    PushPlan(plan);
    ASSERT_TRUE(WaitResults(c.id, 1));
    std::optional<Clock::time_point> deadline;
    {
      std::lock_guard lock(mu_);
      deadline = dial_deadlines_["network@1"];
      dial_deadlines_.clear();
    }
    ASSERT_TRUE(deadline.has_value());
    const auto left = *deadline - pushed;
    EXPECT_GT(left, c.want - 200ms);
    EXPECT_LT(left, c.want + 200ms);
  }
}

// The sharing side writes the readiness byte from its binding, when its resource takes the
// channel.
TEST_F(PathServiceTest, SharingSideSendsTheReadinessByte) {
  local_share_ = true;
  Connect();
  PushSession(MakeSession("s-share", 1, true, true, false));
  PushPlan(MakePlan("s-share", 1, true));
  ASSERT_TRUE(WaitResults("s-share", 2));
  EXPECT_EQ(journal_.Count("network@1 dial a"), 1u);
  auto peer = Peer("s-share", "network@1");
  ASSERT_NE(peer, nullptr);
  uint8_t byte = 0;
  ASSERT_TRUE(peer->Read(std::span(&byte, 1)).has_value());
  EXPECT_EQ(byte, kReadyByte);
  EXPECT_EQ(Access::Path(*service_, "s-share")->traffic->sent.load(), 1u);
}

// A serving path's failures: the session leaving its state, and a session manager that tries a
// second stream on its one-stream channel; each ends the run promptly.
TEST_F(PathServiceTest, SupervisionFailures) {
  Connect();
  // The bound session "reconnects" once its stream ended: the one-stream channel refuses it.
  std::map<std::string, OpenChannelFunc> opens;
  std::mutex opens_mu;
  bind_hook_ = [&](const ChannelBinding& b) -> core::Status {
    auto open = OneStream(b.conn);
    if (auto first = open(core::Context::Background()); !first) return core::Fail(first.error());
    std::lock_guard lock(opens_mu);
    opens[b.session->session_id()] = open;
    return core::Ok();
  };
  Knobs("network")->check = [&]() -> core::Status {
    std::lock_guard lock(opens_mu);
    if (!reconnect_) return core::Ok();
    auto again = opens["s-second"](core::Context::Background());
    if (!again) return core::Fail(again.error());
    return core::Ok();
  };
  StartReady("s-second", 1, true, false);
  const auto start = Clock::now();
  reconnect_ = true;
  ASSERT_TRUE(WaitResults("s-second", 3));
  EXPECT_LT(Clock::now() - start, 1s);
  auto results = Results("s-second");
  EXPECT_FALSE(results[2].success());
  EXPECT_EQ(results[2].reason(), "TransportFailure");
  auto path = Access::Path(*service_, "s-second");
  ASSERT_NE(path, nullptr);
  EXPECT_TRUE(Ended(path));
  EXPECT_FALSE(path->networkReady);
  EXPECT_FALSE(path->ready);
}

// A token that runs out while the path serves ends it with "SessionExpired"; a lease renews it.
TEST_F(PathServiceTest, TokenExpiryAndLease) {
  Connect();
  PushSession(MakeSession("s-lease", 1, false, true, false));
  PushPlan(MakePlan("s-lease", 1, false, 2s));
  SendReady("s-lease", "network@1");
  ASSERT_TRUE(WaitResults("s-lease", 2));
  // Renewed before it runs out.
  pb::ControlEvent e;
  e.mutable_lease()->set_session_id("s-lease");
  e.mutable_lease()->set_relay_epoch(1);
  e.mutable_lease()->set_session_token(MakePlan("s-lease", 1, false, 600s).session_token());
  ASSERT_TRUE(server_->Push(uuid_, e).has_value());
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Results("s-lease").size(), 2u);

  PushSession(MakeSession("s-short", 1, false, true, false));
  PushPlan(MakePlan("s-short", 1, false, 2s));
  SendReady("s-short", "network@1");
  ASSERT_TRUE(WaitResults("s-short", 3, 5s));
  EXPECT_EQ(Results("s-short")[2].reason(), "SessionExpired");
}

// A serving path survives the loss of the control connection; when it fails while the
// connection is down, the session leaves the tables and the history keeps it as "Closed" with
// the code word.
TEST_F(PathServiceTest, FailureWhileControlIsDownGoesToTheHistory) {
  Connect();
  StartReady("s-down", 1, true, false);
  auto path = Access::Path(*service_, "s-down");
  // The next connection takes a while.
  server_->SetFault("Control", controlserver::Fault{.delay = 3s, .times = 1});
  ASSERT_TRUE(server_->Drop(uuid_).has_value());
  ASSERT_TRUE(WaitUntil([&] { return !Access::Connected(*service_); }));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(Access::Path(*service_, "s-down"), path);
  EXPECT_TRUE(path->ready);
  Knobs("network")->failing = true;
  ASSERT_TRUE(Ended(path));
  ASSERT_TRUE(WaitUntil([&] { return !Access::HasSession(*service_, "s-down"); }));
  EXPECT_EQ(Access::Path(*service_, "s-down"), nullptr);
  const auto history = Access::History(*service_);
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front().id, "s-down");
  EXPECT_EQ(history.front().status, "Closed");
  EXPECT_EQ(history.front().reason, "TransportFailure");
}

// A path still setting up ends with the control connection and leaves the table before the page
// hears of the loss; a ready one keeps running. The plan sent again on the next connection, at
// the same relay epoch, starts a path of its own.
TEST_F(PathServiceTest, ControlLossCancelsAPathSettingUp) {
  Connect();
  StartReady("s-ready", 1, false, true);
  auto ready = Access::Path(*service_, "s-ready");
  hold_dial_ = "network";
  hold_linger_ = 300ms;
  PushSession(MakeSession("s-setup", 1, false, true, false));
  PushPlan(MakePlan("s-setup", 1, false));
  ASSERT_TRUE(WaitUntil([&] { return journal_.Count("network@1 dial b") == 1; }));
  auto path = Access::Path(*service_, "s-setup");
  ASSERT_NE(path, nullptr);
  {
    std::lock_guard lock(mu_);
    watched_ = path;
  }
  // The next connection waits, so that the state between the two can be seen.
  server_->SetFault("Control", controlserver::Fault{.delay = 1s, .times = 1});
  ASSERT_TRUE(server_->Drop(uuid_).has_value());
  ASSERT_TRUE(Ended(path, 3s));
  ASSERT_TRUE(WaitUntil([&] { return !Access::Connected(*service_); }));
  EXPECT_EQ(Access::Path(*service_, "s-setup"), nullptr);
  EXPECT_EQ(Access::Path(*service_, "s-ready"), ready);
  EXPECT_TRUE(ready->ready);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu_);
    return !status_after_loss_.empty();
  }));
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(status_after_loss_.front()) << "control:status came before the path finished";
  }
  for (const auto& r : Results("s-setup")) EXPECT_NE(r.reason(), "TransportFailure");

  ASSERT_TRUE(server_->WaitForStream(uuid_, 10s).has_value());
  ASSERT_TRUE(WaitUntil([&] { return Access::Connected(*service_); }));
  hold_dial_.clear();
  const size_t before = Results("s-setup").size();
  PushPlan(MakePlan("s-setup", 1, false));
  ASSERT_TRUE(WaitUntil([&] { return journal_.Count("network@1 dial b") == 2; }));
  SendReady("s-setup", "network@1");
  ASSERT_TRUE(WaitResults("s-setup", before + 2));
  EXPECT_TRUE(Results("s-setup").back().success());
}

}  // namespace
}  // namespace movra::workspace
