// The relay's state and its operations, private to package relay.
//
// Switchboard is what a Server runs: the session table, the live peers and every operation on
// them. The operations live in files by topic:
//   server.cpp     New, Serve, Attach, AttachLocal, Close
//   peer_io.cpp    a peer's reading task, writing task and output queue
//   lobby.cpp      connections that have not spoken yet, waiting in one task
//   handshake.cpp  create, join, resume_a, resume_b
//   admission.cpp  the admission of a listener's peer, managed relays' session checks
//   receive.cpp    what a bound peer sends: the table of kinds and the keep-alive
//   members.cpp    members reports, the owner's presence, departures, the end of a session
//   lease.cpp      the address pool of Ethernet sessions
//   forward.cpp    Ethernet frames and "ready"
//   j2534.cpp      the J2534 peer table and J2534 routing
//   p2p.cpp        peer-to-peer signalling
//
// Locking: mu_ guards every field of Switchboard below it and every field of Session, Member and
// Peer marked so. Methods ending in Locked expect mu_ held; they never block (messages are only
// put into queues) and never read or write a stream. Everything else takes mu_ itself.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/sync.h"
#include "core/timer.h"
#include "net/conn.h"
#include "net/listener.h"
#include "protocol/protocol.h"
#include "protocol/registry_profile.h"
#include "relay/server.h"

namespace movra::relay::internal {

// A peer's output queue holds this many deliveries; Ethernet frames may use only the first
// kFrameQueueLimit places, so control messages still find room behind a burst of frames.
inline constexpr size_t kQueueCapacity = 64;
inline constexpr size_t kFrameQueueLimit = 32;
// An owner with this many deliveries waiting gets no more members reports one by one: they wait
// and go as one, the latest list, once it has caught up (Switchboard::PublishMembersLocked).
inline constexpr size_t kReportsBehind = kQueueCapacity - 16;

struct Session;
struct Member;
struct Peer;
using PeerPtr = std::shared_ptr<Peer>;
using SessionPtr = std::shared_ptr<Session>;
using MemberPtr = std::shared_ptr<Member>;

// One queued write: an Ethernet frame (a shared, immutable buffer: one buffer serves every peer
// a frame goes to) or any other message. A terminal delivery is the peer's last.
struct Delivery {
  protocol::FrameBuffer frame;
  std::unique_ptr<protocol::Message> message;  // null for a frame
  bool terminal = false;

  static Delivery Frame(protocol::FrameBuffer frame);
  static Delivery Control(protocol::Message message, bool terminal = false);
  bool IsFrame() const { return message == nullptr; }
};

// A function timer that knows which arming is current: Start hands fn the arming's generation,
// and a firing that finds another generation (stopped, replaced) must do nothing. Guarded by the
// switchboard's mutex like the record that holds it.
class PendingTimer {
 public:
  // Stops any earlier arming and arms fn to run on the shared executor after d.
  void Start(core::Duration d, std::function<void(uint64_t generation)> fn);
  // Stops the current arming, if any.
  void Stop();
  // True while armed and not yet claimed by its firing.
  bool Pending() const { return armed_; }
  // For the firing function: true (and the timer no longer pending) when generation is current.
  bool Claim(uint64_t generation);

 private:
  std::optional<core::Timer> timer_;
  uint64_t generation_ = 0;
  bool armed_ = false;
};

// A MAC address as a number (the 6 bytes big-endian), the key of Session::by_mac.
using MACKey = uint64_t;
inline MACKey KeyOfMAC(const std::array<uint8_t, 6>& mac) {
  MACKey key = 0;
  for (uint8_t b : mac) key = (key << 8) | b;
  return key;
}

// One member of a session (role "b").
struct Member {
  std::string id;     // random; reported in "members", the peer ID of an Ethernet member
  std::string token;  // the member's resume token; its key in Session::members
  uint32_t ip = 0;    // leased IPv4 address; zero in a J2534 session
  int prefix = 0;
  std::array<uint8_t, 6> mac{};  // all zero until an accepted "ready"
  PeerPtr peer;                  // the current connection; null while away
  bool ready = false;   // may receive traffic (Ethernet: after "ready"; J2534: from the join on)
  PendingTimer expiry;  // drops the member when it stays away
  protocol::MemberTraffic traffic;
};

// One relay session. Every field is guarded by the switchboard's mutex.
struct Session {
  std::string id;
  std::string a_token;  // the owner's resume token
  PeerPtr a;            // the owner's current connection; null while away
  PendingTimer a_expiry;
  std::unordered_map<std::string, MemberPtr> members;  // by TokenKey of the member's token
  std::set<uint32_t> used_ips;                         // leased and reserved addresses
  std::unordered_map<MACKey, MemberPtr> by_mac;
  // Present exactly in a J2534 session: J2534 peer ID to client connection.
  std::optional<std::unordered_map<std::string, PeerPtr>> j2534_peers;
  j2534::RegistryProfilePtr j2534_registry;
  PendingTimer traffic_update;
  // A members report held back while the owner is behind: the event it will carry (empty when
  // none waits) and the timer that looks again.
  std::string_view deferred_event;
  PendingTimer deferred_report;

