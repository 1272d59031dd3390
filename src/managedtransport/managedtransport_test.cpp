/*
 * Checks relayed dials end to end against an in-process admission relay, and the device TLS layer,
 * the deadline hook and the digests on their own. A relayed dial returns only once the other
 * device has finished its handshake and scope exchange, so tests that need both roles run them on
 * separate threads. The lower-level tests replace the relay with an in-memory pipe and play the
 * peer by hand, which lets it present certificates or silences that a real dial would not produce.
 * Elapsed time is often asserted too, to tell a prompt, reported failure from one that merely ran
 * into a step's bound.
 */
#include "managedtransport/managedtransport.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "admitrelay/admitrelay.h"
#include "controlauth/ed25519.h"
#include "deviceidentity/certificate.h"
#include "managedtransport/internal.h"
#include "net/io.h"
#include "net/pipe.h"
#include "net/tls.h"

namespace movra::managedtransport {
namespace {

using namespace std::chrono_literals;

// One test identity. The raw public key goes into the other side's plan and into the relay's
// permissions; the certificate structure carries the matching private key and the self-signed
// chain that this side presents.
struct Device {
  std::vector<uint8_t> pub;
  deviceidentity::TLSCertificate cert;
};

// A device identity whose certificate starts at now + shift.
Device MakeDevice(std::chrono::seconds shift = 0s) {
  // The private key is laid out as the seed in bytes 0 to 31 and the public key in bytes 32 to 63.
  // Later tests depend on this: one flips byte 40 to break the match between the halves, another
  // hands only the first 32 bytes to OpenSSL.
  std::array<uint8_t, 32> seed{};
  RAND_bytes(seed.data(), 32);
  auto pub = controlauth::Ed25519PublicKeyFromSeed(seed);
  EXPECT_TRUE(pub);
  Device d;
  d.pub.assign(pub->begin(), pub->end());
  std::copy(seed.begin(), seed.end(), d.cert.private_key.begin());
  std::copy(pub->begin(), pub->end(), d.cert.private_key.begin() + 32);
  // Only the start of validity moves with shift. SecurePathTest passes -48h to get a certificate
  // that has already run out and 2h to get one that is not valid yet.
  auto der = deviceidentity::SelfSignedCertificate(d.cert.private_key,
                                                   std::chrono::system_clock::now() + shift);
  EXPECT_TRUE(der);
  d.cert.chain = {*der};
  return d;
}

controlpb::ChannelTicket Ticket(std::string resource, std::string relay_token) {
  controlpb::ChannelTicket t;
  t.set_resource(std::move(resource));
  t.set_relay_token(std::move(relay_token));
  return t;
}

// The peer key is that of the other device, never the dialling one. The session ID is fixed, so
// two plans built here agree on the scope as long as their epochs and the dialled resource agree;
// with the default epoch 7 on both sides, changing one to 8 is enough to break it.
controlpb::TransportPlan Plan(const std::string& endpoint, const std::vector<uint8_t>& peer,
                              std::vector<controlpb::ChannelTicket> tickets,
                              std::string transport = "relay", uint64_t epoch = 7) {
  controlpb::TransportPlan p;
  p.set_session_id("session-0123456789");
  p.set_transport(std::move(transport));
  p.set_relay_epoch(epoch);
  p.mutable_node()->set_endpoint(endpoint);
  p.set_peer_public_key(std::string(peer.begin(), peer.end()));
  // Tickets keep the order they were given in, which the choice between two tickets of the same
  // resource depends on.
  for (auto& t : tickets) *p.add_tickets() = std::move(t);
  return p;
}

// Cuts the bounds from 15 s and 8 s to 3 s, so a step that hangs fails the test quickly. The time
// limits asserted below stay under 3 s; raising or lowering these values means checking those
// limits as well.
Options Short() {
  Options o;
  o.timings.relay_dial = 3s;
  o.timings.secure = 3s;
  return o;
}

// Writes the whole text before it starts to read, on one thread, so it suits only short texts that
// the connection can buffer. A failed ASSERT leaves just this helper, and the calling test goes
// on.
void Exchange(const net::ConnPtr& from, const net::ConnPtr& to, std::string_view text) {
  ASSERT_TRUE(
      net::WriteAll(*from, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  std::string got(text.size(), '\0');
  ASSERT_TRUE(net::ReadFull(*to, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, text);
}

// Gives each test its own relay and two fresh identities. Both tokens are allowed under the same
// name, "pair", each for one device's key, and that is what lets the two sides meet.
class RelayDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = admitrelay::AdmitRelay::Start();
    ASSERT_TRUE(r) << r.error().Text();
    relay_ = std::move(*r);
    relay_->Allow("token-a", a_.pub, "pair");
    relay_->Allow("token-b", b_.pub, "pair");
  }

  using DialResult = core::Result<net::ConnPtr>;
  // Dials both roles at once; plan_a is the sharing side's plan, plan_b the connecting side's.
  std::pair<DialResult, DialResult> DialBoth(const controlpb::TransportPlan& plan_a,
                                             const controlpb::TransportPlan& plan_b,
                                             std::string_view resource = kResourceNetwork) {
    // The dials have to overlap, because each waits for the other in the device TLS handshake; one
    // after the other, the first would run out of time. The explicit async policy guarantees a
    // thread, where the default could defer the call until get(). Capturing by reference works
    // since both results are collected before this function returns.
    auto fa = std::async(std::launch::async, [&] {
      return Dial(core::Context::Background(), &plan_a, resource, "a", RelayTLSConfig(), a_.cert,
                  Short());
    });
    auto fb = std::async(std::launch::async, [&] {
      return Dial(core::Context::Background(), &plan_b, resource, "b", RelayTLSConfig(), b_.cert,
                  Short());
    });
    return {fa.get(), fb.get()};
  }

  // Built with the fixture object, before SetUp needs the public keys to register the tokens.
  Device a_ = MakeDevice();
  Device b_ = MakeDevice();
  std::unique_ptr<admitrelay::AdmitRelay> relay_;
};

TEST_F(RelayDialTest, BothRolesMeetAndCarryBytesUnderDeviceTLS) {
  // "RELAY": the transport's name is compared without regard to case.
  auto [ra, rb] = DialBoth(Plan(relay_->Address(), b_.pub, {Ticket("network", "token-a")}, "RELAY"),
                           Plan(relay_->Address(), a_.pub, {Ticket("network", "token-b")}));
  ASSERT_TRUE(ra) << ra.error().Text();
  ASSERT_TRUE(rb) << rb.error().Text();
  Exchange(*ra, *rb, "from the sharing side");
  Exchange(*rb, *ra, "from the connecting side");
  // The outermost connection must be the device layer itself, so its protocol and version are
  // those agreed between the devices, not with the relay.
  auto* tls = dynamic_cast<net::TLSConn*>(ra->get());
  ASSERT_NE(tls, nullptr);
  EXPECT_EQ(tls->NegotiatedProtocol(), kDeviceALPN);
  EXPECT_EQ(tls->Version(), net::TLSVersion::kTLS13);
  // Device TLS inside the relay's TLS.
  EXPECT_NE(dynamic_cast<net::TLSConn*>(tls->Inner().get()), nullptr);
  // A relayed stream has no QUIC connection beneath it, so there are no direct figures to report.
  // The two admissions counted next are one for each side.
  EXPECT_FALSE(DirectQuality(*ra).valid);
  EXPECT_EQ(relay_->Admissions(), 2);
  (void)(*ra)->Close();
  (void)(*rb)->Close();
}

TEST_F(RelayDialTest, FirstTicketOfTheResourceIsUsed) {
  // These tokens meet under a name of their own. The relay never learns "x" or "y", so a dial that
  // took the last matching ticket would be refused, and one that ignored the resource would have
  // side a present "token-a" instead of "token-j".
  relay_->Allow("token-j", a_.pub, "j2534");
  relay_->Allow("token-k", b_.pub, "j2534");
  auto [ra, rb] = DialBoth(
      Plan(relay_->Address(), b_.pub,
           {Ticket("network", "token-a"), Ticket("j2534", "token-j"), Ticket("j2534", "x")}),
      Plan(relay_->Address(), a_.pub, {Ticket("j2534", "token-k"), Ticket("j2534", "y")}),
      kResourceJ2534);
  ASSERT_TRUE(ra) << ra.error().Text();
  ASSERT_TRUE(rb) << rb.error().Text();
  Exchange(*ra, *rb, "j2534");
}

// Both sides must fail in each case, but only the side that detects the fault has a telling error;
// a null expectation marks a side that merely sees its peer leave.
TEST_F(RelayDialTest, RefusalsFailWithTheirError) {
  struct Case {
    const char* name;
    // Changes the plans or the relay before both sides dial.
    std::function<void(controlpb::TransportPlan& pa, controlpb::TransportPlan& pb,
                       admitrelay::AdmitRelay& relay)>
        setup;
    const core::Error* a_error;  // nullptr: any failure
    const core::Error* b_error;
    bool wrapped_a = false, wrapped_b = false;  // "authenticate device transport: ..."
  };
  // A well-formed key that belongs to neither device, so the plan passes its own checks and the
  // mismatch shows only against the certificate.
  const std::vector<uint8_t> stranger = MakeDevice().pub;
  // In the scope case side a works with epoch 8 and side b with 7. Side a reports the mismatch and
  // leaves, so b meets the end of the stream instead of a digest it could compare.
  const std::vector<Case> cases = {
      {"wrong pinned key on b",
       [&](auto&, auto& pb, auto&) {
         pb.set_peer_public_key(std::string(stranger.begin(), stranger.end()));
       },
       nullptr, &ErrPeerIdentity(), false, true},
      {"wrong pinned key on a",
       [&](auto& pa, auto&, auto&) {
         pa.set_peer_public_key(std::string(stranger.begin(), stranger.end()));
       },
       &ErrPeerIdentity(), nullptr, true, false},
      {"scope mismatch", [](auto& pa, auto&, auto&) { pa.set_relay_epoch(8); }, &ErrScopeMismatch(),
       &core::ErrEOF()},
      {"verdict 0", [](auto&, auto&, auto& relay) { relay.SetOptions({.verdict = 0}); },
       &ErrRelayRejected(), &ErrRelayRejected()},
      {"early close after the challenge",
       [](auto&, auto&, auto& relay) { relay.SetOptions({.close_after_challenge = true}); },
       &core::ErrEOF(), &core::ErrEOF()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new relay for each case, in place of the fixture's, keeps a verdict or early close set by
    // one case from reaching the next.
    auto r = admitrelay::AdmitRelay::Start();
    ASSERT_TRUE(r);
    auto& relay = **r;
    relay.Allow("token-a", a_.pub, "pair");
    relay.Allow("token-b", b_.pub, "pair");
    auto pa = Plan(relay.Address(), b_.pub, {Ticket("network", "token-a")});
    auto pb = Plan(relay.Address(), a_.pub, {Ticket("network", "token-b")});
    c.setup(pa, pb, relay);
    const auto start = std::chrono::steady_clock::now();
    auto [ra, rb] = DialBoth(pa, pb);
    // The limit lies below the 3 s bounds of Short(), so a side that only gave up when its time
    // ran out fails here even if its error would pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    ASSERT_FALSE(ra);
    ASSERT_FALSE(rb);
    if (c.a_error) {
      EXPECT_TRUE(ra.error().Is(*c.a_error)) << ra.error().Text();
    }
    if (c.b_error) {
      EXPECT_TRUE(rb.error().Is(*c.b_error)) << rb.error().Text();
    }
    if (c.wrapped_a) {
      EXPECT_TRUE(ra.error().Text().starts_with("authenticate device transport: "));
    }
    if (c.wrapped_b) {
      EXPECT_TRUE(rb.error().Text().starts_with("authenticate device transport: "));
    }
  }
}

TEST_F(RelayDialTest, RelayTokenLengthBounds) {
  // Exactly 4096 characters, the longest token accepted. The relay's rejection is the wanted
  // outcome: it proves the token was sent and judged by the relay, not turned down locally.
  const std::string at_limit(kMaxRelayToken, 't');
  relay_->Allow(at_limit, a_.pub, "long");
  relay_->SetOptions({.verdict = 0});  // no partner: the admission alone is under test
  auto plan = Plan(relay_->Address(), b_.pub, {Ticket("network", at_limit)});
  auto r =
      Dial(core::Context::Background(), &plan, "network", "a", RelayTLSConfig(), a_.cert, Short());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrRelayRejected())) << r.error().Text();
  EXPECT_EQ(relay_->TokenLengths(), std::vector<size_t>{4096});  // sent as 0x10 0x00

  // One character over the limit, 4097, and none at all: both are refused before a connection is
  // made, so the relay's list of token lengths still holds only the first entry.
  for (const std::string& token : {std::string(kMaxRelayToken + 1, 't'), std::string()}) {
    auto over = Plan(relay_->Address(), b_.pub, {Ticket("network", token)});
    auto refused = Dial(core::Context::Background(), &over, "network", "a", RelayTLSConfig(),
                        a_.cert, Short());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrInvalidRelayTicket())) << refused.error().Text();
  }
  // Nothing was dialled for them.
  EXPECT_EQ(relay_->TokenLengths().size(), 1u);
}

