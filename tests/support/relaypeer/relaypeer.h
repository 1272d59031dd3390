// A scripted relay for tests of relay clients: the test takes each connection the client makes
// and plays the relay's side message by message.
//
// Connections arrive through Opener() (an in-memory pipe per call, usable as an OpenChannel
// function) or through a loopback TCP listener (ListenTCP). Accept hands the relay's end to the
// test as a Link. Every wait is bounded by the timeout the test gives.
//
// Thread safety: every method may be called from any thread; one Link is read by one thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "net/conn.h"
#include "net/tcp.h"
#include "protocol/protocol.h"

namespace movra::relaypeer {

using Duration = std::chrono::steady_clock::duration;
inline constexpr Duration kWait = std::chrono::seconds(10);

// The relay's end of one client connection.
class Link {
 public:
  explicit Link(net::ConnPtr stream);
  ~Link();
  // The next message from the client, within timeout.
  core::Result<protocol::Message> Read(Duration timeout = kWait);
  // The next message that is not "ping" or "pong", within timeout.
  core::Result<protocol::Message> ReadControl(Duration timeout = kWait);
  core::Status Send(const protocol::Message& message);
  // Reads until the client closes its end (true) or timeout passes (false).
  bool WaitClosed(Duration timeout = kWait);
  core::Status Close();
  const net::ConnPtr& Stream() const { return stream_; }

 private:
  net::ConnPtr stream_;
  protocol::ConnPtr codec_;
};

class ScriptedRelay {
 public:
  ScriptedRelay();
  ~ScriptedRelay();
  ScriptedRelay(const ScriptedRelay&) = delete;
  ScriptedRelay& operator=(const ScriptedRelay&) = delete;

  // An OpenChannel function: each call makes a pipe, queues the relay's end for Accept and
  // returns the client's end. The client's end reports remote as its remote address.
  std::function<core::Result<net::ConnPtr>(const core::Context&)> Opener();
  // The remote address that later opened pipes report (default {"pipe","pipe"}).
  void SetRemoteAddr(net::Addr remote);
  // Opens fail with error while set (nothing is queued).
  void SetOpenError(std::optional<core::Error> error);
  // Listens on 127.0.0.1 and queues every accepted connection; returns "tcp://127.0.0.1:<port>".
  core::Result<std::string> ListenTCP();

  // The next connection, or nullptr after timeout.
  std::unique_ptr<Link> Accept(Duration timeout = kWait);
  int Opens() const;

 private:
  core::Chan<net::ConnPtr> incoming_{64};
  mutable std::mutex mu_;
  net::Addr remote_{"pipe", "pipe"};
  std::optional<core::Error> open_error_;
  int opens_ = 0;
  std::shared_ptr<net::TCPListener> listener_;
  std::thread acceptor_;
};

// Replies of a relay.
protocol::Message Created(std::string session_id, std::string token);
protocol::Message Joined(std::string session_id, std::string token, std::string ip, int prefix);
protocol::Message Resumed(std::string session_id, std::string token, std::string ip = {},
                          int prefix = 0);
protocol::Message ReadyAck(std::string code);
protocol::Message ErrorReply(std::string code);
protocol::Message Stopped(std::string code);
protocol::Message OfKind(std::string kind);

}  // namespace movra::relaypeer
