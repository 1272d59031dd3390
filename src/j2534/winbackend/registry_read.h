// Reading the PassThru registry: the names, markers and readers that driver discovery,
// installation, the per-share mappings and the registry profile share.
//
// MachineEnv is what the J2534 backend reads of the machine: the registry, the system library
// folders that stand in for System32 and SysWOW64, and the environment that %NAME% references in
// registry values expand from. Tests point every part of it at temporary roots.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/registry.h"

namespace movra::winbackend {

// The ownership marker of every key the program creates for J2534.
inline constexpr std::string_view kOwnerMarker = "Movra Remote J2534 04.04";
inline constexpr std::string_view kOwnerValue = "MovraOwner";
inline constexpr std::string_view kDeviceOwnerValue = "MovraRegistryDeviceOwner";
inline constexpr std::string_view kMirrorOwnerValue = "MovraRegistryMirrorOwner";

inline constexpr std::string_view kPassThruKeyPrefix = "SOFTWARE\\PassThruSupport.";
inline constexpr std::string_view kPassThru0404Key = "SOFTWARE\\PassThruSupport.04.04";
inline constexpr std::string_view kPassThru0500Key = "SOFTWARE\\PassThruSupport.05.00";

// "无效的注册表字符串": a string value of another type or an impossible size.
inline constexpr std::string_view kErrInvalidRegistryString = "无效的注册表字符串";

// Longest expansion of a registry string, in UTF-16 units (the system's buffer).
inline constexpr size_t kMaxExpandedUnits = 32767;
// Largest string value the readers accept, in bytes of stored data.
inline constexpr size_t kMaxRegistryStringBytes = 65536;

struct MachineEnv {
  platform::Registry registry;
  // The folders that bare library names resolve to, per registry view.
  std::filesystem::path lib_dir_64 = "/usr/lib/x86_64-linux-gnu";
  std::filesystem::path lib_dir_32 = "/usr/lib/i386-linux-gnu";
  // Environment lookup for %NAME%; empty: the process environment.
  std::function<std::optional<std::string>(const std::string&)> getenv;
};

// The machine as it is (default registry roots, the process environment).
const MachineEnv& DefaultMachine();

// Opens a key of the machine hive (platform::ErrNotFound when missing).
core::Result<platform::RegistryKey> OpenKey(const MachineEnv& env, platform::RegistryView view,
                                            std::string_view path, uint32_t access);

// All subkey names of a key, in the store's order.
core::Result<std::vector<std::string>> KeyNames(const platform::RegistryKey& key);

// A string value: kString or kExpandString (not expanded) with non-empty data of at most
// kMaxRegistryStringBytes; the text ends at the first NUL. A missing value is
// platform::ErrNotFound; another type or size kErrInvalidRegistryString.
core::Result<std::string> RegistryString(const platform::RegistryKey& key, std::string_view name);

// True when the value is a kString exactly equal to text.
bool RegistryStringIs(const platform::RegistryKey& key, std::string_view name,
                      std::string_view text);

// True when DiCECompatible reads as a DWORD or QWORD equal to 1, or else as a string whose
// trimmed text is a decimal 32-bit integer equal to 1.
bool IsDiCERegistryKey(const platform::RegistryKey& key);

// Expands %NAME% references from the environment; undefined names stay as written. Fails when the
// result would exceed kMaxExpandedUnits.
core::Result<std::string> ExpandEnvironmentStrings(const MachineEnv& env, std::string_view text);

// Unicode white space trimmed from both ends (the definition the registry rules use).
std::string_view TrimSpace(std::string_view text);

}  // namespace movra::winbackend
