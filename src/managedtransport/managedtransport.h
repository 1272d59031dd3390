// The managed transport: one secured byte stream per shared resource between the two devices of a
// session, as the control server's transport plan names it, and the measurement of relays.
//
// Dial reaches the peer through a relay (TLS to the relay, admitted with the plan's ticket over
// the relay's fresh challenge) or peer to peer (a punched QUIC path, registered with a proof over
// its link certificate), then runs the device TLS layer on top: TLS 1.3 only, ALPN
// "movra-device/1", both identity certificates, no session tickets, accepted only when the peer
// sent exactly one certificate whose Ed25519 key is the plan's peer key and which is valid now;
// then both sides exchange a digest of the session, the relay epoch and the resource. Role "a"
// (sharing side) is the TLS server, role "b" the client.
//
// Secrets (tickets, proofs, tokens, keys) never reach a log or an error text.
//
// Thread safety: every function is stateless; calls may run side by side on any threads. The
// stream Dial returns has one reader and one writer at a time, as every Conn; the caller owns it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "controlpb/control.pb.h"
#include "core/context.h"
#include "core/error.h"
#include "deviceidentity/deviceidentity.h"
#include "net/conn.h"
#include "net/tcp.h"
#include "net/tls_config.h"
#include "punch/quic.h"

namespace movra::managedtransport {

namespace controlpb = ::movra::control::v1;

inline constexpr std::string_view kDeviceALPN = "movra-device/1";
inline constexpr std::string_view kTransportP2P = "p2p";
inline constexpr std::string_view kTransportRelay = "relay";
inline constexpr std::string_view kResourceNetwork = "network";
inline constexpr std::string_view kResourceJ2534 = "j2534";

// Admission request byte, verdict byte of an admitted device, probe byte and its answer.
inline constexpr uint8_t kAdmissionRequest = 2;
inline constexpr uint8_t kAdmitted = 1;
inline constexpr uint8_t kProbeByte = 1;
inline constexpr size_t kChallengeSize = 32;
inline constexpr size_t kMaxRelayToken = 4096;
inline constexpr size_t kScopeDigestSize = 32;

// Error texts, exactly as peers and the workspace expect them.
inline constexpr std::string_view kErrInvalidPlan = "invalid managed transport plan";
inline constexpr std::string_view kErrMissingIdentity = "missing managed transport identity";
inline constexpr std::string_view kErrResourceUnavailable =
    "managed transport resource is unavailable";
inline constexpr std::string_view kErrUnsupportedTransport = "unsupported managed transport";
inline constexpr std::string_view kErrInvalidRelayTicket = "invalid relay ticket";
inline constexpr std::string_view kErrRelayRejected = "relay rejected the connection";
inline constexpr std::string_view kErrAuthenticate = "authenticate device transport";
inline constexpr std::string_view kErrInvalidPeer = "invalid device TLS peer";
inline constexpr std::string_view kErrPeerIdentity =
    "TLS peer identity does not match the authenticated device";
inline constexpr std::string_view kErrScopeMismatch = "device TLS session scope mismatch";

// Sentinels for the texts above (matched with Error::Is through any wrapping).
const core::Error& ErrInvalidPlan();
const core::Error& ErrMissingIdentity();
const core::Error& ErrResourceUnavailable();
const core::Error& ErrUnsupportedTransport();
const core::Error& ErrInvalidRelayTicket();
const core::Error& ErrRelayRejected();
const core::Error& ErrInvalidPeer();
const core::Error& ErrPeerIdentity();
const core::Error& ErrScopeMismatch();

// The bounds of each step; the defaults are the protocol's, tests pass shorter ones.
struct Timings {
  std::chrono::steady_clock::duration relay_dial = std::chrono::seconds(15);  // dial + admission
  std::chrono::steady_clock::duration secure = std::chrono::seconds(8);       // device TLS + scope
  std::chrono::steady_clock::duration probe_sample = std::chrono::milliseconds(1800);
  std::chrono::steady_clock::duration probe_pause = std::chrono::milliseconds(90);
};

struct Options {
  Timings timings;
  net::Dialer dialer;             // relay dials and probes
  punch::ConnectOptions connect;  // the peer-to-peer set-up (its own bounds and socket seams)
};

// The TLS client settings for relay dials, rendezvous requests and relay probes: TLS 1.3 at
// least, and no check of the relay's certificate chain or name. That is deliberate, not an
// oversight: a relay only carries ciphertext of the device TLS layer, which is pinned to the
// peer's key and bound to the session by the scope digest, and admission is a signature over the
// relay's own fresh challenge, which cannot be replayed later. A false relay in the path can only
// carry or drop ciphertext it cannot read, as any relay can. Checking relay certificates would
// add a certificate authority for relays that the system does not have.
std::shared_ptr<const net::TLSConfig> RelayTLSConfig();

// The secured stream for one resource of plan (see the file comment). relay_tls may be null
// (then DialTLS's defaults). A failed Dial leaves no connection open. Errors: the texts above,
// "authenticate device transport: <cause>" with the cause kept, and the errors of the dial, the
// peer-to-peer set-up, reads, writes and ctx passed on unchanged; a read or write that the end
// of ctx (or of a step's bound: 15 s for the relay, 8 s for the device TLS) cut short reports
// that context's error, ErrCanceled or ErrDeadlineExceeded, not the i/o timeout that woke it.
core::Result<net::ConnPtr> Dial(const core::Context& ctx, const controlpb::TransportPlan* plan,
                                std::string_view resource, std::string_view role,
                                std::shared_ptr<const net::TLSConfig> relay_tls,
                                const deviceidentity::TLSCertificate& certificate,
                                const Options& options = {});

// The direct path's figures of a stream from Dial: those of its QUIC connection for a peer-to-peer
// stream; zero and invalid for a relayed one (or any other connection).
punch::Quality DirectQuality(const net::ConnPtr& stream);

// What relays and rendezvous check, and what the devices exchange. Each is the SHA-256 digest
// that the caller signs (admission, punch proof) or sends (scope).
std::array<uint8_t, 32> RelayAdmissionDigest(std::span<const uint8_t> challenge,
                                             std::span<const uint8_t> token);
std::array<uint8_t, 32> PunchProofDigest(std::string_view attempt_id, std::string_view punch_token,
                                         std::span<const uint8_t> certificate);
std::array<uint8_t, 32> ScopeDigest(std::string_view session_id, uint64_t relay_epoch,
                                    std::string_view resource);

// Measures relays: `rounds` rounds (10 below 1, at most 20) of one sample per measured relay, by
// at most `workers` tasks at once, 90 ms apart; a sample is a TLS connection to the node's probe
// address (its endpoint when empty) exchanging one byte. Only nodes of protocol "tcp" with a
// valid TLS address are measured. One result per node, in order, all with the same measured_at
// (Unix ms). Never fails; samples cut short by the end of ctx are not counted.
std::vector<controlpb::NetworkQuality> ProbeRelays(const core::Context& ctx,
                                                   std::span<const controlpb::RelayNode> nodes,
                                                   int rounds, int workers,
                                                   std::shared_ptr<const net::TLSConfig> tls,
                                                   const Options& options = {});

}  // namespace movra::managedtransport
