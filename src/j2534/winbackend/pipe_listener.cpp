#include "j2534/winbackend/pipe_listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/core.h>

#include "core/context.h"
#include "j2534/winbackend/drivers.h"
#include "j2534/winbackend/message.h"
#include "net/errors.h"
#include "net/socket_conn.h"
#include "net/socket_fd.h"
#include "net/wrapped_conn.h"
#include "platform/membership.h"
#include "platform/named_mutex.h"
#include "platform/sys_error.h"
#include "platform/unique_fd.h"

namespace movra::winbackend {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

constexpr mode_t kSocketMode = 0600;
// How long set-up or removal of a name waits for another process doing the same.
constexpr auto kNameLockWait = std::chrono::seconds(5);

core::Result<sockaddr_un> SocketAddress(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof(addr.sun_path))
    return core::Fail(core::Error::New(fmt::format("{}: socket path too long", text)));
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

core::Result<platform::NamedMutex> LockNames(const PipeOptions& options) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kNameLockWait);
  auto lock = platform::NamedMutex::Lock(ctx, kPipeLockName, {options.run_root});
  cancel();
  return lock;
}

// Whether the socket file at path was left behind by a listener that is gone: it is a socket, it
// is ours (this user's, or the desktop user's, to whom a listener gives its node), and connecting
// is refused. A file that vanished meanwhile counts too.
core::Result<bool> StaleSocket(const fs::path& path, const sockaddr_un& addr, uid_t desktop_uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    return core::Fail(platform::PathSysError("lstat", path, errno));
  }
  if (!S_ISSOCK(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != desktop_uid)) return false;
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return core::Fail(platform::SysError("socket", errno));
  if (::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0)
    return false;
  switch (errno) {
    case ECONNREFUSED:
    case ENOENT:
      return true;
    case EAGAIN:  // a live server with a full queue
    case EINPROGRESS:
      return false;
    default:
      return core::Fail(platform::PathSysError("connect", path, errno));
  }
}

// Gives the socket node that bind made (known by its device and inode) to the desktop user, mode
// unchanged: the kernel then lets that user and root connect, nobody else. The node is opened
// without following links and checked before the change, so a file put in its place meanwhile is
// never handed over (that fails with ESTALE).
core::Status GiveNode(const fs::path& path, dev_t dev, ino_t ino, uid_t uid) {
  UniqueFd node(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!node) return core::Fail(platform::PathSysError("open", path, errno));
  struct stat st {};
  if (::fstat(node.Get(), &st) != 0) return core::Fail(platform::PathSysError("stat", path, errno));
  if (!S_ISSOCK(st.st_mode) || st.st_dev != dev || st.st_ino != ino)
    return core::Fail(platform::PathSysError("chown", path, ESTALE));
  if (st.st_uid == uid) return core::Ok();
  if (::fchownat(node.Get(), "", uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0)
    return core::Fail(platform::PathSysError("chown", path, errno));
  return core::Ok();
}

// Forwards to the accepted socket; only the addresses differ (both the pipe's).
class PipeConn final : public net::WrappedConn {
 public:
  PipeConn(net::ConnPtr inner, net::Addr address)
      : WrappedConn(std::move(inner)), address_(std::move(address)) {}
  ~PipeConn() override { (void)inner_->Close(); }

  core::Result<bool> TryWrite(std::span<const uint8_t> buf) override {
    return inner_->TryWrite(buf);
  }
  bool Unsent() const override { return inner_->Unsent(); }
  core::Status Flush() override { return inner_->Flush(); }
  net::Addr LocalAddr() const override { return address_; }
  net::Addr RemoteAddr() const override { return address_; }

 private:
  const net::Addr address_;
};

}  // namespace

// The socket node a listener made, known by its device and inode, so that Close removes the name
// only while it still is this listener's.
struct PipeListener::Name {
  fs::path path;
  dev_t dev = 0;
  ino_t ino = 0;
};

fs::path PipePath(const PipeOptions& options, std::string_view mapping_id) {
  std::string name(kPipeName);
  if (!mapping_id.empty()) name += fmt::format(".{}", mapping_id);
  return options.run_root / name;
}

PipeListener::PipeListener(std::shared_ptr<net::SocketFd> fd, net::Addr address,
                           std::unique_ptr<Name> name, PipeOptions options, uid_t desktop_uid)
    : fd_(std::move(fd)),
      address_(std::move(address)),
      name_(std::move(name)),
      options_(std::move(options)),
      desktop_uid_(desktop_uid) {}

PipeListener::~PipeListener() { (void)Close(); }

