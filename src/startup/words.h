// The command line of the one executable: which role a start plays (the first argument, compared
// exactly and case-sensitively), the previous process that a relaunched desktop waits for, and
// the page's start address.
//
// All functions are thread-safe; WaitForPreviousProcess blocks its caller for at most the given
// time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace movra::startup {

inline constexpr std::string_view kUpdateHelperWord = "--movra-install-update-v1";
inline constexpr std::string_view kJ2534HostWord = "--j2534-host";
inline constexpr std::string_view kSyncRegistryWord = "--j2534-sync-registry";
inline constexpr std::string_view kStageX86HostWord = "--j2534-stage-x86-host";
inline constexpr std::string_view kInstallVirtualWord = "--j2534-install";
inline constexpr std::string_view kUninstallVirtualWord = "--j2534-uninstall";
// The elevated relaunch's own word: only ever put first by the launcher (elevation.h).
inline constexpr std::string_view kElevatedRelaunchWord = "--movra-elevated-desktop";
inline constexpr std::string_view kRelaunchFromPrefix = "--relaunch-from=";
inline constexpr std::chrono::milliseconds kPreviousProcessWait{10000};

enum class Mode {
  kDesktop,
  kUpdateHelper,      // updater::RunHelper
  kJ2534Host,         // the remaining arguments are the host's flags
  kSyncRegistry,      // exactly one further argument, the encoded registry profile
  kStageX86Host,      // no further argument: stages the 32-bit host from the program's image
  kInstallVirtual,    // no further argument: installs the program's own PassThru library
  kUninstallVirtual,  // no further argument: removes it
  kElevatedRelaunch   // the root side of the elevated relaunch: drops back to the user
};

// The role of a start from the arguments after the program name.
Mode ModeOf(std::span<const std::string> args);

// The process that a relaunched desktop waits for: with exactly two arguments whose second is
// "--relaunch-from=" and an unsigned decimal number of at most 32 bits, not 0 and not `self`.
std::optional<pid_t> RelaunchFrom(std::span<const std::string> args, pid_t self);

// Waits until process `pid` ends, at most `limit`, through a pidfd. A process that cannot be
// opened (gone already, or not visible) returns at once; how the wait ended is not reported.
void WaitForPreviousProcess(pid_t pid, std::chrono::milliseconds limit = kPreviousProcessWait);

// "/", or "/?systemLanguage=" and the URL-encoded language when `system_language` is not empty.
std::string StartAddress(std::string_view system_language);

struct StartupURLEnv {
  pid_t self = 0;                                // 0: getpid()
  std::function<std::string()> system_language;  // empty: SystemUILanguage()
  std::function<void(pid_t)> wait;               // empty: WaitForPreviousProcess
};

// The page's start address; waits for the previous process first (RelaunchFrom).
std::string StartupURL(std::span<const std::string> args, const StartupURLEnv& env = {});

}  // namespace movra::startup
