// Base64 (RFC 4648, standard and URL-safe alphabets, padded and unpadded) and hexadecimal.
//
// Encoders never fail. Decoders are strict: they reject characters outside the alphabet, padding
// where the variant has none (or missing or misplaced padding where it has), non-zero unused
// trailing bits, and any white space. Errors name the offset of the first bad input byte
// ("illegal base64 data at input byte 4"). All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace movra::core {

// Standard alphabet (+ /), padded with "=".
std::string Base64Encode(std::span<const uint8_t> data);
std::string Base64Encode(std::string_view data);
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

// Standard alphabet, no padding.
std::string Base64RawStdEncode(std::span<const uint8_t> data);
std::string Base64RawStdEncode(std::string_view data);
Result<std::vector<uint8_t>> Base64RawStdDecode(std::string_view text);

// URL-safe alphabet (- _), padded with "=".
std::string Base64URLEncode(std::span<const uint8_t> data);
std::string Base64URLEncode(std::string_view data);
Result<std::vector<uint8_t>> Base64URLDecode(std::string_view text);

// URL-safe alphabet, no padding (tokens, control tokens, registry-sync arguments).
std::string Base64RawURLEncode(std::span<const uint8_t> data);
std::string Base64RawURLEncode(std::string_view data);
Result<std::vector<uint8_t>> Base64RawURLDecode(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::span<const uint8_t> data);
std::string HexEncode(std::string_view data);
// Accepts upper- and lower-case digits; rejects odd lengths and any other character.
Result<std::vector<uint8_t>> HexDecode(std::string_view text);

}  // namespace movra::core
