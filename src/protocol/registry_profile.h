// RegistryProfile: the snapshot of a vendor's PassThru registry entry that a sharing PC sends to
// the connecting PC, and the rules that decide what of it may travel and be written.
//
// The connecting PC copies a profile onto the program's own PassThru entry, so a profile is
// outside input from a remote sharer. Validate is the gate: it keeps library paths, the program's
// own markers and anything that is not a plain protocol flag or display text out of the
// connecting PC's registry. Decoding never validates: whoever receives, stores or writes a profile
// calls Validate first.
//
// A profile is immutable once built and shared by pointer (RegistryProfilePtr) between the J2534
// session, the relay session that carries it and the messages that refer to it; an absent
// profile (nullptr) means there is no vendor entry to mirror, and is valid.
//
// The record lives with the link protocol because links carry it and the relay checks it at the
// handshake, so neither has to reach up into the J2534 packages. It keeps the j2534 namespace:
// it describes a J2534 registry entry, and its users name it j2534::RegistryProfile.
//
// Value names are compared without regard to ASCII case; a name with any other byte is never one
// that may travel, so case folding beyond ASCII cannot make two names meet.
//
// The JSON form has a fixed byte layout: keys in declaration order, every key but "name" left out
// when empty, map keys in byte order, compact. The size limit is measured on that form, so it
// gives the same answer for the same profile everywhere. All functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace movra::j2534 {

// Limits of a profile.
inline constexpr size_t kMaxRegistryTextBytes = 256;
inline constexpr size_t kMaxRegistryKeyBytes = 255;
inline constexpr size_t kMaxRegistryDWORDs = 64;
inline constexpr size_t kMaxRegistryDWORDNameBytes = 64;
inline constexpr size_t kMaxRegistryStrings = 10;
inline constexpr size_t kMaxRegistryProfileBytes = 12288;

// The texts of Validate's errors, in rule order.
inline constexpr std::string_view kErrProfileNameOrVendor =
    "J2534 registry profile has an invalid name or vendor";
inline constexpr std::string_view kErrProfileVendorFieldsWithoutKey =
    "J2534 registry profile has vendor fields without a vendor key";
inline constexpr std::string_view kErrProfileVendorKey =
    "J2534 registry profile has an invalid vendor key";
inline constexpr std::string_view kErrProfileDisplayName =
    "J2534 registry profile has an invalid display name";
inline constexpr std::string_view kErrProfileDeviceKey =
    "J2534 registry profile has an invalid device subkey";
inline constexpr std::string_view kErrProfileValuesWithoutDeviceKey =
    "J2534 registry profile has values without a device subkey";
inline constexpr std::string_view kErrProfileValues = "J2534 registry profile has invalid values";
inline constexpr std::string_view kErrProfileStrings =
    "J2534 registry profile has invalid device strings";
inline constexpr std::string_view kErrProfileSize = "J2534 registry profile exceeds the size limit";

using RegistryDWORDs = std::map<std::string, uint32_t>;
using RegistryStrings = std::map<std::string, std::string>;

struct RegistryProfile {
  std::string Name;               // "name": the device's name as diagnostic software shows it
  std::string Vendor;             // "vendor"
  std::string RegistryKey;        // "registry_key": the vendor's subkey under PassThruSupport.04.04
  std::string DisplayName;        // "display_name": the vendor key's "Name" when there is no subkey
  std::string DeviceKey;          // "device_key": the device subkey below the vendor key
  RegistryDWORDs Values;          // "values": DWORD values of the vendor key
  RegistryStrings Strings;        // "strings": string values of the vendor key
  RegistryDWORDs DeviceValues;    // "device_values": DWORD values of the device subkey
  RegistryStrings DeviceStrings;  // "device_strings": string values of the device subkey

  // Ok, or the error of the first rule that fails (texts above). Changes nothing.
  core::Status Validate() const;
  // True when Values holds "DiCECompatible" (any case) with the value 1.
  bool IsDiCE() const;

  // The fixed JSON form (see above). DumpJson(ToJson()) is EncodeJson().
  core::Json ToJson() const;
  std::string EncodeJson() const;
  // Reads the JSON form. Unknown keys are ignored, null counts as absent, and a value of the
  // wrong type (or a DWORD outside 0..4294967295) is an error naming the key. Decoding does not
  // validate: call Validate before trusting the result.
  static core::Result<RegistryProfile> FromJson(const core::Json& value);
  static core::Result<RegistryProfile> DecodeJson(std::string_view text);

  bool operator==(const RegistryProfile&) const = default;
};

using RegistryProfilePtr = std::shared_ptr<const RegistryProfile>;

// Validate and IsDiCE for a profile that may be absent: an absent profile is valid and not DiCE.
core::Status Validate(const RegistryProfile* profile);
bool IsDiCE(const RegistryProfile* profile);

// True when a DWORD value of that name may travel: 1 to 64 bytes of a-z, 0-9, space, "_", "."
// and "-" (any case), not blank, not beginning with "movra", and none of "name", "vendor",
// "logfile", "functionlibrary", "fwdlapplication" and "configapplication".
bool RegistryDWORDName(std::string_view name);
// True when a string value of that name may travel at the vendor key: "APIVersion",
// "DeviceName", "DLLVersion", "Description", "SerialNumber", "FirmwareVersion" and
// "HardwareVersion" (any case).
bool RegistryRootStringName(std::string_view name);
// True when a string value of that name may travel at the device subkey: the root names and
// "Name", "Vendor" and "BtAddress" (any case).
bool RegistryDeviceStringName(std::string_view name);

}  // namespace movra::j2534
