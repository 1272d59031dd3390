// Installation of the program's own PassThru library and its registry entry.
//
// On the connecting PC diagnostic software finds J2534 devices under
// SOFTWARE\PassThruSupport.04.04 (64-bit view) and loads the library an entry names. To appear
// there the program installs its PassThru library, byte for byte the image the caller hands to
// every operation here, as `Movra.so` in the install folder (<movra dir>/J2534, by default
// /var/lib/movra/J2534) and registers it as the entry SOFTWARE\PassThruSupport.04.04\Movra. This
// file installs, repairs, checks and removes that installation, migrates away the older entry
// ("Movra Remote J2534", library MovraJ2534-x64.so), and offers the building blocks that the
// per-share session entries and the 32-bit host staging reuse.
//
// Promises:
//  - Ownership: a key belongs to the program exactly when its MovraOwner string is the owner
//    marker; nothing here writes into or deletes a key without it.
//  - Every change (install, uninstall, repair, profile change, session entry) first checks that
//    the process may change machine state (ErrAdminRequired otherwise) and then reserves the
//    registration mutex, which refuses at once (ErrRegistrationBusy) rather than waits.
//  - The library is written under a temporary ".movra-j2534-<random>" name with mode 0644 and
//    renamed into place, so a loader sees the old or the new file whole. A symbolic link, a
//    folder, a device or a hard-linked file at the library's path, or a link in place of the
//    install folder or its parent, makes install and uninstall fail without touching it.
//  - Paths are compared exactly after lexical cleaning (the file system is case-sensitive).
//  - InstallStatus takes no mutex and may run beside a change; it reports what it reads.
//
// Every operation is thread-safe (no state is kept between calls); changes in several threads or
// processes exclude each other through the registration mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "j2534/winbackend/passthru_logs.h"
#include "j2534/winbackend/registry_read.h"
#include "platform/named_mutex.h"
#include "platform/registry.h"

namespace movra::winbackend {

inline constexpr std::string_view kVirtualName = "Movra";
inline constexpr std::string_view kVirtualEntryKey = "SOFTWARE\\PassThruSupport.04.04\\Movra";
inline constexpr std::string_view kOlderEntryKey =
    "SOFTWARE\\PassThruSupport.04.04\\Movra Remote J2534";
inline constexpr std::string_view kInstallFolderName = "J2534";
inline constexpr std::string_view kVirtualLibraryName = "Movra.so";
inline constexpr std::string_view kOlderLibraryName = "MovraJ2534-x64.so";
inline constexpr std::string_view kStagingPrefix = ".movra-j2534-";
inline constexpr std::string_view kRegistrationMutexName =
    "Global\\Movra.RemoteJ2534.Registration.04.04";
inline constexpr mode_t kLibraryMode = 0644;
inline constexpr mode_t kInstallFolderMode = 0755;

// The ten protocol values of a registration, in the order they are written.
inline constexpr std::string_view kProtocolValues[] = {
    "CAN",      "ISO15765",     "ISO9141",     "ISO14230",     "J1850VPW",
    "J1850PWM", "SCI_A_ENGINE", "SCI_A_TRANS", "SCI_B_ENGINE", "SCI_B_TRANS"};

// The system's texts. The first two are also sentinels (ErrAdminRequired, ErrRegistrationBusy).
inline constexpr std::string_view kErrAdminRequired =
    "请以管理员身份运行后安装或卸载虚拟 J2534 设备";
inline constexpr std::string_view kErrRegistrationBusy = "J2534 安装或卸载正在进行";
inline constexpr std::string_view kErrProgramFilesInvalid = "Windows Program Files 路径无效";
inline constexpr std::string_view kErrNotOrdinaryDirectoryFormat =
    "J2534 安装路径不是普通目录 (%s)";
inline constexpr std::string_view kErrDLLTargetFormat = "J2534 DLL 安装路径不是普通文件 (%s)";
inline constexpr std::string_view kErrEmptyDLL = "x64 虚拟 J2534 DLL 资源为空";
inline constexpr std::string_view kErrEntryTakenFormat = "x64 注册表中的 %s 已被其他产品占用";
inline constexpr std::string_view kErrStageDLLFormat = "准备 x64 虚拟 J2534 DLL: %w";
inline constexpr std::string_view kErrStagedDLLInvalid = "暂存的 x64 虚拟 J2534 DLL 无效";
inline constexpr std::string_view kErrUpdateDLLFormat = "更新 x64 虚拟 J2534 DLL: %w";
inline constexpr std::string_view kErrRegisterFormat = "注册 x64 虚拟 J2534: %w";
inline constexpr std::string_view kErrSessionEntryExists = "J2534 会话注册项已存在";
inline constexpr std::string_view kErrKeyTaken = "虚拟设备注册项已被其他产品占用";

// Matched with Is().
const core::Error& ErrAdminRequired();
const core::Error& ErrRegistrationBusy();

// What installation touches of the machine. Tests point every part at temporary roots.
struct InstallEnv {
  MachineEnv machine;  // the registry (64-bit view) and the library folders
  // The program's machine folder; the install folder is <movra_dir>/J2534. Must be absolute.
  std::filesystem::path movra_dir = "/var/lib/movra";
  platform::NamedMutexOptions mutexes;  // run root of the registration mutex
  // Whether this process may change machine state; empty: effective uid 0, or write access to
  // the registry's machine root. A failure to tell is returned by RequireAdmin.
  std::function<core::Result<bool>()> may_change_machine;
  DiagnosticLogPolicy logs;
};

// The installation state the page shows. Architecture is always "x64".
struct Installation {
  std::string Architecture = "x64";  // "architecture"
  bool Installed = false;            // "installed": complete and current
  std::string Path;                  // "path": the library of the registration found, or ""

