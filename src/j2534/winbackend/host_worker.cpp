#include "j2534/winbackend/host_worker.h"

#include <sys/stat.h>

#include <mutex>

#include "j2534/trusted_file.h"
#include "j2534/winbackend/elf.h"
#include "j2534/winbackend/message.h"
#include "platform/secure_file.h"

namespace movra::winbackend {
namespace {

namespace fs = std::filesystem;

// Serialises stagings in this process (other processes see the rename's result whole).
std::mutex& StagingLock() {
  static std::mutex mu;
  return mu;
}

bool IsI386Executable(const ElfInfo& info) {
  if (info.is_64 || !info.little_endian || info.machine != kElfMachine386) return false;
  return info.type == kElfTypeExec || (info.type == kElfTypeDyn && !info.IsSharedLibrary());
}

core::Status EnsureFolder(const fs::path& path) {
  auto made = platform::EnsureDirectory(path, kInstallFolderMode);
  if (!made && !made.error().Is(platform::ErrNotOrdinaryDirectory())) return made;
  return OrdinaryDirectory(path);
}

// Whether the regular file at target can serve as it is: the image's bytes, with the mode the
// staging gives, and put there by root or this user into folders nobody else may change (the
// rule the host's start checks again, j2534/trusted_file.h). Anything else is staged anew.
bool Reusable(const fs::path& target, std::span<const uint8_t> image) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & 07777) != kX86HostMode || (st.st_uid != 0 && st.st_uid != ::geteuid()))
    return false;
  if (!j2534::TrustedPath(target.string())) return false;
  auto same = platform::FileEquals(target, image);
  return same && *same;
}

}  // namespace

core::Result<fs::path> PrepareX86Host(const InstallEnv& env, std::span<const uint8_t> image) {
  if (image.empty()) return core::Fail(std::string(kErrX86HostMissing));
  auto info = ParseElfBytes(image);
  if (!info) return core::Fail(Wrap(kErrX86HostInvalidFormat, info.error()));
  if (!IsI386Executable(*info)) return core::Fail(std::string(kErrX86HostWrongType));
  if (auto st = RequireAdmin(env); !st) {
    // Reading changes no machine state: a host the administrator staged serves everyone.
    if (st.error().Is(ErrAdminRequired())) {
      if (auto folder = InstallationDirectory(env);
          folder && Reusable(*folder / kX86HostName, image))
        return *folder / kX86HostName;
    }
    return core::Fail(st.error());
  }

  std::lock_guard staging(StagingLock());
  auto folder = InstallationDirectory(env);
  if (!folder) return core::Fail(folder.error());
  for (const fs::path& dir : {folder->parent_path(), *folder})
    if (auto st = EnsureFolder(dir); !st) return core::Fail(st.error());
  const fs::path target = *folder / kX86HostName;
  auto kind = platform::KindOf(target);
  if (!kind) return core::Fail(kind.error());
  if (*kind != platform::FileKind::kMissing) {
    if (*kind != platform::FileKind::kRegular)
      return core::Fail(Fill(kErrX86HostTargetFormat, {target.string()}));
    // A file that cannot be read is simply staged anew.
    if (Reusable(target, image)) return target;
  }
  auto staged = platform::StagedFile::Create(*folder, kStagingPrefix, image, kX86HostMode);
  if (!staged) return core::Fail(Wrap(kErrX86HostStageFormat, staged.error()));
  if (auto st = staged->Commit(target); !st)
    return core::Fail(Wrap(kErrX86HostInstallFormat, st.error()));
  return target;
}

}  // namespace movra::winbackend
