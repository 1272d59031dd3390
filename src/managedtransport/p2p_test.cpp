// The peer-to-peer branch on loopback through the fake rendezvous: both roles meet, and what each
// registered as its proof is its identity's signature over its own link certificate.

#include <future>

#include <openssl/rand.h>

#include <gtest/gtest.h>

#include "controlauth/ed25519.h"
#include "deviceidentity/certificate.h"
#include "managedtransport/managedtransport.h"
#include "net/io.h"
#include "rendezvous/rendezvous.h"

namespace movra::managedtransport {
namespace {

using namespace std::chrono_literals;

// The public key goes into the other side's plan; the certificate and its private key stay with
// the device's own Dial call.
struct Device {
  std::vector<uint8_t> pub;
  deviceidentity::TLSCertificate cert;
};

// Makes an identity from a random seed. The private key is laid out as seed, then public key, the
// form Dial checks by a trial signature.
Device MakeDevice() {
  std::array<uint8_t, 32> seed{};
  RAND_bytes(seed.data(), 32);
  auto pub = controlauth::Ed25519PublicKeyFromSeed(seed);
  EXPECT_TRUE(pub);
  Device d;
  d.pub.assign(pub->begin(), pub->end());
  std::copy(seed.begin(), seed.end(), d.cert.private_key.begin());
  std::copy(pub->begin(), pub->end(), d.cert.private_key.begin() + 32);
  auto der =
      deviceidentity::SelfSignedCertificate(d.cert.private_key, std::chrono::system_clock::now());
  EXPECT_TRUE(der);
  d.cert.chain = {*der};
  return d;
}

// The plan one device receives: peer is the other device, whose key gets pinned. Session, epoch
// and resource are the same for both roles because the scope digests must agree; only the punch
// token carries the role.
controlpb::TransportPlan P2PPlan(const std::string& punch_address, const Device& peer,
                                 const std::string& role) {
  controlpb::TransportPlan p;
  p.set_session_id("session-p2p-0123456789");
  // Upper case on purpose of the check in Dial, which lower-cases the name before it compares.
  p.set_transport("P2P");
  p.set_relay_epoch(11);
  p.mutable_node()->set_endpoint("relay.test:9443");
  p.mutable_node()->set_punch_address(punch_address);
  p.set_peer_public_key(std::string(peer.pub.begin(), peer.pub.end()));
  auto* t = p.add_tickets();
  t->set_resource("j2534");
  t->set_punch_token("punch-token-" + role);
  t->set_attempt_id("attempt-7");
  return p;
}

TEST(P2PDialTest, BothRolesMeetOverQUICAndProveTheirLinkCertificates) {
  auto fake = rendezvous::FakeRendezvous::Start();
  ASSERT_TRUE(fake) << fake.error().Text();
  const Device a = MakeDevice(), b = MakeDevice();
  // The keys are crossed: a's plan pins b, and b's plan pins a.
  const auto plan_a = P2PPlan((*fake)->PunchAddress(), b, "a");
  const auto plan_b = P2PPlan((*fake)->PunchAddress(), a, "b");
  Options o;
  o.connect.timings.setup = 8s;
  o.connect.timings.punch.poll_interval = 20ms;
  o.connect.timings.punch.probe_interval = 20ms;
  o.connect.timings.punch.echo_gap = 10ms;
  // Each Dial needs the other side to take part before it can finish, so one of them runs on a
  // thread of its own.
  auto fa = std::async(std::launch::async, [&] {
    return Dial(core::Context::Background(), &plan_a, "j2534", "a", RelayTLSConfig(), a.cert, o);
  });
  auto rb = Dial(core::Context::Background(), &plan_b, "j2534", "b", RelayTLSConfig(), b.cert, o);
  // Both results are collected before the first assertion, so a failure on one side does not hide
  // how the other ended.
  auto ra = fa.get();
  ASSERT_TRUE(ra) << ra.error().Text();
  ASSERT_TRUE(rb) << rb.error().Text();

  const std::string ping = "over the punched path";
  ASSERT_TRUE(
      net::WriteAll(**rb, std::span(reinterpret_cast<const uint8_t*>(ping.data()), ping.size())));
  std::string got(ping.size(), '\0');
  ASSERT_TRUE(net::ReadFull(**ra, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, ping);
  // DirectQuality finds a reporter only beneath a punched stream, so a valid answer also shows
  // that the path is not relayed.
  EXPECT_TRUE(DirectQuality(*ra).valid);
  EXPECT_TRUE(DirectQuality(*rb).valid);

  // Each registration: the grant's fields, and a proof that verifies under the device's key.
  auto registrations = (*fake)->Registrations();
  ASSERT_EQ(registrations.size(), 2u);
  // The two registrations may come in either order, so the role in each one selects the token and
  // key to expect.
  for (const auto& r : registrations) {
    SCOPED_TRACE(r.role);
    EXPECT_EQ(r.session_id, "session-p2p-0123456789");
    EXPECT_EQ(r.session_type, "j2534");
    EXPECT_EQ(r.attempt_id, "attempt-7");
    EXPECT_EQ(r.key, "punch-token-" + r.role);
    const auto& key = r.role == "a" ? a.pub : b.pub;
    const auto digest = PunchProofDigest(r.attempt_id, r.key, r.certificate);
    EXPECT_TRUE(controlauth::Ed25519Verify(key, digest, r.proof));
    // The same proof checked against a one-byte certificate must fail, which shows that the
    // signature covers the certificate and not just the attempt and token.
    const auto other = PunchProofDigest(r.attempt_id, r.key, std::vector<uint8_t>{1});
    EXPECT_FALSE(controlauth::Ed25519Verify(key, other, r.proof));
  }
  (void)(*ra)->Close();
  (void)(*rb)->Close();
}

}  // namespace
}  // namespace movra::managedtransport
