#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "platform/pidfd.h"
#include "platform/sys_error.h"

extern char** environ;

namespace movra::platform {
namespace {

// The descriptor a watched child finds its parent's pidfd at.
constexpr int kChildParentFd = 3;

// posix_spawn's attribute and file-action objects, destroyed on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t* Actions() { return &actions_; }
  posix_spawnattr_t* Attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// A close-on-exec copy of fd numbered at least `min`, so that the child's dup2 onto 0..3 never
// overwrites a descriptor it still has to copy.
core::Result<UniqueFd> AtLeast(UniqueFd fd, int min) {
  if (fd.Get() >= min) return fd;
  UniqueFd moved(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, min));
  if (!moved) return core::Fail(SysError("fcntl", errno));
  return moved;
}

struct PipeEnds {
  UniqueFd parent;
  UniqueFd child;
};

// A pipe for child descriptor `target` (0 reads, 1 and 2 write); the child's end numbered at
// least `first_free`.
core::Result<PipeEnds> MakePipe(int target, int first_free) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::Fail(SysError("pipe", errno));
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  PipeEnds ends;
  if (target == 0) {
    ends.parent = std::move(write_end);
    ends.child = std::move(read_end);
  } else {
    ends.parent = std::move(read_end);
    ends.child = std::move(write_end);
  }
  auto child = AtLeast(std::move(ends.child), first_free);
  if (!child) return core::Fail(child.error());
  ends.child = std::move(*child);
  return ends;
}

// A socket pair for child descriptor `target` (standard input only); the child's end numbered at
// least `first_free`.
core::Result<PipeEnds> MakeSocketPair(int target, int first_free) {
  if (target != 0) return core::Fail(SysError("socketpair", EINVAL));
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
    return core::Fail(SysError("socketpair", errno));
  PipeEnds ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
  auto child = AtLeast(std::move(ends.child), first_free);
  if (!child) return core::Fail(child.error());
  ends.child = std::move(*child);
  return ends;
}

// Sets up child descriptor `target`; returns the parent's pipe end for kPipe.
core::Result<UniqueFd> SetUpStream(SpawnSetup& setup, int target, Stdio mode, int first_free,
                                   std::vector<UniqueFd>& child_ends) {
  switch (mode) {
    case Stdio::kInherit:
      return UniqueFd();
    case Stdio::kNull: {
      const int flags = target == 0 ? O_RDONLY : O_WRONLY;
      if (int rc =
              ::posix_spawn_file_actions_addopen(setup.Actions(), target, "/dev/null", flags, 0);
          rc != 0) {
        return core::Fail(SysError("posix_spawn_file_actions_addopen", rc));
      }
      return UniqueFd();
    }
    case Stdio::kSocket:
    case Stdio::kPipe: {
      auto ends = mode == Stdio::kSocket ? MakeSocketPair(target, first_free)
                                         : MakePipe(target, first_free);
      if (!ends) return core::Fail(ends.error());
      if (int rc = ::posix_spawn_file_actions_adddup2(setup.Actions(), ends->child.Get(), target);
          rc != 0) {
        return core::Fail(SysError("posix_spawn_file_actions_adddup2", rc));
      }
      child_ends.push_back(std::move(ends->child));
      return std::move(ends->parent);
    }
  }
  return UniqueFd();
}

std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> ChildEnvironment(const SpawnOptions& options) {
  std::vector<std::string> extra = options.env;
  if (options.watch_parent) extra.push_back(fmt::format("{}={}", kParentPidfdEnv, kChildParentFd));
  const auto overridden = [&](std::string_view entry) {
    if (EnvName(entry) == kParentPidfdEnv) return true;  // only ever the one set here
    for (const auto& e : extra)
      if (EnvName(e) == EnvName(entry)) return true;
    return false;
  };
  std::vector<std::string> env;
  if (options.inherit_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
      if (!overridden(*e)) env.emplace_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

ExitStatus FromSiginfo(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

// An eventfd that becomes readable when a context ends (through an AfterFunc hook).
class ContextWake {
 public:
  explicit ContextWake(const core::Context& ctx) : fd_(std::make_shared<UniqueFd>()) {
    if (!ctx.CanBeCancelled()) return;
    fd_->Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd_->Valid()) return;
    stop_ = core::AfterFunc(ctx, [fd = fd_] {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd->Get(), &one, sizeof one);
    });
  }
  ~ContextWake() {
    if (stop_) stop_();
  }
  ContextWake(const ContextWake&) = delete;
  ContextWake& operator=(const ContextWake&) = delete;
  int Fd() const { return fd_->Get(); }

 private:
  std::shared_ptr<UniqueFd> fd_;  // shared with the hook, which may run after this is gone
  core::StopFunc stop_;
};

}  // namespace

