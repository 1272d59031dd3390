/*
 * Converts bytes to base64 or hex text and back. The four base64 variants share one Encode and one
 * Decode, steered by a Variant that pairs an alphabet with its reverse table and says whether "="
 * is used; the public functions only pick the Variant. Decode checks the length first, then takes
 * whole quanta in a fast loop and leaves the tail, or a quantum with a bad character, to a slower
 * one that knows the offset. The tables are compile-time constants, so calls share no mutable
 * state.
 */
#include "core/encoding.h"

#include <fmt/core.h>

#include <array>

namespace movra::core {

namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Real values are 0..63, so bit 0x80 is set only in this mark. Decode relies on that to check four
// characters with one OR.
constexpr uint8_t kInvalid = 0xff;

using DecodeTable = std::array<uint8_t, 256>;

// Inverts an alphabet: the entry at a character's code is its 6-bit value, so "+" gives 62 in the
// standard table and kInvalid in the URL one. "=" is in neither alphabet, so padding left among
// the data is refused like any other bad character.
constexpr DecodeTable MakeTable(std::string_view alphabet) {
  DecodeTable table{};
  for (auto& v : table) v = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return table;
}

constexpr DecodeTable kStdTable = MakeTable(kStdAlphabet);
constexpr DecodeTable kURLTable = MakeTable(kURLAlphabet);

// The table must be the inverse of the alphabet, or decoding would not undo encoding.
struct Variant {
  std::string_view alphabet;
  const DecodeTable* table;
  bool padded;
};

constexpr Variant kStd{kStdAlphabet, &kStdTable, true};
constexpr Variant kRawStd{kStdAlphabet, &kStdTable, false};
constexpr Variant kURL{kURLAlphabet, &kURLTable, true};
constexpr Variant kRawURL{kURLAlphabet, &kURLTable, false};

// Views the same memory without copying, so the result must not outlive the characters behind s.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Encode(const Variant& v, std::span<const uint8_t> in) {
  std::string out;
  // Rounds up to whole groups (4 bytes reserve 8 characters), so appending the tail and padding
  // does not reallocate.
  out.reserve((in.size() + 2) / 3 * 4);
  // Whole groups of three bytes are written in place; the rest is appended.
  out.resize(in.size() / 3 * 4);
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t n = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *o++ = v.alphabet[(n >> 18) & 63];
    *o++ = v.alphabet[(n >> 12) & 63];
    *o++ = v.alphabet[(n >> 6) & 63];
    *o++ = v.alphabet[n & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 0) return out;
  // Absent bytes stay zero, which gives the zero unused bits Decode insists on. For "f" (0x66) n
  // is 0x660000: the top six bits are 25, "Z", the next six 32, "g", and padding makes it "Zg==".
  uint32_t n = uint32_t{in[i]} << 16;
  if (rest == 2) n |= uint32_t{in[i + 1]} << 8;
  out += v.alphabet[(n >> 18) & 63];
  out += v.alphabet[(n >> 12) & 63];
  if (rest == 2) out += v.alphabet[(n >> 6) & 63];
  if (v.padded) out.append(rest == 1 ? "==" : "=");
  return out;
}

Error Illegal(size_t offset) {
  return Error::New(fmt::format("illegal base64 data at input byte {}", offset));
}

