// The QUIC peer link on loopback: both roles through the fake rendezvous, the pinned
// certificates, the markers, the setup bound and the ways an attempt fails.
#include "punch/quic.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <future>
#include <thread>

#include "net/io.h"
#include "quic/errors.h"
#include "rendezvous/rendezvous.h"

namespace movra::punch {
namespace {

using namespace std::chrono_literals;
using rendezvous::FakeRendezvous;

using ConnResult = core::Result<std::shared_ptr<DirectConn>>;

// Short punch intervals let the loopback tests pair quickly. The QUIC timings keep their defaults,
// and the setup bound is a parameter because several tests wait for it to expire.
ConnectOptions FastOptions(std::chrono::steady_clock::duration setup = 10s) {
  ConnectOptions o;
  o.timings.setup = setup;
  o.timings.punch = Timings{.poll_interval = 20ms, .probe_interval = 20ms, .echo_gap = 10ms};
  return o;
}

// Reading a socket that was closed fails with ErrClosed at once.
bool SocketClosed(const std::shared_ptr<net::UDPConn>& socket) {
  // A null socket means on_socket never ran, which counts as not closed.
  if (socket == nullptr) return false;
  // If the socket is still open, the read ends by this deadline with an error other than
  // ErrClosed, or with a datagram, and the check yields false.
  socket->SetReadDeadline(net::Clock::now() + 2s);
  std::vector<uint8_t> buf(16);
  auto read = socket->ReadFrom(buf);
  return !read && read.error().Is(core::ErrClosed());
}

// Gives each test its own fake rendezvous and a TLS config that trusts that server's CA alone.
// ConnectSide runs one role against it; ConnectBoth runs the two together and keeps their punch
// sockets, so that a test can still look at them after the connection has failed or closed.
class DirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = FakeRendezvous::Start();
    ASSERT_TRUE(fake) << fake.error().Text();
    fake_ = std::move(*fake);
    auto tls = std::make_shared<net::TLSConfig>();
    tls->use_system_roots = false;
    tls->root_pems = {fake_->CACertPEM()};
    tls_ = tls;
  }

  sessiondir::Access AccessFor(std::string_view role) const {
    sessiondir::Access access;
    access.SessionID = "session-0123456789abcdef";
    access.SessionType = "ethernet";
    access.PunchKey = "punch-key-" + std::string(role);
    access.Relay.Address = "relay.test:9443";
    access.Relay.PunchAddress = fake_->PunchAddress();
    return access;
  }

  ConnResult ConnectSide(const core::Context& ctx, std::string_view role,
                         const ConnectOptions& options, std::string attempt = "attempt-1",
                         const ProofFunc& proof = nullptr) {
    return ConnectWithProof(ctx, tls_, role, attempt, proof, AccessFor(role), options);
  }

  // Both roles at once; each side's punch socket is kept for the checks.
  std::pair<ConnResult, ConnResult> ConnectBoth(ConnectOptions a = FastOptions(),
                                                ConnectOptions b = FastOptions(),
                                                std::string attempt = "attempt-1") {
    // The options arrive by value, so setting on_socket leaves the caller's copy alone. socket_a_
    // is written on the thread of role "a"; fa.get() below makes that write visible to the test.
    a.on_socket = [this](const std::shared_ptr<net::UDPConn>& s) { socket_a_ = s; };
    b.on_socket = [this](const std::shared_ptr<net::UDPConn>& s) { socket_b_ = s; };
    auto ctx = core::Context::Background();
    // Each role blocks until the other turns up, so one has to run on its own thread. The captured
    // locals stay valid because fa.get() finishes before this function returns.
    auto fa = std::async(std::launch::async, [&] { return ConnectSide(ctx, "a", a, attempt); });
    ConnResult rb = ConnectSide(ctx, "b", b, attempt);
    return {fa.get(), std::move(rb)};
  }

