/*
 * Creates, opens, checks and replaces files through POSIX calls, turning failures into a
 * core::Error that carries the errno or wraps a refusal sentinel. New content goes through
 * StagedFile: Create fills and syncs a temporary file by way of CreateNewFile and WriteAll, then
 * Commit or Link gives it its final name and syncs the folder. The checks that take a descriptor
 * inspect the file already open, so callers open first and check afterwards. A StagedFile's state
 * is its temporary path; while that is not empty, the destructor still has a name to unlink.
 */
#include "platform/secure_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/core.h>

#include "core/files.h"
#include "core/random.h"
#include "platform/sys_error.h"

namespace movra::platform {
namespace {

namespace fs = std::filesystem;

// Keeps the sentinel as the cause, so Is() still matches although the text now starts with the
// path.
core::Error Refusal(const core::Error& sentinel, const fs::path& path) {
  return core::Error::WithCause(fmt::format("{}: {}", path.string(), sentinel.Text()), sentinel);
}

// write may accept only part of the data, so the span shrinks by the count written until it is
// empty. Empty data makes no call at all.
core::Status WriteAll(int fd, std::span<const uint8_t> data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(PathSysError("write", path, errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return core::Ok();
}

// Syncing a file does not make its directory entry durable, so a new name needs this separate
// fsync on the folder.
core::Status FsyncFolder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return core::Fail(PathSysError("open", folder, errno));
  if (::fsync(fd.Get()) != 0) return core::Fail(PathSysError("fsync", folder, errno));
  return core::Ok();
}

// A bare name such as "Movra.so" has an empty parent, which open would reject; "." stands for the
// current folder.
fs::path FolderOf(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

}  // namespace

// The function-local static is initialised once, even when first calls race, so callers can keep
// the reference.
const core::Error& ErrNotRegularFile() {
  static const core::Error& kErr = core::Lasting(core::Error::New("not a regular file"));
  return kErr;
}
const core::Error& ErrNotOrdinaryDirectory() {
  static const core::Error& kErr = core::Lasting(core::Error::New("not an ordinary directory"));
  return kErr;
}
const core::Error& ErrMultipleLinks() {
  static const core::Error& kErr = core::Lasting(core::Error::New("file has more than one link"));
  return kErr;
}
const core::Error& ErrWrongOwner() {
  static const core::Error& kErr = core::Lasting(core::Error::New("file belongs to another user"));
  return kErr;
}
const core::Error& ErrUnsafeMode() {
  static const core::Error& kErr =
      core::Lasting(core::Error::New("file mode allows more than permitted"));
  return kErr;
}

core::Result<FileKind> KindOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as missing; other failures, such as a denied search in a parent folder,
    // stay errors.
    if (errno == ENOENT) return FileKind::kMissing;
    return core::Fail(PathSysError("lstat", path, errno));
  }
  if (S_ISREG(st.st_mode)) return FileKind::kRegular;
  if (S_ISDIR(st.st_mode)) return FileKind::kDirectory;
  if (S_ISLNK(st.st_mode)) return FileKind::kSymlink;
  return FileKind::kOther;
}

core::Status RequireOrdinaryDirectory(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return core::Fail(PathSysError("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return core::Fail(Refusal(ErrNotOrdinaryDirectory(), path));
  return core::Ok();
}

core::Status EnsureDirectory(const fs::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) {
    // mkdir applied the umask; set the mode asked for, on the folder just made (not a link).
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return core::Fail(PathSysError("open", path, errno));
    if (::fchmod(fd.Get(), mode) != 0) return core::Fail(PathSysError("chmod", path, errno));
  } else if (errno != EEXIST) {
    return core::Fail(PathSysError("mkdir", path, errno));
  }
  // Needed after EEXIST too, since mkdir reports that for a file or link as well as for a folder.
  return RequireOrdinaryDirectory(path);
}

core::Result<UniqueFd> OpenNoFollow(const fs::path& path, int flags, mode_t mode) {
  // O_NONBLOCK stays set on the returned descriptor. It also makes a write-only open of a FIFO
  // without a reader fail with ENXIO instead of waiting.
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (!fd) return core::Fail(PathSysError("open", path, errno));
  return fd;
}

core::Result<UniqueFd> CreateNewFile(const fs::path& path, mode_t mode) {
  auto fd = OpenNoFollow(path, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!fd) return fd;
  // open masks the mode with the umask: 0644 under umask 077 gives 0600, and fchmod restores 0644.
  if (::fchmod(fd->Get(), mode) != 0) {
    // Saved first because unlink may overwrite errno.
    const int err = errno;
    ::unlink(path.c_str());
    return core::Fail(PathSysError("chmod", path, err));
  }
  return fd;
}

core::Status RequireSingleLinkFile(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::Fail(PathSysError("stat", path, errno));
  // Type comes before link count, since folders often have several links and would otherwise get
  // the wrong refusal.
  if (!S_ISREG(st.st_mode)) return core::Fail(Refusal(ErrNotRegularFile(), path));
  if (st.st_nlink != 1) return core::Fail(Refusal(ErrMultipleLinks(), path));
  return core::Ok();
}

core::Status RequireOwnerAndMode(int fd, uid_t owner, mode_t forbidden, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::Fail(PathSysError("stat", path, errno));
  if (st.st_uid != owner) {
    return core::Fail(core::Error::WithCause(
        fmt::format("{}: owned by uid {}, not {}", path.string(), st.st_uid, owner),
        ErrWrongOwner()));
  }
  // One shared bit is enough to refuse: 0664 & 022 is 020, while 0644 & 022 is 0. The message
  // masks with 07777 to drop the file type bits.
  if ((st.st_mode & forbidden) != 0) {
    return core::Fail(
        core::Error::WithCause(fmt::format("{}: mode {:04o} allows more than permitted",
                                           path.string(), st.st_mode & 07777),
                               ErrUnsafeMode()));
  }
  return core::Ok();
}

core::Result<bool> FileEquals(const fs::path& path, std::span<const uint8_t> data) {
  auto fd = OpenNoFollow(path, O_RDONLY);
  if (!fd) {
    if (core::IsNotExist(fd.error())) return false;
    // O_NOFOLLOW reports a final link as ELOOP; it becomes the same refusal that folders and FIFOs
    // get from the fstat check below.
    if (ErrnoOf(fd.error()) == ELOOP) return core::Fail(Refusal(ErrNotRegularFile(), path));
    return core::Fail(fd.error());
  }
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return core::Fail(PathSysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return core::Fail(Refusal(ErrNotRegularFile(), path));
  // A size mismatch settles the answer without reading any content.
  if (static_cast<uint64_t>(st.st_size) != data.size()) return false;
  // One byte more than expected tells a file that grew since the stat.
  std::vector<uint8_t> buf(data.size() + 1);
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd->Get(), buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(PathSysError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // The count is tested first, so a file that shrank or grew during the read is unequal. Empty
  // data equals an empty file: got is 0 and nothing is compared.
  return got == data.size() && std::equal(data.begin(), data.end(), buf.begin());
}

core::Status RemoveFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return core::Fail(PathSysError("remove", path, errno));
  return core::Ok();
}

core::Result<StagedFile> StagedFile::Create(const fs::path& folder, std::string_view prefix,
                                            std::span<const uint8_t> data, mode_t mode) {
  // A name that is taken (by a file or a planted link) is simply skipped.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path path = folder / fmt::format("{}{:016x}", prefix, core::RandomUint64());
    auto fd = CreateNewFile(path, mode);
    if (!fd) {
      // Only a taken name earns another random one; other errors would recur, so they return at
      // once.
      if (ErrnoOf(fd.error()) == EEXIST) continue;
      return core::Fail(fd.error());
    }
    StagedFile staged(path);  // removes the file on every failure below
    if (auto st = WriteAll(fd->Get(), data, path); !st) return core::Fail(st.error());
    // The content must reach the disk before any rename, or a crash could leave the final name on
    // an incomplete file.
    if (::fsync(fd->Get()) != 0) return core::Fail(PathSysError("fsync", path, errno));
    // Release gives up the descriptor so that close runs here and its error is reported.
    if (::close(fd->Release()) != 0) return core::Fail(PathSysError("close", path, errno));
    return staged;
  }
  return core::Fail(PathSysError("create", folder / fmt::format("{}*", prefix), EEXIST));
}

StagedFile::StagedFile(StagedFile&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from path has an unspecified value; clearing it keeps the old object from unlinking
  // the new owner's file.
  other.path_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is dropped before the other one is taken over, or its temporary name
    // would be left behind.
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

StagedFile::~StagedFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

// Target must be on the same file system as the staged file, as rename cannot cross one. A failed
// rename keeps path_, so the destructor still cleans up.
core::Status StagedFile::Commit(const fs::path& target) {
  if (path_.empty()) return core::Fail(PathSysError("rename", target, ENOENT));
  if (::rename(path_.c_str(), target.c_str()) != 0)
    return core::Fail(PathSysError("rename", target, errno));
  // Cleared before the folder sync: the old name is gone even if that sync fails, and target then
  // stays in place.
  path_.clear();
  return FsyncFolder(FolderOf(target));
}

core::Status StagedFile::Link(const fs::path& target) const {
  if (path_.empty()) return core::Fail(PathSysError("link", target, ENOENT));
  if (::link(path_.c_str(), target.c_str()) != 0)
    return core::Fail(PathSysError("link", target, errno));
  return FsyncFolder(FolderOf(target));
}

}  // namespace movra::platform
