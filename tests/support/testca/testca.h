// A throw-away certificate authority for tests: a CA and leaf certificates made in memory with
// OpenSSL (ECDSA P-256, RSA 2048 or Ed25519 keys; SAN DNS names and IP addresses). Nothing is
// written to disk. Thread-compatible: a CA may issue from several threads once created.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace movra::testca {

enum class KeyKind { kECDSAP256, kRSA2048, kEd25519 };

struct Issued {
  std::string cert_pem;  // the certificate alone
  std::string key_pem;   // its key, PKCS#8
  std::string
      chain_pem;  // the certificate followed by its issuer (same as cert_pem when self-signed)
  std::vector<uint8_t> cert_der;
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};

struct LeafOptions {
  std::string common_name = "movra test";
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  KeyKind key = KeyKind::kECDSAP256;
  // Validity relative to now.
  std::chrono::seconds not_before{-3600};
  std::chrono::seconds not_after{24 * 3600};
  bool is_ca = false;
};

class CA {
 public:
  static core::Result<CA> Create(std::string common_name = "Movra Test CA",
                                 KeyKind key = KeyKind::kECDSAP256,
                                 std::chrono::seconds lifetime = std::chrono::hours(7 * 24));
  // A CA kept from an earlier run: its certificate and its key (PKCS#8), both PEM. Fails when
  // either does not parse, the certificate is no CA's, or the key is not the certificate's.
  static core::Result<CA> FromPEM(const std::string& cert_pem, const std::string& key_pem);
  // A certificate signed by this CA (server and client use).
  core::Result<Issued> Issue(const LeafOptions& options) const;

  const std::string& CertPEM() const { return self_.cert_pem; }
  const std::string& KeyPEM() const { return self_.key_pem; }
  X509* Cert() const { return self_.cert.get(); }
  EVP_PKEY* Key() const { return self_.key.get(); }

 private:
  Issued self_;
};

core::Result<Issued> SelfSigned(const LeafOptions& options);

}  // namespace movra::testca
