/*
 * Converts claims to and from JSON, verifies signed tokens and builds the byte strings that
 * signatures cover. Verify runs its checks in a fixed order: shape, payload decoding, signature,
 * then the claims themselves, and it stops at the first failure with that stage's error. The JSON
 * is parsed only after the signature has verified. Reading treats a missing member like a null
 * one, so whether a claim is present is decided in Verify and not in DecodeClaims.
 */
#include "controlauth/token.h"

#include "controlauth/ed25519.h"
#include "core/encoding.h"
#include "core/json.h"

namespace movra::controlauth {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The length prefix keeps neighbouring fields apart: without it "ab" then "c" would give the same
// bytes as "a" then "bc". A field of 300 bytes starts with 00 00 01 2c.
void AppendWithLength(std::vector<uint8_t>& out, std::span<const uint8_t> data) {
  const auto n = static_cast<uint32_t>(data.size());
  out.push_back(static_cast<uint8_t>(n >> 24));
  out.push_back(static_cast<uint8_t>(n >> 16));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), data.begin(), data.end());
}

// Reads one member into out; a missing or null member leaves out as it is.
core::Status ReadString(const core::Json& object, std::string_view key, std::string& out) {
  const core::Json* v = core::JsonFind(object, key);
  if (v == nullptr || v->is_null()) return core::Ok();
  auto s = core::JsonString(*v);
  if (!s) return core::Fail(s.error());
  out = std::move(*s);
  return core::Ok();
}

// Follows the same rule for missing and null members as ReadString, so an epoch that is left out
// stays 0.
core::Status ReadUint(const core::Json& object, std::string_view key, uint64_t& out) {
  const core::Json* v = core::JsonFind(object, key);
  if (v == nullptr || v->is_null()) return core::Ok();
  auto n = core::JsonUint(*v);
  if (!n) return core::Fail(n.error());
  out = *n;
  return core::Ok();
}

}  // namespace

const core::Error& ErrInvalidToken() {
  // The static is set up once, even when several threads make the first call together, and later
  // calls return the same object.
  static const core::Error& e = core::Lasting(core::Error::New("invalid token"));
  return e;
}
const core::Error& ErrInvalidTokenPayload() {
  static const core::Error& e = core::Lasting(core::Error::New("invalid token payload"));
  return e;
}
const core::Error& ErrInvalidTokenSignature() {
  static const core::Error& e = core::Lasting(core::Error::New("invalid token signature"));
  return e;
}
const core::Error& ErrInvalidOrExpiredToken() {
  static const core::Error& e = core::Lasting(core::Error::New("invalid or expired token"));
  return e;
}

std::string EncodeClaims(const Claims& c) {
  core::Json j = core::Json::object();
  core::PutIfNotEmpty(j, "session_id", c.SessionID);
  core::PutIfNotEmpty(j, "node_id", c.NodeID);
  j["device_uuid"] = c.DeviceUUID;
  core::PutIfNotEmpty(j, "role", c.Role);
  core::PutIfNotEmpty(j, "resource", c.Resource);
  j["purpose"] = c.Purpose;
  core::PutIfNotEmpty(j, "attempt_id", c.AttemptID);
  if (!c.PublicKey.empty()) j["public_key"] = core::Base64Encode(c.PublicKey);
  core::PutIfNotEmpty(j, "relay_epoch", c.RelayEpoch);
  core::PutIfNotEmpty(j, "connection_epoch", c.ConnectionEpoch);
  j["expires_at"] = core::FormatRFC3339Nano(c.ExpiresAt);
  return core::DumpJson(j);
}

