// QUIC over loopback UDP: handshake, transfer, refusals, timeouts, statistics, the stream as a
// Conn. Every test builds its own sockets and transports; timings are shortened.
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "net/io.h"
#include "net/tls_config.h"
#include "quic/peers_for_test.h"
#include "quic/quic.h"

namespace movra::quic {
namespace {

using namespace std::chrono_literals;
using testing::Endpoint;
using testing::Identity;
using testing::Linked;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

core::Status AsStatus(const core::Result<size_t>& r) {
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

void ExpectError(const core::Status& st, const core::Error& want) {
  ASSERT_FALSE(st.has_value()) << "expected " << want.Text();
  EXPECT_TRUE(st.error().Is(want)) << "got " << st.error().Text() << ", want " << want.Text();
}

Timings Short() {
  Timings t;
  t.handshake_timeout = 2s;
  t.idle_timeout = 600ms;
  t.keep_alive_period = 150ms;
  return t;
}

// Datagrams the kernel dropped for this socket (a full receive buffer).
uint32_t KernelDrops(const net::UDPConn& socket) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof(info);
  if (getsockopt(socket.Fd(), SOL_SOCKET, SO_MEMINFO, info, &len) != 0) return 0;
  return info[SK_MEMINFO_DROPS];
}

class QuicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testing::NewIdentity();
    auto c = testing::NewIdentity();
    auto x = testing::NewIdentity();
    ASSERT_TRUE(s && c && x);
    server_id_ = *s;
    client_id_ = *c;
    stranger_id_ = *x;
    auto se = testing::NewEndpoint();
    auto ce = testing::NewEndpoint();
    ASSERT_TRUE(se && ce);
    server_ = *se;
    client_ = *ce;
    server_config_ = testing::PinnedConfig(server_id_, client_id_, true);
    client_config_ = testing::PinnedConfig(client_id_, server_id_, false);
    server_config_.timings = client_config_.timings = Short();
    std::tie(ctx_, cancel_) = core::WithTimeout(core::Context::Background(), 20s);
  }
  void TearDown() override {
    cancel_();
    for (Endpoint* e : {&server_, &client_}) {
      if (e->transport) (void)e->transport->Close();
      if (e->socket) (void)e->socket->Close();
    }
  }
  Linked MustLink() {
    auto l = testing::Link(ctx_, server_, server_config_, client_, client_config_);
    EXPECT_TRUE(l.has_value()) << l.error().Text();
    return l ? *l : Linked{};
  }
  // New endpoints and a connection between them whose datagrams carry at most max_udp_payload
  // bytes (0: what the path allows), for one case of a table.
  Linked Relink(size_t max_udp_payload) {
    TearDown();
    SetUp();
    server_config_.max_udp_payload = client_config_.max_udp_payload = max_udp_payload;
    return MustLink();
  }
  // A connection whose client stream has a 64 KiB send buffer and both sides a 64 KiB window, so
  // that a writer fills them soon while the peer does not read.
  Linked SmallBuffersLink() {
    server_config_.stream_receive_window = client_config_.stream_receive_window = 64 << 10;
    server_config_.max_stream_receive_window = client_config_.max_stream_receive_window = 64 << 10;
    client_config_.stream_send_buffer = 64 << 10;
    return MustLink();
  }
  static core::Context Within(std::chrono::milliseconds d, core::CancelFunc* cancel) {
    auto [ctx, c] = core::WithTimeout(core::Context::Background(), d);
    *cancel = c;
    return ctx;
  }

  Identity server_id_, client_id_, stranger_id_;
  Endpoint server_, client_;
  Config server_config_, client_config_;
  core::Context ctx_;
  core::CancelFunc cancel_;
};

// Both directions at once on one stream, checked byte for byte; then what the handshake agreed.
TEST_F(QuicTest, HandshakeAndBulkTransferBothWays) {
  const size_t kSize = kSanitized ? (8u << 20) : (100u << 20);
  Linked l = MustLink();
  ASSERT_TRUE(l.client_stream);
  auto pattern = [](size_t i, uint8_t salt) {
    return static_cast<uint8_t>((i * 131 + (i >> 13)) ^ salt);
  };
  auto send = [&](std::shared_ptr<Stream> s, uint8_t salt) {
    std::vector<uint8_t> chunk(256 << 10);
    for (size_t off = 0; off < kSize; off += chunk.size()) {
      size_t n = std::min(chunk.size(), kSize - off);
      for (size_t i = 0; i < n; ++i) chunk[i] = pattern(off + i, salt);
      if (!s->Write(std::span(chunk).first(n))) return false;
    }
    return s->CloseWrite().has_value();
  };
  auto receive = [&](std::shared_ptr<Stream> s, uint8_t salt) -> size_t {
    std::vector<uint8_t> buf(64 << 10);
    size_t got = 0;
    for (;;) {
      auto n = s->Read(buf);
      if (!n) return n.error().Is(core::ErrEOF()) ? got : 0;
      for (size_t i = 0; i < *n; ++i) {
        if (buf[i] != pattern(got + i, salt)) return 0;
      }
      got += *n;
    }
  };
  auto a_send = std::async(std::launch::async, send, l.client_stream, 1);
  auto b_send = std::async(std::launch::async, send, l.server_stream, 2);
  auto a_recv = std::async(std::launch::async, receive, l.client_stream, 2);
  EXPECT_EQ(receive(l.server_stream, 1), kSize);
  EXPECT_EQ(a_recv.get(), kSize);
  EXPECT_TRUE(a_send.get());
  EXPECT_TRUE(b_send.get());

  for (auto& [conn, peer] : {std::pair{l.client, &server_id_}, std::pair{l.server, &client_id_}}) {
    net::TLSConnectionState tls = conn->TLSState();
    EXPECT_EQ(tls.alpn, testing::kALPN);
    EXPECT_EQ(tls.version, net::TLSVersion::kTLS13);
    ASSERT_EQ(tls.peer_certificates.size(), 1u);
    EXPECT_EQ(tls.peer_certificates[0], peer->issued.cert_der);
    Stats st = conn->GetStats();
    EXPECT_TRUE(st.has_rtt);
    EXPECT_GT(st.smoothed_rtt.count(), 0);
    EXPECT_GT(st.packets_sent, kSize / 65536);  // no datagram carries more
  }
  EXPECT_EQ(l.server->TLSState().server_name, testing::kPeerName);
  EXPECT_EQ(l.client->RemoteAddr(), (net::Addr{"udp", server_.socket->LocalAddr().String()}));
}

