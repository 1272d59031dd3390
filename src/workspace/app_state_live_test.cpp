// The page's read calls and the remote share statuses from a running service against the test
// control server: the connection's fields, sessions pushed by the server, the sharing PC's
// addresses only while the stream is open, and the statuses asked in batches.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tests/support/controlserver/controlserver.h"
#include "tests/support/controlserver/flow.h"
#include "workspace/control_client.h"
#include "workspace/page.h"
#include "workspace/page_service_for_test.h"
#include "workspace/workspace.h"

namespace movra::workspace {

// Gives the tests the service's private state. The service runs on another thread, so reads and
// writes of rpc_, login_ and sessions_ take mu_.
struct WorkspaceServiceTestAccess {
  static std::string DeviceUUID(WorkspaceService& s) { return s.identity_->DeviceUUID(); }
  static bool Connected(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return s.rpc_ != nullptr;
  }
  static core::Result<WorkspaceService::ManagementCall> Management(WorkspaceService& s) {
    return s.Management(false);
  }
  // Sets login_ directly instead of calling the service's Login, so nothing else that a sign-in
  // may do in the service happens here.
  static void SignIn(WorkspaceService& s, const pb::LoginSession& login) {
    std::lock_guard lock(s.mu_);
    s.login_ = login;
  }
  static bool HasSession(WorkspaceService& s, const std::string& id) {
    std::lock_guard lock(s.mu_);
    return s.sessions_.contains(id);
  }
};

namespace {

namespace fs = std::filesystem;
using Access = WorkspaceServiceTestAccess;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using controlserver::ControlServer;
using controlserver::Fault;

using testing::WaitUntil;

// Runs a real service on its own thread against an in-process control server, with all files under
// a fresh temporary directory. Each test starts with the control connection already open.
class AppStateLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed, because mkdtemp replaces the X characters in place with the name
    // it chose.
    char tmpl[] = "/tmp/workspace-appstate-live-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    auto server = ControlServer::Start({});
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
    Options o = testing::PageServiceOptions(root_, server_->Address());
    // A short first retry delay lets the service reconnect soon after the outage that one of the
    // tests makes.
    o.timings.retry_initial = 50ms;
    auto s = WorkspaceService::New(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    service_ = std::move(*s);
    uuid_ = Access::DeviceUUID(*service_);
    runner_ = std::thread([this] { service_->Run(); });
    ASSERT_TRUE(server_->WaitForStream(uuid_, 10s).has_value());
    // The server seeing the stream does not mean that the service has set rpc_ yet. Without this
    // second wait, a test could still read controlConnected as false.
    ASSERT_TRUE(WaitUntil([&] { return Access::Connected(*service_); }));
  }
  // The order matters: Shutdown ends Run, the join waits for it, and only then may the service be
  // destroyed. The checks cover a SetUp that stopped at a failed assertion, with no server,
  // service or thread yet.
  void TearDown() override {
    if (service_) service_->Shutdown();
    if (runner_.joinable()) runner_.join();
    service_.reset();
    if (server_) server_->Stop();
    fs::remove_all(root_);
  }

  // Signs in at the server through the service's own connection.
  pb::LoginSession SignIn() {
    // EXPECT is used because the fatal ASSERT macros work only in functions returning void. A
    // failure here is recorded but does not stop the test.
    EXPECT_TRUE(server_->AddUser("alice", "alice@example.test", "alice-password").has_value());
    auto call = Access::Management(*service_);
    EXPECT_TRUE(call.has_value());
    pb::LoginRequest login;
    login.set_username("alice@example.test");
    login.set_password("alice-password");
    pb::LoginSession ls;
    EXPECT_TRUE(call->rpc->Call(core::Context::Background(), call->metadata,
                                &ControlClient::Stub::Login, login, &ls));
    Access::SignIn(*service_, ls);
    return ls;
  }
  // Loads an identity from a directory of its own, so that the peer is a different device from the
  // service under test.
  deviceidentity::Identity Peer(const std::string& name) {
    auto id = deviceidentity::Load(
        root_ / name / "device-identity.json",
        usersecret::Scope{root_ / "keys", 1000, "0123456789abcdef0123456789abcdef"});
    EXPECT_TRUE(id.has_value());
    return std::move(*id);
  }
  // Sends a session to the service and waits until it is stored. The wait looks only for the ID,
  // so it proves nothing for an update of a session already there, and it would not suit a closing
  // one, which leaves the list.
  void PushSession(const pb::Session& s) {
    pb::ControlEvent e;
    *e.mutable_session() = s;
    ASSERT_TRUE(server_->Push(uuid_, e).has_value());
    ASSERT_TRUE(WaitUntil([&] { return Access::HasSession(*service_, s.session_id()); }));
  }
  // The share ID lists of the recorded GetRemoteShareStatuses calls.
  std::vector<int> StatusBatches() {
    // One number per call, in call order. The recorded request is text in which each element of
    // the repeated field appears with its own "share_ids:" label, so counting the labels counts
    // the IDs.
    std::vector<int> out;
    for (const auto& c : server_->Calls()) {
      if (c.method != "GetRemoteShareStatuses") continue;
      int n = 0;
      for (size_t at = c.request.find("share_ids:"); at != std::string::npos;
           at = c.request.find("share_ids:", at + 1)) {
        ++n;
      }
      out.push_back(n);
    }
    return out;
  }