  bool IsJ2534() const { return j2534_peers.has_value(); }
};

// One frame whose destinations a reading task picked under the switchboard's mutex: it is handed
// to them (DeliverFrames) after the mutex is released. Every destination gets the same buffer.
// Owned by the reading task of the peer that sent the frame.
struct FrameFanout {
  protocol::FrameBuffer frame;
  std::vector<PeerPtr> to;  // each holds one reserved place (Peer::waiting)
};

class PeerWriter;  // peer_io.cpp

// One connection.
struct Peer : std::enable_shared_from_this<Peer> {
  Peer(net::ConnPtr stream, std::optional<LocalChannel> local);

  const net::ConnPtr stream;
  protocol::Conn wire;                      // over stream
  const bool tls;                           // stream is a TLS connection
  const std::optional<LocalChannel> local;  // set for an in-process attachment

  const core::Chan<Delivery> output{kQueueCapacity};
  // Wakes the writing task: something waits for it in output or in its writer.
  const core::Chan<std::monostate> kick{1};
  const core::Chan<std::monostate> stop{0};  // closed by Abort
  const core::Chan<std::monostate> done{0};  // closed when the writing task has ended
  const EndSignal ended{0};                  // closed when the whole peer has ended

  // The terminal message's write deadline in steady-clock nanoseconds; zero until finishing.
  std::atomic<int64_t> terminal_at{0};
  std::atomic<bool> active{false};
  // Deliveries in output, or places reserved for frames on their way to it, that the writing
  // task has not taken yet: what the frame rule counts, kept beside the queue so that checking
  // it (for every frame, also every dropped one) takes no lock of the queue's. Raised under the
  // switchboard's mutex; lowered by Take and by a reservation that is handed back.
  std::atomic<uint32_t> waiting{0};

  // The frame this peer sent last and its destinations; only its reading task touches it.
  FrameFanout fanout;

  // Every write to stream runs under write_mu: the writing task's, and that of another peer's
  // reading task that writes what it has just queued here, when that needs no waiting
  // (Switchboard::WriteNow): a hand-over between threads less for each message.
  std::mutex write_mu;
  PeerWriter* writer = nullptr;  // under write_mu; set while the writing task runs

  // Guarded by the switchboard's mutex.
  bool finishing = false;  // terminal message queued, or cut off: nothing more in or out
  SessionPtr session;
  MemberPtr member;        // null for an owner
  bool resuming = false;   // an Ethernet member that resumed and has not yet sent "ready"
  std::string j2534_id;    // J2534 members: the ID in Session::j2534_peers
  bool p2p = false;        // takes part in peer-to-peer signalling
  std::string attempt_id;  // the current peer-to-peer attempt of a member connection
  bool greeting = false;   // counted in Switchboard::greeting_ until its handshake is over

  // Puts a delivery into the queue without waiting, counted in waiting, and wakes the writing
  // task unless told not to; false when full.
  bool Put(Delivery delivery, bool wake = true);
  // Puts a delivery whose place was reserved (counted already) and wakes the writing task unless
  // told not to; false when the queue is full.
  bool PutReserved(Delivery delivery, bool wake = true);
  void Wake() { (void)kick.TrySend(std::monostate{}); }
  // Takes the next delivery without waiting: for the writing task (and tests).
  std::optional<Delivery> Take();
  // Counts a delivery taken from the queue, or a reserved place handed back unused.
  void Taken() { waiting.fetch_sub(1, std::memory_order_relaxed); }

