// Peer to peer from end to end on loopback: a managed relay (TLS, admission through the fake
// directory's Authorize, signalling on) tells an owner and a member to try a direct link; both
// take punch grants from the fake directory, punch through the fake rendezvous, connect over QUIC
// and exchange messages on the link. The link ends when the member drops (the relay's "p2p_stop"
// to the owner) or when the directory stops vouching for the session (the relay ends it).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "direct/events_for_test.h"
#include "direct/peers.h"
#include "fakedir/fakedir.h"
#include "http/client.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "protocol/protocol.h"
#include "relay/peer_for_test.h"
#include "relay/server.h"
#include "rendezvous/rendezvous.h"
#include "sessiondir/client.h"

namespace movra {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
using relay::testing::TestPeer;

// Generous: punch and QUIC handshakes under the sanitizers.
constexpr auto kLinkWait = 20s;
constexpr auto kRelayWait = 10000ms;
constexpr std::string_view kMemberMAC = "02:00:00:00:00:0b";

std::optional<direct::Event> NextEvent(const direct::Peers& peers) {
  return direct::testing::NextEvent(peers, kLinkWait);
}

Message Control(std::string kind, std::string code = {}) {
  Message m;
  m.Kind = std::move(kind);
  m.Code = std::move(code);
  return m;
}

// One device of the session: its relay connection and its direct links.
struct Side {
  std::string role;
  sessiondir::Access access;
  std::unique_ptr<TestPeer> relay;
  direct::Peers peers;
  direct::LinkPtr link;
};

class PeerToPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rv = rendezvous::FakeRendezvous::Start();
    ASSERT_TRUE(rv) << rv.error().Text();
    rendezvous_ = std::move(*rv);
    auto rv_tls = std::make_shared<net::TLSConfig>();
    rv_tls->use_system_roots = false;
    rv_tls->root_pems = {rendezvous_->CACertPEM()};
    rendezvous_tls_ = rv_tls;

    auto tcp = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(tcp) << tcp.error().Text();
    relay_address_ = (*tcp)->Address().address;

    fakedir::FakeDirectoryOptions dir_options;
    dir_options.relay_address = relay_address_;
    dir_options.punch_address = rendezvous_->PunchAddress();
    auto dir = fakedir::FakeDirectory::Start(dir_options);
    ASSERT_TRUE(dir) << dir.error().Text();
    dir_ = std::move(*dir);
    auto dir_tls = std::make_shared<net::TLSConfig>();
    dir_tls->use_system_roots = false;
    dir_tls->root_pems = {dir_->CACertPEM()};
    auto http = http::NewClient({.timeout = 10s, .tls = dir_tls});
    ASSERT_TRUE(http) << http.error().Text();
    auto client = sessiondir::NewClient(dir_->BaseURL(), *http);
    ASSERT_TRUE(client) << client.error().Text();
    directory_ = *client;

