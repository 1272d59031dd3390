// Test helpers: throw-away peer identities, the pinned TLS setup of a peer link, and a linked
// pair of QUIC endpoints on loopback (used by the tests and the benchmarks).
#pragma once

#include <memory>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "net/udp.h"
#include "quic/quic.h"
#include "testca/testca.h"

namespace movra::quic::testing {

inline constexpr char kPeerName[] = "peer.movra.test";
inline constexpr char kALPN[] = "movra-test/1";

// A self-signed certificate for kPeerName and its key.
struct Identity {
  testca::Issued issued;
  net::TLSCertificate cert;
};
// filler_names more DNS names (about 30 bytes each) make the certificate larger, for a handshake
// whose first flight needs more than one round trip.
core::Result<Identity> NewIdentity(size_t filler_names = 0);

// Own certificate; the peer's exact certificate as the only root (and, on a server, client
// certificates required and verified against it), server name kPeerName, ALPN kALPN.
Config PinnedConfig(const Identity& self, const Identity& peer, bool server);

// A socket on 127.0.0.1 with a transport on it.
struct Endpoint {
  std::shared_ptr<net::UDPConn> socket;
  std::shared_ptr<Transport> transport;
};
core::Result<Endpoint> NewEndpoint();

// A connection dialled from client to server and one stream on it, opened by the client; the
// stream is known to both once the client's first byte (a marker) has arrived.
struct Linked {
  std::shared_ptr<Listener> listener;
  std::shared_ptr<Connection> client, server;
  std::shared_ptr<Stream> client_stream, server_stream;
};
core::Result<Linked> Link(const core::Context& ctx, const Endpoint& server,
                          const Config& server_config, const Endpoint& client,
                          const Config& client_config);

}  // namespace movra::quic::testing
