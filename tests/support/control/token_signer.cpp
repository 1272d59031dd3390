/*
 * Holds an Ed25519 key pair and mints control tokens with it. SignToken encodes claims as JSON and
 * passes the bytes to SignRawToken, which signs them and joins both parts as text. Failures abort
 * the process, so callers get a plain string.
 */
#include "tests/support/control/token_signer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/encoding.h"
#include "core/random.h"
#include "core/secure_zero.h"

namespace movra::testsupport {
namespace {

std::array<uint8_t, 32> RandomSeed() {
  std::array<uint8_t, 32> seed;
  core::RandomBytes(seed);
  return seed;
}

// Constructors and the signing methods have no error result to return, so a failure ends the test
// process with a message.
[[noreturn]] void Die(const core::Error& e) {
  std::fprintf(stderr, "ControlSigner: %s\n", e.Text().c_str());
  std::abort();
}

}  // namespace

ControlSigner::ControlSigner() : ControlSigner(RandomSeed()) {}

ControlSigner::ControlSigner(std::span<const uint8_t> seed) {
  auto pub = controlauth::Ed25519PublicKeyFromSeed(seed);
  if (!pub) Die(pub.error());
  public_key_ = *pub;
  // The private key is the seed followed by the public key, which is why Seed can return its first
  // 32 bytes. The copy reads 32 bytes, so the span must hold that many.
  std::memcpy(private_key_.data(), seed.data(), 32);
  std::memcpy(private_key_.data() + 32, public_key_.data(), 32);
}

ControlSigner::~ControlSigner() { core::SecureZero(private_key_); }

std::string ControlSigner::SignRawToken(std::span<const uint8_t> payload) const {
  // The signature covers TokenSigningInput of the payload, not the bare payload bytes.
  auto sig = controlauth::Ed25519Sign(private_key_, controlauth::TokenSigningInput(payload));
  if (!sig) Die(sig.error());
  return core::Base64RawURLEncode(payload) + "." + core::Base64RawURLEncode(*sig);
}

std::string ControlSigner::SignToken(const controlauth::Claims& claims) const {
  const std::string json = controlauth::EncodeClaims(claims);
  return SignRawToken(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

}  // namespace movra::testsupport
