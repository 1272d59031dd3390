// The host's flag set. Flags are written "-name value", "-name=value" or with two dashes; a
// switch takes no separate value ("-name", "-name=false"). Parsing stops at the first argument
// that is not a flag, or after "--". "-h" and "-help" print the usage and ask for nothing else.
#include <array>

#include "j2534/hostruntime/host.h"

namespace movra::hostruntime {
namespace {

// One entry of the flag table. is_switch decides whether the parser may take the next argument as
// the value, and whether the usage shows "string" after the name.
struct FlagDef {
  std::string_view name;
  bool is_switch;
  std::string_view help;
};

// In name order, as the usage lists them.
constexpr std::array<FlagDef, 3> kFlags = {{
    {"compact-ioctl-arrays", true, "use compact counted IOCTL arrays for DiCE"},
    {"device-name", false, "selected vendor device name for PassThruOpen"},
    {"dll", false, "absolute path to a vendor J2534-1 04.04 DLL"},
}};

std::string Usage() {
  std::string out = "Usage of j2534host:\n";
  for (const FlagDef& f : kFlags) {
    out += "  -" + std::string(f.name) + (f.is_switch ? "" : " string");
    out += "\n    \t" + std::string(f.help) + "\n";
  }
  return out;
}

// Accepts just these spellings, compared exactly. "tRUE", "yes" and an empty value give no result,
// which the caller turns into a refusal.
std::optional<bool> ParseSwitch(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  return std::nullopt;
}

// Escapes quotes and backslashes and copies other characters as they are: a"b becomes "a\"b".
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::expected<HostFlags, std::string> ParseHostFlags(
    std::span<const std::string> args, const std::function<void(std::string_view)>& diagnostics) {
  HostFlags flags;
  // Sends the error line and then the usage to diagnostics before returning the same text, without
  // the line break, as the error.
  const auto refuse = [&](std::string text) -> std::expected<HostFlags, std::string> {
    diagnostics(text + "\n");
    diagnostics(Usage());
    return std::unexpected(std::move(text));
  };
  for (size_t i = 0; i < args.size();) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    const size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string_view name = arg.substr(dashes);
    // At most two dashes are stripped, so "---dll" leaves "-dll" and is refused here, as is "-=x",
    // which has no name.
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return refuse("bad flag syntax: " + std::string(arg));
    // Moves past the flag now, so that args[i] is the candidate for a separate value further down.
    ++i;
    std::optional<std::string_view> value;
    // Splits at the first equals sign, so "-dll=/a=b" gives the value "/a=b".
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const FlagDef* def = nullptr;
    for (const FlagDef& f : kFlags)
      if (f.name == name) def = &f;
    if (def == nullptr) {
      // Returns at once, leaving later arguments unread. Flags parsed before it keep their values.
      if (name == "h" || name == "help") {
        diagnostics(Usage());
        flags.help = true;
        return flags;
      }
      return refuse("flag provided but not defined: -" + std::string(name));
    }
    if (def->is_switch) {
      const std::optional<bool> on = value ? ParseSwitch(*value) : std::optional<bool>(true);
      if (!on) {
        return refuse("invalid boolean value " + Quote(*value) + " for -" + std::string(name) +
                      ": parse error");
      }
      // The table holds a single switch, so its field is set without checking the name. A second
      // switch would need a choice here.
      flags.compact_ioctl_arrays = *on;
      continue;
    }
    // "-dll=" counts as having a value, an empty one, and takes no further argument. A repeated
    // flag overwrites the earlier value. Any string flag other than "dll" lands in device_name, so
    // a new one needs its own branch below.
    if (!value) {
      if (i >= args.size()) return refuse("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    (name == "dll" ? flags.dll : flags.device_name) = std::string(*value);
  }
  return flags;
}

}  // namespace movra::hostruntime
