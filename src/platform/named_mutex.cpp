/*
 * Turns a mutex name into a file path, opens that file and holds an flock on its descriptor.
 * TryLock takes these steps in order and moves the descriptor into the value it returns, so a
 * failure on the way closes it. Lock repeats TryLock while the answer is busy and passes on other
 * errors at once.
 */
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/core.h>

#include "platform/membership.h"
#include "platform/sys_error.h"

namespace movra::platform {
namespace {

namespace fs = std::filesystem;

// With ".lock" added the file name has at most 205 bytes, within the 255 that common Linux file
// systems allow.
constexpr size_t kMaxNameBytes = 200;
constexpr mode_t kLockFileMode = 0660;
constexpr std::string_view kGlobalPrefix = "Global\\";

// Without a slash the name cannot leave the run folder, and the leading-dot rule also refuses
// "..". A NUL byte is refused too; it would cut the path short at open.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

// Opens (creating when missing) the lock file without following a link.
core::Result<UniqueFd> OpenLockFile(const fs::path& path) {
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  // Exclusive creation shows whether this call made the file. Only the creator sets the mode,
  // since another member of the group may not chmod it. An existing link also gives EEXIST, and
  // the second open then refuses it.
  UniqueFd fd(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, kLockFileMode));
  if (fd) {
    // Exactly 0660 whatever the umask, so the group can open it later.
    if (::fchmod(fd.Get(), kLockFileMode) != 0)
      return core::Fail(PathSysError("chmod", path, errno));
  } else if (errno == EEXIST) {
    fd.Reset(::open(path.c_str(), kFlags));
  }
  if (!fd) {
    // Saved at once, before later calls can change errno. A failure of either open ends up here.
    const int err = errno;
    const core::Error failed = PathSysError("open", path, err);
    if (auto outsider = NotGroupMember(path, err, failed)) return core::Fail(*outsider);
    return core::Fail(failed);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return core::Fail(PathSysError("stat", path, errno));
  // O_RDWR already fails on a folder, but a FIFO or a device can get this far.
  if (!S_ISREG(st.st_mode)) {
    return core::Fail(
        core::Error::New(fmt::format("open {}: lock file is not a regular file", path.string())));
  }
  return fd;
}

}  // namespace

const core::Error& ErrMutexBusy() {
  static const core::Error& kErr =
      core::Lasting(core::Error::New("named mutex is held by another owner"));
  return kErr;
}

const core::Error& ErrInvalidMutexName() {
  static const core::Error& kErr = core::Lasting(core::Error::New("invalid named mutex name"));
  return kErr;
}

core::Result<fs::path> NamedMutexPath(std::string_view name, const NamedMutexOptions& options) {
  std::string_view plain = name;
  // The prefix is removed once: "Global\" alone leaves an empty name, which is refused.
  if (plain.starts_with(kGlobalPrefix)) plain.remove_prefix(kGlobalPrefix.size());
  if (!ValidName(plain)) {
    return core::Fail(core::Error::WithCause(
        fmt::format("{} \"{}\"", ErrInvalidMutexName().Text(), name), ErrInvalidMutexName()));
  }
  // Added as text, because replacing the extension would turn "Device.04.04" into
  // "Device.04.lock".
  return options.run_root / (std::string(plain) + ".lock");
}

core::Result<NamedMutex> NamedMutex::TryLock(std::string_view name,
                                             const NamedMutexOptions& options) {
  auto path = NamedMutexPath(name, options);
  if (!path) return core::Fail(path.error());
  auto fd = OpenLockFile(*path);
  if (!fd) return core::Fail(fd.error());
  while (::flock(fd->Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      // Lock recognises this cause with Is() and tries again.
      return core::Fail(core::Error::WithCause(
          fmt::format("{}: {}", path->string(), ErrMutexBusy().Text()), ErrMutexBusy()));
    }
    return core::Fail(PathSysError("flock", *path, errno));
  }
  return NamedMutex(std::move(*fd), std::move(*path));
}

core::Result<NamedMutex> NamedMutex::Lock(const core::Context& ctx, std::string_view name,
                                          const NamedMutexOptions& options) {
  using std::chrono::milliseconds;
  milliseconds backoff(1);
  for (;;) {
    // Checked before the first attempt, so an ended context fails even when the lock is free.
    if (auto err = ctx.Err()) return core::Fail(*err);
    auto held = TryLock(name, options);
    // Waiting cures only a busy lock; an invalid name or a failed open is returned immediately.
    if (held || !held.error().Is(ErrMutexBusy())) return held;
    if (ctx.WaitFor(backoff)) return core::Fail(*ctx.Err());
    // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, as 64 is capped.
    backoff = std::min(backoff * 2, milliseconds(50));
  }
}

}  // namespace movra::platform
