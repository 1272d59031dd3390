/*
 * Runs TLSConn, DialTLS and TLSListener over in-memory pipes and loopback TCP, and against an
 * openssl s_server process. Handshake cases go through one helper that puts the server on a second
 * thread, runs the client on the caller's and hands back both results with both connections.
 * Streaming cases take a finished pair from testing::TLSPair and move data in both directions from
 * several threads at once. Certificates and base configs come from the shared Fixture(), so a test
 * copies a config before changing it.
 */
#include "net/tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/addr.h"
#include "net/io.h"
#include "net/pairs_for_test.h"
#include "net/pipe.h"
#include "net/resolver.h"
#include "net/tcp.h"

// ChildProcess passes this to posix_spawnp, so a child gets this process's environment.
extern char** environ;

namespace movra::net {
namespace {

using namespace std::chrono_literals;
using testing::ConnPair;
using testing::Fixture;
using testing::TLSFixture;

TLSCertificate Cert(const testca::Issued& issued) {
  auto c = TLSCertificate::FromPEM(issued.chain_pem, issued.key_pem);
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return *c;
}

// Puts the two ends of Pipe in the form that testing::TLSPair takes as its transport.
ConnPair PipePair() {
  auto [a, b] = Pipe();
  return {a, b};
}

// Both handshakes over an in-memory pipe; returns the client's and the server's results.
struct Outcome {
  core::Status client;
  core::Status server;
  // Null when the client could not be created; server is Ok in that case too, so look at client
  // before using these.
  std::shared_ptr<TLSConn> c, s;
};
Outcome Handshake(const TLSConfig& client, const TLSConfig& server,
                  std::string_view server_name = {}) {
  auto [a, b] = BufferedPipe(1 << 16);
  Outcome o{core::Ok(), core::Ok(), nullptr, nullptr};
  auto c = TLSConn::Client(a, client, server_name);
  auto s = TLSConn::Server(b, server);
  // A client that cannot be created is a result for the test to judge; a server that cannot be
  // created fails the test right here.
  if (!c) return {core::Fail(c.error()), core::Ok(), nullptr, nullptr};
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  o.c = *c;
  o.s = *s;
  // Each side waits for the other's messages, so the server needs its own thread. The lambda holds
  // its own reference to the connection.
  auto server_side = std::async(std::launch::async,
                                [s = o.s] { return s->Handshake(core::Context::Background()); });
  o.client = o.c->Handshake(core::Context::Background());
  if (!o.client) (void)o.c->Abort();  // a failed client must not leave the server waiting
  // Waits for the server's thread, so no handshake is still running when the caller looks at the
  // connections.
  o.server = server_side.get();
  return o;
}

TEST(TLSTest, NegotiatesVersionALPNAndShowsTheChains) {
  const TLSFixture& f = Fixture();
  struct Case {
    const char* name;
    // Unset leaves the client without a cap and the rows expect TLS 1.3; a cap at TLS 1.2 brings
    // the result down to it.
    std::optional<TLSVersion> client_max;
    std::vector<std::string> client_alpn, server_alpn;
    TLSVersion want_version;
    std::string want_alpn;
  };
  // In the third row both sides list the same two protocols in opposite orders, and the expected
  // movra-device/1 is the server's first, so the server's order decides. In the fourth the client
  // offers none, which gives an empty protocol and no failure.
  const Case cases[] = {
      {"defaults", std::nullopt, {}, {}, TLSVersion::kTLS13, ""},
      {"tls12", TLSVersion::kTLS12, {}, {}, TLSVersion::kTLS12, ""},
      {"server preference",
       std::nullopt,
       {"b", "movra-device/1"},
       {"movra-device/1", "b"},
       TLSVersion::kTLS13,
       "movra-device/1"},
      {"client without alpn", std::nullopt, {}, {"movra-device/1"}, TLSVersion::kTLS13, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSConfig client = f.client_config;
    client.max_version = c.client_max;
    client.alpn = c.client_alpn;
    TLSConfig server = f.server_config;
    server.alpn = c.server_alpn;
    auto o = Handshake(client, server);
    ASSERT_TRUE(o.client.has_value()) << o.client.error().Text();
    ASSERT_TRUE(o.server.has_value()) << o.server.error().Text();
    for (const auto& conn : {o.c, o.s}) {
      EXPECT_EQ(conn->Version(), c.want_version);
      EXPECT_EQ(conn->NegotiatedProtocol(), c.want_alpn);
    }
    // The client sees what the server sent: its leaf, then the CA.
    auto chain = o.c->PeerCertificates();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], f.server.cert_der);
    EXPECT_TRUE(o.s->PeerCertificates().empty());
    // Handshake got no name here, so the one that reached the server as SNI comes from the
    // client's config.
    EXPECT_EQ(o.s->State().server_name, "movra.test");
  }
  // No protocol in common: refused.
  TLSConfig client = f.client_config;
  // Unlike the row without client ALPN, the client does offer a protocol, and the server's list
  // lacks it. Both ends must fail rather than go on without one.
  client.alpn = {"h2"};
  TLSConfig server = f.server_config;
  server.alpn = {"movra-device/1"};
  auto o = Handshake(client, server);
  EXPECT_FALSE(o.client.has_value());
  EXPECT_FALSE(o.server.has_value());
}

// A failed chain or name check keeps its identity through any number of wrappings.
TEST(TLSTest, VerificationFailuresAreClassified) {
  const TLSFixture& f = Fixture();
  auto other_ca = testca::CA::Create("Other CA");
  ASSERT_TRUE(other_ca.has_value());
  testca::LeafOptions name_opts;
  // Both extra leaves carry the right name, so the foreign one can fail on its issuer alone and
  // the expired one on its dates alone.
  name_opts.dns_names = {"movra.test"};
  auto foreign = other_ca->Issue(name_opts);
  testca::LeafOptions expired_opts = name_opts;
  // The validity ended a full day ago, so small clock differences cannot turn the certificate
  // valid.
  expired_opts.not_before = -48h;
  expired_opts.not_after = -24h;
  auto expired = f.ca.Issue(expired_opts);
  ASSERT_TRUE(foreign && expired);

  struct Case {
    const char* name;
    testca::Issued server_cert;
    std::string server_name;
  };
  // The fixture's own certificate is good for movra.test, so its three rows fail on the name
  // alone. The last name starts with movra.test, which a comparison by prefix would accept.
  const Case cases[] = {
      {"unknown authority", *foreign, "movra.test"},
      {"wrong name", f.server, "other.test"},
      {"expired", *expired, "movra.test"},
      {"wrong IP", f.server, "127.0.0.2"},
      {"partial wildcard", f.server, "movra.test.evil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSConfig server;
    server.certificates = {Cert(c.server_cert)};
    auto o = Handshake(f.client_config, server, c.server_name);
    ASSERT_FALSE(o.client.has_value());
    // Two layers, as callers further up would add them. Is must still find the class of the
    // failure and As the typed error through both.
    core::Error wrapped =
        core::Error::Wrap("dial relay", core::Error::Wrap("connect", o.client.error()));
    EXPECT_TRUE(wrapped.Is(ErrCertificateVerification())) << wrapped.Text();
    EXPECT_NE(wrapped.Text().find("certificate verification failed"), std::string::npos);
    EXPECT_NE(wrapped.As<CertificateVerificationError>(), nullptr);
    // The server's handshake is not done until the client's last message arrives, so a client that
    // refuses the certificate makes the server fail too.
    EXPECT_FALSE(o.server.has_value()) << "the server hears the refusal";

    // Skipping verification accepts the same peer; a copy WithVerification refuses it again
    // and leaves the original as it was.
    TLSConfig skip = f.client_config;
    skip.insecure_skip_verify = true;
    EXPECT_TRUE(Handshake(skip, server, c.server_name).client.has_value());
    TLSConfig strict = skip.WithVerification();
    EXPECT_TRUE(skip.insecure_skip_verify);
    auto again = Handshake(strict, server, c.server_name);
    ASSERT_FALSE(again.client.has_value());
    EXPECT_TRUE(again.client.error().Is(ErrCertificateVerification()));
  }
}

// SNI carries host names and no IP addresses. The client must check an IP literal against the
// certificate by itself, while the server sees an empty name.
TEST(TLSTest, IPLiteralsAreCheckedAsIPsWithoutSNI) {
  const TLSFixture& f = Fixture();
  auto o = Handshake(f.client_config, f.server_config, "127.0.0.1");
  ASSERT_TRUE(o.client.has_value()) << o.client.error().Text();
  EXPECT_EQ(o.s->State().server_name, "") << "no SNI for an IP address";
  // The client's state keeps the name it checked although that name was not sent, so the two ends
  // differ here.
  EXPECT_EQ(o.c->State().server_name, "127.0.0.1");
  auto v6 = Handshake(f.client_config, f.server_config, "::1");
  EXPECT_TRUE(v6.client.has_value()) << v6.client.error().Text();
}

TEST(TLSTest, ControlBytesInTheNameAreRefusedBeforeAnything) {
  const TLSFixture& f = Fixture();
  auto [a, b] = Pipe();
  // The explicit length keeps what follows the NUL: 10 bytes of movra.test, the NUL and 5 bytes of
  // .evil make 16. Without it the string would end at the NUL and be the valid movra.test.
  for (std::string name : {std::string("movra.test\0.evil", 16), std::string("movra\n.test")}) {
    auto c = TLSConn::Client(a, f.client_config, name);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().Is(ErrInvalidHost()));
  }
  auto resolver = std::make_shared<StaticResolver>();
  TLSConfig named = f.client_config;
  named.server_name = "";
  // With no name in the config, the name has to come from the address, which carries the NUL this
  // time (14 bytes with the port).
  auto d = DialTLS(core::Context::Background(), std::string("evil\0.test:443", 14), named,
                   Dialer{resolver});
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().Is(ErrInvalidHost()));
  // No lookup means that the name was refused before the resolver was asked.
  EXPECT_EQ(resolver->Lookups(), 0);
}