// A CONNECTION_CLOSE from the peer carrying TLS alert `alert`.
std::function<bool(const core::Error&)> PeerAlert(uint8_t alert) {
  return [alert](const core::Error& e) {
    const CloseError* ce = e.As<CloseError>();
    return ce && ce->remote && !ce->application && ce->code == 0x100u + alert;
  };
}

// The peer link pins each side to one certificate and checks the connection in callbacks;
// anything else fails the handshake on the side that dialled, and the listener never hands the
// connection out.
TEST_F(QuicTest, RefusedHandshakes) {
  auto refuse = [](auto&&...) -> core::Status {
    return core::Fail("QUIC peer certificate does not match rendezvous");
  };
  auto refused_here = [](const core::Error& e) {
    return e.Text() == "quic handshake: QUIC peer certificate does not match rendezvous";
  };
  const struct {
    const char* name;
    std::function<void(Config& server, Config& client, const Identity& stranger)> change;
    std::function<bool(const core::Error&)> dial_error;
  } kCases[] = {
      {"server refuses the client's certificate",
       [](Config&, Config& c, const Identity& x) { c.tls.certificates = {x.cert}; }, PeerAlert(42)},
      {"client refuses the server's certificate",
       [](Config& sv, Config&, const Identity& x) { sv.tls.certificates = {x.cert}; },
       [](const core::Error& e) { return e.Is(net::ErrCertificateVerification()); }},
      {"no common application protocol",
       [](Config&, Config& c, const Identity&) { c.tls.alpn = {"other/1"}; }, PeerAlert(120)},
      {"client's certificate callback refuses",
       [&](Config&, Config& c, const Identity&) { c.tls.verify_peer_certificate = refuse; },
       refused_here},
      {"client's connection callback refuses",
       [&](Config&, Config& c, const Identity&) { c.tls.verify_connection = refuse; },
       refused_here},
      {"server's connection callback refuses",
       [&](Config& sv, Config&, const Identity&) { sv.tls.verify_connection = refuse; },
       PeerAlert(42)},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    TearDown();
    SetUp();
    tc.change(server_config_, client_config_, stranger_id_);
    auto listener = server_.transport->Listen(server_config_);
    ASSERT_TRUE(listener);
    auto conn = client_.transport->Dial(ctx_, server_.socket->LocalAddr(), client_config_);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(tc.dial_error(conn.error())) << conn.error().Text();
    EXPECT_EQ(conn.error().Text().rfind("quic handshake: ", 0), 0u) << conn.error().Text();
    core::CancelFunc cancel;
    auto accepted = (*listener)->Accept(Within(150ms, &cancel));
    cancel();
    ExpectError(accepted ? core::Ok() : core::Fail(accepted.error()), core::ErrDeadlineExceeded());
    EXPECT_EQ(server_.transport->Stats().handshakes_failed, 1u);
  }
}

// The callbacks see the peer's one certificate, then the agreed connection state.
TEST_F(QuicTest, CallbacksSeeThePeer) {
  std::atomic<int> certs{0}, conns{0};
  for (Config* c : {&server_config_, &client_config_}) {
    c->tls.verify_peer_certificate = [&certs](const net::TLSConfig::RawCerts& raw) {
      certs++;
      return raw.size() == 1 ? core::Ok() : core::Fail("one certificate expected");
    };
    c->tls.verify_connection = [&conns](const net::TLSConnectionState& st) {
      conns++;
      return st.alpn == testing::kALPN && st.peer_certificates.size() == 1 ? core::Ok()
                                                                           : core::Fail("state");
    };
  }
  Linked l = MustLink();
  EXPECT_TRUE(l.server);
  EXPECT_EQ(certs.load(), 2);
  EXPECT_EQ(conns.load(), 2);
}

