// Named mutexes shared by every process on the machine: the J2534 device mutex (one sharing run
// per PC), the registration mutex (one change of the J2534 registry state at a time) and the TAP
// set-up mutex.
//
// A named mutex is an flock(2) lock on "<run root>/<name>.lock". The file is created on first use
// (mode 0660, so every member of the run folder's group can take the lock; never removed, because
// removing a lock file lets two processes hold "the same" lock on two different files). It is
// opened with O_NOFOLLOW and must be a regular file, so a link planted in the run folder cannot
// make the program open something else. The kernel drops the lock when the holder closes it or
// dies in any way.
//
// Each NamedMutex value is its own open file, so two holders in one process exclude each other
// just like two processes do. The Windows form's "Global\" prefix is accepted and ignored: the
// run folder is machine-wide. Other names must be plain file names: letters, digits and ".-_",
// at most 200 bytes, not starting with a dot.
//
// Thread safety: the functions may be called from any thread; one NamedMutex value is owned by
// one thread at a time (move it to hand it over).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "platform/unique_fd.h"

namespace movra::platform {

struct NamedMutexOptions {
  std::filesystem::path run_root = "/run/movra";
};

// Matched with Is(): the lock is held by someone else (TryLock).
const core::Error& ErrMutexBusy();
// Matched with Is(): a name breaking the rules above.
const core::Error& ErrInvalidMutexName();

class NamedMutex {
 public:
  // Takes the lock if it is free; ErrMutexBusy when another holder has it. Does not wait.
  static core::Result<NamedMutex> TryLock(std::string_view name, const NamedMutexOptions& options);
  // Waits until the lock is free and takes it; the context's error when it ends first. The wait
  // polls (1 ms growing to 50 ms), since flock cannot be woken by a context.
  static core::Result<NamedMutex> Lock(const core::Context& ctx, std::string_view name,
                                       const NamedMutexOptions& options);

  NamedMutex(NamedMutex&&) noexcept = default;
  NamedMutex& operator=(NamedMutex&&) noexcept = default;
  ~NamedMutex() = default;  // closing the file releases the lock

  // Releases the lock; later calls do nothing.
  void Unlock() { fd_.Reset(); }
  bool Held() const { return fd_.Valid(); }
  const std::filesystem::path& Path() const { return path_; }

 private:
  NamedMutex(UniqueFd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

// The lock file of `name` under the options' run root, or ErrInvalidMutexName.
core::Result<std::filesystem::path> NamedMutexPath(std::string_view name,
                                                   const NamedMutexOptions& options);

}  // namespace movra::platform
