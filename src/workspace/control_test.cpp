// The control connection and its events against the test control server: the judgement of the
// first event, registration, the open timer, the Management client's metadata and its end with
// the connection, the session table, offers, session tokens and the recovery after a dropped
// stream.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/controlserver/controlserver.h"
#include "tests/support/controlserver/flow.h"
#include "workspace/control_client.h"
#include "workspace/page.h"
#include "workspace/rpc_error.h"
#include "workspace/server_fixture_for_test.h"
#include "workspace/workspace.h"

namespace movra::workspace {

struct WorkspaceServiceTestAccess {
  static const deviceidentity::Identity& Identity(WorkspaceService& s) { return *s.identity_; }
  static std::string DeviceUUID(WorkspaceService& s) { return s.identity_->DeviceUUID(); }
  static bool Connected(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return s.rpc_ != nullptr;
  }
  static uint64_t ConnectionEpoch(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return s.connectionEpoch_;
  }
  static ControlOutcome Control(WorkspaceService& s, const core::Context& ctx) {
    return s.Control(ctx);
  }
  static core::Result<WorkspaceService::ManagementCall> Management(WorkspaceService& s,
                                                                   bool account) {
    return s.Management(account);
  }
  static std::pair<core::Result<WorkspaceService::ManagementCall>, std::string> AccountManagement(
      WorkspaceService& s) {
    return s.AccountManagement();
  }
  static bool SameLoginSession(WorkspaceService& s, const std::string& id) {
    return s.SameLoginSession(id);
  }
  static void SignIn(WorkspaceService& s, const std::string& token, const std::string& id) {
    std::lock_guard lock(s.mu_);
    pb::LoginSession login;
    login.set_access_token(token);
    login.set_login_session_id(id);
    s.login_ = login;
  }
  static std::optional<pb::Session> Session(WorkspaceService& s, const std::string& id) {
    std::lock_guard lock(s.mu_);
    auto it = s.sessions_.find(id);
    if (it == s.sessions_.end()) return std::nullopt;
    return it->second;
  }
  static std::vector<SessionInfo> History(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return s.history_;
  }
  static std::map<std::string, bool> Offers(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return s.offers_;
  }
  static void AddOffer(WorkspaceService& s, const std::string& id) {
    std::lock_guard lock(s.mu_);
    s.offers_[id] = false;
  }
  static void StartLogout(WorkspaceService& s, bool running) {
    std::lock_guard lock(s.mu_);
    s.loggingOut_ = running;
  }
  static std::vector<std::string> RequestedNodes(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    std::vector<std::string> out;
    for (const auto& n : s.requestedNodes_) out.push_back(n.node_id());
    return out;
  }
  static bool ProbeWakePending(WorkspaceService& s) { return s.probeWake_.TryRecv().has_value(); }
  static std::pair<std::string, bool> Share(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return {s.shareID_, s.shareOnline_};
  }
  static std::map<std::string, bool> LogoutDisconnects(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return s.logoutDisconnects_;
  }
};

namespace {

using Access = WorkspaceServiceTestAccess;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using controlserver::ControlServer;
using testing::WaitUntil;
using controlserver::Fault;

struct Raised {
  std::string name;
  std::string payload;
  bool operator==(const Raised&) const = default;
};

// The page events the service raised, in order.
class Events {
 public:
  void Add(std::string_view name, std::string_view payload) {
    std::lock_guard lock(mu_);
    all_.push_back({std::string(name), std::string(payload)});
    cv_.notify_all();
  }
  // Waits until an event with this name (and payload, when given) was raised.
  bool WaitFor(std::string_view name, std::string_view payload = {},
               std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : all_) {
        if (e.name == name && (payload.empty() || e.payload == payload)) return true;
      }
      return false;
    });
  }
  // The session events about this session.
  std::vector<std::string> SessionEvents(const std::string& id) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : all_) {
      if (e.name.starts_with("session:") && e.payload == id) out.push_back(e.name);
    }
    return out;
  }
  size_t Count(std::string_view name) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& e : all_) n += e.name == name;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Raised> all_;
};

