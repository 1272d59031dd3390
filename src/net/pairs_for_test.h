// Test helpers: connected pairs of every Conn kind, and a TLS fixture made by a throw-away CA.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "net/conn.h"
#include "net/tls.h"
#include "net/tls_config.h"
#include "testca/testca.h"

namespace movra::net::testing {

struct ConnPair {
  ConnPtr a;
  ConnPtr b;
};

// A loopback TCP connection (a dialled, b accepted).
core::Result<ConnPair> TCPPair();

struct TLSFixture {
  testca::CA ca;
  testca::Issued server;  // DNS "movra.test", IP 127.0.0.1 and ::1
  testca::Issued client;
  TLSConfig client_config;  // trusts only the CA, server_name "movra.test"
  TLSConfig server_config;  // the server certificate
};
// Made once per process.
const TLSFixture& Fixture();

// Runs both handshakes (a client, b server) at once; a and b of inner are taken over.
core::Result<ConnPair> TLSPair(ConnPair inner, const TLSConfig& client, const TLSConfig& server);
// TLS over a given pair with the fixture's configs.
core::Result<ConnPair> TLSPair(ConnPair inner);

}  // namespace movra::net::testing
