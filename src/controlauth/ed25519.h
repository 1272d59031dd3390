// Plain Ed25519 (RFC 8032: no prehash, no context) over OpenSSL.
//
// Keys follow the usual layout: a 32-byte seed, a 32-byte public key, and a 64-byte private key
// made of the seed followed by the public key. Stateless; every function may run on any thread.
// Callers own (and zero) the secret buffers they pass in; nothing here keeps a copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.h"

namespace movra::controlauth {

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;
inline constexpr size_t kEd25519SignatureSize = 64;

using Ed25519PublicKey = std::array<uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<uint8_t, kEd25519SignatureSize>;

// The public key that belongs to a 32-byte seed.
core::Result<Ed25519PublicKey> Ed25519PublicKeyFromSeed(std::span<const uint8_t> seed);

// Signs message with a 64-byte private key. Fails when the key is not 64 bytes or its second half
// is not the public key of its first half.
core::Result<Ed25519Signature> Ed25519Sign(std::span<const uint8_t> private_key,
                                           std::span<const uint8_t> message);

// True only for a 32-byte key, a 64-byte signature, and a signature that verifies.
bool Ed25519Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature);

}  // namespace movra::controlauth
