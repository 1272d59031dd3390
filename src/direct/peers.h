// Direct peer links of one relay session on one side.
//
// The relay proposes a direct link between the owner and a member by sending the same
// "p2p_start" to both (and withdraws it with "p2p_stop"). The session hands those messages to its
// Peers, which keeps one attempt per peer: a punch grant from the session directory (5 s), the
// hole punch and QUIC connection (at most 12 s), and then a Link that carries protocol Messages
// both ways until the attempt ends. Everything that happens is reported on one event channel.
//
// Events of one attempt, in this order:
//   1. link up:  Link set, Message empty (its Kind is empty, which a received message's never is),
//                Closed false; once, when the connection is ready;
//   2. message:  Link set, Message the received record; one per message read from the link;
//   3. closed:   Closed true, Link set when a link had been made; exactly one per attempt, also
//                after a failed grant or punch, unless Peers has been closed.
// Every event carries the peer ID, attempt ID and MAC address of the "p2p_start" that began it.
//
// An attempt ends on any failure (grant, punch, QUIC, a read or write error, a write that takes
// longer than 2 s), a Stop with its ID, a Start with another ID for its peer, Close of its Link,
// a full send queue, or Close of Peers. An ended attempt never comes back; its table entry stays
// until a Stop with its ID or a Start with another ID, so a repeated "p2p_start" of an attempt
// that already failed starts nothing.
//
// Reads from the peer use the relay's request limit (protocol::kMaxRequestControlBytes for a
// control message): a larger one ends the link. Nothing is reported as an error value; the
// session decides what a closed event means for its traffic.
//
// Thread safety: Start, Stop, Current and Close of Peers may be called from any thread (a session
// calls them from its own task). Send and Close of a Link may be called from any thread. The
// event channel is the only way from the attempt tasks to the session: its senders wait while
// it is full, so a slow consumer holds up the readers.
//
// Ownership and life: one task per attempt, plus a reader and a writer per link. Close of Peers
// (also run by its destructor) ends every attempt and returns once every attempt task has
// finished; events still undelivered then are dropped. The event channel is never closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "net/conn.h"
#include "net/tls_config.h"
#include "protocol/protocol.h"
#include "sessiondir/client.h"

namespace movra::direct {

namespace internal {
struct AttemptTask;
}

// Queue sizes.
inline constexpr size_t kEventCapacity = 64;  // the event channel of a Peers
inline constexpr size_t kQueueCapacity = 64;  // the send queue of a Link

// The attempt's timings; the defaults are the protocol's values, tests pass shorter ones.
struct Timings {
  // The punch grant request to the session directory.
  std::chrono::steady_clock::duration grant = std::chrono::seconds(5);
  // Each message written on a link.
  std::chrono::steady_clock::duration write = std::chrono::seconds(2);
};

// A live direct link: the way to send on it. Shared by every event of its attempt.
class Link {
 public:
  // Made by the attempt task: ctx and cancel are the attempt's.
  Link(core::Context ctx, core::CancelFunc cancel);
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Sends message, or queues it for the link's writer; true when it went or was queued. False
  // once the attempt has ended. A message that finds nothing queued and the stream ready to take
  // bytes is written on the calling thread (within the write timing; a wake-up of the writer less
  // per message); otherwise it is queued without blocking. A full queue (kQueueCapacity messages
  // waiting) ends the attempt and gives false. Messages of one caller keep their order.
  bool Send(protocol::Message message);
  // Ends the link's attempt; its closed event follows.
  void Close();

 private:
  friend struct internal::AttemptTask;

  const core::Context ctx_;
  const core::CancelFunc cancel_;
  const core::Chan<protocol::Message> output_{kQueueCapacity};
  // Held for every write to the stream, so that a message written by Send never overtakes a
  // queued one.
  std::mutex write_mu_;
  // Under write_mu_: the link's stream while its writer runs, and each write's timing.
  protocol::Conn* codec_ = nullptr;
  std::chrono::steady_clock::duration write_timing_{};
  // Messages queued or in the writer's hand, not yet written: Send writes itself only at 0.
  std::atomic<size_t> unwritten_{0};
};

using LinkPtr = std::shared_ptr<Link>;

// One report of a direct link to its session.
struct Event {
  std::string PeerID;         // "peer_id" of the "p2p_start": the key of the attempt table
  std::string AttemptID;      // "attempt_id" of the "p2p_start"
  std::string MAC;            // "mac" of the "p2p_start" (empty outside an Ethernet session)
  LinkPtr Link;               // the link, once it exists
  protocol::Message Message;  // a received message; empty otherwise
  bool Closed = false;        // true in the last event of an attempt
};

// How an attempt gets its stream once the directory granted a punch: hole punch and QUIC. ctx is
// the attempt's; the stream goes to the link, which closes it.
using ConnectFunc = std::function<core::Result<net::ConnPtr>(
    const core::Context& ctx, std::string_view role, std::string_view attempt_id,
    const sessiondir::Access& grant)>;

struct Options {
  Timings timings;
  // Null: punch::Connect with the TLS configuration given to New.
  ConnectFunc connect;
};

// The direct links of one session on one side. A default-constructed (or moved-from) Peers is
// absent: Start, Stop and Close do nothing, Current answers false and Events never delivers.
class Peers {
 public:
  Peers() = default;
  ~Peers();
  Peers(Peers&& other) noexcept = default;
  // Closes what this Peers held before taking other's.
  Peers& operator=(Peers&& other) noexcept;
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  // ctx: the session's context; every attempt runs under a child of it. directory: the session
  // directory that grants punches. tls (may be null): for the rendezvous requests. role: "a" or
  // "b". access: the session's grant as the session holds it. Absent when directory is null or
  // access has no session ID or no punch address: the session then runs without direct links.
  static Peers New(const core::Context& ctx, std::shared_ptr<const sessiondir::Client> directory,
                   std::shared_ptr<const net::TLSConfig> tls, std::string role,
                   sessiondir::Access access, Options options = {});

  explicit operator bool() const { return state_ != nullptr; }

  // Follows a "p2p_start" (the kind is not checked): starts the attempt for its PeerID with its
  // AttemptID, replacing that peer's attempt with another ID (whose closed event still comes).
  // Ignored when PeerID or AttemptID is empty, when the peer's attempt already has that ID, or
  // once Peers is closing.
  void Start(const protocol::Message& message);
  // Follows a "p2p_stop" (the kind is not checked): ends and forgets the attempt of its PeerID
  // when that attempt's ID is its AttemptID; otherwise nothing.
  void Stop(const protocol::Message& message);
  // Ends every attempt, waits until every attempt task has finished and drops the events that
  // are still undelivered. Later calls return at once.
  void Close();

  // The event channel; the nil channel for an absent Peers.
  core::Chan<Event> Events() const;
  // True when the table holds peer_id with attempt_id: the event of that attempt is current.
  bool Current(std::string_view peer_id, std::string_view attempt_id) const;

 private:
  friend struct internal::AttemptTask;
  struct State;
  explicit Peers(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace movra::direct