// Only the punched peer may connect: an Initial from elsewhere gets no answer at all, and the
// accept goes on waiting for the right one.
TEST_F(QuicTest, InitialFromAnotherAddressIgnored) {
  auto intruder = testing::NewEndpoint();
  ASSERT_TRUE(intruder);
  net::SockAddr allowed = client_.socket->LocalAddr();
  server_config_.admit = [allowed](const net::SockAddr& remote) -> core::Status {
    if (remote == allowed) return core::Ok();
    return core::Fail("unexpected direct connection address");
  };
  auto listener = server_.transport->Listen(server_config_);
  ASSERT_TRUE(listener);
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->Accept(ctx_); });

  core::CancelFunc cancel;
  auto refused = intruder->transport->Dial(Within(400ms, &cancel), server_.socket->LocalAddr(),
                                           client_config_);
  cancel();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(core::ErrDeadlineExceeded())) << refused.error().Text();
  EXPECT_EQ(intruder->transport->Stats().datagrams_received, 0u);
  EXPECT_GE(server_.transport->Stats().refused, 1u);
  EXPECT_EQ(accepted.wait_for(0s), std::future_status::timeout);

  auto conn = client_.transport->Dial(ctx_, server_.socket->LocalAddr(), client_config_);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto got = accepted.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)->RemoteAddr().address, allowed.String());
  (void)intruder->transport->Close();
  (void)intruder->socket->Close();
}

// Late probes of the punching step, noise and bait for Version Negotiation: dropped unanswered,
// the connection carries on.
TEST_F(QuicTest, DatagramsThatAreNotOursAreDropped) {
  Linked l = MustLink();
  auto junk = net::UDPConn::Listen("127.0.0.1:0");
  ASSERT_TRUE(junk);
  std::vector<uint8_t> probe(50, 0xab);
  probe[0] = 0x02;
  probe[1] = 'b';
  // A long header with a version nobody speaks, padded like an Initial.
  std::vector<uint8_t> unknown_version(1200, 0);
  const uint8_t head[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6,
                          7,    8,    8,    1,    2,    3, 4, 5, 6, 7, 8};
  std::copy(std::begin(head), std::end(head), unknown_version.begin());
  std::vector<uint8_t> empty_ish = {0x40};
  for (const auto* d : {&probe, &unknown_version, &empty_ish}) {
    ASSERT_TRUE(client_.socket->WriteTo(*d, server_.socket->LocalAddr()));
    ASSERT_TRUE(server_.socket->WriteTo(*d, client_.socket->LocalAddr()));
    ASSERT_TRUE((*junk)->WriteTo(*d, server_.socket->LocalAddr()));
  }
  (*junk)->SetReadDeadline(net::Clock::now() + 300ms);
  std::vector<uint8_t> buf(2048);
  auto answer = (*junk)->ReadFrom(buf);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(core::ErrTimeout()));

  ASSERT_TRUE(l.client_stream->Write(Bytes("still here")));
  std::vector<uint8_t> got(10);
  ASSERT_TRUE(net::ReadFull(*l.server_stream, got));
  EXPECT_EQ(std::string(got.begin(), got.end()), "still here");
  TransportStats st = server_.transport->Stats();
  EXPECT_GE(st.unsupported_version, 2u);
  EXPECT_GE(st.not_quic + st.unroutable, 4u);
  EXPECT_FALSE(l.client->Err());
  EXPECT_FALSE(l.server->Err());
  (void)(*junk)->Close();
}

// With the link blackholed, keep-alives go nowhere and both ends give up after the idle timeout;
// a quiet link that keeps sending keep-alives stays up past several idle timeouts.
TEST_F(QuicTest, IdleTimeoutAndKeepAlive) {
  const struct {
    const char* name;
    bool blackhole;
    std::chrono::milliseconds keep_alive;
    bool survives;
  } kCases[] = {
      {"keep-alive keeps a quiet link up", false, 150ms, true},
      {"no keep-alive: a quiet link ends", false, 0ms, false},
      {"blackhole: ends despite keep-alive", true, 150ms, false},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    TearDown();
    SetUp();
    server_config_.timings.keep_alive_period = client_config_.timings.keep_alive_period =
        tc.keep_alive;
    Linked l = MustLink();
    ASSERT_TRUE(l.client_stream);
    if (tc.blackhole) {
      client_.socket->SetImpairment(
          [](net::Direction, std::span<const uint8_t>, const net::SockAddr&) {
            return net::Impairment{true, {}};
          });
    }
    auto start = net::Clock::now();
    auto quiet = 3 * server_config_.timings.idle_timeout;
    if (tc.survives) {
      std::this_thread::sleep_for(quiet);
      EXPECT_FALSE(l.client->Err());
      EXPECT_FALSE(l.server->Err());
      ASSERT_TRUE(l.client_stream->Write(Bytes("ok")));
      std::vector<uint8_t> got(2);
      EXPECT_TRUE(net::ReadFull(*l.server_stream, got));
      continue;
    }
    for (auto& [conn, stream] :
         {std::pair{l.client, l.client_stream}, std::pair{l.server, l.server_stream}}) {
      uint8_t b;
      auto r = stream->Read({&b, 1});
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrIdleTimeout())) << r.error().Text();
      ASSERT_TRUE(conn->Err());
      EXPECT_TRUE(conn->Err()->Is(ErrIdleTimeout()));
      EXPECT_TRUE(conn->Done().Recv(ctx_).has_value());
    }
    auto took = net::Clock::now() - start;
    EXPECT_GE(took, server_config_.timings.idle_timeout - 50ms);
    EXPECT_LT(took, quiet);
  }
}