core::Result<std::shared_ptr<PipeListener>> PipeListener::Listen(const fs::path& path,
                                                                 const PipeOptions& options) {
  auto fail = [](const core::Error& cause) { return core::Fail(Wrap(kErrOpenPipeFormat, cause)); };
  auto addr = SocketAddress(path);
  if (!addr) return fail(addr.error());
  auto lock = LockNames(options);
  if (!lock) return fail(lock.error());

  const uid_t desktop = options.desktop_uid.value_or(::getuid());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(platform::SysError("socket", errno));
  // The node bind creates takes the socket's mode (less the umask): owner only from the start.
  if (::fchmod(fd.Get(), kSocketMode) != 0) return fail(platform::SysError("chmod", errno));
  auto bind_once = [&] {
    return ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0 ? 0
                                                                                           : errno;
  };
  int err = bind_once();
  if (err == EADDRINUSE) {
    auto stale = StaleSocket(path, *addr, desktop);
    if (!stale) return fail(stale.error());
    if (*stale) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(platform::PathSysError("remove", path, errno));
      err = bind_once();
    }
  }
  if (err != 0) {
    const core::Error failed = platform::PathSysError("bind", path, err);
    if (auto outsider = platform::NotGroupMember(path, err, failed)) return fail(*outsider);
    return fail(failed);
  }
  auto name = std::make_unique<Name>();
  name->path = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    name->dev = st.st_dev;
    name->ino = st.st_ino;
  }
  // The node belongs to whoever bound it; a listener running as root hands it to the desktop user
  // it admits, before anyone may connect.
  if (auto given = GiveNode(path, name->dev, name->ino, desktop); !given) {
    if (platform::ErrnoOf(given.error()) != ESTALE) ::unlink(path.c_str());  // else not ours
    return fail(given.error());
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
    const int listen_err = errno;
    ::unlink(path.c_str());
    return fail(platform::PathSysError("listen", path, listen_err));
  }
  auto sfd = net::SocketFd::Adopt(fd.Release());
  if (!sfd) {
    ::unlink(path.c_str());
    return fail(sfd.error());
  }
  return std::shared_ptr<PipeListener>(new PipeListener(
      std::move(*sfd), net::Addr{"unix", path.string()}, std::move(name), options, desktop));
}

bool PipeListener::Admitted(int fd) const {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
    return false;
  return cred.uid == 0 || cred.uid == desktop_uid_;
}

core::Result<net::ConnPtr> PipeListener::Accept() {
  std::lock_guard serial(accept_mu_);
  net::SocketFd& sfd = *fd_;
  net::SocketFd::Op op = sfd.Begin();
  if (!op) return core::Fail(core::ErrClosed());
  for (;;) {
    UniqueFd conn(::accept4(sfd.Fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (conn) {
      // Another user's connection is dropped here, before anyone reads from it.
      if (!Admitted(conn.Get())) continue;
      auto adopted = net::AdoptStreamSocket(conn.Release(), "unix");
      if (!adopted) return core::Fail(adopted.error());
      return net::ConnPtr(std::make_shared<PipeConn>(std::move(*adopted), address_));
    }
    const int e = errno;
    if (sfd.Closed()) return core::Fail(core::ErrClosed());
    switch (e) {
      case EINTR:
      case ECONNABORTED:  // a client that connected and left at once
      case EPROTO:
        continue;
      case EAGAIN:
        if (auto st = sfd.Wait(net::SocketFd::Dir::kRead); !st) return core::Fail(st.error());
        continue;
      default:
        return core::Fail(net::ErrnoError(fmt::format("accept unix {}", address_.address), e));
    }
  }
}

core::Status PipeListener::Close() {
  {
    std::lock_guard lock(close_mu_);
    if (closed_) return core::Fail(core::ErrClosed());
    closed_ = true;
  }
  // The name goes first, so that no client finds a socket that nobody serves any more; and only
  // while it still is ours (under the lock, nobody is replacing it meanwhile). Without the lock
  // the name stays: the next listener finds it stale.
  if (name_ && name_->ino != 0) {
    if (auto lock = LockNames(options_)) {
      struct stat st {};
      if (::lstat(name_->path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
          st.st_dev == name_->dev && st.st_ino == name_->ino)
        ::unlink(name_->path.c_str());
    }
  }
  (void)fd_->Close(/*shut_down=*/false);
  return core::Ok();
}

core::Result<std::shared_ptr<PipeListener>> ListenPipe(const PipeOptions& options) {
  return PipeListener::Listen(PipePath(options), options);
}

core::Result<std::shared_ptr<PipeListener>> ListenSessionPipe(std::string_view mapping_id,
                                                              const PipeOptions& options) {
  if (!IsMappingID(mapping_id)) return core::Fail(std::string(kErrInvalidMappingID));
  return PipeListener::Listen(PipePath(options, mapping_id), options);
}

}  // namespace movra::winbackend
