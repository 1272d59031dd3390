// Test fixture: an InstallEnv on temporary roots (registry, run folder, movra folder), and the
// clean-up that append-only log files need (they cannot be removed until the attribute is off).
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "j2534/winbackend/elf_fixture.h"
#include "j2534/winbackend/install.h"

namespace movra::winbackend::fixture {

// Clears the append-only and immutable attributes of one regular file (not through a link).
inline void ClearAttributes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL))) {
    flags &= ~(FS_APPEND_FL | FS_IMMUTABLE_FL);
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  ::close(fd);
}

// Clears those attributes on root and everything below it, then removes it.
inline void RemoveTree(const std::filesystem::path& root) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(root, ec)))
    ClearAttributes(root);
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->symlink_status(ec).type() == std::filesystem::file_type::regular)
      ClearAttributes(it->path());
  std::filesystem::remove_all(root, ec);
}

// Whether the file system under path offers the append-only attribute to this process.
inline bool AppendOnlyOffered(const std::filesystem::path& dir) {
  const auto probe = dir / ".append-probe";
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags |= FS_APPEND_FL;
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    flags &= ~FS_APPEND_FL;
    if (ok) ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return ok;
}

inline std::vector<uint8_t> Library(const ElfShape& shape = Lib64()) { return BuildElf(shape); }

class TempMachine {
 public:
  TempMachine() {
    char tmpl[] = "/tmp/movra-install-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    std::filesystem::create_directories(root_ / "run");
    env_.machine.registry =
        platform::Registry({root_ / "registry", root_ / "run/registry", "boot"});
    env_.movra_dir = root_ / "movra";
    env_.mutexes.run_root = root_ / "run";
    env_.may_change_machine = [this]() -> core::Result<bool> { return admin_; };
  }
  ~TempMachine() { RemoveTree(root_); }
  TempMachine(const TempMachine&) = delete;
  TempMachine& operator=(const TempMachine&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path folder() const { return root_ / "movra" / "J2534"; }
  std::filesystem::path library() const { return folder() / "Movra.so"; }
  InstallEnv& env() { return env_; }
  void set_admin(bool admin) { admin_ = admin; }

 private:
  std::filesystem::path root_;
  InstallEnv env_;
  bool admin_ = true;
};

}  // namespace movra::winbackend::fixture
