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

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "fmt/format.h"
#include "launch/elevation.h"
#include "launch/format.h"
#include "launch/words.h"
#include "platform/process.h"
#include "platform/secure_file.h"
#include "platform/sys_error.h"
#include "updater/signature.h"
#include "updater/updater.h"

extern char** environ;

namespace movra::updater {

namespace {

using launch::Wrapf;

using Clock = std::chrono::steady_clock;
using Digest = std::array<uint8_t, 32>;

constexpr const char* kCapabilityAttr = "security.capability";
constexpr std::string_view kSafePath = "PATH=/usr/local/bin:/usr/bin:/bin";

core::Result<std::filesystem::path> SelfExecutable(const Env& env) {
  if (!env.executable.empty()) return env.executable;
  return launch::ExecutablePath();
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

// Whether two paths name one file.
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::filesystem::path InstalledProgram(const Env& env) {
  return env.installed_program.empty() ? std::filesystem::path(MOVRA_INSTALLED_PROGRAM)
                                       : env.installed_program;
}

bool NeedsRoot(const Env& env, const std::filesystem::path& target) {
  return env.needs_root ? env.needs_root(target) : DefaultNeedsRoot(target);
}

// The helper's failure after its byte 0: the text up to the end of the pipe (at most
// kMaxFailureText bytes, until the deadline).
core::Error ReadFailure(int out, Clock::time_point deadline) {
  std::string text;
  char buf[512];
  while (text.size() < kMaxFailureText) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{out, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    const ssize_t n = ::read(out, buf, std::min(sizeof buf, kMaxFailureText - text.size()));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.empty()) return core::ErrEOF();
  return core::Error::WithCause(std::move(text), ErrHelperGaveUp());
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
      if (byte == 0) return core::Fail(ReadFailure(out, deadline));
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

// Copies the file behind source (read from its start; `source_name` names it in errors) into a
// new file at destination; the SHA-256 of the bytes copied.
core::Result<Digest> CopyExecutable(int source, const std::filesystem::path& source_name,
                                    const std::filesystem::path& destination) {
  auto out = platform::CreateNewFile(destination, 0700);
  if (!out) return core::Fail(out.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<core::Error> errors;
  uint8_t buf[1 << 16];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(source, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      errors.push_back(platform::PathSysError("read", source_name, errno));
      break;
    }
    if (n == 0) break;
    offset += n;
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
// `extra_env` entries are added to what the program gets.
core::Status StartFrom(int image, const std::filesystem::path& target,
                       std::span<const std::string> args, const OldProcess& old,
                       std::span<const std::string> extra_env = {}) {
  std::vector<std::string> argv_strings = {target.string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings;
  const bool change_user = ::geteuid() != old.uid;
  std::vector<gid_t> groups;
  if (change_user) {
    env_strings = launch::AllowedEnvironment(old.environ);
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
    for (char** e = environ; e && *e; ++e) {
      if (!std::string_view(*e).starts_with(std::string(kUpdateFailureEnv) + "="))
        env_strings.emplace_back(*e);
    }
  }
  env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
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

// On failure, *old_in_place tells whether the target holds the old program again (never
// replaced, or restored).
core::Status ReplaceAndRestart(const Install& in, std::span<const std::string> args, const Env& env,
                               bool* old_in_place) {
  *old_in_place = false;
  auto restore = [&](const core::Error& cause) {
    auto st = RestoreUpdate(in.target, in.backup, cause);
    *old_in_place = ::access(in.backup.c_str(), F_OK) != 0;
    return st;
  };
  bool settled = false;
  if (auto st = ReplaceExecutable(in.target, in.replacement, in.backup, in.image, &settled); !st) {
    if (settled) {
      *old_in_place = ::access(in.replacement.c_str(), F_OK) != 0;
      return st;
    }
    if (::access(in.backup.c_str(), F_OK) == 0) return restore(st.error());
    *old_in_place = true;
    return core::Fail(Wrapf(kErrCannotReplace, st.error()));
  }
  if (env.fault) {
    if (auto st = env.fault("exchanged"); !st) return restore(st.error());
  }
  if (auto st = StartVerifiedExecutable(in, args, env); !st) return restore(st.error());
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

// The user who asked for the update: pkexec's caller, else this process's real user.
uid_t InvokingUser() {
  if (const char* text = std::getenv("PKEXEC_UID"); text != nullptr && *text != '\0') {
    uint32_t uid = 0;
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, uid);
    if (ec == std::errc() && ptr == end) return static_cast<uid_t>(uid);
    return static_cast<uid_t>(-1);  // nobody's: every ownership check fails
  }
  return ::getuid();
}

// The staging file at path (its shape already checked), as root: neither the folder nor the file
// may be a link, both must belong to the invoking user and be closed to others' writes, and the
// file must be a regular one (a FIFO never blocks the open).
struct Staged {
  platform::UniqueFd folder;  // the staging folder as it was checked
  platform::UniqueFd file;
};
core::Result<Staged> OpenStaged(const std::filesystem::path& path, uid_t invoking) {
  const std::filesystem::path folder = path.parent_path();
  platform::UniqueFd root(::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return core::Fail(platform::PathSysError("open", folder.parent_path(), errno));
  platform::UniqueFd dir(::openat(root.Get(), folder.filename().c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir && (errno == ELOOP || errno == ENOTDIR))
    return core::Fail(platform::ErrNotOrdinaryDirectory());
  if (!dir) return core::Fail(platform::PathSysError("open", folder, errno));
  if (auto st = platform::RequireOwnerAndMode(dir.Get(), invoking, S_IWOTH, folder); !st)
    return core::Fail(st.error());
  platform::UniqueFd file(
      ::openat(dir.Get(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file && errno == ELOOP) return core::Fail(platform::ErrNotRegularFile());
  if (!file) return core::Fail(platform::PathSysError("open", path, errno));
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0)
    return core::Fail(platform::PathSysError("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return core::Fail(platform::ErrNotRegularFile());
  if (auto ok = platform::RequireOwnerAndMode(file.Get(), invoking, S_IWOTH, path); !ok)
    return core::Fail(ok.error());
  return Staged{std::move(dir), std::move(file)};
}

// A file root may run for others: owned by root in a folder owned by root, neither writable by
// anyone else.
bool RootOnly(const std::filesystem::path& path) {
  struct stat file {};
  struct stat folder {};
  return ::stat(path.c_str(), &file) == 0 && ::stat(path.parent_path().c_str(), &folder) == 0 &&
         file.st_uid == 0 && folder.st_uid == 0 && (file.st_mode & 022) == 0 &&
         (folder.st_mode & 022) == 0;
}

struct HelperState {
  bool ready_sent = false;
};

// Starts the program at target (the old one, in place again) as the old process's user, with the
// failure handed over.
void RestartAfterFailure(const Install& in, std::span<const std::string> args,
                         const core::Error& failure) {
  platform::UniqueFd image(::open(in.target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!image) return;
  std::string text = failure.Text().substr(0, kMaxFailureText);
  std::replace(text.begin(), text.end(), '\0', ' ');
  const std::vector<std::string> extra = {std::string(kUpdateFailureEnv) + "=" + text};
  (void)StartFrom(image.Get(), in.target, args, in.old, extra);
}

// Runs the helper's steps after the word; cleanup runs on every return (see below).
//
// Two roads: started from a staging file (a user's own program: the download is this very
// image), or, as root, the installed program started by pkexec with the staging path after the
// old process (the download is a file the user wrote, taken only through checks of its own).
core::Status Helper(std::span<const std::string> args, const Env& env, HelperState* state) {
  if (args.size() < 2) return core::Fail(std::string(kErrHelperArgs));
  auto self = SelfExecutable(env);
  if (!self) return core::Fail(self.error());
  const bool root_road = !IsDownloadPath(*self, env);
  std::span<const std::string> restart_args;
  platform::UniqueFd source;
  std::filesystem::path source_name;
  uid_t invoking = ::getuid();
  platform::UniqueFd staged_folder;  // root road: the user's staging folder, as checked
  if (!root_road) {
    restart_args = args.subspan(2);
  } else {
    if (::geteuid() != 0 || args.size() < 3 || !IsDownloadPath(args[2], env))
      return core::Fail(std::string(kErrHelperStaging));
    invoking = InvokingUser();
    source_name = args[2];
    auto staged = OpenStaged(source_name, invoking);
    if (!staged)
      return core::Fail(core::Error::WithCause(std::string(kErrHelperStaging), staged.error()));
    source = std::move(staged->file);
    staged_folder = std::move(staged->folder);
    restart_args = args.subspan(3);
  }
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
  if (root_road) {
    // Root replaces only the installed program it is itself, for the user who asked.
    if (!SameFile(in.target, *self) || !RootOnly(in.target))
      return core::Fail(std::string(kErrTarget));
    if (in.old.uid != invoking) return core::Fail(std::string(kErrHelperProcess));
  } else if (::geteuid() != 0 && NeedsRoot(env, in.target)) {
    // Not elevated enough for this target: started by hand, or by the wrong road.
    return core::Fail(std::string(kErrHelperArgs));
  }

  if (!root_road) {
    // This very image (the staging path could be changed under us).
    source_name = env.executable.empty() ? std::filesystem::path("/proc/self/exe") : *self;
    source.Reset(::open(source_name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) return core::Fail(platform::PathSysError("open", source_name, errno));
  }
  auto dir = NewPrivateDirectory(in.target.parent_path(), kInstallPrefix);
  if (!dir) return core::Fail(dir.error());
  in.replacement = *dir / kReplacementName;
  in.backup = *dir / kBackupName;
  platform::UniqueFd image;
  struct Cleanup {
    const Env& env;
    std::filesystem::path download;
    int staged_folder;
    const std::filesystem::path& replacement;
    const std::filesystem::path& dir;
    const HelperState& state;
    ~Cleanup() {
      // On Linux the running helper's own file can go at once; before the ready byte the
      // starter removes the download itself. As root, the file goes from the folder that was
      // checked (the user may have put a link at its name since), and only an empty folder goes.
      if (state.ready_sent && staged_folder < 0) RemoveDownload(download, env);
      if (state.ready_sent && staged_folder >= 0) {
        ::unlinkat(staged_folder, std::string(kDownloadName).c_str(), 0);
        ::rmdir(download.parent_path().c_str());
      }
      ::unlink(replacement.c_str());
      ::rmdir(dir.c_str());
    }
  } cleanup{env,
            root_road ? std::filesystem::path(args[2]) : *self,
            staged_folder.Get(),
            in.replacement,
            *dir,
            *state};

  // The copy in the helper's own folder, verified through its own descriptor.
  auto hash = CopyExecutable(source.Get(), source_name, in.replacement);
  if (!hash) return core::Fail(hash.error());
  source.Reset();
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
  state->ready_sent = true;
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
  bool old_in_place = false;
  auto st = ReplaceAndRestart(in, restart_args, env, &old_in_place);
  // The old program has quit: one that is in place again starts with the failure to show.
  if (!st && old_in_place) RestartAfterFailure(in, restart_args, st.error());
  return st;
}

}  // namespace

const core::Error& ErrHelperGaveUp() {
  static const core::Error& err = core::Lasting(core::Error::New("the update helper gave up"));
  return err;
}

core::Status StartInstall(const std::filesystem::path& path, const Env& env) {
  if (!IsDownloadPath(path, env)) return core::Fail(std::string(kErrStagingPath));
  auto self = SelfExecutable(env);
  if (!self) return core::Fail(self.error());
  const bool through_pkexec = NeedsRoot(env, *self);

  std::vector<std::string> args = {std::string(launch::kUpdateHelperWord),
                                   std::to_string(::getpid())};
  platform::SpawnOptions options;
  if (through_pkexec) {
    // Root runs only the installed program, never the file the user's process wrote; that file
    // is its argument.
    const std::filesystem::path installed = InstalledProgram(env);
    if (!SameFile(installed, *self)) return core::Fail(std::string(kErrTarget));
    args.push_back(path.string());
    for (auto& a : OwnArguments(env)) args.push_back(std::move(a));
    options = launch::PkexecOptions(env.pkexec, installed, args);
  } else {
    for (auto& a : OwnArguments(env)) args.push_back(std::move(a));
    options.executable = path;
    options.args = std::move(args);
    // The helper starts the new program, which must keep the right to ask pkexec for its
    // elevated steps; no_new_privs would pass to it and refuse them for good.
    options.no_new_privs = false;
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
  if (args.empty() || args[0] != launch::kUpdateHelperWord) return std::nullopt;
  HelperState state;
  auto st = Helper(args, env, &state);
  struct stat out {};
  if (!st && !state.ready_sent && ::fstat(STDOUT_FILENO, &out) == 0 && S_ISFIFO(out.st_mode)) {
    // The starter waits for a byte: 0 and the text say why there will be no update.
    std::string report(1, '\0');
    report += st.error().Text().substr(0, kMaxFailureText);
    for (size_t done = 0; done < report.size();) {
      const ssize_t n = ::write(STDOUT_FILENO, report.data() + done, report.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  return st;
}

std::optional<std::string> TakeUpdateFailure() {
  const char* text = std::getenv(kUpdateFailureEnv);
  if (text == nullptr) return std::nullopt;
  std::string failure(text);
  ::unsetenv(kUpdateFailureEnv);
  if (failure.empty()) return std::nullopt;
  return failure.substr(0, kMaxFailureText);
}

}  // namespace movra::updater