  // Notes why the peer ends: reason, a word of the relay's own (a string literal), and detail,
  // the error or message that came with it. The first note wins: what follows a cut-off (the
  // reads and writes it broke) is only its consequence. Logged once, when the peer leaves. Safe
  // from any thread, with or without the switchboard's mutex.
  void NoteEnd(std::string_view reason, std::string_view detail = {});
  // The noted reason and detail; "ended" when nothing was noted.
  std::pair<std::string_view, std::string> EndNoted() const;
  // Notes reason and detail, then closes stop and the connection, once; a TLS connection is cut
  // at its transport without a closing alert. Safe from any thread, with or without the
  // switchboard's mutex.
  void Abort(std::string_view reason, std::string_view detail = {});
  bool Stopped() const { return aborted_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> aborted_{false};
  mutable std::mutex end_mu_;
  std::string_view end_reason_;  // under end_mu_; a string literal
  std::string end_detail_;       // under end_mu_
};

// What one kind of bound peer's message does (receive.cpp). A handler returns false to refuse the
// message, which answers "error" / "invalid_message".
class Switchboard;
using KindHandler = bool (Switchboard::*)(Session& session, const PeerPtr& peer,
                                          protocol::Message& message);
enum class Sender { kAny, kOwner, kMember };
enum class SessionKind { kAny, kEthernet, kJ2534 };
struct KindRoute {
  std::string_view kind;
  Sender sender;
  SessionKind session;
  KindHandler handler;
};

class Switchboard : public std::enable_shared_from_this<Switchboard> {
 public:
  Switchboard(core::Duration recovery, std::shared_ptr<const core::Logger> logger,
              std::string public_address, AuthorizeFunc authorize, bool punch_enabled,
              Timings timings);

  // --- server.cpp
  core::Status Serve(net::ListenerPtr listener);
  core::Result<EndSignal> Attach(net::ConnPtr conn, std::optional<LocalChannel> local);
  core::Status Close();
  core::Duration recovery() const { return recovery_; }
  const Timings& timings() const { return timings_; }
  bool Managed() const { return authorize_ != nullptr; }

  // --- peer_io.cpp
  // The peer's reading task: handshake (the first message due by first_deadline), then every
  // message until the link ends. Once it has counted the peer gone it holds nothing of the peer
  // or of the relay.
  void Handle(PeerPtr peer, std::chrono::steady_clock::time_point first_deadline);
  // The peer's writing task: the queue, the keep-alive, the terminal message. It lets go of the
  // peer before it closes Peer::done.
  void WriteLoop(PeerPtr peer);
  // Queues one delivery without waiting; true when queued. A frame is dropped when
  // kFrameQueueLimit deliveries wait; a full queue cuts the peer off. While a reading task
  // receives a message, what it queues is written by that task itself afterwards (WriteNow).
  bool EnqueueLocked(Peer& peer, Delivery delivery);
  bool EnqueueLocked(Peer& peer, protocol::Message message);
  // Queues message as the peer's last: written within terminal_write, then the peer is cut off.
  void FinishLocked(Peer& peer, protocol::Message message);
  // Takes one place in the peer's queue for a frame that DeliverFrames hands over later; false
  // (nothing taken) when the frame must be dropped: the peer is finishing or kFrameQueueLimit
  // deliveries wait or are reserved.
  static bool ReserveFrameLocked(Peer& peer);
  // Without the mutex: hands the frame of from.fanout to every destination picked for it, and
  // clears the fanout. Without behind, each destination's writing task is woken. With it, none is:
  // every destination is added to behind (once), and the reading task writes to each itself
  // (WriteNow) when its burst ends, so that a burst leaves in one write and an idle destination
  // costs no hand-over to its writing task.
  static void DeliverFrames(Peer& from, std::vector<PeerPtr>* behind = nullptr);

  // --- handshake.cpp
  // Runs the handshake of the peer's first message: nothing, or the code that refuses it.
  std::optional<std::string_view> HandshakeLocked(const PeerPtr& peer,
                                                  const protocol::Message& first);

  // --- admission.cpp
  // The admission of a first message: the local channel's rules for an in-process attachment,
  // the relay's (managed or not) for every other peer. Runs without mu_.
  std::optional<std::string_view> Admit(const Peer& peer, const protocol::Message& first);
  // A managed relay's periodic check that the owner's session still exists.
  void MonitorSession(const core::Context& ctx, const PeerPtr& owner);

