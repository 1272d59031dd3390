/*
 * Checks, encodes and decodes a snapshot of a vendor's registry entry. Trimming and the text rule
 * both stand on one strict UTF-8 decoder; the key, DWORD and string rules build on them, and
 * RegistryProfile::Validate runs them in a fixed order and returns the first failure. Encoding
 * goes through ToJson, whose dumped length is also what the last rule measures. FromJson fills a
 * fresh profile key by key, stops at the first error and applies none of the rules. Nothing
 * mutable is shared between calls.
 */
#include "protocol/registry_profile.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

namespace movra::j2534 {
namespace {

// One UTF-8 sequence at the front of text: its code point and length, or valid == false for a
// byte that starts no well-formed sequence (overlong forms, surrogates and values past U+10FFFF
// included).
struct Rune {
  char32_t value = 0;
  // An invalid result keeps size 1, so a scanning loop steps over one bad byte and still ends.
  size_t size = 1;
  bool valid = false;
};

// The text must not be empty, as its first byte is read unchecked; callers loop only while i <
// text.size(). The lead byte fixes the length and the range of the second byte, then each further
// byte adds six bits: E2 82 AC gives 0x2, 0x82, 0x20AC.
Rune DecodeRune(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  size_t size = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  char32_t value = 0;
  // C0 and C1 are left out because they could only spell values below 0x80, which is overlong.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    value = b0 & 0x0F;
    // The narrowed bounds make U+0800 (E0 A0 80) the smallest value here and stop ED at U+D7FF,
    // just before the surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    value = b0 & 0x07;
    // Likewise F0 90 starts at U+10000 and F4 8F ends at U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  // A sequence cut off by the end of the text is invalid; this must come before the loop, which
  // reads all its bytes.
  if (text.size() < size) return {};
  for (size_t i = 1; i < size; ++i) {
    const uint8_t b = byte(i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return {};
    value = (value << 6) | (b & 0x3F);
  }
  return {value, size, true};
}

// White space as the trimming rules mean it: ASCII space and controls \t \n \v \f \r, U+0085,
// U+00A0 and the other Unicode White_Space characters.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Returns a view into text, so the caller's bytes must outlive it. An invalid byte counts as
// content and is not trimmed. For " ab " begin becomes 1 and end 3; for all white space begin
// stays above or equal to end and the result is empty.
std::string_view TrimSpace(std::string_view text) {
  size_t begin = text.size(), end = 0;
  for (size_t i = 0; i < text.size();) {
    const Rune r = DecodeRune(text.substr(i));
    if (!r.valid || !IsSpace(r.value)) {
      begin = std::min(begin, i);
      end = i + r.size;
    }
    i += r.size;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

bool Blank(std::string_view text) { return TrimSpace(text).empty(); }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// The size test comes first because this form of std::equal reads as many bytes of b as a has.
// Bytes outside A-Z and a-z must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

// At most 256 bytes of well-formed UTF-8 without control characters (U+0000 to U+001F and
// U+007F to U+009F). The empty text is valid.
bool ValidRegistryText(std::string_view text) {
  // The limit counts bytes, not characters: 85 three-byte characters (255 bytes) fit, 86 do not.
  if (text.size() > kMaxRegistryTextBytes) return false;
  for (size_t i = 0; i < text.size();) {
    const Rune r = DecodeRune(text.substr(i));
    if (!r.valid || r.value < 0x20 || (r.value >= 0x7F && r.value <= 0x9F)) return false;
    i += r.size;
  }
  return true;
}

// A single key name: not blank, not "." or "..", at most 255 bytes, no path separator.
bool ValidRegistryKey(std::string_view name) {
  // Trimming serves only the blank and dot tests, so " .. " is refused too; length and content are
  // judged on the untrimmed name.
  const std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return false;
  return name.size() <= kMaxRegistryKeyBytes && ValidRegistryText(name) &&
         name.find_first_of("\\/") == std::string_view::npos;
}

// True when two keys of the map differ only in case. The map is ordered by bytes, which does
// not bring case variants next to each other, so the lower-case forms are compared.
template <class Map>
bool HasCaseDuplicates(const Map& map) {
  std::vector<std::string> lower;
  lower.reserve(map.size());
  for (const auto& [name, value] : map) lower.push_back(AsciiLower(name));
  // With "CAN", "ISO" and "can", sorting the lowered forms gives "can", "can", "iso", so the pair
  // becomes adjacent.
  std::sort(lower.begin(), lower.end());
  return std::adjacent_find(lower.begin(), lower.end()) != lower.end();
}

// Only names and their number are limited; every uint32_t value is accepted, and so is an empty
// map.
bool ValidRegistryDWORDs(const RegistryDWORDs& values) {
  if (values.size() > kMaxRegistryDWORDs) return false;
  for (const auto& [name, value] : values) {
    if (!RegistryDWORDName(name)) return false;
  }
  return !HasCaseDuplicates(values);
}

bool ValidRegistryStrings(const RegistryStrings& strings, const RegistryDWORDs& values,
                          bool (*allowed)(std::string_view)) {
  if (strings.size() > kMaxRegistryStrings) return false;
  for (const auto& [name, text] : strings) {
    if (!allowed(name) || !ValidRegistryText(text)) return false;
    // A registry key holds one value per name, whatever its case or type, so a string may not
    // share its name with a DWORD of the same level.
    for (const auto& [dword, value] : values) {
      if (EqualFold(name, dword)) return false;
    }
  }
  return !HasCaseDuplicates(strings);
}

// Keep the array size equal to the number of names: a spare slot would be an empty name, and
// FoldedIn would then match empty input.
constexpr std::array<std::string_view, 7> kRootStringNames = {
    "apiversion",   "devicename",      "dllversion",     "description",
    "serialnumber", "firmwareversion", "hardwareversion"};
constexpr std::array<std::string_view, 3> kDeviceOnlyStringNames = {"name", "vendor", "btaddress"};
constexpr std::array<std::string_view, 6> kReservedDWORDNames = {
    "name", "vendor", "logfile", "functionlibrary", "fwdlapplication", "configapplication"};

template <size_t N>
bool FoldedIn(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view n) { return EqualFold(name, n); });
}

core::Status Invalid(std::string_view text) { return core::Fail(std::string(text)); }

// JSON readers: an absent key and null read as empty.

core::Status ReadText(const core::Json& object, std::string_view key, std::string& out) {
  const core::Json* v = core::JsonFind(object, key);
  if (v == nullptr || v->is_null()) return core::Ok();
  auto text = core::JsonString(*v);
  if (!text) return core::Fail(core::Error::Wrap(key, text.error()));
  out = std::move(*text);
  return core::Ok();
}

// An absent or null map leaves out as it was, but a null entry goes to read_entry like any other.
// On failure out may be partly filled, so the caller must discard it.
template <class Map, class ReadEntry>
core::Status ReadMap(const core::Json& object, std::string_view key, Map& out,
                     ReadEntry read_entry) {
  const core::Json* v = core::JsonFind(object, key);
  if (v == nullptr || v->is_null()) return core::Ok();
  if (!v->is_object()) {
    return core::Fail(core::Error::New(std::string(key) + ": json: not an object"));
  }
  for (const auto& [name, entry] : v->items()) {
    auto value = read_entry(entry);
    if (!value) return core::Fail(core::Error::Wrap(key, value.error()));
    out[name] = std::move(*value);
  }
  return core::Ok();
}

core::Result<uint32_t> ReadDWORD(const core::Json& entry) {
  // The bound makes the cast below lossless: 4294967296 is an error instead of turning into 0.
  auto v = core::JsonUint(entry, std::numeric_limits<uint32_t>::max());
  if (!v) return core::Fail(v.error());
  return static_cast<uint32_t>(*v);
}

core::Result<std::string> ReadString(const core::Json& entry) { return core::JsonString(entry); }

template <class Map>
void PutMap(core::Json& object, std::string_view key, const Map& map) {
  if (map.empty()) return;
  core::Json& out = object[std::string(key)] = core::Json::object();
  for (const auto& [name, value] : map) out[name] = value;
}

}  // namespace

bool RegistryDWORDName(std::string_view name) {
  // Blank is needed although the characters are checked below, because a space is an allowed
  // character and "  " would pass.
  if (name.empty() || name.size() > kMaxRegistryDWORDNameBytes || Blank(name)) return false;
  const std::string lower = AsciiLower(name);
  if (lower.starts_with("movra") || FoldedIn(lower, kReservedDWORDNames)) return false;
  return std::all_of(lower.begin(), lower.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' || c == '.' ||
           c == '-';
  });
}

bool RegistryRootStringName(std::string_view name) { return FoldedIn(name, kRootStringNames); }

bool RegistryDeviceStringName(std::string_view name) {
  return FoldedIn(name, kRootStringNames) || FoldedIn(name, kDeviceOnlyStringNames);
}

bool RegistryProfile::IsDiCE() const {
  // A map lookup would miss other spellings, so every entry is compared. Only the vendor level
  // counts, and a value of 2 does not.
  return std::any_of(Values.begin(), Values.end(), [](const auto& entry) {
    return entry.second == 1 && EqualFold(entry.first, "DiCECompatible");
  });
}

// The order of the rules is part of the result: a profile that breaks several reports the
// earliest. A new rule placed in the middle can change the error for existing profiles.
core::Status RegistryProfile::Validate() const {
  // Vendor may be empty or blank; Name may not.
  if (Blank(Name) || !ValidRegistryText(Name) || !ValidRegistryText(Vendor)) {
    return Invalid(kErrProfileNameOrVendor);
  }
  if (RegistryKey.empty() && (!DisplayName.empty() || !Strings.empty())) {
    return Invalid(kErrProfileVendorFieldsWithoutKey);
  }
  if (!RegistryKey.empty()) {
    // The comparison uses the trimmed key, so " movra remote j2534 " is caught, while "Movra
    // Remote J2534 Pro" is a different name and passes.
    const std::string_view trimmed = TrimSpace(RegistryKey);
    // The program's own entry and its older name are never a vendor's.
    if (!ValidRegistryKey(RegistryKey) || EqualFold(trimmed, "Movra") ||
        EqualFold(trimmed, "Movra Remote J2534")) {
      return Invalid(kErrProfileVendorKey);
    }
  }
  if (!DisplayName.empty() &&
      (!DeviceKey.empty() || Blank(DisplayName) || !ValidRegistryText(DisplayName))) {
    return Invalid(kErrProfileDisplayName);
  }
  // The subkey must equal Name byte for byte, case included, unless the DiCE flag lifts that
  // demand. The key rule itself holds either way.
  if (!DeviceKey.empty() && (!ValidRegistryKey(DeviceKey) || (DeviceKey != Name && !IsDiCE()))) {
    return Invalid(kErrProfileDeviceKey);
  }
  if (DeviceKey.empty() && (!DeviceValues.empty() || !DeviceStrings.empty())) {
    return Invalid(kErrProfileValuesWithoutDeviceKey);
  }
  if (!ValidRegistryDWORDs(Values) || !ValidRegistryDWORDs(DeviceValues)) {
    return Invalid(kErrProfileValues);
  }
  // Each level is checked against its own DWORDs and its own list of names, so the same name may
  // be a DWORD at one level and a string at the other.
  if (!ValidRegistryStrings(Strings, Values, RegistryRootStringName) ||
      !ValidRegistryStrings(DeviceStrings, DeviceValues, RegistryDeviceStringName)) {
    return Invalid(kErrProfileStrings);
  }
  // Runs last, when every text is known to be well-formed and every map is bounded. Exactly 12288
  // bytes still passes.
  if (EncodeJson().size() > kMaxRegistryProfileBytes) return Invalid(kErrProfileSize);
  return core::Ok();
}

// Keep the keys in step with FromJson: a member written here but not read there would be lost in a
// round trip.
core::Json RegistryProfile::ToJson() const {
  core::Json out = core::Json::object();
  out["name"] = Name;
  core::PutIfNotEmpty(out, "vendor", Vendor);
  core::PutIfNotEmpty(out, "registry_key", RegistryKey);
  core::PutIfNotEmpty(out, "display_name", DisplayName);
  core::PutIfNotEmpty(out, "device_key", DeviceKey);
  PutMap(out, "values", Values);
  PutMap(out, "strings", Strings);
  PutMap(out, "device_values", DeviceValues);
  PutMap(out, "device_strings", DeviceStrings);
  return out;
}

std::string RegistryProfile::EncodeJson() const { return core::DumpJson(ToJson()); }

core::Result<RegistryProfile> RegistryProfile::FromJson(const core::Json& value) {
  if (!value.is_object()) return core::Fail("json: registry profile is not an object");
  RegistryProfile p;
  core::Status s = ReadText(value, "name", p.Name);
  // Each read is guarded by the status so far; without that, a later success would overwrite an
  // earlier error.
  if (s) s = ReadText(value, "vendor", p.Vendor);
  if (s) s = ReadText(value, "registry_key", p.RegistryKey);
  if (s) s = ReadText(value, "display_name", p.DisplayName);
  if (s) s = ReadText(value, "device_key", p.DeviceKey);
  if (s) s = ReadMap(value, "values", p.Values, ReadDWORD);
  if (s) s = ReadMap(value, "strings", p.Strings, ReadString);
  if (s) s = ReadMap(value, "device_values", p.DeviceValues, ReadDWORD);
  if (s) s = ReadMap(value, "device_strings", p.DeviceStrings, ReadString);
  if (!s) return core::Fail(s.error());
  return p;
}

core::Result<RegistryProfile> RegistryProfile::DecodeJson(std::string_view text) {
  auto json = core::ParseJson(text);
  if (!json) return core::Fail(json.error());
  return FromJson(*json);
}

core::Status Validate(const RegistryProfile* profile) {
  return profile == nullptr ? core::Ok() : profile->Validate();
}

bool IsDiCE(const RegistryProfile* profile) { return profile != nullptr && profile->IsDiCE(); }

}  // namespace movra::j2534
