// Shares, sessions and relays of the control server, driven by devices of the project's own
// identity code; the data path of the ready flow goes through a managed relay that admits by
// asking this server about the tickets it issued.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509_vfy.h>

#include "admitrelay/admitrelay.h"
#include "controlauth/token.h"
#include "controlpb/desktop_update.grpc.pb.h"
#include "managedtransport/managedtransport.h"
#include "net/io.h"
#include "tests/support/controlserver/controlserver.h"
#include "tests/support/controlserver/fakegoogle.h"
#include "tests/support/controlserver/flow.h"
#include "tests/support/controlserver/internal.h"
#include "tests/support/controlserver/relay_dial.h"

namespace movra::controlserver {
namespace {

using namespace std::chrono_literals;
using testing::OpenDevice;
using testing::TwoDeviceFlow;
namespace pb = ::movra::control::v1;

constexpr char kRelayNode[] = "relay-1";

// The server takes Now() as its clock, so a test makes time pass by raising offset_s instead of
// sleeping: adding 61 is a jump of 61 seconds. Real time keeps running underneath, so code between
// two jumps still sees a moving clock. The offset is atomic because the server may read it from
// its own threads while the test body writes it.
struct TestClock {
  std::atomic<int64_t> offset_s{0};
  core::SysTime Now() const {
    return std::chrono::system_clock::now() + std::chrono::seconds(offset_s.load());
  }
};

// The fixture gives a test its own directory, a running server and two device identities, a for
// the sharing side and b for the connecting side. Tests that need different server options call
// Restart() before they open devices, since a device belongs to the server it was opened against.
class SessionTest : public ::testing::Test {
 protected:
  // The order matters: root_ must exist before scope_ is built from it, and Load() uses both.
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // array, and root_ is taken from it after the call.
    char tmpl[] = "/tmp/controlserver-sessions-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    scope_ = usersecret::Scope{root_ / "keys", 1000, "0123456789abcdef0123456789abcdef"};
    Restart();
    ida_ = Load("a");
    idb_ = Load("b");
  }
  // Stops the running server before the next one starts, then fills in the defaults and lets tweak
  // change them last, so a test can also override the clock or the sweep. The clock callback
  // captures the fixture, which is sound because TearDown() destroys the server while the fixture
  // still exists.
  void Restart(const std::function<void(Options&)>& tweak = {}) {
    server_.reset();
    Options o;
    o.clock = [this] { return clock_.Now(); };
    // A short sweep makes expiry show up soon after a clock jump. The waits of 2 seconds and the
    // sleep of 60 ms in the expiry test are long compared with these 20 ms.
    o.sweep_interval = 20ms;
    if (tweak) tweak(o);
    auto s = ControlServer::Start(o);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server_ = std::move(*s);
  }
  // The flow's devices were opened against *server_, so they go first and the server after them.
  // The directory is removed last, with the error_code overload, so a failed removal does not
  // throw out of the teardown.
  void TearDown() override {
    flow_ = {};
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // A name stands for one device: its identity file lies in a subdirectory of that name. SetUp()
  // starts from an empty root_, so the expectation holds only if loading creates an identity where
  // no file exists yet. Tests that need a third device load another name, such as "c".
  deviceidentity::Identity Load(const std::string& name) {
    auto id = deviceidentity::Load(root_ / name / "device-identity.json", scope_);
    EXPECT_TRUE(id.has_value());
    return std::move(*id);
  }

  // A relay the server plans through; a fake address unless a real relay is given.
  void AddRelay(const std::string& endpoint = "127.0.0.1:9") {
    pb::RelayNode n;
    // The node gets the ID that the ticket checks use. It has no punch address, so tests of the
    // peer-to-peer transport build their own RelayNode instead of calling this.
    n.set_node_id(kRelayNode);
    n.set_name("Test relay");
    n.set_endpoint(endpoint);
    n.set_protocol("tcp");
    server_->AddRelay(n);
  }

  // A loopback relay that admits by this server's tickets for kRelayNode, planned through.
  core::Result<std::unique_ptr<admitrelay::AdmitRelay>> TicketedRelay() {
    admitrelay::Options ro;
    // The callback below keeps this raw pointer for as long as the relay lives. The relay
    // therefore has to be gone before server_ is reset; a relay held as a local of the test body
    // is, because TearDown() runs after the body. Calling Restart() while the relay is in use
    // would leave the pointer dangling.
    ControlServer* server = server_.get();
    // The relay calls this with the token a dialing device presents. An empty answer refuses the
    // token; otherwise the relay gets the public key the device must prove and the pair value,
    // which is equal for both sides of a session and so tells the relay which two connections
    // belong together.
    ro.directory = [server](const std::string& token)
        -> std::optional<std::pair<std::vector<uint8_t>, std::string>> {
      auto a = server->CheckRelayTicket(token, kRelayNode);
      if (!a) return std::nullopt;
      return std::make_pair(a->public_key, a->pair);
    };
    auto relay = admitrelay::AdmitRelay::Start(ro);
    // The relay's address is known only after it has started, so it is registered with the server
    // here and not earlier. If the start failed, nothing is registered and the caller gets the
    // error.
    if (relay) AddRelay((*relay)->Address());
    return relay;
  }

  // The flow up to plans on both sides.
  void ToPlans(const std::string& password = "") {
    // Start() has to come first, since the next step works with the devices and the share it set
    // up. The password goes to both steps: once to protect the share and once to connect to it.
    // The plans end up in plan_a_ and plan_b_.
    ASSERT_TRUE(flow_.Start(*server_, *ida_, *idb_, password));
    ASSERT_TRUE(flow_.ToPlans(password, &plan_a_, &plan_b_));
  }

  // Verifies against the key of the running server and at the fixture's shifted time, so a token
  // issued after a clock jump is judged by the same clock that issued it. A token that fails
  // verification records a failure and yields empty claims, so the caller's comparisons fail too
  // instead of reading a missing value.
  controlauth::Claims Check(const std::string& token) {
    auto key = server_->SigningPublicKey();
    auto c = controlauth::Verify(key, token, clock_.Now());
    EXPECT_TRUE(c.has_value());
    return c ? *c : controlauth::Claims{};
  }

  std::filesystem::path root_;
  usersecret::Scope scope_;
  TestClock clock_;
  std::unique_ptr<ControlServer> server_;
  std::optional<deviceidentity::Identity> ida_, idb_;
  // Declared after server_, so it is also destroyed before it, the same order TearDown() enforces.
  TwoDeviceFlow flow_;
  pb::TransportPlan plan_a_, plan_b_;
  // A share request without a password that a test may edit before it hands it to flow_.Start(),
  // for example to lower the connection limit or add a second resource.
  pb::EnableShareRequest a_share_ = TwoDeviceFlow::EthernetShare("");
};

// The address a session is leased: on the share's own subnet where it publishes one that can
// hold it, else from the link-local pool.
TEST(LeaseAddress, OnTheSharedSubnetElseLinkLocal) {
  struct Case {
    const char* name;
    std::vector<std::string> prefixes, addresses;
    // Leases are held in the same "address/length" form as the result, so a value returned for one
    // session can be put in here unchanged for the next.
    std::set<std::string> leased;
    std::string want;
  } cases[] = {
      {"segment", {"192.0.2.0/24"}, {"192.0.2.1"}, {}, "192.0.2.254/24"},
      {"the share's own top address", {"192.0.2.0/24"}, {"192.0.2.254"}, {}, "192.0.2.253/24"},
      {"taken by a session", {"192.0.2.0/24"}, {}, {"192.0.2.254/24"}, "192.0.2.253/24"},
      {"unmasked prefix", {"10.1.2.3/16"}, {"10.1.2.3"}, {}, "10.1.255.254/16"},
      {"a /30", {"198.51.100.4/30"}, {"198.51.100.5"}, {}, "198.51.100.6/30"},
      {"a full /30",
       {"198.51.100.4/30"},
       {"198.51.100.5", "198.51.100.6"},
       {},
       "169.254.100.100/16"},
      {"full, then the next",
       {"198.51.100.4/30", "192.0.2.0/24"},
       {"198.51.100.5", "198.51.100.6"},
       {},
       "192.0.2.254/24"},
      {"a /31 holds no lease", {"192.0.2.0/31"}, {}, {}, "169.254.100.100/16"},
      {"a /32", {"192.0.2.7/32"}, {}, {}, "169.254.100.100/16"},
      {"link-local segment", {"169.254.0.0/16"}, {"169.254.100.2"}, {}, "169.254.100.100/16"},
      {"link-local, first taken",
       {"169.254.0.0/16"},
       {},
       {"169.254.100.100/16"},
       "169.254.100.101/16"},
      {"loopback", {"127.0.0.0/8"}, {}, {}, "169.254.100.100/16"},
      {"multicast", {"224.0.0.0/24"}, {}, {}, "169.254.100.100/16"},
      {"no prefix", {}, {"192.0.2.1"}, {}, "169.254.100.100/16"},
      {"not prefixes", {"x", "192.0.2.0/33", "192.0.2.0/", "::/0"}, {}, {}, "169.254.100.100/16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::ShareConfig config;
    // The order of the prefixes counts: the case with two of them expects the second to be used
    // because the first is full.
    for (const auto& p : c.prefixes) config.add_network_prefixes(p);
    for (const auto& a : c.addresses) config.add_network_addresses(a);
    EXPECT_EQ(LeaseAddress(config, c.leased), c.want);
  }
}

TEST_F(SessionTest, ShareRulesAndStatuses) {
  OpenDevice a(*server_, *ida_);
  // The first argument of Call() is the access token of a signed-in user; an empty one makes the
  // call as the bare device, which is enough to manage its own share. The update flag picks the
  // RPC, so both share the same request and error handling.
  auto enable = [&](const pb::EnableShareRequest& req, pb::Share* out, bool update = false) {
    return a.Call("", [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
      return update ? m->UpdateShare(ctx, req, out) : m->EnableShare(ctx, req, out);
    });
  };
  pb::Share share;
  // Updating needs a published share.
  auto st = enable(TwoDeviceFlow::EthernetShare(""), &share, true);
  // Refusals are told apart by their code word, which travels as the gRPC error message.
  EXPECT_EQ(st.error_message(), "ShareOffline");

  struct Case {
    std::string password;
    uint32_t max;
    bool ok;
  };
  // A password is either empty or exactly six ASCII digits, and the limit may go up to 128. The
  // row of three 2-byte digits is six bytes long, so a check of the byte length alone would accept
  // it; it has to be refused because its bytes are not '0' to '9'.
  const Case cases[] = {
      {"", 128, true},        {"123456", 1, true},
      {"12345a", 1, false},   {"1234567", 1, false},
      {"12345", 1, false},    {"\xd9\xa1\xd9\xa2\xd9\xa3", 1, false},  // three 2-byte digits
      {"123456", 129, false},
  };
  for (const auto& c : cases) {
    auto req = TwoDeviceFlow::EthernetShare(c.password);
    req.set_max_connections(c.max);
    st = enable(req, &share);
    EXPECT_EQ(st.ok(), c.ok) << c.password << " " << c.max;
    if (!c.ok) {
      EXPECT_EQ(st.error_message(), "InvalidShareConfig");
    }
  }
  pb::EnableShareRequest empty;  // no resource at all
  EXPECT_EQ(enable(empty, &share).error_message(), "InvalidShareConfig");

  // The accepted rows above have already published this share, the last time with "123456".
  // Enabling it once more replaces the password and keeps the share ID the device got when its
  // stream opened.
  st = enable(TwoDeviceFlow::EthernetShare("654321"), &share);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(share.share_id(), a.Opened().share_id());
  EXPECT_EQ(share.share_id().size(), 9u);
  EXPECT_TRUE(share.online());
  EXPECT_TRUE(share.requires_password());
  EXPECT_EQ(share.config().network_adapter_name(), "eth-test");
  // The event taken here may stem from one of the earlier accepted calls. Its share ID is the same
  // for them, so the comparison holds whichever it is.
  auto ev = a.NextOf(pb::ControlEvent::kShare);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->share().share_id(), share.share_id());

  // Another device sees the share by its ID; the password itself is never told.
  OpenDevice b(*server_, *idb_);
  pb::Share seen;
  pb::ShareRequest q;
  q.set_share_id(share.share_id());
  ASSERT_TRUE(b.Call("", [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                 return m->QueryShare(ctx, q, &seen);
               }).ok());
  EXPECT_TRUE(seen.requires_password());
  EXPECT_TRUE(seen.online());
  EXPECT_FALSE(seen.has_config()) << "the adapter's names and addresses stay the owner's";
  // The text form of the whole message is searched, so the password would be found in whatever
  // field it turned up.
  EXPECT_EQ(seen.ShortDebugString().find("654321"), std::string::npos);
  // The share's real ID is not known beforehand, so the unknown one is picked to differ from it.
  q.set_share_id(share.share_id() == "999999999" ? "999999998" : "999999999");
  EXPECT_EQ(b.Call("", [&](grpc::ClientContext* ctx,
                           pb::Management::Stub* m) { return m->QueryShare(ctx, q, &seen); })
                .error_message(),
            "ShareNotFound");

  // Statuses: every asked ID is in `enabled`; only known shares are in `online`.
  ASSERT_TRUE(server_->AddUser("", "b@example.com", "pw").has_value());
  pb::LoginRequest login;
  login.set_username("b@example.com");
  login.set_password("pw");
  pb::LoginSession ls;
  ASSERT_TRUE(b.Call("", [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                 return m->Login(ctx, login, &ls);
               }).ok());
  // Asking for the status of other devices' shares needs a signed-in user, hence the access token
  // here; the same call without one is refused further down.
  auto statuses = [&](const std::vector<std::string>& ids, pb::RemoteShareStatuses* out) {
    pb::RemoteShareStatusRequest req;
    for (const auto& id : ids) req.add_share_ids(id);
    return b.Call(ls.access_token(), [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
      return m->GetRemoteShareStatuses(ctx, req, out);
    });
  };
  pb::RemoteShareStatuses rs;
  // The three IDs cover a published share, a string that is no share ID, and a device that is
  // connected but shares nothing. The last one is online but not enabled. at() requires the key to
  // be present, so these lines also check that the server answered for the ID at all.
  ASSERT_TRUE(statuses({share.share_id(), "12345", b.Opened().share_id()}, &rs).ok());
  EXPECT_TRUE(rs.enabled().at(share.share_id()));
  EXPECT_TRUE(rs.online().at(share.share_id()));
  EXPECT_FALSE(rs.enabled().at("12345"));
  EXPECT_FALSE(rs.online().contains("12345"));
  EXPECT_FALSE(rs.enabled().at(b.Opened().share_id()));
  EXPECT_TRUE(rs.online().at(b.Opened().share_id()));
  // The same ID is repeated to fill the batch. Repeats count toward the limit: one more copy of an
  // ID that is already there turns the accepted request into a refused one.
  std::vector<std::string> batch(kMaxShareStatusBatch, share.share_id());
  EXPECT_TRUE(statuses(batch, &rs).ok());
  batch.push_back(share.share_id());
  EXPECT_EQ(statuses(batch, &rs).error_message(), "InvalidArgument");
  EXPECT_EQ(b.Call("",
                   [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                     pb::RemoteShareStatusRequest req;
                     return m->GetRemoteShareStatuses(ctx, req, &rs);
                   })
                .error_message(),
            "AuthenticationRequired");

  // Disabled: still online, no longer enabled.
  ASSERT_TRUE(a.Call("", [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                 return m->DisableShare(ctx, pb::Empty(), &share);
               }).ok());
  EXPECT_FALSE(share.has_config());
  rs.Clear();
  ASSERT_TRUE(statuses({share.share_id()}, &rs).ok());
  EXPECT_FALSE(rs.enabled().at(share.share_id()));
  EXPECT_TRUE(rs.online().at(share.share_id()));
}

// Share to ready through the managed relay: plans carry tokens bound to each device's stream,
// each side dials with the project's managed transport, the relay admits both through this
// server's tickets, and ready results from both sides connect the session.
TEST_F(SessionTest, TwoDevicesReachAReadySessionThroughTheManagedRelay) {
  // The relay must be registered before the flow asks for plans, because the server puts a relay's
  // endpoint into them and fails a session for which it has none.
  auto relay = TicketedRelay();
  ASSERT_TRUE(relay) << relay.error().Text();
  ToPlans("246810");
  EXPECT_EQ(flow_.offer->offer().status(), "WaitingAccept");
  // The share publishes 192.0.2.0/24 with its own 192.0.2.1: the lease is on that segment.
  EXPECT_EQ(flow_.session.virtual_network_prefix(), "192.0.2.254/24");

  const std::string sid = flow_.session.session_id();
  for (auto [plan, dev, role] :
       {std::tuple{&plan_a_, flow_.a.get(), "a"}, std::tuple{&plan_b_, flow_.b.get(), "b"}}) {
    EXPECT_EQ(plan->session_id(), sid);
    EXPECT_EQ(plan->transport(), "relay");
    // The first plan of a session has epoch 1, and results and tickets are tied to that number.
    // The share offers one resource, so there is one ticket.
    EXPECT_EQ(plan->relay_epoch(), 1u);
    EXPECT_EQ(plan->node().endpoint(), (*relay)->Address());
    ASSERT_EQ(plan->tickets_size(), 1);
    EXPECT_EQ(plan->tickets(0).resource(), "network");
    // The session token names the device, its role and the connection epoch of its open stream, so
    // the two sides get different claims for the same session.
    auto c = Check(plan->session_token());
    EXPECT_EQ(c.SessionID, sid);
    EXPECT_EQ(c.DeviceUUID, dev->Identity().DeviceUUID());
    EXPECT_EQ(c.Role, role);
    EXPECT_EQ(c.Purpose, "session");
    EXPECT_EQ(c.RelayEpoch, 1u);
    EXPECT_EQ(c.ConnectionEpoch, dev->Opened().connection_epoch());
  }
  auto key_a = ida_->PublicKey(), key_b = idb_->PublicKey();
  // Each plan carries the public key of the other device, which lets a side verify whom it reached
  // through the relay.
  EXPECT_EQ(plan_a_.peer_public_key(), std::string(key_b.begin(), key_b.end()));
  EXPECT_EQ(plan_b_.peer_public_key(), std::string(key_a.begin(), key_a.end()));
  ASSERT_TRUE(flow_.a->NextSession(sid, "Connecting"));

  auto [sa, sb] = testing::DialBothThroughRelay(plan_a_, plan_b_, *ida_, *idb_);
  ASSERT_TRUE(sa) << sa.error().Text();
  ASSERT_TRUE(sb) << sb.error().Text();
  EXPECT_EQ((*relay)->Admissions(), 2);
  // The last argument separates two reports. With true a side tells that its transport stands,
  // which does not connect the session yet; with false, sent below after the readiness byte has
  // passed, it tells that it is ready. The session becomes Connected once both sides have sent the
  // second kind for the current epoch.
  flow_.a->Result(sid, 1, true, true);
  flow_.b->Result(sid, 1, true, true);
  // The readiness byte, a -> b, through the relay under the pinned device TLS.
  uint8_t one = 1, got = 0;
  ASSERT_TRUE(net::WriteAll(**sa, std::span(&one, 1)));
  (*sb)->SetDeadline(net::Clock::now() + 5s);
  // The deadline set just above bounds this read, so a byte lost on the way fails the test after 5
  // seconds instead of blocking it.
  ASSERT_TRUE(net::ReadFull(**sb, std::span(&got, 1)));
  EXPECT_EQ(got, 1);
  flow_.a->Result(sid, 1, true, false);
  // An absence can only be shown by waiting: this takes the full 200 ms when the server behaves as
  // expected.
  EXPECT_FALSE(server_->WaitForSessionStatus(sid, "Connected", 200ms)) << "one side is not ready";
  flow_.b->Result(sid, 1, true, false);
  ASSERT_TRUE(server_->WaitForSessionStatus(sid, "Connected", 3s));
  EXPECT_TRUE(flow_.a->NextSession(sid, "Connected"));
  EXPECT_TRUE(flow_.b->NextSession(sid, "Connected"));

  // No user is signed in for this call; a device may list the sessions it takes part in.
  pb::SessionList list;
  ASSERT_TRUE(flow_.a
                  ->Call("",
                         [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                           return m->ListSessions(ctx, pb::Empty(), &list);
                         })
                  .ok());
  ASSERT_EQ(list.sessions_size(), 1);
  EXPECT_EQ(list.sessions(0).status(), "Connected");
  EXPECT_EQ(list.sessions(0).relay_node_id(), kRelayNode);

  // B's sign-in saved the connection; it is held while the session runs.
  pb::RemoteConnectionList saved;
  ASSERT_TRUE(flow_.b
                  ->Call(flow_.access_token,
                         [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                           return m->ListRemoteConnections(ctx, pb::Empty(), &saved);
                         })
                  .ok());
  ASSERT_EQ(saved.share_ids_size(), 1);
  EXPECT_EQ(saved.share_ids(0), flow_.share.share_id());
  pb::ShareRequest remove;
  remove.set_share_id(flow_.share.share_id());
  // Called three times with different results: refused while the session runs, accepted after it
  // closed, and refused as unknown once the entry is gone.
  auto remove_saved = [&] {
    return flow_.b->Call(flow_.access_token,
                         [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                           pb::Empty e;
                           return m->RemoveRemoteConnection(ctx, remove, &e);
                         });
  };
  EXPECT_EQ(remove_saved().error_message(), "RemoteConnectionInUse");

  pb::SessionRequest close;
  close.set_session_id(sid);
  // One side's close is enough to end the session, and both devices are told.
  ASSERT_TRUE(flow_.b
                  ->Call("",
                         [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                           pb::Empty e;
                           return m->SessionClose(ctx, close, &e);
                         })
                  .ok());
  EXPECT_TRUE(flow_.a->NextSession(sid, "Closed"));
  EXPECT_TRUE(flow_.b->NextSession(sid, "Closed"));
  // A ticket of an ended session admits no more.
  EXPECT_FALSE(server_->CheckRelayTicket(plan_a_.tickets(0).relay_token(), kRelayNode));
  EXPECT_TRUE(remove_saved().ok());
  EXPECT_EQ(remove_saved().error_message(), "RemoteConnectionNotFound");
}

// Each device gets the session events in the order the server's state changed, also when the
// call that changed it first answers last: B's close ends the session, and while that call is
// held before its answer, B's next request offers a new session to A; A hears of the end first.
TEST_F(SessionTest, EventsFollowTheOrderOfTheChanges) {
  AddRelay();
  ToPlans();
  const std::string sid = flow_.session.session_id();
  // The server fulfils "entered" when the close has reached the hold, and the test fulfils
  // "release" to let it answer. Together they pin down the moment in which the second request is
  // made, without relying on sleeps.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  Fault hold;
  // One use is all the hold can take: a second call through it would set "entered" again, and a
  // promise that is already satisfied throws.
  hold.times = 1;
  hold.hold = [&] {
    entered.set_value();
    released.wait();
  };
  server_->SetFault("SessionClose", hold);
  // The close blocks until it is released, so it runs on its own thread while this one goes on.
  // The thread and the hold refer to locals of this body, which is why it is joined before they go
  // out of scope.
  std::thread closer([&] {
    pb::SessionRequest close;
    close.set_session_id(sid);
    EXPECT_TRUE(flow_.b
                    ->Call("",
                           [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                             pb::Empty e;
                             return m->SessionClose(ctx, close, &e);
                           })
                    .ok());
  });
  entered.get_future().wait();
  pb::Session next;
  // The status is kept and checked only after the release and the join. An ASSERT here would
  // return from the test with the closer still joinable, and destroying a joinable std::thread
  // terminates the process.
  const auto st = flow_.Connect(flow_.share.share_id(), "", &next);
  release.set_value();
  closer.join();
  ASSERT_TRUE(st.ok()) << st.error_message();

  // Everything A received before the new offer is kept; the end of the first session is there.
  auto offer = flow_.a->NextOf(pb::ControlEvent::kOffer);
  ASSERT_TRUE(offer);
  // Comparing with the new session's ID makes sure that this is the second offer and not one left
  // over from the first session.
  EXPECT_EQ(offer->offer().session_id(), next.session_id());
  // The zero timeout looks at what has already arrived. If the end of the first session came in
  // after the offer, it would not be waited for and the check would fail.
  EXPECT_TRUE(flow_.a->NextSession(sid, "Closed", 0ms)) << "A heard of the end after the offer";
}

// The hook that opens a session for a device without its sign-in: the request's checks, the
// offer to the sharing device, no saved connection, and the close that ends it.
TEST_F(SessionTest, HookOpensAndClosesSessionsWithoutASignIn) {
  AddRelay();
  ASSERT_TRUE(flow_.Start(*server_, *ida_, *idb_));
  // The hook names both sides by share ID, the client included, so b needs one here although it
  // shares nothing itself.
  const std::string b_share_id = server_->ShareIDOf(idb_->DeviceUUID());
  const std::string a_share_id = flow_.share.share_id();
  struct Refused {
    const char* name;
    std::string client, share, policy, code;
  };
  // Each row spoils one thing and keeps the rest valid, so the code word shows which check refused
  // it.
  const Refused refused[] = {
      {"unknown client", "999999999", a_share_id, "auto", "DeviceNotFound"},
      {"unknown share", b_share_id, "999999999", "auto", "ShareNotFound"},
      {"own share", a_share_id, a_share_id, "auto", "SelfConnection"},
      {"bad policy", b_share_id, a_share_id, "fastest", "InvalidArgument"},
  };
  for (const auto& c : refused) {
    auto s = server_->OpenSession(c.client, c.share, c.policy);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), c.code) << c.name;
  }