  fs::path root_;
  std::unique_ptr<ControlServer> server_;
  std::unique_ptr<WorkspaceService> service_;
  std::thread runner_;
  std::string uuid_;
};

TEST_F(AppStateLiveTest, TheStateFollowsTheConnectionAndTheServersSessions) {
  AppState a = service_->GetAppState();
  EXPECT_TRUE(a.controlConnected);
  EXPECT_EQ(a.controlError, "");
  EXPECT_EQ(a.shareId, server_->ShareIDOf(uuid_));
  EXPECT_FALSE(a.shareId.empty());
  EXPECT_FALSE(a.userLoggedIn);
  EXPECT_EQ(ToJson(a)["user"], core::Json(nullptr));

  const pb::LoginSession login = SignIn();
  ASSERT_FALSE(login.user().id().empty());
  pb::Session out;
  out.set_session_id("out-1");
  out.set_client_uuid(uuid_);
  out.set_server_uuid("server-device");
  out.set_server_name("workshop");
  out.set_share_id("123456789");
  // The account has to be the signed-in one, or SortSessionsLocked would leave this outgoing
  // session out.
  out.set_billing_user_id(login.user().id());
  out.set_status("Connected");
  out.set_relay_epoch(1);
  out.set_created_at(2000);
  auto* config = out.mutable_config();
  config->set_network_adapter_id("{GUID}");
  config->set_network_adapter_name("eth0");
  // Only the first entry survives: the second is the unspecified address, the third a duplicate
  // and the fourth is not IPv4.
  for (const char* a : {"10.0.0.5", "0.0.0.0", "10.0.0.5", "fe80::1"}) {
    config->add_network_addresses(a);
  }
  PushSession(out);
  pb::Session in;
  in.set_session_id("in-1");
  // With this PC as the server the session is incoming. No billing account is set, since that is
  // checked only for outgoing sessions.
  in.set_server_uuid(uuid_);
  in.set_client_uuid("peer-device");
  in.set_client_name("laptop");
  in.set_client_share_id("222333444");
  in.set_status("Connecting");
  in.set_relay_epoch(1);
  in.set_created_at(1000);
  PushSession(in);

  a = service_->GetAppState();
  ASSERT_TRUE(a.user.has_value());
  EXPECT_EQ(a.user->email, "alice@example.test");
  ASSERT_EQ(a.outgoingSessions.size(), 1u);
  EXPECT_EQ(a.outgoingSessions[0].id, "out-1");
  EXPECT_EQ(a.outgoingSessions[0].status, "Connected");
  EXPECT_EQ(a.outgoingSessions[0].networkAdapterIPv4, (std::vector<std::string>{"10.0.0.5"}));
  EXPECT_EQ(a.outgoingSessions[0].deviceName, "workshop");
  ASSERT_EQ(a.incomingSessions.size(), 1u);
  // For an incoming session the device and share ID shown are the client's, so they match
  // client_uuid and client_share_id above.
  EXPECT_EQ(a.incomingSessions[0].deviceId, "peer-device");
  EXPECT_EQ(a.incomingSessions[0].shareId, "222333444");
  EXPECT_EQ(service_->GetOutgoingSessions(), a.outgoingSessions);
  EXPECT_EQ(service_->GetIncomingSessions(), a.incomingSessions);

  // An outage: the live sessions read "Reconnecting" and the addresses are gone.
  server_->SetFault("Control", {.fail = grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")});
  // The fault is set before the drop. In the other order the service, retrying after 50 ms, could
  // be connected again before the outage is observed.
  ASSERT_TRUE(server_->Drop(uuid_).has_value());
  ASSERT_TRUE(WaitUntil([&] { return !service_->GetAppState().controlConnected; }));
  a = service_->GetAppState();
  ASSERT_EQ(a.outgoingSessions.size(), 1u);
  // The stored record still says "Connected"; the view replaces it because rpc_ is null. The
  // incoming session, stored as "Connecting", reads the same way below.
  EXPECT_EQ(a.outgoingSessions[0].status, "Reconnecting");
  EXPECT_TRUE(a.outgoingSessions[0].networkAdapterIPv4.empty());
  ASSERT_EQ(a.incomingSessions.size(), 1u);
  EXPECT_EQ(a.incomingSessions[0].status, "Reconnecting");
  // Waited for separately, so that the test does not depend on the error text being set at the
  // same moment as the connection is lost.
  ASSERT_TRUE(WaitUntil([&] { return !service_->GetAppState().controlError.empty(); }));

  // Back again: the ended session leaves the lists and appears in the account's history.
  server_->ClearFaults();
  ASSERT_TRUE(server_->WaitForStream(uuid_, 10s).has_value());
  ASSERT_TRUE(WaitUntil([&] { return service_->GetAppState().controlConnected; }));
  EXPECT_EQ(service_->GetAppState().controlError, "");
  out.set_status("Closed");
  out.set_closed_at(3000);
  pb::ControlEvent closed;
  *closed.mutable_session() = out;
  // Pushed by hand rather than with PushSession, whose wait for the ID to be present would pass at
  // once or, after the removal, time out.
  ASSERT_TRUE(server_->Push(uuid_, closed).has_value());
  ASSERT_TRUE(WaitUntil([&] { return !Access::HasSession(*service_, "out-1"); }));
  EXPECT_TRUE(service_->GetAppState().outgoingSessions.empty());
  auto history = service_->GetConnectionHistory();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].id, "out-1");
  EXPECT_EQ(history[0].accountId, login.user().id());
  // The session is no longer live, so this answer comes from the history. It is allowed because
  // this PC was the client and the signed-in account made the connection.
  auto detail = service_->GetSessionDetail("out-1");
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ(detail->status, "Closed");
  EXPECT_EQ(service_->GetSessionDetail("in-2").error().Text(), kSessionExpired);
}

TEST_F(AppStateLiveTest, RemoteShareStatusesAreAskedInBatches) {
  // Without a sign-in nothing is asked.
  EXPECT_EQ(
      service_->GetRemoteShareStatuses(core::Context::Background(), {"123456789"}).error().Text(),
      "AuthenticationRequired");
  SignIn();

  const auto peer_id = Peer("peer");
  controlserver::testing::OpenDevice peer(*server_, peer_id);
  pb::Share share;
  ASSERT_TRUE(peer.Call("",
                        [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                          return m->EnableShare(
                              ctx, controlserver::testing::TwoDeviceFlow::EthernetShare(""),
                              &share);
                        })
                  .ok());
  const std::string peer_share = share.share_id();
  const std::string my_share = server_->ShareIDOf(uuid_);

  std::vector<std::string> ids;
  // The IDs run from 800000000 to 800000446. The five pushed after them add the two real shares,
  // one repeat and two IDs that cannot be queried.
  for (int i = 0; i < 447; ++i) ids.push_back(std::to_string(800000000 + i));
  ids.push_back(peer_share);
  ids.push_back(my_share);
  ids.push_back("012345678");
  ids.push_back(peer_share);
  ids.push_back("x");
  auto got = service_->GetRemoteShareStatuses(core::Context::Background(), ids);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Of the 452 IDs given, 449 are sent: 447 made up, the peer's and this PC's own. The repeat,
  // "012345678" and "x" are not. That makes 200 + 200 + 49.
  EXPECT_EQ(StatusBatches(), (std::vector<int>{200, 200, 49}));
  // Each distinct ID gets an entry here, even one that was not sent: the 447, the two real shares,
  // "012345678" and "x", 451 in all.
  EXPECT_EQ(got->enabled.size(), 447u + 4u);
  EXPECT_TRUE(got->enabled.at(peer_share));
  EXPECT_TRUE(got->online.at(peer_share));
  EXPECT_FALSE(got->enabled.at(my_share));  // registered, not shared
  EXPECT_TRUE(got->online.at(my_share));    // its PC is this one, online
  EXPECT_FALSE(got->enabled.at("012345678"));
  // An ID without a known online state has no entry in online, rather than a false one. This holds
  // for an ID that was not sent and for one the server does not know.
  EXPECT_FALSE(got->online.contains("012345678"));
  EXPECT_FALSE(got->enabled.at("800000000"));  // nobody's share
  EXPECT_FALSE(got->online.contains("800000000"));

  // Nothing queryable: no call at all.
  const size_t before = StatusBatches().size();
  auto none = service_->GetRemoteShareStatuses(core::Context::Background(), {"x", "012345678"});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(StatusBatches().size(), before);

  // A failing server: the translated error and no maps.
  struct Case {
    std::string name;
    Fault fault;
    std::string want;
  };
  // A code word from the server reaches the caller as it is, while the free text of an unavailable
  // server is replaced by a code word of the client's.
  const Case cases[] = {
      {"a code word passes",
       {.fail = grpc::Status(grpc::StatusCode::NOT_FOUND, "ShareOffline")},
       "ShareOffline"},
      {"unavailable",
       {.fail = grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away now")},
       "ControlDisconnected"},
      {"slower than the budget", {.delay = 6s}, "ConnectionTimeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->SetFault("GetRemoteShareStatuses", c.fault);
    const auto start = Clock::now();
    // The peer's share was answered normally above, so a failure here can come only from the
    // fault.
    auto failed = service_->GetRemoteShareStatuses(core::Context::Background(), {peer_share});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Text(), c.want);
    // In the delayed case the server answers after 6 s. Ending within 5.5 s shows that the call
    // gave up on its own time limit instead of waiting for that answer.
    EXPECT_LT(Clock::now() - start, 5500ms);
    // Faults stay set until cleared, so each case removes its own before the next one begins.
    server_->ClearFaults();
  }
}

}  // namespace
}  // namespace movra::workspace
