/*
 * Builds and checks the fixed-size datagrams by copying bytes to and from set offsets. SignedProbe
 * and OpenProbe both compute the tag through ProbeTag over the same 18 leading bytes, so sender
 * and receiver must agree on that layout. Nothing is kept between calls.
 */
#include "punch/probe.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>

#include "core/encoding.h"

namespace movra::punch {

std::optional<Token> DecodeToken(std::string_view text) {
  // 43 characters carry 258 bits, two more than 32 bytes need. Checking the length first turns
  // away padded text before decoding.
  if (text.size() != kTokenTextSize) return std::nullopt;
  auto bytes = core::Base64RawURLDecode(text);
  if (!bytes || bytes->size() != kTokenSize) return std::nullopt;
  Token out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

RegistrationDatagram MakeRegistration(const Token& nonce) {
  RegistrationDatagram out;
  out[0] = kTypeRegistration;
  std::copy(nonce.begin(), nonce.end(), out.begin() + 1);
  return out;
}

ProbeTagBytes ProbeTag(const ProbeKey& key, std::span<const uint8_t, kSignedSize> head) {
  ProbeTagBytes out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), head.data(), head.size(),
           out.data(), &len) == nullptr ||
      len != kTagSize) {
    // SHA-256 HMAC over a fixed-size input cannot fail short of a broken crypto library; a
    // zero tag would verify against anyone's zero tag, so stop instead.
    std::abort();
  }
  return out;
}

ProbeDatagram SignedProbe(uint8_t type, char role, const ProbeNonce& nonce, const ProbeKey& key) {
  ProbeDatagram out{};
  out[0] = type;
  out[1] = static_cast<uint8_t>(role);
  std::copy(nonce.begin(), nonce.end(), out.begin() + 2);
  // The tag is computed from out itself, so type, role and nonce must be in place first. It then
  // fills bytes 18 to 49.
  ProbeTagBytes tag = ProbeTag(key, std::span<const uint8_t, kSignedSize>(out.data(), kSignedSize));
  std::copy(tag.begin(), tag.end(), out.begin() + kSignedSize);
  return out;
}

std::optional<Probe> OpenProbe(std::span<const uint8_t> datagram, const ProbeKey& key,
                               char own_role) {
  // This must come first: the index and the fixed-size span below rely on all 50 bytes being
  // there.
  if (datagram.size() != kProbeSize) return std::nullopt;
  const char role = static_cast<char>(datagram[1]);
  // Both sides share one key, so a side's own datagram sent back to it would carry a valid tag;
  // only the role tells it apart.
  if ((role != kRoleA && role != kRoleB) || role == own_role) return std::nullopt;
  ProbeTagBytes tag =
      ProbeTag(key, std::span<const uint8_t, kSignedSize>(datagram.data(), kSignedSize));
  if (CRYPTO_memcmp(tag.data(), datagram.data() + kSignedSize, kTagSize) != 0) {
    return std::nullopt;
  }
  Probe probe;
  probe.type = datagram[0];
  probe.role = role;
  std::copy_n(datagram.begin() + 2, kNonceSize, probe.nonce.begin());
  return probe;
}

}  // namespace movra::punch
