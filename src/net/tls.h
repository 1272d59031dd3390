// TLS over any Conn (TCP, in-memory pipe, QUIC stream, another TLS connection).
//
// OpenSSL runs on memory buffers; the inner Conn carries the ciphertext. The connection is full
// duplex: one thread may read while another writes. A per-connection lock guards the OpenSSL
// state and is never held while waiting for the inner connection; reads of the inner connection
// are serialised by the reader, writes by the writer, so records leave in the order OpenSSL made
// them. TLS 1.3 post-handshake messages (key updates, session tickets) are handled inside Read;
// the key update a peer requests is sent before our next application data, by Write (RFC 8446
// 4.6.3), so a reader never blocks on the inner connection's write side.
//
// Handshake(ctx) runs the handshake explicitly; the first Read or Write runs it implicitly
// (bounded by the deadlines set on this connection). While Handshake(ctx) runs, the end of ctx
// sets the inner connection's deadlines to now, which interrupts it; the handshake then fails
// with ctx's error. Handshake failures are sticky.
//
// Errors: Read gives ErrEOF after the peer's close_notify, and also when the inner connection
// ends cleanly at a record boundary without one; ErrUnexpectedEOF when it ends inside a record.
// A read timeout (ErrTimeout) leaves the connection usable; a write error, timeouts included, is
// sticky because a record may have been cut. After Close: ErrClosed.
//
// Close sends close_notify (giving the inner write at most timings.close_notify_timeout) unless a
// Write is in flight, then closes the inner connection. Abort closes the inner connection without
// close_notify. CloseWrite sends close_notify and keeps reading; the inner connection is not
// half-closed. Deadlines go straight to the inner connection. The TLSConn owns its inner
// connection and closes it.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "net/conn.h"
#include "net/listener.h"
#include "net/tcp.h"
#include "net/tls_config.h"

namespace movra::net {

struct TLSConnectionState {
  TLSVersion version = TLSVersion::kTLS13;
  std::string alpn;         // negotiated application protocol, empty when none
  std::string server_name;  // client: the name asked for; server: the SNI received
  std::string cipher;       // OpenSSL's cipher name
  // The peer's certificates in DER form as it sent them, leaf first (empty when it sent none).
  std::vector<std::vector<uint8_t>> peer_certificates;
};

class TLSConn final : public Conn {
 public:
  // server_name overrides config.server_name (DialTLS passes the dialled host). Fails when the
  // name holds control bytes, when neither a name nor insecure_skip_verify is given, or when the
  // configuration cannot be turned into an OpenSSL context.
  static core::Result<std::shared_ptr<TLSConn>> Client(ConnPtr inner, const TLSConfig& config,
                                                       std::string_view server_name = {});
  static core::Result<std::shared_ptr<TLSConn>> Server(ConnPtr inner, const TLSConfig& config);
  ~TLSConn() override;

  core::Status Handshake(const core::Context& ctx);

  core::Result<size_t> Read(std::span<uint8_t> buf) override;
  core::Result<size_t> Write(std::span<const uint8_t> buf) override;
  // Encrypts all of buf and hands the records to the inner stream's TryWrite: false (nothing
  // taken) before the handshake, while another write is under way or while the inner stream
  // still holds unsent bytes.
  core::Result<bool> TryWrite(std::span<const uint8_t> buf) override;
  bool Unsent() const override { return inner_->Unsent(); }
  core::Status Flush() override;
  // Decrypted bytes not yet read, a whole record taken in and not yet decrypted, or input waiting
  // in the inner stream.
  bool Readable() override;
  core::Status Close() override;
  core::Status CloseWrite() override;
  // Closes the inner connection without close_notify.
  core::Status Abort();

  void SetReadDeadline(Deadline deadline) override { inner_->SetReadDeadline(deadline); }
  void SetWriteDeadline(Deadline deadline) override { inner_->SetWriteDeadline(deadline); }
  void SetDeadline(Deadline deadline) override { inner_->SetDeadline(deadline); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  // The inner connection's, while no input waits inside this one (else null: read it now).
  std::unique_ptr<PollableFd> Pollable() override;

  // After a successful handshake; otherwise an empty state.
  TLSConnectionState State() const;
  std::vector<std::vector<uint8_t>> PeerCertificates() const { return State().peer_certificates; }
  std::string NegotiatedProtocol() const { return State().alpn; }
  TLSVersion Version() const { return State().version; }
  bool HandshakeComplete() const { return handshake_ok_.load(std::memory_order_acquire); }

  // TLS 1.3: sends a KeyUpdate now (asking the peer to update too when request_peer is set).
  core::Status KeyUpdate(bool request_peer);

  // The connection underneath (still owned by this one).
  const ConnPtr& Inner() const { return inner_; }

  struct Impl;

 private:
  TLSConn(ConnPtr inner, std::unique_ptr<Impl> impl);
  core::Status EnsureHandshake();
  core::Status HandshakeLocked(const core::Context& ctx);
  core::Status FlushLocked(std::vector<uint8_t>& tx);
  // Under write_mu_: the inner stream's write failed with cause; no write goes after this.
  std::unexpected<core::Error> WriteFailed(const core::Error& cause);
  // Under write_mu_: makes close_notify and moves it, with what precedes it, into the write buffer.
  void QueueCloseNotifyLocked();

  const ConnPtr inner_;
  std::unique_ptr<Impl> impl_;

  std::mutex handshake_mu_;  // one handshake; held while it runs
  std::mutex read_mu_;       // one reader of the inner connection
  std::mutex write_mu_;      // one writer of the inner connection
  std::atomic<bool> handshake_done_{false};
  std::atomic<bool> handshake_ok_{false};
  std::atomic<bool> closed_{false};
  std::atomic<int> active_writes_{0};
};

// Dials address over TCP with dialer, then runs the client handshake under ctx. The server name
// is config.server_name, or else the host of address (without an IPv6 zone). On failure the TCP
// connection is closed and the dial or handshake error is returned.
core::Result<std::shared_ptr<TLSConn>> DialTLS(const core::Context& ctx, std::string_view address,
                                               const TLSConfig& config, const Dialer& dialer = {});

// Accepts from inner and wraps every connection as a TLS server (handshake on first I/O, or
// call Handshake on it). A connection that cannot be wrapped is closed and reported as a
// Temporary error (net/errors.h); the inner listener's errors pass unchanged.
class TLSListener final : public Listener {
 public:
  TLSListener(ListenerPtr inner, std::shared_ptr<const TLSConfig> config)
      : inner_(std::move(inner)), config_(std::move(config)) {}
  core::Result<ConnPtr> Accept() override;
  core::Status Close() override { return inner_->Close(); }
  Addr Address() const override { return inner_->Address(); }

 private:
  ListenerPtr inner_;
  std::shared_ptr<const TLSConfig> config_;
};

// Gives back what the TLS library keeps for the calling thread (its random generators). A thread
// that is still ending when its process exits leaves that behind; one that calls this before it
// reports itself done leaves nothing. The library sets it up again if the thread uses it later.
void ReleaseThreadState();

}  // namespace movra::net