using testing::WaitUntil;

class ControlTest : public testing::ServiceOnServerTest<Access> {
 protected:
  void OnEvent(std::string_view n, std::string_view p) override { events_.Add(n, p); }
  // Another device, its identity kept under the test's folder.
  deviceidentity::Identity Peer(const std::string& name) {
    auto id = deviceidentity::Load(
        root_ / name / "device-identity.json",
        usersecret::Scope{root_ / "keys", 1000, "0123456789abcdef0123456789abcdef"});
    EXPECT_TRUE(id.has_value());
    return std::move(*id);
  }

  void Push(const pb::ControlEvent& e) { ASSERT_TRUE(server_->Push(uuid_, e).has_value()); }
  pb::Session MySession(const std::string& id, uint64_t epoch, const std::string& status) {
    pb::Session s;
    s.set_session_id(id);
    s.set_client_uuid(uuid_);
    s.set_server_uuid("other-device");
    s.set_relay_epoch(epoch);
    s.set_status(status);
    return s;
  }
  void PushSession(const pb::Session& s) {
    pb::ControlEvent e;
    *e.mutable_session() = s;
    Push(e);
  }
  // A marker after earlier pushes: once its event is raised, every earlier event was handled.
  void Sync(const std::string& marker) {
    PushSession(MySession(marker, 1, "Connecting"));
    ASSERT_TRUE(events_.WaitFor(kEventSessionCreated, marker));
  }

  Events events_;
};

pb::ControlEvent OpenedEvent(size_t key_size, uint64_t epoch) {
  pb::ControlEvent e;
  e.mutable_opened()->set_signing_public_key(std::string(key_size, 'k'));
  e.mutable_opened()->set_connection_epoch(epoch);
  return e;
}

// The first event decides whether the stream is accepted; every refusal ends the attempt with
// the stream counted as not opened, and nothing of it reaches the service's fields.
TEST_F(ControlTest, FirstEventIsJudged) {
  pb::ControlEvent disabled;
  disabled.mutable_error()->set_code("DeviceDisabled");
  pb::ControlEvent share;
  share.mutable_share()->set_share_id("123456789");
  struct Case {
    std::string name;
    pb::ControlEvent first;
    std::string want;
  };
  const Case cases[] = {
      {"error event", disabled, "DeviceDisabled"},
      {"31-byte key", OpenedEvent(31, 7), "ControlProtocol"},
      {"33-byte key", OpenedEvent(33, 7), "ControlProtocol"},
      {"epoch zero", OpenedEvent(32, 0), "ControlProtocol"},
      {"another event", share, "ControlProtocol"},
  };
  Build(MakeOptions());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fault f;
    f.first_event = c.first;
    f.times = 1;
    server_->SetFault("Control", f);
    const ControlOutcome out = Access::Control(*service_, core::Context::Background());
    EXPECT_FALSE(out.opened);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(RpcError(*out.error).Text(), c.want);
    EXPECT_FALSE(Access::Connected(*service_));
    EXPECT_EQ(Access::ConnectionEpoch(*service_), 0u);
  }
  EXPECT_EQ(events_.Count(kEventControlStatus), 0u);
}

// The open timer firing after the first event arrived but before it was stopped has cancelled
// the stream: the attempt ends as the receive error it is, not as an accepted stream.
TEST_F(ControlTest, OpenTimerFiringAfterTheFirstEventEndsTheAttempt) {
  Options o = MakeOptions();
  o.timings.open_timeout = 100ms;
  o.first_event_received = [](const core::Context& conn) { EXPECT_TRUE(conn.WaitFor(5s)); };
  Build(std::move(o));
  const ControlOutcome out = Access::Control(*service_, core::Context::Background());
  EXPECT_FALSE(out.opened);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(RpcError(*out.error).Text(), "ControlDisconnected");
  EXPECT_FALSE(Access::Connected(*service_));
  EXPECT_EQ(events_.Count(kEventControlStatus), 0u);
}

