/*
 * Installs, checks, repairs and removes the virtual PassThru library and its registry entry. Every
 * change to the machine made by InstallVirtual or UninstallVirtual happens under
 * BeginRegistrationChange, which first asks for the right to change the machine and then takes a
 * named mutex. An owner marker in the registry key decides whether an entry is this program's, and
 * entries without it are left alone. Installing puts the library in place before the entry that
 * names it; removing deletes the library first and the key last. PrepareVirtual ties these
 * together: it refreshes the profile, reads the status and installs only when something is not in
 * order.
 */
#include "j2534/winbackend/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "j2534/trusted_file.h"
#include "j2534/winbackend/drivers.h"
#include "j2534/winbackend/message.h"
#include "j2534/winbackend/profile_apply.h"
#include "platform/secure_file.h"
#include "platform/sys_error.h"

namespace movra::winbackend {
namespace {

namespace fs = std::filesystem;
using platform::KeyOptions;
using platform::RegistryKey;
using platform::RegistryView;

// Ownership checks, writes and deletions must use the same view, or a check could pass on one key
// while another is changed.
constexpr RegistryView k64 = RegistryView::k64;

// Root may always. Any other user needs write and search permission on the registry's machine
// folder, tested with the effective IDs, which are the ones later file operations use.
core::Result<bool> DefaultMayChangeMachine(const InstallEnv& env) {
  if (::geteuid() == 0) return true;
  const fs::path& root = env.machine.registry.Options().machine_root;
  if (::faccessat(AT_FDCWD, root.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return true;
  // These codes mean "not allowed here", a missing folder included, and become a plain no that
  // RequireAdmin turns into ErrAdminRequired. Any other code is a failed check and is reported as
  // such.
  if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ENOENT) return false;
  return core::Fail(platform::PathSysError("access", root, errno));
}

core::Error NotOrdinaryDirectory(const fs::path& path) {
  return core::Error::New(Fill(kErrNotOrdinaryDirectoryFormat, {path.string()}));
}

core::Error EntryTaken() { return core::Error::New(Fill(kErrEntryTakenFormat, {kVirtualName})); }

// Creates the folder when missing (an existing one is fine), then requires a real folder.
core::Status EnsureOrdinaryDirectory(const fs::path& path) {
  // A new folder gets exactly kInstallFolderMode: every user who loads the library must reach it.
  auto made = platform::EnsureDirectory(path, kInstallFolderMode);
  // This one error is let through on purpose: OrdinaryDirectory then fails on the same path with a
  // message that names it.
  if (!made && !made.error().Is(platform::ErrNotOrdinaryDirectory())) return made;
  return OrdinaryDirectory(path);
}

// Returns one element in every successful case. An older entry owned by this program supplies the
// path first, and the current entry, if owned, replaces it. Reads only; no lock is taken.
core::Result<std::vector<Installation>> StatusOf(const InstallEnv& env,
                                                 std::span<const uint8_t> library) {
  auto folder = InstallationDirectory(env);
  if (!folder) return core::Fail(folder.error());
  auto older = VirtualKeyOwnership(env, kOlderEntryKey);
  if (!older) return core::Fail(older.error());
  Installation status;
  if (older->owned) status.Path = (*folder / kOlderLibraryName).string();
  auto entry = env.machine.registry.OpenKey(k64, kVirtualEntryKey, platform::kKeyRead);
  if (!entry) {
    if (entry.error().Is(platform::ErrNotFound())) return std::vector<Installation>{status};
    return core::Fail(entry.error());
  }
  // Somebody else's entry is not described: the status goes back with at most the older library's
  // path.
  if (!RegistryStringIs(*entry, kOwnerValue, kOwnerMarker))
    return std::vector<Installation>{status};
  const fs::path target = *folder / kVirtualLibraryName;
  status.Path = target.string();
  auto function_library = RegistryString(*entry, "FunctionLibrary");
  // An owned older entry alone makes this false, so that PrepareVirtual runs InstallVirtual, which
  // removes it. The file comparison stands last because it has to read the library.
  status.Installed = !older->owned && VirtualRegistrationComplete(*entry) && function_library &&
                     CleanPath(*function_library) == status.Path &&
                     VirtualDLLMatchesEmbedded(target, library);
  if (status.Installed) {
    // Checked after the bytes: by then the file is known to be a regular file, not a link.
    // Diagnostic software of every user loads it: only a library that root or this user put
    // into folders nobody else may change counts (j2534/trusted_file.h); another is repaired.
    auto arch = DLLArchitecture(target);
    status.Installed = arch && *arch == kArchX64 && j2534::TrustedPath(target.string()) &&
                       DiagnosticLogsReady(*folder, env.logs);
  }
  return std::vector<Installation>{status};
}

// Both checks that can refuse come before the first deletion. The key goes last because it holds
// the owner marker: if a step in between fails, the entry still counts as ours and the removal can
// be repeated.
core::Status RemoveVirtualRegistration(const InstallEnv& env, std::string_view key_path,
                                       const fs::path& library) {
  const bool program_entry = key_path == kVirtualEntryKey;
  if (auto st = CheckDLLTarget(library); !st) return st;
  if (program_entry) {
    if (auto st = CheckInstalledRegistryProfileRemoval(env); !st) return st;
  }
  if (auto st = platform::RemoveFile(library); !st) return st;
  if (program_entry) {
    // Has to run while the entry's key still exists, hence before DeleteVirtualKey.
    if (auto st = RestoreInstalledRegistryProfile(env, false); !st) return st;
  }
  // A key that is already gone is the wanted result, not an error.
  if (auto st = DeleteVirtualKey(env, key_path); !st && !st.error().Is(platform::ErrNotFound()))
    return st;
  return core::Ok();
}

}  // namespace

// One lasting object, so callers can recognise the case with Is() instead of comparing texts.
const core::Error& ErrAdminRequired() {
  static const core::Error& kErr = core::Lasting(core::Error::New(std::string(kErrAdminRequired)));
  return kErr;
}

const core::Error& ErrRegistrationBusy() {
  static const core::Error& kErr =
      core::Lasting(core::Error::New(std::string(kErrRegistrationBusy)));
  return kErr;
}

core::Json ToJson(const Installation& installation) {
  core::Json out = core::Json::object();
  out["architecture"] = installation.Architecture;
  out["installed"] = installation.Installed;
  out["path"] = installation.Path;
  return out;
}

// Keeps "the check itself failed" apart from "not allowed"; only the latter is ErrAdminRequired,
// which PrepareVirtual and PrepareX86Host handle without failing outright. A function set in env
// replaces the default check.
core::Status RequireAdmin(const InstallEnv& env) {
  auto may = env.may_change_machine ? env.may_change_machine() : DefaultMayChangeMachine(env);
  if (!may) return core::Fail(may.error());
  if (!*may) return core::Fail(ErrAdminRequired());
  return core::Ok();
}

// The returned object holds the mutex, so the caller must keep it alive until its last change.
// TryLock does not wait: a second caller gets ErrRegistrationBusy.
core::Result<RegistrationChange> BeginRegistrationChange(const InstallEnv& env) {
  if (auto st = RequireAdmin(env); !st) return core::Fail(st.error());
  auto mutex = platform::NamedMutex::TryLock(kRegistrationMutexName, env.mutexes);
  if (!mutex) {
    // A mutex this process may not open is reported as busy too, so callers have one error to
    // handle for both.
    const int err = platform::ErrnoOf(mutex.error());
    if (mutex.error().Is(platform::ErrMutexBusy()) || err == EACCES || err == EPERM)
      return core::Fail(ErrRegistrationBusy());
    return core::Fail(mutex.error());
  }
  return RegistrationChange(std::move(*mutex));
}

// A relative base is refused, as the result would depend on the current folder. The path is
// cleaned because StatusOf compares it as text with the cleaned FunctionLibrary value.
core::Result<fs::path> InstallationDirectory(const InstallEnv& env) {
  if (!env.movra_dir.is_absolute()) return core::Fail(std::string(kErrProgramFilesInvalid));
  return fs::path(CleanPath((env.movra_dir / kInstallFolderName).string()));
}

core::Result<fs::path> VirtualLibraryPath(const InstallEnv& env) {
  auto folder = InstallationDirectory(env);
  if (!folder) return folder;
  return *folder / kVirtualLibraryName;
}

// A missing path fails as well; use EnsureOrdinaryDirectory where the folder may still have to be
// made.
core::Status OrdinaryDirectory(const fs::path& path) {
  auto kind = platform::KindOf(path);
  if (!kind) return core::Fail(kind.error());
  if (*kind != platform::FileKind::kDirectory) return core::Fail(NotOrdinaryDirectory(path));
  return core::Ok();
}

// A free name is fine, since there is nothing to lose. lstat does not follow links, so a link is
// refused even when it points to a regular file.
core::Status CheckDLLTarget(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return core::Ok();
    return core::Fail(platform::PathSysError("lstat", path, errno));
  }
  // A hard link would be replaced harmlessly by the rename, but its other name is not ours.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    return core::Fail(core::Error::New(Fill(kErrDLLTargetFormat, {path.string()})));
  return core::Ok();
}

// Gives three answers: no key, a key of ours, or a key that exists without the marker. A key that
// cannot be read is an error and never passes for a missing one, which would let an install go
// ahead.
core::Result<KeyOwnership> VirtualKeyOwnership(const InstallEnv& env, std::string_view key_path) {
  auto key = env.machine.registry.OpenKey(k64, key_path, platform::kKeyRead);
  if (!key) {
    if (key.error().Is(platform::ErrNotFound())) return KeyOwnership{};
    return core::Fail(key.error());
  }
  return KeyOwnership{RegistryStringIs(*key, kOwnerValue, kOwnerMarker), true};
}

// A new key gets all values. An existing one must carry the owner marker, and for the program's
// own entry only the library path is rewritten. With any option but kNonVolatile the key must be
// new.
core::Status WriteVirtualRegistrationWithOptions(const InstallEnv& env, std::string_view key_path,
                                                 std::string_view name, const fs::path& library,
                                                 KeyOptions options) {
  const auto& registry = env.machine.registry;
  constexpr uint32_t kAccess = platform::kKeyQueryValue | platform::kKeySetValue;
  if (options == KeyOptions::kVolatile) {
    // A volatile key can only have volatile subkeys: the PassThru key itself must persist.
    auto parent = registry.CreateKey(k64, kPassThru0404Key, platform::kKeyRead);
    if (!parent) return core::Fail(parent.error());
  }
  auto created = registry.CreateKey(k64, key_path, kAccess, options);
  if (!created) return core::Fail(created.error());
  const RegistryKey& key = created->key;
  const bool fresh = created->disposition == platform::Disposition::kCreatedNew;
  // Refuses even an entry of our own, because opening an existing key would not give it the
  // requested option.
  if (options != KeyOptions::kNonVolatile && !fresh)
    return core::Fail(std::string(kErrSessionEntryExists));
  if (!fresh && !RegistryStringIs(key, kOwnerValue, kOwnerMarker))
    return core::Fail(std::string(kErrKeyTaken));
  const bool program_entry = key_path == kVirtualEntryKey;
  // The remaining values are not reset to the defaults below; the installed profile is applied
  // again instead.
  if (!fresh && program_entry) {
    if (auto st = key.SetString("FunctionLibrary", library.string()); !st) return st;
    return RestoreInstalledRegistryProfile(env, true);
  }
  auto write_all = [&]() -> core::Status {
    // The marker is written first, so a key left half written is still recognised as ours and can
    // be repaired or removed.
    if (auto st = key.SetString(kOwnerValue, kOwnerMarker); !st) return st;
    if (auto st = key.SetString("Vendor", kVirtualName); !st) return st;
    if (auto st = key.SetString("Name", name); !st) return st;
    if (auto st = key.SetString("FunctionLibrary", library.string()); !st) return st;
    for (std::string_view protocol : kProtocolValues)
      if (auto st = key.SetDword(protocol, 1); !st) return st;
    if (program_entry) return key.SetDword(kDiCECompatibleValue, 0);
    return core::Ok();
  };
  auto written = write_all();
  // Undoes only a key made by this call; an entry that existed before is kept. The deletion's own
  // result is dropped so that the caller sees why the write failed.
  if (!written && fresh) (void)DeleteVirtualKey(env, key_path);
  return written;
}

core::Status DeleteVirtualKey(const InstallEnv& env, std::string_view key_path) {
  return env.machine.registry.DeleteKey(k64, key_path);
}

// A file that cannot be read counts as different, which leads to a repair and not to an error.
bool VirtualDLLMatchesEmbedded(const fs::path& path, std::span<const uint8_t> library) {
  auto same = platform::FileEquals(path, library);
  return same && *same;
}

// Compares with what write_all stores: both names and a 1 for each protocol. Owner,
// FunctionLibrary and kDiCECompatibleValue are not looked at, so callers check those themselves.
bool BaselineRegistrationComplete(const RegistryKey& key) {
  if (!RegistryStringIs(key, "Name", kVirtualName) ||
      !RegistryStringIs(key, "Vendor", kVirtualName))
    return false;
  for (std::string_view protocol : kProtocolValues) {
    // Type and length are tested on the raw value, so a string "1" or a value of another size does
    // not pass.
    auto value = key.GetValue(protocol);
    if (!value || value->type != platform::ValueType::kDword || value->data.size() != 4)
      return false;
    if (auto dword = key.GetDword(protocol); !dword || *dword != 1) return false;
  }
  return true;
}

core::Result<std::vector<Installation>> InstallStatus(const InstallEnv& env,
                                                      std::span<const uint8_t> library) {
  return StatusOf(env, library);
}

// The steps run from harmless to visible: refusals, folders, logs, staged file, rename, registry,
// older entry. An early failure leaves the installed library and its entry as they were.
core::Status InstallVirtual(const InstallEnv& env, std::span<const uint8_t> library) {
  if (library.empty()) return core::Fail(std::string(kErrEmptyDLL));
  auto change = BeginRegistrationChange(env);
  if (!change) return core::Fail(change.error());
  auto entry = VirtualKeyOwnership(env, kVirtualEntryKey);
  if (!entry) return core::Fail(entry.error());
  if (entry->exists && !entry->owned) return core::Fail(EntryTaken());
  auto older = VirtualKeyOwnership(env, kOlderEntryKey);
  if (!older) return core::Fail(older.error());
  auto folder = InstallationDirectory(env);
  if (!folder) return core::Fail(folder.error());
  for (const fs::path& dir : {folder->parent_path(), *folder})
    if (auto st = EnsureOrdinaryDirectory(dir); !st) return st;
  const fs::path target = *folder / kVirtualLibraryName;
  if (auto st = CheckDLLTarget(target); !st) return st;
  if (auto st = ProvisionDiagnosticLogs(*folder, env.logs); !st) return st;
  // Staged in the target's own folder so that Commit can rename within one file system.
  auto staged = platform::StagedFile::Create(*folder, kStagingPrefix, library, kLibraryMode);
  if (!staged) return core::Fail(Wrap(kErrStageDLLFormat, staged.error()));
  // Judged on the staged copy: a library of the wrong kind is turned down before it can replace a
  // working one.
  auto arch = DLLArchitecture(staged->Path());
  if (!arch || *arch != kArchX64) return core::Fail(std::string(kErrStagedDLLInvalid));
  if (auto st = staged->Commit(target); !st)
    return core::Fail(Wrap(kErrUpdateDLLFormat, st.error()));
  // Comes after the commit, so a new entry never names a library that is not there yet. If it
  // fails, the library stays and StatusOf reports it as not installed.
  if (auto st = WriteVirtualRegistrationWithOptions(env, kVirtualEntryKey, kVirtualName, target,
                                                    KeyOptions::kNonVolatile);
      !st)
    return core::Fail(Wrap(kErrRegisterFormat, st.error()));
  // Removed last, when the new entry already works. If this fails, the older entry stays owned and
  // the next PrepareVirtual tries again.
  if (older->owned)
    return RemoveVirtualRegistration(env, kOlderEntryKey, *folder / kOlderLibraryName);
  return core::Ok();
}

// May be repeated: with no entry left it succeeds without doing anything.
core::Status UninstallVirtual(const InstallEnv& env) {
  auto change = BeginRegistrationChange(env);
  if (!change) return core::Fail(change.error());
  auto entry = VirtualKeyOwnership(env, kVirtualEntryKey);
  if (!entry) return core::Fail(entry.error());
  auto older = VirtualKeyOwnership(env, kOlderEntryKey);
  if (!older) return core::Fail(older.error());
  // Nothing here is ours. A foreign current entry is an error, but if the older entry is owned the
  // code goes on, removes that one and leaves the foreign one untouched.
  if (!entry->owned && !older->owned) {
    if (entry->exists) return core::Fail(EntryTaken());
    return core::Ok();
  }
  auto folder = InstallationDirectory(env);
  if (!folder) return core::Fail(folder.error());
  // Registry entries can outlive the folder. With the folder missing its checks are skipped and
  // the keys are still removed.
  auto kind = platform::KindOf(*folder);
  if (!kind) return core::Fail(kind.error());
  const bool folder_exists = *kind != platform::FileKind::kMissing;
  if (folder_exists) {
    // The libraries are deleted by path, so a link in place of either folder would lead the
    // deletion elsewhere.
    for (const fs::path& dir : {folder->parent_path(), *folder})
      if (auto st = OrdinaryDirectory(dir); !st) return st;
  }
  if (older->owned) {
    if (auto st = RemoveVirtualRegistration(env, kOlderEntryKey, *folder / kOlderLibraryName); !st)
      return st;
  }
  if (entry->owned) {
    if (auto st = RemoveVirtualRegistration(env, kVirtualEntryKey, *folder / kVirtualLibraryName);
        !st)
      return st;
  }
  // Succeeds only when empty; the log files normally keep the folder.
  if (folder_exists) (void)::rmdir(folder->c_str());
  return core::Ok();
}

// Brings the installation into order where allowed and reports the result. Missing rights are not
// an error here: the caller gets a status that says "not installed". Other failures are passed on.
core::Result<std::vector<Installation>> PrepareVirtual(const InstallEnv& env,
                                                       std::span<const uint8_t> library) {
  auto refreshed = UpdateInstalledRegistryProfile(env, nullptr, true);
  const bool admin_missing = !refreshed && refreshed.error().Is(ErrAdminRequired());
  if (!refreshed && !admin_missing) return core::Fail(refreshed.error());
  auto status = InstallStatus(env, library);
  if (!status) return status;
  // The profile could not be refreshed, so even a matching library is reported as not installed.
  if (admin_missing) {
    for (Installation& i : *status) i.Installed = false;
    return status;
  }
  // The first element that is not installed triggers one full install, and the status is then read
  // afresh, since the one in hand describes the state before it.
  for (const Installation& i : *status) {
    if (i.Installed) continue;
    auto installed = InstallVirtual(env, library);
    if (!installed) {
      // The right can be refused here although the refresh did not ask for it; the status read
      // above is still true, as InstallVirtual checks the right before changing anything.
      if (installed.error().Is(ErrAdminRequired())) return status;
      return core::Fail(installed.error());
    }
    return InstallStatus(env, library);
  }
  return status;
}

}  // namespace movra::winbackend
