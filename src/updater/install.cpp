// The install: the starter's side (StartInstall) and the helper's (RunHelper).
#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <fstream>

#include "fmt/format.h"
#include "platform/process.h"
#include "platform/secure_file.h"
#include "platform/sys_error.h"
#include "startup/elevation.h"
#include "startup/format.h"
#include "startup/words.h"
#include "updater/signature.h"
#include "updater/updater.h"

extern char** environ;

namespace movra::updater {

namespace {

using startup::Wrapf;

using Clock = std::chrono::steady_clock;
using Digest = std::array<uint8_t, 32>;

constexpr const char* kCapabilityAttr = "security.capability";
constexpr std::string_view kSafePath = "PATH=/usr/local/bin:/usr/bin:/bin";

core::Result<std::filesystem::path> SelfExecutable(const Env& env) {
  if (!env.executable.empty()) return env.executable;
  return startup::ExecutablePath();
}

// The arguments after the program name of this process.
std::vector<std::string> OwnArguments(const Env& env) {
  if (env.arguments) return *env.arguments;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  if (!args.empty()) args.erase(args.begin());
  return args;
}

bool DefaultNeedsRoot(const std::filesystem::path& target) {
  if (::geteuid() == 0) return false;
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return true;
  if (::access(target.parent_path().c_str(), W_OK | X_OK) != 0) return true;
  // Only a process holding CAP_SETFCAP can give the new file the old one's capabilities.
  return ::getxattr(target.c_str(), kCapabilityAttr, nullptr, 0) >= 0;
}

bool NeedsRoot(const Env& env, const std::filesystem::path& target) {
  return env.needs_root ? env.needs_root(target) : DefaultNeedsRoot(target);
}

// Waits for the ready byte on out; the helper is proc (pkexec in front of it on that road).
core::Status WaitReady(int out, platform::Process& proc, std::chrono::milliseconds limit,
                       bool through_pkexec) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return core::Fail(std::string(kErrReadyTimeout));
    pollfd p{out, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return core::Fail(platform::SysError("poll", errno));
    if (rc == 0) continue;
    uint8_t byte = 0;
    const ssize_t n = ::read(out, &byte, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return core::Fail(platform::SysError("read", errno));
    if (n == 1) {
      if (byte != 1) return core::Fail(std::string(kErrBadReady));
      return core::Ok();
    }
    // The end of the pipe: the helper is gone (or never ran). Through pkexec, 126 is a
    // dismissed dialog and 127 a refused authorisation; both mean it never became ready.
    pollfd gone{proc.PidFd(), POLLIN, 0};
    ::poll(&gone, 1, 1000);
    if (auto status = proc.Exited(); status && through_pkexec && status->signal == 0 &&
                                     (status->code == 126 || status->code == 127)) {
      return core::Fail(core::Error::WithCause(
          "the update helper was not authorised (pkexec " + status->Text() + ")", core::ErrEOF()));
    }
    return core::Fail(core::ErrEOF());
  }
}

// ---- The helper ---------------------------------------------------------------------------------

struct OldProcess {
  std::filesystem::path exe;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<std::string> environ;
};

std::optional<unsigned long> StatusField(const std::string& status, std::string_view name) {
  const size_t at = status.find("\n" + std::string(name) + ":\t");
  if (at == std::string::npos) return std::nullopt;
  unsigned long v = 0;
  const char* first = status.data() + at + name.size() + 3;
  auto [ptr, ec] = std::from_chars(first, status.data() + status.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// What the helper needs of the old process, read while it is known to live (pidfd).
core::Result<OldProcess> ReadOldProcess(pid_t pid, int pidfd) {
  OldProcess old;
  const std::string proc = fmt::format("/proc/{}", pid);
  std::error_code ec;
  old.exe = std::filesystem::read_symlink(proc + "/exe", ec);
  if (ec) return core::Fail(platform::PathSysError("readlink", proc + "/exe", ec.value()));
  std::ifstream status_in(proc + "/status");
  std::string status((std::istreambuf_iterator<char>(status_in)), {});
  auto uid = StatusField("\n" + status, "Uid"), gid = StatusField("\n" + status, "Gid");
  if (!uid || !gid) return core::Fail(core::Error::New("read " + proc + "/status"));
  old.uid = static_cast<uid_t>(*uid);
  old.gid = static_cast<gid_t>(*gid);
  std::ifstream env_in(proc + "/environ", std::ios::binary);
  for (std::string entry; std::getline(env_in, entry, '\0');) old.environ.push_back(entry);
  // Still the same process: the numbers read above cannot belong to a successor.
  if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0)
    return core::Fail(platform::SysError("pidfd_send_signal", errno));
  return old;
}

Digest Sha256(std::span<const uint8_t> bytes) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

core::Status FsyncDir(const std::filesystem::path& dir) {
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.Get()) != 0) return core::Fail(platform::PathSysError("fsync", dir, errno));
  return core::Ok();
}

// Copies source into a new file at destination; the SHA-256 of the bytes copied.
core::Result<Digest> CopyExecutable(const std::filesystem::path& source,
                                    const std::filesystem::path& destination) {
  platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return core::Fail(platform::PathSysError("open", source, errno));
  auto out = platform::CreateNewFile(destination, 0700);
  if (!out) return core::Fail(out.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<core::Error> errors;
  uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      errors.push_back(platform::PathSysError("read", source, errno));
      break;
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(n));
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out->Get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        errors.push_back(platform::PathSysError("write", destination, errno));
        break;
      }
      done += w;
    }
    if (!errors.empty()) break;
  }
  if (::fsync(out->Get()) != 0)
    errors.push_back(platform::PathSysError("fsync", destination, errno));
  if (::close(out->Release()) != 0)
    errors.push_back(platform::PathSysError("close", destination, errno));
  if (!errors.empty())
    return core::Fail(errors.size() == 1 ? errors[0] : core::Error::Join(errors));
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), d.data(), &len);
  return d;
}

