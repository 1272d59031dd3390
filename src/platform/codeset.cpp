/*
 * Converts text between UTF-8 and the two supported code sets, UTF-8 itself and Latin-1.
 * Everything rests on DecodeRune, which splits text into valid characters and ill-formed parts;
 * ForEachRune hands these to callbacks that copy, convert or replace them. Converting to UTF-8
 * marks damage with U+FFFD, while converting from it writes '?' and clears `lossless`. The code
 * set objects hold no data and are shared as function-local statics.
 */
#include "platform/codeset.h"

#include <algorithm>
#include <cstring>

namespace movra::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char kReplacementByte = '?';

// One step of UTF-8 decoding. `length` is how many bytes were consumed: the whole sequence when
// `valid`, else the maximal subpart of an ill-formed one (at least 1), which becomes one U+FFFD.
struct Rune {
  char32_t value = 0;
  size_t length = 1;
  bool valid = false;
};

Rune DecodeRune(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // the range of the first continuation byte
  char32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // The defaults say one invalid byte, which covers stray continuation bytes and leads that
    // can't start a sequence.
    return {};
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    // The text ends inside the sequence: the k bytes present count as one ill-formed part.
    if (i + k >= s.size()) return {0, k, false};
    const uint8_t b = byte(i + k);
    const uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    // The offending byte is not consumed, as it may start the next character. E4 B8 41 gives
    // length 2, one replacement, and then 'A' is read normally. E0 80 80 fails at its second byte,
    // so each of the three bytes is replaced separately.
    if (b < min || b > max) return {0, k, false};
    value = (value << 6) | (b & 0x3F);
  }
  return {value, k, true};
}

void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Walks UTF-8 text rune by rune; `emit` gets each valid rune, `invalid` each ill-formed part.
template <class Emit, class Invalid>
void ForEachRune(std::string_view text, Emit emit, Invalid invalid) {
  // Ends because DecodeRune's length is at least 1, even for invalid input.
  for (size_t i = 0; i < text.size();) {
    const Rune r = DecodeRune(text, i);
    if (r.valid) {
      emit(r.value, text.substr(i, r.length));
    } else {
      invalid();
    }
    i += r.length;
  }
}

// Stops at the first ill-formed part, where ForEachRune would go on to the end.
bool ValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Rune r = DecodeRune(text, i);
    if (!r.valid) return false;
    i += r.length;
  }
  return true;
}

// Both directions keep valid text byte for byte and differ only in what replaces an ill-formed
// part: U+FFFD, three bytes long, towards UTF-8 and a single '?' from it.
class Utf8 final : public CodeSet {
 public:
  std::string_view Name() const override { return "UTF-8"; }
  std::string ToUTF8(std::string_view bytes) const override { return SanitizeUTF8(bytes); }
  EncodedText FromUTF8(std::string_view text) const override {
    EncodedText out;
    out.bytes.reserve(text.size());
    ForEachRune(
        text, [&](char32_t, std::string_view raw) { out.bytes.append(raw); },
        [&] {
          out.bytes.push_back(kReplacementByte);
          out.lossless = false;
        });
    return out;
  }
};

class Latin1 final : public CodeSet {
 public:
  std::string_view Name() const override { return "ISO-8859-1"; }
  // Every byte is a character of Latin-1, so nothing is ever replaced.
  std::string ToUTF8(std::string_view bytes) const override {
    std::string out;
    // Bytes from 0x80 up take two bytes in UTF-8 and the rest one, so this is enough for any
    // input.
    out.reserve(bytes.size() * 2);
    // The cast to uint8_t keeps bytes from 0x80 up from turning negative where char is signed.
    // Latin-1 values equal the first 256 code points, so 0xE9 becomes U+00E9, written C3 A9.
    for (char b : bytes) AppendUTF8(out, static_cast<uint8_t>(b));
    return out;
  }
  EncodedText FromUTF8(std::string_view text) const override {
    EncodedText out;
    out.bytes.reserve(text.size());
    // Shared by two cases: an ill-formed part and a valid character above U+00FF. Either one costs
    // a single '?'.
    const auto lost = [&] {
      out.bytes.push_back(kReplacementByte);
      out.lossless = false;
    };
    ForEachRune(
        text,
        [&](char32_t c, std::string_view) {
          if (c <= 0xFF) {
            out.bytes.push_back(static_cast<char>(c));
          } else {
            lost();
          }
        },
        lost);
    return out;
  }
};

// Folds ASCII letters only and ignores the locale, which is enough for the code set names compared
// here.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

const CodeSet& Utf8CodeSet() {
  static const Utf8 kSet;
  return kSet;
}

const CodeSet& Latin1CodeSet() {
  static const Latin1 kSet;
  return kSet;
}

const CodeSet& SystemCodeSet() { return Utf8CodeSet(); }

// Accepts the listed spellings in either letter case; another name gives a null pointer, which the
// caller has to check. The objects returned are static, so the caller does not own them.
const CodeSet* CodeSetByName(std::string_view name) {
  for (std::string_view n : {"UTF-8", "UTF8"})
    if (EqualFold(name, n)) return &Utf8CodeSet();
  for (std::string_view n : {"ISO-8859-1", "ISO8859-1", "LATIN1", "LATIN-1"})
    if (EqualFold(name, n)) return &Latin1CodeSet();
  return nullptr;
}

// Valid text comes back unchanged. The result can be longer than the input, since one bad byte
// becomes the three bytes of U+FFFD.
std::string SanitizeUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  ForEachRune(
      text, [&](char32_t, std::string_view raw) { out.append(raw); },
      [&] { AppendUTF8(out, kReplacement); });
  return out;
}

std::string TextFromBuffer(std::span<const uint8_t> buffer, const CodeSet& code_set) {
  const auto* data = reinterpret_cast<const char*>(buffer.data());
  const void* nul = std::memchr(data, 0, buffer.size());
  // Without a NUL the whole buffer is text, so a completely filled field needs no terminator.
  const size_t length = nul ? static_cast<const char*>(nul) - data : buffer.size();
  const std::string_view text(data, length);
  // Valid UTF-8 wins over the given code set: with Latin-1, the bytes C3 A9 stay one character
  // instead of becoming two. Only text that fails this test is converted by `code_set`.
  if (ValidUTF8(text)) return std::string(text);
  return code_set.ToUTF8(text);
}

}  // namespace movra::platform
