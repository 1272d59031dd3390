#include "j2534/winbackend/log_append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace movra::winbackend {

LogAppend AppendDiagnosticLog(const char* path, std::string_view record, uint64_t limit) {
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return LogAppend::kFailed;
  LogAppend result = LogAppend::kWritten;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    result = LogAppend::kFailed;
  } else if (record.size() > limit || static_cast<uint64_t>(st.st_size) > limit - record.size()) {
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

}  // namespace movra::winbackend