std::string ExitStatus::Text() const {
  if (signal != 0) return fmt::format("signal {} ({})", signal, ::strsignal(signal));
  return fmt::format("exit status {}", code);
}

Process::Process(pid_t pid, UniqueFd pidfd, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid),
      pidfd_(std::move(pidfd)),
      stdin_(std::move(in)),
      stdout_(std::move(out)),
      stderr_(std::move(err)) {}

Process::~Process() { Close(); }

core::Result<std::unique_ptr<Process>> Process::Spawn(const SpawnOptions& options) {
  if (!options.executable.is_absolute()) {
    return core::Fail(core::Error::New(
        fmt::format("spawn {}: executable path must be absolute", options.executable.string())));
  }
  SpawnSetup setup;
  // The child's descriptors: 0 to 2, the pidfd at 3, the passed ones and the executable's after
  // it. Every source is first copied above the highest of them, so no dup2 in the child
  // overwrites a descriptor it still has to copy.
  std::vector<int> passed = options.passed_fds;
  if (options.executable_fd >= 0) passed.push_back(options.executable_fd);
  const int first_free = kFirstPassedFd + static_cast<int>(passed.size());
  std::vector<UniqueFd> child_ends;  // closed here once the child has its copies
  std::array<UniqueFd, 3> parent_ends;
  const std::array<Stdio, 3> modes = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    auto end = SetUpStream(setup, target, modes[target], first_free, child_ends);
    if (!end) return core::Fail(end.error());
    parent_ends[target] = std::move(*end);
  }

  UniqueFd own_pidfd;
  if (options.watch_parent) {
    own_pidfd.Reset(static_cast<int>(::pidfd_open(::getpid(), 0)));
    if (!own_pidfd) return core::Fail(SysError("pidfd_open", errno));
    auto moved = AtLeast(std::move(own_pidfd), first_free);
    if (!moved) return core::Fail(moved.error());
    own_pidfd = std::move(*moved);
    if (int rc =
            ::posix_spawn_file_actions_adddup2(setup.Actions(), own_pidfd.Get(), kChildParentFd);
        rc != 0) {
      return core::Fail(SysError("posix_spawn_file_actions_adddup2", rc));
    }
  }
  if (!options.watch_parent && !passed.empty()) {
    // 3 lies below the passed descriptors, out of the range closed below.
    if (int rc = ::posix_spawn_file_actions_addclose(setup.Actions(), kChildParentFd); rc != 0)
      return core::Fail(SysError("posix_spawn_file_actions_addclose", rc));
  }
  for (size_t i = 0; i < passed.size(); ++i) {
    UniqueFd copy(::fcntl(passed[i], F_DUPFD_CLOEXEC, first_free));
    if (!copy) return core::Fail(SysError("fcntl", errno));
    // dup2 to another number leaves the child's copy without close-on-exec: it stays open.
    if (int rc = ::posix_spawn_file_actions_adddup2(setup.Actions(), copy.Get(),
                                                    kFirstPassedFd + static_cast<int>(i));
        rc != 0) {
      return core::Fail(SysError("posix_spawn_file_actions_adddup2", rc));
    }
    child_ends.push_back(std::move(copy));
  }
  // Everything above the descriptors set up here is closed in the child, CLOEXEC or not.
  const int first_closed = !passed.empty()        ? first_free
                           : options.watch_parent ? kChildParentFd + 1
                                                  : 3;
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(setup.Actions(), first_closed); rc != 0) {
    return core::Fail(SysError("posix_spawn_file_actions_addclosefrom_np", rc));
  }
  if (!options.working_directory.empty()) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(setup.Actions(),
                                                        options.working_directory.c_str());
        rc != 0) {
      return core::Fail(SysError("posix_spawn_file_actions_addchdir_np", rc));
    }
  }

  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  ::posix_spawnattr_setpgroup(setup.Attr(), 0);
  ::posix_spawnattr_setsigmask(setup.Attr(), &no_signals);
  ::posix_spawnattr_setsigdefault(setup.Attr(), &all_signals);
  ::posix_spawnattr_setflags(
      setup.Attr(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_strings = {options.executable.string()};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_strings = ChildEnvironment(options);
  std::vector<char*> argv = CStrings(argv_strings);
  std::vector<char*> envp = CStrings(env_strings);

  // Run by descriptor: the child's own /proc/self/fd/N is the file the caller checked.
  const std::string exec_path = options.executable_fd >= 0
                                    ? fmt::format("/proc/self/fd/{}", ExecutableFdNumber(options))
                                    : options.executable.string();
  pid_t pid = 0;
  auto spawn = [&] {
    return ::posix_spawn(&pid, exec_path.c_str(), setup.Actions(), setup.Attr(), argv.data(),
                         envp.data());
  };
  int rc;
  if (!options.no_new_privs || ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1) {
    rc = spawn();
  } else {
    // posix_spawn has no step for it, and the flag cannot be taken back, so a thread of its own
    // takes it and starts the child (which inherits it, and the thread's network namespace).
    std::thread spawner(
        [&] { rc = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 ? spawn() : errno; });
    spawner.join();
  }
  if (rc != 0) {
    return core::Fail(PathSysError("spawn", options.executable, rc));
  }
  // Nobody else reaps our children, so the pid still names this child here.
  UniqueFd pidfd(static_cast<int>(::pidfd_open(pid, 0)));
  if (!pidfd) {
    const int err = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return core::Fail(SysError("pidfd_open", err));
  }
  return std::unique_ptr<Process>(new Process(pid, std::move(pidfd), std::move(parent_ends[0]),
                                              std::move(parent_ends[1]),
                                              std::move(parent_ends[2])));
}

UniqueFd Process::TakeStdin() { return std::move(stdin_); }
UniqueFd Process::TakeStdout() { return std::move(stdout_); }
UniqueFd Process::TakeStderr() { return std::move(stderr_); }

std::optional<ExitStatus> Process::ObserveLocked() {
  if (status_) return status_;
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.Get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // Reaped behind our back (see the header): the child is gone, its status unknown.
    if (errno == ECHILD) {
      status_ = ExitStatus{};
      reaped_ = true;
    }
    return status_;
  }
  if (info.si_pid == 0) return std::nullopt;  // still running
  status_ = FromSiginfo(info);
  return status_;
}

