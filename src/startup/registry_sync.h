// Both sides of the registry-sync helper: the J2534 client sessions apply a sharer's registry
// profile in-process when this process may change machine state, and otherwise through a short
// elevated child of the program itself ("--j2534-sync-registry" and the encoded profile) started
// through pkexec.
//
// The encoded profile is the profile's JSON form (JSON null for none) in unpadded URL-safe
// Base64; the child accepts exactly one such argument of at most kMaxSyncArgument bytes and
// decodes it strictly. The parent reads only the child's exit status.
//
// Thread safety: the functions may be called from any thread; SyncClientRegistry blocks its
// caller until the child ends or the caller's context does (a pkexec dialog left open does not
// hold the caller for ever; the child is then reaped by a waiter task of its own).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "j2534/winbackend/session_mapping.h"
#include "launch/elevation.h"
#include "platform/process.h"
#include "protocol/registry_profile.h"

namespace movra::startup {

inline constexpr size_t kMaxSyncArgument = 16384;
inline constexpr std::string_view kErrInvalidSyncArgument = "无效的 J2534 注册信息";
inline constexpr std::string_view kErrSyncAlreadyAdmin =
    "Movra 已以管理员身份运行，请检查虚拟 J2534 注册项的访问权限。";
inline constexpr std::string_view kErrSyncCancelled = "已取消 J2534 注册表同步所需的管理员授权。";
inline constexpr std::string_view kErrSyncStartFormat = "无法启动 J2534 注册表同步（%w）。";
inline constexpr std::string_view kErrSyncWaitFormat = "等待 J2534 注册表同步失败（%w）。";
inline constexpr std::string_view kErrSyncFailed =
    "J2534 注册表同步失败，请检查本机的 Movra 虚拟驱动安装。";

// The same step for the staging of the 32-bit host ("--j2534-stage-x86-host", no arguments):
// the elevated child stages the host from its own image, which a user's process then reuses.
inline constexpr std::string_view kErrStageCancelled =
    "已取消准备 x86 J2534 Host 所需的管理员授权。";
inline constexpr std::string_view kErrStageStartFormat = "无法启动 x86 J2534 Host 的准备（%w）。";
inline constexpr std::string_view kErrStageWaitFormat = "等待 x86 J2534 Host 的准备失败（%w）。";
inline constexpr std::string_view kErrStageFailed = "x86 J2534 Host 的准备失败。";

// pkexec's own exit codes (launch/elevation.h).
using launch::kPkexecDismissed;
using launch::kPkexecFailed;

// Starts the elevated child with these arguments after the program (the word and the encoded
// profile).
using ElevatedLauncher = std::function<core::Result<std::unique_ptr<platform::Process>>(
    const std::vector<std::string>& args)>;

struct RegistrySyncEnv {
  // The in-process apply (winbackend's ApplyRegistryProfile on the machine's install env).
  std::function<core::Status(const j2534::RegistryProfile*)> apply;
  // Matched with Is() on apply's error: the process may not change machine state.
  const core::Error* admin_required = nullptr;
  // Whether elevation could add anything: false when the process already runs as root.
  // Empty: effective uid 0.
  std::function<bool()> is_admin;
  ElevatedLauncher launch;  // empty: pkexec on the running executable
};

// The profile's argument form: JSON (null for none), unpadded URL-safe Base64.
std::string EncodeSyncArgument(const j2534::RegistryProfile* profile);
// Decodes the helper's arguments: kErrInvalidSyncArgument for a wrong count, length, Base64 or
// JSON; nullptr for JSON null. Does not validate the profile.
core::Result<std::shared_ptr<const j2534::RegistryProfile>> DecodeSyncArguments(
    std::span<const std::string> args);

// The child: decodes, validates and applies (nullptr restores the generic entry).
core::Status ApplyRegistryProfileArgument(
    std::span<const std::string> args,
    const std::function<core::Status(const j2534::RegistryProfile*)>& apply);

// The parent's elevated step: starts the child with the encoded profile and waits for it.
core::Status ApplyRegistryProfileAsAdministrator(const core::Context& ctx, std::string_view encoded,
                                                 const RegistrySyncEnv& env);

// The same step for the installation and the removal of the program's PassThru library
// ("--j2534-install", "--j2534-uninstall", no arguments): the child writes its own image.
inline constexpr std::string_view kErrInstallCancelled =
    "已取消安装或卸载虚拟 J2534 设备所需的管理员授权。";
inline constexpr std::string_view kErrInstallStartFormat =
    "无法启动虚拟 J2534 设备的安装或卸载（%w）。";
inline constexpr std::string_view kErrInstallWaitFormat =
    "等待虚拟 J2534 设备的安装或卸载失败（%w）。";
inline constexpr std::string_view kErrInstallFailed = "虚拟 J2534 设备的安装或卸载失败。";

// An elevated change of machine state without arguments: starts the child with `word` alone
// (kStageX86HostWord, kInstallVirtualWord or kUninstallVirtualWord) and waits for it, with that
// step's messages above; the other behaviour as ApplyRegistryProfileAsAdministrator. Any other
// word is refused before anything starts.
core::Status ChangeMachineAsAdministrator(const core::Context& ctx, std::string_view word,
                                          const RegistrySyncEnv& env);

// The per-share mappings of the J2534 client sessions (winbackend/session_mapping.h) for a
// process without the right to change machine state: "--j2534-register-mapping" with the
// mapping ID, the share ID and the encoded profile, and "--j2534-remove-mapping" with the two
// IDs, with the registry sync's messages. The root side writes the program's own library, never
// one it was handed, for the user who asked (PKEXEC_UID), and removes that user's mappings only.

// What the root side does with the checked arguments, for `user`.
struct MappingSteps {
  std::function<core::Status(std::string_view mapping_id, std::string_view share_id,
                             const j2534::RegistryProfile* profile, uid_t user)>
      register_mapping;
  std::function<core::Status(std::string_view mapping_id, std::string_view share_id, uid_t user)>
      remove_mapping;
};

// The child: `word` and the arguments after it. kErrInvalidSyncArgument for another word, a
// wrong count, an identifier longer than kMaxMappingIdentifier or a profile that does not
// decode; the profile's rule error; else the step's own result. The identifiers themselves are
// checked by the step.
inline constexpr size_t kMaxMappingIdentifier = 64;
core::Status ChangeMappingArgument(std::string_view word, std::span<const std::string> args,
                                   uid_t user, const MappingSteps& steps);

// The user an elevated step acts for: PKEXEC_UID when set (decimal, as pkexec sets it), else the
// real user. kErrInvalidSyncArgument for a PKEXEC_UID that is not a user ID.
core::Result<uid_t> ElevatedStepUser(const char* pkexec_uid);

// The client mappings' registration: `here` (RegisterSessionMapping in this process) first; when
// it fails with env.admin_required, the elevated registration, whose remover is the elevated
// removal (on a background context: it runs when the session is released).
using MappingRegistration = std::function<core::Result<winbackend::MappingRemover>(
    std::string_view mapping_id, std::string_view share_id, std::span<const uint8_t> library,
    const j2534::RegistryProfile* profile)>;
MappingRegistration RegisterMappingWithElevation(MappingRegistration here, RegistrySyncEnv env);

// The registry-apply function of the J2534 client sessions.
core::Status SyncClientRegistry(const core::Context& ctx, const j2534::RegistryProfile* profile,
                                const RegistrySyncEnv& env);

// The launcher through pkexec: "<pkexec> <executable> <args...>" with an empty environment.
ElevatedLauncher PkexecLauncher(std::filesystem::path pkexec, std::filesystem::path executable);

}  // namespace movra::startup
