/*
 * Maps the case of UTF-8 text one code point at a time and offers two checks built on the same
 * decoder. UpperCase and LowerCase pass a mapping function to MapText, which decodes, maps and
 * encodes again, copying undecodable bytes through. IsValidUTF8 and Utf16Length run Decode alone.
 * The only shared state is the locale object, created on first use.
 */
#include "platform/casefold.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace movra::platform {

namespace {

// The C.UTF-8 locale carries the Unicode case tables; without it only ASCII is mapped.
locale_t Utf8Locale() {
  // Created once, with thread-safe initialisation, and kept until the process ends. A failed
  // newlocale leaves it zero, which the callers test for.
  static const locale_t kLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return kLocale;
}

// Decodes one code point at s[i]; width 0 for an invalid sequence.
char32_t Decode(std::string_view s, size_t i, size_t& width) {
  const auto b = static_cast<uint8_t>(s[i]);
  // Width is the only sign of failure: a NUL byte also returns 0, but with width 1.
  width = 0;
  if (b < 0x80) {
    width = 1;
    return b;
  }
  size_t n;
  char32_t cp;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, cp = b & 0x07;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<uint8_t>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (c & 0x3F);
  }
  // Smallest value that needs n bytes, indexed by n. E0 80 80 decodes to 0, below 0x800, and is
  // refused as overlong.
  const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  width = n;
  return cp;
}

void Encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

template <class Map>
std::string MapText(std::string_view text, Map map) {
  std::string out;
  // Only a starting size: a mapped character may take more or fewer bytes than the original.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t width;
    char32_t cp = Decode(text, i, width);
    if (width == 0) {
      // Moves on by a single byte, so a valid character right after a broken one is still found
      // and mapped.
      out.push_back(text[i++]);
      continue;
    }
    char32_t mapped = map(cp);
    // Keep the original when a mapping would leave the valid range.
    if (mapped > 0x10FFFF || (mapped >= 0xD800 && mapped <= 0xDFFF)) mapped = cp;
    Encode(mapped, out);
    i += width;
  }
  return out;
}

}  // namespace

std::string UpperCase(std::string_view text) {
  locale_t loc = Utf8Locale();
  return MapText(text, [loc](char32_t cp) -> char32_t {
    // ASCII is mapped by arithmetic, so it works without the locale: 'a' (97) becomes 'A' (65).
    if (cp < 0x80) return cp >= 'a' && cp <= 'z' ? cp - 32 : cp;
    if (loc == locale_t{}) return cp;
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
  });
}

std::string LowerCase(std::string_view text) {
  locale_t loc = Utf8Locale();
  return MapText(text, [loc](char32_t cp) -> char32_t {
    if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
    if (loc == locale_t{}) return cp;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
  });
}

bool IsValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t width;
    Decode(text, i, width);
    if (width == 0) return false;
    i += width;
  }
  return true;
}

size_t Utf16Length(std::string_view text) {
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    size_t width;
    char32_t cp = Decode(text, i, width);
    if (width == 0) {
      ++units, ++i;
      continue;
    }
    // Code points from U+10000 up need a surrogate pair.
    units += cp >= 0x10000 ? 2 : 1;
    i += width;
  }
  return units;
}

}  // namespace movra::platform