std::optional<ExitStatus> Process::Exited() {
  std::lock_guard lock(mu_);
  return ObserveLocked();
}

core::Result<ExitStatus> Process::Wait(const core::Context& ctx) {
  ContextWake wake(ctx);
  for (;;) {
    if (auto status = Exited()) return *status;
    if (auto err = ctx.Err()) return core::Fail(*err);
    std::array<pollfd, 2> fds = {pollfd{pidfd_.Get(), POLLIN, 0}, pollfd{wake.Fd(), POLLIN, 0}};
    const nfds_t count = wake.Fd() >= 0 ? 2 : 1;
    if (::poll(fds.data(), count, -1) < 0 && errno != EINTR)
      return core::Fail(SysError("poll", errno));
  }
}

core::Status Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_) return core::Ok();
  // The group, and the child itself in case it left the group it was started in.
  const int group_rc = ::kill(-pid_, sig);
  const int group_err = errno;
  if (auto st = SignalChildLocked(sig); !st) return st;
  if (group_rc != 0 && group_err != ESRCH) return core::Fail(SysError("kill", group_err));
  return core::Ok();
}

core::Status Process::SignalChild(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_) return core::Ok();
  return SignalChildLocked(sig);
}

core::Status Process::SignalChildLocked(int sig) {
  if (::pidfd_send_signal(pidfd_.Get(), sig, nullptr, 0) != 0 && errno != ESRCH)
    return core::Fail(SysError("pidfd_send_signal", errno));
  return core::Ok();
}

