// The relay Server: a switchboard for relay sessions.
//
// A session has one owner (role "a": the device that created it) and any number of members (role
// "b": devices that joined it). Every connection to the relay, a peer, speaks the link protocol of
// package protocol. Its first message is the handshake: "create", "join", "resume_a" or
// "resume_b"; the relay answers "created", "joined" or "resumed", or "error" with one of the codes
// of codes.h and closes the connection. After that the relay passes frames and J2534 envelopes
// between owner and members, keeps the owner informed about its members, and lets any of them
// reconnect within the recovery window.
//
// Keep-alive: the relay writes "ping" every 10 s to every active peer and answers "ping" with
// "pong". A peer that sends nothing for 35 s once active, or that is still not active 60 s after
// its handshake, is cut off; a peer whose first message does not arrive within 10 s is cut off
// without a reply. Every write to a peer has 5 s. Timings holds these values; tests pass shorter
// ones.
//
// Peers arrive from a listener (Serve), as any connected stream (Attach: served exactly like a
// listener's connection), or as an in-process attachment with a LocalChannel (AttachLocal), which
// fixes the session, resource and role the peer's handshake must name.
//
// Outside input costs the relay nothing beyond the peer that sent it: each peer reads with a
// bounded control limit, has an output queue of 64 deliveries (Ethernet frames may fill only 32
// of them; a peer whose queue overflows is cut off), and every other session goes on untouched.
// The owner's "members" reports each carry the whole list: while its queue is nearly full they
// wait and go as one, the latest list, so that a crowd of members coming or going at once does
// not cut it off.
// Connections from a listener or Attach are capped (Timings::max_handshaking for those that have
// not finished their handshake, Timings::max_peers for all): one over a cap is closed at once.
// Until its first bytes arrive such a connection waits with the others in one task, without a
// thread of its own; a peer gets its reading and writing threads once it speaks. Serve backs off
// and accepts again when the system runs short of descriptors or memory, or one connection cannot
// be set up; only a failed listener ends it. In-process attachments (AttachLocal) are the
// embedding program's own and are not capped.
//
// Thread safety: every method may be called from any thread. One mutex guards all sessions and
// peers; it is never held while a stream is read or written.
//
// Ownership and life: New makes a relay that runs nothing. Serve runs on the caller's thread until
// the listener fails or the relay stops. Close stops the relay: the listener is closed, every
// session ends with "stopped" / "server_stopping", and Close returns once every peer's tasks have
// ended. There is no restart. The relay owns every stream attached to it and closes it; TLS
// streams are cut at their transport without a TLS closing alert. Destroying a Server closes it;
// a thread still inside Serve must have returned before the Server is destroyed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/timer.h"
#include "net/conn.h"
#include "net/listener.h"
#include "relay/codes.h"

namespace movra::relay {

// Every timing of the relay, and its limits on connections. The defaults are the relay's real
// values; tests pass shorter ones.
struct Timings {
  // The recovery window when New is given zero.
  core::Duration default_recovery = std::chrono::seconds(120);
  // Read deadline for the first message, from the start of the peer's task.
  core::Duration first_message = std::chrono::seconds(10);
  // One fixed read deadline, from the end of the handshake, for a peer that is not yet active.
  core::Duration inactive_limit = std::chrono::seconds(60);
  // Read deadline of an active peer, from the start of each read.
  core::Duration idle_limit = std::chrono::seconds(35);
  // Write deadline, from the start of each write.
  core::Duration write = std::chrono::seconds(5);
  // Deadline of a peer's last (terminal) message, from the moment the peer starts finishing.
  core::Duration terminal_write = std::chrono::seconds(5);
  // "ping" to every active peer.
  core::Duration ping = std::chrono::seconds(10);
  // While frames flow, the owner gets a "members" / "traffic" report at most this often.
  core::Duration traffic_report = std::chrono::seconds(1);
  // Managed relays: the time an admission question may take, and the session check's period.
  core::Duration admission = std::chrono::seconds(4);
  core::Duration session_check = std::chrono::seconds(10);

