// Internal: the OpenSSL form of a TLSConfig, built once per config and side, and the
// per-connection verification state that the OpenSSL callbacks reach through the SSL object.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "net/tls_config.h"

namespace movra::net::detail {

// One side (client or server) of a config. Owns the SSL_CTX.
struct TLSContext {
  TLSContext() = default;
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;
  ~TLSContext();

  SSL_CTX* ctx = nullptr;
  bool server = false;
  std::string alpn_wire;  // length-prefixed protocol list
};

struct TLSContextCache {
  std::mutex mu;
  std::shared_ptr<const TLSContext> client;
  std::shared_ptr<const TLSContext> server;
};

// What the verify callback needs for one connection; lives as long as the connection's SSL.
struct VerifyState {
  bool verify_chain = false;
  TLSConfig::VerifyPeerCertificateFn verify_peer;
  std::optional<core::Error> error;  // set by the callback when it refuses the peer
};

core::Result<std::shared_ptr<const TLSContext>> ContextFor(const TLSConfig& config, bool server);

// The index of VerifyState* in SSL ex_data.
int VerifyStateIndex();

// The reasons in OpenSSL's error queue of this thread (then cleared), "; "-joined.
std::string DrainOpenSSLErrors();

core::Error CertificateVerificationFailure(int x509_error);

}  // namespace movra::net::detail