core::Result<Claims> DecodeClaims(std::string_view json) {
  auto parsed = core::ParseJson(json);
  if (!parsed) return core::Fail(parsed.error());
  const core::Json& j = *parsed;
  Claims c;
  // A JSON null decodes to default claims without an error; Verify still refuses them because
  // DeviceUUID is empty.
  if (j.is_null()) return c;
  if (!j.is_object()) return core::Fail("claims: not a JSON object");
  // Each pair holds a pointer into c, so the loop fills the fields directly. The key also becomes
  // the context of the error, which tells a caller of DecodeClaims which member was wrong.
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"session_id", &c.SessionID},
                            {"node_id", &c.NodeID},
                            {"device_uuid", &c.DeviceUUID},
                            {"role", &c.Role},
                            {"resource", &c.Resource},
                            {"purpose", &c.Purpose},
                            {"attempt_id", &c.AttemptID}}) {
    if (auto s = ReadString(j, key, *field); !s)
      return core::Fail(core::Error::Wrap(key, s.error()));
  }
  std::string public_key;
  if (auto s = ReadString(j, "public_key", public_key); !s)
    return core::Fail(core::Error::Wrap("public_key", s.error()));
  // A missing, null or empty text leaves PublicKey empty, and the key's length is not checked
  // here.
  if (!public_key.empty()) {
    auto raw = core::Base64Decode(public_key);
    if (!raw) return core::Fail(core::Error::Wrap("public_key", raw.error()));
    c.PublicKey = std::move(*raw);
  }
  if (auto s = ReadUint(j, "relay_epoch", c.RelayEpoch); !s)
    return core::Fail(core::Error::Wrap("relay_epoch", s.error()));
  if (auto s = ReadUint(j, "connection_epoch", c.ConnectionEpoch); !s)
    return core::Fail(core::Error::Wrap("connection_epoch", s.error()));
  std::string expires_at;
  if (auto s = ReadString(j, "expires_at", expires_at); !s)
    return core::Fail(core::Error::Wrap("expires_at", s.error()));
  // Without an expiry text ExpiresAt stays at the epoch, the value that Verify refuses.
  if (!expires_at.empty()) {
    auto t = core::ParseRFC3339(expires_at);
    if (!t) return core::Fail(core::Error::Wrap("expires_at", t.error()));
    c.ExpiresAt = *t;
  }
  return c;
}

std::vector<uint8_t> TokenSigningInput(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(kControlTokenTag.begin(), kControlTokenTag.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

core::Result<Claims> Verify(std::span<const uint8_t> public_key, std::string_view token,
                            core::SysTime now) {
  // Cutting at the first dot leaves any later one in the signature part. The length limit is
  // applied before decoding, which bounds the work spent on an oversized token.
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos || token.size() > kMaxTokenLength ||
      public_key.size() != kEd25519PublicKeySize)
    return core::Fail(ErrInvalidToken());

  // The signature covers the decoded bytes and not their base64url text, so the payload has to be
  // decoded first.
  auto payload = core::Base64RawURLDecode(token.substr(0, dot));
  if (!payload) return core::Fail(ErrInvalidTokenPayload());

  // A second "." in the signature part is outside the alphabet, so decoding fails here.
  auto signature = core::Base64RawURLDecode(token.substr(dot + 1));
  // No length check is needed here, as Ed25519Verify answers false for a signature that is not 64
  // bytes.
  if (!signature || !Ed25519Verify(public_key, TokenSigningInput(*payload), *signature))
    return core::Fail(ErrInvalidTokenSignature());

  const std::string_view json(reinterpret_cast<const char*>(payload->data()), payload->size());
  auto claims = DecodeClaims(json);
  // These failures share one error, so the caller cannot tell a malformed payload from an expired
  // one. A token whose expiry equals now is already refused. The separate test for the epoch
  // matters when now lies before 1970, where the comparison alone would accept a token without an
  // expiry.
  if (!claims || claims->DeviceUUID.empty() || claims->Purpose.empty() ||
      claims->ExpiresAt == core::SysTime{} || !(now < claims->ExpiresAt))
    return core::Fail(ErrInvalidOrExpiredToken());
  return claims;
}

std::vector<uint8_t> ChallengeMessage(std::string_view device_uuid, std::string_view instance_id,
                                      std::string_view challenge_id,
                                      std::span<const uint8_t> nonce) {
  std::vector<uint8_t> out(kDeviceChallengeTag.begin(), kDeviceChallengeTag.end());
  // The 16 is the room for four length prefixes of 4 bytes each.
  out.reserve(out.size() + 16 + device_uuid.size() + instance_id.size() + challenge_id.size() +
              nonce.size());
  AppendWithLength(out, Bytes(device_uuid));
  AppendWithLength(out, Bytes(instance_id));
  AppendWithLength(out, Bytes(challenge_id));
  AppendWithLength(out, nonce);
  return out;
}

}  // namespace movra::controlauth