  std::unique_ptr<FakeRendezvous> fake_;
  std::shared_ptr<const net::TLSConfig> tls_;
  std::shared_ptr<net::UDPConn> socket_a_, socket_b_;
};

// ---- The certificate ---------------------------------------------------------------------------

TEST(PeerCertificateTest, CarriesTheFieldsBothSidesCheck) {
  auto made = NewPeerCertificate();
  ASSERT_TRUE(made) << made.error().Text();
  X509* cert = made->Leaf();

  EXPECT_EQ(EVP_PKEY_get_base_id(made->Key()), EVP_PKEY_EC);
  char group[32] = {};
  size_t group_len = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(made->Key(), group, sizeof(group), &group_len), 1);
  EXPECT_STREQ(group, "prime256v1");

  // ASN1_INTEGER_to_BN allocates a new number, which BN_free releases below. At most 128 bits
  // means a value below 2^128.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  ASSERT_NE(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);

  int days = 0, secs = 0;
  // A null start time stands for now. The difference carries a sign, so an hour ago gives 0 days
  // and -3600 seconds; the 5 seconds of tolerance cover the time since the certificate was made.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notBefore(cert)), 1);
  EXPECT_NEAR(days * 86400 + secs, -3600, 5);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert)), 1);
  EXPECT_NEAR(days * 86400 + secs, 3600, 5);

  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 0);
  // OpenSSL returns UINT32_MAX when the extension is absent, so equality also proves that the
  // extension is there and names no further use.
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(cert),
            static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
  EXPECT_EQ(X509_check_ca(cert), 0);
  EXPECT_EQ(X509_verify(cert, made->Key()), 1) << "self-signed";

  // The decoded list belongs to the test and is freed at the end. A null result covers an
  // extension that is missing or occurs twice.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(name->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                        ASN1_STRING_length(name->d.dNSName)),
            kPeerName);
  GENERAL_NAMES_free(names);

  auto other = NewPeerCertificate();
  ASSERT_TRUE(other);
  EXPECT_NE(other->LeafDER(), made->LeafDER()) << "every attempt has its own key and serial";
}

TEST(QualityTest, FromStatistics) {
  struct Case {
    const char* name;
    quic::Stats stats;
    Quality want;
  };
  // Each of the first two rows breaks one condition and keeps the other, so both have to be
  // checked. The last has more losses than packets sent and must stop at 1.
  const Case cases[] = {
      {"nothing sent", {.has_rtt = true, .smoothed_rtt = 5ms, .packets_sent = 0}, {}},
      {"no RTT sample", {.has_rtt = false, .packets_sent = 10}, {}},
      {"some loss",
       {.has_rtt = true, .smoothed_rtt = 7ms, .packets_sent = 200, .packets_lost = 10},
       {7ms, 0.05, true}},
      {"more lost than sent",
       {.has_rtt = true, .smoothed_rtt = 3ms, .packets_sent = 4, .packets_lost = 9},
       {3ms, 1.0, true}},
  };
  for (const Case& c : cases) {
    Quality got = QualityFrom(c.stats);
    EXPECT_EQ(got.valid, c.want.valid) << c.name;
    EXPECT_EQ(got.rtt, c.want.rtt) << c.name;
    EXPECT_DOUBLE_EQ(got.loss, c.want.loss) << c.name;
  }
}

// ---- Both roles
// ----------------------------------------------------------------------------------

