// Peer-to-peer signalling at a managed relay, over TLS: when an owner and a member are told to
// try a direct link ("p2p_start") and when an attempt is over ("p2p_stop"), through the owner's
// and the members' drops and resumes, a start put off while the owner's queue is busy, and the
// peer named in a J2534 session's messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp.h"
#include "net/tls.h"
#include "relay/peer_for_test.h"
#include "relay/server.h"

namespace movra::relay {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
using testing::TestPeer;

const std::string kKey(16, 'k');

Timings SignalTimings() {
  Timings t = testing::FastTimings();
  // A peer of these tests may sit silent, or stop reading, for a while: only the case at hand may
  // end a link.
  t.write = 10s;
  t.terminal_write = 2s;
  t.idle_limit = 20s;
  t.inactive_limit = 20s;
  // No "members" / "traffic" reports pile up behind a stalled owner.
  t.traffic_report = 60s;
  return t;
}

Message Handshake(Message m, std::string_view session_id, bool p2p = true) {
  m.SessionID = session_id;
  if (m.Kind == protocol::kKindCreate || m.Kind == protocol::kKindJoin) m.RelayKey = kKey;
  m.P2P = p2p;
  return m;
}

class P2PSignalling : public ::testing::Test {
 protected:
  void SetUp() override {
    auto admit = [](const core::Context&, const Authorization&) { return core::Ok(); };
    auto s = Server::New(10s, nullptr, "relay.example:443", admit, true, SignalTimings());
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;
    auto tcp = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(tcp) << tcp.error().Text();
    address_ = (*tcp)->Address().address;
    auto config = std::make_shared<const net::TLSConfig>(testing::TestTLS().server.Clone());
    auto listener = std::make_shared<net::TLSListener>(*tcp, config);
    serving_ = std::thread([s = server_, listener] { EXPECT_TRUE(s->Serve(listener)); });
  }

  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Close());
    }
    if (serving_.joinable()) serving_.join();
  }

  std::unique_ptr<TestPeer> Dial() {
    auto conn = net::DialTLS(core::Context::Background(), address_, testing::TestTLS().client);
    EXPECT_TRUE(conn) << conn.error().Text();
    return conn ? std::make_unique<TestPeer>(*conn) : nullptr;
  }

  // A new connection whose handshake first is answered with kind; the answer out.
  std::unique_ptr<TestPeer> Open(const Message& first, std::string_view kind, Message* answer) {
    auto peer = Dial();
    if (!peer) return nullptr;
    EXPECT_TRUE(peer->Send(first));
    auto got = peer->Expect(kind);
    EXPECT_TRUE(got) << got.error().Text();
    if (got && answer) *answer = *got;
    return peer;
  }

  // An Ethernet member's "ready", answered by "ready_ack".
  static void Ready(TestPeer& member, std::string_view mac) {
    Message ready = testing::Kind(protocol::kKindReady);
    ready.MAC = mac;
    ASSERT_TRUE(member.Send(ready));
    auto ack = member.Expect(protocol::kKindReadyAck, kCodeAOnline);
    ASSERT_TRUE(ack) << ack.error().Text();
  }

  // The next n signalling messages to peer, passing over everything else ("members" reports).
  static std::vector<Message> Signals(TestPeer& peer, size_t n) {
    std::vector<Message> got;
    while (got.size() < n) {
      auto m = peer.Next();
      if (!m) {
        ADD_FAILURE() << "signal " << got.size() + 1 << " of " << n << ": " << m.error().Text();
        break;
      }
      if (m->Kind == protocol::kKindP2PStart || m->Kind == protocol::kKindP2PStop) {
        got.push_back(*m);
      }
    }
    return got;
  }

  // The next n signalling messages to peer, which must all be of kind; by peer ID.
  static std::map<std::string, Message> SignalsByPeer(TestPeer& peer, std::string_view kind,
                                                      size_t n) {
    std::map<std::string, Message> by_peer;
    for (Message& m : Signals(peer, n)) {
      EXPECT_EQ(m.Kind, kind);
      by_peer[m.PeerID] = m;
    }
    EXPECT_EQ(by_peer.size(), n);
    return by_peer;
  }

  std::shared_ptr<Server> server_;
  std::thread serving_;
  std::string address_;
};

// A "p2p_stop" that ends the attempt start began.
void ExpectStopOf(const Message& stop, const Message& start) {
  EXPECT_EQ(stop.Kind, protocol::kKindP2PStop);
  EXPECT_EQ(stop.AttemptID, start.AttemptID);
  EXPECT_EQ(stop.PeerID, start.PeerID);
  EXPECT_EQ(stop.MAC, start.MAC);
}

