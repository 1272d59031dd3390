/*
 * Checks the arguments of the public Server and hands its calls to a Switchboard, which accepts
 * connections, registers peers and stops them all. Accepted, attached and local connections meet
 * in Switchboard::Attach, which under mu_ either seats the new peer to wait or leaves it to a
 * thread of its own. Close sets stopping_ under the same mutex, so a peer is either registered in
 * time to be ended or turned away. It then waits for two counts, workers_ for registered peers and
 * threads_ for running threads.
 */
#include "relay/server.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/select.h"
#include "net/errors.h"
#include "net/tls.h"
#include "relay/switchboard.h"
#include "relaytransport/transport.h"

namespace movra::relay {
namespace {

// A channel's VirtualIP: an IPv4 address, a slash and a prefix length of 0 to 32.
bool ValidVirtualIP(std::string_view cidr) {
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  if (!internal::IPNumber(cidr.substr(0, slash))) return false;
  const std::string_view bits = cidr.substr(slash + 1);
  // Two characters at most keep n at 99 or below, so it cannot overflow. "16" gives 1, then 16,
  // and passes; "33" is read in full and fails the last test; "08" counts as 8.
  if (bits.empty() || bits.size() > 2) return false;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= 32;
}

}  // namespace

core::Result<std::shared_ptr<Server>> Server::New(core::Duration recovery,
                                                  std::shared_ptr<const core::Logger> logger,
                                                  std::string public_address,
                                                  AuthorizeFunc authorize, bool punch_enabled,
                                                  Timings timings) {
  if (recovery < core::Duration::zero()) return core::Fail(std::string(kErrRecoveryNotPositive));
  // Must come before the board is made, since timings is moved into it.
  if (recovery == core::Duration::zero()) recovery = timings.default_recovery;
  // Without a hook the public address is not checked and may be empty.
  if (authorize && !relaytransport::ValidTLSAddress(public_address)) {
    return core::Fail(std::string(kErrManagedAddress));
  }
  if (punch_enabled && !authorize) return core::Fail(std::string(kErrP2PNeedsManaged));
  auto board = std::make_shared<internal::Switchboard>(
      recovery, std::move(logger), std::move(public_address), std::move(authorize), punch_enabled,
      std::move(timings));
  return std::shared_ptr<Server>(new Server(std::move(board)));
}

Server::Server(std::shared_ptr<internal::Switchboard> board) : board_(std::move(board)) {}

// Blocks until the peers' tasks have ended; a listener's close error has nowhere to go here and is
// dropped.
Server::~Server() { (void)board_->Close(); }

core::Status Server::Serve(net::ListenerPtr listener) { return board_->Serve(std::move(listener)); }

core::Result<EndSignal> Server::Attach(net::ConnPtr conn) {
  // No LocalChannel marks the connection as an outside one, which is what subjects it to the caps.
  return board_->Attach(std::move(conn), std::nullopt);
}

core::Result<EndSignal> Server::AttachLocal(net::ConnPtr conn, LocalChannel channel) {
  if (channel.Resource == protocol::kSessionTypeEthernet) {
    // A provider needs no address, so its VirtualIP is not looked at.
    if (!channel.Provider && !ValidVirtualIP(channel.VirtualIP)) {
      return core::Fail(std::string(kErrInvalidAssignment));
    }
  } else if (channel.Resource != protocol::kSessionTypeJ2534) {
    return core::Fail(std::string(kErrInvalidResource));
  }
  if (channel.SessionID.empty() || board_->Managed()) {
    return core::Fail(std::string(kErrInvalidLocalSession));
  }
  return board_->Attach(std::move(conn), std::move(channel));
}

core::Status Server::Close() { return board_->Close(); }

core::Duration Server::RecoveryWindow() const { return board_->recovery(); }

namespace internal {
namespace {

// A logger that drops every record, for a relay given none.
std::shared_ptr<const core::Logger> Discarding() {
  // Gives the switchboard a logger even when the caller passed null, so logging calls need no null
  // check.
  core::LoggerOptions options;
  options.sink = [](std::string_view) {};
  return std::make_shared<const core::Logger>(std::move(options));
}

}  // namespace

Switchboard::Switchboard(core::Duration recovery, std::shared_ptr<const core::Logger> logger,
                         std::string public_address, AuthorizeFunc authorize, bool punch_enabled,
                         Timings timings)
    : recovery_(recovery),
      logger_(logger ? std::move(logger) : Discarding()),
      public_address_(std::move(public_address)),
      authorize_(std::move(authorize)),
      punch_enabled_(punch_enabled),
      timings_(std::move(timings)) {}

bool Switchboard::StartTask(std::function<void()> fn) {
  // Counted before the thread exists, so that Close cannot see zero while one is starting. The
  // threads are detached, which leaves this count as the way to wait for them; a failed start
  // takes its count back and returns false without running fn.
  threads_.Add(1);
  try {
    std::thread([this, fn = std::move(fn)] {
      fn();
      // A peer's task reports itself done before its thread ends: without this, a process that
      // exits once Close returned could do so while the thread still held the TLS library's state.
      net::ReleaseThreadState();
      threads_.Done();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    threads_.Done();
    return false;
  }
}

core::Status Switchboard::Serve(net::ListenerPtr listener) {
  {
    std::unique_lock lock(mu_);
    if (stopping_) {
      lock.unlock();
      return listener->Close();
    }
    // Serve leaves listener_ set when it returns, so calling it again after a listener failure is
    // refused too.
    if (listener_) return core::Fail(std::string(kErrAlreadyServing));
    listener_ = listener;
  }
  logger_->Info(std::string(kLogListening) + listener->Address().String());
  core::Duration pause = core::Duration::zero();
  for (;;) {
    auto conn = listener->Accept();
    if (!conn) {
      {
        std::lock_guard lock(mu_);
        // Both conditions are needed: a listener found closed while the relay is not stopping is a
        // failure the caller must hear of.
        if (stopping_ && conn.error().Is(core::ErrClosed())) return core::Ok();
      }
      if (!net::IsTemporary(conn.error())) return core::Fail(conn.error());
      // Out of descriptors or memory: what is held must first be given back (sessions ending,
      // silent connections reaching their limit). Close cuts the pause short.
      pause = pause == core::Duration::zero() ? timings_.accept_retry_first
                                              : std::min(pause * 2, timings_.accept_retry_last);
      // With the default timings, failures in a row wait 5, 10, 20 ms and so on to 640 ms, then 1
      // s, as 1,280 ms is over the limit. An accepted connection starts the series afresh.
      core::Select().Recv(closing_).After(pause).Run();
      continue;
    }
    pause = core::Duration::zero();
    auto attached = Attach(std::move(*conn), std::nullopt);
    // Only a stopping relay ends the loop; a connection over a cap, or that found no thread, is
    // dropped alone.
    if (!attached && attached.error().Is(core::ErrClosed())) return core::Ok();
  }
}

core::Result<EndSignal> Switchboard::Attach(net::ConnPtr conn, std::optional<LocalChannel> local) {
  auto peer = std::make_shared<Peer>(std::move(conn), std::move(local));
  const EndSignal ended = peer->ended;
  std::chrono::steady_clock::time_point deadline;
  bool seated = false;
  {
    std::lock_guard lock(mu_);
    // Tested under the lock that also covers the insertion below, so no peer can slip into peers_
    // after Close has walked it.
    if (stopping_) {
      peer->Abort(kEndRelayStopping);
      LogEnd(*peer);
      return core::Fail(core::ErrClosed());
    }
    if (!peer->local) {
      // Closed at once: holding it even briefly is what a crowd of connections would exploit.
      if (outside_ >= timings_.max_peers || greeting_ >= timings_.max_handshaking) {
        peer->Abort(kEndTooMany);
        LogEnd(*peer);
        return core::Fail(std::string(kErrTooManyConnections));
      }
      ++outside_;
      ++greeting_;
      peer->greeting = true;
    }
    peers_.insert(peer);
    workers_.Add(1);
    // Fixed once, here, and given to the seat or the thread alike, so time spent waiting for a
    // thread uses up the same allowance.
    deadline = std::chrono::steady_clock::now() + timings_.first_message;
    seated = SeatLocked(peer, deadline);
  }
  // A seated peer needs no thread yet. Threads are started outside the mutex, and a failed start
  // returns an error other than ErrClosed, so Serve drops this connection and goes on.
  if (!seated &&
      !StartTask([this, peer, deadline]() mutable { Handle(std::move(peer), deadline); })) {
    TurnAway(std::move(peer), kEndNoThread);
    return core::Fail("relay: no thread for a peer");
  }
  return ended;
}

core::Status Switchboard::Close() {
  core::Status result = core::Ok();
  {
    std::lock_guard lock(mu_);
    // A later call skips the shutdown but still waits below, so it too returns after the tasks are
    // gone.
    if (!stopping_) {
      stopping_ = true;
      if (listener_) {
        if (auto s = listener_->Close(); !s && !s.error().Is(core::ErrClosed())) result = s;
      }
      std::vector<SessionPtr> sessions;
      sessions.reserve(sessions_.size());
      // Copied first, because ending a session may take it out of sessions_ and upset a loop over
      // the table.
      for (const auto& [id, session] : sessions_) sessions.push_back(session);
      for (const auto& session : sessions) EndSessionLocked(session, kCodeServerStopping);
      for (const auto& peer : peers_) {
        // Sessions are ended first; peers already finishing are spared so that their last message
        // can still go out.
        if (!peer->finishing) peer->Abort(kEndRelayStopping);
      }
      closing_.Close();
      WakeLobbyLocked();
    }
  }
  // Waited for without the mutex, which tasks need in order to end; holding it here could block
  // both sides for good.
  workers_.Wait();
  threads_.Wait();
  return result;
}

}  // namespace internal
}  // namespace movra::relay
