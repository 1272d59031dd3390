/*
 * Tests the first argument against each command word in turn; an empty list, an unknown word, or a
 * known word in a later position all select the desktop, and arguments after the first are not
 * looked at here.
 */
#include "launch/words.h"

namespace movra::launch {

Mode ModeOf(std::span<const std::string> args) {
  if (args.empty()) return Mode::kDesktop;
  const std::string& first = args.front();
  if (first == kUpdateHelperWord) return Mode::kUpdateHelper;
  if (first == kJ2534HostWord) return Mode::kJ2534Host;
  if (first == kSyncRegistryWord) return Mode::kSyncRegistry;
  if (first == kStageX86HostWord) return Mode::kStageX86Host;
  if (first == kInstallVirtualWord) return Mode::kInstallVirtual;
  if (first == kUninstallVirtualWord) return Mode::kUninstallVirtual;
  if (first == kRegisterMappingWord) return Mode::kRegisterMapping;
  if (first == kRemoveMappingWord) return Mode::kRemoveMapping;
  if (first == kElevatedRelaunchWord) return Mode::kElevatedRelaunch;
  return Mode::kDesktop;
}

}  // namespace movra::launch