ExitStatus Process::Close() {
  std::lock_guard lock(mu_);
  if (!reaped_) {
    // Kill the group while the child, alive or a zombie, still holds its number.
    ::kill(-pid_, SIGKILL);
    ::pidfd_send_signal(pidfd_.Get(), SIGKILL, nullptr, 0);
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.Get()), &info, WEXITED);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 && !status_) status_ = FromSiginfo(info);
    if (!status_) status_ = ExitStatus{};
    reaped_ = true;
  }
  stdin_.Reset();
  stdout_.Reset();
  stderr_.Reset();
  return *status_;
}

void Process::Detach() {
  std::lock_guard lock(mu_);
  if (!status_) status_ = ExitStatus{};
  reaped_ = true;
  stdin_.Reset();
  stdout_.Reset();
  stderr_.Reset();
}

bool ProcessEnded(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text;
  if (!std::getline(stat, text)) return true;
  // "pid (name) S ...": the state follows the last parenthesis (the name may hold any).
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return true;
  const char state = text[paren + 2];
  return state == 'Z' || state == 'X';
}

void IgnoreSigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

namespace {

// True when /proc says fd is a pidfd.
bool IsPidfd(int fd) {
  std::ifstream info(fmt::format("/proc/self/fdinfo/{}", fd));
  std::string line;
  for (int i = 0; i < 64 && std::getline(info, line); ++i)
    if (line.starts_with("Pid:")) return true;
  return false;
}

[[noreturn]] void KillOwnGroup() {
  ::kill(0, SIGKILL);
  ::_exit(128 + SIGKILL);  // not reached: the signal ends this process too
}

// At exit: SIGKILL to every other member of this process group. When the parent dies, this
// process's standard input usually ends a moment before the parent's pidfd says so, and a
// process that then exits by itself would leave its own children behind; so whoever ends it,
// its children end too. Its own exit status stays what it was.
void KillRestOfGroup() {
  const pid_t self = ::getpid(), group = ::getpgrp();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    const std::string_view name(entry->d_name);
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid == self) continue;
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text;
    if (!std::getline(stat, text)) continue;
    // "pid (name) state ppid pgrp ...": the fields after the name's last parenthesis.
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(text.substr(paren + 1));
    std::string state;
    pid_t ppid = 0, pgrp = 0;
    if (fields >> state >> ppid >> pgrp && pgrp == group) ::kill(pid, SIGKILL);
  }
  ::closedir(proc);
}

}  // namespace

core::Status DieWithParent() {
  const char* value = std::getenv(kParentPidfdEnv);
  if (value == nullptr)
    return core::Fail(core::Error::New(fmt::format("{} is not set", kParentPidfdEnv)));
  int fd = -1;
  const std::string_view text(value);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  ::unsetenv(kParentPidfdEnv);
  if (ec != std::errc() || end != text.data() + text.size() || fd < 0 || !IsPidfd(fd)) {
    return core::Fail(
        core::Error::New(fmt::format("{} does not name a process descriptor", kParentPidfdEnv)));
  }
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return core::Fail(SysError("fcntl", errno));
  // Killing "our" group must never reach the parent's: Spawn made this process a group leader.
  if (::getpgrp() != ::getpid())
    return core::Fail(core::Error::New("DieWithParent: the process leads no process group"));
  pollfd now{fd, POLLIN, 0};
  if (::poll(&now, 1, 0) > 0) KillOwnGroup();  // the parent is already gone
  std::atexit(KillRestOfGroup);
  std::thread([fd] {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    // Anything but POLLIN means someone closed the descriptor under us: nothing left to watch.
    if ((p.revents & POLLIN) != 0) KillOwnGroup();
  }).detach();
  return core::Ok();
}

core::Result<StdStreams> DetachStdStreams() {
  std::fflush(stdout);
  StdStreams streams;
  streams.in.Reset(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!streams.in) return core::Fail(SysError("fcntl", errno));
  streams.out.Reset(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!streams.out) return core::Fail(SysError("fcntl", errno));
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return core::Fail(PathSysError("open", "/dev/null", errno));
  if (::dup2(null.Get(), STDIN_FILENO) < 0 || ::dup2(null.Get(), STDOUT_FILENO) < 0)
    return core::Fail(SysError("dup2", errno));
  return streams;
}

}  // namespace movra::platform