  // The relay has no punch address, yet the request succeeds: a transport is planned only after
  // the sharing device accepts, and this offer is never answered.
  auto opened = server_->OpenSession(b_share_id, a_share_id, "p2p_only");
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->client_uuid(), idb_->DeviceUUID());
  EXPECT_EQ(opened->transport_policy(), "p2p_only");
  auto offer = flow_.a->NextOf(pb::ControlEvent::kOffer);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->offer().session_id(), opened->session_id());
  // An offer that nobody has answered already counts as the open session between the two devices.
  EXPECT_FALSE(server_->OpenSession(b_share_id, a_share_id)) << "one open session per pair";

  ASSERT_TRUE(server_->CloseSession(opened->session_id()));
  // An ended session can still be looked up, which is how its final status is read here.
  auto closed = server_->SessionOf(opened->session_id());
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status(), "Closed");
  EXPECT_FALSE(server_->CloseSession("no-such-session"));
  // Nothing was saved for an account.
  pb::RemoteConnectionList saved;
  // Asked with b's access token, since that account is where a connection made through the
  // signed-in request would have been saved.
  auto st =
      flow_.b->Call(flow_.access_token, [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
        return m->ListRemoteConnections(ctx, pb::Empty(), &saved);
      });
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(saved.connections_size(), 0);
}