// An unknown device registers exactly once; a second NotFound is the attempt's error.
TEST_F(ControlTest, RegistersOnceWhenTheDeviceIsUnknown) {
  Build(MakeOptions());
  Fault nf;
  nf.fail = grpc::Status(grpc::StatusCode::NOT_FOUND, "DeviceNotFound");
  server_->SetFault("AuthChallenge", nf);
  const ControlOutcome out = Access::Control(*service_, core::Context::Background());
  EXPECT_FALSE(out.opened);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(RpcError(*out.error).Text(), "DeviceNotFound");
  std::map<std::string, int> calls;
  for (const auto& c : server_->Calls()) ++calls[c.method];
  EXPECT_EQ(calls["RegisterDevice"], 1);
  EXPECT_EQ(calls["AuthChallenge"], 2);
  EXPECT_EQ(calls["Control"], 0);
}

// Management calls carry the device token, and account calls the bearer token; without a
// stream every call fails "ControlDisconnected" before the account check.
TEST_F(ControlTest, ManagementMetadataAndSignIn) {
  Build(MakeOptions());
  auto off = Access::Management(*service_, true);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().Text(), "ControlDisconnected");
  service_.reset();

  Connect();
  auto [none, none_id] = Access::AccountManagement(*service_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "AuthenticationRequired");
  EXPECT_EQ(none_id, "");
  EXPECT_FALSE(Access::SameLoginSession(*service_, ""));

  Access::SignIn(*service_, "access-1", "login-1");
  auto [call, id] = Access::AccountManagement(*service_);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(id, "login-1");
  EXPECT_TRUE(Access::SameLoginSession(*service_, "login-1"));
  EXPECT_FALSE(Access::SameLoginSession(*service_, "login-0"));
  pb::Empty req;
  pb::User info;
  (void)call->rpc->Call(core::Context::Background(), call->metadata,
                        &ControlClient::Stub::GetUserInfo, req, &info);
  bool seen = false;
  for (const auto& c : server_->Calls()) {
    if (c.method != "GetUserInfo") continue;
    seen = true;
    auto auth = c.metadata.find("authorization");
    ASSERT_NE(auth, c.metadata.end());
    EXPECT_EQ(auth->second, "Bearer access-1");
    EXPECT_NE(c.metadata.find("device-token"), c.metadata.end());
  }
  EXPECT_TRUE(seen);
}

// Our context reaches the call: its deadline reads "ConnectionTimeout", its cancellation
// "ControlDisconnected". A client held past the loss of its connection fails
// "ControlDisconnected", also for a call that was in flight, although its channel would work.
TEST_F(ControlTest, ManagementClientFollowsContextAndConnection) {
  Connect();
  auto call = Access::Management(*service_, false);
  ASSERT_TRUE(call.has_value());
  Fault slow;
  slow.delay = 3s;
  server_->SetFault("ListSessions", slow);
  const auto list = [&](const core::Context& ctx) {
    pb::Empty req;
    pb::SessionList resp;
    auto st = call->rpc->Call(ctx, call->metadata, &ControlClient::Stub::ListSessions, req, &resp);
    return st ? std::string("ok") : RpcError(st.error()).Text();
  };
  {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 100ms);
    const auto start = Clock::now();
    EXPECT_EQ(list(ctx), "ConnectionTimeout");
    EXPECT_LT(Clock::now() - start, 2s);
    cancel();
  }
  {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(100ms);
      c();
    });
    const auto start = Clock::now();
    EXPECT_EQ(list(ctx), "ControlDisconnected");
    EXPECT_LT(Clock::now() - start, 2s);
    t.join();
  }
  {
    // In flight when the stream is dropped.
    std::string in_flight;
    std::thread t([&] { in_flight = list(core::Context::Background()); });
    std::this_thread::sleep_for(200ms);
    const auto start = Clock::now();
    ASSERT_TRUE(server_->Drop(uuid_).has_value());
    t.join();
    EXPECT_EQ(in_flight, "ControlDisconnected");
    EXPECT_LT(Clock::now() - start, 2s);
  }
  server_->ClearFaults();
  // Held past the loss (the service may have connected again meanwhile: a new client).
  EXPECT_EQ(list(core::Context::Background()), "ControlDisconnected");
  ASSERT_TRUE(WaitUntil([&] { return Access::Connected(*service_); }));
  auto fresh = Access::Management(*service_, false);
  ASSERT_TRUE(fresh.has_value());
  call = fresh;
  EXPECT_EQ(list(core::Context::Background()), "ok");
}