struct EthernetMember {
  std::string mac;
  std::unique_ptr<TestPeer> link;
  std::string token;
  Message start;  // its current attempt
};

TEST_F(P2PSignalling, OwnerDropsResumesAndIsReplaced) {
  const std::string id = "S-owner-paths";
  Message created;
  auto owner = Open(Handshake(testing::Create(), id), protocol::kKindCreated, &created);
  ASSERT_TRUE(owner);
  EthernetMember members[] = {{"02:00:00:00:00:0a", nullptr, "", {}},
                              {"02:00:00:00:00:0b", nullptr, "", {}}};
  for (EthernetMember& m : members) {
    Message joined;
    m.link = Open(Handshake(testing::Join(""), id), protocol::kKindJoined, &joined);
    ASSERT_TRUE(m.link);
    ASSERT_NO_FATAL_FAILURE(Ready(*m.link, m.mac));
    auto start = m.link->Expect(protocol::kKindP2PStart);
    ASSERT_TRUE(start) << start.error().Text();
    m.start = *start;
    EXPECT_EQ(m.start.AttemptID.size(), 26u);
    EXPECT_EQ(m.start.MAC, m.mac);
  }
  auto starts = SignalsByPeer(*owner, protocol::kKindP2PStart, 2);
  for (const EthernetMember& m : members) EXPECT_EQ(starts[m.start.PeerID], m.start);

  // The owner drops: each member is told to stop its attempt, then that the owner is away.
  owner->Close();
  for (EthernetMember& m : members) {
    auto stop = m.link->Expect(protocol::kKindP2PStop);
    ASSERT_TRUE(stop) << stop.error().Text();
    ExpectStopOf(*stop, m.start);
    EXPECT_TRUE(m.link->Expect(protocol::kKindPeerStatus, kCodeAOffline));
  }

  // It resumes: the members see it return, then both sides get a new attempt.
  auto resumed = Open(Handshake(testing::ResumeA(id, created.ResumeToken), id),
                      protocol::kKindResumed, nullptr);
  ASSERT_TRUE(resumed);
  for (EthernetMember& m : members) {
    EXPECT_TRUE(m.link->Expect(protocol::kKindPeerStatus, kCodeAOnline));
    auto start = m.link->Expect(protocol::kKindP2PStart);
    ASSERT_TRUE(start) << start.error().Text();
    EXPECT_NE(start->AttemptID, m.start.AttemptID);
    EXPECT_EQ(start->PeerID, m.start.PeerID);
    m.start = *start;
  }
  starts = SignalsByPeer(*resumed, protocol::kKindP2PStart, 2);
  for (const EthernetMember& m : members) EXPECT_EQ(starts[m.start.PeerID], m.start);

  // It resumes again while its connection is still open: the members' attempts belonged to the
  // old connection, so they see the owner go and come back and get another attempt.
  auto replacing = Open(Handshake(testing::ResumeA(id, created.ResumeToken), id),
                        protocol::kKindResumed, nullptr);
  ASSERT_TRUE(replacing);
  for (EthernetMember& m : members) {
    auto stop = m.link->Expect(protocol::kKindP2PStop);
    ASSERT_TRUE(stop) << stop.error().Text();
    ExpectStopOf(*stop, m.start);
    EXPECT_TRUE(m.link->Expect(protocol::kKindPeerStatus, kCodeAOffline));
    EXPECT_TRUE(m.link->Expect(protocol::kKindPeerStatus, kCodeAOnline));
    auto start = m.link->Expect(protocol::kKindP2PStart);
    ASSERT_TRUE(start) << start.error().Text();
    EXPECT_NE(start->AttemptID, m.start.AttemptID);
    m.start = *start;
  }
  starts = SignalsByPeer(*replacing, protocol::kKindP2PStart, 2);
  for (const EthernetMember& m : members) EXPECT_EQ(starts[m.start.PeerID], m.start);
  EXPECT_TRUE(resumed->ClosedWithin(2000ms));
}

