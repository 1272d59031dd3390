// The PassThru library's two diagnostic log files beside it in the install folder.
//
// The library runs inside whatever diagnostic program loads it and appends its error and call
// records to "Movra-J2534-errors.log" and "Movra-J2534-calls.log". In a process of root it uses
// these two files beside it; every other user's process writes logs of its own user instead
// (passthru/diag.h), so that no user can change what another's programs logged. The installer
// creates both files in advance and fixes their owner and mode: readable by every user, and
// nobody but the installer's owner (root) may write, truncate, rewrite, delete or re-permission
// them.
//
// The Linux form of that protection:
//  - owner: the installer's user (root), mode 0644 (the group is left as it is);
//  - the append-only attribute (FS_APPEND_FL): where the file system offers it, writes must use
//    O_APPEND, and truncation, renaming, deleting and mode changes are refused even to the owner
//    until root clears it again. Setting it needs CAP_LINUX_IMMUTABLE: provisioning without that
//    right fails.
//
// A log file must be an ordinary single-link file: a symbolic link, a folder, a device or FIFO,
// or a hard-linked file planted in its place is refused and left as it is. Files are opened with
// O_NOFOLLOW and checked from the open descriptor, never by path alone. Log contents are never
// truncated, rewritten or deleted here; what the library wrote survives every provisioning and
// every uninstall.
//
// Thread safety: the functions keep no state. Provisioning runs inside an install, under the
// registration mutex; the library may go on appending while it runs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace movra::winbackend {

inline constexpr std::string_view kErrorsLogName = "Movra-J2534-errors.log";
inline constexpr std::string_view kCallsLogName = "Movra-J2534-calls.log";

inline constexpr mode_t kLogMode = 0644;

// The system's texts.
inline constexpr std::string_view kErrPrepareLogFormat = "准备 J2534 日志 %q: %w";
inline constexpr std::string_view kErrLogNotSingleFileFormat =
    "J2534 日志需要普通的单链接文件 (%s)";
inline constexpr std::string_view kErrSetLogPermissionsFormat = "设置日志权限: %w";
inline constexpr std::string_view kErrLogPermissionsUnverified = "J2534 日志权限验证失败";

// Who owns the log files.
struct DiagnosticLogPolicy {
  std::optional<uid_t> owner;  // empty: root
};

// Makes both files ready in `folder`, in the order errors, calls: creates a missing one (a file
// that another installer created first is used as found), sets owner, mode and the append-only
// attribute, and reads them back. The first failure is kErrPrepareLogFormat with the file name.
core::Status ProvisionDiagnosticLogs(const std::filesystem::path& folder,
                                     const DiagnosticLogPolicy& policy = {});

// True when both files exist and are ready as provisioning leaves them. Creates and changes
// nothing; any failure counts as not ready.
bool DiagnosticLogsReady(const std::filesystem::path& folder,
                         const DiagnosticLogPolicy& policy = {});

}  // namespace movra::winbackend
