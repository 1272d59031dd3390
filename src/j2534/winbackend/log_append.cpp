/*
 * Appends one record per call and keeps no state between calls. Both public functions share one
 * helper; its flag decides whether a missing file is created and its owner checked.
 */
#include "j2534/winbackend/log_append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace movra::winbackend {

namespace {

LogAppend Append(const char* path, std::string_view record, uint64_t limit, bool own) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a reader; it fails instead.
  const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (own ? O_CREAT : 0);
  const int fd = ::open(path, flags, 0600);
  if (fd < 0) return LogAppend::kFailed;
  LogAppend result = LogAppend::kWritten;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      (own && st.st_uid != ::geteuid())) {
    result = LogAppend::kFailed;
  } else if (record.size() > limit || static_cast<uint64_t>(st.st_size) > limit - record.size()) {
    // The subtraction cannot wrap, since the size test comes first: limit 8 and a 4-byte record
    // admit a file of up to 4 bytes.
    result = LogAppend::kFull;
  } else {
    ssize_t n;
    do {
      n = ::write(fd, record.data(), record.size());
    } while (n < 0 && errno == EINTR);
    // A short write leaves a partial record; the next one still starts on its own write.
    if (n != static_cast<ssize_t>(record.size())) result = LogAppend::kFailed;
  }
  ::close(fd);
  return result;
}

}  // namespace

LogAppend AppendDiagnosticLog(const char* path, std::string_view record, uint64_t limit) {
  return Append(path, record, limit, false);
}

LogAppend AppendOwnDiagnosticLog(const char* path, std::string_view record, uint64_t limit) {
  return Append(path, record, limit, true);
}

}  // namespace movra::winbackend