TEST_F(P2PSignalling, MemberResumes) {
  const std::string id = "S-member-paths";
  auto owner = Open(Handshake(testing::Create(), id), protocol::kKindCreated, nullptr);
  ASSERT_TRUE(owner);
  const std::string mac = "02:00:00:00:00:0c";
  Message joined;
  auto member = Open(Handshake(testing::Join(""), id), protocol::kKindJoined, &joined);
  ASSERT_TRUE(member);
  ASSERT_NO_FATAL_FAILURE(Ready(*member, mac));
  auto start = member->Expect(protocol::kKindP2PStart);
  ASSERT_TRUE(start) << start.error().Text();
  auto signals = Signals(*owner, 1);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0], *start);

  // A member that did not ask for signalling is never offered an attempt.
  auto quiet = Open(Handshake(testing::Join(""), id, false), protocol::kKindJoined, nullptr);
  ASSERT_TRUE(quiet);
  ASSERT_NO_FATAL_FAILURE(Ready(*quiet, "02:00:00:00:00:0d"));

  // Its resume replaces the open connection: the owner is told to stop the old attempt, and the
  // new connection gets one once it is ready again.
  auto again = Open(Handshake(testing::ResumeB(id, joined.ResumeToken), id), protocol::kKindResumed,
                    nullptr);
  ASSERT_TRUE(again);
  signals = Signals(*owner, 1);
  ASSERT_EQ(signals.size(), 1u);
  ExpectStopOf(signals[0], *start);
  EXPECT_TRUE(member->ClosedWithin(2000ms));
  ASSERT_NO_FATAL_FAILURE(Ready(*again, mac));
  auto restart = again->Expect(protocol::kKindP2PStart);
  ASSERT_TRUE(restart) << restart.error().Text();
  EXPECT_NE(restart->AttemptID, start->AttemptID);
  EXPECT_EQ(restart->PeerID, start->PeerID);
  signals = Signals(*owner, 1);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0], *restart);

  // Its connection drops: the owner is told to stop; back again, a new attempt.
  again->Close();
  signals = Signals(*owner, 1);
  ASSERT_EQ(signals.size(), 1u);
  ExpectStopOf(signals[0], *restart);
  auto back = Open(Handshake(testing::ResumeB(id, joined.ResumeToken), id), protocol::kKindResumed,
                   nullptr);
  ASSERT_TRUE(back);
  ASSERT_NO_FATAL_FAILURE(Ready(*back, mac));
  auto third = back->Expect(protocol::kKindP2PStart);
  ASSERT_TRUE(third) << third.error().Text();
  signals = Signals(*owner, 1);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0], *third);

  EXPECT_TRUE(quiet->QuietFor(100ms)) << "a member that did not ask is never offered an attempt";
}

// An Ethernet frame of the largest size from src.
Message BigFrame(const std::array<uint8_t, 6>& src) {
  std::vector<uint8_t> bytes(protocol::kMaxFrameBytes, 0);
  bytes[0] = 0x02;  // a unicast destination that no member holds
  bytes[5] = 0x01;
  std::copy(src.begin(), src.end(), bytes.begin() + 6);
  bytes[12] = 0x88;  // not IPv4
  bytes[13] = 0xb5;
  Message m = testing::Kind(protocol::kKindFrame);
  m.Frame = protocol::FrameBuffer::Copy(bytes);
  return m;
}

TEST_F(P2PSignalling, StartPutOffForABusyQueueIsRetriedOnKeepAlive) {
  const std::string id = "S-busy";
  auto owner = Open(Handshake(testing::Create(), id), protocol::kKindCreated, nullptr);
  ASSERT_TRUE(owner);
  // The flooder takes no part in signalling; the two others join now and get ready later.
  auto flooder = Open(Handshake(testing::Join(""), id, false), protocol::kKindJoined, nullptr);
  ASSERT_TRUE(flooder);
  ASSERT_NO_FATAL_FAILURE(Ready(*flooder, "02:00:00:00:00:1f"));
  auto by_ping = Open(Handshake(testing::Join(""), id), protocol::kKindJoined, nullptr);
  auto by_pong = Open(Handshake(testing::Join(""), id), protocol::kKindJoined, nullptr);
  ASSERT_TRUE(by_ping && by_pong);
  // The owner has read everything so far.
  ASSERT_TRUE(owner->Send(testing::Kind(protocol::kKindPing)));
  ASSERT_TRUE(owner->Await(protocol::kKindPong));

  // The owner stops reading, and frames for it pile up: its connection fills, then its queue
  // (frames take up to 32 places, then are dropped). The frame count (40 MiB) is well past what
  // the connection can hold: on loopback a socket's send buffer grows to several MiB on its own,
  // and the writing task holds a burst of frames besides. The flooder's "pong" says the relay has
  // dealt with them all.
  constexpr int kFrames = 640;
  const Message frame = BigFrame({0x02, 0, 0, 0, 0, 0x1f});
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(flooder->Send(frame));
  ASSERT_TRUE(flooder->Send(testing::Kind(protocol::kKindPing)));
  ASSERT_TRUE(flooder->Await(protocol::kKindPong, {}, 10000ms));

  // Ready now, both are offered nothing: the owner's queue has no room for a start.
  ASSERT_NO_FATAL_FAILURE(Ready(*by_ping, "02:00:00:00:00:2a"));
  ASSERT_NO_FATAL_FAILURE(Ready(*by_pong, "02:00:00:00:00:2b"));
  EXPECT_TRUE(by_ping->QuietFor(300ms));
  EXPECT_TRUE(by_pong->QuietFor(10ms));

  // The owner catches up; nothing was started meanwhile.
  ASSERT_TRUE(owner->Send(testing::Kind(protocol::kKindPing)));
  int frames = 0;
  for (;;) {
    auto m = owner->Next(10000ms);
    ASSERT_TRUE(m) << m.error().Text();
    if (m->Kind == protocol::kKindPong) break;
    ASSERT_NE(m->Kind, protocol::kKindP2PStart);
    if (m->Kind == protocol::kKindFrame) ++frames;
  }
  EXPECT_LT(frames, kFrames) << "the owner's queue never filled";

  // The next keep-alive of each, a "ping" or a "pong", makes up for the start put off.
  struct Case {
    TestPeer* member;
    std::string_view kind;
  };
  for (const Case& c :
       {Case{by_ping.get(), protocol::kKindPing}, Case{by_pong.get(), protocol::kKindPong}}) {
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(c.member->Send(testing::Kind(c.kind)));
    if (c.kind == protocol::kKindPing) {
      ASSERT_TRUE(c.member->Expect(protocol::kKindPong));
    }
    auto start = c.member->Expect(protocol::kKindP2PStart);
    ASSERT_TRUE(start) << start.error().Text();
    auto signals = Signals(*owner, 1);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0], *start);
  }
}

