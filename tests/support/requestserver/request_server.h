// A test's root side on a Unix socket: one request a connection, served one at a time on a
// thread of its own, each answered with a status ("<status>\n", the status of what it ran, as an
// authorisation agent ends with). The socket is open to every user (a test's ordinary user must
// reach it), so the handler checks the peer (SO_PEERCRED of its connection). The root sides of
// the stand-ins for the authorisation agent are built on it.
//
// Thread safety: the handler runs on the server's thread only; Refusals() from any thread; the
// destructor stops the server, waking a handler that waits on the stop descriptor, and joins the
// thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace movra::requestserver {

class RequestServer {
 public:
  // Answers the connection conn with a status, and says why when it refuses; the status is sent
  // back before the connection closes. stop_fd becomes readable once the server stops: a handler
  // that waits may wait on it too.
  using Handler = std::function<int(int conn, int stop_fd, std::string& why)>;

  // Listens on a new socket at `socket` of `type` (SOCK_STREAM or SOCK_SEQPACKET).
  static core::Result<std::unique_ptr<RequestServer>> Start(const std::filesystem::path& socket,
                                                            int type, Handler handler);
  ~RequestServer();

  // Why requests were refused so far, a line each; for failure messages.
  std::string Refusals() const;

  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;

 private:
  explicit RequestServer(Handler handler) : handler_(std::move(handler)) {}
  void Serve();

  const Handler handler_;
  platform::UniqueFd listener_, stop_read_, stop_write_;
  mutable std::mutex mu_;
  std::string refusals_;
  std::thread thread_;
};

}  // namespace movra::requestserver