  bool operator==(const Installation&) const = default;
};

core::Json ToJson(const Installation& installation);

// ---- Operations -------------------------------------------------------------------------------

// The one-entry list. Installed is true only when the older entry is not the program's, the
// entry is complete for its recorded state, its FunctionLibrary (cleaned) is the install
// folder's Movra.so, that file is an x64 library equal to `library` that passes the rule for
// files others load (owner root or this user, no folder above writable by others), and both
// logs are ready.
core::Result<std::vector<Installation>> InstallStatus(const InstallEnv& env,
                                                      std::span<const uint8_t> library);
// Installs or repairs; an existing entry of the program keeps its applied profile.
core::Status InstallVirtual(const InstallEnv& env, std::span<const uint8_t> library);
// Removes the library and the entry (and the older ones); the folder stays while logs are in it.
core::Status UninstallVirtual(const InstallEnv& env);
// Repairs what can be repaired and returns the resulting status. Without the right to change
// machine state it reports every entry as not installed instead of failing.
core::Result<std::vector<Installation>> PrepareVirtual(const InstallEnv& env,
                                                       std::span<const uint8_t> library);

// ---- Building blocks (also used by the session entries and the host staging) -----------------

// Ok when the process may change machine state; ErrAdminRequired otherwise.
core::Status RequireAdmin(const InstallEnv& env);

// A reserved registration mutex. Release (or destruction) frees it; Release is idempotent.
class RegistrationChange {
 public:
  RegistrationChange(RegistrationChange&&) noexcept = default;
  RegistrationChange& operator=(RegistrationChange&&) noexcept = default;
  void Release() { mutex_.Unlock(); }

 private:
  friend core::Result<RegistrationChange> BeginRegistrationChange(const InstallEnv& env);
  explicit RegistrationChange(platform::NamedMutex mutex) : mutex_(std::move(mutex)) {}
  platform::NamedMutex mutex_;
};

// RequireAdmin, then reserves the registration mutex; ErrRegistrationBusy when it is held (by
// this or another process) or may not be opened. Never waits.
core::Result<RegistrationChange> BeginRegistrationChange(const InstallEnv& env);

// <movra_dir>/J2534 (cleaned); kErrProgramFilesInvalid when movra_dir is not absolute.
core::Result<std::filesystem::path> InstallationDirectory(const InstallEnv& env);
// The installed library's path, <install folder>/Movra.so.
core::Result<std::filesystem::path> VirtualLibraryPath(const InstallEnv& env);

// Ok for a real folder (not a link); kErrNotOrdinaryDirectoryFormat otherwise; a failure to
// look is returned.
core::Status OrdinaryDirectory(const std::filesystem::path& path);
// Ok when nothing stands at path or a regular file with one link does; kErrDLLTargetFormat for
// anything else (link, folder, device, hard-linked file).
core::Status CheckDLLTarget(const std::filesystem::path& path);

// Ownership of a key of the 64-bit view: {owned, exists}; a missing key is {false, false}.
struct KeyOwnership {
  bool owned = false;
  bool exists = false;
};
core::Result<KeyOwnership> VirtualKeyOwnership(const InstallEnv& env, std::string_view key_path);

// Creates or opens a registration and writes it. kVolatile (session entries) requires a new key
// (kErrSessionEntryExists); an existing key must be the program's (kErrKeyTaken). An existing
// program's entry is repaired: FunctionLibrary set, then the recorded profile restored. Otherwise
// the values are written in order (marker, Vendor, Name, FunctionLibrary, the protocol values,
// and DiCECompatible 0 for the program's entry only); a failed write deletes a new key again.
core::Status WriteVirtualRegistrationWithOptions(const InstallEnv& env, std::string_view key_path,
                                                 std::string_view name,
                                                 const std::filesystem::path& library,
                                                 platform::KeyOptions options);
// Deletes a key without subkeys (platform::ErrNotFound when missing).
core::Status DeleteVirtualKey(const InstallEnv& env, std::string_view key_path);

// True when the file is a regular file equal to `library` byte for byte.
bool VirtualDLLMatchesEmbedded(const std::filesystem::path& path, std::span<const uint8_t> library);
// Name and Vendor read "Movra", and each protocol value is a DWORD 1.
bool BaselineRegistrationComplete(const platform::RegistryKey& key);

}  // namespace movra::winbackend