core::Status RestoreUpdate(const std::filesystem::path& target, const std::filesystem::path& backup,
                           const core::Error& cause) {
  if (::rename(backup.c_str(), target.c_str()) != 0) {
    const auto moved = platform::PathSysError("rename", backup, errno);
    std::string text(kErrRestoreFailed);
    text.replace(text.find("%s"), 2, backup.string());
    return core::Fail(Wrapf(text, core::Error::Join({cause, moved})));
  }
  (void)FsyncDir(target.parent_path());
  return core::Fail(Wrapf(kErrRestored, cause));
}

// Gives the replacement (held open as image) the target's owner, mode and capabilities, then
// swaps the two names and moves the old program to backup. Fails with nothing changed, or with
// the old program at backup.
core::Status ReplaceExecutable(const std::filesystem::path& target,
                               const std::filesystem::path& replacement,
                               const std::filesystem::path& backup, int image, bool* settled) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0)
    return core::Fail(platform::PathSysError("lstat", target, errno));
  if (!S_ISREG(st.st_mode)) return core::Fail(platform::ErrNotRegularFile());
  struct stat own {};
  if (::fstat(image, &own) != 0)
    return core::Fail(platform::PathSysError("fstat", replacement, errno));
  // chown clears set-id bits and capabilities, so it goes first; it is needed (and allowed)
  // only when the helper runs as root for another user's program.
  if ((own.st_uid != st.st_uid || own.st_gid != st.st_gid) &&
      ::fchown(image, st.st_uid, st.st_gid) != 0)
    return core::Fail(platform::PathSysError("chown", replacement, errno));
  if (::fchmod(image, st.st_mode & 07777) != 0)
    return core::Fail(platform::PathSysError("chmod", replacement, errno));
  std::vector<char> caps(256);
  const ssize_t cap_len = ::getxattr(target.c_str(), kCapabilityAttr, caps.data(), caps.size());
  if (cap_len < 0 && errno != ENODATA && errno != ENOTSUP)
    return core::Fail(platform::PathSysError("getxattr", target, errno));
  if (cap_len > 0 &&
      ::fsetxattr(image, kCapabilityAttr, caps.data(), static_cast<size_t>(cap_len), 0) != 0)
    return core::Fail(platform::PathSysError("setxattr", replacement, errno));
  if (::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
    return core::Fail(platform::PathSysError("exchange", target, errno));
  if (::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) != 0) {
    const auto err = platform::PathSysError("rename", replacement, errno);
    if (::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) !=
        0) {
      *settled = true;  // the old program sits at replacement: put it back by name
      return RestoreUpdate(target, replacement, err);
    }
    return core::Fail(err);
  }
  (void)FsyncDir(target.parent_path());
  (void)FsyncDir(backup.parent_path());
  return core::Ok();
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts the program in image (fexecve: the very bytes checked) as the old process's user.
core::Status StartFrom(int image, const std::filesystem::path& target,
                       std::span<const std::string> args, const OldProcess& old) {
  std::vector<std::string> argv_strings = {target.string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings;
  const bool change_user = ::geteuid() != old.uid;
  std::vector<gid_t> groups;
  if (change_user) {
    env_strings = startup::AllowedEnvironment(old.environ);
    passwd pw{}, *found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(old.uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
      env_strings.push_back(std::string("USER=") + pw.pw_name);
      env_strings.push_back(std::string("LOGNAME=") + pw.pw_name);
      int n = 64;
      groups.resize(static_cast<size_t>(n));
      if (::getgrouplist(pw.pw_name, old.gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n));
        ::getgrouplist(pw.pw_name, old.gid, groups.data(), &n);
      }
      groups.resize(static_cast<size_t>(std::max(n, 0)));
    }
    if (groups.empty()) groups.push_back(old.gid);
    env_strings.emplace_back(kSafePath);
  } else {
    for (char** e = environ; e && *e; ++e) env_strings.emplace_back(*e);
  }
  std::vector<char*> argv = CStrings(argv_strings), envp = CStrings(env_strings);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return core::Fail(platform::SysError("pipe2", errno));
  platform::UniqueFd report_read(report[0]), report_write(report[1]);
  // The helper is single-threaded; the child makes only async-signal-safe calls.
  const pid_t child = ::fork();
  if (child < 0) return core::Fail(platform::SysError("fork", errno));
  if (child == 0) {
    int err = 0;
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::setpgid(0, 0);
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    if (change_user && (::setgroups(groups.size(), groups.data()) != 0 ||
                        ::setresgid(old.gid, old.gid, old.gid) != 0 ||
                        ::setresuid(old.uid, old.uid, old.uid) != 0)) {
      err = errno;
    } else {
      ::fexecve(image, argv.data(), envp.data());
      err = errno;
    }
    [[maybe_unused]] ssize_t n = ::write(report_write.Get(), &err, sizeof err);
    ::_exit(127);
  }
  report_write.Reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report_read.Get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof err) {
    ::waitpid(child, nullptr, 0);
    return core::Fail(platform::PathSysError("start", target, err));
  }
  return core::Ok();  // the new program runs on; it is not waited for
}

