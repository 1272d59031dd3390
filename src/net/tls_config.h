// TLSConfig: the one set of TLS settings of the program, mapped onto OpenSSL by the TLS
// connections (tls.h). Nothing outside src/net needs OpenSSL to describe a TLS endpoint.
//
// Defaults: TLS 1.2 at least, the system's trusted roots, the peer's certificate chain and name
// verified, no client certificate, no ALPN, no session resumption.
//
// Verification (client: of the server; server: of the client when client_auth asks for it) runs
// inside the handshake: chain against the roots, then the name (server_name: a DNS name checked
// against the certificate's DNS names, or an IP literal checked against its IP addresses and
// never sent as SNI), then verify_peer_certificate with the DER chain as the peer sent it, then,
// once the handshake is done, verify_connection. A failed chain or name check is an error whose
// text holds "certificate verification failed" and which matches ErrCertificateVerification()
// through any wrapping; a callback's own error is returned (wrapped) as it is.
//
// Host names holding NUL or other control bytes are refused before any SNI or name check.
//
// Thread safety: a TLSConfig may be shared by any number of connections and threads, as long as
// nobody modifies it afterwards: the OpenSSL form is built on first use and cached inside the
// object. Change a copy (Clone) instead; copies never share that cache.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace movra::net {

// "certificate verification failed": the peer's chain or name did not verify.
const core::Error& ErrCertificateVerification();

// The payload (As<CertificateVerificationError>()) of a failed chain or name check.
struct CertificateVerificationError {
  int code = 0;        // OpenSSL's X509_V_ERR_* value
  std::string reason;  // its text, e.g. "certificate has expired"
};

enum class TLSVersion : uint16_t {
  kTLS12 = 0x0303,
  kTLS13 = 0x0304,
};
std::string_view TLSVersionName(TLSVersion v);  // "TLS 1.2", "TLS 1.3"

// What a server asks of the client's certificate (the client side ignores this).
enum class ClientAuth {
  kNone,              // no certificate requested
  kRequest,           // requested, not required, not verified
  kRequireAny,        // required, chain not verified (callbacks decide)
  kVerifyIfGiven,     // requested; verified against client_ca_pems when sent
  kRequireAndVerify,  // required and verified against client_ca_pems
};

// A certificate chain with its private key. Copies share the OpenSSL objects (reference counted).
class TLSCertificate {
 public:
  // cert_chain_pem: the leaf first, then intermediates. key_pem: PKCS#8 or traditional.
  static core::Result<TLSCertificate> FromPEM(std::string_view cert_chain_pem,
                                              std::string_view key_pem);
  // Takes references on the given objects (the caller keeps its own).
  static core::Result<TLSCertificate> FromX509(X509* leaf, EVP_PKEY* key,
                                               std::span<X509* const> chain = {});

  X509* Leaf() const { return leaf_.get(); }
  EVP_PKEY* Key() const { return key_.get(); }
  const std::vector<std::shared_ptr<X509>>& Chain() const { return chain_; }
  // The leaf in DER form.
  std::vector<uint8_t> LeafDER() const;

 private:
  std::shared_ptr<X509> leaf_;
  std::shared_ptr<EVP_PKEY> key_;
  std::vector<std::shared_ptr<X509>> chain_;
};

struct TLSConnectionState;

struct TLSTimings {
  // How long Close waits to hand the close_notify alert to the inner connection.
  std::chrono::milliseconds close_notify_timeout{5000};
};

namespace detail {
struct TLSContextCache;
// Copying gives a fresh, empty cache: a copy may be changed without affecting the original.
class TLSContextCacheHolder {
 public:
  TLSContextCacheHolder();
  TLSContextCacheHolder(const TLSContextCacheHolder&);
  TLSContextCacheHolder& operator=(const TLSContextCacheHolder&);
  TLSContextCache& Get() const { return *cache_; }

 private:
  std::shared_ptr<TLSContextCache> cache_;
};
}  // namespace detail

class TLSConfig {
 public:
  using RawCerts = std::vector<std::vector<uint8_t>>;
  // Called with the peer's chain (DER, leaf first) after the built-in checks passed (or were
  // skipped). An error refuses the peer; the handshake fails with it.
  using VerifyPeerCertificateFn = std::function<core::Status(const RawCerts& raw_certs)>;
  // Called once the handshake is complete; an error closes the connection and fails it.
  using VerifyConnectionFn = std::function<core::Status(const TLSConnectionState& state)>;

  TLSVersion min_version = TLSVersion::kTLS12;
  std::optional<TLSVersion> max_version;

  // Trusted roots for the server's chain: the system's (when set) plus these PEM texts (each may
  // hold several certificates).
  bool use_system_roots = true;
  std::vector<std::string> root_pems;
  // Client: accept any server chain and name (verify_peer_certificate still runs).
  bool insecure_skip_verify = false;
  // Client: the name to verify and send as SNI; empty means the dialled host (DialTLS) or, for
  // TLSConn::Client, no name: then insecure_skip_verify must be set.
  std::string server_name;

  // Own certificate (the first one is used).
  std::vector<TLSCertificate> certificates;

  // Server: what to ask of the client, and the roots its chain is verified against.
  ClientAuth client_auth = ClientAuth::kNone;
  std::vector<std::string> client_ca_pems;

  // Application protocols, most preferred first. A server picks its first one that the client
  // offers and refuses a client that offers only others.
  std::vector<std::string> alpn;
  // Sessions are never resumed here (servers send no TLS 1.3 tickets, clients keep none); this
  // also refuses TLS 1.2 ticket resumption outright.
  bool session_tickets_disabled = false;

  VerifyPeerCertificateFn verify_peer_certificate;
  VerifyConnectionFn verify_connection;

  TLSTimings timings;

  // A copy (never sharing the cached OpenSSL form).
  TLSConfig Clone() const { return *this; }
  // A copy with verification of the peer's chain and name switched on.
  TLSConfig WithVerification() const;

 private:
  friend struct TLSConfigAccess;
  detail::TLSContextCacheHolder cache_;
};

// Fails when the system's trusted roots cannot be read or hold no certificate.
core::Status CheckSystemRoots();

}  // namespace movra::net
