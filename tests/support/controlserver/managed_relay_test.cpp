// The project's relay in managed mode admits through its directory hook, which asks this control
// server about the relay tickets of its plans: the sharing device creates the relay session with
// its ticket, the connecting device joins with its own, and made-up or misused tickets are refused.

#include <gtest/gtest.h>

#include "net/tcp.h"
#include "net/tls.h"
#include "relay/peer_for_test.h"
#include "relay/server.h"
#include "sessiondir/client.h"
#include "tests/support/controlserver/controlserver.h"
#include "tests/support/controlserver/flow.h"

namespace movra::controlserver {
namespace {

using namespace std::chrono_literals;
using relay::testing::TestPeer;
using testing::TwoDeviceFlow;
namespace pb = ::movra::control::v1;

constexpr char kRelayNode[] = "relay-managed";

// The hook a managed relay of this node runs against the control server. A handshake with a
// ticket is admitted when the ticket is one of the server's for this node, naming the session,
// role and resource asked about; the relay's own session checks ("active") while the server
// still plans or runs the session.
relay::AuthorizeFunc DirectoryHook(ControlServer* server) {
  return [server](const core::Context&, const relay::Authorization& q) -> core::Status {
    auto denied = [] {
      return core::Fail(core::Error::Wrap("control server", sessiondir::ErrSessionDenied()));
    };
    if (q.Purpose == "active") {
      auto s = server->SessionOf(q.SessionID);
      if (!s) return core::Fail(sessiondir::ErrSessionNotFound());
      if (s->status() != "Connecting" && s->status() != "Connected") return denied();
      return core::Ok();
    }
    auto a = server->CheckRelayTicket(q.Key, kRelayNode);
    const std::string resource = q.SessionType == "ethernet" ? "network" : q.SessionType;
    if (!a || a->session_id != q.SessionID || a->role != q.Role || a->resource != resource) {
      return denied();
    }
    return core::Ok();
  };
}

class ManagedRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/controlserver-relay-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    scope_ = usersecret::Scope{root_ / "keys", 1000, "0123456789abcdef0123456789abcdef"};
    auto s = ControlServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    relay::Timings t = relay::testing::FastTimings();
    t.inactive_limit = 10s;
    t.idle_limit = 10s;
    t.admission = 2s;
    t.session_check = 200ms;
    auto r =
        relay::Server::New(10s, nullptr, "127.0.0.1:443", DirectoryHook(server_.get()), false, t);
    ASSERT_TRUE(r) << r.error().Text();
    relay_ = *r;
    auto tcp = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(tcp);
    address_ = (*tcp)->Address().address;
    auto config = std::make_shared<const net::TLSConfig>(relay::testing::TestTLS().server.Clone());
    auto listener = std::make_shared<net::TLSListener>(*tcp, config);
    serving_ = std::thread([r = relay_, listener] { EXPECT_TRUE(r->Serve(listener)); });
    auto a = deviceidentity::Load(root_ / "a" / "device-identity.json", scope_);
    auto b = deviceidentity::Load(root_ / "b" / "device-identity.json", scope_);
    ASSERT_TRUE(a && b);
    ida_ = std::move(*a);
    idb_ = std::move(*b);
    pb::RelayNode n;
    n.set_node_id(kRelayNode);
    n.set_name("Managed relay");
    n.set_endpoint(address_);
    n.set_protocol("tcp");
    server_->AddRelay(n);
  }
  void TearDown() override {
    flow_ = {};
    if (relay_) {
      EXPECT_TRUE(relay_->Close());
    }
    if (serving_.joinable()) serving_.join();
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::unique_ptr<TestPeer> Dial() {
    auto conn =
        net::DialTLS(core::Context::Background(), address_, relay::testing::TestTLS().client);
    EXPECT_TRUE(conn) << conn.error().Text();
    return conn ? std::make_unique<TestPeer>(*conn) : nullptr;
  }
  static protocol::Message WithTicket(protocol::Message m, const std::string& ticket,
                                      const std::string& session_id) {
    m.RelayKey = ticket;
    m.SessionID = session_id;
    return m;
  }

  std::filesystem::path root_;
  usersecret::Scope scope_;
  std::unique_ptr<ControlServer> server_;
  std::shared_ptr<relay::Server> relay_;
  std::thread serving_;
  std::string address_;
  std::optional<deviceidentity::Identity> ida_, idb_;
  TwoDeviceFlow flow_;
};

TEST_F(ManagedRelayTest, AdmitsTicketedMembersAndRefusesOthers) {
  ASSERT_TRUE(flow_.Start(*server_, *ida_, *idb_));
  pb::TransportPlan plan_a, plan_b;
  ASSERT_TRUE(flow_.ToPlans("", &plan_a, &plan_b));
  const std::string sid = flow_.session.session_id();
  const std::string ticket_a = plan_a.tickets(0).relay_token();
  const std::string ticket_b = plan_b.tickets(0).relay_token();

  // Refused before the session exists at the relay: a made-up ticket, and B's ticket presented
  // for the owner's role.
  struct Case {
    std::string name;
    protocol::Message first;
  };
  const Case refused[] = {
      {"forged ticket creates", WithTicket(relay::testing::Create(), std::string(64, 'f'), sid)},
      {"member's ticket creates", WithTicket(relay::testing::Create(), ticket_b, sid)},
      {"ticket for another session", WithTicket(relay::testing::Create(), ticket_a, "S-other")},
      {"network ticket for J2534", WithTicket(relay::testing::Create("j2534"), ticket_a, sid)},
  };
  for (const auto& c : refused) {
    auto peer = Dial();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->Send(c.first)) << c.name;
    auto answer = peer->Expect(protocol::kKindError, "invalid_relay_key");
    EXPECT_TRUE(answer) << c.name << ": " << (answer ? "" : answer.error().Text());
  }

