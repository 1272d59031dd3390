/*
 * Loads raw key bytes into an OpenSSL key object for the length of one call and derives public
 * keys, signs or verifies with it. Derivation and signing share one path, from seed to private key
 * to public key, so both apply the same seed length check. Those two report a failure as an error
 * with a reason, while verification answers false to whatever goes wrong.
 */
#include "controlauth/ed25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace movra::controlauth {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

core::Result<Pkey> PrivateKeyFromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != kEd25519SeedSize) return core::Fail("ed25519: bad seed length");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return core::Fail("ed25519: cannot load the private key");
  return key;
}

core::Result<Ed25519PublicKey> PublicKeyOf(EVP_PKEY* key) {
  Ed25519PublicKey pub{};
  // OpenSSL reads len as the room in pub and writes back how many bytes it stored, so a key of
  // another size fails the second test.
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1 || len != pub.size())
    return core::Fail("ed25519: cannot read the public key");
  return pub;
}

}  // namespace

core::Result<Ed25519PublicKey> Ed25519PublicKeyFromSeed(std::span<const uint8_t> seed) {
  auto key = PrivateKeyFromSeed(seed);
  if (!key) return core::Fail(key.error());
  return PublicKeyOf(key->get());
}

core::Result<Ed25519Signature> Ed25519Sign(std::span<const uint8_t> private_key,
                                           std::span<const uint8_t> message) {
  if (private_key.size() != kEd25519PrivateKeySize)
    return core::Fail("ed25519: bad private key length");
  // Only the seed half is loaded; OpenSSL computes the public half from it, which gives the
  // comparison below something independent to check against.
  auto key = PrivateKeyFromSeed(private_key.first(kEd25519SeedSize));
  if (!key) return core::Fail(key.error());
  auto pub = PublicKeyOf(key->get());
  if (!pub) return core::Fail(pub.error());
  // A private key whose halves disagree would sign with a wrong public key inside the signature.
  if (CRYPTO_memcmp(pub->data(), private_key.data() + kEd25519SeedSize, pub->size()) != 0)
    return core::Fail("ed25519: private key does not match its public key");

  MdCtx ctx(EVP_MD_CTX_new());
  Ed25519Signature sig{};
  size_t sig_len = sig.size();
  // The digest argument has to stay null, because Ed25519 does its own hashing and takes the
  // message in one call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &sig_len, message.data(), message.size()) != 1 ||
      sig_len != sig.size())
    return core::Fail("ed25519: signing failed");
  return sig;
}

bool Ed25519Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize)
    return false;
  Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  // A mismatch gives 0 and other errors may give a negative number, so only exactly 1 counts as
  // verified.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace movra::controlauth