TEST_F(RelayDialTest, CancelEndsABlockedStepAtOnce) {
  struct Case {
    const char* name;
    // Both cases share the fixture's relay, so the empty options of the second also serve to end
    // the stall set by the first.
    admitrelay::Options relay;
  };
  // During the admission (the relay goes silent after its challenge), and during the device TLS
  // handshake (admitted, but the peer never comes).
  for (const Case& c :
       {Case{"admission", {.stall_after_challenge = true}}, Case{"handshake", {}}}) {
    SCOPED_TRACE(c.name);
    relay_->SetOptions(c.relay);
    auto plan = Plan(relay_->Address(), b_.pub, {Ticket("network", "token-a")});
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(300ms);
      cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = Dial(ctx, &plan, "network", "a", RelayTLSConfig(), a_.cert, Short());
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the first ASSERT, since a fatal failure returns from the test and destroying a
    // thread that is still joinable terminates the program.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(core::ErrCanceled())) << r.error().Text();
    // The cancel comes about 300 ms in. At least 250 ms shows that the dial really was blocked
    // until then, with some slack because the clock starts after the thread; under 1500 ms shows
    // that the cancel ended it and not the 3 s bound.
    EXPECT_LT(took, 1500ms) << r.error().Text();
    EXPECT_GE(took, 250ms) << r.error().Text();
  }
}

