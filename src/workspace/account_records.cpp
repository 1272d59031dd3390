/*
 * Turns the page's JSON records into request structs and back, and supplies the text rules used on
 * user input. The FromJson functions share one path: ReadFields writes each listed key through a
 * pointer into a local record, and Parsed hands out either that record or a single error. The
 * white-space and lower-case functions rest on a strict UTF-8 decoder, so malformed bytes pass
 * through them unchanged. Nothing here keeps state between calls except the locale handle that
 * LowerCase creates once.
 */
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "workspace/account.h"
#include "workspace/page_records.h"
#include "workspace/rpc_error.h"

namespace movra::workspace {

namespace {

// The out pointers lead into the caller's local record, which must outlive the ReadFields call.
struct TextField {
  const char* key;
  std::string* out;
};
struct FlagField {
  const char* key;
  bool* out;
};

// Fills the fields present in value; false when value is no object or a key has the wrong type.
bool ReadFields(const core::Json& value, std::initializer_list<TextField> texts,
                std::initializer_list<FlagField> flags = {}) {
  if (!value.is_object()) return false;
  // Fields are written as they are found, so a wrong type further on leaves the record half
  // filled; Parsed then discards it. Keys not listed are ignored.
  for (const auto& t : texts) {
    const core::Json* v = core::JsonFind(value, t.key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return false;
    *t.out = v->get<std::string>();
  }
  for (const auto& f : flags) {
    const core::Json* v = core::JsonFind(value, f.key);
    if (v == nullptr || v->is_null()) continue;
    // No conversion is made: the number 1 or the string "true" fails the whole record.
    if (!v->is_boolean()) return false;
    *f.out = v->get<bool>();
  }
  return true;
}

template <class T>
core::Result<T> Parsed(bool ok, T record) {
  if (!ok) return core::Fail(std::string(kInvalidRequest));
  return record;
}

// Zero-width space, 0x200B, lies just past the 0x2000 range and does not count.
bool WhiteSpace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool Continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The code point of the well-formed sequence at the start of text and its length; length 0 when
// the first byte starts none.
std::pair<uint32_t, size_t> Decode(std::string_view text) {
  // Plain char may be signed, and a byte such as 0xE3 would then be negative and pass as ASCII
  // below. The text must not be empty, since byte 0 is read at once.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return {lead, 1};
  size_t n = 0;
  uint32_t c = 0;
  uint32_t min = 0;
  // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 only values beyond
  // 0x10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2, c = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3, c = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4, c = lead & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() < n) return {0, 0};
  for (size_t i = 1; i < n; ++i) {
    if (!Continuation(b(i))) return {0, 0};
    // Each further byte adds six bits: E3 80 80 goes from 0x3 to 0xC0 to 0x3000.
    c = (c << 6) | (b(i) & 0x3F);
  }
  // The minimum catches overlong forms: E0 80 A0 yields 0x20, below 0x800, so it is not taken for
  // a space.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
  return {c, n};
}

// Calls f(code point, its bytes) for each well-formed sequence of text, in order, and
// f(nullopt, the byte) for each byte that starts none.
template <class F>
void ForEachCodePoint(std::string_view text, F f) {
  while (!text.empty()) {
    auto [c, n] = Decode(text);
    if (n == 0) {
      f(std::nullopt, text.substr(0, 1));
      // Only one byte is skipped, so a valid sequence right after a bad byte is still found.
      text.remove_prefix(1);
    } else {
      f(c, text.substr(0, n));
      text.remove_prefix(n);
    }
  }
}

// Encodes without checking the value; 0xE9 becomes C3 A9.
void AppendUTF8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

core::Result<LoginRequest> LoginRequestFromJson(const core::Json& value) {
  LoginRequest r;
  // ReadFields needs its own statement: it must finish writing into r before r is moved, and the
  // order of arguments within one call is not fixed.
  const bool ok = ReadFields(
      value, {{"username", &r.username}, {"password", &r.password}},
      {{"rememberPassword", &r.rememberPassword}, {"replaceExisting", &r.replaceExisting}});
  return Parsed(ok, std::move(r));
}

core::Result<RegisterUserRequest> RegisterUserRequestFromJson(const core::Json& value) {
  RegisterUserRequest r;
  const bool ok = ReadFields(value, {{"username", &r.username},
                                     {"email", &r.email},
                                     {"password", &r.password},
                                     {"verificationCode", &r.verificationCode}});
  return Parsed(ok, std::move(r));
}

core::Result<ResetPasswordRequest> ResetPasswordRequestFromJson(const core::Json& value) {
  ResetPasswordRequest r;
  const bool ok = ReadFields(value, {{"email", &r.email},
                                     {"verificationCode", &r.verificationCode},
                                     {"newPassword", &r.newPassword}});
  return Parsed(ok, std::move(r));
}

core::Json ToJson(const std::vector<SavedRemoteConnection>& connections) {
  core::Json out = core::Json::array();
  for (const auto& c : connections) {
    core::Json j = core::Json::object();
    j["shareId"] = ValidUTF8(c.shareId);
    core::PutIfNotEmpty(j, "name", ValidUTF8(c.name));
    out.push_back(std::move(j));
  }
  return out;
}

std::string RemoveWhiteSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  ForEachCodePoint(text, [&](std::optional<uint32_t> c, std::string_view bytes) {
    if (!c || !WhiteSpace(*c)) out.append(bytes);
  });
  return out;
}

std::string TrimWhiteSpace(std::string_view text) {
  // Leading: step over whole white-space code points.
  for (;;) {
    // Text that is all white space ends here, so the trailing loop starts with something it cannot
    // remove and size() - 1 never wraps.
    if (text.empty()) return "";
    auto [c, n] = Decode(text);
    if (n == 0 || !WhiteSpace(c)) break;
    text.remove_prefix(n);
  }
  // Trailing: the last well-formed code point ends at the last byte that is not a continuation,
  // at most four bytes back.
  for (;;) {
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && Continuation(text[start])) --start;
    // For 61 E3 80 80, start moves back from 3 to 1, and the three bytes decode to 0x3000 and are
    // cut.
    auto [c, n] = Decode(text.substr(start));
    // The sequence must reach the very end: in 20 80 the space decodes with length 1 of 2, so the
    // stray byte stays and shields the space.
    if (n != text.size() - start || !WhiteSpace(c)) break;
    text.remove_suffix(n);
  }
  return std::string(text);
}

std::string LowerCase(std::string_view text) {
  // The C.UTF-8 locale carries the Unicode character database's simple case mappings, whatever
  // the user's own locale is; without it only ASCII letters are mapped.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  // Only a first guess, as the byte length can change: U+023A takes two bytes, its lower case
  // U+2C65 three.
  out.reserve(text.size());
  ForEachCodePoint(text, [&](std::optional<uint32_t> c, std::string_view bytes) {
    if (!c) {
      out.append(bytes);
      return;
    }
    uint32_t lower = *c;
    // ASCII is mapped by hand, so it works even when the locale could not be created.
    if (lower >= 'A' && lower <= 'Z') {
      lower = lower - 'A' + 'a';
    } else if (lower >= 0x80 && utf8 != locale_t{}) {
      lower = static_cast<uint32_t>(towlower_l(static_cast<wint_t>(lower), utf8));
    }
    AppendUTF8(out, lower);
  });
  return out;
}

bool ControlCode(const core::Error& err, grpc::StatusCode code) {
  // An error that carries no ControlStatus gives null and matches no code.
  const ControlStatus* s = err.As<ControlStatus>();
  return s != nullptr && s->code == code;
}

// No trimming is done, so a space before eight digits has the right length but still fails.
bool ValidShareID(std::string_view id) {
  return id.size() == 9 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace movra::workspace