  // --- receive.cpp
  // One message of a bound peer that is not finishing.
  void ReceiveLocked(const PeerPtr& peer, protocol::Message& message);
  bool OnEndLocked(Session& session, const PeerPtr& peer, protocol::Message& message);
  bool OnPingLocked(Session& session, const PeerPtr& peer, protocol::Message& message);
  bool OnPongLocked(Session& session, const PeerPtr& peer, protocol::Message& message);
  bool OnLeaveLocked(Session& session, const PeerPtr& peer, protocol::Message& message);

  // --- members.cpp
  // "a_online" when the session's owner is connected and not finishing, else "a_offline".
  static std::string_view AStatus(const Session& session);
  // The owner is away: no connection, or one that is finishing.
  static bool OwnerAway(const Session& session);
  // Tells every ready member "peer_status" with the owner's presence.
  void NotifyAStatusLocked(Session& session);
  // Sends the owner "members" with event (Ethernet sessions with an owner present only).
  void PublishMembersLocked(Session& session, std::string_view event);
  // The peer's connection has ended.
  void DetachedLocked(const PeerPtr& peer);
  void RemoveMemberLocked(const SessionPtr& session, const MemberPtr& member);
  // Ends the session: every connection gets "stopped" with code as its last message.
  void EndSessionLocked(const SessionPtr& session, std::string_view code);

  // --- lease.cpp
  // Adds the IPv4 address text to used when it lies in the pool; ignores other texts.
  static void ReserveHostIP(std::set<uint32_t>& used, std::string_view address);
  // A uniformly drawn free pool address, or nothing when the pool is used up.
  static std::optional<uint32_t> RandomFreeIP(const std::set<uint32_t>& used);

  // --- members.cpp, continued
  // Arms the traffic report (a "members" / "traffic" after timings().traffic_report) unless one
  // is pending.
  void ScheduleTrafficUpdateLocked(const SessionPtr& session);
  // Arms session's deferred_report: PublishMembersLocked with its deferred event, after
  // Timings::traffic_report.
  void DeferReportLocked(Session& session);

  // --- forward.cpp
  bool OnFrameLocked(Session& session, const PeerPtr& peer, protocol::Message& message);
  bool OnReadyLocked(Session& session, const PeerPtr& peer, protocol::Message& message);
  // Picks the destinations of an Ethernet frame from peer into peer.fanout (which must be empty:
  // the reading task hands each frame over before it reads the next) and counts its bytes; true
  // when it goes to at least one peer. DeliverFrames hands it over.
  static bool ForwardLocked(Session& session, Peer& peer, const protocol::FrameBuffer& frame);
  // Accepts mac (any usual notation) as the member's address: moves its entry in the MAC table
  // and marks it ready. False when refused.
  static bool MarkReadyLocked(Session& session, const MemberPtr& member, std::string_view mac);

  // --- j2534.cpp
  // Gives a J2534 client connection a fresh peer ID and tells the owner "j2534_peer_up".
  void AddJ2534PeerLocked(Session& session, const PeerPtr& peer);
  // Withdraws the connection's peer ID and tells the owner "j2534_peer_down".
  void RemoveJ2534PeerLocked(Session& session, Peer& peer);
  bool OnJ2534Locked(Session& session, const PeerPtr& peer, protocol::Message& message);

  // --- p2p.cpp
  // Offers a member connection a peer-to-peer attempt when both sides can take it.
  void StartP2PLocked(Session& session, const PeerPtr& member);
  // Ends the member connection's attempt, telling tell (when given) "p2p_stop".
  void StopP2PLocked(Peer& member, Peer* tell);
  // Ends every member connection's attempt, telling each member.
  void StopP2PForMembersLocked(Session& session);

 private:
  enum class Role { kOwner, kMember };

