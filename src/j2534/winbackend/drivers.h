// Discovery of the installed J2534 PassThru drivers.
//
// Vendors register their PassThru libraries under SOFTWARE\PassThruSupport.04.04 (64-bit and
// 32-bit registry views) and SOFTWARE\PassThruSupport.05.00 (64-bit view). ListDrivers turns that
// into one sorted list of Driver records: the page shows them, a share stores the chosen driver's
// ID, and the J2534 session finds its driver again by that ID or one of its alias IDs. Discovery
// only reads: it never writes the registry, and it skips the program's own keys (those carrying
// the ownership marker).
//
// A driver's library is a shared object; its architecture comes from its ELF header ("x64" for
// x86-64, "x86" for i386). Bare library names resolve to the system library folder of the view
// (the stand-in for System32 and SysWOW64), and in the 32-bit view a path inside the 64-bit
// library folder is redirected to the 32-bit one.
//
// Nothing is cached; every call reads the registry and the files afresh. All functions may run on
// any thread, also concurrently with themselves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "j2534/winbackend/registry_read.h"

namespace movra::winbackend {

inline constexpr std::string_view kAPI0404 = "04.04";
inline constexpr std::string_view kAPI0500 = "05.00";
inline constexpr std::string_view kArchX64 = "x64";
inline constexpr std::string_view kArchX86 = "x86";

// The system's texts of the architecture check.
inline constexpr std::string_view kErrNotDLL = "PE 文件不是 DLL";
inline constexpr std::string_view kErrUnsupportedArchFormat = "不受支持的 DLL 架构 0x%04x";

struct Driver {
  std::string ID;            // "id": the device ID (04.04) or the view ID (05.00), 64 hex digits
  std::string Vendor;        // "vendor": the vendor key's Vendor value as read
  std::string Name;          // "name": display name
  std::string API;           // "api": "04.04" or "05.00"
  std::string Architecture;  // "architecture": "x64" or "x86", from the library's ELF header
  std::string RegistryView;  // "registryView": the view the key was found in
  std::string Path;          // "path": the library's resolved absolute path
  std::vector<std::string> AliasIDs;  // "aliasIds" (left out when empty): merged view IDs

  // Not serialised: where the registry profile is read from.
  std::string registryKey;     // the vendor key's name under PassThruSupport
  std::string deviceKey;       // the device subkey's name, empty without device subkeys
  std::string registeredName;  // the vendor key's Name value, for keys without device subkeys

  // True when id equals ID or one of AliasIDs, byte for byte.
  bool MatchesID(std::string_view id) const;

  bool operator==(const Driver&) const = default;
};

// The page's JSON form.
core::Json ToJson(const Driver& driver);

core::Result<std::vector<Driver>> ListDrivers(const MachineEnv& env = DefaultMachine());

// "x86" or "x64" for a shared library of one of those machines; kErrNotDLL for anything that is
// not a shared library (an executable, an object file); the architecture error for another
// machine; the open or parse error otherwise.
core::Result<std::string> DLLArchitecture(const std::filesystem::path& path);

// The library path a FunctionLibrary value names, as read in the given view ("x64" or "x86"):
// trimmed and unquoted, %ProgramFiles% mapped to %ProgramFiles(x86)% in the 32-bit view,
// environment references expanded, bare names and (in the 32-bit view) paths inside the 64-bit
// library folder placed in the view's library folder, cleaned lexically. Empty for an empty value.
std::string VendorPath(const MachineEnv& env, std::string_view value, std::string_view view);

// The view ID of one registration and the device ID of a driver record (SHA-256, 64 lower-case
// hex digits).
std::string ViewID(std::string_view view, std::string_view architecture, std::string_view api,
                   std::string_view vendor_key, std::string_view device_key);
std::string RegisteredDeviceID(const Driver& driver);

// Identifier rules of the per-share mappings: 16 lower-case hex digits, and 9 decimal digits.
bool IsMappingID(std::string_view id);
bool IsShareID(std::string_view id);

// Lexical path cleaning (redundant separators, "." and ".." resolved; "" becomes ".").
std::string CleanPath(std::string_view path);

}  // namespace movra::winbackend
