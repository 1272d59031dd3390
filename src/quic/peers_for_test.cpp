/*
 * Builds the two ends of a loopback QUIC link for tests. Two identities are made first, and each
 * end's config is pinned to the other's certificate. Link then joins two endpoints, running the
 * accepting side on a second thread while the caller's thread dials.
 */
#include "quic/peers_for_test.h"

#include <fmt/core.h>

#include <future>

#include "net/io.h"

namespace movra::quic::testing {

core::Result<Identity> NewIdentity(size_t filler_names) {
  testca::LeafOptions options;
  options.common_name = "";
  options.dns_names = {kPeerName};
  // Each name is distinct: with 2, the certificate also lists filler-0000.peer.movra.test and
  // filler-0001.peer.movra.test.
  for (size_t i = 0; i < filler_names; ++i) {
    options.dns_names.push_back(fmt::format("filler-{:04}.{}", i, kPeerName));
  }
  auto issued = testca::SelfSigned(options);
  if (!issued) return core::Fail(issued.error());
  auto cert = net::TLSCertificate::FromPEM(issued->cert_pem, issued->key_pem);
  if (!cert) return core::Fail(cert.error());
  return Identity{std::move(*issued), std::move(*cert)};
}

Config PinnedConfig(const Identity& self, const Identity& peer, bool server) {
  Config c;
  c.tls.min_version = net::TLSVersion::kTLS13;
  c.tls.certificates = {self.cert};
  c.tls.alpn = {kALPN};
  c.tls.use_system_roots = false;
  if (server) {
    c.tls.client_auth = net::ClientAuth::kRequireAndVerify;
    c.tls.client_ca_pems = {peer.issued.cert_pem};
  } else {
    c.tls.root_pems = {peer.issued.cert_pem};
    c.tls.server_name = kPeerName;
  }
  return c;
}

core::Result<Endpoint> NewEndpoint() {
  // Port 0 lets the kernel pick a free port, so callers read the real one from LocalAddr().
  auto socket = net::UDPConn::Listen("127.0.0.1:0");
  if (!socket) return core::Fail(socket.error());
  auto transport = Transport::New(*socket);
  if (!transport) return core::Fail(transport.error());
  return Endpoint{std::move(*socket), std::move(*transport)};
}

core::Result<Linked> Link(const core::Context& ctx, const Endpoint& server,
                          const Config& server_config, const Endpoint& client,
                          const Config& client_config) {
  Linked l;
  auto listener = server.transport->Listen(server_config);
  if (!listener) return core::Fail(listener.error());
  l.listener = *listener;
  // Accept and AcceptStream block until the client acts, hence the separate thread. Both threads
  // fill l without a lock because they write different members.
  auto accepted = std::async(std::launch::async, [&]() -> core::Result<void> {
    auto conn = l.listener->Accept(ctx);
    if (!conn) return core::Fail(conn.error());
    l.server = *conn;
    auto stream = l.server->AcceptStream(ctx);
    if (!stream) return core::Fail(stream.error());
    l.server_stream = *stream;
    uint8_t marker = 0;
    return net::ReadFull(*l.server_stream, {&marker, 1});
  });
  auto dialled = [&]() -> core::Result<void> {
    auto conn = client.transport->Dial(ctx, server.socket->LocalAddr(), client_config);
    if (!conn) return core::Fail(conn.error());
    l.client = *conn;
    auto stream = l.client->OpenStream(ctx);
    if (!stream) return core::Fail(stream.error());
    l.client_stream = *stream;
    const uint8_t marker = 1;
    return net::WriteAll(*l.client_stream, {&marker, 1});
  }();
  // Joined before any return, since the task holds references to l and ctx. After a failed dial,
  // Accept may wait until ctx ends, so pass one with a deadline.
  auto accept_result = accepted.get();
  // The dial error goes first, as a failed accept is often just its consequence.
  if (!dialled) return core::Fail(dialled.error());
  if (!accept_result) return core::Fail(accept_result.error());
  return l;
}

}  // namespace movra::quic::testing