struct Install {
  std::filesystem::path target, replacement, backup;
  int image = -1;  // the replacement, read and hashed through this descriptor
  Digest hash{};
  std::vector<uint8_t> key;
  OldProcess old;
};

// Hashes and re-verifies the bytes behind image, then starts them.
core::Status StartVerifiedExecutable(const Install& in, std::span<const std::string> args,
                                     const Env& env) {
  auto bytes = ReadWholeFd(in.image);
  if (!bytes) return core::Fail(bytes.error());
  if (Sha256(*bytes) != in.hash) return core::Fail(std::string(kErrHashMismatch));
  auto key = SigningKey(*bytes);
  if (!key) return core::Fail(key.error());
  if (*key != in.key) return core::Fail(std::string(kErrKeyMismatch));
  if (env.fault) {
    if (auto st = env.fault("verified"); !st) return st;
  }
  return StartFrom(in.image, in.target, args, in.old);
}

core::Status ReplaceAndRestart(const Install& in, std::span<const std::string> args,
                               const Env& env) {
  bool settled = false;
  if (auto st = ReplaceExecutable(in.target, in.replacement, in.backup, in.image, &settled); !st) {
    if (settled) return st;
    if (::access(in.backup.c_str(), F_OK) == 0)
      return RestoreUpdate(in.target, in.backup, st.error());
    return core::Fail(Wrapf(kErrCannotReplace, st.error()));
  }
  if (env.fault) {
    if (auto st = env.fault("exchanged"); !st)
      return RestoreUpdate(in.target, in.backup, st.error());
  }
  if (auto st = StartVerifiedExecutable(in, args, env); !st)
    return RestoreUpdate(in.target, in.backup, st.error());
  ::unlink(in.backup.c_str());
  return core::Ok();
}

std::optional<pid_t> ParsePid(const std::string& text) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || v == 0 || v > INT_MAX)
    return std::nullopt;
  return static_cast<pid_t>(v);
}

