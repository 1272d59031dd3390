/*
 * Registers and removes one extra J2534 device per mapping, each made of a library file and a
 * volatile registry key. Registration puts the file in place first and then writes the key that
 * names it, undoing the file when a later step fails. Removal goes the other way, checking the
 * key's marker, library path and recorded user before it deletes the key and then the file. Both
 * derive the same names from the mapping and share IDs, so the pair can be found again without the
 * returned remover.
 */
#include "j2534/winbackend/session_mapping.h"

#include <fmt/core.h>
#include <unistd.h>

#include "j2534/winbackend/drivers.h"
#include "j2534/winbackend/message.h"
#include "platform/casefold.h"
#include "platform/secure_file.h"

namespace movra::winbackend {
namespace {

namespace fs = std::filesystem;
using platform::RegistryView;

std::string MappingLibraryName(std::string_view mapping_id) {
  return fmt::format("{}{}{}", kMappingLibraryPrefix, mapping_id, kMappingLibrarySuffix);
}

// User 0 skips the check of the recorded user but not the ownership check. A missing key is no
// error, which lets removal finish when only the file is left or nothing is.
core::Status RemoveMapping(const InstallEnv& env, const std::string& key_path,
                           const fs::path& library, uid_t user) {
  auto key = env.machine.registry.OpenKey(RegistryView::k64, key_path, platform::kKeyRead);
  if (!key && !key.error().Is(platform::ErrNotFound())) return core::Fail(key.error());
  if (key) {
    // Marker and library path must both still match. An unreadable path counts as a change of
    // ownership too.
    auto function_library = RegistryString(*key, "FunctionLibrary");
    if (!RegistryStringIs(*key, kOwnerValue, kOwnerMarker) || !function_library ||
        *function_library != library.string())
      return core::Fail(std::string(kErrMappingOwnershipChanged));
    if (user != 0) {
      auto recorded = key->GetDword(kMappingUserValue);
      if (!recorded || *recorded != user) return core::Fail(std::string(kErrMappingOfAnotherUser));
    }
    // The key may disappear between the open above and this call; the library still has to be
    // removed then.
    if (auto st = DeleteVirtualKey(env, key_path); !st && !st.error().Is(platform::ErrNotFound()))
      return st;
  } else if (user != 0) {
    // Without its key nothing says whose the library name is: only root removes it then.
    std::error_code ec;
    // symlink_status looks at the name itself, so even a link that points nowhere counts as
    // present.
    if (fs::exists(fs::symlink_status(library, ec)))
      return core::Fail(std::string(kErrMappingOfAnotherUser));
  }
  // Unlinking a library that a diagnostic program still has loaded succeeds here (the loader
  // keeps the file), so nothing waits for a restart.
  if (auto st = platform::RemoveFile(library); !st)
    return core::Fail(Wrap(kErrRemoveSessionLibraryFormat, st.error()));
  return core::Ok();
}

}  // namespace

// Takes the mapping ID first but prints the share ID first. Only six characters of the mapping ID
// appear, so two mappings of one share that begin alike get the same key, although their library
// names differ.
std::string MappingDeviceName(std::string_view mapping_id, std::string_view share_id) {
  return fmt::format("{} {} {}", kVirtualName, share_id, mapping_id.substr(0, 6));
}

std::string MappingKeyPath(std::string_view mapping_id, std::string_view share_id) {
  return fmt::format("{}\\{}", kPassThru0404Key, MappingDeviceName(mapping_id, share_id));
}

core::Result<MappingRemover> RegisterSessionMapping(const InstallEnv& env,
                                                    std::string_view mapping_id,
                                                    std::string_view share_id,
                                                    std::span<const uint8_t> library,
                                                    const j2534::RegistryProfile* profile,
                                                    std::optional<uid_t> user) {
  // Without a given user the mapping belongs to whoever runs this process; for root that is 0, and
  // the remover then skips the user check.
  const uid_t owner = user.value_or(::geteuid());
  if (!IsMappingID(mapping_id) || !IsShareID(share_id))
    return core::Fail(std::string(kErrInvalidMappingIdentifiers));
  if (auto st = j2534::Validate(profile); !st) return core::Fail(st.error());
  // Before anything is staged: a process without the right learns that, not the folder's EACCES.
  if (auto st = RequireAdmin(env); !st) return core::Fail(st.error());
  auto folder = InstallationDirectory(env);
  if (!folder) return core::Fail(folder.error());
  if (auto st = OrdinaryDirectory(*folder); !st) return core::Fail(st.error());
  const fs::path target = *folder / MappingLibraryName(mapping_id);
  // Counted in UTF-16 units, not bytes: a Chinese character in the folder name takes three bytes
  // in UTF-8 but counts as one unit.
  if (platform::Utf16Length(target.native()) > kMaxMappingPathUnits)
    return core::Fail(std::string(kErrMappingPathTooLong));
  const std::string name = MappingDeviceName(mapping_id, share_id);
  const std::string key_path = MappingKeyPath(mapping_id, share_id);

  auto staged = platform::StagedFile::Create(*folder, kStagingPrefix, library, kLibraryMode);
  if (!staged) return core::Fail(staged.error());
  // The staged copy is inspected before it gets its final name, so a library of the wrong
  // architecture does not appear under that name.
  auto arch = DLLArchitecture(staged->Path());
  if (!arch || *arch != kArchX64) return core::Fail(std::string(kErrInvalidMappingDLL));
  if (auto st = staged->Link(target); !st) return core::Fail(st.error());
  // Defined only after the link succeeded. Used earlier, it could delete a library of the same
  // name that belongs to another mapping.
  auto undo = [&](const core::Error& err) {
    (void)platform::RemoveFile(target);
    return core::Fail(err);
  };
  auto change = BeginRegistrationChange(env);
  if (!change) return undo(change.error());
  if (auto st = WriteVirtualRegistrationWithOptions(env, key_path, name, target,
                                                    platform::KeyOptions::kVolatile);
      !st)
    return undo(st.error());
  auto key = env.machine.registry.OpenKey(RegistryView::k64, key_path, platform::kKeySetValue);
  if (!key) return undo(key.error());
  // Written last, into the finished key. If it fails, the key is deleted as well, because a
  // mapping without a recorded user could be removed only by root.
  if (auto st = key->SetDword(kMappingUserValue, owner); !st) {
    (void)DeleteVirtualKey(env, key_path);
    return undo(st.error());
  }
  // Captures copies, since the remover may run long after the arguments of this call are gone.
  return MappingRemover(
      [env, key_path, target, owner] { return RemoveMapping(env, key_path, target, owner); });
}

// Rebuilds key path and library path just as the registration did, so it works in a process that
// never held the remover. The identifiers are checked before they become part of a path.
core::Status RemoveSessionMapping(const InstallEnv& env, std::string_view mapping_id,
                                  std::string_view share_id, uid_t user) {
  if (!IsMappingID(mapping_id) || !IsShareID(share_id))
    return core::Fail(std::string(kErrInvalidMappingIdentifiers));
  auto folder = InstallationDirectory(env);
  if (!folder) return core::Fail(folder.error());
  // As the remover a registration returns: no registration change, so that a removal is never
  // refused because another registration is under way.
  if (auto st = RequireAdmin(env); !st) return st;
  return RemoveMapping(env, MappingKeyPath(mapping_id, share_id),
                       *folder / MappingLibraryName(mapping_id), user);
}

}  // namespace movra::winbackend
