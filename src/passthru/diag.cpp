/*
 * Writes one line for each finished call to a pair of log files, and free-form lines to an
 * optional trace file. LogCall and Trace take the same path: save errno, ask LogPaths or TraceFile
 * where to write, format into a fixed buffer, then append. Each of these two path functions
 * decides once under its own mutex and keeps the answer, even a negative one. OwnFolder vets the
 * user's folder for both. Failures are dropped silently, so the calling program notices nothing.
 */
#include "passthru/diag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "j2534/passthru_api.h"
#include "j2534/winbackend/log_append.h"
#include "passthru/location.h"
#include "passthru/text.h"

namespace movra::passthru {

namespace {

// Keeps errno as the program left it across our file work.
class KeepErrno {
 public:
  // Must be the first local of a function: locals are destroyed in reverse order, so errno is put
  // back after strings and locks have been cleaned up.
  KeepErrno() : saved_(errno) {}
  ~KeepErrno() { errno = saved_; }

 private:
  int saved_;
};

struct Now {
  std::tm local{};
  unsigned milliseconds = 0;
};

Now LocalNow() {
  Now now;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t seconds = ts.tv_sec;
  localtime_r(&seconds, &now.local);
  // Cut, not rounded: 42999999 ns gives 42, so the value stays within 0 to 999 and fits three
  // digits.
  now.milliseconds = static_cast<unsigned>(ts.tv_nsec / 1000000);
  return now;
}

unsigned long ThreadId() { return static_cast<unsigned long>(syscall(SYS_gettid)); }

// ---- Logs ------------------------------------------------------------------------------------

std::mutex log_mu;
bool log_decided = false;
std::string calls_log, errors_log;  // empty: no logs in this process
bool own_logs = false;              // the logs are the user's own (else the installer's)

bool OwnFolder(const std::string& folder, bool create);

bool LogPaths(std::string& calls, std::string& errors, bool& own) {
  std::lock_guard lock(log_mu);
  if (!log_decided) {
    // Set before the attempt, so a failure is final too: later calls do not try again and both
    // paths stay empty.
    log_decided = true;
    std::optional<std::string> folder;
    if (geteuid() == 0) {
      // Root's processes write the installer's logs beside the library, which only root may
      // change.
      if (auto library = OwnLibraryPath()) folder = FolderOf(*library);
    } else if (auto user = UserTraceFolder(); user && OwnFolder(*user, true)) {
      // Every other user writes logs of their own, which no other user can change.
      folder = *user;
      own_logs = true;
    }
    if (folder) {
      if (folder->back() != '/') *folder += '/';
      calls_log = *folder + std::string(kCallsLogName);
      errors_log = *folder + std::string(kErrorsLogName);
    }
  }
  calls = calls_log;
  errors = errors_log;
  own = own_logs;
  return !calls.empty();
}

// ---- Trace -----------------------------------------------------------------------------------

std::mutex trace_mu;
bool trace_decided = false;
std::optional<std::string> trace_file;  // set when the trace is on

// The folder must be a real folder of this user that nobody else may write into. Made (0700,
// with its parents as needed) when missing.
bool OwnFolder(const std::string& folder, bool create) {
  // lstat does not follow a link, so a link in the folder's place fails S_ISDIR even when it
  // points to a good folder.
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT || !create) return false;
    // Makes each parent in turn: for /a/b the loop acts at the second slash, making /a, and at the
    // end of the string, making /a/b. EEXIST is accepted for any part; what then stands at the
    // full path is judged by the second lstat.
    for (size_t pos = 1; pos <= folder.size(); ++pos) {
      if (pos != folder.size() && folder[pos] != '/') continue;
      std::string part = folder.substr(0, pos);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    if (lstat(folder.c_str(), &st) != 0) return false;
  }
  // 022 covers the write bits of group and others: 0755 passes, 0775 does not.
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

bool MarkerPresent(const std::string& folder) {
  std::string marker = folder + "/" + std::string(kTraceMarkerName);
  struct stat st {};
  return lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

std::optional<std::string> TraceFile() {
  std::lock_guard lock(trace_mu);
  if (!trace_decided) {
    trace_decided = true;
    std::optional<std::string> folder = UserTraceFolder();
    if (folder) {
      const char* env = secure_getenv(std::string(kTraceVariable).c_str());
      bool by_variable = env != nullptr && std::strcmp(env, "1") == 0;
      // The variable may create the folder; the marker cannot, since it has to lie in a folder
      // that already exists.
      bool on = by_variable ? OwnFolder(*folder, true)
                            : OwnFolder(*folder, false) && MarkerPresent(*folder);
      if (on) {
        // The pid is read once, so a child forked after this point goes on writing to its parent's
        // file.
        char name[64];
        std::snprintf(name, sizeof name, "/Movra-J2534-%lu.log",
                      static_cast<unsigned long>(getpid()));
        trace_file = *folder + name;
      }
    }
  }
  return trace_file;
}

// Appends to the user's trace file: created 0600, never through a link, only a single-link
// regular file of this user.
void AppendTrace(const std::string& path, std::string_view line) {
  // O_NONBLOCK keeps the open from hanging on a FIFO under this name. The checks use fstat on the
  // open descriptor, so the file tested is the file written, whatever happens to the path
  // meanwhile.
  int fd =
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid()) {
    ssize_t n;
    do {
      n = write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
  }
  close(fd);
}

}  // namespace

std::string FormatLogLine(const std::tm& t, unsigned ms, unsigned long pid, unsigned long tid,
                          std::string_view export_name, uint32_t status,
                          std::string_view error_text) {
  char line[kMaxDiagLine + 1];
  const bool failed = status != 0;
  // %.*s takes the length from the view, which need not end in a zero byte. snprintf returns the
  // full length even when it cut the text, so a line too long is dropped whole: 383 bytes pass,
  // 384 do not.
  int n = std::snprintf(
      line, sizeof line,
      "%04u-%02u-%02u %02u:%02u:%02u.%03u pid=%lu tid=%lu %.*s "
      "status=0x%08lX%s%.*s\r\n",
      static_cast<unsigned>(t.tm_year + 1900), static_cast<unsigned>(t.tm_mon + 1),
      static_cast<unsigned>(t.tm_mday), static_cast<unsigned>(t.tm_hour),
      static_cast<unsigned>(t.tm_min), static_cast<unsigned>(t.tm_sec), ms, pid, tid,
      static_cast<int>(export_name.size()), export_name.data(), static_cast<unsigned long>(status),
      failed ? " error=" : "", failed ? static_cast<int>(error_text.size()) : 0, error_text.data());
  if (n < 0 || static_cast<size_t>(n) >= kMaxDiagLine) return {};
  return std::string(line, static_cast<size_t>(n));
}

std::string FormatTraceLine(const std::tm& t, unsigned ms, unsigned long tid,
                            std::string_view message) {
  char line[kMaxDiagLine + 1];
  int n =
      std::snprintf(line, sizeof line, "%04u-%02u-%02u %02u:%02u:%02u.%03u tid=%lu %.*s\r\n",
                    static_cast<unsigned>(t.tm_year + 1900), static_cast<unsigned>(t.tm_mon + 1),
                    static_cast<unsigned>(t.tm_mday), static_cast<unsigned>(t.tm_hour),
                    static_cast<unsigned>(t.tm_min), static_cast<unsigned>(t.tm_sec), ms, tid,
                    static_cast<int>(message.size()), message.data());
  // One more than FormatLogLine allows: exactly 384 bytes still fit the 385-byte buffer and are
  // kept.
  if (n < 0 || static_cast<size_t>(n) > kMaxDiagLine) return {};
  return std::string(line, static_cast<size_t>(n));
}

void LogCall(const char* export_name, uint32_t status) {
  KeepErrno keep;
  std::string calls, errors;
  bool own = false;
  if (!LogPaths(calls, errors, own)) return;
  // The text is that of the thread's latest call, so LogCall must run before another call on this
  // thread replaces it.
  std::string text = status != 0 ? LogText(ThreadError()) : std::string();
  Now now = LocalNow();
  std::string line =
      FormatLogLine(now.local, now.milliseconds, static_cast<unsigned long>(getpid()), ThreadId(),
                    export_name, status, text);
  if (line.empty()) return;
  const auto append = own ? winbackend::AppendOwnDiagnosticLog : winbackend::AppendDiagnosticLog;
  append(calls.c_str(), line, winbackend::kMaxDiagnosticLogBytes);
  // A read that finds nothing is routine for a program that polls, so it goes to the calls log
  // only.
  const bool empty_read =
      status == ERR_BUFFER_EMPTY && std::strcmp(export_name, "PassThruReadMsgs") == 0;
  if (status != 0 && !empty_read) append(errors.c_str(), line, winbackend::kMaxDiagnosticLogBytes);
}

bool TraceOn() {
  KeepErrno keep;
  return TraceFile().has_value();
}

void Trace(const char* format, ...) {
  KeepErrno keep;
  std::optional<std::string> file = TraceFile();
  if (!file) return;
  char message[kMaxDiagLine + 1];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) > kMaxDiagLine) return;
  Now now = LocalNow();
  std::string line = FormatTraceLine(now.local, now.milliseconds, ThreadId(), message);
  if (!line.empty()) AppendTrace(*file, line);
}

}  // namespace movra::passthru
