// The datagrams of a hole punch and the token form of the rendezvous.
//
// Registration datagram (33 bytes, punch socket to the rendezvous): 0x01, then the 32 bytes of
// the registration's nonce token.
//
// Probe and echo (50 bytes, between the peers):
//   0      type: 0x02 probe, 0x03 echo
//   1      the sender's role, 'a' or 'b'
//   2..17  nonce: a probe carries its sender's own nonce, an echo the nonce of the probe it answers
//   18..49 tag: HMAC-SHA256 over bytes 0 to 17, keyed with the 32-byte probe key
//
// A token is 32 bytes written as 43 characters of unpadded base64url; nothing else is a token
// (a padded 44-character form included).
//
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace movra::punch {

inline constexpr size_t kTokenSize = 32;
inline constexpr size_t kTokenTextSize = 43;
inline constexpr size_t kNonceSize = 16;
inline constexpr size_t kTagSize = 32;
inline constexpr size_t kSignedSize = 2 + kNonceSize;  // the bytes the tag covers
inline constexpr size_t kProbeSize = kSignedSize + kTagSize;
inline constexpr size_t kRegistrationSize = 1 + kTokenSize;

inline constexpr uint8_t kTypeRegistration = 0x01;
inline constexpr uint8_t kTypeProbe = 0x02;
inline constexpr uint8_t kTypeEcho = 0x03;

inline constexpr char kRoleA = 'a';
inline constexpr char kRoleB = 'b';

using Token = std::array<uint8_t, kTokenSize>;
using ProbeKey = Token;
using ProbeNonce = std::array<uint8_t, kNonceSize>;
using ProbeTagBytes = std::array<uint8_t, kTagSize>;
using ProbeDatagram = std::array<uint8_t, kProbeSize>;
using RegistrationDatagram = std::array<uint8_t, kRegistrationSize>;

// The 32 bytes of a token text, or nullopt when text is not a token.
std::optional<Token> DecodeToken(std::string_view text);

RegistrationDatagram MakeRegistration(const Token& nonce);

// HMAC-SHA256 of the signed head (type, role, nonce) under key.
ProbeTagBytes ProbeTag(const ProbeKey& key, std::span<const uint8_t, kSignedSize> head);

// A probe or echo datagram, tag included.
ProbeDatagram SignedProbe(uint8_t type, char role, const ProbeNonce& nonce, const ProbeKey& key);

// What a checked datagram says.
struct Probe {
  uint8_t type = 0;  // any value; the caller acts on kTypeProbe and kTypeEcho only
  char role = 0;
  ProbeNonce nonce{};
};

// The datagram's content when it is exactly kProbeSize bytes, carries the role 'a' or 'b' other
// than own_role, and its tag matches under key (all 32 bytes, compared in constant time);
// otherwise nullopt.
std::optional<Probe> OpenProbe(std::span<const uint8_t> datagram, const ProbeKey& key,
                               char own_role);

}  // namespace movra::punch
