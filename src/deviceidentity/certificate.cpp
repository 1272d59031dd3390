/*
 * Builds a short-lived X.509 certificate for an Ed25519 key with OpenSSL and returns it as DER
 * bytes. SelfSignedCertificate fills in the fields and extensions before it signs, since the
 * signature covers them and a later change would invalidate it. The OpenSSL objects sit in owning
 * pointers, so an early return frees what was made so far.
 */
#include "deviceidentity/certificate.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>
#include <memory>

#include "controlauth/ed25519.h"
#include "core/random.h"
#include "core/secure_zero.h"

namespace movra::deviceidentity {
namespace {

// The free function is part of the type, so no pointer has to be given one when it is made.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// A peer whose clock runs up to 60 s slow still finds a new certificate valid.
constexpr std::chrono::seconds kBackdate{60};
constexpr std::chrono::hours kLifetime{24};

// The value uses OpenSSL's extension syntax, where a leading "critical," sets the critical flag.
// X509_add_ext stores a copy, so ext is still freed here.
core::Status AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1)
    return core::Fail("device certificate: cannot add an extension");
  return core::Ok();
}

// A serial number uniformly distributed from 1 to 2^128: 128 random bits, plus one.
core::Status SetSerial(X509* cert) {
  // All-zero bytes give serial 1 and all-ones bytes give 2^128, which takes 17 octets and fits
  // X.509's limit of 20. Adding one rules out serial 0.
  std::array<uint8_t, 16> raw;
  core::RandomBytes(raw);
  BnPtr serial(BN_bin2bn(raw.data(), static_cast<int>(raw.size()), nullptr));
  core::SecureZero(raw);
  if (!serial || BN_add_word(serial.get(), 1) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr)
    return core::Fail("device certificate: cannot set the serial number");
  return core::Ok();
}

}  // namespace

core::Result<std::vector<uint8_t>> SelfSignedCertificate(std::span<const uint8_t> private_key,
                                                         core::SysTime now) {
  if (private_key.size() != controlauth::kEd25519PrivateKeySize)
    return core::Fail("device certificate: bad private key length");
  // Only the seed at the front of the private key goes in; OpenSSL derives the public key from it.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(),
                                        controlauth::kEd25519SeedSize));
  X509Ptr cert(X509_new());
  X509NamePtr empty_name(X509_NAME_new());
  if (!key || !cert || !empty_name) return core::Fail("device certificate: out of memory");

  const time_t t = std::chrono::system_clock::to_time_t(now);
  const auto not_before = static_cast<time_t>(t - kBackdate.count());
  const auto not_after =
      static_cast<time_t>(t + std::chrono::duration_cast<std::chrono::seconds>(kLifetime).count());
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 || !SetSerial(cert.get()) ||
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), not_before) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), not_after) == nullptr ||
      X509_set_subject_name(cert.get(), empty_name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), empty_name.get()) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1)
    return core::Fail("device certificate: cannot fill in the certificate");
  if (auto st = AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature"); !st)
    return core::Fail(st.error());
  if (auto st = AddExtension(cert.get(), NID_ext_key_usage, "clientAuth,serverAuth"); !st)
    return core::Fail(st.error());
  // Ed25519 signs the whole message itself: no digest is named.
  if (X509_sign(cert.get(), key.get(), nullptr) <= 0)
    return core::Fail("device certificate: signing failed");

  // With a null output i2d_X509 only reports the length.
  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) return core::Fail("device certificate: cannot encode");
  std::vector<uint8_t> der(static_cast<size_t>(len));
  // i2d_X509 moves the pointer it is given past what it wrote, so it gets a separate one and der
  // itself is not disturbed.
  uint8_t* p = der.data();
  if (i2d_X509(cert.get(), &p) != len) return core::Fail("device certificate: cannot encode");
  return der;
}

}  // namespace movra::deviceidentity