// Packets the server sends get lost; its loss detection sees them. Two ways to lose them: the
// socket's test hook drops every 10th (the loop then sends and reads one datagram at a time),
// and the kernel drops what overflows the client's tiny receive buffer (the loop's batched
// sends and reads, with segmentation offload, are what runs then).
TEST_F(QuicTest, LossStatisticsUnderInjectedLoss) {
  struct Case {
    const char* name;
    bool hook;
  };
  for (const Case& tc : {Case{"every 10th dropped by the hook", true},
                         Case{"kernel drops on a full receive buffer", false}}) {
    SCOPED_TRACE(tc.name);
    // Packets of the size a path through a network carries, many of them.
    Linked l = Relink(1452);
    ASSERT_TRUE(l.server_stream);
    EXPECT_EQ(l.server->GetStats().packets_lost, 0u);
    // The socket sends on (acknowledgements, the close) after the test body has returned, so the
    // counts live as long as the impairment does.
    struct Counts {
      std::atomic<uint64_t> outgoing{0}, dropped{0};
    };
    auto counts = std::make_shared<Counts>();
    uint32_t kernel_drops_before = 0;
    if (tc.hook) {
      server_.socket->SetImpairment(
          [counts](net::Direction dir, std::span<const uint8_t>, const net::SockAddr&) {
            if (dir != net::Direction::kOutgoing || ++counts->outgoing % 10 != 0) {
              return net::Impairment{};
            }
            counts->dropped++;
            return net::Impairment{true, {}};
          });
    } else {
      ASSERT_TRUE(client_.socket->SetReadBuffer(1));  // the kernel's minimum: a few datagrams
      kernel_drops_before = KernelDrops(*client_.socket);
    }
    const size_t kSize = kSanitized ? (1u << 20) : (4u << 20);
    std::vector<uint8_t> data(kSize, 0x5a);
    const auto dropped_now = [&]() -> uint64_t {
      return tc.hook ? counts->dropped.load() : KernelDrops(*client_.socket) - kernel_drops_before;
    };
    // Whether the kernel drops depends on the sender outrunning the reading loop, which a slow
    // (sanitized, loaded) run may not do at once: the transfer is repeated until it has.
    size_t sent_bytes = 0;
    for (int round = 0; round < 5 && (round == 0 || dropped_now() == 0); ++round) {
      auto writer = std::async(std::launch::async, [&]() -> core::Status {
        if (auto w = l.server_stream->Write(data); !w) return core::Fail(w.error());
        return core::Ok();
      });
      std::vector<uint8_t> got(kSize);
      ASSERT_TRUE(net::ReadFull(*l.client_stream, got));
      EXPECT_EQ(got, data);
      ASSERT_TRUE(writer.get());
      sent_bytes += kSize;
    }
    Stats st = l.server->GetStats();
    const uint64_t dropped = dropped_now();
    if (!tc.hook) {
      EXPECT_GT(dropped, 0u) << "the receive buffer never overflowed";
    }
    EXPECT_GE(st.packets_lost, dropped / 2) << "dropped " << dropped;
    EXPECT_LE(st.packets_lost, st.packets_sent);
    // Counted per packet, also for those that left in one offloaded train.
    EXPECT_GT(st.packets_sent, sent_bytes / 1500);
    EXPECT_LT(st.packets_sent, 3 * (sent_bytes / 1000 + dropped));
  }
}

// A short write on a quiet connection leaves from the writer's own thread while the loop
// sleeps; when that packet is lost, the loss timer must still fire on time. A loop left asleep
// until its old deadline would resend it only with the next keep-alive, seconds later.
TEST_F(QuicTest, LostShortWriteOnQuietLinkIsResentByLossTimer) {
  struct Case {
    const char* name;
    bool client_writes;
  };
  for (const Case& tc : {Case{"client writes", true}, Case{"server writes", false}}) {
    SCOPED_TRACE(tc.name);
    TearDown();
    SetUp();
    // The real keep-alive and idle times: a missed loss timer shows as a delay of seconds.
    server_config_.timings = client_config_.timings = Timings{};
    Linked l = MustLink();
    ASSERT_TRUE(l.server_stream);
    auto& writer = tc.client_writes ? l.client_stream : l.server_stream;
    auto& reader = tc.client_writes ? l.server_stream : l.client_stream;
    Endpoint& sender = tc.client_writes ? client_ : server_;
    // Both loops settle into their long sleep first.
    std::this_thread::sleep_for(100ms);
    auto dropped = std::make_shared<std::atomic<int>>(0);
    sender.socket->SetImpairment(
        [dropped](net::Direction dir, std::span<const uint8_t>, const net::SockAddr&) {
          net::Impairment verdict;
          if (dir == net::Direction::kOutgoing && dropped->fetch_add(1) == 0) verdict.drop = true;
          return verdict;
        });
    auto start = net::Clock::now();
    ASSERT_TRUE(AsStatus(writer->Write(Bytes("ping"))));
    reader->SetReadDeadline(net::Clock::now() + 5s);
    std::vector<uint8_t> got(4);
    ASSERT_TRUE(net::ReadFull(*reader, got));
    auto took = net::Clock::now() - start;
    EXPECT_EQ(std::string(got.begin(), got.end()), "ping");
    EXPECT_GE(dropped->load(), 2) << "the first datagram was not the one dropped";
    EXPECT_LT(took, 1s) << "resent only after "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
    sender.socket->SetImpairment(nullptr);
  }
}