    // The relay asks the directory about every admission and, while the owner stays, whether the
    // session is still active.
    relay::AuthorizeFunc hook = [dc = directory_](const core::Context& ctx,
                                                  const relay::Authorization& q) {
      sessiondir::Authorization a;
      a.Key = q.Key;
      a.SessionID = q.SessionID;
      a.SessionType = q.SessionType;
      a.RelayAddress = q.RelayAddress;
      a.Role = q.Role;
      a.Purpose = q.Purpose;
      return dc->Authorize(ctx, "relay-token", a);
    };
    relay::Timings timings;
    timings.session_check = 300ms;  // the refusal test waits for it
    auto server = relay::Server::New(10s, nullptr, relay_address_, hook, true, timings);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = *server;
    auto config = std::make_shared<const net::TLSConfig>(relay::testing::TestTLS().server.Clone());
    serving_ = std::thread([s = server_, listener = std::make_shared<net::TLSListener>(
                                             *tcp, config)] { EXPECT_TRUE(s->Serve(listener)); });
  }

  void TearDown() override {
    for (Side* side : {&owner_, &member_}) side->peers.Close();
    if (server_) {
      EXPECT_TRUE(server_->Close());
    }
    if (serving_.joinable()) serving_.join();
  }

  std::unique_ptr<TestPeer> DialRelay() {
    auto conn =
        net::DialTLS(core::Context::Background(), relay_address_, relay::testing::TestTLS().client);
    EXPECT_TRUE(conn) << conn.error().Text();
    return conn ? std::make_unique<TestPeer>(*conn) : nullptr;
  }

  direct::Peers PeersFor(const Side& side) {
    return direct::Peers::New(core::Context::Background(), directory_, rendezvous_tls_, side.role,
                              side.access);
  }

  // The owner creates the session at the directory and the relay, the member joins it at both
  // (an Ethernet member also reports its MAC address); each side gets its Peers. Then the relay
  // proposes the direct link: both receive the same "p2p_start".
  void Open(std::string_view session_type, Message* start) {
    owner_.role = "a";
    auto created = directory_->Create(core::Context::Background(), session_type);
    ASSERT_TRUE(created) << created.error().Text();
    owner_.access = *created;
    owner_.relay = DialRelay();
    ASSERT_TRUE(owner_.relay);
    Message create = relay::testing::Create(session_type);
    create.SessionID = owner_.access.SessionID;
    create.RelayKey = owner_.access.RelayKey;
    create.P2P = true;
    ASSERT_TRUE(owner_.relay->Send(create));
    auto answer = owner_.relay->Expect(protocol::kKindCreated, {}, kRelayWait);
    ASSERT_TRUE(answer) << answer.error().Text();

    member_.role = "b";
    auto joined =
        directory_->Join(core::Context::Background(), owner_.access.SessionID, session_type);
    ASSERT_TRUE(joined) << joined.error().Text();
    member_.access = *joined;
    member_.relay = DialRelay();
    ASSERT_TRUE(member_.relay);
    Message join = relay::testing::Join(member_.access.SessionID, session_type);
    join.RelayKey = member_.access.RelayKey;
    join.P2P = true;
    ASSERT_TRUE(member_.relay->Send(join));
    answer = member_.relay->Expect(protocol::kKindJoined, {}, kRelayWait);
    ASSERT_TRUE(answer) << answer.error().Text();
    if (session_type == protocol::kSessionTypeEthernet) {
      Message ready = Control(std::string(protocol::kKindReady));
      ready.MAC = kMemberMAC;
      ASSERT_TRUE(member_.relay->Send(ready));
    }

    auto to_owner = owner_.relay->Await(protocol::kKindP2PStart, {}, kRelayWait);
    ASSERT_TRUE(to_owner) << to_owner.error().Text();
    auto to_member = member_.relay->Await(protocol::kKindP2PStart, {}, kRelayWait);
    ASSERT_TRUE(to_member) << to_member.error().Text();
    EXPECT_EQ(*to_owner, *to_member) << "both sides get the same proposal";
    EXPECT_FALSE(to_owner->AttemptID.empty());
    EXPECT_FALSE(to_owner->PeerID.empty());
    *start = *to_owner;

    owner_.peers = PeersFor(owner_);
    member_.peers = PeersFor(member_);
    ASSERT_TRUE(owner_.peers && member_.peers);
  }

  // Both sides follow the proposal; both links come up.
  void Link(const Message& start) {
    owner_.peers.Start(start);
    member_.peers.Start(start);
    for (Side* side : {&owner_, &member_}) {
      SCOPED_TRACE(side->role);
      auto up = NextEvent(side->peers);
      ASSERT_TRUE(up) << "no link-up event";
      ASSERT_FALSE(up->Closed) << "the attempt failed";
      ASSERT_TRUE(up->Link);
      EXPECT_TRUE(up->Message.Kind.empty());
      EXPECT_EQ(up->PeerID, start.PeerID);
      EXPECT_EQ(up->AttemptID, start.AttemptID);
      EXPECT_EQ(up->MAC, start.MAC);
      EXPECT_TRUE(side->peers.Current(start.PeerID, start.AttemptID));
      side->link = up->Link;
    }
  }

  // A message each way, delivered on the link that came up.
  void Talk() {
    const std::vector<uint8_t> frame(1500, 0xa5);
    Message frame_message;
    frame_message.Kind = protocol::kKindFrame;
    frame_message.Frame = protocol::FrameBuffer::Copy(frame);
    struct Leg {
      Side* from;
      Side* to;
      Message message;
    };
    for (const Leg& leg : {Leg{&owner_, &member_, frame_message},
                           Leg{&member_, &owner_, Control("ping", "from the member")}}) {
      SCOPED_TRACE(leg.from->role);
      ASSERT_TRUE(leg.from->link->Send(leg.message));
      auto got = NextEvent(leg.to->peers);
      ASSERT_TRUE(got);
      EXPECT_FALSE(got->Closed);
      EXPECT_EQ(got->Link, leg.to->link);
      EXPECT_EQ(got->Message, leg.message);
    }
  }

  std::unique_ptr<rendezvous::FakeRendezvous> rendezvous_;
  std::shared_ptr<const net::TLSConfig> rendezvous_tls_;
  std::unique_ptr<fakedir::FakeDirectory> dir_;
  std::shared_ptr<const sessiondir::Client> directory_;
  std::string relay_address_;
  std::shared_ptr<relay::Server> server_;
  std::thread serving_;
  Side owner_, member_;
};

