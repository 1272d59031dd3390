#include "usersecret/secret_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "core/encoding.h"
#include "core/files.h"
#include "core/random.h"

namespace movra::usersecret {
namespace {

namespace fs = std::filesystem;

// How long a creator or a reader waits for another creator writing in the same folder; a write
// of a few bytes and an fsync, even on slow media, ends well within it.
constexpr auto kCreationWait = std::chrono::seconds(10);
constexpr auto kLockPoll = std::chrono::milliseconds(5);

std::atomic<LinkCall> link_call{nullptr};

int Link(const char* existing, const char* created) {
  const LinkCall call = link_call.load(std::memory_order_acquire);
  return call != nullptr ? call(existing, created) : ::link(existing, created);
}

// "open /x/y: no such file or directory", the form core's file helpers use.
core::Error SysFail(std::string op, const fs::path& path, int err) {
  std::string reason = std::strerror(err);
  if (reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[0])) &&
      std::islower(static_cast<unsigned char>(reason[1])))
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string text = op + " " + path.string() + ": " + reason;
  return core::Error::Make(core::PathError{std::move(op), path.string(), err}, std::move(text));
}

core::Status WriteAll(int fd, std::span<const uint8_t> data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(SysFail("write", path, errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return core::Ok();
}

// Fills a file this process has just created.
core::Status FillNew(int fd, const fs::path& file, std::span<const uint8_t> data) {
  // Owner-only before the first byte lands, whatever the umask made of the open's mode.
  if (::fchmod(fd, 0600) != 0) return core::Fail(SysFail("chmod", file, errno));
  if (auto st = WriteAll(fd, data, file); !st) return st;
  if (::fsync(fd) != 0) return core::Fail(SysFail("fsync", file, errno));
  return core::Ok();
}

// An open folder whose flock goes when this does.
class FolderLock {
 public:
  explicit FolderLock(int fd) : fd_(fd) {}
  FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// Takes the flock `operation` (LOCK_EX or LOCK_SH) on dir, waiting at most kCreationWait.
core::Result<FolderLock> LockFolder(const fs::path& dir, int operation) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(SysFail("open", dir, errno));
  FolderLock lock(fd);
  const auto deadline = std::chrono::steady_clock::now() + kCreationWait;
  while (::flock(fd, operation | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline)
      return core::Fail(SysFail("lock", dir, err));
    std::this_thread::sleep_for(kLockPoll);
  }
  return lock;
}

fs::path FolderOf(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// Creates path in place, for a file system that refuses hard links: exclusively (whatever is at
// path, a link included, stays as it is), and written while this holds the folder's exclusive
// lock, so that a reader who finds the file unfinished can wait for it (AwaitCreation). A write
// that fails removes the file it made.
core::Result<bool> CreateInPlace(const fs::path& path, const fs::path& dir,
                                 std::span<const uint8_t> data) {
  auto lock = LockFolder(dir, LOCK_EX);
  if (!lock) return core::Fail(lock.error());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return core::Fail(SysFail("open", path, errno));
  }
  core::Status st = FillNew(fd, path, data);
  if (::close(fd) != 0 && st) st = core::Fail(SysFail("close", path, errno));
  if (!st) {
    ::unlink(path.c_str());
    return core::Fail(st.error());
  }
  return true;
}

core::Status FsyncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(SysFail("open", dir, errno));
  core::Status st = core::Ok();
  if (::fsync(fd) != 0) st = core::Fail(SysFail("fsync", dir, errno));
  ::close(fd);
  return st;
}

}  // namespace

core::Result<bool> CreateSecretFileOnce(const fs::path& path, std::span<const uint8_t> data,
                                        std::string_view temp_prefix) {
  const fs::path dir = FolderOf(path);

  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    std::array<uint8_t, 8> suffix;
    core::RandomBytes(suffix);
    tmp = dir / (std::string(temp_prefix) + core::HexEncode(suffix));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt == 9)) return core::Fail(SysFail("open", tmp, errno));
  }

  core::Status st = FillNew(fd, tmp, data);
  if (::close(fd) != 0 && st) st = core::Fail(SysFail("close", tmp, errno));
  core::Result<bool> result = true;
  bool in_place = false;
  if (!st) {
    result = core::Fail(st.error());
  } else if (Link(tmp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST)
      result = false;
    else
      in_place = true;  // the file system has no hard links (or refuses this one)
  }
  // The linked file keeps the data; the temporary name goes on every way out.
  ::unlink(tmp.c_str());
  if (in_place) result = CreateInPlace(path, dir, data);
  if (result && !*result) {
    // The file there may be one that a creator without hard links is still writing.
    if (auto waited = AwaitCreation(path); !waited) return core::Fail(waited.error());
  }
  if (result && *result) {
    if (auto synced = FsyncDir(dir); !synced) return core::Fail(synced.error());
  }
  return result;
}

namespace {

// One attempt of ReadSecretFile; false when the file is not of out.size() bytes.
core::Result<bool> ReadExactly(const fs::path& path, std::span<uint8_t> out) {
  auto refuse = [&](std::string_view what) {
    return core::Fail("secret file " + path.string() + ": " + std::string(what));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return core::Fail(SysFail("open", path, errno));
  struct stat st {};
  core::Result<bool> status = true;
  if (::fstat(fd, &st) != 0) {
    status = core::Fail(SysFail("stat", path, errno));
  } else if (!S_ISREG(st.st_mode)) {
    status = refuse("not a regular file");
  } else if (st.st_uid != ::geteuid()) {
    status = refuse("not owned by the current user");
  } else if ((st.st_mode & 077) != 0) {
    status = refuse("accessible to other users");
  } else if (st.st_size != static_cast<off_t>(out.size())) {
    status = false;
  } else {
    size_t done = 0;
    while (status && *status && done < out.size()) {
      ssize_t n = ::read(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        status = core::Fail(SysFail("read", path, errno));
      else if (n == 0)
        status = false;
      else
        done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return status;
}

}  // namespace

core::Status ReadSecretFile(const fs::path& path, std::span<uint8_t> out) {
  auto whole = ReadExactly(path, out);
  if (whole && !*whole) {
    // Perhaps a creator without hard links is still writing it: wait for that, then look again.
    // (When there is no waiting, the file is taken as it is: damaged.)
    if (AwaitCreation(path)) whole = ReadExactly(path, out);
  }
  if (!whole) return core::Fail(whole.error());
  if (!*whole) return core::Fail("secret file " + path.string() + ": damaged (wrong size)");
  return core::Ok();
}

core::Status AwaitCreation(const fs::path& path) {
  auto lock = LockFolder(FolderOf(path), LOCK_SH);
  if (!lock) return core::Fail(lock.error());
  return core::Ok();
}

void SetLinkCallForTesting(LinkCall call) { link_call.store(call, std::memory_order_release); }

int RefuseHardLinkForTesting(const char*, const char* created) {
  struct stat st {};
  errno = ::lstat(created, &st) == 0 ? EEXIST : EPERM;
  return -1;
}

}  // namespace movra::usersecret
