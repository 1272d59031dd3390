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

#include "launch/words.h"

namespace movra::startup {

// The words themselves and the mode they choose live below the start-up and the updater.
using launch::kElevatedRelaunchWord;
using launch::kInstallVirtualWord;
using launch::kJ2534HostWord;
using launch::kRegisterMappingWord;
using launch::kRemoveMappingWord;
using launch::kStageX86HostWord;
using launch::kSyncRegistryWord;
using launch::kUninstallVirtualWord;
using launch::kUpdateHelperWord;
using launch::Mode;
using launch::ModeOf;

inline constexpr std::string_view kRelaunchFromPrefix = "--relaunch-from=";
inline constexpr std::string_view kHelpWord = "--help";
inline constexpr std::string_view kVersionWord = "--version";
inline constexpr std::chrono::milliseconds kPreviousProcessWait{10000};

// What `movra --help` prints: every word the program accepts, one a line.
std::string Usage();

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
