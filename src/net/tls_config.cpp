/*
 * Builds certificate and key pairs for a TLS configuration and decides what copying does to its
 * cached OpenSSL form. PEM input is parsed first and then passes the same key check as ready-made
 * OpenSSL objects, so both routes give a key that fits its leaf. A copied or assigned
 * configuration starts with an empty cache, which ContextFor fills on demand.
 */
#include "net/tls_config.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "net/tls_context.h"
#include "net/x509_util.h"

namespace movra::net {

const core::Error& ErrCertificateVerification() {
  static const core::Error& e = core::Lasting(core::Error::New("certificate verification failed"));
  return e;
}

std::string_view TLSVersionName(TLSVersion v) {
  switch (v) {
    case TLSVersion::kTLS12:
      return "TLS 1.2";
    case TLSVersion::kTLS13:
      return "TLS 1.3";
  }
  return "TLS";
}

core::Result<TLSCertificate> TLSCertificate::FromPEM(std::string_view cert_chain_pem,
                                                     std::string_view key_pem) {
  auto certs = detail::ParsePEMCertificates(cert_chain_pem);
  if (!certs) return core::Fail(core::Error::Wrap("tls: certificate", certs.error()));
  auto key = detail::ParsePEMPrivateKey(key_pem);
  if (!key) return core::Fail(core::Error::Wrap("tls: private key", key.error()));
  // Element 0 is the leaf, so [leaf, A, B] gives the chain [A, B]. The pointers are borrowed from
  // certs, which must live until FromX509 has taken its references.
  std::vector<X509*> chain;
  for (size_t i = 1; i < certs->size(); ++i) chain.push_back((*certs)[i].get());
  return FromX509((*certs)[0].get(), key->get(), chain);
}

core::Result<TLSCertificate> TLSCertificate::FromX509(X509* leaf, EVP_PKEY* key,
                                                      std::span<X509* const> chain) {
  if (leaf == nullptr || key == nullptr) return core::Fail("tls: certificate and key required");
  if (X509_check_private_key(leaf, key) != 1) {
    // Entries left in this thread's OpenSSL error queue would turn up in the text of a later,
    // unrelated failure.
    ERR_clear_error();
    return core::Fail("tls: private key does not match the certificate");
  }
  TLSCertificate out;
  out.leaf_ = detail::ShareX509(leaf);
  out.key_ = detail::ShareKey(key);
  for (X509* c : chain) out.chain_.push_back(detail::ShareX509(c));
  return out;
}

std::vector<uint8_t> TLSCertificate::LeafDER() const { return detail::ToDER(leaf_.get()); }

TLSConfig TLSConfig::WithVerification() const {
  TLSConfig copy = *this;
  copy.insecure_skip_verify = false;
  return copy;
}

namespace detail {
TLSContextCacheHolder::TLSContextCacheHolder() : cache_(std::make_shared<TLSContextCache>()) {}
TLSContextCacheHolder::TLSContextCacheHolder(const TLSContextCacheHolder&)
    : TLSContextCacheHolder() {}
// The settings around this holder are being overwritten, so a context built from the old ones must
// go.
TLSContextCacheHolder& TLSContextCacheHolder::operator=(const TLSContextCacheHolder&) {
  cache_ = std::make_shared<TLSContextCache>();
  return *this;
}
}  // namespace detail

}  // namespace movra::net