TEST_F(DirectTest, BothRolesOpenOneStreamAndCarryData) {
  // The longest attempt ID there may be.
  auto [ra, rb] = ConnectBoth(FastOptions(), FastOptions(), std::string(kMaxAttemptIDBytes, 'x'));
  ASSERT_TRUE(ra) << ra.error().Text();
  ASSERT_TRUE(rb) << rb.error().Text();
  auto a = *ra, b = *rb;

  // Both registered a fresh certificate and were paired with the other's.
  auto reg_a = fake_->Find("a"), reg_b = fake_->Find("b");
  ASSERT_TRUE(reg_a && reg_b);
  EXPECT_NE(reg_a->certificate, reg_b->certificate);
  // The leaf seen in the handshake is compared crosswise: what "a" saw must be what "b"
  // registered, and the other way round.
  EXPECT_EQ(a->QUICConnection()->TLSState().peer_certificates.front(), reg_b->certificate);
  EXPECT_EQ(b->QUICConnection()->TLSState().peer_certificates.front(), reg_a->certificate);
  EXPECT_EQ(a->QUICConnection()->TLSState().alpn, kALPN);

  EXPECT_EQ(a->LocalAddr().network, "udp");
  EXPECT_EQ(a->LocalAddr().address, socket_a_->LocalAddr().String());
  EXPECT_EQ(b->RemoteAddr().address, "127.0.0.1:" + std::to_string(socket_a_->LocalAddr().Port()));

  // A megabyte from b to a, answered by a's count; the setup deadline is gone from the stream.
  std::vector<uint8_t> bulk(1 << 20);
  // The bytes cycle through all 256 values, as 7 is odd: byte 37 is 259 mod 256 = 3. Data shifted
  // by a few bytes would then show in the comparison.
  for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<uint8_t>(i * 7);
  // Reads in parallel with the write, since stream flow control can hold the writer back until the
  // other end consumes data.
  auto reader = std::async(std::launch::async, [&] {
    std::vector<uint8_t> got(bulk.size());
    auto st = net::ReadFull(*a, got);
    return st && got == bulk;
  });
  ASSERT_TRUE(net::WriteAll(*b, bulk));
  EXPECT_TRUE(reader.get());
  const std::string echo = "echo";
  ASSERT_TRUE(net::WriteAll(*a, {reinterpret_cast<const uint8_t*>(echo.data()), echo.size()}));
  std::string back(echo.size(), '\0');
  ASSERT_TRUE(net::ReadFull(*b, {reinterpret_cast<uint8_t*>(back.data()), back.size()}));
  EXPECT_EQ(back, echo);
  // A writer that would rather write itself (a relay's reading task) is taken without waiting.
  auto taken = a->TryWrite({reinterpret_cast<const uint8_t*>(echo.data()), echo.size()});
  ASSERT_TRUE(taken) << taken.error().Text();
  EXPECT_TRUE(*taken);
  EXPECT_FALSE(a->Unsent());
  ASSERT_TRUE(net::ReadFull(*b, {reinterpret_cast<uint8_t*>(back.data()), back.size()}));
  EXPECT_EQ(back, echo);

  Quality q = b->DirectQuality();
  EXPECT_TRUE(q.valid);
  EXPECT_GT(q.rtt.count(), 0);
  EXPECT_GE(q.loss, 0.0);
  EXPECT_LE(q.loss, 1.0);

  // Close runs once: the same result twice, and the punch socket is closed.
  auto first = b->Close();
  auto second = b->Close();
  EXPECT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first.has_value(), second.has_value());
  EXPECT_TRUE(SocketClosed(socket_b_));
  // The peer learns of the close.
  std::vector<uint8_t> buf(8);
  a->SetReadDeadline(net::Clock::now() + 5s);
  auto read = a->Read(buf);
  EXPECT_FALSE(read);
  EXPECT_TRUE(a->Close());
  EXPECT_TRUE(SocketClosed(socket_a_));
}