TEST(TLSTest, CallbacksMayRefuseThePeer) {
  const TLSFixture& f = Fixture();
  // The callback returns this error and the test looks for it in the handshake's result, which
  // shows that the callback's own reason comes through.
  static const core::Error kPinMismatch = core::Error::New("peer key is not the pinned one");
  std::vector<std::vector<uint8_t>> seen;
  TLSConfig client = f.client_config;
  client.verify_peer_certificate = [&](const TLSConfig::RawCerts& raw) -> core::Status {
    seen = raw;
    return core::Fail(kPinMismatch);
  };
  auto o = Handshake(client, f.server_config);
  ASSERT_FALSE(o.client.has_value());
  EXPECT_TRUE(o.client.error().Is(kPinMismatch)) << o.client.error().Text();
  // The chain itself is good. A refusal by the callback must stay distinct from a failed chain or
  // name check.
  EXPECT_FALSE(o.client.error().Is(ErrCertificateVerification()));
  // The callback gets the certificates as the server sent them, the leaf first and then the CA.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], f.server.cert_der);

  TLSConfig checked = f.client_config;
  checked.alpn = {"movra-device/1"};
  // This callback sees the negotiated state, so it can judge the protocol, which the raw
  // certificates do not show.
  checked.verify_connection = [](const TLSConnectionState& st) -> core::Status {
    if (st.alpn != "movra-device/1") return core::Fail("invalid device TLS peer");
    return core::Ok();
  };
  auto refused = Handshake(checked, f.server_config);  // the server offers no ALPN
  ASSERT_FALSE(refused.client.has_value());
  EXPECT_NE(refused.client.error().Text().find("invalid device TLS peer"), std::string::npos);
  TLSConfig server = f.server_config;
  server.alpn = {"movra-device/1"};
  // The same client config passes once the server shares the protocol, so the refusal above hung
  // on ALPN alone.
  EXPECT_TRUE(Handshake(checked, server).client.has_value());
}

