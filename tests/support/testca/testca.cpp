/*
 * Builds X.509 certificates in memory with OpenSSL. CA::Create, CA::Issue and SelfSigned all go
 * through Make, which generates a fresh key, fills in the certificate, signs it and exports it as
 * PEM and DER; they differ in the options and in whether an issuer is passed. CA::FromPEM instead
 * parses an existing pair and fills the same Issued fields, so a loaded CA issues just like a
 * created one.
 */
#include "testca/testca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace movra::testca {
namespace {

// Reports the oldest queued error and clears the rest, so that a later failure is not blamed on a
// stale entry. With an empty queue the message is just the step's name.
core::Error OpenSSLFailure(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  return core::Error::New(std::string("testca: ") + what +
                          (reason ? std::string(": ") + reason : ""));
}

core::Result<std::shared_ptr<EVP_PKEY>> NewKey(KeyKind kind) {
  EVP_PKEY* key = nullptr;
  switch (kind) {
    case KeyKind::kECDSAP256:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyKind::kRSA2048:
      // The size is read as a variadic size_t, so a plain int literal would have the wrong type
      // here.
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
      break;
    case KeyKind::kEd25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  if (key == nullptr) return core::Fail(OpenSSLFailure("key generation"));
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// The data pointer belongs to the BIO, so the bytes are copied into the string before the BIO is
// freed.
std::string ToPEM(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string KeyToPEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher is given, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// The context supplies what the value strings refer to: "hash" is computed from the subject's
// public key, and "keyid:always" takes the issuer's key identifier. X509_add_ext stores a copy, so
// ext is freed whether or not adding worked.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Signs a new certificate for key with issuer (issuer_cert == nullptr: self-signed).
core::Result<Issued> Make(const LeafOptions& o, X509* issuer_cert, EVP_PKEY* issuer_key) {
  auto key = NewKey(o.key);
  if (!key) return core::Fail(key.error());
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  X509* c = cert.get();
  // The field counts from zero, so 2 means version 3, which extensions require.
  X509_set_version(c, 2);
  unsigned char serial_bytes[16];
  RAND_bytes(serial_bytes, sizeof(serial_bytes));
  // Clears the top bit, for example 0xff becomes 0x7f, so the serial is a positive DER integer
  // without an extra leading zero byte.
  serial_bytes[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial_bytes, sizeof(serial_bytes), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  // Both offsets count from now; the defaults give a certificate valid from an hour ago until 24
  // hours ahead.
  X509_gmtime_adj(X509_getm_notBefore(c), static_cast<long>(o.not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(o.not_after.count()));
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(o.common_name.c_str()), -1, -1,
                             0);
  // The name is copied, so a self-signed certificate must have its common name added before this.
  X509_set_issuer_name(c, issuer_cert ? X509_get_subject_name(issuer_cert) : name);
  X509_set_pubkey(c, key->get());

  X509* issuer = issuer_cert ? issuer_cert : c;
  // The public key must already be set, since the subject key identifier is a hash of it. The
  // chain stops at the first extension that fails.
  bool ok = AddExt(c, issuer, NID_basic_constraints, o.is_ca ? "critical,CA:TRUE" : "CA:FALSE") &&
            AddExt(c, issuer, NID_key_usage,
                   o.is_ca ? "critical,keyCertSign,cRLSign,digitalSignature"
                           : "critical,digitalSignature,keyEncipherment") &&
            AddExt(c, issuer, NID_subject_key_identifier, "hash");
  if (ok && issuer_cert) ok = AddExt(c, issuer, NID_authority_key_identifier, "keyid:always");
  if (ok && !o.is_ca) ok = AddExt(c, issuer, NID_ext_key_usage, "serverAuth,clientAuth");
  std::string san;
  for (const auto& d : o.dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto& ip : o.ip_addresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  if (ok && !san.empty()) ok = AddExt(c, issuer, NID_subject_alt_name, san);
  if (!ok) return core::Fail(OpenSSLFailure("extensions"));

  EVP_PKEY* signer = issuer_key ? issuer_key : key->get();
  // Ed25519 takes no separate digest and OpenSSL wants null for it. The signer's key decides, not
  // the new one: an RSA leaf under an Ed25519 CA also gets null.
  const EVP_MD* md = EVP_PKEY_get_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  // The signature covers the fields and extensions, so it has to come after them all.
  if (X509_sign(c, signer, md) <= 0) return core::Fail(OpenSSLFailure("signing"));

  Issued out;
  out.cert = cert;
  out.key = *key;
  out.cert_pem = ToPEM(c);
  out.key_pem = KeyToPEM(key->get());
  out.chain_pem = out.cert_pem + (issuer_cert ? ToPEM(issuer_cert) : "");
  // The first call only measures. The second writes and advances the pointer it is given, hence
  // the separate p.
  int len = i2d_X509(c, nullptr);
  out.cert_der.resize(static_cast<size_t>(len));
  unsigned char* p = out.cert_der.data();
  i2d_X509(c, &p);
  return out;
}

}  // namespace

core::Result<CA> CA::Create(std::string common_name, KeyKind key, std::chrono::seconds lifetime) {
  LeafOptions o;
  o.common_name = std::move(common_name);
  o.key = key;
  o.is_ca = true;
  // not_before keeps its default of an hour ago, so the default lifetime of 168 hours spans 169 in
  // total.
  o.not_after = lifetime;
  auto self = Make(o, nullptr, nullptr);
  if (!self) return core::Fail(self.error());
  CA ca;
  ca.self_ = std::move(*self);
  return ca;
}

core::Result<CA> CA::FromPEM(const std::string& cert_pem, const std::string& key_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(
      BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(
      BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
  std::shared_ptr<X509> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  std::shared_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr),
                                EVP_PKEY_free);
  if (!cert || !key) return core::Fail(OpenSSLFailure("reading the CA"));
  // Two separate conditions: the certificate must be usable as a CA, and its public key must match
  // the private key.
  if (X509_check_ca(cert.get()) == 0 || X509_check_private_key(cert.get(), key.get()) != 1) {
    return core::Fail(OpenSSLFailure("the CA's certificate and key do not belong together"));
  }
  CA ca;
  ca.self_.cert = cert;
  ca.self_.key = key;
  ca.self_.cert_pem = ToPEM(cert.get());
  ca.self_.key_pem = KeyToPEM(key.get());
  // Holds just this certificate, even if another CA issued it, so chains of leaves issued from it
  // end here.
  ca.self_.chain_pem = ca.self_.cert_pem;
  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) return core::Fail(OpenSSLFailure("encoding the CA"));
  ca.self_.cert_der.resize(static_cast<size_t>(len));
  unsigned char* p = ca.self_.cert_der.data();
  i2d_X509(cert.get(), &p);
  return ca;
}

// With is_ca set in the options this yields a subordinate CA certificate rather than a leaf.
core::Result<Issued> CA::Issue(const LeafOptions& options) const {
  return Make(options, self_.cert.get(), self_.key.get());
}

core::Result<Issued> SelfSigned(const LeafOptions& options) {
  return Make(options, nullptr, nullptr);
}

}  // namespace movra::testca