TEST_F(DirectTest, ProofIsMadeOverTheRegisteredCertificate) {
  std::vector<uint8_t> seen;
  // Runs on the thread of role "a", so seen is read only after fa.get(). The three bytes have to
  // reach the registration unchanged.
  ProofFunc proof = [&](std::span<const uint8_t> cert) {
    seen.assign(cert.begin(), cert.end());
    return std::vector<uint8_t>{0x50, 0x52, 0x4f};
  };
  auto ctx = core::Context::Background();
  auto fa = std::async(std::launch::async,
                       [&] { return ConnectSide(ctx, "a", FastOptions(), "attempt-1", proof); });
  auto rb = ConnectSide(ctx, "b", FastOptions());
  auto ra = fa.get();
  ASSERT_TRUE(ra && rb);
  auto reg_a = fake_->Find("a");
  ASSERT_TRUE(reg_a);
  EXPECT_EQ(reg_a->certificate, seen);
  EXPECT_EQ(reg_a->proof, (std::vector<uint8_t>{0x50, 0x52, 0x4f}));
  EXPECT_TRUE(fake_->Find("b")->proof.empty());
}

TEST_F(DirectTest, AttemptIDOutOfRangeFailsBeforeAnyRequest) {
  // The two lengths just outside the range, 0 and 129; the longest valid one, 128, is used in
  // BothRolesOpenOneStreamAndCarryData.
  for (const std::string& attempt : {std::string(), std::string(kMaxAttemptIDBytes + 1, 'x')}) {
    auto got = ConnectSide(core::Context::Background(), "a", FastOptions(), attempt);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrInvalidAttemptID())) << got.error().Text();
  }
  // The length check comes before the HTTPS client is made, so the rendezvous has seen nothing.
  EXPECT_TRUE(fake_->Server().Requests().empty());
}

// ---- The delivered certificate -----------------------------------------------------------------

TEST_F(DirectTest, AnotherCertificateThanTheDeliveredOneIsRefusedInBothRoles) {
  auto stranger = NewPeerCertificate();
  ASSERT_TRUE(stranger);
  // parse_error marks the deliveries that already fail in PeerCertificatePEM, before the QUIC
  // transport is made; the others get as far as the handshake.
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    bool parse_error;
  };
  // Flipping one bit of the last byte keeps the length and the DER structure, so the certificate
  // still parses. Halving cuts the structure short, and an added byte leaves data after its end,
  // so neither of those parses.
  const Case cases[] = {
      {"last byte (signature) changed", [](std::vector<uint8_t>& c) { c.back() ^= 0x01; }, false},
      {"another certificate", [&](std::vector<uint8_t>& c) { c = stranger->LeafDER(); }, false},
      {"not a certificate", [](std::vector<uint8_t>& c) { c.resize(c.size() / 2); }, true},
      {"trailing byte", [](std::vector<uint8_t>& c) { c.push_back(0); }, true},
  };
  // Gives the cases the IDs "attempt-1" to "attempt-4", so that a case does not share its ID with
  // registrations of an earlier one.
  int attempt = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->SetStatusHook([&](const rendezvous::Registration&, int, rendezvous::StatusAnswer& a) {
      if (!a.certificate.empty()) c.change(a.certificate);
    });
    // Without the reset, a case whose sockets were never reported would be judged by the closed
    // ones of the case before.
    socket_a_.reset();
    socket_b_.reset();
    // Role "a" waits for an acceptable peer until the setup bound.
    auto [ra, rb] =
        ConnectBoth(FastOptions(3s), FastOptions(3s), "attempt-" + std::to_string(++attempt));
    for (auto* r : {&ra, &rb}) {
      ASSERT_FALSE(*r);
      const core::Error& e = r->error();
      // rfind with position 0 finds only a match at the very start, so this is a prefix test.
      EXPECT_EQ(e.Text().rfind(std::string(kCtxEstablish) + ": ", 0), 0u) << e.Text();
      if (c.parse_error) {
        EXPECT_NE(e.Text().find(kCtxParsePeerCertificate), std::string::npos) << e.Text();
      }
    }
    if (!c.parse_error) {
      // The dialling side hears the refusal in the handshake.
      const core::Error& e = rb.error();
      EXPECT_TRUE(e.Is(ErrCertificateMismatch()) || e.Is(net::ErrCertificateVerification()))
          << e.Text();
    }
    EXPECT_TRUE(SocketClosed(socket_a_));
    EXPECT_TRUE(SocketClosed(socket_b_));
  }
}