  auto owner = Dial();
  ASSERT_TRUE(owner);
  ASSERT_TRUE(owner->Send(WithTicket(relay::testing::Create(), ticket_a, sid)));
  auto created = owner->Expect(protocol::kKindCreated);
  ASSERT_TRUE(created) << created.error().Text();

  auto forged = Dial();
  ASSERT_TRUE(forged);
  ASSERT_TRUE(forged->Send(WithTicket(relay::testing::Join(sid, "ethernet"), ticket_a, sid)));
  EXPECT_TRUE(forged->Expect(protocol::kKindError, "invalid_relay_key"))
      << "the owner's ticket does not join";

  auto member = Dial();
  ASSERT_TRUE(member);
  ASSERT_TRUE(member->Send(WithTicket(relay::testing::Join(sid, "ethernet"), ticket_b, sid)));
  auto joined = member->Expect(protocol::kKindJoined);
  ASSERT_TRUE(joined) << joined.error().Text();

  // A new plan drops the tickets of the old one.
  ASSERT_TRUE(server_->Replan(sid));
  auto late = Dial();
  ASSERT_TRUE(late);
  ASSERT_TRUE(late->Send(WithTicket(relay::testing::Join(sid, "ethernet"), ticket_b, sid)));
  EXPECT_TRUE(late->Expect(protocol::kKindError, "invalid_relay_key"));

  // Closing the session at the server ends it at the relay with the relay's next check.
  pb::SessionRequest close;
  close.set_session_id(sid);
  ASSERT_TRUE(flow_.b
                  ->Call("",
                         [&](grpc::ClientContext* ctx, pb::Management::Stub* m) {
                           pb::Empty e;
                           return m->SessionClose(ctx, close, &e);
                         })
                  .ok());
  auto stopped = owner->Await(protocol::kKindStopped, "session_ended", 3000ms);
  EXPECT_TRUE(stopped) << stopped.error().Text();
  stopped = member->Await(protocol::kKindStopped, "session_ended", 3000ms);
  EXPECT_TRUE(stopped) << stopped.error().Text();
}

}  // namespace
}  // namespace movra::controlserver
