#include "j2534/winbackend/job.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "j2534/winbackend/message.h"
#include "platform/pidfd.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"

namespace movra::winbackend {
namespace {

std::string InvalidPID(int64_t pid) {
  std::string text(kErrInvalidHostPIDFormat);
  text.replace(text.find("%d"), 2, std::to_string(pid));
  return text;
}

struct Job {
  Job(pid_t p, platform::UniqueFd fd) : pid(p), pidfd(std::move(fd)) {}
  std::mutex mu;
  const pid_t pid;
  platform::UniqueFd pidfd;  // guarded by mu; reset once the job is closed

  void Close() {
    std::lock_guard lock(mu);
    if (!pidfd) return;
    ::kill(-pid, SIGKILL);
    // The leader too, should it have left its group.
    ::pidfd_send_signal(pidfd.Get(), SIGKILL, nullptr, 0);
    pidfd.Reset();
  }
};

}  // namespace

core::Result<JobCloser> TrackHost(int64_t pid) {
  if (pid < 1 || pid > int64_t{std::numeric_limits<uint32_t>::max()})
    return core::Fail(InvalidPID(pid));
  if (pid > std::numeric_limits<pid_t>::max())
    return core::Fail(Wrap(kErrOpenHostProcessFormat, platform::SysError("pidfd_open", ESRCH)));
  platform::UniqueFd pidfd(static_cast<int>(::pidfd_open(static_cast<pid_t>(pid), 0)));
  if (!pidfd)
    return core::Fail(Wrap(kErrOpenHostProcessFormat, platform::SysError("pidfd_open", errno)));
  const pid_t group = ::getpgid(static_cast<pid_t>(pid));
  if (group < 0)
    return core::Fail(Wrap(kErrAssignHostProcessFormat, platform::SysError("getpgid", errno)));
  // Killing the group of a process that only belongs to someone else's would reach that group.
  if (group != pid || group == ::getpgrp()) {
    return core::Fail(Wrap(kErrAssignHostProcessFormat,
                           core::Error::New("process leads no process group of its own")));
  }
  auto job = std::make_shared<Job>(static_cast<pid_t>(pid), std::move(pidfd));
  return JobCloser([job] { job->Close(); });
}

}  // namespace movra::winbackend