TEST(TLSTest, ClientCertificates) {
  const TLSFixture& f = Fixture();
  testca::LeafOptions self_opts;
  self_opts.key = testca::KeyKind::kEd25519;
  auto self_signed = testca::SelfSigned(self_opts);
  ASSERT_TRUE(self_signed.has_value());
  struct Case {
    const char* name;
    ClientAuth auth;
    std::optional<testca::Issued> client_cert;
    bool ok;
    // Read only when ok is false. A missing certificate fails the handshake but is not a
    // verification failure; one from a foreign issuer is.
    bool verification_error;
  };
  // The same self-signed certificate is refused under kRequireAndVerify and accepted under
  // kRequireAny, which wants a certificate but does not check its chain. Under kVerifyIfGiven a
  // client may come without one.
  const Case cases[] = {
      {"verified", ClientAuth::kRequireAndVerify, f.client, true, false},
      {"missing", ClientAuth::kRequireAndVerify, std::nullopt, false, false},
      {"foreign", ClientAuth::kRequireAndVerify, *self_signed, false, true},
      {"any (pinned by callbacks)", ClientAuth::kRequireAny, *self_signed, true, false},
      {"optional, none", ClientAuth::kVerifyIfGiven, std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSConfig client = f.client_config;
    if (c.client_cert) client.certificates = {Cert(*c.client_cert)};
    TLSConfig server = f.server_config;
    server.client_auth = c.auth;
    server.client_ca_pems = {f.ca.CertPEM()};
    auto o = Handshake(client, server);
    // The server's result counts here, because a TLS 1.3 client can finish its handshake before
    // the server has judged its certificate. The assertion must stop the test on a mismatch: what
    // follows reads either the error or the connection, depending on c.ok.
    ASSERT_EQ(o.server.has_value(), c.ok) << (o.server ? "" : o.server.error().Text());
    if (!c.ok) {
      EXPECT_EQ(o.server.error().Is(ErrCertificateVerification()), c.verification_error);
      continue;
    }
    auto peer = o.s->PeerCertificates();
    if (c.client_cert) {
      ASSERT_FALSE(peer.empty());
      EXPECT_EQ(peer[0], c.client_cert->cert_der);
    } else {
      EXPECT_TRUE(peer.empty());
    }
  }
}

// Key updates asked for by both sides while both directions stream: nothing is lost and no
// reader waits on its own write side.
TEST(TLSTest, KeyUpdatesDuringFullDuplexTraffic) {
  auto pair = testing::TLSPair(PipePair());
  ASSERT_TRUE(pair.has_value()) << pair.error().Text();
  // KeyUpdate needs the concrete type, and TLSPair builds both ends as TLSConn. The plain pointers
  // stay valid because pair outlives the futures below, whose destructors wait for their threads.
  auto* a = static_cast<TLSConn*>(pair->a.get());
  auto* b = static_cast<TLSConn*>(pair->b.get());
  // 3,000,000 bytes each way. A chunk is smaller than the 16384 bytes a TLS record can carry.
  constexpr size_t kChunk = 10000, kChunks = 300;
  auto pump = [&](TLSConn* c, uint8_t salt) {
    std::vector<uint8_t> chunk(kChunk);
    for (size_t i = 0; i < kChunks; ++i) {
      // The whole chunk holds its number plus the salt, modulo 256: with salt 1, chunk 0 is all 1
      // and chunk 299 is all 44. A lost or swapped chunk, or data from the other direction,
      // therefore shows in drain.
      std::fill(chunk.begin(), chunk.end(), static_cast<uint8_t>(i + salt));
      if (!c->Write(chunk)) return false;
      // True at i = 25, 75 and so on up to 275, six times per side, with traffic before and after
      // each update. Asking the peer makes it update its own sending key too, while its writer is
      // busy.
      if (i % 50 == 25 && !c->KeyUpdate(/*request_peer=*/true)) return false;
    }
    return true;
  };
  auto drain = [&](TLSConn* c, uint8_t salt) {
    std::vector<uint8_t> chunk(kChunk);
    for (size_t i = 0; i < kChunks; ++i) {
      if (!ReadFull(*c, chunk)) return false;
      // Checks the full chunk, so even one wrong byte fails.
      if (std::count(chunk.begin(), chunk.end(), static_cast<uint8_t>(i + salt)) !=
          static_cast<long>(kChunk))
        return false;
    }
    return true;
  };
  // Four loops run at once, the last on this thread. A reader gets the salt of the opposite
  // writer: b expects 1 from a, and a expects 2 from b.
  auto w1 = std::async(std::launch::async, pump, a, 1);
  auto w2 = std::async(std::launch::async, pump, b, 2);
  auto r1 = std::async(std::launch::async, drain, b, 1);
  EXPECT_TRUE(drain(a, 2));
  EXPECT_TRUE(r1.get());
  EXPECT_TRUE(w1.get());
  EXPECT_TRUE(w2.get());
}

// Close hands the peer a close_notify alert; Abort ends the stream without one. TLS 1.2 keeps
// the alert's record type visible on the wire.
TEST(TLSTest, CloseSendsCloseNotifyAbortDoesNot) {
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort" : "close");
    TLSConfig client = Fixture().client_config;
    client.max_version = TLSVersion::kTLS12;
    // The test closes first and reads afterwards on the same thread, so the pipe has to hold the
    // alert in between.
    auto [a, b] = BufferedPipe(1 << 16);
    auto pair = testing::TLSPair({a, b}, client, Fixture().server_config);
    ASSERT_TRUE(pair.has_value()) << pair.error().Text();
    auto* c = static_cast<TLSConn*>(pair->a.get());
    ASSERT_TRUE((abort ? c->Abort() : c->Close()).has_value());
    std::vector<uint8_t> raw(64);
    auto n = b->Read(raw);  // the server's inner end, read directly
    if (abort) {
      ASSERT_FALSE(n.has_value());
      // An end with no bytes before it: Abort wrote nothing to the connection.
      EXPECT_TRUE(n.error().Is(core::ErrEOF()));
    } else {
      ASSERT_TRUE(n.has_value());
      // The first byte of a record is its content type. Under TLS 1.3 an encrypted alert would
      // show 23, application data, and could not be told apart here.
      EXPECT_EQ(raw[0], 21) << "an alert record";
    }
  }
}

