#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/random.h"
#include "relay/switchboard.h"

namespace movra::relay::internal {

std::string NewID() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  static constexpr size_t kChars = 26;
  // 26 characters of 5 bits each: 130 bits taken from 17 random bytes, so every character is
  // uniform and independent.
  std::array<uint8_t, 17> bytes;
  core::RandomBytes(bytes);
  std::string id;
  id.reserve(kChars);
  uint32_t acc = 0;
  int bits = 0;
  size_t next = 0;
  while (id.size() < kChars) {
    if (bits < 5) {
      acc = (acc << 8) | bytes[next++];
      bits += 8;
    }
    bits -= 5;
    id.push_back(kAlphabet[(acc >> bits) & 31]);
  }
  return id;
}

std::string NewToken() { return core::RandomToken(); }

std::string TokenKey(std::string_view token) {
  std::string key(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(),
         reinterpret_cast<unsigned char*>(key.data()));
  return key;
}

bool TokenEqual(std::string_view a, std::string_view b) {
  // Lengths are public (every token has 43 characters); the bytes are not.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace movra::relay::internal
