/*
 * Lets one desktop run per user folder and turns later starts into a request to show the running
 * one. A lock in the folder decides who is the owner, and a socket beside it carries the requests.
 * DesktopInstance::Acquire either takes both or sends its activation token to the owner through
 * SignalAt and returns null. The owner then calls Listen, whose thread accepts connections in
 * Serve, checks each in Handle and runs the callback there. Close stops that thread through the
 * wake_ event and gives up the socket before the lock.
 */
#include "startup/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "platform/secure_file.h"
#include "platform/sys_error.h"

namespace movra::startup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockName = "desktop";
constexpr std::string_view kSocketName = "desktop.sock";

// An unset variable and an empty one both come back as "", so callers cannot tell them apart.
std::string Env(const std::function<std::string(const char*)>& getenv, const char* name) {
  if (getenv) return getenv(name);
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Ok when path is a real folder (not a link) of `uid` that group and others cannot use.
core::Status RequirePrivateFolder(const fs::path& path, uid_t uid) {
  // O_NOFOLLOW refuses a link as the last component, and fstat on the open descriptor examines the
  // very folder that was opened, even if the name is moved meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::Fail(platform::PathSysError("open", path, errno));
  platform::UniqueFd dir(fd);
  struct stat st {};
  if (::fstat(dir.Get(), &st) != 0) return core::Fail(platform::PathSysError("stat", path, errno));
  if (st.st_uid != uid)
    return core::Fail(core::Error::WithCause(path.string() + ": owned by another user",
                                             platform::ErrWrongOwner()));
  // Any permission bit for group or others fails: 0700 passes, while 0750 leaves 050 and is
  // refused.
  if ((st.st_mode & 077) != 0)
    return core::Fail(
        core::Error::WithCause(path.string() + ": open to other users", platform::ErrUnsafeMode()));
  return core::Ok();
}

core::Result<sockaddr_un> SocketAddress(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // An equal size is refused too, which keeps room for the terminating zero that the zeroed struct
  // supplies.
  if (text.size() >= sizeof(addr.sun_path))
    return core::Fail(core::Error::New(text + ": socket path too long"));
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

// Accepts visible ASCII without the space. An empty token passes, and unsigned char makes bytes
// from 0x80 up compare as large values instead of negative ones.
bool TokenAllowed(std::string_view token) {
  if (token.size() > kMaxActivationToken) return false;
  for (unsigned char c : token)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

// Whether a peer of the instance's socket may be trusted: the same user, or root.
bool TrustedPeer(int fd, uid_t* peer_uid) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // The kernel supplies these credentials, so the peer cannot choose what they say.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  *peer_uid = cred.uid;
  return cred.uid == ::geteuid() || cred.uid == 0;
}

}  // namespace

// `received` is the part that fit the reader's buffer and `length` the size of the whole record.
// Null means this is no activation at all; an empty string means an activation without a usable
// token.
std::optional<std::string> ActivationRecordToken(std::string_view received, size_t length) {
  if (length < kActivationMagic.size() || !received.starts_with(kActivationMagic))
    return std::nullopt;
  // A token that did not fit was cut: it is dropped, the activation still counts.
  std::string_view token = received.substr(kActivationMagic.size());
  if (length != received.size() || !TokenAllowed(token)) return std::string();
  return std::string(token);
}

// Picks the first that fits: an absolute kInstanceDirEnv, "movra" inside a private
// XDG_RUNTIME_DIR, or a folder in /tmp such as /tmp/movra-1000 for uid 1000. A relative or shared
// XDG_RUNTIME_DIR falls through to the last without an error.
core::Result<fs::path> RuntimeFolder(uid_t uid,
                                     const std::function<std::string(const char*)>& getenv) {
  fs::path base = Env(getenv, "XDG_RUNTIME_DIR");
  fs::path own = Env(getenv, kInstanceDirEnv);
  fs::path folder;
  if (own.is_absolute()) {
    // A second instance of the same user keeps the session's runtime folder (its bus, its
    // display) and only moves this one.
    folder = own;
  } else if (base.is_absolute() && RequirePrivateFolder(base, uid)) {
    folder = base / "movra";
  } else {
    folder = fs::path("/tmp") / ("movra-" + std::to_string(uid));
  }
  if (auto st = platform::EnsureDirectory(folder, 0700); !st) return core::Fail(st.error());
  // Checked after creation because the folder may have existed before: in /tmp, another user can
  // already own that name.
  if (auto st = RequirePrivateFolder(folder, uid); !st) return core::Fail(st.error());
  return folder;
}

// Returns the token unchecked; SignalAt leaves out one that TokenAllowed refuses.
std::string StartupToken(const std::function<std::string(const char*)>& getenv) {
  std::string token = Env(getenv, "XDG_ACTIVATION_TOKEN");
  if (token.empty()) token = Env(getenv, "DESKTOP_STARTUP_ID");
  return token;
}

namespace {

core::Result<fs::path> FolderOf(const InstanceOptions& options) {
  if (!options.folder.empty()) {
    // A folder given by the caller must already exist and be private; only the default one is
    // created.
    if (auto st = RequirePrivateFolder(options.folder, ::geteuid()); !st)
      return core::Fail(st.error());
    return options.folder;
  }
  return RuntimeFolder(::geteuid());
}

// True means the record was sent, false that nobody listens there, and an error that the socket
// could not be used or belongs to another user.
core::Result<bool> SignalAt(const fs::path& socket_path, std::string_view token) {
  auto addr = SocketAddress(socket_path);
  if (!addr) return core::Fail(addr.error());
  // SOCK_SEQPACKET keeps record boundaries, so the record needs no length field and one read takes
  // it whole.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(platform::SysError("socket", errno));
  platform::UniqueFd conn(fd);
  if (::connect(conn.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    // No socket, or the one a dead owner left: no instance runs.
    if (errno == ENOENT || errno == ECONNREFUSED) return false;
    return core::Fail(platform::PathSysError("connect", socket_path, errno));
  }
  uid_t peer = 0;
  // Checked before sending, so the token does not reach another user's process.
  if (!TrustedPeer(conn.Get(), &peer))
    return core::Fail(
        core::Error::New("the running instance belongs to user " + std::to_string(peer)));
  std::string record(kActivationMagic);
  // A token that is not allowed is left out, but the record still goes, so the window is raised
  // all the same.
  if (TokenAllowed(token)) record += token;
  // The record goes into the owner's socket buffer at once, also before its listener runs.
  if (::send(conn.Get(), record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
      static_cast<ssize_t>(record.size()))
    return core::Fail(platform::SysError("send", errno));
  return true;
}

}  // namespace

core::Result<bool> SignalDesktopInstance(const InstanceOptions& options, std::string_view token) {
  auto folder = FolderOf(options);
  if (!folder) return core::Fail(folder.error());
  return SignalAt(*folder / kSocketName, token);
}

DesktopInstance::DesktopInstance(platform::NamedMutex lock, platform::UniqueFd listener,
                                 fs::path socket_path, InstanceOptions options)
    : lock_(std::move(lock)),
      listener_(std::move(listener)),
      socket_path_(std::move(socket_path)),
      options_(std::move(options)) {}

// A null pointer in a successful result means that another instance holds the lock and the caller
// should not start a desktop.
core::Result<std::unique_ptr<DesktopInstance>> DesktopInstance::Acquire(
    const InstanceOptions& options, std::string_view token) {
  auto folder = FolderOf(options);
  if (!folder) return core::Fail(folder.error());
  fs::path socket_path = *folder / kSocketName;
  auto lock = platform::NamedMutex::TryLock(kLockName, {.run_root = *folder});
  if (!lock) {
    if (!lock.error().Is(platform::ErrMutexBusy())) return core::Fail(lock.error());
    // The winner may not have bound its socket yet: keep trying for a short while.
    auto deadline = std::chrono::steady_clock::now() + options.race_wait;
    // Tries at least once, even with a race_wait of zero. Reaching the deadline also ends in a
    // null result, because the lock is still someone else's.
    for (;;) {
      auto found = SignalAt(socket_path, token);
      if (!found) return core::Fail(found.error());
      if (*found || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::unique_ptr<DesktopInstance>();
  }
  auto addr = SocketAddress(socket_path);
  if (!addr) return core::Fail(addr.error());
  // Whatever stands at the socket's name belongs to a dead owner (we hold the lock).
  if (auto st = platform::RemoveFile(socket_path); !st) return core::Fail(st.error());
  // Non-blocking, because a connection can vanish between poll and accept4; a blocking accept
  // would then sit where wake_ cannot reach it.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return core::Fail(platform::SysError("socket", errno));
  platform::UniqueFd listener(fd);
  if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0)
    return core::Fail(platform::PathSysError("bind", socket_path, errno));
  // The mode is narrowed before listen; until then connects are refused, which a waiting SignalAt
  // takes as "not yet" and retries.
  if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listener.Get(), 16) != 0) {
    // Saved first, since unlink may overwrite errno.
    int err = errno;
    ::unlink(socket_path.c_str());
    return core::Fail(platform::PathSysError("listen", socket_path, err));
  }
  return std::unique_ptr<DesktopInstance>(
      new DesktopInstance(std::move(*lock), std::move(listener), socket_path, options));
}

// Works once per object: a second call finds the thread, and a call after Close finds no listener.
// Requests sent before it wait in the socket's backlog.
core::Status DesktopInstance::Listen(Callback callback) {
  if (thread_.joinable() || !listener_)
    return core::Fail("desktop instance listener already started");
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return core::Fail(platform::SysError("eventfd", errno));
  wake_.Reset(fd);
  // The thread uses this object's members, so the object must outlive it; Close joins it.
  thread_ = std::thread([this, cb = std::move(callback)] { Serve(cb); });
  return core::Ok();
}

void DesktopInstance::Serve(Callback callback) {
  for (;;) {
    pollfd fds[2] = {{wake_.Get(), POLLIN, 0}, {listener_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      core::LogWarn(kListenFailed, {{"error", platform::SysError("poll", errno)}});
      return;
    }
    // Looked at first, so closing wins over waiting connections. The event is not read anywhere,
    // so it stays set: one that interrupts Handle also ends the loop here.
    if (fds[0].revents != 0) return;
    // These conditions persist, so going on would make poll return at once over and over.
    if (fds[1].revents & (POLLERR | POLLNVAL)) {
      core::LogWarn(kListenFailed, {{"error", core::Error::New("listening socket failed")}});
      return;
    }
    int conn = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      // These concern a single connection or an interrupted call, not the listener, so the loop
      // goes on.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      core::LogWarn(kListenFailed, {{"error", platform::SysError("accept", errno)}});
      return;
    }
    platform::UniqueFd owned(conn);
    // Connections are served one at a time: a silent sender or a slow callback holds up the next.
    Handle(owned.Get(), callback);
  }
}

void DesktopInstance::Handle(int conn, const Callback& callback) {
  uid_t peer = 0;
  if (!TrustedPeer(conn, &peer)) {
    core::LogWarn("拒绝其他用户的 Movra 窗口唤回请求", {{"uid", static_cast<uint64_t>(peer)}});
    return;
  }
  // One record, within the deadline; a sender that says nothing is dropped, and the wake event
  // still ends the wait.
  pollfd fds[2] = {{conn, POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
  // POLLIN is what counts: a sender that wrote and closed at once, as SignalAt does, shows a
  // hang-up as well and is still read.
  if (::poll(fds, 2, static_cast<int>(options_.read_deadline.count())) <= 0 ||
      fds[1].revents != 0 || !(fds[0].revents & POLLIN))
    return;
  char buf[kMaxActivationRecord];
  // MSG_TRUNC: n is the record's whole length, also when only its start fit in buf.
  ssize_t n = ::recv(conn, buf, sizeof(buf), MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) return;
  const size_t length = static_cast<size_t>(n);
  // The view is capped at the buffer while `length` is not; the mismatch is how
  // ActivationRecordToken recognises a cut token.
  auto token = ActivationRecordToken(std::string_view(buf, std::min(length, sizeof(buf))), length);
  if (token) callback(*token);
}

// Must not be called from the callback, since the thread would then join itself. The join comes
// before the descriptors are closed because Serve still polls them.
void DesktopInstance::Close() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof(one));
    thread_.join();
  }
  if (listener_) {
    listener_.Reset();
    ::unlink(socket_path_.c_str());
  }
  wake_.Reset();
  // Last, because the next owner binds the same path as soon as it has the lock, and a later
  // unlink would remove its socket.
  lock_.Unlock();
}

}  // namespace movra::startup