TEST_F(SessionTest, ConnectRequestRefusals) {
  AddRelay();
  ASSERT_TRUE(flow_.Start(*server_, *ida_, *idb_, "135790"));
  const std::string id = flow_.share.share_id();
  std::string unknown = id == "987654321" ? "987654320" : "987654321";
  struct Case {
    std::string share_id, password, word;
  };
  // The rows keep similar refusals apart: a wrong password from a missing one, and a well-formed
  // but unknown ID from "12345678x", which has nine characters but is not a number. The last row
  // uses b's own ID, which is refused as a connection to itself although b has published no share.
  const Case cases[] = {
      {id, "000000", "InvalidSharePassword"},
      {id, "", "SharePasswordRequired"},
      {unknown, "135790", "ShareNotFound"},
      {"12345678x", "135790", "InvalidShareID"},
      {flow_.b->Opened().share_id(), "", "SelfConnection"},
  };
  for (const auto& c : cases) {
    pb::Session s;
    auto st = flow_.Connect(c.share_id, c.password, &s);
    EXPECT_EQ(st.error_message(), c.word) << c.share_id << " " << c.password;
  }
  // The same request made by the bare device, without an access token, is refused before the
  // missing password matters.
  pb::ConnectRequest req;
  req.set_share_id(id);
  pb::Session s;
  EXPECT_EQ(flow_.b
                ->Call("", [&](grpc::ClientContext* ctx,
                               pb::Management::Stub* m) { return m->ConnectRequest(ctx, req, &s); })
                .error_message(),
            "AuthenticationRequired");
  // Nothing was offered for the refused requests.
  EXPECT_FALSE(flow_.a->NextOf(pb::ControlEvent::kOffer, 200ms));

  // Declined: the session fails with the code word on both sides.
  ASSERT_TRUE(flow_.Connect(id, "135790", &s).ok());
  // The first offer is still unanswered, so a second request from the same device finds a session
  // already open.
  EXPECT_EQ(flow_.Connect(id, "135790", &s).error_message(), "SessionAlreadyExists");
  auto offer = flow_.a->NextOf(pb::ControlEvent::kOffer);
  ASSERT_TRUE(offer);
  // The word given with the refusal becomes the reason both sides read from the failed session.
  flow_.a->Decide(offer->offer().session_id(), false, "ConnectionRejected");
  auto failed = flow_.b->NextSession(offer->offer().session_id(), "Failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->reason(), "ConnectionRejected");
  EXPECT_TRUE(flow_.a->NextSession(offer->offer().session_id(), "Failed"));

  // A disabled share takes no connections.
  pb::Share share;
  ASSERT_TRUE(flow_.a
                  ->Call("",
                         [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                           return m->DisableShare(ctx, pb::Empty(), &share);
                         })
                  .ok());
  // The earlier session has failed and no longer stands in the way, and the password is right, so
  // the withdrawn share is what refuses this request.
  EXPECT_EQ(flow_.Connect(id, "135790", &s).error_message(), "ShareOffline");
}

// Results and tickets of an earlier epoch count for nothing once the session was planned again;
// tickets of another relay, forged ones and ones of another device are refused by the directory
// hook and by the relay.
TEST_F(SessionTest, StaleEpochsAndForeignTicketsAreRefused) {
  auto relay = TicketedRelay();
  ASSERT_TRUE(relay) << relay.error().Text();
  ToPlans();
  const std::string sid = flow_.session.session_id();
  // Kept from the first plan so that it can be tried again after the re-plan.
  const std::string first_ticket = plan_a_.tickets(0).relay_token();
  auto admitted = server_->CheckRelayTicket(first_ticket, kRelayNode);
  ASSERT_TRUE(admitted);
  auto key_a = ida_->PublicKey();
  EXPECT_EQ(admitted->public_key, std::vector<uint8_t>(key_a.begin(), key_a.end()));
  EXPECT_EQ(admitted->role, "a");
  EXPECT_EQ(admitted->resource, "network");
  EXPECT_EQ(admitted->relay_epoch, 1u);
  // Each side gets its own token, while the pair value behind the two tokens is equal. The relay
  // can thus tell the devices apart and still join them.
  EXPECT_NE(plan_a_.tickets(0).relay_token(), plan_b_.tickets(0).relay_token());
  EXPECT_EQ(server_->CheckRelayTicket(plan_b_.tickets(0).relay_token(), kRelayNode)->pair,
            admitted->pair);
  // A ticket is valid for the relay it was issued for, so the same token is refused when another
  // node asks about it.
  EXPECT_FALSE(server_->CheckRelayTicket(first_ticket, "relay-2"));

  // A re-plan raises the epoch; results of epoch 1 are ignored, so are its tickets.
  ASSERT_TRUE(server_->Replan(sid));
  auto pa = flow_.a->NextOf(pb::ControlEvent::kPlan);
  auto pb2 = flow_.b->NextOf(pb::ControlEvent::kPlan);
  ASSERT_TRUE(pa && pb2);
  EXPECT_EQ(pa->plan().relay_epoch(), 2u);
  EXPECT_EQ(Check(pb2->plan().session_token()).RelayEpoch, 2u);
  EXPECT_FALSE(server_->CheckRelayTicket(first_ticket, kRelayNode));
  EXPECT_TRUE(server_->CheckRelayTicket(pa->plan().tickets(0).relay_token(), kRelayNode));
  // Both sides report ready, which would connect the session if the epoch were the current one.
  // Since epoch 2 is in force, the reports change nothing and the status stays Connecting.
  for (auto* d : {flow_.a.get(), flow_.b.get()}) d->Result(sid, 1, true, false);
  EXPECT_FALSE(server_->WaitForSessionStatus(sid, "Connected", 300ms));
  EXPECT_EQ(server_->SessionOf(sid)->status(), "Connecting");

  // Made-up tickets, and a real one with one character changed.
  const std::string forged(64, 'a');
  EXPECT_FALSE(server_->CheckRelayTicket(forged, kRelayNode));
  std::string changed = pa->plan().tickets(0).relay_token();
  EXPECT_EQ(changed.size(), 64u);
  // The replacement is chosen by looking at the old character, so the token really differs
  // whatever it held at that position.
  changed[10] = changed[10] == '0' ? '1' : '0';
  EXPECT_FALSE(server_->CheckRelayTicket(changed, kRelayNode));
  EXPECT_FALSE(server_->CheckRelayTicket("", kRelayNode));

  // At the relay: a forged ticket is refused before any data moves.
  auto cert_a = ida_->Certificate();
  ASSERT_TRUE(cert_a);
  // The plan is copied because Dial() gets a pointer to it, and the genuine ticket is needed again
  // below.
  pb::TransportPlan bad = pa->plan();
  bad.mutable_tickets(0)->set_relay_token(forged);
  managedtransport::Options mo;
  mo.timings.relay_dial = 3s;
  // The relay asks its directory callback about the forged token, gets no entry and sends a
  // refusal, which the dialing side reports as a rejection and not as a timeout or a broken
  // connection.
  auto refused = managedtransport::Dial(core::Context::Background(), &bad, "network", "a",
                                        managedtransport::RelayTLSConfig(), *cert_a, mo);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(managedtransport::ErrRelayRejected())) << refused.error().Text();
  // B presenting A's ticket: the relay checks the signature against A's key and refuses.
  auto cert_b = idb_->Certificate();
  ASSERT_TRUE(cert_b);
  pb::TransportPlan swapped = pb2->plan();
  // This token is genuine and belongs to the current epoch, so the directory does return an entry.
  // That entry holds a's public key, and b's certificate cannot prove it.
  swapped.mutable_tickets(0)->set_relay_token(pa->plan().tickets(0).relay_token());
  auto refused_b = managedtransport::Dial(core::Context::Background(), &swapped, "network", "b",
                                          managedtransport::RelayTLSConfig(), *cert_b, mo);
  ASSERT_FALSE(refused_b);
  EXPECT_TRUE(refused_b.error().Is(managedtransport::ErrRelayRejected()));
  // The relay counts a refusal after it sent the verdict.
  const auto until = std::chrono::steady_clock::now() + 2s;
  // The counter may lag behind the answer the dialing side has already seen, so it is polled for
  // up to 2 seconds.
  while ((*relay)->Refusals() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  // Just the two dials count. The tickets checked directly on the server above did not pass
  // through the relay.
  EXPECT_EQ((*relay)->Refusals(), 2);
  EXPECT_EQ((*relay)->Admissions(), 0);

  // Results of the current epoch connect it.
  for (auto* d : {flow_.a.get(), flow_.b.get()}) d->Result(sid, 2, true, false);
  EXPECT_TRUE(server_->WaitForSessionStatus(sid, "Connected", 3s));
}

// Under auto_tries_p2p an "auto" session is planned peer to peer while a relay can punch, and
// through the relay after a "TransportFailure"; without a punching relay it goes through the
// relay at once.
TEST_F(SessionTest, AutomaticTriesTheDirectRoadFirst) {
  // The option is given at start, so the server is replaced before a relay is added or a device is
  // opened.
  Restart([](Options& o) { o.auto_tries_p2p = true; });
  pb::RelayNode n;
  n.set_node_id(kRelayNode);
  n.set_endpoint("127.0.0.1:9");
  // The punch address is what marks a relay as able to arrange a direct path; the rest of the node
  // is the same in both halves of this test.
  n.set_punch_address("127.0.0.1:10");
  server_->AddRelay(n);
  ASSERT_TRUE(flow_.Start(*server_, *ida_, *idb_, ""));
  ASSERT_TRUE(flow_.ToPlans("", &plan_a_, &plan_b_));
  EXPECT_EQ(plan_a_.transport(), "p2p");
  EXPECT_EQ(plan_b_.transport(), "p2p");
  const std::string sid = flow_.session.session_id();
  // One side's failure is enough. It names epoch 1, the plan in force, and makes the server send
  // new plans to both devices.
  flow_.b->Result(sid, 1, false, false, "TransportFailure");
  auto pa = flow_.a->NextOf(pb::ControlEvent::kPlan);
  auto pb2 = flow_.b->NextOf(pb::ControlEvent::kPlan);
  ASSERT_TRUE(pa && pb2);
  EXPECT_EQ(pa->plan().transport(), "relay");
  EXPECT_EQ(pb2->plan().transport(), "relay");
  EXPECT_EQ(pa->plan().relay_epoch(), 2u);

  // Without a punching address: the relay from the first plan.
  ASSERT_TRUE(server_->CloseSession(sid));
  // Drops both devices, so that Start() can open them again with the same identities and begin
  // with empty event queues.
  flow_ = {};
  n.clear_punch_address();
  // Added under the same node ID, this has to replace the earlier entry. If that one were still in
  // use, the session below would be planned peer to peer.
  server_->AddRelay(n);
  ASSERT_TRUE(flow_.Start(*server_, *ida_, *idb_, ""));
  ASSERT_TRUE(flow_.ToPlans("", &plan_a_, &plan_b_));
  EXPECT_EQ(plan_a_.transport(), "relay");
}

TEST_F(SessionTest, FailuresReplanThenFail) {
  AddRelay();
  ToPlans();
  const std::string sid = flow_.session.session_id();
  // "TransportFailure" plans again with a higher epoch, up to max_replans times.
  for (uint64_t epoch = 1; epoch <= 2; ++epoch) {
    // The reported epoch must be that of the plan in force, so it rises with the loop: failing 1
    // brings plan 2, and failing 2 brings plan 3. The failure of epoch 3 after the loop finds no
    // further attempt left and ends the session.
    flow_.b->Result(sid, epoch, false, false, "TransportFailure");
    auto pa = flow_.a->NextOf(pb::ControlEvent::kPlan);
    auto pb2 = flow_.b->NextOf(pb::ControlEvent::kPlan);
    ASSERT_TRUE(pa && pb2);
    EXPECT_EQ(pa->plan().relay_epoch(), epoch + 1);
  }
  // This time the other side reports. Either device can use up the attempts, which are counted for
  // the session and not per device.
  flow_.a->Result(sid, 3, false, false, "TransportFailure");
  auto failed = flow_.b->NextSession(sid, "Failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->reason(), "TransportFailure");

  // Another code word ends the session at once, carried as it came.
  pb::Session s;
  ASSERT_TRUE(flow_.Connect(flow_.share.share_id(), "", &s).ok());
  auto offer = flow_.a->NextOf(pb::ControlEvent::kOffer);
  ASSERT_TRUE(offer);
  flow_.a->Decide(s.session_id(), true);
  ASSERT_TRUE(flow_.a->NextOf(pb::ControlEvent::kPlan));
  // The new session starts again at epoch 1, as epochs are counted per session. A reason other
  // than "TransportFailure" is not answered with another plan.
  flow_.a->Result(s.session_id(), 1, false, false, "DeviceUnavailable");
  failed = flow_.b->NextSession(s.session_id(), "Failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->reason(), "DeviceUnavailable");
}

// The policy picks the transport: "p2p_only" plans a punched path through a relay's rendezvous,
// with one ticket per resource whose attempt and key both sides share. The share's connection
// limit and its withdrawal bound the sessions it serves.
TEST_F(SessionTest, PeerToPeerPlansLimitsAndWithdrawal) {
  pb::RelayNode n;
  n.set_node_id("rendezvous-1");
  n.set_endpoint("127.0.0.1:9");
  server_->AddRelay(n);  // no rendezvous address yet
  a_share_.set_max_connections(1);
  // A second resource in the share, which later shows up as a second ticket in the plans.
  a_share_.mutable_config()->set_j2534_device_id("vendor-driver");
  ASSERT_TRUE(flow_.Start(*server_, *ida_, *idb_, "", &a_share_));
  pb::Session s;
  // The request is accepted and the offer goes out although no relay can punch. The lack of one
  // comes to light when the sharing device accepts and the server tries to plan.
  ASSERT_TRUE(flow_.Connect(flow_.share.share_id(), "", &s, "p2p_only").ok());
  ASSERT_TRUE(flow_.a->NextOf(pb::ControlEvent::kOffer));
  flow_.a->Decide(s.session_id(), true);
  auto failed = flow_.b->NextSession(s.session_id(), "Failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->reason(), "NoRelayAvailable");

  n.set_punch_address("127.0.0.1:10");
  server_->AddRelay(n);
  // The failed session has given back the share's one connection, so the same device can connect
  // again.
  ASSERT_TRUE(flow_.Connect(flow_.share.share_id(), "", &s, "p2p_only").ok());
  ASSERT_TRUE(flow_.a->NextOf(pb::ControlEvent::kOffer));
  // The one connection the share allows is taken by the offer.
  auto idc = Load("c");
  // A third device with its own account is needed here: b already has an open session with this
  // share and would be refused for that reason instead of the limit.
  OpenDevice c(*server_, idc);
  ASSERT_TRUE(server_->AddUser("", "c@example.com", "pw").has_value());
  pb::LoginRequest login;
  login.set_username("c@example.com");
  login.set_password("pw");
  pb::LoginSession ls;
  ASSERT_TRUE(c.Call("", [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                 return m->Login(ctx, login, &ls);
               }).ok());
  pb::ConnectRequest req;
  req.set_share_id(flow_.share.share_id());
  pb::Session busy;
  EXPECT_EQ(c.Call(ls.access_token(),
                   [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                     return m->ConnectRequest(ctx, req, &busy);
                   })
                .error_message(),
            "DeviceBusy");

  flow_.a->Decide(s.session_id(), true);
  auto pa = flow_.a->NextOf(pb::ControlEvent::kPlan);
  auto pb2 = flow_.b->NextOf(pb::ControlEvent::kPlan);
  ASSERT_TRUE(pa && pb2);
  EXPECT_EQ(pa->plan().transport(), "p2p");
  EXPECT_EQ(pa->plan().node().punch_address(), "127.0.0.1:10");
  // One ticket for each resource, in the same order on both sides, so they can be compared index
  // by index.
  ASSERT_EQ(pa->plan().tickets_size(), 2);
  ASSERT_EQ(pb2->plan().tickets_size(), 2);
  // Within a resource both sides hold the same attempt and punch token, so they can find and
  // recognize each other. The relay tokens still differ, because each of them stands for one
  // device.
  for (int i = 0; i < 2; ++i) {
    const auto& ta = pa->plan().tickets(i);
    const auto& tb = pb2->plan().tickets(i);
    EXPECT_EQ(ta.resource(), i == 0 ? "network" : "j2534");
    EXPECT_EQ(ta.attempt_id(), tb.attempt_id());
    EXPECT_EQ(ta.punch_token(), tb.punch_token());
    EXPECT_NE(ta.relay_token(), tb.relay_token());
  }
  EXPECT_NE(pa->plan().tickets(0).attempt_id(), pa->plan().tickets(1).attempt_id());

  // Withdrawing the share ends the session it serves.
  pb::Share share;
  ASSERT_TRUE(flow_.a
                  ->Call("",
                         [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                           return m->DisableShare(ctx, pb::Empty(), &share);
                         })
                  .ok());
  auto closed = flow_.b->NextSession(s.session_id(), "Closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason(), "ShareOffline");
  pb::SessionList list;
  ASSERT_TRUE(flow_.b
                  ->Call("",
                         [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                           return m->ListSessions(ctx, pb::Empty(), &list);
                         })
                  .ok());
  // The first entry is the session that failed for want of a punching relay, the second the one
  // just closed.
  ASSERT_EQ(list.sessions_size(), 2) << "ended sessions stay listed for recovery";
  EXPECT_EQ(list.sessions(1).status(), "Closed");
}

TEST_F(SessionTest, NoRelayFailsThePlan) {
  // No relay is added in this test, so accepting the offer leads to a plan that cannot be made.
  ASSERT_TRUE(flow_.Start(*server_, *ida_, *idb_));
  pb::Session s;
  ASSERT_TRUE(flow_.Connect(flow_.share.share_id(), "", &s).ok());
  ASSERT_TRUE(flow_.a->NextOf(pb::ControlEvent::kOffer));
  flow_.a->Decide(s.session_id(), true);
  auto failed = flow_.b->NextSession(s.session_id(), "Failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->reason(), "NoRelayAvailable");
}

// Offers and leases run out on the server's clock; heartbeats keep a session and renew tokens
// whose life is half gone.
TEST_F(SessionTest, OffersAndLeasesExpire) {
  AddRelay();
  ASSERT_TRUE(flow_.Start(*server_, *ida_, *idb_));
  pb::Session unanswered;
  ASSERT_TRUE(flow_.Connect(flow_.share.share_id(), "", &unanswered).ok());
  ASSERT_TRUE(flow_.a->NextOf(pb::ControlEvent::kOffer));
  // The jump outlasts the life of an unanswered offer. The change itself is made by the next
  // sweep, which is why the status is waited for and not read at once.
  clock_.offset_s += 61;
  auto expired = server_->WaitForSessionStatus(unanswered.session_id(), "Failed", 2s);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->reason(), "SessionExpired");

  // The expired session does not block its successor: the same pair connects again.
  ASSERT_TRUE(flow_.ToPlans("", &plan_a_, &plan_b_));
  const std::string sid = flow_.session.session_id();
  for (auto* d : {flow_.a.get(), flow_.b.get()}) d->Result(sid, 1, true, false);
  ASSERT_TRUE(server_->WaitForSessionStatus(sid, "Connected", 3s));
  // Heartbeats every 20 s keep it past the 30 s lease; after 301 s the token is renewed.
  pb::DeviceCommand hb;
  hb.mutable_session_heartbeat()->set_session_id(sid);
  hb.mutable_session_heartbeat()->set_relay_epoch(1);
  // Sixteen steps of 20 seconds make 320 seconds, enough to pass the 301 at which a renewed token
  // is due, while no single step exceeds the 30-second lease.
  for (int i = 0; i < 16; ++i) {
    clock_.offset_s += 20;
    flow_.b->Send(hb);
    // The i-th heartbeat has been handled once it is recorded.
    auto beats = [&] {
      size_t n = 0;
      for (const auto& c : server_->Commands()) {
        // The condition is a bool, so it adds 1 for a heartbeat of b and 0 for any other command.
        n += c.command.has_session_heartbeat() && c.device_uuid == idb_->DeviceUUID();
      }
      return n;
    };
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (beats() < static_cast<size_t>(i + 1) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(beats(), static_cast<size_t>(i + 1));
    // Longer than a sweep: the lease, not the timing, keeps the session.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(server_->SessionOf(sid)->status(), "Connected") << i;
  }
  auto lease = flow_.b->NextOf(pb::ControlEvent::kLease);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->lease().relay_epoch(), 1u);
  // The renewed token is checked at the shifted time and keeps the role and the connection epoch
  // of b's stream, which has stayed open.
  auto c = Check(lease->lease().session_token());
  EXPECT_EQ(c.Role, "b");
  EXPECT_EQ(c.ConnectionEpoch, flow_.b->Opened().connection_epoch());
  EXPECT_FALSE(flow_.a->NextOf(pb::ControlEvent::kLease, 100ms)) << "a sent no heartbeat";
  // A heartbeat of another epoch does not hold the session.
  hb.mutable_session_heartbeat()->set_relay_epoch(7);
  // Epoch 7 was never planned, so this heartbeat must not extend the lease. With b silent, the 31
  // seconds that follow are longer than the 30 the last valid heartbeat gave.
  flow_.a->Send(hb);
  clock_.offset_s += 31;
  auto closed = server_->WaitForSessionStatus(sid, "Closed", 2s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason(), "SessionExpired");
}

TEST_F(SessionTest, RelaysRegisterBeatAndAreProbed) {
  OpenDevice a(*server_, *ida_);
  // A relay is no device and has its own service, so these calls use a plain stub and identify
  // themselves with the relay key.
  auto channel = grpc::CreateChannel(server_->Address(), grpc::InsecureChannelCredentials());
  auto relays = pb::RelayControl::NewStub(channel);
  pb::RelayNode node;
  node.set_node_id("relay-9");
  node.set_name("Daemon");
  node.set_endpoint("127.0.0.1:7001");
  node.set_protocol("tcp");
  // An empty key leaves the metadata out altogether, so the checks below cover a missing key as
  // well as a wrong one. The context is made anew each time because gRPC does not allow one to be
  // reused.
  auto call = [&](const std::string& key, bool heartbeat, pb::RelayState* out) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    if (!key.empty()) ctx.AddMetadata("relay-key", key);
    return heartbeat ? relays->RelayHeartbeat(&ctx, node, out)
                     : relays->RegisterRelay(&ctx, node, out);
  };
  pb::RelayState state;
  EXPECT_EQ(call("", false, &state).error_message(), "InvalidRelayKey");
  EXPECT_EQ(call("wrong", false, &state).error_message(), "InvalidRelayKey");
  // The key is right, but a heartbeat does not register a node: a relay has to register once
  // before it can beat.
  EXPECT_EQ(call(server_->RelayKey(), true, &state).error_message(), "RelayNotFound");
  ASSERT_TRUE(call(server_->RelayKey(), false, &state).ok());

  auto nodes = [&] {
    pb::RelayNodes out;
    EXPECT_TRUE(a.Call("", [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                   return m->GetRelayNodes(ctx, pb::Empty(), &out);
                 }).ok());
    return out;
  };
  auto listed = nodes();
  ASSERT_EQ(listed.nodes_size(), 1);
  EXPECT_TRUE(listed.nodes(0).online());
  EXPECT_EQ(listed.nodes(0).endpoint(), "127.0.0.1:7001");
  // No heartbeat is sent during these 31 seconds. The relay stays listed but counts as offline,
  // and a single heartbeat brings it back without a new registration.
  clock_.offset_s += 31;
  EXPECT_FALSE(nodes().nodes(0).online()) << "no heartbeat for longer than the timeout";
  ASSERT_TRUE(call(server_->RelayKey(), true, &state).ok());
  EXPECT_TRUE(nodes().nodes(0).online());

  // The probe reaches the device as an event on its stream and lists the relays it should measure.
  // A device the server does not know cannot be asked.
  ASSERT_TRUE(server_->RequestProbe(ida_->DeviceUUID()).has_value());
  auto probe = a.NextOf(pb::ControlEvent::kProbe);
  ASSERT_TRUE(probe);
  ASSERT_EQ(probe->probe().nodes_size(), 1);
  EXPECT_EQ(probe->probe().nodes(0).node_id(), "relay-9");
  EXPECT_FALSE(server_->RequestProbe("00000000-0000-4000-8000-000000000000").has_value());
  // The device answers with its measurements; the server keeps the last report.
  EXPECT_TRUE(server_->QualityOf(ida_->DeviceUUID()).empty());
  pb::DeviceCommand report;
  auto* q = report.mutable_quality()->add_results();
  q->set_node_id("relay-9");
  q->set_protocol("tcp");
  q->set_rtt(12.5);
  q->set_reachable(true);
  q->set_samples(10);
  ASSERT_TRUE(a.Send(report));
  // The report goes up the stream without an answer, so its arrival is awaited before the stored
  // result is read.
  ASSERT_TRUE(server_->WaitForCommand(
      [](const RecordedCommand& c) { return c.command.has_quality(); }, 2s));
  auto kept = server_->QualityOf(ida_->DeviceUUID());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].node_id(), "relay-9");
  EXPECT_EQ(kept[0].samples(), 10u);
}

TEST_F(SessionTest, RemoteConnectionsRenameAndDisabledDevices) {
  AddRelay();
  ASSERT_TRUE(flow_.Start(*server_, *ida_, *idb_));
  pb::Session s;
  // The request of the signed-in device is enough to save the connection; the offer stays
  // unanswered throughout this test.
  ASSERT_TRUE(flow_.Connect(flow_.share.share_id(), "", &s).ok());
  auto rename = [&](const std::string& id, const std::string& name) {
    pb::RenameRemoteConnectionRequest req;
    req.set_share_id(id);
    req.set_name(name);
    return flow_.b->Call(flow_.access_token,
                         [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                           pb::Empty e;
                           return m->RenameRemoteConnection(ctx, req, &e);
                         });
  };
  // The names tried here are 8 and 65 characters long; the longer one is refused. Renaming touches
  // saved entries and does not create one, so an ID that was not saved is reported as not found.
  EXPECT_TRUE(rename(flow_.share.share_id(), "Workshop").ok());
  EXPECT_EQ(rename(flow_.share.share_id(), std::string(65, 'x')).error_message(),
            "InvalidRemoteConnectionName");
  EXPECT_EQ(rename("111111111", "x").error_message(), "RemoteConnectionNotFound");
  pb::RemoteConnectionList list;
  ASSERT_TRUE(flow_.b
                  ->Call(flow_.access_token,
                         [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                           return m->ListRemoteConnections(ctx, pb::Empty(), &list);
                         })
                  .ok());
  ASSERT_EQ(list.connections_size(), 1);
  EXPECT_EQ(list.connections(0).name(), "Workshop");

  // Disabling a device is an administrator's call; it ends the device's stream and sessions.
  pb::SetDeviceDisabledRequest dis;
  dis.set_device_uuid(ida_->DeviceUUID());
  dis.set_disabled(true);
  // Built by hand because the call needs an admin token next to the device token. An empty
  // argument leaves it out, and passing b's device token shows that a valid token of another kind
  // does not give administrator rights.
  auto disable = [&](const std::string& admin) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    ctx.AddMetadata("device-token", flow_.b->Token());
    if (!admin.empty()) ctx.AddMetadata("admin-token", admin);
    auto stub = pb::Management::NewStub(
        grpc::CreateChannel(server_->Address(), grpc::InsecureChannelCredentials()));
    pb::Empty e;
    return stub->SetDeviceDisabled(&ctx, dis, &e);
  };
  EXPECT_EQ(disable("").error_message(), "AccessDenied");
  EXPECT_EQ(disable(flow_.b->Token()).error_message(), "AccessDenied");
  ASSERT_TRUE(disable(server_->AdminToken()).ok());
  // The session was still waiting for an answer when its device was disabled, and it ends too,
  // with the cause as its reason.
  auto closed = flow_.b->NextSession(s.session_id(), "Closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason(), "DeviceDisabled");
  pb::Share share;
  EXPECT_EQ(flow_.a
                ->Call("",
                       [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                         return m->GetShareState(ctx, pb::Empty(), &share);
                       })
                .error_message(),
            "DeviceDisabled");
}

// Google sign-in against the stand-in endpoints: the authorization address is on Google's host
// with the state and the redirect address; the code comes back once and signs in (or links) the
// account of its subject.
TEST_F(SessionTest, GoogleSignInAndLinking) {
  OpenDevice plain(*server_, *ida_);
  pb::GoogleLoginStartRequest start;
  start.set_redirect_uri("http://127.0.0.1:50123/oauth/google/callback");
  pb::GoogleLoginChallenge challenge;
  // Both the request and the answer are shared by the lambdas of this test: a test step edits
  // "start", and begin() replaces "challenge", which browse() and the calls of finish() then read.
  // A state is therefore the one from the latest begin().
  auto begin = [&](OpenDevice& d, const std::string& bearer) {
    challenge.Clear();
    return d.Call(bearer, [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
      return m->BeginGoogleLogin(ctx, start, &challenge);
    });
  };
  // The default server has no Google endpoint configured, so it does not offer this sign-in at
  // all.
  EXPECT_EQ(begin(plain, "").error_code(), grpc::StatusCode::UNIMPLEMENTED);

  auto google = FakeGoogle::Start("movra-test-client");
  ASSERT_TRUE(google) << google.error().Text();
  Restart([&](Options& o) {
    o.google_token_endpoint = (*google)->TokenEndpoint();
    o.google_ca_pem = (*google)->CAPem();
  });
  OpenDevice a(*server_, *ida_);
  auto finish = [&](const std::string& state, const std::string& code, pb::GoogleLoginResult* out,
                    const std::string& bearer = "") {
    pb::GoogleLoginFinishRequest req;
    req.set_state(state);
    req.set_code(code);
    return a.Call(bearer, [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
      return m->FinishGoogleLogin(ctx, req, out);
    });
  };
  // The browser's round: authorization page, then the redirect with state and code.
  auto browse = [&]() -> std::pair<std::string, std::string> {
    auto location = (*google)->Authorize(challenge.authorization_url());
    EXPECT_TRUE(location) << (location ? "" : location.error().Text());
    if (!location) return {};
    EXPECT_TRUE(location->starts_with(start.redirect_uri() + "?"));
    // Splits what follows the question mark into names and values. A consent brings a code, a
    // refusal an error, and the state must come back unchanged in both cases.
    auto q = ParseQuery(location->substr(location->find('?') + 1));
    std::string state, code, error;
    for (const auto& [k, v] : q) {
      if (k == "state") state = v;
      if (k == "code") code = v;
      if (k == "error") error = v;
    }
    EXPECT_EQ(state, challenge.state());
    return {code, error};
  };

  // The path is the accepted one, but the host is not a loopback address, so the redirect is
  // refused before a challenge is made.
  start.set_redirect_uri("http://192.0.2.1:80/oauth/google/callback");
  EXPECT_EQ(begin(a, "").error_message(), "InvalidArgument");
  start.set_redirect_uri("http://127.0.0.1:50123/oauth/google/callback");
  (*google)->SetAccount(GoogleAccount{"sub-1", "g@example.com", true});
  ASSERT_TRUE(begin(a, "").ok());
  const std::string url = challenge.authorization_url();
  EXPECT_TRUE(url.starts_with("https://accounts.google.com/o/oauth2/v2/auth?")) << url;
  EXPECT_NE(url.find("state=" + PercentEncode(challenge.state())), std::string::npos);
  EXPECT_NE(url.find("redirect_uri=" + PercentEncode(start.redirect_uri())), std::string::npos);
  auto [code, error] = browse();
  ASSERT_FALSE(code.empty());
  pb::GoogleLoginResult result;
  // A wrong code fails the exchange and spends the state with it, so the right code that follows
  // comes too late and a new round has to be started.
  EXPECT_EQ(finish(challenge.state(), "not-the-code", &result).error_message(), "GoogleAuthFailed");
  // The state was used up by the failed exchange.
  EXPECT_EQ(finish(challenge.state(), code, &result).error_message(), "GoogleAuthExpired");

  ASSERT_TRUE(begin(a, "").ok());
  std::tie(code, error) = browse();
  ASSERT_TRUE(finish(challenge.state(), code, &result).ok());
  EXPECT_TRUE(result.user().google_linked());
  EXPECT_EQ(result.user().email(), "g@example.com");
  EXPECT_FALSE(result.login().access_token().empty());
  EXPECT_FALSE(result.login().refresh_token().empty());
  pb::User me;
  // The access token is used for a real call, which shows that the sign-in belongs to the account
  // named in the result.
  ASSERT_TRUE(
      a.Call(result.login().access_token(), [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
         return m->GetUserInfo(ctx, pb::Empty(), &me);
       }).ok());
  EXPECT_EQ(me.id(), result.user().id());
  const std::string google_user = me.id();

  // Refusals of the user and of the account rules.
  (*google)->SetAccount(std::nullopt);
  ASSERT_TRUE(begin(a, "").ok());
  std::tie(code, error) = browse();
  EXPECT_TRUE(code.empty());
  EXPECT_EQ(error, "access_denied");
  (*google)->SetAccount(GoogleAccount{"sub-2", "u@example.com", false});
  ASSERT_TRUE(begin(a, "").ok());
  std::tie(code, error) = browse();
  // The browser step succeeds and yields a code; the refusal comes from the server, because the
  // account's email address is not marked as verified.
  EXPECT_EQ(finish(challenge.state(), code, &result).error_message(), "GoogleEmailUnverified");
  ASSERT_TRUE(server_->AddUser("pw-user", "p@example.com", "secret").has_value());
  (*google)->SetAccount(GoogleAccount{"sub-3", "p@example.com", true});
  ASSERT_TRUE(begin(a, "").ok());
  std::tie(code, error) = browse();
  // The address already belongs to an account with a password. A matching email is not enough to
  // sign in to it; the owner has to link the Google account from inside.
  EXPECT_EQ(finish(challenge.state(), code, &result).error_message(), "GoogleLinkRequired");

  // Linking: signed in with the password, the Google account joins that account; then Google
  // signs in to it. Another device cannot finish a state begun here.
  pb::LoginRequest login;
  login.set_username("pw-user");
  login.set_password("secret");
  login.set_replace_existing(true);
  pb::LoginSession ls;
  ASSERT_TRUE(a.Call("", [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                 return m->Login(ctx, login, &ls);
               }).ok());
  // The flag stays set in the shared request, so the remaining rounds of this test are links and
  // not sign-ins, and beginning one needs the access token of the account to be linked.
  start.set_link_account(true);
  EXPECT_EQ(begin(a, "").error_message(), "AuthenticationRequired");
  ASSERT_TRUE(begin(a, ls.access_token()).ok());
  std::tie(code, error) = browse();
  {
    OpenDevice b(*server_, *idb_);
    pb::GoogleLoginFinishRequest req;
    req.set_state(challenge.state());
    req.set_code(code);
    // The state and the code are both good, but they were obtained for another device. The answer
    // is the same as for a state that has been used up.
    EXPECT_EQ(
        b.Call("", [&](grpc::ClientContext* ctx,
                       pb::Management::Stub* m) { return m->FinishGoogleLogin(ctx, req, &result); })
            .error_message(),
        "GoogleAuthExpired");
  }
  ASSERT_TRUE(begin(a, ls.access_token()).ok());
  std::tie(code, error) = browse();
  result.Clear();
  ASSERT_TRUE(finish(challenge.state(), code, &result, ls.access_token()).ok());
  EXPECT_TRUE(result.user().google_linked());
  EXPECT_EQ(result.user().id(), ls.user().id());
  // A link returns no new login, as the user is signed in already. The user ID is that of the
  // password account, so the Google account joined it instead of creating another.
  EXPECT_FALSE(result.has_login());
  // The subject linked to another account cannot be linked here.
  (*google)->SetAccount(GoogleAccount{"sub-1", "g@example.com", true});
  ASSERT_TRUE(begin(a, ls.access_token()).ok());
  std::tie(code, error) = browse();
  // The subject "sub-1" has owned an account since the first sign-in, and one subject cannot be
  // attached to two.
  EXPECT_EQ(finish(challenge.state(), code, &result, ls.access_token()).error_message(),
            "GoogleAccountAlreadyLinked");
  // Secrets of the exchange never reach the recorder.
  for (const auto& c : server_->Calls()) {
    if (c.method == "FinishGoogleLogin") {
      // The code of the last round is looked for in the recorded requests, one of which carried
      // it.
      EXPECT_EQ(c.request.find(code), std::string::npos);
    }
  }
  EXPECT_NE(google_user, ls.user().id());
}

TEST_F(SessionTest, DesktopUpdateServesTheDescribedRelease) {
  auto stub = pb::DesktopUpdate::NewStub(
      grpc::CreateChannel(server_->Address(), grpc::InsecureChannelCredentials()));
  auto get = [&](const std::string& version, const std::string& os, pb::DesktopUpdateInfo* out) {
    pb::DesktopUpdateRequest req;
    req.set_current_version(version);
    req.set_os(os);
    req.set_arch("amd64");
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    return stub->GetUpdate(&ctx, req, out);
  };
  pb::DesktopUpdateInfo info;
  ASSERT_TRUE(get("1.0.0", "linux", &info).ok());
  // Having nothing to offer is a successful answer with an empty version, not an error.
  EXPECT_TRUE(info.version().empty());
  std::vector<uint8_t> package(3000);
  // Multiplying by 7 and keeping the low byte gives a pattern that repeats only after 256 bytes,
  // for example 3 at index 37, since 259 is 256 + 3. Missing or shifted bytes in the download
  // would show.
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<uint8_t>(i * 7);
  auto r = server_->PublishRelease("1.2.0", "movra-1.2.0.tar", package);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(get("1.0.0", "linux", &info).ok());
  EXPECT_EQ(info.version(), "1.2.0");
  EXPECT_EQ(info.download_url(), r->download_url);
  EXPECT_TRUE(info.download_url().starts_with("https://127.0.0.1:")) << info.download_url();
  EXPECT_EQ(info.size(), 3000);
  ASSERT_EQ(info.sha256().size(), 32u);
  // The address serves exactly the described bytes, over TLS from the file server's CA.
  auto tail = info.download_url().substr(std::string("https://127.0.0.1:").size());
  // With the scheme and host cut off, the rest starts with the port and goes on with the path:
  // "40000/x" gives port 40000 here and the path "/x" in the request below.
  httplib::SSLClient client("127.0.0.1", std::stoi(tail.substr(0, tail.find('/'))));
  const std::string pem = server_->ReleaseCAPem();
  X509_STORE* store = X509_STORE_new();
  // The buffer is read in place and not copied, so the PEM string has to outlive the BIO.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  ASSERT_NE(ca, nullptr);
  // The store takes its own reference to the certificate, so the local one is released right
  // after.
  X509_STORE_add_cert(store, ca);
  X509_free(ca);
  BIO_free(bio);
  // The client takes over the store, which is why it is not freed here. It has to be set before
  // the request, as verification is switched on and the server's certificate comes from this CA.
  client.set_ca_cert_store(store);
  client.enable_server_certificate_verification(true);
  client.set_read_timeout(std::chrono::seconds(5));
  auto res = client.Get(tail.substr(tail.find('/')));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->body, std::string(package.begin(), package.end()));
  std::array<uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const uint8_t*>(res->body.data()), res->body.size(), digest.data());
  // The hash is computed from the bytes received and compared with the announced one, which is 32
  // raw bytes and not hexadecimal text.
  EXPECT_EQ(info.sha256(), std::string(digest.begin(), digest.end()));
  // Two reasons for no update: another operating system than the release is for, and a client that
  // already runs the published version. The message is cleared first so that the version from the
  // earlier answer cannot linger.
  for (auto [version, os] : {std::pair{"1.0.0", "windows"}, std::pair{"1.2.0", "linux"}}) {
    info.Clear();
    ASSERT_TRUE(get(version, os, &info).ok());
    EXPECT_TRUE(info.version().empty()) << version << " " << os;
  }
  grpc::ClientContext ctx;
  pb::NpcapDownloadInfo npcap;
  EXPECT_EQ(stub->GetNpcapDownload(&ctx, pb::NpcapDownloadRequest(), &npcap).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
}  // namespace movra::controlserver
