/*
 * Builds the list of J2534 drivers from the machine's registry. ListDrivers reads each API and
 * registry view in turn; every vendor key becomes a template whose library path is resolved and
 * whose ELF header gives the architecture, and the template then yields one entry per device. Each
 * entry first gets a hash of its place in the registry as its ID. Merging afterwards joins the
 * 04.04 entries that describe the same device under an ID free of view and architecture, and keeps
 * the earlier IDs as aliases so that MatchesID still accepts them.
 */
#include "j2534/winbackend/drivers.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "core/encoding.h"
#include "core/quote.h"
#include "j2534/winbackend/elf.h"
#include "platform/casefold.h"

namespace movra::winbackend {

using platform::RegistryKey;
using platform::RegistryView;

namespace {

std::string Sha256Hex(std::string_view text) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  // EVP_Digest sets size to the bytes it wrote, 32 for SHA-256, so the text has 64 digits.
  return core::HexEncode(std::span<const uint8_t>(digest, size));
}

// Empty elements are dropped: "/a//b/" gives a and b. The leading slash is lost too, so a caller
// that needs it must look at the path itself.
std::vector<std::string> SplitElements(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The path of target relative to base (both cleaned and absolute), or nothing.
std::optional<std::string> RelativePath(const std::string& base, const std::string& target) {
  if (base.empty() || target.empty() || base[0] != '/' || target[0] != '/') return std::nullopt;
  const auto b = SplitElements(base);
  const auto t = SplitElements(target);
  // Whole elements are compared, not characters. From /w/lib64 to /w/lib64/v/a.so the result is
  // "v/a.so"; to /w/lib64x/a.so one element is shared, which gives "../lib64x/a.so".
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  std::string out;
  for (size_t i = common; i < b.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < t.size(); ++i) {
    if (!out.empty()) out += '/';
    out += t[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(const std::filesystem::path& dir, std::string_view rest) {
  return CleanPath(dir.string() + "/" + std::string(rest));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool HasPrefixFold(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // Folds ASCII letters only, whatever the locale; other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// A value that is missing and one that cannot be read both become empty text, so callers treat
// them alike.
std::string Optional(const RegistryKey& key, std::string_view name) {
  auto text = RegistryString(key, name);
  return text ? *text : std::string();
}

bool NotBlank(std::string_view text) { return !TrimSpace(text).empty(); }

// The registrations of one vendor key.
core::Status AppendRegisteredDevices(std::vector<Driver>& list, const RegistryKey& vendor,
                                     const std::string& key_name, Driver tmpl) {
  tmpl.registryKey = key_name;
  // A 04.04 vendor key gives one entry per subkey. Without subkeys it stands for a single device
  // itself, except a DiCE key, which then gives no entry.
  if (tmpl.API == kAPI0404) {
    auto devices = KeyNames(vendor);
    if (!devices) return core::Fail(devices.error());
    const bool dice = IsDiCERegistryKey(vendor);
    if (!devices->empty() || dice) {
      for (const std::string& device : *devices) {
        Driver d = tmpl;
        d.deviceKey = device;
        if (dice) {
          auto sub = vendor.OpenSubkey(device, platform::kKeyRead);
          // Under a DiCE key, a subkey that cannot be opened or has no usable Name is passed over
          // and the rest still count.
          if (!sub) continue;
          auto name = RegistryString(*sub, "Name");
          if (!name || !NotBlank(*name)) continue;
          d.Name = *name;
        } else {
          d.Name = device;
        }
        d.ID = ViewID(d.RegistryView, d.Architecture, d.API, key_name, device);
        list.push_back(std::move(d));
      }
      return core::Ok();
    }
    Driver d = tmpl;
    const std::string registered = Optional(vendor, "Name");
    if (NotBlank(registered)) {
      // Kept even where the shown name stays the key name: RegisteredDeviceID looks at it first,
      // so registrations that show different names can still be joined as one device.
      d.registeredName = registered;
      // A 64-bit library in the 64-bit view keeps the key name, as diagnostic software shows it.
      if (d.RegistryView == kArchX86 || d.Architecture == kArchX86) d.Name = registered;
    }
    d.ID = ViewID(d.RegistryView, d.Architecture, d.API, key_name, "");
    list.push_back(std::move(d));
    return core::Ok();
  }
  // For other APIs the vendor key is the device, and its subkeys are not read.
  Driver d = tmpl;
  const std::string registered = Optional(vendor, "Name");
  if (!registered.empty()) d.Name = registered;
  d.ID = ViewID(d.RegistryView, d.Architecture, d.API, key_name, "");
  list.push_back(std::move(d));
  return core::Ok();
}

core::Result<std::vector<Driver>> RegisteredDrivers(const MachineEnv& env, const RegistryKey& key,
                                                    std::string_view api, RegistryView view) {
  const std::string view_name(platform::RegistryViewName(view));
  auto names = KeyNames(key);
  if (!names) return core::Fail(names.error());
  std::vector<Driver> list;
  for (const std::string& name : *names) {
    auto vendor = key.OpenSubkey(name, platform::kKeyRead);
    if (!vendor) continue;
    auto owner = RegistryString(*vendor, kOwnerValue);
    // A key that carries the owner marker in either value is left out of the list.
    if ((owner && *owner == kOwnerMarker) ||
        RegistryStringIs(*vendor, kMirrorOwnerValue, kOwnerMarker))
      continue;
    Driver tmpl;
    tmpl.Vendor = Optional(*vendor, "Vendor");
    tmpl.Path = VendorPath(env, Optional(*vendor, "FunctionLibrary"), view_name);
    // A bad entry costs only itself: when the path is not absolute or DLLArchitecture rejects the
    // file, this key is skipped and the loop goes on.
    if (tmpl.Path.empty() || tmpl.Path[0] != '/') continue;
    auto arch = DLLArchitecture(tmpl.Path);
    if (!arch) continue;
    if (api == kAPI0500 && *arch != kArchX64) continue;
    tmpl.Name = name;
    tmpl.API = std::string(api);
    tmpl.Architecture = *arch;
    tmpl.RegistryView = view_name;
    // Unlike the skips above, a failure to list a vendor's subkeys fails the whole read.
    if (auto ok = AppendRegisteredDevices(list, *vendor, name, std::move(tmpl)); !ok)
      return core::Fail(core::Error::WithCause("读取 " + view_name + " J2534 驱动 " +
                                                   core::Quote(name) +
                                                   " 的设备: " + ok.error().Text(),
                                               ok.error()));
  }
  return list;
}

core::Result<std::vector<Driver>> DriversForAPI(const MachineEnv& env, std::string_view api,
                                                RegistryView view) {
  const std::string path = std::string(kPassThruKeyPrefix) + std::string(api);
  auto key = env.registry.OpenKey(view, path, platform::kKeyRead);
  if (!key) {
    // No key for this API means that no driver is registered there, which is an empty list and not
    // an error.
    if (key.error().Is(platform::ErrNotFound())) return std::vector<Driver>();
    return core::Fail(
        core::Error::WithCause("读取 " + std::string(platform::RegistryViewName(view)) + " J2534 " +
                                   std::string(api) + " 注册表项: " + key.error().Text(),
                               key.error()));
  }
  return RegisteredDrivers(env, *key, api, view);
}

bool NativeView(const Driver& d) { return d.RegistryView == d.Architecture; }

// Whether a later registration of the same device replaces the current choice.
bool Prefer(const Driver& later, const Driver& current) {
  // Architecture decides first, so an x64 library wins even over an x86 one in its native view.
  if (later.Architecture != current.Architecture) return later.Architecture == kArchX64;
  if (NativeView(later) != NativeView(current)) return NativeView(later);
  // The last tie is broken by ID, so the choice does not depend on the order in which the records
  // arrive.
  return later.ID < current.ID;
}

// One entry per 04.04 device, preferring the registration a host loads best.
std::vector<Driver> PreferredRegisteredDevices(std::vector<Driver> records) {
  struct Selection {
    Driver driver;
    std::vector<std::string> aliases;
  };
  std::vector<Driver> out;
  std::map<std::string, Selection> groups;
  for (Driver& d : records) {
    // Entries of other APIs are never merged; they keep their view ID and have no aliases.
    if (d.API != kAPI0404) {
      out.push_back(std::move(d));
      continue;
    }
    const std::string device_id = RegisteredDeviceID(d);
    auto it = groups.find(device_id);
    if (it == groups.end()) {
      // Copied first, because the next line moves d into the map.
      std::string view_id = d.ID;
      it = groups.emplace(device_id, Selection{std::move(d), {}}).first;
      it->second.aliases.push_back(std::move(view_id));
      continue;
    }
    // Recorded whether or not d wins, and before d may be moved away, so the ID of each merged
    // registration still finds the device.
    it->second.aliases.push_back(d.ID);
    if (Prefer(d, it->second.driver)) it->second.driver = std::move(d);
  }
  for (auto& [device_id, selection] : groups) {
    auto& aliases = selection.aliases;
    std::sort(aliases.begin(), aliases.end());
    aliases.erase(std::unique(aliases.begin(), aliases.end()), aliases.end());
    // The device ID may replace the view ID only now, since Prefer compares view IDs while the
    // group is being built.
    selection.driver.ID = device_id;
    selection.driver.AliasIDs = std::move(aliases);
    out.push_back(std::move(selection.driver));
  }
  return out;
}

// The zero byte sorts before every other character, so fields compare one after the other: vendor
// "Ab" with name "Z" comes before vendor "Abc" with name "A".
std::string SortKey(const Driver& d) {
  std::string k = d.Vendor;
  for (const std::string* s : {&d.Name, &d.API, &d.ID}) {
    k.push_back('\0');
    k += *s;
  }
  return k;
}

}  // namespace

bool Driver::MatchesID(std::string_view id) const {
  if (id == ID) return true;
  return std::find(AliasIDs.begin(), AliasIDs.end(), id) != AliasIDs.end();
}

core::Json ToJson(const Driver& d) {
  core::Json j = core::Json::object();
  j["id"] = d.ID;
  j["vendor"] = d.Vendor;
  j["name"] = d.Name;
  j["api"] = d.API;
  j["architecture"] = d.Architecture;
  j["registryView"] = d.RegistryView;
  j["path"] = d.Path;
  // Present only for merged 04.04 entries; registeredName, registryKey and deviceKey are not
  // written at all.
  if (!d.AliasIDs.empty()) j["aliasIds"] = d.AliasIDs;
  return j;
}

core::Result<std::vector<Driver>> ListDrivers(const MachineEnv& env) {
  std::vector<Driver> all;
  // 05.00 is read from the 64-bit view only, in line with RegisteredDrivers, which accepts just
  // x64 libraries for it.
  const std::pair<std::string_view, RegistryView> kSources[] = {
      {kAPI0404, RegistryView::k64}, {kAPI0404, RegistryView::k32}, {kAPI0500, RegistryView::k64}};
  for (const auto& [api, view] : kSources) {
    auto drivers = DriversForAPI(env, api, view);
    if (!drivers) return core::Fail(drivers.error());
    std::move(drivers->begin(), drivers->end(), std::back_inserter(all));
  }
  std::vector<Driver> merged = PreferredRegisteredDevices(std::move(all));
  std::sort(merged.begin(), merged.end(),
            [](const Driver& a, const Driver& b) { return SortKey(a) < SortKey(b); });
  return merged;
}

core::Result<std::string> DLLArchitecture(const std::filesystem::path& path) {
  auto info = ReadElfFile(path);
  if (!info) return core::Fail(info.error());
  if (!info->IsSharedLibrary()) return core::Fail(std::string(kErrNotDLL));
  // Machine and file class must agree. An x32 library, which names the x86-64 machine in a 32-bit
  // file, matches neither line and is refused with 0x003e.
  if (info->machine == kElfMachine386 && !info->is_64) return std::string(kArchX86);
  if (info->machine == kElfMachineX8664 && info->is_64) return std::string(kArchX64);
  char text[64];
  std::snprintf(text, sizeof text, "不受支持的 DLL 架构 0x%04x", info->machine);
  return core::Fail(std::string(text));
}

std::string VendorPath(const MachineEnv& env, std::string_view value, std::string_view view) {
  std::string_view trimmed = TrimSpace(value);
  while (!trimmed.empty() && trimmed.front() == '"') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '"') trimmed.remove_suffix(1);
  if (trimmed.empty()) return "";
  std::string text(trimmed);
  const bool view32 = view == kArchX86;
  constexpr std::string_view kProgramFiles = "%ProgramFiles%";
  // Must come before the expansion, after which the variable's name is gone. The closing percent
  // sign is part of the prefix, so text that already says %ProgramFiles(x86)% is not changed
  // again.
  if (view32 && HasPrefixFold(text, kProgramFiles))
    text = "%ProgramFiles(x86)%" + text.substr(kProgramFiles.size());
  // If the expansion fails, the text goes on unexpanded.
  if (auto expanded = ExpandEnvironmentStrings(env, text)) text = std::move(*expanded);
  const bool bare = BaseName(text) == text;
  if (bare && !view32) return JoinPath(env.lib_dir_64, text);
  if (bare && view32) return JoinPath(env.lib_dir_32, text);
  if (view32) {
    // A 32-bit registration that names the 64-bit library folder is sent to the 32-bit one. With
    // folders /w/lib64 and /w/lib32, /w/lib64/v/a.so becomes /w/lib32/v/a.so, while a path outside
    // /w/lib64 stays as it is.
    const std::string cleaned = CleanPath(text);
    if (auto rel = RelativePath(CleanPath(env.lib_dir_64.string()), cleaned);
        rel && *rel != ".." && !rel->starts_with("../"))
      return JoinPath(env.lib_dir_32, *rel);
  }
  return CleanPath(text);
}

std::string ViewID(std::string_view view, std::string_view architecture, std::string_view api,
                   std::string_view vendor_key, std::string_view device_key) {
  std::vector<std::string> parts;
  // The view is added only when it differs from the architecture, so a native registration hashes
  // one part fewer. Changing the parts or their order changes the IDs, and those already stored
  // elsewhere would no longer match.
  if (view != architecture) parts.emplace_back(view);
  parts.emplace_back(architecture);
  parts.emplace_back(api);
  parts.push_back(platform::LowerCase(vendor_key));
  if (!device_key.empty()) parts.push_back(platform::LowerCase(device_key));
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator keeps neighbouring parts apart: "ab" with "c" and "a" with "bc" hash
    // differently.
    if (i > 0) text.push_back('\0');
    text += parts[i];
  }
  return Sha256Hex(text);
}

std::string RegisteredDeviceID(const Driver& d) {
  std::string_view name = TrimSpace(d.registeredName);
  if (name.empty()) name = TrimSpace(d.Name);
  // View, architecture and path are left out on purpose, so the 32-bit and 64-bit registrations of
  // one device get the same ID. The word "driver" or "device" keeps a vendor key without subkeys
  // from merging with a subkey of the same name.
  std::string text = "j2534";
  for (std::string_view part :
       {std::string_view(d.API), std::string_view(d.deviceKey.empty() ? "driver" : "device"),
        TrimSpace(d.Vendor), name}) {
    text.push_back('\0');
    text.append(part);
  }
  return Sha256Hex(platform::LowerCase(text));
}

// Exactly 16 hex digits in lower case; capitals are refused.
bool IsMappingID(std::string_view id) {
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool IsShareID(std::string_view id) {
  return id.size() == 9 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Works on the text alone and never looks at the disk, so symbolic links are not followed.
// "/a/./b/../c" gives "/a/c".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> out;
  for (std::string& e : SplitElements(path)) {
    if (e == ".") continue;
    if (e == "..") {
      // A ".." removes the element before it. With nothing left to remove, it is dropped at the
      // root ("/../a" gives "/a") but kept in a relative path ("../a" stays).
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
      }
      continue;
    }
    out.push_back(std::move(e));
  }
  std::string joined = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined.push_back('/');
    joined += out[i];
  }
  // Only a relative path can end up empty here, as "a/.." does.
  return joined.empty() ? "." : joined;
}

}  // namespace movra::winbackend