// Readable takes in what the network connection holds; an end it meets there is what the next
// Read returns, and input it took is read without another read of the network connection.
TEST(TLSTest, ReadableTakesInInputAndKeepsTheEndForRead) {
  auto tcp = testing::TCPPair();
  ASSERT_TRUE(tcp.has_value()) << tcp.error().Text();
  auto pair = testing::TLSPair(*tcp);
  ASSERT_TRUE(pair.has_value()) << pair.error().Text();
  auto* a = static_cast<TLSConn*>(pair->a.get());
  auto& b = pair->b;
  ASSERT_TRUE(a->Write(std::vector<uint8_t>(100, 'z')).has_value());
  bool readable = false;
  // Readable may say no while the data is still on its way through loopback, so ask up to 500
  // times, 10 ms apart, about 5 seconds. The assignment keeps the last answer for the assertion.
  for (int i = 0; i < 500 && !(readable = b->Readable()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(readable);
  // The records are no longer in the network connection: Readable took them in.
  std::vector<uint8_t> raw(1024);
  // Reads the TCP end beneath b, past the TLS layer. Records still waiting there would turn up in
  // raw.
  auto left = tcp->b->TryRead(raw);
  ASSERT_TRUE(left && left->has_value());
  EXPECT_EQ(**left, 0u);
  std::vector<uint8_t> got(100);
  // The TCP end was empty, so these bytes come from what b has already taken in.
  ASSERT_TRUE(ReadFull(*b, got).has_value());
  EXPECT_EQ(got, std::vector<uint8_t>(100, 'z'));

  ASSERT_TRUE(a->Abort().has_value());  // no close_notify: the network connection just ends
  readable = false;
  for (int i = 0; i < 500 && !(readable = b->Readable()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(readable) << "the end is here";
  auto end = b->Read(got);
  ASSERT_FALSE(end.has_value());
  // An end without close_notify reads as a plain end of stream and not as a TLS error, even though
  // Readable met it first.
  EXPECT_TRUE(end.error().Is(core::ErrEOF())) << end.error().Text();
  (void)b->Close();
}

// The end of the context interrupts a handshake whose peer never answers.
TEST(TLSTest, HandshakeEndsWithItsContext) {
  auto listener = TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  // Accepts and then says nothing, so the TCP connect succeeds and the client waits for a
  // ServerHello. The future keeps the accepted connection open until get().
  auto silent = std::async(std::launch::async, [l = *listener] { return l->Accept(); });
  auto start = Clock::now();
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 150ms);
  auto d = DialTLS(ctx, (*listener)->Address().address, Fixture().client_config);
  // Called after DialTLS has returned, so the error below comes from the deadline and not from
  // this cancellation.
  cancel();
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().Is(core::ErrDeadlineExceeded())) << d.error().Text();
  // Far above the 150 ms, to leave room for a slow machine.
  EXPECT_LT(Clock::now() - start, 5s);
  // The connection was accepted, so the dial failed in the handshake and not in the connect.
  ASSERT_TRUE(silent.get().has_value());
}

// Verification failures of a real dial keep their classification, and DialTLS takes the name to
// check from the address.
TEST(TLSTest, DialTLSUsesTheHostAsServerName) {
  const TLSFixture& f = Fixture();
  auto tcp = TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(tcp.has_value());
  auto cfg = std::make_shared<TLSConfig>(f.server_config);
  TLSListener listener(*tcp, cfg);
  auto serve = std::async(std::launch::async, [&] {
    // One round for the good dial and one for the refused one. The Read holds on to the connection
    // until its client ends; its result does not matter, since the second client turns the
    // certificate down.
    for (int i = 0; i < 2; ++i) {
      auto c = listener.Accept();
      if (!c) return false;
      uint8_t buf[1];
      (void)(*c)->Read(buf);
    }
    return true;
  });
  TLSConfig client = f.client_config;
  // Leaves the dialled address as the source of the name to check.
  client.server_name.clear();
  auto port = (*tcp)->Port();
  auto resolver = std::make_shared<StaticResolver>();
  // Both names lead to the same listener, so only the name check can make the two dials end
  // differently.
  resolver->Add("movra.test", {"127.0.0.1"});
  resolver->Add("wrong.test", {"127.0.0.1"});
  auto ok = DialTLS(core::Context::Background(), JoinHostPort("movra.test", port), client,
                    Dialer{resolver});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  // The TLS connection reports the address of the TCP connection beneath it.
  EXPECT_EQ((*ok)->LocalAddr().network, "tcp");
  (void)(*ok)->Close();
  auto bad = DialTLS(core::Context::Background(), JoinHostPort("wrong.test", port), client,
                     Dialer{resolver});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrCertificateVerification())) << bad.error().Text();
  EXPECT_TRUE(serve.get());
}

