// The device's persistent identity: a device UUID and an Ed25519 key pair, plus an instance ID that
// is new on every start.
//
// The identity file is one compact JSON object, {"deviceUUID":"<36 characters>","protectedSeed":
// "<standard Base64>"}, where the seed is the key's 32-byte seed after usersecret::Protect. The
// file is made once, by the first Load for its path (mode 0600, folders 0700), hard-linked into
// place (on a file system without hard links: created in place exclusively, see
// usersecret::CreateSecretFileOnce) so that an identity that already exists always wins: two
// processes that create it at the same moment end with the same identity. It is never rewritten; a
// damaged file is left as it is and Load fails.
//
// An Identity is immutable once loaded; all its methods may run on any thread at the same time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "controlauth/ed25519.h"
#include "core/error.h"
#include "usersecret/usersecret.h"

namespace movra::deviceidentity {

// A TLS certificate for the device TLS layer: a chain of one self-signed DER certificate and its
// Ed25519 private key (the seed followed by the public key). Zeroes the key on destruction.
struct TLSCertificate {
  std::vector<std::vector<uint8_t>> chain;
  std::array<uint8_t, controlauth::kEd25519PrivateKeySize> private_key{};

  TLSCertificate() = default;
  TLSCertificate(const TLSCertificate&) = default;
  TLSCertificate& operator=(const TLSCertificate&) = default;
  TLSCertificate(TLSCertificate&&) = default;
  TLSCertificate& operator=(TLSCertificate&&) = default;
  ~TLSCertificate();
};

class Identity {
 public:
  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;
  Identity(Identity&&) = default;
  Identity& operator=(Identity&&) = default;
  // Zeroes the private key.
  ~Identity();

  // Random version-4 UUID, lower-case, 8-4-4-4-12; stored in the file.
  const std::string& DeviceUUID() const { return device_uuid_; }
  // A fresh UUID of the same form made by every Load; never stored.
  const std::string& InstanceID() const { return instance_id_; }
  const controlauth::Ed25519PublicKey& PublicKey() const { return public_key_; }

  // The 64-byte Ed25519 signature of controlauth::ChallengeMessage(DeviceUUID(), InstanceID(),
  // challenge_id, nonce).
  controlauth::Ed25519Signature SignChallenge(std::string_view challenge_id,
                                              std::span<const uint8_t> nonce) const;

  // A new self-signed certificate on every call: random serial number from 1 to 2^128, valid from
  // 60 seconds ago to 24 hours ahead, key usage digital signature only, extended key usages client
  // and server authentication, empty subject and issuer, signed with the identity's key.
  core::Result<TLSCertificate> Certificate() const;

 private:
  friend class IdentityBuilder;
  Identity() = default;

  std::string device_uuid_;
  std::string instance_id_;
  controlauth::Ed25519PublicKey public_key_{};
  std::array<uint8_t, controlauth::kEd25519PrivateKeySize> private_key_{};
};

// Errors of a damaged file, matched with Error::Is.
const core::Error& ErrInvalidIdentityFile();  // "invalid device identity file"
const core::Error& ErrInvalidDeviceKey();     // "invalid device key"

// Reads the identity file at path, creating it (and its missing folders) first when it does not
// exist, and draws a new instance ID. The seed is protected for the current user
// (usersecret::CurrentUserScope) or for the given scope. A file that is not JSON or whose
// "deviceUUID" is not 36 bytes fails with ErrInvalidIdentityFile; a seed that does not unprotect to
// 32 bytes with ErrInvalidDeviceKey; a seed that does not unprotect at all with usersecret's error.
// A symbolic link at path is not followed. File-system errors are returned as they are.
core::Result<Identity> Load(const std::filesystem::path& path);
core::Result<Identity> Load(const std::filesystem::path& path, const usersecret::Scope& scope);

}  // namespace movra::deviceidentity
