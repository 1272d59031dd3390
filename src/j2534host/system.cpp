#include "j2534host/system.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "j2534/wire.h"

namespace movra::j2534host {
namespace {

// The variable through which a parent hands its process descriptor (as platform/process.h names
// it).
constexpr const char* kParentPidfdEnv = "MOVRA_PARENT_PIDFD";

constexpr uint16_t kTypeDyn = 3;        // ET_DYN
constexpr uint16_t kMachine386 = 3;     // EM_386
constexpr uint16_t kMachineX8664 = 62;  // EM_X86_64

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Only the identification and the first header fields: the library has been checked to be a
// regular file that nobody else can change, and the loader refuses what is not a library.
std::expected<std::string, std::string> DllArchitecture(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected("open " + path + ": " + std::strerror(errno));
  uint8_t header[20] = {};
  size_t got = 0;
  while (got < sizeof header) {
    const ssize_t n = ::read(fd, header + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got < sizeof header) return std::unexpected(std::string("elf: file too short"));
  if (std::memcmp(header,
                  "\x7f"
                  "ELF",
                  4) != 0)
    return std::unexpected(std::string("elf: bad magic number"));
  if (header[4] != 1 && header[4] != 2) return std::unexpected(std::string("elf: unknown class"));
  if (header[5] != 1) return std::unexpected(std::string("elf: unknown data encoding"));
  const bool is_64 = header[4] == 2;
  if (Le16(header + 16) != kTypeDyn) return std::unexpected(std::string("PE 文件不是 DLL"));
  const uint16_t machine = Le16(header + 18);
  if (machine == kMachine386 && !is_64) return std::string("x86");
  if (machine == kMachineX8664 && is_64) return std::string("x64");
  char text[64];
  std::snprintf(text, sizeof text, "不受支持的 DLL 架构 0x%04x", machine);
  return std::unexpected(std::string(text));
}

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t ValidSequence(std::string_view s, size_t i) {
  for (size_t n = 1; n <= 4 && i + n <= s.size(); ++n)
    if (j2534::ValidUTF8(s.substr(i, n))) return n;
  return 0;
}

std::string SanitizeUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    if (const size_t n = ValidSequence(bytes, i)) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    // One U+FFFD for the longest prefix of a sequence that could still have become valid.
    size_t bad = 1;
    const auto lead = static_cast<uint8_t>(bytes[i]);
    const size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
    while (bad < want && i + bad < bytes.size() &&
           (static_cast<uint8_t>(bytes[i + bad]) & 0xC0) == 0x80) {
      ++bad;
    }
    out.append("\xEF\xBF\xBD");
    i += bad;
  }
  return out;
}

std::string Errno(std::string_view prefix, const char* step) {
  return std::string(prefix) + step + ": " + std::strerror(errno);
}

std::expected<std::pair<int, int>, std::string> TakeStdStreams() {
  const auto fail = [](const char* step) {
    return std::unexpected(Errno(hostruntime::kErrStdHandles, step));
  };
  const int in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  if (in < 0) return fail("fcntl");
  const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out < 0) {
    const auto failure = fail("fcntl");
    ::close(in);
    return failure;
  }
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  bool moved = null >= 0 && ::dup2(null, STDIN_FILENO) >= 0 && ::dup2(null, STDOUT_FILENO) >= 0;
  const auto failure = fail(null < 0 ? "open /dev/null" : "dup2");
  if (null >= 0) ::close(null);
  if (!moved) {
    ::close(in);
    ::close(out);
    return failure;
  }
  return std::pair{in, out};
}

// The parent's process descriptor, watched for the rest of the process's life.
int g_parent_pidfd = -1;

bool ParentGone(int wait_ms) {
  pollfd p{g_parent_pidfd, POLLIN, 0};
  return ::poll(&p, 1, wait_ms) > 0 && (p.revents & POLLIN) != 0;
}

// At exit: when the parent is gone (its end of standard input closes a moment before its
// descriptor says it has ended), the vendor's children go with this process. Otherwise the
// parent ends the group itself.
void KillGroupIfOrphaned() {
  if (ParentGone(50)) ::kill(0, SIGKILL);
}

// The same promise as the program's platform layer gives: this process group ends with the
// parent, however the parent ends.
hostruntime::HostStatus DieWithParent() {
  const char* value = std::getenv(kParentPidfdEnv);
  if (value == nullptr) return {};
  char* end = nullptr;
  const long fd = std::strtol(value, &end, 10);
  ::unsetenv(kParentPidfdEnv);
  const auto fail = [](std::string why) {
    return std::unexpected(std::string(hostruntime::kErrFollowParent) + why);
  };
  if (end == value || *end != '\0' || fd < 0 || fd > 1 << 20 || ::fcntl(fd, F_GETFD) < 0)
    return fail(std::string(kParentPidfdEnv) + " does not name a process descriptor");
  if (::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0) return fail(std::strerror(errno));
  if (::getpgrp() != ::getpid()) return fail("the process leads no process group");
  g_parent_pidfd = static_cast<int>(fd);
  if (ParentGone(0)) ::kill(0, SIGKILL);
  std::atexit(KillGroupIfOrphaned);
  std::thread([] {
    pollfd p{g_parent_pidfd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    if ((p.revents & POLLIN) != 0) ::kill(0, SIGKILL);
  }).detach();
  return {};
}

}  // namespace

const hostruntime::HostSystem& StandardHostSystem() {
  static const hostruntime::HostSystem kSystem{
      .dll_architecture = DllArchitecture,
      .to_utf8 = SanitizeUTF8,
      .from_utf8 = [](std::string_view text) -> std::optional<std::string> {
        if (!j2534::ValidUTF8(text)) return std::nullopt;
        return std::string(text);
      },
      .take_std_streams = TakeStdStreams,
      .die_with_parent = DieWithParent,
  };
  return kSystem;
}

}  // namespace movra::j2534host