// --- An independent peer: Debian's openssl s_server speaking only TLS 1.1. ---

// A child process with stdin from /dev/null and stdout to out_path (or /dev/null); killed and
// reaped when it goes out of scope.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& out_path = "") {
    std::vector<char*> args;
    // The pointers lead into argv's strings, which need to live only until posix_spawnp returns.
    // The list must end with a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    // These actions run in the child before the program starts, so this process's own descriptors
    // 0 to 2 stay as they are.
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.empty() ? "/dev/null" : out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawnp returns an error number and does not use -1. A pid_ of -1 stands for no child
    // in the methods below.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() {
    // The check matters: kill with pid -1 would signal every process this user may signal. waitpid
    // then blocks until the child has ended and keeps it from staying a zombie.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Says that the child was started and has not been reaped; one that has exited by itself still
  // counts until Wait collects it.
  bool Running() const { return pid_ > 0; }
  // Waits up to timeout for the child to exit by itself.
  bool Wait(std::chrono::milliseconds timeout) {
    for (auto until = Clock::now() + timeout; pid_ > 0 && Clock::now() < until;) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        // The pid is free for reuse once the child is reaped, so forget it before the destructor
        // could signal a stranger.
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    // False after a timeout with the child still there; true at once if there was no child to
    // begin with.
    return pid_ < 0;
  }

 private:
  pid_t pid_ = -1;
};