// A path on this host carries large datagrams from the start; a cap holds them to a network's
// size. Counted on the sending side of a 4 MiB transfer.
TEST_F(QuicTest, PacketSizeFollowsThePathAndTheCap) {
  struct Case {
    const char* name;
    size_t cap;
    size_t min_packets, max_packets;
  };
  constexpr size_t kSize = 4 << 20;
  for (const Case& tc : {Case{"this host, no cap", 0, kSize / (16 << 10), kSize / 8192},
                         Case{"capped to 1452", 1452, kSize / 1452, 2 * (kSize / 1200)}}) {
    SCOPED_TRACE(tc.name);
    Linked l = Relink(tc.cap);
    ASSERT_TRUE(l.server_stream);
    std::vector<uint8_t> data(kSize, 0x3c);
    auto writer = std::async(std::launch::async, [&] { return l.client_stream->Write(data); });
    std::vector<uint8_t> got(kSize);
    ASSERT_TRUE(net::ReadFull(*l.server_stream, got));
    ASSERT_TRUE(writer.get());
    EXPECT_EQ(got, data);
    uint64_t sent = l.client->GetStats().packets_sent;
    EXPECT_GE(sent, tc.min_packets);
    EXPECT_LE(sent, tc.max_packets);
  }
}

// Closing with an application error code reaches the peer with its code and reason.
TEST_F(QuicTest, CloseWithApplicationError) {
  Linked l = MustLink();
  ASSERT_TRUE(l.client);
  ASSERT_TRUE(l.client->CloseWithError(7, "bye"));
  ExpectError(l.client->CloseWithError(7, "bye"), core::ErrClosed());
  uint8_t b;
  ExpectError(AsStatus(l.client_stream->Read({&b, 1})), core::ErrClosed());
  auto r = l.server_stream->Read({&b, 1});
  ASSERT_FALSE(r);
  const CloseError* ce = r.error().As<CloseError>();
  ASSERT_NE(ce, nullptr) << r.error().Text();
  EXPECT_TRUE(ce->remote);
  EXPECT_TRUE(ce->application);
  EXPECT_EQ(ce->code, 7u);
  EXPECT_EQ(ce->reason, "bye");
  EXPECT_EQ(r.error().Text(), "quic: peer closed the connection: application error 0x7 (bye)");
  EXPECT_TRUE(l.server->Done().Recv(ctx_).has_value());
}

