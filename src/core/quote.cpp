/*
 * Turns arbitrary bytes into quoted text in one pass from left to right. Quote asks DecodeRune for
 * the rune at the front, copies it or writes an escape, then drops the bytes it used, so the loop
 * moves on by at least one byte each time. A byte that starts no valid sequence is escaped alone,
 * and decoding resumes at the next one.
 */
#include "core/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace movra::core {

namespace {

struct RuneRange {
  char32_t lo;
  char32_t hi;
};

// Bounds are inclusive, and the binary search in IsPrintRune needs the ranges sorted by lo and
// free of overlap.
constexpr RuneRange kPrintable[] = {
#include "core/printable_ranges.inc"
};

constexpr char kLowerHex[] = "0123456789abcdef";

// Decodes one rune at text[0]; width 0 marks an invalid sequence (one byte to be escaped).
struct Decoded {
  char32_t rune;
  size_t width;
};

bool IsCont(uint8_t b, uint8_t lo = 0x80, uint8_t hi = 0xbf) { return b >= lo && b <= hi; }

// Reads s[0] unconditionally, so s must not be empty; later bytes are read only after a size
// check.
Decoded DecodeRune(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  // C0 and C1 could only encode values below 0x80, an overlong form, so they match no branch and
  // reach the final return.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    if (s.size() >= 2 && IsCont(b(1))) return {char32_t((b0 & 0x1f) << 6 | (b(1) & 0x3f)), 2};
    return {0, 0};
  }
  if (b0 >= 0xe0 && b0 <= 0xef) {
    // No overlong forms (E0 needs A0..BF) and no surrogates (ED needs 80..9F).
    const uint8_t lo = b0 == 0xe0 ? 0xa0 : 0x80;
    const uint8_t hi = b0 == 0xed ? 0x9f : 0xbf;
    if (s.size() >= 3 && IsCont(b(1), lo, hi) && IsCont(b(2)))
      return {char32_t((b0 & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f)), 3};
    return {0, 0};
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    // No overlong forms (F0 needs 90..BF) and nothing above U+10FFFF (F4 needs 80..8F).
    const uint8_t lo = b0 == 0xf0 ? 0x90 : 0x80;
    const uint8_t hi = b0 == 0xf4 ? 0x8f : 0xbf;
    if (s.size() >= 4 && IsCont(b(1), lo, hi) && IsCont(b(2)) && IsCont(b(3)))
      return {
          char32_t((b0 & 0x07) << 18 | (b(1) & 0x3f) << 12 | (b(2) & 0x3f) << 6 | (b(3) & 0x3f)),
          4};
  }
  return {0, 0};
}

void AppendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kLowerHex[(value >> shift) & 15];
}

}  // namespace

bool IsPrintRune(char32_t rune) {
  // Finds the first range that starts after rune, so only the range before it can contain rune.
  const auto* it =
      std::upper_bound(std::begin(kPrintable), std::end(kPrintable), rune,
                       [](char32_t r, const RuneRange& range) { return r < range.lo; });
  return it != std::begin(kPrintable) && rune <= std::prev(it)->hi;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const Decoded d = DecodeRune(text);
    // The width decides, not the rune: a NUL byte is valid and decodes to rune 0 with width 1.
    if (d.width == 0) {
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    const char32_t r = d.rune;
    // Comes before the IsPrintRune test, which accepts punctuation and would let both through
    // unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      out.append(text.substr(0, d.width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7f) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    text.remove_prefix(d.width);
  }
  out += '"';
  return out;
}

}  // namespace movra::core
