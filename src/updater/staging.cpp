// Staging files and private folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/random.h"
#include "launch/format.h"
#include "platform/secure_file.h"
#include "platform/sys_error.h"
#include "updater/updater.h"

namespace movra::updater {

namespace {

// The alphabet holds 32 characters, so each random pick adds exactly 5 bits to the name.
constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr size_t kRandomChars = 26;  // 130 bits

// The cause takes the place of %w, so a failed mkdir reads as the staging message followed by the
// system error.
core::Error StagingError(const core::Error& cause) { return launch::Wrapf(kErrStagingDir, cause); }

}  // namespace

core::Result<std::filesystem::path> NewPrivateDirectory(const std::filesystem::path& parent,
                                                        std::string_view prefix) {
  std::string name(prefix);
  for (size_t i = 0; i < kRandomChars; ++i)
    name += kNameAlphabet[core::RandomIntN(kNameAlphabet.size())];
  const std::filesystem::path dir = parent / name;
  // mkdir fails on anything already there, a planted link included; the mode is exact below
  // whatever the umask, and nobody else can enter the folder in between.
  if (::mkdir(dir.c_str(), 0700) != 0)
    return core::Fail(StagingError(platform::PathSysError("mkdir", dir, errno)));
  if (::chmod(dir.c_str(), 0700) != 0) {
    // The error is built before rmdir runs, because rmdir may overwrite errno.
    auto err = platform::PathSysError("chmod", dir, errno);
    ::rmdir(dir.c_str());
    return core::Fail(StagingError(err));
  }
  return dir;
}

// The folder comes first, so the file is created where only this user can enter. If the file
// cannot be created, the still empty folder is removed again, leaving nothing behind.
core::Result<Download> NewDownload(const Env& env) {
  auto dir = NewPrivateDirectory(env.download_root, kDownloadPrefix);
  if (!dir) return core::Fail(dir.error());
  const std::filesystem::path path = *dir / kDownloadName;
  auto file = platform::CreateNewFile(path, 0700);
  if (!file) {
    ::rmdir(dir->c_str());
    return core::Fail(file.error());
  }
  return Download{std::move(*file), path};
}

// The test is purely lexical and never touches the disk, so it also answers for paths that do not
// exist. A path holding ".." is refused, since it differs from its normal form.
bool IsDownloadPath(const std::filesystem::path& path, const Env& env) {
  if (env.download_root.empty() || !path.is_absolute() || path != path.lexically_normal())
    return false;
  std::filesystem::path root = env.download_root.lexically_normal();
  // A trailing slash leaves an empty last component: "/var/tmp/" becomes "/var/tmp" here, so it
  // can equal the parent computed below. The root "/" stays as it is.
  if (!root.has_filename() && root.has_parent_path() && root != root.root_path())
    root = root.parent_path();
  const std::filesystem::path folder = path.parent_path();
  return folder.parent_path() == root && folder.filename().string().starts_with(kDownloadPrefix) &&
         path.filename() == kDownloadName;
}

void RemoveDownload(const std::filesystem::path& path, const Env& env) {
  // This guard keeps the deletion to staging paths. The file goes before its folder because rmdir
  // removes only an empty one, so a folder with other content stays.
  if (!IsDownloadPath(path, env)) return;
  ::unlink(path.c_str());
  ::rmdir(path.parent_path().c_str());
}

}  // namespace movra::updater
