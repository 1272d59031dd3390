// One device of a managed session, for the multi-process tests: it dials its side with the
// managed transport and carries a line each way under the device TLS.
//
//   transport_peer NETNS ROLE TRANSPORT ADDRESS SEED_HEX PEER_KEY_HEX EPOCH
//
// NETNS "-" stays in the current namespace. TRANSPORT "relay": ADDRESS is the relay's endpoint
// and the ticket's relay token is "token-" + ROLE; "p2p": ADDRESS is the rendezvous, the punch
// token is "punch-" + ROLE. SEED_HEX is the device's 32-byte Ed25519 seed, PEER_KEY_HEX the
// other device's public key. Lines on standard output:
//   connected setup_ms=N             Dial returned the stream
//   carried quality=V                a line went each way (V: DirectQuality's flag)
//   failed error=T                   Dial or the exchange failed
#include <chrono>
#include <cstdio>
#include <string>

#include "controlauth/ed25519.h"
#include "deviceidentity/certificate.h"
#include "harness.h"
#include "managedtransport/managedtransport.h"
#include "net/io.h"

namespace {

using namespace movra;
using Clock = std::chrono::steady_clock;

void Say(std::string line) {
  for (char& c : line) {
    if (c == '\n') c = '|';
  }
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

int Fail(const std::string& what) {
  Say("failed error=" + what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s NETNS ROLE TRANSPORT ADDRESS SEED_HEX PEER_KEY_HEX EPOCH\n",
                 argv[0]);
    return 2;
  }
  if (std::string_view(argv[1]) != "-") {
    if (auto st = punchnat::JoinNetns(argv[1]); !st) return Fail(st.error().Text());
  }
  const std::string role = argv[2], transport = argv[3], address = argv[4];
  const auto seed = FromHex(argv[5]);
  const auto peer_key = FromHex(argv[6]);
  const uint64_t epoch = std::stoull(argv[7]);

  auto pub = controlauth::Ed25519PublicKeyFromSeed(seed);
  if (!pub || seed.size() != 32) return Fail("bad seed");
  deviceidentity::TLSCertificate cert;
  std::copy(seed.begin(), seed.end(), cert.private_key.begin());
  std::copy(pub->begin(), pub->end(), cert.private_key.begin() + 32);
  auto der =
      deviceidentity::SelfSignedCertificate(cert.private_key, std::chrono::system_clock::now());
  if (!der) return Fail(der.error().Text());
  cert.chain = {*der};

  managedtransport::controlpb::TransportPlan plan;
  plan.set_session_id("session-e2e-0123456789");
  plan.set_transport(transport);
  plan.set_relay_epoch(epoch);
  plan.set_peer_public_key(std::string(peer_key.begin(), peer_key.end()));
  auto* ticket = plan.add_tickets();
  ticket->set_resource("network");
  if (transport == "p2p") {
    plan.mutable_node()->set_endpoint("relay.test:9443");
    plan.mutable_node()->set_punch_address(address);
    ticket->set_punch_token("punch-" + role);
    ticket->set_attempt_id("attempt-e2e");
  } else {
    plan.mutable_node()->set_endpoint(address);
    ticket->set_relay_token("token-" + role);
  }

  const auto start = Clock::now();
  auto stream = managedtransport::Dial(core::Context::Background(), &plan, "network", role,
                                       managedtransport::RelayTLSConfig(), cert);
  if (!stream) return Fail(stream.error().Text());
  Say("connected setup_ms=" +
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));

  const std::string mine = "line from " + role + "\n";
  const std::string theirs = std::string("line from ") + (role == "a" ? "b" : "a") + "\n";
  (*stream)->SetDeadline(Clock::now() + std::chrono::seconds(5));
  if (auto w = net::WriteAll(**stream,
                             std::span(reinterpret_cast<const uint8_t*>(mine.data()), mine.size()));
      !w) {
    return Fail(w.error().Text());
  }
  std::string got(theirs.size(), '\0');
  if (auto r =
          net::ReadFull(**stream, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
      !r) {
    return Fail(r.error().Text());
  }
  if (got != theirs) return Fail("unexpected bytes");
  Say(std::string("carried quality=") +
      (managedtransport::DirectQuality(*stream).valid ? "1" : "0"));
  // Both sides read until the other closes, so neither cuts the other's last record.
  (void)(*stream)->CloseWrite();
  uint8_t rest[16];
  while (true) {
    auto n = (*stream)->Read(rest);
    if (!n || *n == 0) break;
  }
  (void)(*stream)->Close();
  return 0;
}