// ---- One side by hand --------------------------------------------------------------------------

// The other side played by the test: it punches with a certificate of its own and then speaks
// QUIC (or not) as the case needs.
class HandPeer {
 public:
  // Leaves the certificate and the open link in the members for the QUIC part of a test. The punch
  // needs the other role to take part, so the side under test must already be running on another
  // thread.
  core::Status Punch(const std::string& punch_address, std::shared_ptr<const net::TLSConfig> tls,
                     std::string_view role) {
    auto cert = NewPeerCertificate();
    if (!cert) return core::Fail(cert.error());
    cert_ = *cert;
    auto https = http::NewClient({.tls = tls});
    if (!https) return core::Fail(https.error());
    sessiondir::Access access;
    access.SessionID = "session-0123456789abcdef";
    access.SessionType = "ethernet";
    access.PunchKey = "hand";
    access.Relay.PunchAddress = punch_address;
    DialOptions options;
    options.timings = FastOptions().timings.punch;
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
    auto link = Dial(ctx, *https, role, "attempt-1", access, cert_.LeafDER(), {}, options);
    // The context bounds the punch alone. Cancelling it here, before the result is checked,
    // releases it on both paths, and the link stays usable.
    cancel();
    if (!link) return core::Fail(link.error());
    link_ = *link;
    return core::Ok();
  }

  // Presents the certificate registered by Punch, so the pin on the other side matches. Punch must
  // have run first.
  quic::Config ClientConfig() const {
    quic::Config c;
    c.tls.min_version = net::TLSVersion::kTLS13;
    c.tls.certificates = {cert_};
    c.tls.alpn = {std::string(kALPN)};
    c.tls.insecure_skip_verify = true;
    c.timings.handshake_timeout = 3s;
    return c;
  }

  const Link& link() const { return link_; }
  const net::TLSCertificate& cert() const { return cert_; }

 private:
  net::TLSCertificate cert_;
  Link link_;
};

// Role "a" is the real side here and the test dials it by hand. In the first case a dial from an
// unpunched address must fail without ending the attempt, so that the peer is served afterwards;
// in the second a wrong first byte must end it.
TEST_F(DirectTest, ServerRefusesStrangersAndWrongMarkers) {
  struct Case {
    const char* name;
    uint8_t marker;
    bool stranger_first;
  };
  const Case cases[] = {
      {"a stranger is refused, then the peer is served", kMarkerOpen, true},
      {"a wrong opening marker", 0x07, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces fake_ and tls_, so the fixed attempt ID meets no registration left by the previous
    // case.
    SetUp();  // a fresh rendezvous per case
    std::shared_ptr<net::UDPConn> socket;
    ConnectOptions options = FastOptions(6s);
    options.on_socket = [&](const std::shared_ptr<net::UDPConn>& s) { socket = s; };
    auto fa = std::async(std::launch::async,
                         [&] { return ConnectSide(core::Context::Background(), "a", options); });
    HandPeer peer;
    ASSERT_TRUE(peer.Punch(fake_->PunchAddress(), tls_, "b"));
    const net::SockAddr target = peer.link().Peer;

    if (c.stranger_first) {
      // Same certificate, another socket: not the punched address.
      auto other = net::UDPConn::Listen("127.0.0.1:0");
      ASSERT_TRUE(other);
      auto transport = quic::Transport::New(*other);
      ASSERT_TRUE(transport);
      auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 1500ms);
      // The certificate is the pinned one, so it is the source address that tells this dial from
      // the peer's.
      auto refused = (*transport)->Dial(ctx, target, peer.ClientConfig());
      cancel();
      EXPECT_FALSE(refused);
      (void)(*transport)->Close();
      (void)(*other)->Close();
    }

    auto transport = quic::Transport::New(peer.link().Conn);
    ASSERT_TRUE(transport);
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
    auto conn = (*transport)->Dial(ctx, target, peer.ClientConfig());
    ASSERT_TRUE(conn) << conn.error().Text();
    auto stream = (*conn)->OpenStream(ctx);
    cancel();
    ASSERT_TRUE(stream);
    // This byte is also what makes the stream visible to "a", whose AcceptStream waits for it.
    ASSERT_TRUE(net::WriteAll(**stream, {&c.marker, 1}));
    auto ra = fa.get();
    if (c.marker == kMarkerOpen) {
      ASSERT_TRUE(ra) << ra.error().Text();
      uint8_t reply = 0;
      ASSERT_TRUE(net::ReadFull(**stream, {&reply, 1}));
      EXPECT_EQ(reply, kMarkerAccept);
      (void)(*ra)->Close();
    } else {
      ASSERT_FALSE(ra);
      EXPECT_TRUE(ra.error().Is(ErrInvalidStreamHandshake())) << ra.error().Text();
      EXPECT_EQ(ra.error().Text().rfind(std::string(kCtxEstablish), 0), 0u);
      EXPECT_TRUE(SocketClosed(socket));
    }
    (void)(*transport)->Close();
    (void)peer.link().Close();
  }
}