// The epoch rule and the events of the session table.
TEST_F(ControlTest, SessionEventsFollowTheEpochRule) {
  Connect();
  pb::Session s = MySession("s-1", 4, "Connecting");
  PushSession(s);
  // Lower: ignored (it would be an update with another status).
  PushSession(MySession("s-1", 3, "Connected"));
  // Equal: applied.
  PushSession(MySession("s-1", 4, "Connected"));
  // Another device's session: ignored.
  pb::Session foreign = MySession("s-2", 1, "Connecting");
  foreign.set_client_uuid("someone-else");
  PushSession(foreign);
  Sync("marker-1");
  EXPECT_EQ(events_.SessionEvents("s-1"),
            (std::vector<std::string>{"session:created", "session:updated"}));
  EXPECT_TRUE(events_.SessionEvents("s-2").empty());
  ASSERT_TRUE(Access::Session(*service_, "s-1").has_value());
  EXPECT_EQ(Access::Session(*service_, "s-1")->status(), "Connected");

  pb::Session closed = MySession("s-1", 5, "Closed");
  closed.set_reason("PeerClosed");
  PushSession(closed);
  ASSERT_TRUE(events_.WaitFor(kEventSessionClosed, "s-1"));
  EXPECT_FALSE(Access::Session(*service_, "s-1").has_value());
  auto history = Access::History(*service_);
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front().id, "s-1");
  EXPECT_EQ(history.front().status, "Closed");
  EXPECT_EQ(history.front().reason, "PeerClosed");
}

// While a sign-out runs, a non-final session is queued for closing instead of stored.
TEST_F(ControlTest, SignOutQueuesSessionsInsteadOfStoringThem) {
  Connect();
  Access::StartLogout(*service_, true);
  PushSession(MySession("s-out", 1, "Connecting"));
  // A final status passes the filter; once it is handled, so is the event before it.
  PushSession(MySession("marker-2", 1, "Closed"));
  ASSERT_TRUE(events_.WaitFor(kEventSessionClosed, "marker-2"));
  Access::StartLogout(*service_, false);
  EXPECT_FALSE(Access::Session(*service_, "s-out").has_value());
  EXPECT_TRUE(events_.SessionEvents("s-out").empty());
  EXPECT_TRUE(Access::LogoutDisconnects(*service_).contains("s-out"));
}

// A control error event reaches the page as app:error with its code.
TEST_F(ControlTest, ErrorEventIsRaised) {
  Connect();
  pb::ControlEvent e;
  e.mutable_error()->set_code("QuotaExceeded");
  Push(e);
  EXPECT_TRUE(events_.WaitFor(kEventAppError, "QuotaExceeded"));
  EXPECT_TRUE(Access::Connected(*service_));
}

