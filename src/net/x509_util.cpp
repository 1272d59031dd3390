/*
 * Wraps OpenSSL certificates and keys in shared_ptrs whose deleters release one reference each,
 * reads certificates and private keys from PEM, and writes certificates as DER. Both parsers read
 * the caller's text through an in-memory BIO, then clear the thread's error queue so that
 * leftovers do not mislead a later OpenSSL call.
 */
#include "net/x509_util.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>

namespace movra::net::detail {

std::shared_ptr<X509> AdoptX509(X509* cert) { return std::shared_ptr<X509>(cert, X509_free); }

std::shared_ptr<X509> ShareX509(X509* cert) {
  // The added reference is the one the shared_ptr's deleter drops, so the caller's own stays
  // valid.
  X509_up_ref(cert);
  return AdoptX509(cert);
}

std::shared_ptr<EVP_PKEY> ShareKey(EVP_PKEY* key) {
  EVP_PKEY_up_ref(key);
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

core::Result<std::vector<std::shared_ptr<X509>>> ParsePEMCertificates(std::string_view pem) {
  // BIO_new_mem_buf takes an int length, and a negative one would make it treat the text as
  // NUL-terminated.
  if (pem.size() > INT_MAX) return core::Fail("PEM text too large");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return core::Fail("out of memory");
  std::vector<std::shared_ptr<X509>> out;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    out.push_back(AdoptX509(cert));
  }
  // The loop stops on null both at the end of the text and at a bad block; the last queued error
  // tells them apart, PEM_R_NO_START_LINE meaning that no further block was found.
  unsigned long err = ERR_peek_last_error();
  bool clean_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (!clean_end && err != 0) return core::Fail("malformed PEM certificate");
  if (out.empty()) return core::Fail("no certificate found in PEM text");
  return out;
}

core::Result<std::shared_ptr<EVP_PKEY>> ParsePEMPrivateKey(std::string_view pem) {
  if (pem.size() > INT_MAX) return core::Fail("PEM text too large");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  // No passphrase callback: an encrypted key fails instead of prompting on the terminal.
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(
                            bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr)
                      : nullptr;
  ERR_clear_error();
  if (key == nullptr) return core::Fail("no usable private key found in PEM text");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

std::vector<uint8_t> ToDER(X509* cert) {
  if (cert == nullptr) return {};
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(len));
  // i2d_X509 advances the pointer it is given, so it gets a separate one. The earlier call with
  // null only measured the length.
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

}  // namespace movra::net::detail
