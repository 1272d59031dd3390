// The QUIC peer link over a punched UDP socket: one encrypted, reliable byte stream between two
// devices.
//
// ConnectWithProof, within one setup bound (12 s):
//  1. makes a throw-away peer certificate (NewPeerCertificate);
//  2. punches through the rendezvous (Dial in client.h), registering that certificate (and the
//     proof the caller makes over it); the rendezvous delivers the peer's certificate;
//  3. runs QUIC over the punched socket, TLS 1.3 with ALPN kALPN, each side accepting only a peer
//     whose certificate is, byte for byte, the one the rendezvous delivered. Role "a" is the QUIC
//     server and admits a connection only from the punched peer's address; role "b" dials it;
//  4. opens one bidirectional stream (role "b") and confirms it with one marker byte each way:
//     "b" writes 0x01, "a" answers 0x02.
// The result is a DirectConn: reads, writes and deadlines act on the stream. After setup the
// stream has no deadline; the link ends on Close, when the peer closes it, or after the idle
// timeout (8 s; keep-alive packets every 2 s keep a live path open).
//
// Errors:
//   attempt ID empty or longer than 128 bytes     "invalid direct connection attempt ID"
//   key or certificate generation failed          "generate direct connection certificate: %w"
//   any failure of the hole punch                 that error, unchanged (client.h)
//   any failure after the punch                   "establish direct QUIC connection: %w" around:
//     delivered certificate unreadable              "parse paired peer certificate: %w"
//     the peer presented another certificate        "QUIC peer certificate does not match
//                                                   rendezvous" (inside the handshake error; a
//                                                   certificate that does not even verify against
//                                                   the delivered one fails the chain check first)
//     wrong marker byte                             "invalid direct stream handshake"
//     handshake, stream, socket errors; the bound   the underlying error
// Every failure releases the QUIC connection, the transport and the punch socket.
//
// Thread safety: Connect and ConnectWithProof may run on any number of threads at once. A
// DirectConn carries one reader and one writer at a time, as every Conn; Close and DirectQuality
// may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "net/conn.h"
#include "net/resolver.h"
#include "net/tls_config.h"
#include "net/udp.h"
#include "punch/client.h"
#include "punch/timings.h"
#include "quic/config.h"
#include "quic/connection.h"
#include "quic/stream.h"
#include "quic/transport.h"
#include "sessiondir/client.h"

namespace movra::punch {

// The one DNS name of every peer certificate, and the TLS server name role "b" asks for.
inline constexpr std::string_view kPeerName = "peer.movra-p2p.invalid";
inline constexpr std::string_view kALPN = "movra-p2p/1";
inline constexpr size_t kMaxAttemptIDBytes = 128;

inline constexpr std::string_view kErrInvalidAttemptID = "invalid direct connection attempt ID";
inline constexpr std::string_view kErrUnexpectedAddress = "unexpected direct connection address";
inline constexpr std::string_view kErrInvalidAddress = "invalid direct connection address";
inline constexpr std::string_view kErrCertificateMismatch =
    "QUIC peer certificate does not match rendezvous";
inline constexpr std::string_view kErrInvalidStreamHandshake = "invalid direct stream handshake";
inline constexpr std::string_view kCtxGenerateCertificate =
    "generate direct connection certificate";
inline constexpr std::string_view kCtxEstablish = "establish direct QUIC connection";
inline constexpr std::string_view kCtxParsePeerCertificate = "parse paired peer certificate";

const core::Error& ErrInvalidAttemptID();
const core::Error& ErrUnexpectedAddress();
const core::Error& ErrInvalidAddress();
const core::Error& ErrCertificateMismatch();
const core::Error& ErrInvalidStreamHandshake();

// The markers of the stream: the opening side ("b") writes first.
inline constexpr uint8_t kMarkerOpen = 0x01;
inline constexpr uint8_t kMarkerAccept = 0x02;

// A fresh throw-away identity: ECDSA P-256, a random serial below 2^128, valid from an hour
// before now to an hour after, key usage digital signature, extended key usage server and client
// authentication, empty subject, the one DNS name kPeerName, self-signed, not a CA.
core::Result<net::TLSCertificate> NewPeerCertificate();

// The figures of a direct path.
struct Quality {
  std::chrono::nanoseconds rtt{0};  // smoothed round-trip time
  double loss = 0;                  // lost / sent packets, at most 1
  bool valid = false;               // false until a packet went out and an RTT sample exists
};

// What the managed transport reads a direct link's quality through.
class QualityReporter {
 public:
  virtual ~QualityReporter() = default;
  virtual Quality DirectQuality() const = 0;
};

// The link's timings; the defaults are the protocol's values, tests pass shorter ones.
struct ConnectTimings {
  // Bounds the whole setup: punch, handshake, stream and markers.
  std::chrono::steady_clock::duration setup = std::chrono::seconds(12);
  // Handshake idle 4 s, idle 8 s, keep-alive 2 s.
  quic::Timings quic;
  Timings punch;
};

struct ConnectOptions {
  // Name resolution of the rendezvous host; null: the system's resolver.
  std::shared_ptr<net::Resolver> resolver;
  ConnectTimings timings;
  // Tests only: sees the punch socket as soon as it is opened.
  std::function<void(const std::shared_ptr<net::UDPConn>&)> on_socket;
};

// The stream connection of a direct link. Close closes the QUIC connection (application error
// 0), the transport and the punch socket, once; every call returns the same (joined) error. The
// destructor closes what Close has not.
class DirectConn final : public net::Conn, public QualityReporter {
 public:
  DirectConn(std::shared_ptr<quic::Stream> stream, std::shared_ptr<quic::Connection> conn,
             std::shared_ptr<quic::Transport> transport, Link link);
  ~DirectConn() override;
  DirectConn(const DirectConn&) = delete;
  DirectConn& operator=(const DirectConn&) = delete;

