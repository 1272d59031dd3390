// TCP: dialling with a context, and listening.
//
// Dial resolves the host through the dialer's Resolver (never for an IP literal), then tries the
// addresses in the order the resolver gave, each with a share of the time left (at least
// min_attempt, or all that is left). The whole dial ends when the context ends or the dialer's
// timeout passes, whichever is first, including a lookup still in progress. Errors read
// "dial tcp <address>: <cause>"; the end of the context stays matchable (ErrCanceled /
// ErrDeadlineExceeded), a per-address timeout is ErrTimeout. Host names holding NUL or other
// control bytes are refused before any lookup.
//
// Connections come with TCP_NODELAY on and keep-alive probes every keep_alive.
//
// TCPListener::Accept retries EINTR, ECONNABORTED and EPROTO (a connection that died in the
// queue is not the listener's failure). Running out of descriptors or memory (EMFILE, ENFILE,
// ENOBUFS, ENOMEM), and an accepted connection that could not be set up (it is closed, as when
// its wake descriptors cannot be had), fail with an error marked Temporary (IsTemporary,
// net/errors.h): the listener is intact and the caller should back off and accept again. Close
// wakes a blocked Accept.
//
// Thread safety: a Dialer may be used by many threads at once; listener methods may be called
// from any thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "net/conn.h"
#include "net/listener.h"
#include "net/resolver.h"
#include "net/sockaddr.h"

namespace movra::net {

struct TCPTimings {
  // Idle time before keep-alive probes, and the time between them.
  std::chrono::milliseconds keep_alive{15000};
  // The least time one address of several gets from the dial deadline.
  std::chrono::milliseconds min_attempt{2000};
};

struct Dialer {
  std::shared_ptr<Resolver> resolver;             // nullptr: SystemResolver()
  std::chrono::steady_clock::duration timeout{};  // zero: only the context bounds the dial
  TCPTimings timings;
  // When set, an IP literal: the local end is bound to this address (any port) before connecting.
  std::string local_ip;

  // address: "host:port" or "[v6]:port". An empty host dials the loopback address.
  core::Result<ConnPtr> Dial(const core::Context& ctx, std::string_view address) const;
};

core::Result<ConnPtr> DialTCP(const core::Context& ctx, std::string_view address);

struct ListenOptions {
  TCPTimings timings;
  // Test seam: replaces accept4(2). Must behave like it (return a descriptor or -1 with errno).
  std::function<int(int, sockaddr*, socklen_t*, int)> accept4;
};

class TCPListener final : public Listener {
 public:
  // address: "ip:port", "host:port" (resolved, first address), ":port" (every address, both
  // families). Port 0 picks a free port; see LocalAddr().
  static core::Result<std::shared_ptr<TCPListener>> Listen(std::string_view address,
                                                           ListenOptions options = {});
  ~TCPListener() override;

  core::Result<ConnPtr> Accept() override;
  core::Status Close() override;
  Addr Address() const override { return {"tcp", local_.String()}; }
  const SockAddr& LocalAddr() const { return local_; }
  uint16_t Port() const { return local_.Port(); }
  // Bounds Accept like a read deadline; may be changed while Accept blocks.
  void SetDeadline(Deadline deadline);

 private:
  struct State;
  TCPListener(std::unique_ptr<State> state, SockAddr local);
  std::unique_ptr<State> state_;
  SockAddr local_;
};

core::Result<std::shared_ptr<TCPListener>> ListenTCP(std::string_view address);

}  // namespace movra::net