// Runs the helper's steps after the word; cleanup runs on every return (see below).
core::Status Helper(std::span<const std::string> args, const Env& env) {
  if (args.size() < 2) return core::Fail(std::string(kErrHelperArgs));
  auto self = SelfExecutable(env);
  if (!self) return core::Fail(self.error());
  if (!IsDownloadPath(*self, env)) return core::Fail(std::string(kErrHelperStaging));
  const auto pid = ParsePid(args[1]);
  if (!pid) return core::Fail(std::string(kErrHelperProcess));
  platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  if (!pidfd) return core::Fail(std::string(kErrHelperProcess));

  Install in;
  auto old = ReadOldProcess(*pid, pidfd.Get());
  if (!old) return core::Fail(old.error());
  in.old = std::move(*old);
  in.target = in.old.exe;
  if (!in.target.is_absolute() || IsDownloadPath(in.target, env) ||
      in.target.string().ends_with(" (deleted)"))
    return core::Fail(std::string(kErrTarget));
  // Not elevated enough for this target: started by hand, or by the wrong road.
  if (::geteuid() != 0 && NeedsRoot(env, in.target)) return core::Fail(std::string(kErrHelperArgs));

  auto dir = NewPrivateDirectory(in.target.parent_path(), kInstallPrefix);
  if (!dir) return core::Fail(dir.error());
  in.replacement = *dir / kReplacementName;
  in.backup = *dir / kBackupName;
  bool ready_sent = false;
  platform::UniqueFd image;
  struct Cleanup {
    const Env& env;
    const std::filesystem::path& self;
    const std::filesystem::path& replacement;
    const std::filesystem::path& dir;
    const bool& ready_sent;
    ~Cleanup() {
      // On Linux the running helper's own file can go at once; before the ready byte the
      // starter removes the download itself.
      if (ready_sent) RemoveDownload(self, env);
      ::unlink(replacement.c_str());
      ::rmdir(dir.c_str());
    }
  } cleanup{env, *self, in.replacement, *dir, ready_sent};

  // The copy of this very image (the staging path could be changed under us).
  const std::filesystem::path source = env.executable.empty() ? "/proc/self/exe" : *self;
  auto hash = CopyExecutable(source, in.replacement);
  if (!hash) return core::Fail(hash.error());
  in.hash = *hash;
  image.Reset(::open(in.replacement.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!image) return core::Fail(platform::PathSysError("open", in.replacement, errno));
  in.image = image.Get();
  {
    auto bytes = ReadWholeFd(in.image);
    if (!bytes) return core::Fail(bytes.error());
    if (Sha256(*bytes) != in.hash) return core::Fail(std::string(kErrHashMismatch));
    auto current = ReadWholeFile(in.target);
    if (!current) return core::Fail(current.error());
    auto key = VerifyReleaseImage(*current, *bytes, std::nullopt);
    if (!key) return core::Fail(key.error());
    in.key = std::move(*key);
  }

  const uint8_t one = 1;
  if (::write(STDOUT_FILENO, &one, 1) != 1) return core::Fail(platform::SysError("write", errno));
  ready_sent = true;
  platform::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null || ::dup2(null.Get(), STDOUT_FILENO) < 0)
    return core::Fail(platform::SysError("close standard output", errno));

  pollfd p{pidfd.Get(), POLLIN, 0};
  int rc;
  const auto deadline = Clock::now() + env.timings.old_exit;
  do {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    rc = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) {
    std::string text(kErrOldExit);
    text.replace(text.find("%d"), 2, std::to_string(rc));
    auto cause = rc == 0 ? core::Error::New("timed out") : platform::SysError("poll", errno);
    return core::Fail(Wrapf(text, cause));
  }
  return ReplaceAndRestart(in, args.subspan(2), env);
}

}  // namespace

core::Status StartInstall(const std::filesystem::path& path, const Env& env) {
  if (!IsDownloadPath(path, env)) return core::Fail(std::string(kErrStagingPath));
  auto self = SelfExecutable(env);
  if (!self) return core::Fail(self.error());
  const bool through_pkexec = NeedsRoot(env, *self);

  std::vector<std::string> args = {std::string(startup::kUpdateHelperWord),
                                   std::to_string(::getpid())};
  for (auto& a : OwnArguments(env)) args.push_back(std::move(a));
  platform::SpawnOptions options;
  if (through_pkexec) {
    options.executable = env.pkexec;
    options.args.push_back(path.string());
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.inherit_env = false;   // pkexec builds the helper's environment itself
    options.no_new_privs = false;  // pkexec is set-user-ID
  } else {
    options.executable = path;
    options.args = std::move(args);
  }
  options.stdin_mode = platform::Stdio::kNull;
  options.stdout_mode = platform::Stdio::kPipe;
  options.stderr_mode = platform::Stdio::kInherit;
  auto proc = platform::Process::Spawn(options);
  if (!proc) return core::Fail(proc.error());
  platform::UniqueFd out = (*proc)->TakeStdout();
  auto st =
      WaitReady(out.Get(), **proc, through_pkexec ? env.timings.pkexec_ready : env.timings.ready,
                through_pkexec);
  if (!st) {
    (*proc)->Close();
    return st;
  }
  (*proc)->Detach();
  return core::Ok();
}

std::optional<core::Status> RunHelper(std::span<const std::string> args, const Env& env) {
  if (args.empty() || args[0] != startup::kUpdateHelperWord) return std::nullopt;
  return Helper(args, env);
}

}  // namespace movra::updater