  core::Result<size_t> Read(std::span<uint8_t> buf) override { return stream_->Read(buf); }
  core::Result<size_t> Write(std::span<const uint8_t> buf) override { return stream_->Write(buf); }
  core::Result<bool> TryWrite(std::span<const uint8_t> buf) override {
    return stream_->TryWrite(buf);
  }
  bool Unsent() const override { return stream_->Unsent(); }
  core::Status Flush() override { return stream_->Flush(); }
  bool Readable() override { return stream_->Readable(); }
  core::Status CloseWrite() override { return stream_->CloseWrite(); }
  void SetReadDeadline(net::Deadline deadline) override { stream_->SetReadDeadline(deadline); }
  void SetWriteDeadline(net::Deadline deadline) override { stream_->SetWriteDeadline(deadline); }
  core::Status Close() override;
  // The UDP addresses of the QUIC connection.
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }

  Quality DirectQuality() const override;

  // The connection underneath (its end, its statistics).
  const std::shared_ptr<quic::Connection>& QUICConnection() const { return conn_; }

 private:
  const std::shared_ptr<quic::Stream> stream_;
  const std::shared_ptr<quic::Connection> conn_;
  const std::shared_ptr<quic::Transport> transport_;
  const Link link_;
  std::once_flag close_once_;
  core::Status close_result_;
};

// Figures from a connection's statistics (see DirectConn::DirectQuality).
Quality QualityFrom(const quic::Stats& stats);

// Makes this side's proof over its new certificate (DER); the bytes travel as "proof" in the
// registration.
using ProofFunc = std::function<std::vector<uint8_t>(std::span<const uint8_t> certificate)>;

// tls (may be null) serves only the HTTPS requests to the rendezvous; a copy of it is used.
// role: "a" (QUIC server, the sharing side) or "b". Of access: SessionID, SessionType, PunchKey
// and Relay.PunchAddress. proof may be empty.
core::Result<std::shared_ptr<DirectConn>> ConnectWithProof(
    const core::Context& ctx, std::shared_ptr<const net::TLSConfig> tls, std::string_view role,
    std::string_view attempt_id, const ProofFunc& proof, const sessiondir::Access& access,
    const ConnectOptions& options = {});

// ConnectWithProof without a proof, for a punch grant of the session directory. The
// rendezvous's HTTPS certificate is always verified: a tls that skips verification is replaced
// by a copy with verification on.
core::Result<std::shared_ptr<DirectConn>> Connect(const core::Context& ctx,
                                                  std::shared_ptr<const net::TLSConfig> tls,
                                                  std::string_view role,
                                                  std::string_view attempt_id,
                                                  const sessiondir::Access& access,
                                                  const ConnectOptions& options = {});

}  // namespace movra::punch