// Every case must be refused on its inputs alone. The plan names a local port with no relay
// started on it, so a check that ran after the dial would surface as a connection error instead of
// the expected one.
TEST(DialTest, PlanAndIdentityChecksComeFirst) {
  const Device me = MakeDevice();
  const Device peer = MakeDevice();
  const auto good = Plan("127.0.0.1:1", peer.pub, {Ticket("network", "t")});
  // Each faulty identity is a copy with a single defect, so the other check on it cannot be what
  // fails.
  deviceidentity::TLSCertificate no_chain = me.cert;
  no_chain.chain.clear();
  deviceidentity::TLSCertificate bad_key = me.cert;
  bad_key.private_key[40] ^= 1;  // the public half no longer matches the seed

  struct Case {
    const char* name;
    // Empty stands for a missing plan and is turned into a null pointer at the call.
    std::optional<controlpb::TransportPlan> plan;
    std::string resource, role;
    const deviceidentity::TLSCertificate* cert;
    const core::Error& want;
  };
  // Changes a copy, so one case's edit never shows in another's plan.
  auto with = [&](auto change) {
    auto p = good;
    change(p);
    return p;
  };
  // "ethernet" and "j2534" fail differently: the first is no known resource, which makes the
  // request invalid, while the second is known but the plan holds a ticket for "network" only,
  // which makes it unavailable.
  const std::vector<Case> cases = {
      {"no plan", std::nullopt, "network", "a", &me.cert, ErrInvalidPlan()},
      {"no session", with([](auto& p) { p.clear_session_id(); }), "network", "a", &me.cert,
       ErrInvalidPlan()},
      {"short key", with([](auto& p) { p.set_peer_public_key("short"); }), "network", "a", &me.cert,
       ErrInvalidPlan()},
      {"role", good, "network", "c", &me.cert, ErrInvalidPlan()},
      {"resource", good, "ethernet", "a", &me.cert, ErrInvalidPlan()},
      {"no chain", good, "network", "a", &no_chain, ErrMissingIdentity()},
      {"bad key", good, "network", "b", &bad_key, ErrMissingIdentity()},
      {"no ticket", good, "j2534", "a", &me.cert, ErrResourceUnavailable()},
      {"tcp", with([](auto& p) { p.set_transport("tcp"); }), "network", "a", &me.cert,
       ErrUnsupportedTransport()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Dial(core::Context::Background(), c.plan ? &*c.plan : nullptr, c.resource, c.role,
                  RelayTLSConfig(), *c.cert);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().Text();
    // Equal text, on top of Is, shows that the error comes back bare, without the prefix that
    // device TLS failures carry.
    EXPECT_EQ(r.error().Text(), c.want.Text());
  }
}

// securePath against a hand-made peer over an in-memory pipe: what the peer presents.
TEST(SecurePathTest, PeerCertificatesAreCheckedAsSent) {
  // The local side is sound in every case; what varies is the certificate or protocol the peer
  // offers.
  const Device me = MakeDevice();
  const Device peer = MakeDevice();
  const Device expired = MakeDevice(-48h);
  const Device future = MakeDevice(2h);

  auto leaf_of = [](const Device& d) {
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a local copy. The
    // shared pointer frees the parsed certificate.
    const uint8_t* p = d.cert.chain.front().data();
    return std::shared_ptr<X509>(d2i_X509(nullptr, &p, d.cert.chain.front().size()), X509_free);
  };
  auto key_of = [](const Device& d) {
    // OpenSSL takes an Ed25519 private key as the 32-byte seed alone, hence the first half of the
    // stored key.
    return std::shared_ptr<EVP_PKEY>(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, d.cert.private_key.data(), 32),
        EVP_PKEY_free);
  };
  // A peer that speaks device TLS with whatever certificates it is given.
  auto peer_config = [&](std::string_view my_role, std::vector<net::TLSCertificate> certs,
                         std::vector<std::string> alpn) {
    // The peer is deliberately lenient about the certificate it receives: as client it skips
    // verification, as server it merely requests one. A refusal over certificates then comes from
    // securePath.
    net::TLSConfig c;
    c.min_version = net::TLSVersion::kTLS13;
    c.use_system_roots = false;
    c.alpn = std::move(alpn);
    c.certificates = std::move(certs);
    if (my_role == "b") {
      c.insecure_skip_verify = true;  // the peer is the client
    } else {
      c.client_auth = net::ClientAuth::kRequest;
    }
    return c;
  };
  auto single = [&](const Device& d) {
    return *net::TLSCertificate::FromX509(leaf_of(d).get(), key_of(d).get());
  };
  // The peer's correct leaf comes first and an unrelated certificate follows it. The pinned key
  // matches, so only the rule of exactly one certificate can refuse this chain.
  auto with_extra = [&](const Device& d) {
    const auto other_leaf = leaf_of(MakeDevice());
    X509* extra[] = {other_leaf.get()};
    auto cert = net::TLSCertificate::FromX509(leaf_of(d).get(), key_of(d).get(), extra);
    return *cert;
  };
  const std::vector<std::string> device_alpn = {std::string(kDeviceALPN)};

  struct Case {
    const char* name;
    std::string role;  // securePath's role; the peer takes the other
    std::vector<net::TLSCertificate> peer_certs;
    std::vector<std::string> peer_alpn;
    const core::Error* want;  // nullptr: a TLS failure of the handshake itself
  };
  // Role "a" makes securePath the TLS server and "b" the client, so the pair of two-certificate
  // cases covers both directions. The cases without an expected sentinel break the handshake
  // itself: no client certificate, or no protocol in common.
  const std::vector<Case> cases = {
      {"two certificates to a client", "b", {with_extra(peer)}, device_alpn, &ErrInvalidPeer()},
      {"two certificates to a server", "a", {with_extra(peer)}, device_alpn, &ErrInvalidPeer()},
      {"no certificate to a server", "a", {}, device_alpn, nullptr},
      {"another key", "b", {single(MakeDevice())}, device_alpn, &ErrPeerIdentity()},
      {"expired", "b", {single(expired)}, device_alpn, &ErrPeerIdentity()},
      {"not yet valid", "a", {single(future)}, device_alpn, &ErrPeerIdentity()},
      {"other protocol", "a", {single(peer)}, {"h2"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expired and future devices are pinned to their own keys, so the key matches and the
    // validity period is the only ground for refusal. "another key" stays pinned to peer, whose
    // key the presented certificate does not have.
    const Device& pinned = (std::string_view(c.name) == "expired")         ? expired
                           : (std::string_view(c.name) == "not yet valid") ? future
                                                                           : peer;
    auto [mine, theirs] = net::Pipe();
    const std::string peer_role = c.role == "a" ? "b" : "a";
    auto config = peer_config(peer_role, c.peer_certs, c.peer_alpn);
    auto other = peer_role == "a" ? net::TLSConn::Server(theirs, config)
                                  : net::TLSConn::Client(theirs, config);
    ASSERT_TRUE(other) << other.error().Text();
    // The handshake needs both ends active at once, so the peer runs on its own thread. If its
    // handshake succeeds it waits for 32 bytes, the size of a scope digest, which keeps the
    // connection up while securePath judges the certificate.
    auto peer_side = std::async(std::launch::async, [&] {
      auto hs = (*other)->Handshake(core::Context::Background());
      if (hs) {
        uint8_t b[32];
        (void)net::ReadFull(**other, b);
      }
      (void)(*other)->Abort();
    });
    Options o;
    o.timings.secure = 2s;
    auto r = internal::securePath(core::Context::Background(), mine, pinned.pub, c.role, me.cert,
                                  {"s", 1, "network"}, o);
    (void)mine->Close();
    // The pipe end is closed before this wait because securePath leaves it open on failure; a peer
    // still blocked in its handshake or read would otherwise hold up the test.
    peer_side.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("authenticate device transport: "))
        << r.error().Text();
    if (c.want) {
      EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Text();
    }
  }
}

// A peer that completes the device TLS handshake and then sends nothing: the scope read is ended
// by a cancel, or by the step's own deadline, and reports which.
TEST(SecurePathTest, ScopeReadEndsWithTheContext) {
  const Device me = MakeDevice();
  const Device peer = MakeDevice();
  struct Case {
    const char* name;
    // Picks which of the two limits fires: the caller's context or the bound of the step.
    bool cancel;  // else the step's deadline
    const core::Error& want;
  };
  for (const Case& c : {Case{"cancel", true, core::ErrCanceled()},
                        Case{"deadline", false, core::ErrDeadlineExceeded()}}) {
    SCOPED_TRACE(c.name);
    auto [mine, theirs] = net::Pipe();
    // Unlike the hand-made peer above, this one uses the real settings for role "b" pinned to the
    // local key, so the handshake succeeds and the scope exchange is reached.
    auto config = internal::deviceTLSConfig("b", me.pub, peer.cert);
    ASSERT_TRUE(config);
    auto other = net::TLSConn::Client(theirs, *config);
    ASSERT_TRUE(other);
    auto peer_side = std::async(std::launch::async, [&] {
      (void)(*other)->Handshake(core::Context::Background());
      uint8_t b[64];
      (void)(*other)->Read(b);  // until the other side goes
    });
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(300ms);
      // In the deadline case the thread only sleeps, which leaves the step's own bound as the
      // single cause of the end.
      if (c.cancel) cancel();
    });
    Options o;
    // The cancel case gets 5 s so that the bound cannot come before the cancel at 300 ms. In the
    // deadline case the 300 ms cover the handshake as well as the wait for the digest.
    o.timings.secure = c.cancel ? 5s : 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = internal::securePath(ctx, mine, peer.pub, "a", me.cert, {"s", 1, "network"}, o);
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    // Ends the context in the deadline case too, and only after securePath has returned, so it
    // cannot turn the expected deadline error into a cancellation.
    cancel();
    (void)mine->Close();
    peer_side.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().Text();
    EXPECT_LT(took, 1500ms);
  }
}

