// The page's view of the service without a control server: which live sessions are listed and
// where, the view from this PC's side, "Reconnecting", the history the signed-in account sees,
// session details, and the view rules that need no service.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/timefmt.h"
#include "resources/version.h"
#include "workspace/app_state.h"
#include "workspace/local_share.h"
#include "workspace/page_service_for_test.h"
#include "workspace/path.h"
#include "workspace/tray.h"
#include "workspace/workspace.h"

namespace movra::workspace {

// Sets the service's private state directly, so a test can put it into a given condition with no
// traffic from outside. Each function that writes takes mu_ first, because the service may have
// threads of its own that read the same members.
struct WorkspaceServiceTestAccess {
  static std::string DeviceUUID(WorkspaceService& s) { return s.identity_->DeviceUUID(); }
  // Replaces the whole login. With nullopt the login has an access token but no user, a state in
  // which the service still reports userLoggedIn. There is no helper to sign out again, so a test
  // must check its signed-out cases before its first call.
  static void SignIn(WorkspaceService& s, const std::optional<std::string>& user_id) {
    std::lock_guard lock(s.mu_);
    pb::LoginSession login;
    if (user_id) {
      login.mutable_user()->set_id(*user_id);
      login.mutable_user()->set_username("alice");
      login.mutable_user()->set_email("alice@example.test");
    }
    login.set_access_token("access");
    s.login_ = login;
  }
  static void AddSession(WorkspaceService& s, const pb::Session& session) {
    std::lock_guard lock(s.mu_);
    // The map is keyed by session ID, so adding a second session with the same ID replaces the
    // first.
    s.sessions_[session.session_id()] = session;
  }
  static void SetOffer(WorkspaceService& s, const std::string& id, bool manual) {
    std::lock_guard lock(s.mu_);
    // The flag is stored under the session's ID, apart from the session itself. A test reads it
    // back as manualAccept in the session's detail.
    s.offers_[id] = manual;
  }
  static void SetHistory(WorkspaceService& s, std::vector<SessionInfo> history) {
    std::lock_guard lock(s.mu_);
    s.history_ = std::move(history);
  }
  static void SetLastShare(WorkspaceService& s, ShareConfig config) {
    std::lock_guard lock(s.mu_);
    s.lastShare_ = std::move(config);
  }
  static void SetShare(WorkspaceService& s, std::shared_ptr<LocalShare> share) {
    std::lock_guard lock(s.mu_);
    s.share_ = std::move(share);
  }
  static void SetShareOnline(WorkspaceService& s, bool online) {
    std::lock_guard lock(s.mu_);
    s.shareOnline_ = online;
  }
  // Builds the path completely before taking mu_, so the service can't see one that is half
  // filled. The path is stored under the session's ID, and its epoch is what ties it to one relay
  // epoch of that session.
  static void SetPath(WorkspaceService& s, const std::string& id, uint64_t epoch, bool ready,
                      bool draining, bool provider) {
    auto path = std::make_shared<WorkspacePath>();
    path->epoch = epoch;
    path->ready = ready;
    path->draining = draining;
    path->provider = provider;
    // Does nothing, but gives any code that cancels the path something to call.
    path->cancel = [] {};
    std::lock_guard lock(s.mu_);
    s.paths_[id] = path;
  }
  // Back to no share, no sessions and no paths.
  static void Clear(WorkspaceService& s) {
    // Leaves the login, the last share, the offers and the history alone, so a loop over cases can
    // sign in once and clear before each case.
    std::lock_guard lock(s.mu_);
    s.share_.reset();
    s.shareOnline_ = false;
    s.sessions_.clear();
    s.paths_.clear();
  }
};

namespace {

namespace fs = std::filesystem;
using Access = WorkspaceServiceTestAccess;

// Keeps the order of the list, so comparing the result checks which sessions are there and how
// they are sorted.
std::vector<std::string> IDs(const std::vector<SessionInfo>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

// Gives each test its own service over a fresh folder. No test waits for a control connection, and
// AccountShareAndPageFields expects controlConnected to be false.
class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/workspace-appstate-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    auto s = WorkspaceService::New(testing::PageServiceOptions(root_, "127.0.0.1:9"));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    service_ = std::move(*s);
    // The sessions below carry this ID on one of their two ends, which is how the service can tell
    // which side this PC is on.
    me_ = Access::DeviceUUID(*service_);
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, so the service may be null here. The
    // folder goes last, after the service that works in it has been shut down and destroyed.
    if (service_) service_->Shutdown();
    service_.reset();
    fs::remove_all(root_);
  }