// The member drops: its own links end with it, and the relay withdraws the proposal from the
// owner, whose link then ends too.
TEST_F(PeerToPeer, LinkCarriesMessagesUntilTheMemberDrops) {
  for (std::string_view type : {protocol::kSessionTypeEthernet, protocol::kSessionTypeJ2534}) {
    SCOPED_TRACE(type);
    Message start;
    Open(type, &start);
    if (HasFatalFailure()) return;
    EXPECT_EQ(start.MAC, type == protocol::kSessionTypeEthernet ? kMemberMAC : "");
    Link(start);
    if (HasFatalFailure()) return;
    Talk();
    if (HasFatalFailure()) return;

    // Both punched through the rendezvous with fresh grants: the owner by its owner key, the
    // member by joining again.
    const auto registrations = rendezvous_->Registrations();
    int punched = 0;
    for (const auto& r : registrations) {
      if (r.attempt_id != start.AttemptID) continue;
      ++punched;
      EXPECT_EQ(r.session_id, owner_.access.SessionID);
      EXPECT_FALSE(r.key.empty());
      EXPECT_NE(r.key, r.role == "a" ? owner_.access.PunchKey : member_.access.PunchKey);
    }
    EXPECT_EQ(punched, 2);

    member_.peers.Close();
    member_.relay->Close();
    EXPECT_FALSE(member_.link->Send(Control("ping")));

    auto stop = owner_.relay->Await(protocol::kKindP2PStop, {}, kRelayWait);
    ASSERT_TRUE(stop) << stop.error().Text();
    EXPECT_EQ(stop->AttemptID, start.AttemptID);
    EXPECT_EQ(stop->PeerID, start.PeerID);
    owner_.peers.Stop(*stop);
    EXPECT_FALSE(owner_.peers.Current(start.PeerID, start.AttemptID));
    auto closed = NextEvent(owner_.peers);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->Closed);
    EXPECT_EQ(closed->Link, owner_.link);
    EXPECT_FALSE(owner_.link->Send(Control("ping")));

    owner_.peers.Close();
    owner_.relay->Close();
    owner_ = Side{};
    member_ = Side{};
  }
}

// The owner's direct link ends on its own when the member's side goes away without a word.
TEST_F(PeerToPeer, OwnerSeesTheDirectLinkEnd) {
  Message start;
  Open(protocol::kSessionTypeEthernet, &start);
  if (HasFatalFailure()) return;
  Link(start);
  if (HasFatalFailure()) return;
  member_.link->Close();
  auto member_closed = NextEvent(member_.peers);
  ASSERT_TRUE(member_closed);
  EXPECT_TRUE(member_closed->Closed);
  auto owner_closed = NextEvent(owner_.peers);
  ASSERT_TRUE(owner_closed);
  EXPECT_TRUE(owner_closed->Closed);
  EXPECT_EQ(owner_closed->Link, owner_.link);
  // Still the current attempt: only the relay's "p2p_stop" or another "p2p_start" changes that.
  EXPECT_TRUE(owner_.peers.Current(start.PeerID, start.AttemptID));
}

// A directory that stops vouching for the session: the relay withdraws the proposal from the
// member and ends the session for both; each side then closes its links.
TEST_F(PeerToPeer, RefusingDirectoryEndsTheSession) {
  Message start;
  Open(protocol::kSessionTypeEthernet, &start);
  if (HasFatalFailure()) return;
  Link(start);
  if (HasFatalFailure()) return;
  Talk();
  if (HasFatalFailure()) return;

  dir_->Script(fakedir::Op::kAuthorize, [](const fakedir::RecordedRequest&) {
    return fakedir::Reply{.status = 403, .body = R"({"error":"forbidden"})"};
  });

  auto stop = member_.relay->Await(protocol::kKindP2PStop, {}, kRelayWait);
  ASSERT_TRUE(stop) << stop.error().Text();
  EXPECT_EQ(stop->AttemptID, start.AttemptID);
  member_.peers.Stop(*stop);
  auto closed = NextEvent(member_.peers);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->Closed);
  EXPECT_EQ(closed->Link, member_.link);

  for (Side* side : {&owner_, &member_}) {
    SCOPED_TRACE(side->role);
    auto stopped = side->relay->Await(protocol::kKindStopped, "session_ended", kRelayWait);
    ASSERT_TRUE(stopped) << stopped.error().Text();
    side->peers.Close();
    EXPECT_FALSE(side->link->Send(Control("ping")));
    EXPECT_TRUE(side->relay->ClosedWithin(kRelayWait));
  }
}

}  // namespace
}  // namespace movra