TEST_F(P2PSignalling, J2534PeerNamedInTheSignals) {
  const std::string id = "S-j2534";
  Message created;
  auto owner = Open(Handshake(testing::Create("j2534"), id), protocol::kKindCreated, &created);
  ASSERT_TRUE(owner);
  Message joined;
  auto client = Open(Handshake(testing::Join("", "j2534"), id), protocol::kKindJoined, &joined);
  ASSERT_TRUE(client);

  // The start names the client by the J2534 peer ID the owner knows it by, without a MAC.
  auto up = owner->Expect(protocol::kKindJ2534PeerUp);
  ASSERT_TRUE(up) << up.error().Text();
  auto start = owner->Expect(protocol::kKindP2PStart);
  ASSERT_TRUE(start) << start.error().Text();
  EXPECT_EQ(start->PeerID, up->PeerID);
  EXPECT_TRUE(start->MAC.empty());
  auto client_start = client->Expect(protocol::kKindP2PStart);
  ASSERT_TRUE(client_start) << client_start.error().Text();
  EXPECT_EQ(*client_start, *start);

  // The client resumes on a new connection: its old ID stops and goes down, the new one comes up
  // and starts.
  auto again = Open(Handshake(testing::ResumeB(id, joined.ResumeToken, "j2534"), id),
                    protocol::kKindResumed, nullptr);
  ASSERT_TRUE(again);
  auto stop = owner->Expect(protocol::kKindP2PStop);
  ASSERT_TRUE(stop) << stop.error().Text();
  ExpectStopOf(*stop, *start);
  auto down = owner->Expect(protocol::kKindJ2534PeerDown);
  ASSERT_TRUE(down) << down.error().Text();
  EXPECT_EQ(down->PeerID, up->PeerID);
  auto new_up = owner->Expect(protocol::kKindJ2534PeerUp);
  ASSERT_TRUE(new_up) << new_up.error().Text();
  EXPECT_NE(new_up->PeerID, up->PeerID);
  auto restart = owner->Expect(protocol::kKindP2PStart);
  ASSERT_TRUE(restart) << restart.error().Text();
  EXPECT_EQ(restart->PeerID, new_up->PeerID);
  auto client_restart = again->Expect(protocol::kKindP2PStart);
  ASSERT_TRUE(client_restart) << client_restart.error().Text();
  EXPECT_EQ(*client_restart, *restart);

  // The owner drops and resumes: the client's next attempt names the same connection.
  owner->Close();
  stop = again->Expect(protocol::kKindP2PStop);
  ASSERT_TRUE(stop) << stop.error().Text();
  ExpectStopOf(*stop, *restart);
  EXPECT_TRUE(again->Expect(protocol::kKindPeerStatus, kCodeAOffline));
  auto resumed = Open(Handshake(testing::ResumeA(id, created.ResumeToken, "j2534"), id),
                      protocol::kKindResumed, nullptr);
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(again->Expect(protocol::kKindPeerStatus, kCodeAOnline));
  auto third = again->Expect(protocol::kKindP2PStart);
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(third->PeerID, new_up->PeerID);
  auto owner_third = resumed->Expect(protocol::kKindP2PStart);
  ASSERT_TRUE(owner_third) << owner_third.error().Text();
  EXPECT_EQ(*owner_third, *third);
}

}  // namespace
}  // namespace movra::relay