// Changes one field at a time against a base digest, after checking that equal input gives an
// equal digest.
TEST(DigestTest, ScopeBindsEveryField) {
  const auto base = ScopeDigest("s1", 12, "network");
  EXPECT_EQ(base, ScopeDigest("s1", 12, "network"));
  EXPECT_NE(base, ScopeDigest("s1", 13, "network"));
  EXPECT_NE(base, ScopeDigest("s1", 12, "j2534"));
  EXPECT_NE(base, ScopeDigest("s2", 12, "network"));
  // The zero separators keep field boundaries: ("s1", 12) is not ("s11", 2).
  EXPECT_NE(ScopeDigest("s1", 12, "network"), ScopeDigest("s11", 2, "network"));
  const uint8_t cert[] = {1, 2, 3};
  // Both pairs join to the same "abc", so the digests differ only if the boundary between attempt
  // ID and token is part of the input.
  EXPECT_NE(PunchProofDigest("ab", "c", cert), PunchProofDigest("a", "bc", cert));
  // The same challenge goes into both digests, leaving the token as the only difference.
  const uint8_t challenge[32] = {};
  const uint8_t t1[] = {'x'};
  const uint8_t t2[] = {'y'};
  EXPECT_NE(RelayAdmissionDigest(challenge, t1), RelayAdmissionDigest(challenge, t2));
}

