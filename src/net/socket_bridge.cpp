/*
 * Joins a connection to one end of a socket pair with two threads that run the same copy loop in
 * opposite directions. Whichever loop ends first closes both connections, which makes the other
 * loop's calls fail and end it too; the destructor joins both threads.
 */
#include "net/socket_bridge.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/files.h"
#include "net/io.h"
#include "net/socket_conn.h"
#include "net/tls.h"

namespace movra::net {

core::Result<std::unique_ptr<SocketBridge>> SocketBridge::Open(ConnPtr conn, int* library_fd) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    // Kept before conn is closed, as that may change errno.
    const int err = errno;
    (void)conn->Close();
    return core::Fail(core::Error::New("socketpair: " + core::ErrnoText(err)));
  }
  auto local = AdoptStreamSocket(fds[0], "unix");
  // AdoptStreamSocket has taken fds[0] even on failure, so only the other end is left to close.
  if (!local) {
    ::close(fds[1]);
    (void)conn->Close();
    return core::Fail(local.error());
  }
  *library_fd = fds[1];
  return std::unique_ptr<SocketBridge>(new SocketBridge(std::move(conn), std::move(*local)));
}

SocketBridge::SocketBridge(ConnPtr conn, ConnPtr local)
    : conn_(std::move(conn)), local_(std::move(local)) {
  // Started in the body, when closed_, which Copy uses through Close, is already constructed.
  up_ = std::thread([this] { Copy(*local_, *conn_); });
  down_ = std::thread([this] { Copy(*conn_, *local_); });
}

SocketBridge::~SocketBridge() {
  Close();
  up_.join();
  down_.join();
}

void SocketBridge::Close() {
  std::call_once(closed_, [this] {
    (void)local_->Close();
    (void)conn_->Close();
  });
}

void SocketBridge::Copy(Conn& from, Conn& to) {
  std::array<uint8_t, 32 * 1024> buf;
  for (;;) {
    auto n = from.Read(buf);
    if (!n || *n == 0) break;
    if (!WriteAll(to, std::span<const uint8_t>(buf.data(), *n))) break;
  }
  // A stream cut in one direction leaves the other of no use to either side.
  Close();
  // The TLS library keeps state per thread; this thread ends here.
  ReleaseThreadState();
}

}  // namespace movra::net
