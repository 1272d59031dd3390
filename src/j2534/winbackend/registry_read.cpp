/*
 * Reads and interprets registry values for the J2534 backend. Strings are checked for type and
 * size before their stored bytes are turned into text, and the DiCE test builds on that reader and
 * on TrimSpace to accept numeric and textual markers. Expansion of %NAME% is a separate step that
 * callers ask for, because the string reader returns such text unexpanded.
 */
#include "j2534/winbackend/registry_read.h"

#include <charconv>
#include <cstdlib>

#include "platform/casefold.h"

namespace movra::winbackend {

using platform::RegistryKey;
using platform::ValueType;

// One shared instance, built on first use. Its getenv is empty, so expansion falls back to the
// process environment.
const MachineEnv& DefaultMachine() {
  static const MachineEnv kMachine;
  return kMachine;
}

core::Result<RegistryKey> OpenKey(const MachineEnv& env, platform::RegistryView view,
                                  std::string_view path, uint32_t access) {
  return env.registry.OpenKey(view, path, access);
}

core::Result<std::vector<std::string>> KeyNames(const RegistryKey& key) {
  return key.SubkeyNames();
}

// The error of a failed read is passed on unchanged, so a caller can tell a missing value from one
// of the wrong type or size.
core::Result<std::string> RegistryString(const RegistryKey& key, std::string_view name) {
  auto value = key.GetValue(name);
  if (!value) return core::Fail(value.error());
  if ((value->type != ValueType::kString && value->type != ValueType::kExpandString) ||
      value->data.empty() || value->data.size() > kMaxRegistryStringBytes)
    return core::Fail(std::string(kErrInvalidRegistryString));
  return platform::StringFromData(value->data);
}

// Stricter than RegistryString: an expandable string does not match even with the same text, and a
// failed read counts as no match.
bool RegistryStringIs(const RegistryKey& key, std::string_view name, std::string_view text) {
  auto value = key.GetValue(name);
  return value && value->type == ValueType::kString &&
         platform::StringFromData(value->data) == text;
}

// The first numeric read that succeeds decides, so a DWORD of 2 is false without a look at the
// string form.
bool IsDiCERegistryKey(const RegistryKey& key) {
  constexpr std::string_view kName = "DiCECompatible";
  if (auto dword = key.GetDword(kName)) return *dword == 1;
  if (auto qword = key.GetQword(kName)) return *qword == 1;
  auto text = RegistryString(key, kName);
  if (!text) return false;
  std::string_view digits = TrimSpace(*text);
  // std::from_chars accepts a minus sign but no plus, so one leading "+" is removed by hand: " +1
  // " passes and "++1" does not.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The end check rejects trailing text such as "1x", which from_chars alone would accept as 1.
  return ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() && v == 1;
}

// Scans once from left to right and does not expand inserted values again. An undefined name gives
// its closing "%" back as a possible opening one: with only BAR defined as x, "%FOO%BAR%" becomes
// "%FOOx".
core::Result<std::string> ExpandEnvironmentStrings(const MachineEnv& env, std::string_view text) {
  auto lookup = [&env](const std::string& name) -> std::optional<std::string> {
    if (env.getenv) return env.getenv(name);
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('%', i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    const size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      break;
    }
    const std::string name(text.substr(open + 1, close - open - 1));
    std::optional<std::string> value;
    // An empty name, as in "%%", is not looked up and stays as written.
    if (!name.empty()) value = lookup(name);
    if (value) {
      out.append(*value);
      i = close + 1;
    } else {
      // Not a defined name: keep the first "%" and look for a reference from the second on.
      out.push_back('%');
      out.append(name);
      i = close;
    }
    // Checked in every round so that many long values cannot grow the text far past the limit.
    if (platform::Utf16Length(out) > kMaxExpandedUnits)
      return core::Fail("expand " + std::string(text.substr(0, 64)) + ": result too long");
  }
  // The two breaks above append the rest of the text without passing the check in the loop.
  if (platform::Utf16Length(out) > kMaxExpandedUnits)
    return core::Fail("expand " + std::string(text.substr(0, 64)) + ": result too long");
  return out;
}

// The result is a view into the argument's storage, so that text must outlive it.
std::string_view TrimSpace(std::string_view text) {
  // Unicode White_Space: ASCII \t \n \v \f \r and space, U+0085, U+00A0, U+1680, U+2000..U+200A,
  // U+2028, U+2029, U+202F, U+205F, U+3000.
  auto space_at_start = [](std::string_view s) -> size_t {
    if (s.empty()) return 0;
    const auto b = static_cast<unsigned char>(s[0]);
    if (b == ' ' || (b >= '\t' && b <= '\r')) return 1;
    if (s.size() >= 2 && b == 0xC2 && (s[1] == '\x85' || s[1] == '\xA0')) return 2;
    if (s.size() >= 3 && b == 0xE1 && s[1] == '\x9A' && s[2] == '\x80') return 3;
    if (s.size() >= 3 && b == 0xE2 && s[1] == '\x80') {
      const auto c = static_cast<unsigned char>(s[2]);
      if (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF) return 3;
    }
    if (s.size() >= 3 && b == 0xE2 && s[1] == '\x81' && s[2] == '\x9F') return 3;
    if (s.size() >= 3 && b == 0xE3 && s[1] == '\x80' && s[2] == '\x80') return 3;
    return 0;
  };
  while (size_t n = space_at_start(text)) text.remove_prefix(n);
  // From the end: try each width of a trailing space character.
  while (!text.empty()) {
    // A trailing space is one to three UTF-8 bytes long. The match must fill the whole width
    // tried: for "a" followed by U+3000, widths 1 and 2 see only continuation bytes, and width 3
    // matches.
    size_t n = 0;
    for (size_t w : {1, 2, 3})
      if (text.size() >= w && space_at_start(text.substr(text.size() - w)) == w) {
        n = w;
        break;
      }
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace movra::winbackend
