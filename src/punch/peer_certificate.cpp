// The throw-away certificate of one direct connection attempt, and reading the one the
// rendezvous delivered for the peer.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "core/random.h"
#include "core/secure_zero.h"
#include "punch/peer_certificate.h"
#include "punch/quic.h"

namespace movra::punch {
namespace {

// Binds a C free function into the deleter type, so each owning pointer releases its object on
// every early return below. The deleter has no state, and unique_ptr skips it for null, so a
// failed allocation needs no cleanup.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;

// Applied on both sides of the current time, which tolerates clocks that differ by up to an hour:
// a certificate made at 12:00 is valid from 11:00 to 13:00.
constexpr std::chrono::hours kValidityMargin{1};

// Empties this thread's OpenSSL error queue, so that a later call on the thread does not find a
// stale entry. The library's own reason is lost; only the given text reaches the caller.
core::Error Failed(std::string_view what) {
  ERR_clear_error();
  return core::Error::New(std::string(what));
}

// The value uses OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. The certificate serves as both issuer and subject in the context because it is
// self-signed. X509_add_ext stores a copy, so ext is still freed here.
core::Status AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return core::Fail(Failed("add extension"));
  return core::Ok();
}

// Uniform from 0 up to, not including, 2^128: 128 random bits.
core::Status SetSerial(X509* cert) {
  std::array<uint8_t, 16> raw;
  core::RandomBytes(raw);
  BnPtr serial(BN_bin2bn(raw.data(), static_cast<int>(raw.size()), nullptr));
  // Wiped before the check, so the failure path leaves no copy in raw either.
  core::SecureZero(std::span<uint8_t>(raw));
  // The number is written into the integer the certificate already owns, so nothing has to be
  // handed over or freed.
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr)
    return core::Fail(Failed("set serial number"));
  return core::Ok();
}

}  // namespace

core::Result<net::TLSCertificate> NewPeerCertificate() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return core::Fail(Failed("generate P-256 key"));
  X509Ptr cert(X509_new());
  X509NamePtr empty_name(X509_NAME_new());
  if (!cert || !empty_name) return core::Fail(Failed("out of memory"));

  const time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const auto margin = std::chrono::duration_cast<std::chrono::seconds>(kValidityMargin).count();
  // The setters run left to right and the first failure skips the rest. The same empty name goes
  // in as subject and issuer; both setters copy it, so empty_name keeps its own object.
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 || !SetSerial(cert.get()) ||
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - margin) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + margin) == nullptr ||
      X509_set_subject_name(cert.get(), empty_name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), empty_name.get()) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return core::Fail(Failed("fill in the certificate"));
  }
  const std::string san = "DNS:" + std::string(kPeerName);
  // An empty subject makes the name extension critical (RFC 5280 4.2.1.6).
  const std::string san_value = "critical," + san;
  // The last entry points into san_value, which therefore has to outlive the loop.
  for (const auto& [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature"},
                                   std::pair{NID_ext_key_usage, "serverAuth,clientAuth"},
                                   std::pair{NID_subject_alt_name, san_value.c_str()}}) {
    if (auto st = AddExtension(cert.get(), nid, value); !st) return core::Fail(st.error());
  }
  // Signing comes last because the signature covers all the fields and extensions set above; a
  // later change would invalidate it. X509_sign returns the signature's length, hence the test for
  // a positive value.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return core::Fail(Failed("sign"));
  return net::TLSCertificate::FromX509(cert.get(), key.get());
}

core::Result<std::string> PeerCertificatePEM(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  // Empty input never reaches the parser and fails as a null certificate.
  X509Ptr cert(der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return core::Fail(Failed("not a DER certificate"));
  // d2i_X509 moves p past what it consumed. With a 400-byte certificate in 401 bytes of input, p
  // stops one byte before the end and the input is refused.
  if (p != der.data() + der.size())
    return core::Fail(Failed("trailing bytes after the certificate"));
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1)
    return core::Fail(Failed("cannot encode the certificate"));
  char* data = nullptr;
  // data points into the BIO's own buffer and has no terminating zero, so the text is copied by
  // length before bio is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace movra::punch
