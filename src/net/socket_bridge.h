// SocketBridge: hands a library that speaks only over a descriptor (a gRPC channel made from an
// fd, say) a connection of ours, such as TLS with settings the library cannot express.
//
// Open makes a Unix-domain socket pair: the library gets one end (the caller passes it on and the
// receiver owns it); two threads copy bytes between the other end and conn, one for each
// direction. When either direction ends (end of stream, error, or Close) both connections are
// closed, so the library sees its end closed and conn's peer sees the connection go.
//
// Thread safety: Close may be called from any thread, also more than once; the destructor closes
// and waits for both threads.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "net/conn.h"

namespace movra::net {

class SocketBridge {
 public:
  // The bridge, and in *library_fd the descriptor for the library (close-on-exec).
  static core::Result<std::unique_ptr<SocketBridge>> Open(ConnPtr conn, int* library_fd);
  ~SocketBridge();
  SocketBridge(const SocketBridge&) = delete;
  SocketBridge& operator=(const SocketBridge&) = delete;

  // Closes both connections; the copying threads then end.
  void Close();

 private:
  SocketBridge(ConnPtr conn, ConnPtr local);
  void Copy(Conn& from, Conn& to);

  const ConnPtr conn_;
  const ConnPtr local_;
  std::once_flag closed_;
  std::thread up_;    // library -> conn
  std::thread down_;  // conn -> library
};

}  // namespace movra::net