  // Connections from a listener or Attach that have not finished their handshake. A genuine
  // client is past it within a few round trips, so a relay serving many thousands of peers
  // rarely has more than a handful at once; a crowd of silent connections is what this stops.
  size_t max_handshaking = 128;
  // All connections from a listener or Attach. Each costs two threads and three descriptors
  // once it speaks: 2,048 stays within the usual per-service task limits.
  size_t max_peers = 2048;
  // After an accept fails for want of descriptors or memory, the pause before the next one:
  // the first, doubled on each failure in a row up to the last.
  core::Duration accept_retry_first = std::chrono::milliseconds(5);
  core::Duration accept_retry_last = std::chrono::seconds(1);
};

// Attach's error for a connection over one of the caps (the connection is closed).
inline constexpr std::string_view kErrTooManyConnections = "relay: too many connections";

// What a managed relay puts to its admission hook. The relay fills these six fields: Key (the
// relay key of "create" or "join"), SessionID, SessionType ("ethernet" or "j2534"), RelayAddress
// (the relay's public address), Role ("a" for "create", "b" for "join", else empty) and Purpose
// ("relay" for an admission with a relay key, "active" for a resume or a session check).
struct Authorization {
  std::string Key;
  std::string SessionID;
  std::string SessionType;
  std::string RelayAddress;
  std::string Role;
  std::string Purpose;
};

// The admission hook of a managed relay: nothing to admit, an error to refuse. It may be called
// from many peers at once and must answer within the time the context gives it.
using AuthorizeFunc =
    std::function<core::Status(const core::Context& ctx, const Authorization& question)>;

// An in-process attachment: the session, resource and role that the attached peer's handshake
// must name.
struct LocalChannel {
  // The relay session the attachment belongs to; must not be empty.
  std::string SessionID;
  // "ethernet" or "j2534": the session type the handshake must name.
  std::string Resource;
  // True for the owner's side (handshake "create" or "resume_a"), false for a member ("join").
  bool Provider = false;
  // An Ethernet member's address and prefix length in CIDR form ("169.254.100.100/16"); required
  // for an Ethernet member, ignored otherwise.
  std::string VirtualIP;
};

// Closed when an attached peer has ended completely: detached from its session, its reading and
// writing tasks gone.
using EndSignal = core::Chan<std::monostate>;

namespace internal {
class Switchboard;
}

class Server {
 public:
  // recovery: how long a session waits for its owner, and a lease for its member, after a
  // connection drops; zero means timings.default_recovery. logger may be null (nothing is
  // logged); it gets "listening on" and one record for every connection that ends, with a reason
  // word of codes.h and the error or code behind it (info for a session's owner or member, debug
  // for a connection that never got past its handshake), never a session ID, key or token.
  // public_address, authorize and punch_enabled make a managed relay: with a hook the public
  // address must be a valid host:port; peer-to-peer signalling needs a hook. Errors:
  // kErrRecoveryNotPositive, kErrManagedAddress, kErrP2PNeedsManaged.
  static core::Result<std::shared_ptr<Server>> New(core::Duration recovery,
                                                   std::shared_ptr<const core::Logger> logger,
                                                   std::string public_address,
                                                   AuthorizeFunc authorize, bool punch_enabled,
                                                   Timings timings = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections from listener and serves each as a peer, until the listener fails (that
  // error out) or the relay stops (nothing out). An accept error that leaves the listener usable
  // (net::IsTemporary) is waited out: Timings::accept_retry_first, doubling to
  // accept_retry_last while they go on. A stopping relay closes the listener at once and
  // returns that close's result; a relay that already serves fails with kErrAlreadyServing. The
  // relay owns the listener from here on and closes it in Close.
  core::Status Serve(net::ListenerPtr listener);

  // Serves conn exactly like a connection accepted from a listener. Fails with core::ErrClosed()
  // when the relay is stopping, and with kErrTooManyConnections when conn would go over a cap
  // (conn is closed in both cases).
  core::Result<EndSignal> Attach(net::ConnPtr conn);

  // Attaches conn in-process with channel. Errors: kErrInvalidResource, kErrInvalidAssignment,
  // kErrInvalidLocalSession (these leave conn untouched), and core::ErrClosed() when the relay is
  // stopping (conn is then closed).
  core::Result<EndSignal> AttachLocal(net::ConnPtr conn, LocalChannel channel);

  // Stops the relay and waits for every peer's tasks. The listener's close error, if any, out; a
  // second Close waits the same way and returns nothing.
  core::Status Close();

  // The recovery window in use.
  core::Duration RecoveryWindow() const;

 private:
  explicit Server(std::shared_ptr<internal::Switchboard> board);
  std::shared_ptr<internal::Switchboard> board_;
};

}  // namespace movra::relay
