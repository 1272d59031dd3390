/*
 * Stands in for a relay inside the test process, with the test deciding every reply. The function
 * from Opener and the acceptor thread of ListenTCP both put the relay's end of a new connection
 * into incoming_, and Accept takes it out and wraps it in a Link. The Link then reads and writes
 * whole messages under a deadline, and the builders at the end make the replies to pass to Send.
 * The settings and the counter used when a pipe is opened are guarded by mu_.
 */
#include "relaypeer/relaypeer.h"

#include "core/select.h"
#include "net/pipe.h"
#include "net/wrapped_conn.h"

namespace movra::relaypeer {

namespace {

using Clock = std::chrono::steady_clock;

// A stream that reports a chosen remote address.
class AddressedConn final : public net::WrappedConn {
 public:
  AddressedConn(net::ConnPtr inner, net::Addr remote)
      : WrappedConn(std::move(inner)), remote_(std::move(remote)) {}
  net::Addr RemoteAddr() const override { return remote_; }

 private:
  net::Addr remote_;
};

}  // namespace

// stream_ must be initialised first, as the parameter is moved from afterwards. Both members share
// one connection, so a deadline set on stream_ also bounds what codec_ does.
Link::Link(net::ConnPtr stream) : stream_(stream), codec_(protocol::NewConn(std::move(stream))) {}
Link::~Link() { (void)stream_->Close(); }

core::Result<protocol::Message> Link::Read(Duration timeout) {
  stream_->SetReadDeadline(Clock::now() + timeout);
  return codec_->Read();
}

core::Result<protocol::Message> Link::ReadControl(Duration timeout) {
  // Fixed once for the whole wait, so pings cannot prolong it: with a 10 s timeout, a ping after 9
  // s leaves 1 s for the message wanted.
  const auto deadline = Clock::now() + timeout;
  while (true) {
    stream_->SetReadDeadline(deadline);
    auto message = codec_->Read();
    if (!message) return message;
    if (message->Kind != protocol::kKindPing && message->Kind != protocol::kKindPong) {
      return message;
    }
  }
}

core::Status Link::Send(const protocol::Message& message) {
  stream_->SetWriteDeadline(Clock::now() + kWait);
  return codec_->Write(message);
}

// Messages still arriving are dropped. Any read error other than a timeout counts as the end of
// the connection.
bool Link::WaitClosed(Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    stream_->SetReadDeadline(deadline);
    auto message = codec_->Read();
    if (message) continue;
    return !core::IsTimeout(message.error());
  }
}

core::Status Link::Close() { return stream_->Close(); }

ScriptedRelay::ScriptedRelay() = default;

ScriptedRelay::~ScriptedRelay() {
  // Closing the listener makes the acceptor's Accept fail and its loop return; without that the
  // join would wait forever. Once it has joined, no TCP connection can be queued behind the drain
  // below, which closes those the test never accepted.
  if (listener_) (void)listener_->Close();
  if (acceptor_.joinable()) acceptor_.join();
  incoming_.Close();
  while (auto conn = incoming_.TryRecv()) (void)(*conn)->Close();
}

std::function<core::Result<net::ConnPtr>(const core::Context&)> ScriptedRelay::Opener() {
  // The returned function uses this relay through a bare pointer, so it must not be called after
  // the relay is destroyed.
  return [this](const core::Context& ctx) -> core::Result<net::ConnPtr> {
    if (auto err = ctx.Err()) return core::Fail(*err);
    net::Addr remote;
    {
      std::lock_guard lock(mu_);
      // Counted before the error check, so opens refused by SetOpenError show in Opens(), while
      // those with an already ended context do not.
      ++opens_;
      if (open_error_) return core::Fail(*open_error_);
      remote = remote_;
    }
    auto [client, relay] = net::BufferedPipe(1 << 20);
    // At most 64 connections can wait for Accept; a further open fails at once instead of blocking
    // the client.
    if (!incoming_.TrySend(relay)) return core::Fail("scripted relay: too many connections");
    return net::ConnPtr(std::make_shared<AddressedConn>(client, remote));
  };
}

void ScriptedRelay::SetRemoteAddr(net::Addr remote) {
  std::lock_guard lock(mu_);
  remote_ = std::move(remote);
}

void ScriptedRelay::SetOpenError(std::optional<core::Error> error) {
  std::lock_guard lock(mu_);
  open_error_ = std::move(error);
}

// Call at most once per relay: assigning a new thread over the running acceptor_ would terminate
// the process.
core::Result<std::string> ScriptedRelay::ListenTCP() {
  auto listener = net::ListenTCP("127.0.0.1:0");
  if (!listener) return core::Fail(listener.error());
  listener_ = *listener;
  acceptor_ = std::thread([this, listener = listener_] {
    while (true) {
      auto conn = listener->Accept();
      if (!conn) return;
      // A connection that finds the queue full is closed, so the thread never blocks here and the
      // destructor can join it.
      if (!incoming_.TrySend(*conn)) (void)(*conn)->Close();
    }
  });
  return "tcp://" + listener_->Address().address;
}

std::unique_ptr<Link> ScriptedRelay::Accept(Duration timeout) {
  std::unique_ptr<Link> link;
  core::Select()
      .Recv(incoming_,
            [&](std::optional<net::ConnPtr> conn) {
              // A closed channel delivers no connection, so link stays null just as it does after
              // the timeout.
              if (conn) link = std::make_unique<Link>(*conn);
            })
      .After(timeout)
      .Run();
  return link;
}

int ScriptedRelay::Opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

protocol::Message Created(std::string session_id, std::string token) {
  protocol::Message m;
  m.Kind = protocol::kKindCreated;
  m.SessionID = std::move(session_id);
  m.ResumeToken = std::move(token);
  return m;
}

protocol::Message Joined(std::string session_id, std::string token, std::string ip, int prefix) {
  protocol::Message m;
  m.Kind = protocol::kKindJoined;
  m.SessionID = std::move(session_id);
  m.ResumeToken = std::move(token);
  m.IP = std::move(ip);
  m.Prefix = prefix;
  return m;
}

protocol::Message Resumed(std::string session_id, std::string token, std::string ip, int prefix) {
  // Same fields as a joined reply; only the kind is replaced.
  protocol::Message m = Joined(std::move(session_id), std::move(token), std::move(ip), prefix);
  m.Kind = protocol::kKindResumed;
  return m;
}

protocol::Message ReadyAck(std::string code) {
  protocol::Message m;
  m.Kind = protocol::kKindReadyAck;
  m.Code = std::move(code);
  return m;
}

protocol::Message ErrorReply(std::string code) {
  protocol::Message m;
  m.Kind = protocol::kKindError;
  m.Code = std::move(code);
  return m;
}

protocol::Message Stopped(std::string code) {
  protocol::Message m;
  m.Kind = protocol::kKindStopped;
  m.Code = std::move(code);
  return m;
}

protocol::Message OfKind(std::string kind) {
  protocol::Message m;
  m.Kind = std::move(kind);
  return m;
}

}  // namespace movra::relaypeer