// Role "b" is the real side and the test plays the QUIC server. Only the reply byte is wrong, so
// the failure comes from the marker check and not from the certificates.
TEST_F(DirectTest, ClientRefusesAWrongAcceptMarker) {
  std::shared_ptr<net::UDPConn> socket;
  ConnectOptions options = FastOptions(6s);
  options.on_socket = [&](const std::shared_ptr<net::UDPConn>& s) { socket = s; };
  auto fb = std::async(std::launch::async,
                       [&] { return ConnectSide(core::Context::Background(), "b", options); });
  HandPeer peer;
  ASSERT_TRUE(peer.Punch(fake_->PunchAddress(), tls_, "a"));
  auto transport = quic::Transport::New(peer.link().Conn);
  ASSERT_TRUE(transport);
  quic::Config config = peer.ClientConfig();
  // ClientConfig is made for dialling, so the server's needs are set here: "b" has to present a
  // certificate and may open one stream. No CA is given to check that certificate against.
  config.tls.insecure_skip_verify = false;
  config.tls.client_auth = net::ClientAuth::kRequireAny;
  config.max_incoming_streams = 1;
  auto listener = (*transport)->Listen(config);
  ASSERT_TRUE(listener);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
  auto conn = (*listener)->Accept(ctx);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto stream = (*conn)->AcceptStream(ctx);
  cancel();
  ASSERT_TRUE(stream);
  uint8_t got = 0;
  ASSERT_TRUE(net::ReadFull(**stream, {&got, 1}));
  EXPECT_EQ(got, kMarkerOpen);
  const uint8_t wrong = 0x05;
  ASSERT_TRUE(net::WriteAll(**stream, {&wrong, 1}));
  auto rb = fb.get();
  ASSERT_FALSE(rb);
  EXPECT_TRUE(rb.error().Is(ErrInvalidStreamHandshake())) << rb.error().Text();
  EXPECT_TRUE(SocketClosed(socket));
  (void)(*transport)->Close();
  (void)peer.link().Close();
}

// ---- The setup bound ---------------------------------------------------------------------------