  // A session this PC shares (incoming) or makes (outgoing, billed to `billing`).
  pb::Session Incoming(const std::string& id, int64_t created, const std::string& status) {
    // This PC is the server end. The peer's ID and name are built from the session ID, so session
    // "in" has the device "peer-in" named "peer in". No billing user is set, since incoming
    // sessions are listed whichever account is signed in.
    pb::Session s;
    s.set_session_id(id);
    s.set_server_uuid(me_);
    s.set_server_name("this pc");
    s.set_share_id("555666777");
    s.set_client_uuid("peer-" + id);
    s.set_client_name("peer " + id);
    s.set_client_share_id("111222333");
    s.set_created_at(created);
    s.set_status(status);
    return s;
  }
  pb::Session Outgoing(const std::string& id, int64_t created, const std::string& status,
                       const std::string& billing) {
    // This PC is the client end and the other device is the server. An outgoing session is listed
    // only for the account it is billed to, so the caller has to name one.
    pb::Session s;
    s.set_session_id(id);
    s.set_client_uuid(me_);
    s.set_client_name("this pc");
    s.set_client_share_id("555666777");
    s.set_server_uuid("server-" + id);
    s.set_server_name("server " + id);
    s.set_share_id("123456789");
    s.set_billing_user_id(billing);
    s.set_created_at(created);
    s.set_status(status);
    return s;
  }