// A probe request replaces the nodes to probe and wakes the prober, whose last pass measures
// exactly the last request's nodes (a closed port: every sample lost, but counted); a share
// event sets the share ID (online only with a local share, which this PC has not) and reaches
// the page.
TEST_F(ControlTest, ProbeAndShareEvents) {
  Connect();
  const auto probe = [&](std::vector<std::string> ids) {
    pb::ControlEvent e;
    for (const auto& id : ids) {
      auto* n = e.mutable_probe()->add_nodes();
      n->set_node_id(id);
      n->set_endpoint("127.0.0.1:1");
      n->set_protocol("tcp");
      n->set_online(true);
    }
    if (ids.empty()) e.mutable_probe();
    Push(e);
  };
  probe({"n-1", "n-2"});
  probe({"n-3"});
  Sync("marker-3");
  // The wake-up is the prober's to take: the test only watches the reports. A later pass
  // (the one that asks for the list) reports nothing, as no relay is listed.
  const auto last_measured = [&] {
    std::vector<std::string> ids;
    for (const auto& c : server_->Commands()) {
      if (!c.command.has_quality() || c.command.quality().results().empty()) continue;
      ids.clear();
      for (const auto& r : c.command.quality().results()) ids.push_back(r.node_id());
    }
    return ids;
  };
  EXPECT_TRUE(WaitUntil([&] { return last_measured() == std::vector<std::string>{"n-3"}; }, 15s));

  pb::ControlEvent share;
  share.mutable_share()->set_share_id("987654321");
  share.mutable_share()->set_online(true);
  Push(share);
  ASSERT_TRUE(events_.WaitFor(kEventShareStatus));
  EXPECT_EQ(Access::Share(*service_), (std::pair<std::string, bool>{"987654321", false}));
}

// Nothing is shared here: an offer is refused on its own, with "ConnectionRejected", and the
// connecting device sees its session end. Answers to offers that do not (or no longer) exist
// give "SessionExpired"; accepting without a share "ShareOffline".
TEST_F(ControlTest, OffersWithoutAShareAreRefused) {
  Connect();
  // The share is published at the server through the service's own connection.
  auto call = Access::Management(*service_, false);
  ASSERT_TRUE(call.has_value());
  auto req = controlserver::testing::TwoDeviceFlow::EthernetShare("");
  pb::Share share;
  ASSERT_TRUE(call->rpc->Call(core::Context::Background(), call->metadata,
                              &ControlClient::Stub::EnableShare, req, &share));

  const auto idb = Peer("b");
  controlserver::testing::OpenDevice b(*server_, idb);
  const std::string email = "b@example.com";
  ASSERT_TRUE(server_->AddUser("", email, "b-password").has_value());
  pb::LoginRequest login;
  login.set_username(email);
  login.set_password("b-password");
  pb::LoginSession ls;
  ASSERT_TRUE(b.Call("", [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                 return m->Login(ctx, login, &ls);
               }).ok());
  pb::ConnectRequest cr;
  cr.set_share_id(share.share_id());
  cr.set_transport_policy("auto");
  pb::Session session;
  ASSERT_TRUE(b.Call(ls.access_token(), [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                 return m->ConnectRequest(ctx, cr, &session);
               }).ok());
  const std::string id = session.session_id();

  auto decision = server_->WaitForCommand(
      [&](const controlserver::RecordedCommand& c) {
        return c.device_uuid == uuid_ && c.command.has_decision();
      },
      5s);
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(decision->command.decision().session_id(), id);
  EXPECT_FALSE(decision->command.decision().accept());
  EXPECT_EQ(decision->command.decision().reason(), "ConnectionRejected");
  EXPECT_TRUE(events_.WaitFor(kEventSessionClosed, id));
  EXPECT_FALSE(Access::Offers(*service_).contains(id));
  EXPECT_EQ(events_.Count(kEventShareRequest), 0u);

  auto answered = service_->RespondToConnection(id, false);
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error().Text(), "SessionExpired");
  auto never = service_->RespondToConnection("never-offered", true);
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().Text(), "SessionExpired");
  // An offer to another device's share is not this PC's to answer.
  pb::ControlEvent foreign;
  *foreign.mutable_offer() = MySession("s-foreign", 1, "WaitingAccept");
  Push(foreign);
  Sync("marker-4");
  EXPECT_TRUE(events_.SessionEvents("s-foreign").empty());
  for (const auto& c : server_->Commands()) {
    EXPECT_FALSE(c.command.has_decision() && c.command.decision().session_id() == "s-foreign");
  }

  Access::AddOffer(*service_, "pending");
  auto offline = service_->RespondToConnection("pending", true);
  ASSERT_FALSE(offline.has_value());
  EXPECT_EQ(offline.error().Text(), "ShareOffline");
  EXPECT_TRUE(Access::Offers(*service_).contains("pending"));
}