// Deadlines, Close that wakes, CloseWrite as FIN: the Conn contract on a stream.
TEST_F(QuicTest, StreamKeepsTheConnContract) {
  Linked l = SmallBuffersLink();
  ASSERT_TRUE(l.client_stream);
  auto& a = l.client_stream;
  auto& b = l.server_stream;
  std::vector<uint8_t> big(4 << 20, 'w');
  uint8_t buf[8];

  // A read deadline moved while the read blocks.
  auto blocked = std::async(std::launch::async, [&] { return AsStatus(a->Read(buf)); });
  ASSERT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  a->SetReadDeadline(net::Clock::now() + 20ms);
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  ExpectError(blocked.get(), core::ErrTimeout());
  ExpectError(AsStatus(a->Read(buf)), core::ErrTimeout());
  a->SetReadDeadline(std::nullopt);

  // A write blocked by flow control, then by its deadline.
  auto writing = std::async(std::launch::async, [&] { return AsStatus(a->Write(big)); });
  ASSERT_EQ(writing.wait_for(100ms), std::future_status::timeout);
  a->SetWriteDeadline(net::Clock::now() + 20ms);
  ASSERT_EQ(writing.wait_for(5s), std::future_status::ready);
  ExpectError(writing.get(), core::ErrTimeout());
  a->SetWriteDeadline(std::nullopt);

  // CloseWrite: the peer reads what was written (the partial write above included), then EOF;
  // this side still reads.
  ASSERT_TRUE(a->CloseWrite());
  ASSERT_FALSE(a->Write(Bytes("x")));
  std::vector<uint8_t> sink(64 << 10);
  core::Status end = core::Ok();
  for (;;) {
    auto n = b->Read(sink);
    if (!n) {
      end = core::Fail(n.error());
      break;
    }
  }
  ExpectError(end, core::ErrEOF());
  ASSERT_TRUE(b->Write(Bytes("back")));
  std::vector<uint8_t> got(4);
  ASSERT_TRUE(net::ReadFull(*a, got));
  EXPECT_EQ(std::string(got.begin(), got.end()), "back");

  // Close wakes a blocked read; everything after reports ErrClosed.
  auto reading = std::async(std::launch::async, [&] { return AsStatus(a->Read(buf)); });
  ASSERT_EQ(reading.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(a->Close());
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  ExpectError(reading.get(), core::ErrClosed());
  ExpectError(AsStatus(a->Write(Bytes("x"))), core::ErrClosed());
  ExpectError(a->Close(), core::ErrClosed());

  // That Close asked the peer to stop sending: its writes fail once that has arrived.
  core::Status w = core::Ok();
  for (int i = 0; i < 400 && w; ++i) {
    w = AsStatus(b->Write(Bytes("more")));
    if (w) std::this_thread::sleep_for(5ms);
  }
  ExpectError(w, ErrStreamStopped());
}

// TryWrite on a stream: it takes bytes without waiting while the send buffer has room, keeps
// what does not fit for the next Write or Flush, takes nothing while bytes are unsent or another
// write is under way, and every byte arrives once, in order.
TEST_F(QuicTest, StreamTryWriteNeverWaitsAndKeepsTheOrder) {
  Linked l = SmallBuffersLink();
  ASSERT_TRUE(l.client_stream);
  auto& a = l.client_stream;
  auto& b = l.server_stream;
  auto probe = a->TryWrite({});
  ASSERT_TRUE(probe) << probe.error().Text();
  EXPECT_TRUE(*probe) << "an idle stream takes bytes now";

  // Twice: the unsent bytes sent by Flush, then by the next Write itself.
  for (bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "flush" : "write");
    std::vector<uint8_t> sent;
    std::vector<uint8_t> chunk(24 << 10);
    const auto start = net::Clock::now();
    for (int i = 0; i < 64 && !a->Unsent(); ++i) {
      for (size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<uint8_t>(i * 7 + j / 1024);
      auto taken = a->TryWrite(chunk);
      ASSERT_TRUE(taken) << taken.error().Text();
      ASSERT_TRUE(*taken) << "a stream with nothing unsent takes all";
      sent.insert(sent.end(), chunk.begin(), chunk.end());
    }
    EXPECT_LT(net::Clock::now() - start, 5s) << "TryWrite waited";
    ASSERT_TRUE(a->Unsent()) << "the send buffer never filled";
    auto refused = a->TryWrite(Bytes("y"));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused) << "nothing more is taken while bytes are unsent";

    auto reader = std::async(std::launch::async, [&] {
      std::vector<uint8_t> got(sent.size() + 4);
      auto st = net::ReadFull(*b, got);
      return std::make_pair(st.has_value(), got);
    });
    if (flush) {
      ASSERT_TRUE(a->Flush());
      EXPECT_FALSE(a->Unsent());
    }
    ASSERT_TRUE(a->Write(Bytes("tail")));
    EXPECT_FALSE(a->Unsent());
    auto [ok, got] = reader.get();
    ASSERT_TRUE(ok);
    ASSERT_TRUE(std::equal(sent.begin(), sent.end(), got.begin())) << "bytes lost or reordered";
    EXPECT_EQ(std::string(got.end() - 4, got.end()), "tail");
  }

  // A Write blocked on a full buffer: a TryWrite meanwhile takes nothing, not even a probe's yes.
  std::vector<uint8_t> big(1 << 20, 'w');
  auto writing = std::async(std::launch::async, [&] { return AsStatus(a->Write(big)); });
  ASSERT_EQ(writing.wait_for(100ms), std::future_status::timeout);
  auto meanwhile = a->TryWrite(Bytes("z"));
  ASSERT_TRUE(meanwhile);
  EXPECT_FALSE(*meanwhile);
  EXPECT_FALSE(a->Unsent());
  std::vector<uint8_t> sink(big.size());
  ASSERT_TRUE(net::ReadFull(*b, sink));
  EXPECT_TRUE(writing.get());
  EXPECT_EQ(sink, big);

  // After Close, or once the write side is closed, TryWrite fails as Write does.
  ASSERT_TRUE(a->CloseWrite());
  auto after = a->TryWrite(Bytes("x"));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(core::ErrClosed())) << after.error().Text();
}

