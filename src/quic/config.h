// Settings of a QUIC endpoint and the statistics it reports.
//
// TLS is always 1.3 with ALPN (QUIC allows nothing else): tls.alpn must name at least one
// protocol, and a connection on which the peer agreed on none of them fails with
// ErrNoApplicationProtocol(). Of net::TLSConfig the QUIC endpoints honour: certificates (the
// first), the roots (use_system_roots, root_pems; client_ca_pems on a server), server_name,
// insecure_skip_verify, client_auth, verify_peer_certificate and verify_connection, with the
// meaning they have for TLS over TCP (tls_config.h). Sessions are never resumed and no session
// tickets are sent, whatever session_tickets_disabled says; 0-RTT is not used; a max_version
// below TLS 1.3 is refused.
//
// The verification callbacks and `admit` run on the transport's loop thread while it holds the
// transport's lock: they must be quick and must not call into the transport or its connections.
//
// Version Negotiation packets are never sent: a datagram with a version this side does not speak
// is dropped like any other datagram that is not QUIC.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/error.h"
#include "net/sockaddr.h"
#include "net/tls_config.h"

namespace movra::quic {

struct Timings {
  // The handshake fails (ErrHandshakeTimeout) when nothing has come from the peer for this long
  // before it has finished (for a client: until the server has confirmed it). A slow handshake
  // that keeps hearing from the peer goes on; the caller's context bounds its whole length.
  std::chrono::milliseconds handshake_timeout{4000};
  // The connection ends (ErrIdleTimeout), without a packet, after this long without one from the
  // peer. The peer's smaller value wins.
  std::chrono::milliseconds idle_timeout{8000};
  // A PING goes out once the connection has been quiet this long; zero switches keep-alive off.
  std::chrono::milliseconds keep_alive_period{2000};
};

struct Config {
  net::TLSConfig tls;
  Timings timings;

  // Streams the peer may have open at the same time; a slot comes back once a stream has ended
  // on the wire and its Stream was closed (or was never accepted and the connection ended).
  uint64_t max_incoming_streams = 100;    // bidirectional
  uint64_t max_incoming_uni_streams = 0;  // unidirectional

  // Receive windows (flow-control credit): they start at the first value and grow up to the
  // second while the application keeps reading. They bound what a peer can make this side buffer.
  uint64_t stream_receive_window = 256 << 10;
  uint64_t max_stream_receive_window = 6 << 20;
  uint64_t connection_receive_window = 512 << 10;
  uint64_t max_connection_receive_window = 15 << 20;
  // Bytes a stream keeps until the peer acknowledges them; Write blocks while it is full.
  size_t stream_send_buffer = 1 << 20;

  // The largest UDP payload a connection sends, at least 1200 (QUIC's minimum). Zero: what the
  // path allows. A path that stays on this host (a loopback peer) carries up to 16 KiB from the
  // first packet, the kernel knowing its MTU; any other path starts small and grows to at most
  // 1452 bytes by path MTU discovery. A value caps both.
  size_t max_udp_payload = 0;

  // Server only: called with the remote address (IPv4-mapped addresses unmapped) of every new
  // connection before its handshake. An error refuses it: the datagram is dropped, nothing is
  // sent, nothing is kept. Empty: every address is admitted.
  std::function<core::Status(const net::SockAddr& remote)> admit;
};

// Refuses settings the endpoints cannot work with: a timing that is not positive (keep-alive
// may be zero), an empty window or send buffer, a maximum window below the first one.
core::Status Validate(const Config& config);

// The figures of one connection, as Connection::GetStats reads them.
struct Stats {
  // A round-trip time sample exists; the RTT fields are meaningless before.
  bool has_rtt = false;
  std::chrono::nanoseconds smoothed_rtt{0};
  std::chrono::nanoseconds min_rtt{0};
  std::chrono::nanoseconds latest_rtt{0};
  // Datagrams this side handed to the socket for the connection.
  uint64_t packets_sent = 0;
  // Packets carrying stream data that the loss detection declared lost (spurious losses
  // included); a packet with data of two streams counts twice.
  uint64_t packets_lost = 0;
  uint64_t bytes_in_flight = 0;
  uint64_t congestion_window = 0;
};

// What a transport did with the datagrams it read.
struct TransportStats {
  uint64_t datagrams_received = 0;
  uint64_t not_quic = 0;             // too short or malformed for a QUIC header: dropped
  uint64_t unsupported_version = 0;  // dropped; no Version Negotiation is sent
  uint64_t unroutable = 0;           // for no connection of ours and not a new one: dropped
  uint64_t refused = 0;              // new connections that `admit` refused
  uint64_t handshakes_failed = 0;    // server connections that ended before they were accepted
};

}  // namespace movra::quic