  // server.cpp: starts fn on a thread of its own; false when no thread can be had.
  // Runs fn on a thread of its own; false when none could be started. Close waits for the thread
  // to have run fn and given back its TLS state.
  bool StartTask(std::function<void()> fn);
  // peer_io.cpp, the parts of Handle: the first message and the handshake (the role the peer was
  // bound in, or nothing when it was refused or sent nothing whole by deadline); every later
  // message; the end.
  std::optional<Role> Greet(const PeerPtr& peer, std::chrono::steady_clock::time_point deadline);
  void ReadBound(const PeerPtr& peer);
  // Without the mutex, on a reading task: writes what waits for peer if that needs no waiting;
  // what cannot go now is left to the peer's writing task, which is woken.
  static void WriteNow(Peer& peer);
  void Leave(PeerPtr peer);
  // lobby.cpp: seats a listener's peer that has not spoken in the lobby, whose one task starts
  // its reading task once input arrives and turns it away at deadline; false when the peer
  // cannot wait there (no descriptor to watch, no lobby to be had) and needs its task now.
  struct Lobby;
  bool SeatLocked(const PeerPtr& peer, std::chrono::steady_clock::time_point deadline);
  void RunLobby();
  // Makes the lobby's task look at its seats again (Close: everyone is to leave).
  void WakeLobbyLocked();
  // Ends a peer whose tasks never started (or that the lobby let go), without a word.
  void TurnAway(PeerPtr peer, std::string_view reason);
  // Logs why peer ended (Peer::EndNoted): role "owner", "member" or empty before its handshake,
  // and the member's ID. No session ID, key or token goes in.
  void LogEnd(const Peer& peer, std::string_view role = {}, std::string_view member_id = {}) const;
  // receive.cpp: the peer is still the current connection of its role in its session.
  bool IsCurrentLocked(const Peer& peer) const;

  const core::Duration recovery_;
  const std::shared_ptr<const core::Logger> logger_;
  const std::string public_address_;
  const AuthorizeFunc authorize_;
  const bool punch_enabled_;
  const Timings timings_;

  std::mutex mu_;
  net::ListenerPtr listener_;
  bool stopping_ = false;
  std::unordered_set<PeerPtr> peers_;
  std::unordered_map<std::string, SessionPtr> sessions_;
  // Set while a reading task holds mu_ to receive a message: the peers it queued deliveries for,
  // which it writes itself once it has let go of mu_.
  std::vector<PeerPtr>* write_now_ = nullptr;
  std::shared_ptr<Lobby> lobby_;  // made with the first seat
  size_t outside_ = 0;            // peers from a listener or Attach (the max_peers cap)
  size_t greeting_ = 0;           // those of them still before their handshake (max_handshaking)
  const core::Chan<std::monostate> closing_{0};  // closed by Close (not guarded)
  core::WaitGroup workers_;  // live peer tasks; Close waits for them (not guarded: own lock)
  core::WaitGroup threads_;  // threads of StartTask still running (not guarded: own lock)
};

// --- ids.cpp
// 26 random characters of the RFC 4648 base32 alphabet (A-Z, 2-7), from a cryptographic source:
// session IDs the relay chooses, member IDs, J2534 peer IDs and attempt IDs.
std::string NewID();
// A resume token: 32 random bytes in unpadded base64url (43 characters).
std::string NewToken();
// The key a token is filed and looked up under: its SHA-256 digest. A hash table's lookup time
// depends on the key, and the digest tells nothing of the token; what is found must still match
// the token presented (TokenEqual).
std::string TokenKey(std::string_view token);
// Compares two tokens in constant time (for equal lengths).
bool TokenEqual(std::string_view a, std::string_view b);

// --- lease.cpp
// The pool that Ethernet members lease from, inclusive, and the prefix length of its leases.
inline constexpr uint32_t kPoolStart = 0xA9FE6464;  // 169.254.100.100
inline constexpr uint32_t kPoolEnd = 0xA9FE7864;    // 169.254.120.100
inline constexpr int kLeasePrefix = 16;
// An IPv4 address as a 32-bit number, and back to dotted decimal.
std::optional<uint32_t> IPNumber(std::string_view address);
std::string IPAddress(uint32_t ip);

// --- members.cpp
// Lower-case hexadecimal pairs joined by colons.
std::string FormatMAC(const std::array<uint8_t, 6>& mac);

// --- forward.cpp
// A MAC address of 6 bytes in any usual notation: pairs of hexadecimal digits joined by colons or
// hyphens, or groups of four joined by dots. Any case.
std::optional<std::array<uint8_t, 6>> ParseMAC(std::string_view text);
// The IPv4 destination of a frame the owner sends (behind any number of VLAN tags). pass is false
// when the frame must be dropped (a cut VLAN tag, a broken IPv4 header, destination 0.0.0.0);
// a frame that is not IPv4 passes without a destination.
struct IPv4Destination {
  bool pass = false;
  std::optional<uint32_t> ip;
};
IPv4Destination SharedIPv4Destination(std::span<const uint8_t> frame);
// A group frame (broadcast, multicast) with IPv4 destination dst reaches member.
bool AcceptsSharedGroup(const Member& member, std::optional<uint32_t> dst);

}  // namespace movra::relay::internal
