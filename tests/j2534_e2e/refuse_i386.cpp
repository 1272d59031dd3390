// Runs a program as on a kernel without 32-bit support, on a kernel that has it: every execve
// or execveat of an i386 ELF program by it or by anything it starts fails with ENOEXEC, as such
// a kernel answers; every other program starts as usual. Each start is appended to REPORT as a
// line "refused PATH" or "started PATH" (the file the start names, where /proc tells it), so
// that a test can tell which road its program took.
//
//   j2534_e2e_refuse_i386 REPORT PROGRAM ARG...
//
// A seccomp filter hands each program start to a supervisor (a process of its own, outside the
// filter), which reads the first bytes of the file being started and answers. The supervisor
// ends once every process under the filter has ended. Exits 127 when the filter cannot be set.
#include <elf.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A NUL-terminated string at `address` in process `pid` (at most 4096 bytes); "" when unreadable.
std::string ReadString(pid_t pid, uint64_t address) {
  const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
  const int fd = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char chunk[256];
  while (out.size() < 4096) {
    // Small pieces: a string near the end of a mapping must not fail for the page after it.
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(address + out.size()));
    if (n <= 0) break;
    const void* nul = std::memchr(chunk, '\0', static_cast<size_t>(n));
    if (nul != nullptr) {
      out.append(chunk, static_cast<const char*>(nul) - chunk);
      ::close(fd);
      return out;
    }
    out.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

// The file a start names, as the supervisor reaches it through /proc.
std::string Target(const seccomp_notif& n) {
  const std::string proc = "/proc/" + std::to_string(n.pid);
  const bool at = n.data.nr == __NR_execveat;
  const std::string path = ReadString(n.pid, at ? n.data.args[1] : n.data.args[0]);
  const int dirfd = at ? static_cast<int>(n.data.args[0]) : AT_FDCWD;
  if (at && path.empty() && (n.data.args[4] & AT_EMPTY_PATH))
    return proc + "/fd/" + std::to_string(dirfd);
  if (path.empty()) return {};
  if (path.starts_with("/proc/self/")) return proc + path.substr(10);
  if (path.front() == '/') return proc + "/root" + path;
  if (dirfd == AT_FDCWD) return proc + "/cwd/" + path;
  return proc + "/fd/" + std::to_string(dirfd) + "/" + path;
}

// The file behind a /proc link (a descriptor, or a path below a process's root or cwd).
std::string Named(const std::string& target) {
  char buf[4096];
  const ssize_t n = ::readlink(target.c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  char* real = ::realpath(target.c_str(), nullptr);
  if (real == nullptr) return target;
  std::string out = real;
  ::free(real);
  return out;
}

void Report(const char* report, const std::string& line) {
  const int fd = ::open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

bool IsI386(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Elf32_Ehdr header{};
  const ssize_t n = ::pread(fd, &header, sizeof header, 0);
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof header) &&
         std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
         header.e_ident[EI_CLASS] == ELFCLASS32 && header.e_machine == EM_386;
}

void Supervise(int listener, const char* report) {
  for (;;) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Every process under the filter has ended.
    if (p.revents & (POLLHUP | POLLERR)) return;
    seccomp_notif n{};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &n) != 0) continue;
    const std::string target = Target(n);
    seccomp_notif_resp r{};
    r.id = n.id;
    const bool refuse = !target.empty() && IsI386(target);
    Report(report, (refuse ? "refused " : "started ") + Named(target));
    if (refuse) {
      r.error = -ENOEXEC;
    } else {
      r.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    }
    // A start whose process went away meanwhile has no answer to take.
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &r);
  }
}

// One byte with room for one descriptor beside it.
struct FdMessage {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  FdMessage() {
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

bool SendFd(int socket, int fd) {
  FdMessage message;
  cmsghdr* c = CMSG_FIRSTHDR(&message.m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  return ::sendmsg(socket, &message.m, 0) == 1;
}

int ReceiveFd(int socket) {
  FdMessage message;
  if (::recvmsg(socket, &message.m, 0) != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&message.m);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* report = argv[1];
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return 127;
  // The supervisor is a grandchild, so that the program keeps no child it did not start.
  const pid_t child = ::fork();
  if (child < 0) return 127;
  if (child == 0) {
    ::close(pair[0]);
    if (::fork() != 0) ::_exit(0);
    const int listener = ReceiveFd(pair[1]);
    ::close(pair[1]);
    if (listener >= 0) Supervise(listener, report);
    ::_exit(0);
  }
  ::close(pair[1]);
  int status = 0;
  ::waitpid(child, &status, 0);

  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execve, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execveat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  // Root may set a filter without giving up set-user-ID programs; anyone else may not.
  if (::geteuid() != 0 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 127;
  const long listener =
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
  if (listener < 0) {
    std::fprintf(stderr, "refuse-i386: seccomp: %s\n", std::strerror(errno));
    return 127;
  }
  if (!SendFd(pair[0], static_cast<int>(listener))) return 127;
  ::close(static_cast<int>(listener));
  ::close(pair[0]);
  ::execv(argv[2], argv + 2);
  std::fprintf(stderr, "refuse-i386: %s: %s\n", argv[2], std::strerror(errno));
  return 127;
}