Result<std::vector<uint8_t>> Decode(const Variant& v, std::string_view in) {
  const DecodeTable& table = *v.table;
  // A padded text comes in whole quanta of four characters, ending in at most two "="; an
  // unpadded one never has a lone character in its last quantum.
  const bool bad_length = v.padded ? in.size() % 4 != 0 : in.size() % 4 == 1;
  // A bad character is reported in preference to the length: "Zm9v!" names byte 4. If all
  // characters are good, the offset is the text's size, so "Zg" names byte 2.
  if (bad_length) {
    for (size_t i = 0; i < in.size(); ++i)
      if (table[static_cast<uint8_t>(in[i])] == kInvalid) return Fail(Illegal(i));
    return Fail(Illegal(in.size()));
  }
  size_t data_len = in.size();
  // At most two are stripped, so "Z===" keeps "Z=" as data and fails at offset 1.
  if (v.padded) {
    size_t pad = 0;
    while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
    data_len -= pad;
  }

  // The 2 extra bytes hold the tail: two or three leftover characters give one or two bytes. The
  // final resize cuts off what was not written.
  std::vector<uint8_t> out(data_len / 4 * 3 + 2);
  uint8_t* o = out.data();
  size_t i = 0;
  // Whole quanta of four characters give three bytes each; a character outside the alphabet
  // (0xff in the table) shows in the high bit of the four values together.
  for (; i + 4 <= data_len; i += 4) {
    const uint8_t a = table[static_cast<uint8_t>(in[i])],
                  b = table[static_cast<uint8_t>(in[i + 1])],
                  c = table[static_cast<uint8_t>(in[i + 2])],
                  d = table[static_cast<uint8_t>(in[i + 3])];
    if (((a | b | c | d) & 0x80) != 0) break;  // the loop below names the character
    const uint32_t n = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
    *o++ = static_cast<uint8_t>(n >> 16);
    *o++ = static_cast<uint8_t>(n >> 8);
    *o++ = static_cast<uint8_t>(n);
  }
  // acc holds the bits not yet written and bits counts them. "Zm8" is 25, 38, 60: after "m" acc is
  // 1638 with 12 bits, so 1638 >> 4 writes 0x66 and 6 remains in 4 bits.
  uint32_t acc = 0;
  int bits = 0;
  for (; i < data_len; ++i) {
    uint8_t d = table[static_cast<uint8_t>(in[i])];
    if (d == kInvalid) return Fail(Illegal(i));
    acc = (acc << 6) | d;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<uint8_t>(acc >> bits);
      // Drops the bits just written, so that the check after the loop sees only unused ones. "Zh"
      // leaves 1 here and is refused; "Zg" leaves 0.
      acc &= (1u << bits) - 1;
    }
  }
  // Unused bits of the last character must be zero, so that every byte string has one text.
  if (bits > 0 && acc != 0) return Fail(Illegal(data_len - 1));
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

constexpr std::string_view kHexDigits = "0123456789abcdef";

// Returns -1 for a character that is no digit, so callers must test the sign before joining two
// halves.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> data) { return Encode(kStd, data); }
std::string Base64Encode(std::string_view data) { return Encode(kStd, Bytes(data)); }
Result<std::vector<uint8_t>> Base64Decode(std::string_view text) { return Decode(kStd, text); }

std::string Base64RawStdEncode(std::span<const uint8_t> data) { return Encode(kRawStd, data); }
std::string Base64RawStdEncode(std::string_view data) { return Encode(kRawStd, Bytes(data)); }
Result<std::vector<uint8_t>> Base64RawStdDecode(std::string_view text) {
  return Decode(kRawStd, text);
}

std::string Base64URLEncode(std::span<const uint8_t> data) { return Encode(kURL, data); }
std::string Base64URLEncode(std::string_view data) { return Encode(kURL, Bytes(data)); }
Result<std::vector<uint8_t>> Base64URLDecode(std::string_view text) { return Decode(kURL, text); }

std::string Base64RawURLEncode(std::span<const uint8_t> data) { return Encode(kRawURL, data); }
std::string Base64RawURLEncode(std::string_view data) { return Encode(kRawURL, Bytes(data)); }
Result<std::vector<uint8_t>> Base64RawURLDecode(std::string_view text) {
  return Decode(kRawURL, text);
}

std::string HexEncode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  }
  return out;
}

std::string HexEncode(std::string_view data) { return HexEncode(Bytes(data)); }

Result<std::vector<uint8_t>> HexDecode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  // Written as i + 1 < size because size - 1 would wrap around for an empty text.
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    if (hi < 0) return Fail(fmt::format("invalid hex byte at input byte {}", i));
    int lo = HexValue(text[i + 1]);
    if (lo < 0) return Fail(fmt::format("invalid hex byte at input byte {}", i + 1));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  // One character is left over. A bad digit is named before the odd length, so "00 " reports byte
  // 2 while "abc" reports the length.
  if (i < text.size()) {
    if (HexValue(text[i]) < 0) return Fail(fmt::format("invalid hex byte at input byte {}", i));
    return Fail("odd length hex string");
  }
  return out;
}

}  // namespace movra::core