TEST(LimitConnTest, EndOfContextWakesABlockedReadAndStopClearsTheDeadline) {
  auto [left, right] = net::Pipe();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Must be bound before the read starts, as the cancel works by moving this connection's deadline
  // to the present.
  auto stop = internal::limitConn(ctx, left);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  uint8_t b = 0;
  const auto start = std::chrono::steady_clock::now();
  auto r = left->Read(std::span(&b, 1));
  canceller.join();
  ASSERT_FALSE(r);
  // The bare connection reports a timeout, not a cancellation: the hook only sets a deadline, and
  // turning that into the context's error is left to the steps that use it.
  EXPECT_TRUE(r.error().Is(core::ErrTimeout())) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The cancel left a deadline in the past. Without this call the next read would time out at once
  // instead of waiting for data.
  stop();
  // Cleared: a read now waits for data instead of timing out.
  auto reader = std::async(std::launch::async, [&] { return left->Read(std::span(&b, 1)); });
  // Still waiting after 100 ms means the old deadline is gone; the byte written next lets the read
  // finish and proves the connection is still usable.
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  const uint8_t one = 1;
  ASSERT_TRUE(net::WriteAll(*right, std::span(&one, 1)));
  auto got = reader.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(b, 1);
}

}  // namespace
}  // namespace movra::managedtransport