  fs::path root_;
  std::unique_ptr<WorkspaceService> service_;
  std::string me_;
};

// The sessions are added out of order. The ended ones, "in-closed" at 500 and "out-failed" at 100,
// would sort near the front if they weren't left out, and "in-nocreated" with creation time 0
// comes before "in-early" at 1000.
TEST_F(AppStateTest, SessionsAreListedByTheirSideAndAccountOldestFirst) {
  Access::AddSession(*service_, Incoming("in-late", 3000, "Connected"));
  Access::AddSession(*service_, Incoming("in-early", 1000, "WaitingAccept"));
  Access::AddSession(*service_, Incoming("in-closed", 500, "Closed"));
  Access::AddSession(*service_, Incoming("in-nocreated", 0, "Connecting"));
  Access::AddSession(*service_, Outgoing("out-mine-late", 5000, "Connecting", "user-7"));
  Access::AddSession(*service_, Outgoing("out-mine", 2000, "Connected", "user-7"));
  Access::AddSession(*service_, Outgoing("out-other", 1500, "Connected", "user-8"));
  Access::AddSession(*service_, Outgoing("out-nobody", 1500, "Connected", ""));
  Access::AddSession(*service_, Outgoing("out-failed", 100, "Failed", "user-7"));

  struct Case {
    std::string name;
    // The inner optional goes to SignIn as it is, so an inner nullopt means a login without a
    // user.
    std::optional<std::optional<std::string>> sign_in;  // nullopt: nobody signed in
    std::vector<std::string> incoming;
    std::vector<std::string> outgoing;
  };
  // The order matters: a sign-in lasts into the following cases, so the signed-out one has to be
  // first. "out-nobody" is expected in no case, not even for the login without a user, so an empty
  // billing ID must not match an absent user.
  const Case cases[] = {
      {"signed out", std::nullopt, {"in-nocreated", "in-early", "in-late"}, {}},
      {"signed in without a user",
       std::optional<std::string>(),
       {"in-nocreated", "in-early", "in-late"},
       {}},
      {"signed in",
       std::optional<std::string>("user-7"),
       {"in-nocreated", "in-early", "in-late"},
       {"out-mine", "out-mine-late"}},
      {"another account",
       std::optional<std::string>("user-8"),
       {"in-nocreated", "in-early", "in-late"},
       {"out-other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sign_in) Access::SignIn(*service_, *c.sign_in);
    const AppState a = service_->GetAppState();
    EXPECT_EQ(IDs(a.incomingSessions), c.incoming);
    EXPECT_EQ(IDs(a.outgoingSessions), c.outgoing);
    EXPECT_EQ(IDs(service_->GetIncomingSessions()), c.incoming);
    EXPECT_EQ(IDs(service_->GetOutgoingSessions()), c.outgoing);
    // GetShareState has to return the same whole state as GetAppState, not just the share's
    // fields.
    EXPECT_EQ(service_->GetShareState(), a);
  }
}

// Builds one session for each direction and one waiting offer, then checks how each reads in
// detail. No path is set for them, so a configured channel can't get further than "pending".
TEST_F(AppStateTest, TheViewNamesTheOtherDeviceAndReadsReconnectingWithoutAStream) {
  Access::SignIn(*service_, std::string("user-7"));
  pb::Session in = Incoming("in", 1772352000000, "Connected");
  in.set_connected_at(1772352001000);
  in.set_transport("Relay");
  in.set_relay_name("Frankfurt");
  in.set_virtual_network_prefix("10.77.0.2/24");
  in.set_billing_user_id("user-9");
  // An adapter ID and no J2534 device, so the detail is expected to show network "pending" and
  // j2534 empty. The address is there to show that the sharing side doesn't list it.
  in.mutable_config()->set_network_adapter_id("{GUID}");
  in.mutable_config()->set_network_adapter_name("eth0");
  in.mutable_config()->add_network_addresses("10.0.0.5");
  pb::Session out = Outgoing("out", 1772352000000, "Connected", "user-7");
  // Both channels are configured here, and the adapter has an address. This PC is the connecting
  // side, where the address could be shown, but it stays hidden while the stream is down.
  out.mutable_config()->set_j2534_device_id("driver");
  out.mutable_config()->set_j2534_device_name("VCI Mini");
  out.mutable_config()->set_network_adapter_id("{GUID}");
  out.mutable_config()->add_network_addresses("10.0.0.5");
  pb::Session offer = Incoming("offer", 1772352000000, "WaitingAccept");
  pb::Session closing = Incoming("closing", 1772352000000, "Closed");
  Access::AddSession(*service_, in);
  Access::AddSession(*service_, out);
  Access::AddSession(*service_, offer);
  Access::SetOffer(*service_, "offer", true);

  auto detail = service_->GetSessionDetail("in");
  ASSERT_TRUE(detail.has_value());
  // For an incoming session the device fields and the client fields both name the peer, because
  // the peer is the client.
  const SessionInfo& v = *detail;
  EXPECT_EQ(v.shareId, "111222333");  // the connecting side's share
  EXPECT_EQ(v.deviceId, "peer-in");
  EXPECT_EQ(v.deviceName, "peer in");
  EXPECT_EQ(v.clientId, "peer-in");
  EXPECT_EQ(v.clientName, "peer in");
  EXPECT_EQ(v.accountId, "user-9");
  EXPECT_EQ(v.network, "pending");
  EXPECT_EQ(v.networkAdapterName, "eth0");
  EXPECT_EQ(v.j2534, "");
  EXPECT_TRUE(v.networkAdapterIPv4.empty());  // this PC shares it
  EXPECT_EQ(v.transport, "Relay");
  EXPECT_EQ(v.relayName, "Frankfurt");
  EXPECT_EQ(v.assignedAddress, "10.77.0.2/24");
  // Both sides go through PageTime, so the times are compared as the page gets them. The two
  // stamps are in milliseconds and lie one second apart, which would show if created and connected
  // were swapped.
  EXPECT_EQ(PageTime(v.createdAt), PageTime(ControlTime(1772352000000)));
  EXPECT_EQ(PageTime(v.connectedAt), PageTime(ControlTime(1772352001000)));
  EXPECT_TRUE(v.closedAt.IsZero());
  EXPECT_EQ(v.status, "Reconnecting");  // no control stream in this test
  EXPECT_FALSE(v.manualAccept);

  auto o = service_->GetSessionDetail("out");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->shareId, "123456789");
  // For an outgoing session the device is the server end while the client is this PC, so the two
  // IDs differ, unlike for the incoming one above.
  EXPECT_EQ(o->deviceId, "server-out");
  EXPECT_EQ(o->deviceName, "server out");
  EXPECT_EQ(o->clientId, me_);
  EXPECT_EQ(o->j2534, "pending");
  EXPECT_EQ(o->j2534DeviceName, "VCI Mini");
  EXPECT_EQ(o->status, "Reconnecting");
  EXPECT_TRUE(o->networkAdapterIPv4.empty());  // only while the stream is open

  auto w = service_->GetSessionDetail("offer");
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(w->manualAccept);
  // A session that waits for acceptance reads "Reconnecting" too, so the status isn't kept just
  // because the session was never connected.
  EXPECT_EQ(w->status, "Reconnecting");
}

TEST_F(AppStateTest, HistoryAndDetailsShowOnlyWhatThisAccountOrThisPCDid) {
  // The client and device IDs decide whose session an entry was. An entry this PC served has the
  // peer in both fields, and one it made has this PC as the client.
  auto entry = [&](const std::string& id, const std::string& account, const std::string& client,
                   const std::string& device) {
    SessionInfo s;
    s.id = id;
    s.accountId = account;
    s.clientId = client;
    s.deviceId = device;
    s.status = "Closed";
    return s;
  };
  // Each entry but "served" and the two "mine" ones breaks one condition: another account, another
  // PC as the client, no account, or no client. In "no-client" the client and device are equal but
  // blank, and that must not pass for a session this PC served.
  Access::SetHistory(*service_, {
                                    entry("mine-new", "user-7", me_, "server-a"),
                                    entry("other-account", "user-8", me_, "server-a"),
                                    entry("served", "user-8", "peer-x", "peer-x"),
                                    entry("other-pc", "user-7", "laptop", "server-a"),
                                    entry("no-account", "", me_, "server-a"),
                                    entry("mine-old", "user-7", me_, "server-b"),
                                    entry("no-client", "user-7", "", ""),
                                });
  // Signed out: no history at all, but what this PC served stays visible in detail.
  EXPECT_TRUE(service_->GetConnectionHistory().empty());
  struct Detail {
    std::string id;
    bool signed_in;
    bool found;
  };
  // Signed-out rows come first because a sign-in can't be undone here. "mine-new" appears on both
  // sides of it: hidden while signed out, found once user-7 is signed in.
  const Detail details[] = {
      {"served", false, true},     {"mine-new", false, false}, {"no-account", false, false},
      {"mine-new", true, true},    {"mine-old", true, true},   {"other-account", true, false},
      {"other-pc", true, false},   {"no-client", true, false}, {"nowhere", true, false},
      {"no-account", true, false},
  };
  for (const auto& d : details) {
    if (d.signed_in) Access::SignIn(*service_, std::string("user-7"));
    auto got = service_->GetSessionDetail(d.id);
    EXPECT_EQ(got.has_value(), d.found) << d.id << (d.signed_in ? " signed in" : " signed out");
    if (got) {
      EXPECT_EQ(got->id, d.id);
    } else {
      // An entry that exists but is hidden gives the same error as the unknown ID "nowhere", so
      // the answer doesn't reveal that the entry exists.
      EXPECT_EQ(got.error().Text(), kSessionExpired) << d.id;
    }
  }
  // The list keeps the stored order. "served" isn't in it although its detail could be read, so
  // the detail lookup admits more than the history list.
  EXPECT_EQ(IDs(service_->GetConnectionHistory()),
            (std::vector<std::string>{"mine-new", "mine-old"}));
}

// The session is live but billed to user-8, so the live lookup must not return it to user-7. The
// history is empty here, and the fallback ends in the usual error.
TEST_F(AppStateTest, DetailOfALiveSessionOfAnotherAccountFallsBackToTheHistory) {
  Access::SignIn(*service_, std::string("user-7"));
  Access::AddSession(*service_, Outgoing("s", 1000, "Connected", "user-8"));
  EXPECT_EQ(service_->GetSessionDetail("s").error().Text(), kSessionExpired);
}

// Goes through the page's fields signed out, as user-7, as user-8 and with a login that has no
// user. The steps build on one another, so their order has to stay.
TEST_F(AppStateTest, AccountShareAndPageFields) {
  const ShareConfig last{.networkAdapterId = "{GUID}",
                         .j2534DeviceId = "driver",
                         .password = "123456",
                         .manualAccept = true,
                         .maxConnections = 3};
  // No share is running, so the configuration shown comes from this last one, while shareEnabled
  // stays false.
  Access::SetLastShare(*service_, last);
  AppState a = service_->GetAppState();
  EXPECT_FALSE(a.controlConnected);
  EXPECT_FALSE(a.userLoggedIn);
  EXPECT_FALSE(a.user.has_value());
  EXPECT_FALSE(a.remoteOnlyOnline);
  EXPECT_FALSE(a.shareEnabled);
  EXPECT_FALSE(a.shareRequiresPassword);
  EXPECT_EQ(a.sharePassword, "");
  // All fields of the last configuration must come through except the password, which has to be
  // blank in the copy the page reads.
  ShareConfig shown = last;
  shown.password.clear();
  EXPECT_EQ(a.shareConfig, shown);
  EXPECT_EQ(a.iconUrl, "/movra-icons/normal.png");
  EXPECT_EQ(a.version, resources::DesktopVersion());
  EXPECT_FALSE(a.version.empty());

  Access::SignIn(*service_, std::string("user-7"));
  // The setting is stored for user-7, who has to be signed in for the page to show it. The later
  // sign-ins check that it doesn't carry over.
  ASSERT_TRUE(service_->SetRemoteOnlyOnline("user-7", true).has_value());
  a = service_->GetAppState();
  EXPECT_TRUE(a.userLoggedIn);
  ASSERT_TRUE(a.user.has_value());
  EXPECT_EQ(*a.user, (UserInfo{"user-7", "alice", "alice@example.test", false}));
  EXPECT_EQ(service_->GetUserInfo(), a.user);
  EXPECT_TRUE(a.remoteOnlyOnline);
  // The filter belongs to the account: another one, or a sign-in without a user, has it off.
  Access::SignIn(*service_, std::string("user-8"));
  EXPECT_FALSE(service_->GetAppState().remoteOnlyOnline);
  Access::SignIn(*service_, std::optional<std::string>());
  a = service_->GetAppState();
  // Being logged in and having a user are separate facts: this login has just the token, so the
  // flag is true while the user is empty.
  EXPECT_TRUE(a.userLoggedIn);
  EXPECT_FALSE(a.user.has_value());
  EXPECT_FALSE(service_->GetUserInfo().has_value());
  EXPECT_FALSE(a.remoteOnlyOnline);
}

// Checks the filter on the addresses a shared adapter reports: the order of first appearance is
// kept, and repeats, IPv6 and malformed text are dropped.
TEST(SessionViewRules, SharedSegmentAddressesAreValidIPv4OnceInOrder) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"10.0.0.5", "0.0.0.0", "10.0.0.5", "fe80::1"}, {"10.0.0.5"}},
      {{"192.168.7.2", "10.0.0.5", "192.168.7.2"}, {"192.168.7.2", "10.0.0.5"}},
      {{"10.0.0.5/24", " 10.0.0.6", "10.0.0.256", "10.0.0", "010.0.0.1", ""}, {}},
      {{"::ffff:10.0.0.7", "255.255.255.255"}, {"255.255.255.255"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SharedSegmentIPv4(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

// A creation time of 0 means no time at all, not the start of 1970. So "zero" has to sort before
// "a", which lies 5 ms before 1970 and would come first if the numbers were compared.
TEST(SessionViewRules, CreationOrderPutsTheZeroTimeFirst) {
  auto at = [](const std::string& id, int64_t ms) {
    SessionInfo s;
    s.id = id;
    s.createdAt = ControlTime(ms);
    return s;
  };
  std::vector<SessionInfo> list = {at("c", 3000), at("zero", 0), at("a", -5), at("b", 2000)};
  SortByCreation(list);
  EXPECT_EQ(IDs(list), (std::vector<std::string>{"zero", "a", "b", "c"}));
}

// Checks which path values reach the session view and which are held back when the path's epoch
// isn't the session's. The path has epoch 4 throughout, and each case changes the session's side.
TEST(SessionViewRules, PathValuesAndTheEpochRule) {
  const RouteConflictInfo conflict{.interfaceName = "eth1", .address = "10.0.0.7"};
  PathView path;
  path.epoch = 4;
  path.relayNodeName = "relay-fra";
  path.routeConflict = conflict;
  path.ethernetReady = true;
  path.uploadSpeed = 10;
  path.downloadSpeed = 20;
  path.rtt = 33;
  struct Case {
    std::string name;
    uint64_t session_epoch;
    std::string relay_name;
    std::string reason;
    std::optional<double> direct_loss;
    std::string want_relay;
    bool want_conflict;
    double want_rtt;
    std::optional<double> want_loss;
  };
  // The path's relay name fills in only when the session's own is blank, and spaces and tabs count
  // as blank. The conflict needs the reason "RouteConflict" as well. With session epoch 5 against
  // path epoch 4 both are withheld, yet the round trip of 33 still comes through.
  const Case cases[] = {
      {"same epoch, no relay name", 4, "", "", std::nullopt, "relay-fra", false, 33, std::nullopt},
      {"same epoch, blank relay name", 4, " \t", "RouteConflict", std::nullopt, "relay-fra", true,
       33, std::nullopt},
      {"same epoch, the server's name stays", 4, "Frankfurt", "", std::nullopt, "Frankfurt", false,
       33, std::nullopt},
      {"an older path's name and conflict are not shown", 5, "", "RouteConflict", std::nullopt, "",
       false, 33, std::nullopt},
      {"a direct link's measurement", 4, "x", "", 0.02, "x", false, 7.5, 0.02},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionInfo v;
    v.relayName = c.relay_name;
    v.reason = c.reason;
    v.network = "pending";
    v.j2534 = "pending";
    PathView p = path;
    p.directLoss = c.direct_loss;
    // Set in every case, but it counts only together with a direct loss. So the rows without one
    // expect the path's 33, and the last row expects 7.5 and 0.02.
    p.directRtt = 7.5;
    ApplyPathView(v, c.session_epoch, p);
    EXPECT_EQ(v.relayName, c.want_relay);
    EXPECT_EQ(v.routeConflict.has_value(), c.want_conflict);
    // Expected in every row, the one with the older path included, so readiness, speeds and round
    // trip don't depend on the epoch.
    EXPECT_EQ(v.network, "ready");
    EXPECT_EQ(v.j2534, "pending");  // that channel is not ready
    EXPECT_EQ(v.uploadSpeed, 10u);
    EXPECT_EQ(v.downloadSpeed, 20u);
    EXPECT_EQ(v.rtt, c.want_rtt);
    EXPECT_EQ(v.packetLoss, c.want_loss);
  }
}

// The relay's diagnostic replaces the packet loss whenever the node matches, but the round trip
// only when the path measured exactly 0.
TEST(SessionViewRules, RelayQualityFallsBackOnlyForAZeroRoundTrip) {
  struct Diagnostic {
    std::string nodeId;
    double rtt;
    double packetLoss;
  };
  // "node-a" is listed twice to pin that the first entry wins: the cases expect 30 and 0.25, not
  // 999 and 0.9.
  const std::vector<Diagnostic> quality = {
      {"node-a", 30, 0.25}, {"node-b", 80, 0.5}, {"node-a", 999, 0.9}};
  struct Case {
    std::string name;
    std::string transport;
    std::string node;
    double path_rtt;
    std::optional<double> path_loss;
    double want_rtt;
    std::optional<double> want_loss;
  };
  // The transport is compared without regard to case but as a whole word, so "RELAY" matches and
  // "Relayed" doesn't. In the third row the round trip of 0.001 stays while the loss of 0.1 gives
  // way to the node's 0.5. In the fourth no node matches, so both path values stay.
  const Case cases[] = {
      {"path measured nothing", "Relay", "node-a", 0, std::nullopt, 30, 0.25},
      {"path measured a round trip", "relay", "node-a", 12.5, std::nullopt, 12.5, 0.25},
      {"a tiny round trip is still a measurement", "RELAY", "node-b", 0.001, 0.1, 0.001, 0.5},
      {"no diagnostic of the node", "Relay", "node-c", 0, 0.1, 0, 0.1},
      {"not a relay session", "Direct", "node-a", 0, std::nullopt, 0, std::nullopt},
      {"relay-ish transport name", "Relayed", "node-a", 0, std::nullopt, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionInfo v;
    v.transport = c.transport;
    v.rtt = c.path_rtt;
    v.packetLoss = c.path_loss;
    ApplyRelayQuality(v, c.node, quality);
    EXPECT_EQ(v.rtt, c.want_rtt);
    EXPECT_EQ(v.packetLoss, c.want_loss);
  }
}

// The page shows the share's password (and that one is needed) once the share is published, and
// never for a share without one.
TEST_F(AppStateTest, SharePasswordOnceThePasswordProtectedShareIsPublished) {
  struct Case {
    const char* name;
    bool share;
    const char* password;
    bool published;
    bool needs_password;
    const char* shown;
  };
  // Covers the states in which the password must stay hidden. An unpublished share has one, but
  // the page gets neither the password nor the flag that it is needed.
  for (const Case& c : {Case{"no share", false, "", false, false, ""},
                        Case{"not yet published", true, "123456", false, false, ""},
                        Case{"published", true, "123456", true, true, "123456"},
                        Case{"published without a password", true, "", true, false, ""}}) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<LocalShare> share;
    if (c.share) {
      share = std::make_shared<LocalShare>();
      share->config.password = c.password;
      share->published = c.published;
    }
    Access::SetShare(*service_, share);
    const AppState a = service_->GetAppState();
    // The share counts as enabled as soon as it exists, even before it is published. Only the
    // password fields wait for that.
    EXPECT_EQ(a.shareEnabled, c.share);
    EXPECT_EQ(a.shareRequiresPassword, c.needs_password);
    EXPECT_EQ(a.sharePassword, c.shown);
    // The configuration the page reads never carries it.
    EXPECT_EQ(a.shareConfig.password, "");
  }
  // Takes the hand-made share away before TearDown shuts the service down.
  Access::SetShare(*service_, nullptr);
}

// The page's icon and the tray's follow one rule over the same numbers, whatever the share and
// the sessions are doing.
TEST_F(AppStateTest, IconFollowsTheTrayActivity) {
  // The fields of one SetPath call. The ID must be that of a session in the same case, or the path
  // belongs to nothing.
  struct Path {
    std::string id;
    uint64_t epoch;
    bool ready, draining, provider;
  };
  struct Case {
    std::string name;
    std::optional<ShareConfig> share;
    bool online;
    std::vector<pb::Session> sessions;
    std::vector<Path> paths;
    std::string icon;
  };
  const ShareConfig ethernet{.networkAdapterId = "{GUID}", .password = "123456"};
  const ShareConfig j2534{.j2534DeviceId = "driver", .password = "123456"};
  // Sets relay epoch 3, which a path must match to count. The case "served other epoch" gives its
  // path epoch 2, so the icon stays normal.
  const auto served = [&](const std::string& id, const std::string& status) {
    pb::Session s = Incoming(id, 1000, status);
    s.set_relay_epoch(3);
    return s;
  };
  const auto outgoing = [&](const std::string& id) {
    pb::Session s = Outgoing(id, 1000, "Connected", "user-7");
    s.set_relay_epoch(3);
    return s;
  };
  // A path lights the icon when it is ready, isn't draining, has the session's epoch and belongs
  // to a connected session. The provider flag then selects incoming or outgoing. An active
  // incoming session takes the place of the sharing icon, while an outgoing one combines with it.
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, false, {}, {}, "normal.png"},
      // An Ethernet share whose session has no endpoint state counts no resource.
      {"ethernet share idle", ethernet, true, {}, {}, "normal.png"},
      {"j2534 share online", j2534, true, {}, {}, "sharing.png"},
      {"j2534 share offline", j2534, false, {}, {}, "normal.png"},
      {"served",
       j2534,
       true,
       {served("s1", "Connected")},
       {{"s1", 3, true, false, true}},
       "incoming.png"},
      // A share being withdrawn: its last path drains.
      {"served draining",
       j2534,
       false,
       {served("s1", "Connected")},
       {{"s1", 3, true, true, true}},
       "normal.png"},
      {"served not ready",
       j2534,
       true,
       {served("s1", "Connected")},
       {{"s1", 3, false, false, true}},
       "sharing.png"},
      {"served other epoch",
       std::nullopt,
       false,
       {served("s1", "Connected")},
       {{"s1", 2, true, false, true}},
       "normal.png"},
      {"served connecting",
       std::nullopt,
       false,
       {served("s1", "Connecting")},
       {{"s1", 3, true, false, true}},
       "normal.png"},
      {"outgoing",
       std::nullopt,
       false,
       {outgoing("s2")},
       {{"s2", 3, true, false, false}},
       "outgoing.png"},
      {"sharing and outgoing",
       j2534,
       true,
       {outgoing("s2")},
       {{"s2", 3, true, false, false}},
       "sharing_outgoing.png"},
      {"both ways",
       std::nullopt,
       false,
       {served("s1", "Connected"), outgoing("s2")},
       {{"s1", 3, true, false, true}, {"s2", 3, true, false, false}},
       "bidirectional.png"},
  };
  // Once is enough, since Clear keeps the login. The outgoing sessions are billed to this account.
  Access::SignIn(*service_, std::string("user-7"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed before each case, because sessions and paths are added to the maps and those of the
    // last case would otherwise still count.
    Access::Clear(*service_);
    if (c.share) {
      auto share = std::make_shared<LocalShare>();
      share->config = *c.share;
      Access::SetShare(*service_, share);
    }
    Access::SetShareOnline(*service_, c.online);
    for (const auto& s : c.sessions) Access::AddSession(*service_, s);
    for (const auto& p : c.paths) {
      Access::SetPath(*service_, p.id, p.epoch, p.ready, p.draining, p.provider);
    }
    const std::string tray = TrayIconStateOf(service_->GetTrayActivity()).AssetURL();
    // The tray is checked against the table and the page against the tray, so a change to just one
    // of them fails here.
    EXPECT_EQ(tray, "/movra-icons/" + c.icon);
    EXPECT_EQ(service_->GetAppState().iconUrl, tray);
  }
  Access::Clear(*service_);
}

}  // namespace
}  // namespace movra::workspace