// Readable tells of bytes that arrived and wait to be read, so that a reader can gather what
// came together before it acts on it.
TEST_F(QuicTest, StreamReadableTellsOfInputAlreadyHere) {
  Linked l = MustLink();
  ASSERT_TRUE(l.client_stream);
  auto& a = l.client_stream;
  auto& b = l.server_stream;
  EXPECT_FALSE(b->Readable()) << "nothing was sent";
  ASSERT_TRUE(a->Write(Bytes("0123456789")));
  std::vector<uint8_t> head(4);
  ASSERT_TRUE(net::ReadFull(*b, head));
  EXPECT_TRUE(b->Readable()) << "six bytes came with the first four";
  std::vector<uint8_t> rest(6);
  ASSERT_TRUE(net::ReadFull(*b, rest));
  EXPECT_EQ(std::string(rest.begin(), rest.end()), "456789");
  EXPECT_FALSE(b->Readable()) << "everything was read";
  ASSERT_TRUE(a->Write(Bytes("x")));
  for (int i = 0; i < 500 && !b->Readable(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(b->Readable()) << "a byte that arrived while nobody read";
  ASSERT_TRUE(b->Close());
  EXPECT_FALSE(b->Readable()) << "a closed stream reads nothing";
}

// The limits on incoming streams: a slot comes back once a stream is over on both ends.
TEST_F(QuicTest, IncomingStreamLimits) {
  server_config_.max_incoming_streams = 1;
  server_config_.max_incoming_uni_streams = 0;
  Linked l = MustLink();
  ASSERT_TRUE(l.client);
  core::CancelFunc cancel;
  auto second = l.client->OpenStream(Within(150ms, &cancel));
  cancel();
  ExpectError(second ? core::Ok() : core::Fail(second.error()), core::ErrDeadlineExceeded());
  auto uni = l.client->OpenUniStream(Within(100ms, &cancel));
  cancel();
  ExpectError(uni ? core::Ok() : core::Fail(uni.error()), core::ErrDeadlineExceeded());

  auto opened = std::async(std::launch::async, [&] { return l.client->OpenStream(ctx_); });
  ASSERT_EQ(opened.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(l.client_stream->Close());
  uint8_t b;
  ExpectError(AsStatus(l.server_stream->Read({&b, 1})), core::ErrEOF());
  ASSERT_TRUE(l.server_stream->Close());
  auto next = opened.get();
  ASSERT_TRUE(next) << next.error().Text();
  ASSERT_TRUE((*next)->Write(Bytes("n")));
  auto accepted = l.server->AcceptStream(ctx_);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ((*accepted)->ID(), (*next)->ID());
}

// Settings QUIC cannot honour fail before anything is sent.
TEST_F(QuicTest, UnusableSettingsRefused) {
  const struct {
    const char* name;
    bool server;
    std::function<void(Config&)> change;
    const char* text;
  } kCases[] = {
      {"no ALPN", false, [](Config& c) { c.tls.alpn.clear(); }, "application protocol"},
      {"TLS 1.2 at most", true, [](Config& c) { c.tls.max_version = net::TLSVersion::kTLS12; },
       "TLS 1.3"},
      {"server without certificate", true, [](Config& c) { c.tls.certificates.clear(); },
       "certificate"},
      {"client without server name", false, [](Config& c) { c.tls.server_name.clear(); },
       "server name"},
      {"zero idle timeout", false, [](Config& c) { c.timings.idle_timeout = 0ms; }, "idle"},
      {"window above its maximum", true,
       [](Config& c) { c.stream_receive_window = c.max_stream_receive_window + 1; }, "window"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    Config c = tc.server ? server_config_ : client_config_;
    tc.change(c);
    core::Status st = core::Ok();
    if (tc.server) {
      auto l = server_.transport->Listen(c);
      if (!l) st = core::Fail(l.error());
    } else {
      auto conn = client_.transport->Dial(ctx_, server_.socket->LocalAddr(), c);
      if (!conn) st = core::Fail(conn.error());
    }
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find(tc.text), std::string::npos) << st.error().Text();
  }
  EXPECT_EQ(server_.transport->Stats().datagrams_received, 0u);
}

// A server that never answers: the handshake timeout ends the dial.
TEST_F(QuicTest, HandshakeTimeout) {
  auto silent = net::UDPConn::Listen("127.0.0.1:0");
  ASSERT_TRUE(silent);
  client_config_.timings.handshake_timeout = 300ms;
  auto start = net::Clock::now();
  auto conn = client_.transport->Dial(ctx_, (*silent)->LocalAddr(), client_config_);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(ErrHandshakeTimeout())) << conn.error().Text();
  EXPECT_LT(net::Clock::now() - start, 3s);
  (void)(*silent)->Close();
}

// The handshake timeout counts quiet time, not the handshake's length. Every datagram between
// the two ends is held back a third of the timeout, and the server's certificate is too large
// for what a server may send before the client has proved its address, so the client's TLS
// handshake needs two round trips and the whole handshake three: longer than the timeout, while
// no wait for the peer comes near it. A peer that falls silent part-way fails the handshake one
// timeout after its last datagram.
TEST_F(QuicTest, HandshakeTimeoutCountsOnlyQuietTime) {
  constexpr auto kHandshake = 1200ms;
  constexpr auto kDelay = kHandshake / 3;
  const struct {
    const char* name;
    size_t delivered;  // datagrams from the server that reach the client; the rest are dropped
  } kCases[] = {
      {"slow but live peer", SIZE_MAX},
      {"peer falls silent after its first datagram", 1},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    TearDown();
    SetUp();
    auto bulky = testing::NewIdentity(200);
    ASSERT_TRUE(bulky);
    ASSERT_GT(bulky->issued.cert_der.size(), 4000u);
    server_config_ = testing::PinnedConfig(*bulky, client_id_, true);
    client_config_ = testing::PinnedConfig(client_id_, *bulky, false);
    for (Config* c : {&server_config_, &client_config_}) {
      c->timings.handshake_timeout = kHandshake;
      c->timings.idle_timeout = 8s;  // far from the handshake's figures
      // A flight spread over datagrams of a network's size (on this host they would be larger).
      c->max_udp_payload = 1452;
    }
    // Shared with the hook, which the socket keeps until TearDown.
    struct Relay {
      std::mutex mu;
      size_t incoming = 0;
      std::optional<net::Clock::time_point> last_arrival;
    };
    auto relay = std::make_shared<Relay>();
    client_.socket->SetImpairment(
        [relay, delivered = tc.delivered, delay = kDelay](
            net::Direction dir, std::span<const uint8_t>, const net::SockAddr&) {
          if (dir == net::Direction::kOutgoing) return net::Impairment{false, delay};
          std::lock_guard lock(relay->mu);
          if (++relay->incoming > delivered) return net::Impairment{true, {}};
          relay->last_arrival = net::Clock::now() + delay;
          return net::Impairment{false, delay};
        });
    auto listener = server_.transport->Listen(server_config_);
    ASSERT_TRUE(listener);
    auto accepted = std::async(std::launch::async, [&] { return (*listener)->Accept(ctx_); });

    const auto start = net::Clock::now();
    auto conn = client_.transport->Dial(ctx_, server_.socket->LocalAddr(), client_config_);
    const auto took = net::Clock::now() - start;
    if (tc.delivered == SIZE_MAX) {
      EXPECT_TRUE(conn) << conn.error().Text();
      EXPECT_GT(took, 2 * kHandshake);  // else the case shows nothing
      auto got = accepted.get();
      EXPECT_TRUE(got) << got.error().Text();
      continue;
    }
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().Is(ErrHandshakeTimeout())) << conn.error().Text();
    std::optional<net::Clock::time_point> last;
    {
      std::lock_guard lock(relay->mu);
      last = relay->last_arrival;
    }
    ASSERT_TRUE(last);
    EXPECT_GE(net::Clock::now() - *last, kHandshake - 50ms);
    EXPECT_LT(took, 5s);
    (void)(*listener)->Close();
    auto got = accepted.get();
    EXPECT_FALSE(got);
  }
}

// A connection ended while a long write is under way: packets built before the end may still
// wait to be protected and sent on other threads when the library lets go of the keys. Both
// ends fail cleanly.
TEST_F(QuicTest, EndedDuringBulkTransfer) {
  struct Case {
    const char* name;
    bool close_transport;  // else the writing side closes the connection
  };
  for (const Case& tc : {Case{"connection closed", false}, Case{"transport closed", true}}) {
    SCOPED_TRACE(tc.name);
    Linked l = Relink(1452);
    ASSERT_TRUE(l.client_stream);
    std::vector<uint8_t> data(16 << 20, 0x6b);
    auto writer = std::async(std::launch::async, [&] { return l.client_stream->Write(data); });
    // Ends it once the transfer runs at full speed.
    std::vector<uint8_t> got(256 << 10);
    ASSERT_TRUE(net::ReadFull(*l.server_stream, got));
    EXPECT_EQ(got, std::vector<uint8_t>(got.size(), 0x6b));
    if (tc.close_transport) {
      ASSERT_TRUE(client_.transport->Close());
    } else {
      ASSERT_TRUE(l.client->CloseWithError(9, "enough"));
    }
    auto w = writer.get();
    ASSERT_FALSE(w) << "wrote all " << *w << " bytes";
    // The reader takes what arrived, then sees the end.
    l.server_stream->SetReadDeadline(net::Clock::now() + 5s);
    core::Status read = core::Ok();
    while (read) read = AsStatus(l.server_stream->Read(got));
    EXPECT_FALSE(read.error().Is(core::ErrTimeout())) << read.error().Text();
  }
}

// Closing the transport ends its connections and what waits on them; the socket stays usable.
TEST_F(QuicTest, TransportCloseEndsEverythingButTheSocket) {
  Linked l = MustLink();
  ASSERT_TRUE(l.server);
  uint8_t b;
  auto reading = std::async(std::launch::async, [&] {
    return AsStatus(l.server_stream->Read({&b, 1}));
  });
  auto accepting = std::async(std::launch::async, [&] { return l.listener->Accept(ctx_); });
  auto streams = std::async(std::launch::async, [&] { return l.server->AcceptStream(ctx_); });
  ASSERT_EQ(reading.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(server_.transport->Close());
  ExpectError(server_.transport->Close(), core::ErrClosed());
  ExpectError(reading.get(), core::ErrClosed());
  auto a = accepting.get();
  ExpectError(a ? core::Ok() : core::Fail(a.error()), core::ErrClosed());
  auto s = streams.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrTransportClosed()));
  // The peer hears of it at once (application error 0), not after its idle timeout.
  auto r = l.client_stream->Read({&b, 1});
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<CloseError>(), nullptr) << r.error().Text();
  EXPECT_EQ(r.error().As<CloseError>()->code, 0u);

  // The socket is the caller's again, without a read deadline left behind.
  ASSERT_TRUE(client_.socket->WriteTo(Bytes("raw"), server_.socket->LocalAddr()));
  std::vector<uint8_t> buf(16);
  auto got = server_.socket->ReadFrom(buf);
  ASSERT_TRUE(got) << got.error().Text();
}

}  // namespace
}  // namespace movra::quic
