#include "j2534/winbackend/passthru_logs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/files.h"
#include "j2534/winbackend/message.h"
#include "platform/secure_file.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"

namespace movra::winbackend {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

// The owner and mode a log file must have.
struct WantedLog {
  uid_t owner;
  mode_t mode;
};

WantedLog Wanted(const DiagnosticLogPolicy& policy) {
  // Root's whoever asks: a user's process checks the installation root made for it.
  return WantedLog{policy.owner.value_or(0), kLogMode};
}

// The file's attribute flags; nullopt when its file system has no such attributes.
core::Result<std::optional<int>> AttributeFlags(int fd, const fs::path& path) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) return std::optional<int>(flags);
  if (errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)
    return std::optional<int>();
  return core::Fail(platform::PathSysError("get attributes of", path, errno));
}

core::Status SetAttributeFlags(int fd, int flags, const fs::path& path) {
  if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
    return core::Fail(platform::PathSysError("set attributes of", path, errno));
  return core::Ok();
}

struct SecurityState {
  bool mode_right = false;    // owner, group and mode
  bool append_right = false;  // append-only, where the file system offers it
  std::optional<int> flags;
};

core::Result<SecurityState> LogSecurityState(int fd, const WantedLog& want, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::Fail(platform::PathSysError("stat", path, errno));
  SecurityState s;
  s.mode_right = st.st_uid == want.owner && (st.st_mode & 07777) == want.mode;
  auto flags = AttributeFlags(fd, path);
  if (!flags) return core::Fail(flags.error());
  s.flags = *flags;
  s.append_right = !s.flags || (*s.flags & FS_APPEND_FL) != 0;
  return s;
}

core::Error NotSingleFile(const fs::path& path) {
  return core::Error::New(Fill(kErrLogNotSingleFileFormat, {path.string()}));
}

// Opens an existing log without following a link and checks it is a regular single-link file.
// ENOENT comes back as the open error; every refusal as kErrLogNotSingleFileFormat.
core::Result<UniqueFd> OpenDiagnosticLog(const fs::path& path) {
  auto fd = platform::OpenNoFollow(path, O_RDONLY);
  if (!fd) {
    if (platform::ErrnoOf(fd.error()) == ELOOP) return core::Fail(NotSingleFile(path));
    return fd;
  }
  if (!platform::RequireSingleLinkFile(fd->Get(), path)) return core::Fail(NotSingleFile(path));
  return fd;
}

// Creates a missing log with its wanted mode; a file that appeared meanwhile is opened instead.
core::Result<UniqueFd> OpenOrCreateDiagnosticLog(const fs::path& path, const WantedLog& want) {
  auto fd = OpenDiagnosticLog(path);
  if (fd || !core::IsNotExist(fd.error())) return fd;
  auto created = platform::CreateNewFile(path, want.mode);
  if (!created) {
    if (platform::ErrnoOf(created.error()) == EEXIST) return OpenDiagnosticLog(path);
    return created;
  }
  created->Reset();  // the write descriptor is not needed; reopen read-only with the checks
  return OpenDiagnosticLog(path);
}

bool DiagnosticLogReady(const fs::path& path, const WantedLog& want) {
  auto fd = OpenDiagnosticLog(path);
  if (!fd) return false;
  auto state = LogSecurityState(fd->Get(), want, path);
  return state && state->mode_right && state->append_right;
}

core::Status ApplyLogSecurity(int fd, const WantedLog& want, const SecurityState& state,
                              const fs::path& path) {
  // The append-only attribute also blocks owner and mode changes: lift it first.
  if (state.flags && (*state.flags & FS_APPEND_FL) != 0 && !state.mode_right) {
    if (auto st = SetAttributeFlags(fd, *state.flags & ~FS_APPEND_FL, path); !st) return st;
  }
  if (!state.mode_right) {
    if (::fchown(fd, want.owner, static_cast<gid_t>(-1)) != 0)
      return core::Fail(platform::PathSysError("chown", path, errno));
    if (::fchmod(fd, want.mode) != 0)
      return core::Fail(platform::PathSysError("chmod", path, errno));
  }
  if (state.flags) return SetAttributeFlags(fd, *state.flags | FS_APPEND_FL, path);
  return core::Ok();
}

core::Status ProvisionDiagnosticLog(const fs::path& path, const WantedLog& want) {
  auto fd = OpenOrCreateDiagnosticLog(path, want);
  if (!fd) return core::Fail(fd.error());
  auto state = LogSecurityState(fd->Get(), want, path);
  if (!state) return core::Fail(state.error());
  if (state->mode_right && state->append_right) return core::Ok();
  if (auto st = ApplyLogSecurity(fd->Get(), want, *state, path); !st)
    return core::Fail(Wrap(kErrSetLogPermissionsFormat, st.error()));
  auto again = LogSecurityState(fd->Get(), want, path);
  if (!again || !again->mode_right || !again->append_right)
    return core::Fail(std::string(kErrLogPermissionsUnverified));
  return core::Ok();
}

}  // namespace

core::Status ProvisionDiagnosticLogs(const fs::path& folder, const DiagnosticLogPolicy& policy) {
  const WantedLog want = Wanted(policy);
  // Provisioners of one folder (threads or processes) take turns on a lock of the folder itself:
  // one that read a file's state before another made it append-only would fail to change its
  // owner or mode, and a creator whose mode change failed would remove the other's file. A folder
  // that cannot be opened is left to the file steps to report.
  auto folder_fd = platform::OpenNoFollow(folder, O_RDONLY | O_DIRECTORY);
  if (folder_fd) {
    while (::flock(folder_fd->Get(), LOCK_EX) != 0) {
      if (errno != EINTR) return core::Fail(platform::PathSysError("lock", folder, errno));
    }
  }
  for (std::string_view name : {kErrorsLogName, kCallsLogName}) {
    if (auto st = ProvisionDiagnosticLog(folder / name, want); !st)
      return core::Fail(Wrap(kErrPrepareLogFormat, {name}, st.error()));
  }
  return core::Ok();
}

bool DiagnosticLogsReady(const fs::path& folder, const DiagnosticLogPolicy& policy) {
  const WantedLog want = Wanted(policy);
  for (std::string_view name : {kErrorsLogName, kCallsLogName})
    if (!DiagnosticLogReady(folder / name, want)) return false;
  return true;
}

}  // namespace movra::winbackend
