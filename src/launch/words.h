// The command-line words of the one executable: which role a start plays, chosen by the first
// argument after the program name, compared exactly and case-sensitively. Thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace movra::launch {

inline constexpr std::string_view kUpdateHelperWord = "--movra-install-update-v1";
inline constexpr std::string_view kJ2534HostWord = "--j2534-host";
inline constexpr std::string_view kSyncRegistryWord = "--j2534-sync-registry";
inline constexpr std::string_view kStageX86HostWord = "--j2534-stage-x86-host";
inline constexpr std::string_view kInstallVirtualWord = "--j2534-install";
inline constexpr std::string_view kUninstallVirtualWord = "--j2534-uninstall";
inline constexpr std::string_view kRegisterMappingWord = "--j2534-register-mapping";
inline constexpr std::string_view kRemoveMappingWord = "--j2534-remove-mapping";
// The elevated relaunch's own word: only ever put first by the launcher (startup/elevation.h).
inline constexpr std::string_view kElevatedRelaunchWord = "--movra-elevated-desktop";

enum class Mode {
  kDesktop,
  kUpdateHelper,      // updater::RunHelper
  kJ2534Host,         // the remaining arguments are the host's flags
  kSyncRegistry,      // exactly one further argument, the encoded registry profile
  kStageX86Host,      // no further argument: stages the 32-bit host from the program's image
  kInstallVirtual,    // no further argument: installs the program's own PassThru library
  kUninstallVirtual,  // no further argument: removes it
  kRegisterMapping,   // a mapping ID, a share ID and the encoded profile: registers the mapping
  kRemoveMapping,     // a mapping ID and a share ID: removes the caller's mapping
  kElevatedRelaunch   // the root side of the elevated relaunch: drops back to the user
};

// The role of a start from the arguments after the program name.
Mode ModeOf(std::span<const std::string> args);

}  // namespace movra::launch
