// Control-signed tokens and the device challenge message.
//
// A control token is "<payload>.<signature>", both parts unpadded base64url (RFC 4648 section 5).
// The payload is the JSON form of Claims; the signature is plain Ed25519, 64 bytes, by the control
// server's signing key over kControlTokenTag followed by the payload bytes. The control server
// uses the same tag values as the device.
//
// Everything here is stateless and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timefmt.h"

namespace movra::controlauth {

// Domain-separation tags: 23 bytes for control tokens, 26 for the device challenge.
inline constexpr std::string_view kControlTokenTag = "movra.control.token.v01";
inline constexpr std::string_view kDeviceChallengeTag = "movra.device.challenge.v01";
static_assert(kControlTokenTag.size() == 23);
static_assert(kDeviceChallengeTag.size() == 26);

// Longest token text accepted by Verify.
inline constexpr size_t kMaxTokenLength = 4096;

// The token's payload. What a session requires of it is up to the caller; Verify only checks
// form, signature, the presence of DeviceUUID and Purpose, and the expiry.
struct Claims {
  std::string SessionID;
  std::string NodeID;
  std::string DeviceUUID;
  std::string Role;  // "a" (sharing side) or "b" (connecting side)
  std::string Resource;
  std::string Purpose;  // "session" for session paths
  std::string AttemptID;
  std::vector<uint8_t> PublicKey;
  uint64_t RelayEpoch = 0;
  uint64_t ConnectionEpoch = 0;
  // The default value (the epoch) counts as "no expiry" and never verifies.
  core::SysTime ExpiresAt{};

  bool operator==(const Claims&) const = default;
};

// The JSON form: keys "session_id", "node_id", "device_uuid", "role", "resource", "purpose",
// "attempt_id", "public_key" (standard Base64 with padding), "relay_epoch", "connection_epoch",
// "expires_at" (RFC 3339 with nanoseconds, UTC), in this order, compact. Empty members are left out
// except "device_uuid", "purpose" and "expires_at".
std::string EncodeClaims(const Claims& claims);

// Reads the JSON form. Unknown keys are ignored and null members leave the field empty; a member of
// the wrong type, an epoch that is not an unsigned 64-bit integer, a public key that is not Base64,
// or an expiry that is not an RFC 3339 time fails. Presence and expiry are not checked here.
core::Result<Claims> DecodeClaims(std::string_view json);

// The bytes a control token's signature covers: kControlTokenTag, then the payload.
std::vector<uint8_t> TokenSigningInput(std::span<const uint8_t> payload);

// Errors of Verify, matched with Error::Is; the first failing check decides which one.
const core::Error& ErrInvalidToken();           // "invalid token"
const core::Error& ErrInvalidTokenPayload();    // "invalid token payload"
const core::Error& ErrInvalidTokenSignature();  // "invalid token signature"
const core::Error& ErrInvalidOrExpiredToken();  // "invalid or expired token"

// Checks a control token against the server's 32-byte public key at the time now and returns its
// claims: the token is at most kMaxTokenLength characters with a "." (cut at the first one), both
// parts strict unpadded base64url, a 64-byte signature that verifies, a payload that decodes as
// Claims with DeviceUUID and Purpose set, and now strictly before ExpiresAt.
core::Result<Claims> Verify(std::span<const uint8_t> public_key, std::string_view token,
                            core::SysTime now);

// The message a device signs to answer a challenge: kDeviceChallengeTag, then the device UUID,
// the instance ID, the challenge ID and the nonce, each as a 32-bit big-endian length followed by
// its bytes.
std::vector<uint8_t> ChallengeMessage(std::string_view device_uuid, std::string_view instance_id,
                                      std::string_view challenge_id,
                                      std::span<const uint8_t> nonce);

}  // namespace movra::controlauth
