// Test-side control token minting: what the control server does, for tests and fake servers.
//
// SignToken writes the claims as JSON and signs them the way Verify expects. SignRawToken signs any
// payload bytes (also ones that are not valid claims) so tests can reach every check of Verify.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "controlauth/ed25519.h"
#include "controlauth/token.h"
#include "core/error.h"

namespace movra::testsupport {

// A control signing key made from a 32-byte seed. Zeroes its private key on destruction.
class ControlSigner {
 public:
  // A fresh random key.
  ControlSigner();
  explicit ControlSigner(std::span<const uint8_t> seed);
  ~ControlSigner();
  ControlSigner(const ControlSigner&) = delete;
  ControlSigner& operator=(const ControlSigner&) = delete;

  const controlauth::Ed25519PublicKey& PublicKey() const { return public_key_; }
  std::span<const uint8_t> Seed() const { return std::span(private_key_).first(32); }

  std::string SignToken(const controlauth::Claims& claims) const;
  std::string SignRawToken(std::span<const uint8_t> payload) const;

 private:
  std::array<uint8_t, controlauth::kEd25519PrivateKeySize> private_key_{};
  controlauth::Ed25519PublicKey public_key_{};
};

}  // namespace movra::testsupport
