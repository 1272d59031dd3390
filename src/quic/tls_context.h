// TLSContext: a net::TLSConfig turned into GnuTLS credentials for QUIC (TLS 1.3 only), and the
// peer checks it asks for. Made once per Dial or Listen and shared by the sessions it creates;
// immutable once made, so any thread may use it.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "net/tls.h"
#include "net/tls_config.h"

namespace movra::quic::detail {

class TLSContext {
 public:
  // Fails for a configuration QUIC cannot honour (no ALPN, a maximum below TLS 1.3, a server
  // without a certificate, a client with neither a server name nor insecure_skip_verify) or one
  // GnuTLS refuses.
  static core::Result<std::shared_ptr<TLSContext>> New(const net::TLSConfig& config, bool server);
  ~TLSContext();
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;

  // A session set up for QUIC: the caller installs it on the connection and deinits it.
  // app_ptr goes to gnutls_session_set_ptr (the QUIC crypto helper finds its connection there).
  core::Result<gnutls_session_t> NewSession(void* app_ptr) const;

  // The certificate checks of the configuration, run when the peer's certificate arrives:
  // built-in chain and name verification when asked for, then verify_peer_certificate.
  core::Status VerifyPeer(gnutls_session_t session) const;
  // Once the handshake is complete: ALPN agreed, then verify_connection. Fills state.
  core::Status CheckEstablished(gnutls_session_t session, net::TLSConnectionState* state) const;

  bool Server() const { return server_; }

 private:
  TLSContext(const net::TLSConfig& config, bool server)
      : config_(config.Clone()), server_(server) {}
  core::Status Load();

  const net::TLSConfig config_;
  const bool server_;
  bool verify_chain_ = false;
  std::string verify_name_;  // client: the name checked against the certificate
  bool send_sni_ = false;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

}  // namespace movra::quic::detail
