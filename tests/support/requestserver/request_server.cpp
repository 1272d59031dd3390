/*
 * Runs a handler for each accepted Unix socket connection and sends back its status. Start
 * prepares the listener and a stop pipe before launching the thread; Serve polls both, and the
 * destructor writes to the pipe and joins.
 */
#include "requestserver/request_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace movra::requestserver {

core::Result<std::unique_ptr<RequestServer>> RequestServer::Start(
    const std::filesystem::path& socket, int type, Handler handler) {
  platform::UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL, which the copy below includes, so a length equal
  // to the array size is already too long.
  if (!fd || socket.string().size() >= sizeof(address.sun_path))
    return core::Fail(core::Error::New("request socket " + socket.string()));
  std::memcpy(address.sun_path, socket.c_str(), socket.string().size() + 1);
  // The mode is set before listen, so no client can connect earlier; connecting needs write
  // permission on the socket file.
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::chmod(socket.c_str(), 0666) != 0 || ::listen(fd.Get(), 4) != 0)
    return core::Fail(
        core::Error::New("request socket " + socket.string() + ": " + std::strerror(errno)));
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0)
    return core::Fail(core::Error::New(std::string("pipe: ") + std::strerror(errno)));
  auto server = std::unique_ptr<RequestServer>(new RequestServer(std::move(handler)));
  server->listener_ = std::move(fd);
  server->stop_read_ = platform::UniqueFd(stop[0]);
  server->stop_write_ = platform::UniqueFd(stop[1]);
  server->thread_ = std::thread([s = server.get()] { s->Serve(); });
  return server;
}

RequestServer::~RequestServer() {
  (void)!::write(stop_write_.Get(), "x", 1);
  thread_.join();
}

void RequestServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.Get(), POLLIN, 0}, {stop_read_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // Checked before the listener, so a stop wins over a waiting connection. After EINTR both
    // revents are still 0 and the loop polls again.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    platform::UniqueFd conn(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    std::string why;
    const std::string reply = std::to_string(handler_(conn.Get(), stop_read_.Get(), why)) + "\n";
    if (!why.empty()) {
      std::lock_guard lock(mu_);
      refusals_ += why + "\n";
    }
    (void)!::send(conn.Get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  }
}

std::string RequestServer::Refusals() const {
  std::lock_guard lock(mu_);
  return refusals_;
}

}  // namespace movra::requestserver