// Session tokens: only one for this session, device, side, purpose, relay epoch and
// connection is accepted; after a reconnection the old connection's tokens fail.
TEST_F(ControlTest, SessionTokensAreCheckedAgainstTheConnection) {
  Connect();
  const uint64_t epoch = Access::ConnectionEpoch(*service_);
  controlauth::Claims good;
  good.SessionID = "s-t";
  good.DeviceUUID = uuid_;
  good.Role = "b";
  good.Purpose = "session";
  good.RelayEpoch = 3;
  good.ConnectionEpoch = epoch;
  good.ExpiresAt = std::chrono::system_clock::now() + 10min;
  struct Case {
    std::string name;
    std::function<void(controlauth::Claims&)> change;
    bool provider = false;
    bool ok = false;
  };
  const Case cases[] = {
      {"good", [](auto&) {}, false, true},
      {"sharing side", [](auto& c) { c.Role = "a"; }, true, true},
      {"other session", [](auto& c) { c.SessionID = "s-x"; }},
      {"other device", [](auto& c) { c.DeviceUUID = "another-device"; }},
      {"role b for the sharing side", [](auto&) {}, true},
      {"role a for the connecting side", [](auto& c) { c.Role = "a"; }},
      {"device purpose", [](auto& c) { c.Purpose = "device"; }},
      {"other relay epoch", [](auto& c) { c.RelayEpoch = 2; }},
      {"earlier connection", [&](auto& c) { c.ConnectionEpoch = epoch - 1; }},
      {"expired", [](auto& c) { c.ExpiresAt = std::chrono::system_clock::now() - 1s; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controlauth::Claims claims = good;
    c.change(claims);
    auto got = service_->ValidateSessionToken(server_->MintToken(claims), "s-t", 3, c.provider);
    EXPECT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(*got, claims);
    } else {
      EXPECT_EQ(got.error().Text(), "InvalidSessionToken");
    }
  }
  // Another key signed it.
  {
    auto other = ControlServer::Start({});
    ASSERT_TRUE(other.has_value());
    auto got = service_->ValidateSessionToken((*other)->MintToken(good), "s-t", 3, false);
    EXPECT_FALSE(got.has_value());
  }
  // After a reconnection the token of the earlier connection is refused.
  ASSERT_TRUE(server_->Drop(uuid_).has_value());
  ASSERT_TRUE(WaitUntil(
      [&] { return Access::Connected(*service_) && Access::ConnectionEpoch(*service_) != epoch; }));
  EXPECT_FALSE(service_->ValidateSessionToken(server_->MintToken(good), "s-t", 3, false));
}

// After a dropped stream the service reconciles with the server: a session the server still
// plans at the epoch this PC knows, without a ready path here, is reported as a transport
// failure so that it is planned again; a session that ended meanwhile is closed here.
TEST_F(ControlTest, RecoversSessionsAfterADroppedStream) {
  Options o = MakeOptions();
  // The paths of the plans never get through, so that the sessions stay "Connecting".
  o.paths.dial = [](const core::Context& ctx, const pb::TransportPlan*, std::string_view,
                    std::string_view, std::shared_ptr<const net::TLSConfig>,
                    const deviceidentity::TLSCertificate&) -> core::Result<net::ConnPtr> {
    ctx.Wait();
    return core::Fail(*ctx.Err());
  };
  Connect(std::move(o));
  pb::RelayNode relay;
  relay.set_node_id("relay-1");
  relay.set_name("Test relay");
  relay.set_endpoint("127.0.0.1:9");
  relay.set_protocol("tcp");
  server_->AddRelay(relay);
  // The service connects to two other devices' shares (signed in at the server).
  const auto ida = Peer("a");
  const auto idc = Peer("c");
  controlserver::testing::OpenDevice a(*server_, ida);
  controlserver::testing::OpenDevice c(*server_, idc);
  const auto publish = [](controlserver::testing::OpenDevice& d) {
    pb::Share share;
    EXPECT_TRUE(d.Call("", [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                   return m->EnableShare(
                       ctx, controlserver::testing::TwoDeviceFlow::EthernetShare(""), &share);
                 }).ok());
    return share.share_id();
  };
  ASSERT_TRUE(server_->AddUser("", "me@example.com", "me-password").has_value());
  auto call = Access::Management(*service_, false);
  ASSERT_TRUE(call.has_value());
  pb::LoginRequest login;
  login.set_username("me@example.com");
  login.set_password("me-password");
  pb::LoginSession ls;
  ASSERT_TRUE(call->rpc->Call(core::Context::Background(), call->metadata,
                              &ControlClient::Stub::Login, login, &ls));
  Access::SignIn(*service_, ls.access_token(), ls.login_session_id());
  const auto connect = [&](controlserver::testing::OpenDevice& sharer) {
    auto acct = Access::Management(*service_, true);
    EXPECT_TRUE(acct.has_value());
    pb::ConnectRequest cr;
    cr.set_share_id(publish(sharer));
    cr.set_transport_policy("auto");
    pb::Session s;
    auto st = acct->rpc->Call(core::Context::Background(), acct->metadata,
                              &ControlClient::Stub::ConnectRequest, cr, &s);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
    auto offer = sharer.NextOf(pb::ControlEvent::kOffer);
    EXPECT_TRUE(offer.has_value());
    sharer.Decide(s.session_id(), true);
    return s.session_id();
  };
  const std::string planned = connect(a);
  const std::string ended = connect(c);
  for (const auto& id : {planned, ended}) {
    ASSERT_TRUE(WaitUntil([&] {
      auto s = Access::Session(*service_, id);
      return s && s->status() == "Connecting" && s->relay_epoch() != 0;
    })) << id;
  }
  const uint64_t epoch = Access::Session(*service_, planned)->relay_epoch();

  // The stream drops; while it is down the sharing side closes one session.
  server_->SetFault("Control", Fault{.delay = 300ms, .times = 1});
  ASSERT_TRUE(server_->Drop(uuid_).has_value());
  ASSERT_TRUE(WaitUntil([&] { return !Access::Connected(*service_); }));
  pb::SessionRequest close;
  close.set_session_id(ended);
  pb::Empty empty;
  ASSERT_TRUE(c.Call("", [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                 return m->SessionClose(ctx, close, &empty);
               }).ok());

  auto report = server_->WaitForCommand(
      [&](const controlserver::RecordedCommand& c) {
        return c.device_uuid == uuid_ && c.command.has_result() &&
               c.command.result().session_id() == planned;
      },
      10s);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->command.result().relay_epoch(), epoch);
  EXPECT_FALSE(report->command.result().success());
  EXPECT_FALSE(report->command.result().transport_ready());
  EXPECT_EQ(report->command.result().reason(), "TransportFailure");
  EXPECT_TRUE(events_.WaitFor(kEventSessionClosed, ended, 10s));
  EXPECT_FALSE(Access::Session(*service_, ended).has_value());
}

}  // namespace
}  // namespace movra::workspace
