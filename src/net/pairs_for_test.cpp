/*
 * Makes connected pairs of Conns for tests, with a as the client side and b as the server side.
 * TCPPair dials its own loopback listener; TLSPair wraps a given pair and returns it only after
 * both handshakes succeed. Each runs the server side on a second thread. Fixture supplies the
 * certificates and configs for the shorter TLSPair.
 */
#include "net/pairs_for_test.h"

#include <cstdlib>
#include <future>

#include "core/context.h"
#include "net/tcp.h"

namespace movra::net::testing {

core::Result<ConnPair> TCPPair() {
  // Port 0 lets the system pick a free port, so the dial below asks the listener for its real
  // address.
  auto listener = TCPListener::Listen("127.0.0.1:0");
  if (!listener) return core::Fail(listener.error());
  auto accepted = std::async(std::launch::async, [l = *listener] { return l->Accept(); });
  auto dialled = DialTCP(core::Context::Background(), (*listener)->Address().address);
  auto b = accepted.get();
  if (!dialled) return core::Fail(dialled.error());
  if (!b) return core::Fail(b.error());
  return ConnPair{*dialled, *b};
}

const TLSFixture& Fixture() {
  // Initialised once even when several threads call first, and never deleted, so the reference
  // stays valid until the process ends.
  static const TLSFixture* fixture = [] {
    auto ca = testca::CA::Create();
    if (!ca) std::abort();
    testca::LeafOptions server_opts;
    server_opts.common_name = "movra.test";
    server_opts.dns_names = {"movra.test"};
    server_opts.ip_addresses = {"127.0.0.1", "::1"};
    auto server = ca->Issue(server_opts);
    testca::LeafOptions client_opts;
    client_opts.common_name = "movra client";
    auto client = ca->Issue(client_opts);
    if (!server || !client) std::abort();
    auto* f = new TLSFixture{*ca, *server, *client, {}, {}};
    f->client_config.use_system_roots = false;
    f->client_config.root_pems = {ca->CertPEM()};
    // Must match a name in server_opts above, or the client's check of the server certificate
    // fails.
    f->client_config.server_name = "movra.test";
    // A peer that does not read must not hold a test's Close for long.
    f->client_config.timings.close_notify_timeout = std::chrono::milliseconds(200);
    f->server_config.timings.close_notify_timeout = std::chrono::milliseconds(200);
    auto cert = TLSCertificate::FromPEM(server->chain_pem, server->key_pem);
    if (!cert) std::abort();
    f->server_config.certificates = {*cert};
    return f;
  }();
  return *fixture;
}

core::Result<ConnPair> TLSPair(ConnPair inner, const TLSConfig& client, const TLSConfig& server) {
  auto c = TLSConn::Client(inner.a, client);
  auto s = TLSConn::Server(inner.b, server);
  if (!c) return core::Fail(c.error());
  if (!s) return core::Fail(s.error());
  // Each handshake waits for messages from the other end, so running them one after the other on
  // one thread would block.
  auto server_side = std::async(std::launch::async,
                                [s = *s] { return s->Handshake(core::Context::Background()); });
  auto cs = (*c)->Handshake(core::Context::Background());
  auto ss = server_side.get();
  if (!cs) return core::Fail(cs.error());
  if (!ss) return core::Fail(ss.error());
  return ConnPair{*c, *s};
}

core::Result<ConnPair> TLSPair(ConnPair inner) {
  return TLSPair(std::move(inner), Fixture().client_config, Fixture().server_config);
}

}  // namespace movra::net::testing
