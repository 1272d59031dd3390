// Reading a vendor's registry profile and applying a sharer's profile to the program's entry.
//
// Some diagnostic programs accept only their vendor's device: DiCE-compatible programs look for
// DiCECompatible and a device subkey with the device's name. The sharing PC snapshots the
// registry entry of the driver it shares (ReadRegistryProfile); the snapshot travels to the
// connecting PC as a j2534::RegistryProfile, which writes it onto the program's own entry
// SOFTWARE\PassThruSupport.04.04\Movra (ApplyRegistryProfile) before its pipe server starts.
// Applying no profile restores the generic entry.
//
// Only DiCE profiles (RegistryProfile::IsDiCE with a vendor key) are written; any other profile,
// and none, leaves the generic entry. What was applied is recorded in the entry itself, in the
// string value MovraRegistryProfile (RegistryProfileState), so that a later start can check and
// repair the entry and uninstall removes exactly what was added. Two older forms are recognised
// and cleaned up, never produced: values written straight into the entry (legacy) and a copy of
// the vendor key under its own name carrying MovraRegistryMirrorOwner (mirror).
//
// A profile comes from another PC. It is validated before anything is written, and its key and
// value names are only ever names inside the registry store (never paths); the store limits and
// checks them. Keys and subkeys the program did not mark as its own are never written or
// deleted: they block the change instead.
//
// Concurrency: every write happens inside one call under the registration mutex (install.h).
// The match test runs before the mutex is taken, so applying the profile that is already in
// place takes no mutex and changes nothing; after taking it, everything is read again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "j2534/winbackend/drivers.h"
#include "j2534/winbackend/install.h"
#include "protocol/registry_profile.h"

namespace movra::winbackend {

inline constexpr std::string_view kProfileStateValue = "MovraRegistryProfile";
inline constexpr std::string_view kDiCECompatibleValue = "DiCECompatible";

// The system's texts.
inline constexpr std::string_view kErrVendorDLLChanged =
    "所选 J2534 注册项的 DLL 已变化，请刷新设备后重试";
inline constexpr std::string_view kErrVendorDiCEChanged =
    "所选 J2534 注册项的 DiCE 兼容标志已变化，请刷新设备后重试";
inline constexpr std::string_view kErrVendorDeviceNameChanged =
    "所选 DiCE 注册项的设备名称已变化，请刷新设备后重试";
inline constexpr std::string_view kErrOpenEntryFormat = "打开本机 Movra 虚拟 J2534 注册项: %w";
inline constexpr std::string_view kErrEntryNotOwned = "本机 Movra 虚拟 J2534 注册项不属于 Movra";
inline constexpr std::string_view kErrRepairFirst = "请先修复本机 Movra 虚拟 J2534 驱动";
inline constexpr std::string_view kErrReadStateFormat = "读取 Movra J2534 同步记录: %w";
inline constexpr std::string_view kErrUnknownSubkeyFormat =
    "Movra 注册项包含未知子项 %q，无法安全卸载";
inline constexpr std::string_view kErrForeignDeviceSubkeyFormat =
    "Movra 设备子项 %q 包含其他产品的注册信息，无法安全卸载";
inline constexpr std::string_view kErrDeviceSubkeyExistsFormat = "Movra 设备子项 %q 已存在";
inline constexpr std::string_view kErrMirrorChildForeignFormat =
    "J2534 镜像子项 %q 包含其他产品的注册信息";
inline constexpr std::string_view kErrMirrorChildrenUnknown =
    "J2534 镜像包含无法确认归属的设备子项";
inline constexpr std::string_view kErrMirrorChildUnrecordedFormat =
    "J2534 镜像包含未记录的设备子项 %q";

// The record kept in MovraRegistryProfile: {"profile":...|null,"updating":true,"dice":true},
// the two flags left out when false.
struct RegistryProfileState {
  std::optional<j2534::RegistryProfile> Profile;
  bool Updating = false;  // a change was started and has not finished
  bool DiCE = false;      // the profile was applied in the DiCE form

  std::string EncodeJson() const;
  // Undecodable JSON is an error; Profile is not validated here.
  static core::Result<RegistryProfileState> DecodeJson(std::string_view text);

  bool operator==(const RegistryProfileState&) const = default;
};

// The vendor profile of a driver: nothing for drivers whose API is not "04.04" or that have no
// vendor key. Fails when the vendor entry changed since the driver was listed, and with the
// record rules' errors for a snapshot that breaks them.
core::Result<std::optional<j2534::RegistryProfile>> ReadRegistryProfile(const MachineEnv& env,
                                                                        const Driver& driver);

// Validates `profile` (nullptr: none) and brings the program's entry in line with it. The
// admin-required and busy errors come back unchanged. No profile, or a profile that is not
// DiCE, on a machine without the program's entry succeeds without doing anything.
core::Status ApplyRegistryProfile(const InstallEnv& env, const j2534::RegistryProfile* profile);

// ---- For installation ---------------------------------------------------------------------

// Brings the entry in line with `wanted`; with `refresh` the recorded profile is wanted instead
// (and an entry that names another library is left alone without error).
core::Status UpdateInstalledRegistryProfile(const InstallEnv& env,
                                            const j2534::RegistryProfile* wanted, bool refresh);
// Whether the entry matches its recorded state.
bool VirtualRegistrationComplete(const platform::RegistryKey& entry);
// keep: writes the recorded DiCE profile again where the entry no longer matches it; otherwise
// removes any applied profile and leaves the generic entry.
core::Status RestoreInstalledRegistryProfile(const InstallEnv& env, bool keep);
// Refuses removal when the entry holds subkeys, or an old mirror, not provably the program's.
core::Status CheckInstalledRegistryProfileRemoval(const InstallEnv& env);

}  // namespace movra::winbackend