TEST_F(DirectTest, SetupBoundEndsTheAttemptAndReleasesTheSocket) {
  // Without a peer: the punch itself runs into the bound (its error, unwrapped).
  {
    std::shared_ptr<net::UDPConn> socket;
    ConnectOptions options = FastOptions(800ms);
    options.on_socket = [&](const std::shared_ptr<net::UDPConn>& s) { socket = s; };
    // Nobody else registers under this ID, so the punch waits for a peer until the 800 ms are
    // over.
    auto got = ConnectSide(core::Context::Background(), "a", options, "alone");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(core::ErrDeadlineExceeded())) << got.error().Text();
    // The prefix is added only after a finished punch, so its absence shows that the punch was the
    // step that ran out of time.
    EXPECT_EQ(got.error().Text().find(kCtxEstablish), std::string::npos);
    EXPECT_TRUE(SocketClosed(socket));
  }
  // A peer that punches but never speaks QUIC: the bound strikes in the accept.
  {
    std::shared_ptr<net::UDPConn> socket;
    // Leaves time for the punch to finish, so that the rest of the 2 seconds is spent in Accept.
    ConnectOptions options = FastOptions(2s);
    options.on_socket = [&](const std::shared_ptr<net::UDPConn>& s) { socket = s; };
    auto fa = std::async(std::launch::async,
                         [&] { return ConnectSide(core::Context::Background(), "a", options); });
    HandPeer peer;
    ASSERT_TRUE(peer.Punch(fake_->PunchAddress(), tls_, "b"));
    auto got = fa.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(core::ErrDeadlineExceeded())) << got.error().Text();
    EXPECT_EQ(got.error().Text().rfind(std::string(kCtxEstablish) + ": ", 0), 0u);
    EXPECT_TRUE(SocketClosed(socket));
    (void)peer.link().Close();
  }
}

TEST_F(DirectTest, IdleTimeoutEndsALinkWhosePathWentDark) {
  ConnectOptions a = FastOptions(), b = FastOptions();
  for (auto* o : {&a, &b}) {
    // About three keep-alives fit into one idle period, so a quiet but working path does not
    // expire. The sleep below, 1.5 seconds, outlasts the 1 second limit and would show it
    // otherwise.
    o->timings.quic.idle_timeout = 1s;
    o->timings.quic.keep_alive_period = 300ms;
  }
  auto [ra, rb] = ConnectBoth(a, b);
  ASSERT_TRUE(ra && rb);
  // Keep-alives hold a quiet link open past the idle timeout.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE((*ra)->QUICConnection()->Err());
  // Then every datagram of a is lost.
  socket_a_->SetImpairment([](net::Direction, std::span<const uint8_t>, const net::SockAddr&) {
    // Ignores the direction, so the socket loses what it sends as well as what it receives.
    return net::Impairment{.drop = true};
  });
  std::vector<uint8_t> buf(8);
  const auto start = net::Clock::now();
  // Setup cleared the stream's deadline and "a" writes nothing, so this read waits until the
  // connection itself ends.
  auto read = (*rb)->Read(buf);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(quic::ErrIdleTimeout())) << read.error().Text();
  // Well above the 1 second idle limit and below the 8 second default, so it also shows that the
  // shorter setting was used.
  EXPECT_LT(net::Clock::now() - start, 5s);
}

// ---- The rendezvous's HTTPS certificate --------------------------------------------------------

TEST_F(DirectTest, ConnectVerifiesTheRendezvousEvenWhenToldNotTo) {
  // With verification off this config works; with it on, the empty root list matches no server.
  // The outcome therefore shows whether the flag was honoured.
  auto skip = std::make_shared<net::TLSConfig>();
  skip->insecure_skip_verify = true;
  skip->use_system_roots = false;
  skip->root_pems = {};
  {
    auto got = Connect(core::Context::Background(), skip, "a", "attempt-1", AccessFor("a"),
                       FastOptions(2s));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(net::ErrCertificateVerification())) << got.error().Text();
    EXPECT_TRUE(fake_->Server().Requests().empty());
  }
  // ConnectWithProof honours the caller's settings: the registration goes through.
  {
    // With no second role the attempt runs into its 500 ms bound, by which time the registration
    // has arrived.
    auto got = ConnectWithProof(core::Context::Background(), skip, "a", "attempt-1", nullptr,
                                AccessFor("a"), FastOptions(500ms));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(core::ErrDeadlineExceeded())) << got.error().Text();
    EXPECT_TRUE(fake_->Find("a").has_value());
  }
}

}  // namespace
}  // namespace movra::punch