// Returns the first executable match in PATH order, or an empty string if there is none.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  // With /usr/bin:/bin the first round takes 0 to 8, the second 9 to 13, and start = 14 then ends
  // the loop.
  for (size_t start = 0; start <= p.size();) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string candidate = p.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

TEST(TLSTest, RefusesATLS11OnlyServer) {
  std::string openssl = FindOnPath("openssl");
  if (openssl.empty()) GTEST_SKIP() << "openssl not installed";
  const TLSFixture& f = Fixture();
  std::string tmpl = (std::filesystem::temp_directory_path() / "movra-tls11-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);  // a fresh 0700 folder nobody else can plant in
  // mkdtemp has replaced the X characters inside tmpl, so the folder's name can be taken only now.
  std::filesystem::path dir = tmpl;
  // The temporary stream closes at the end of its statement, so the files are complete before the
  // server starts.
  std::ofstream(dir / "cert.pem") << f.server.chain_pem;
  std::ofstream(dir / "key.pem") << f.server.key_pem;
  // A free port: taken, read, given back.
  uint16_t port = 0;
  {
    // The block closes this listener before s_server binds the same port.
    auto probe = TCPListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(probe.has_value());
    port = (*probe)->Port();
  }
  // OpenSSL's security level can rule TLS 1.1 out even when it is asked for; level 0 lets it
  // through.
  ChildProcess server({openssl, "s_server", "-quiet", "-accept",
                       "127.0.0.1:" + std::to_string(port), "-tls1_1", "-cipher",
                       "DEFAULT:@SECLEVEL=0", "-cert", (dir / "cert.pem").string(), "-key",
                       (dir / "key.pem").string()});
  ASSERT_TRUE(server.Running());
  std::string address = JoinHostPort("127.0.0.1", port);
  bool up = false;
  // Nothing announces that the server is ready, so dial until a connection succeeds.
  for (auto until = Clock::now() + 10s; Clock::now() < until && !up;
       std::this_thread::sleep_for(20ms)) {
    up = DialTCP(core::Context::Background(), address).has_value();
  }
  ASSERT_TRUE(up) << "s_server did not start";
  // The peer really speaks TLS 1.1 to a client that accepts it.
  {
    std::string out = (dir / "s_client.txt").string();
    // With stdin at its end s_client stops by itself after the handshake. Without this check, the
    // refusal below could come from a server that speaks nothing at all.
    ChildProcess probe(
        {openssl, "s_client", "-connect", address, "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"},
        out);
    // The child must have finished before its output file is read, or the text could be
    // incomplete.
    ASSERT_TRUE(probe.Wait(10s)) << "s_client did not finish";
    std::stringstream text;
    text << std::ifstream(out).rdbuf();
    ASSERT_NE(text.str().find("Protocol  : TLSv1.1"), std::string::npos) << text.str();
  }

  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
  TLSConfig client = f.client_config;
  client.server_name.clear();  // name check against 127.0.0.1
  auto d = DialTLS(ctx, address, client);
  cancel();
  // The server has already used both files for s_client, so the folder can go before the
  // assertions, which might leave the test early.
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(d.has_value()) << "negotiated " << TLSVersionName((*d)->Version());
  // The version is refused before a certificate is looked at.
  EXPECT_FALSE(d.error().Is(ErrCertificateVerification()));
  // The text must name the protocol, so that a lost connection or a timeout does not pass for the
  // refusal.
  EXPECT_NE(d.error().Text().find("protocol"), std::string::npos) << d.error().Text();
}

// --- Full duplex under load: 1 GiB each way at once over TLS on loopback TCP. ---

size_t StressBytes() {
  // The value counts MiB: 64 gives 67,108,864 bytes. Text that is not a number gives 0, and then
  // no data is sent.
  if (const char* env = std::getenv("MOVRA_TLS_STRESS_MIB"))
    return std::strtoull(env, nullptr, 10) << 20;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return size_t{48} << 20;  // sanitizers run many times slower
#else
  return size_t{1} << 30;
#endif
}

TEST(TLSTest, FullDuplexGigabyteEachWay) {
  auto tcp = testing::TCPPair();
  ASSERT_TRUE(tcp.has_value());
  auto pair = testing::TLSPair(*tcp);
  ASSERT_TRUE(pair.has_value()) << pair.error().Text();
  const size_t total = StressBytes();
  auto send = [total](ConnPtr c, uint8_t salt) {
    std::vector<uint8_t> block(256 * 1024);
    // The factor 31 is odd, so the pattern runs through all 256 byte values before it repeats, and
    // data shifted by less than 256 bytes does not match.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 31 + salt);
    for (size_t sent = 0; sent < total; sent += block.size()) {
      // A block is 2^18 bytes, so the shift gives its number: 524288 >> 18 is 2. As one byte it
      // starts again after 256 blocks, or 64 MiB.
      block[0] = static_cast<uint8_t>(sent >> 18);  // a block counter, to catch reordering
      if (!c->Write(std::span(block).first(std::min(block.size(), total - sent)))) return false;
    }
    return true;
  };
  auto receive = [total](ConnPtr c, uint8_t salt) {
    std::vector<uint8_t> block(256 * 1024);
    for (size_t got = 0; got < total; got += block.size()) {
      auto part = std::span(block).first(std::min(block.size(), total - got));
      if (!ReadFull(*c, part)) return false;
      if (part[0] != static_cast<uint8_t>(got >> 18)) return false;
      // Starts at 1 because byte 0 holds the counter. The step samples 65 bytes of a full block,
      // which keeps checking cheap, and being odd it lands on changing places in the 256-byte
      // pattern.
      for (size_t i = 1; i < part.size(); i += 4093)
        if (part[i] != static_cast<uint8_t>(i * 31 + salt)) return false;
    }
    return true;
  };
  // Both ends send and receive at the same time, with the fourth loop on this thread. If a writer
  // held up its own end's reader, both directions could stall once the buffers are full.
  auto a_send = std::async(std::launch::async, send, pair->a, 1);
  auto b_send = std::async(std::launch::async, send, pair->b, 2);
  auto a_recv = std::async(std::launch::async, receive, pair->a, 2);
  EXPECT_TRUE(receive(pair->b, 1));
  EXPECT_TRUE(a_recv.get());
  EXPECT_TRUE(a_send.get());
  EXPECT_TRUE(b_send.get());
}

}  // namespace
}  // namespace movra::net
