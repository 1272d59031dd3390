// The QUIC driver behind Transport, Listener, Connection and Stream.
//
// Engine: one per transport. Its loop thread reads the socket (in batches, with the kernel's
// receive offload; through UDPConn::ReadFrom one datagram at a time while a test impairment hook
// is set, so that the hook sees each), routes each datagram by connection ID, runs the
// connections' timers and builds their packets; it sends short batches itself and hands long
// ones to a send thread, which protects and sends them while the loop builds on (where the process
// may run on four processors or more; with fewer, the loop sends them all). The loop sleeps
// until a datagram, the earliest expiry of any connection, or its timer descriptor: an
// application thread arms that for now when it has queued work (Wake), or for an earlier
// expiry of the packets it sent itself. (With a test hook set, the socket's read deadline plays
// that part, the loop waiting in ReadFrom.)
//
// Locking: one mutex per engine (Engine::mu) guards every ConnState and StreamState field and
// every call into ngtcp2 and GnuTLS, but for the protection of 1-RTT packets that the sending
// thread does later under the connection's crypto_mu (TxBatch::Seal); the loop holds mu while
// it processes a datagram or a timer and while it builds packets, never while it reads or
// sends. Application threads take it for
// their calls and wait on the condition variables below with it. Nothing blocks while holding it
// except the user callbacks of Config, which run inside the library calls. A short write to an
// idle stream builds its packets on the writer's thread, under mu, and sends them after letting
// go of it (SendFromCaller); a timer that moved before the loop's wake-up arms the sleeping
// loop's timer descriptor, which its wait watches: the loop wakes when that time comes, not
// at once.
//
// Lifetime: the engine owns its connections (conns_) until they have ended; handles (Connection,
// Stream) keep their states alive beyond that, with the error they ended with. The loop thread
// never owns a handle, and nothing here destroys a handle while holding mu.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "net/conn.h"
#include "net/sockaddr.h"
#include "net/tls.h"
#include "net/udp.h"
#include "quic/byte_queue.h"
#include "quic/config.h"
#include "quic/tls_context.h"

namespace movra::quic::detail {

using Tstamp = uint64_t;  // steady clock, nanoseconds (ngtcp2's clock)
Tstamp Now();

class Engine;
struct ConnState;

// Our connection IDs all have this length, so short headers can be parsed without a table.
inline constexpr size_t kCidLen = 16;
// The largest UDP payload we build for a path through a network; a path that stays on this
// host may carry more (ConnState::max_packet).
inline constexpr size_t kMaxPacket = 1452;

struct StreamState {
  StreamState(ConnState* c, int64_t stream_id, bool readable, bool writable)
      : conn(c), id(stream_id), can_read(readable), can_write(writable) {}

  ConnState* const conn;  // alive as long as anything holds this state (handles hold both)
  const int64_t id;
  const bool can_read;
  const bool can_write;

  // Send side. send holds [acked, written): bytes below `sent` went to the library.
  ByteQueue send;
  uint64_t acked = 0;
  uint64_t sent = 0;
  bool fin_requested = false;  // CloseWrite or Close
  bool fin_sent = false;
  std::optional<core::Error> write_error;
  net::Deadline write_deadline;
  int writers_waiting = 0;
  // Writes and TryWrites under way (each may let go of mu to copy or to wait): a TryWrite takes
  // nothing meanwhile, so the bytes keep their order.
  int writes_active = 0;
  std::condition_variable write_cv;

  // Receive side.
  ByteQueue recv;
  bool fin_received = false;
  std::optional<core::Error> read_error;
  net::Deadline read_deadline;
  int readers_waiting = 0;
  std::condition_variable read_cv;
  // The buffer of a reader waiting on an empty queue, and how much of it arriving data filled.
  std::span<uint8_t> read_target;
  size_t read_filled = 0;

  bool wake_read_queued = false;   // in the engine's list of readers to wake
  bool wake_write_queued = false;  // in the engine's list of writers to wake

  bool closed = false;      // Close was called (or the handle went)
  bool open_in_lib = true;  // until the library closed the stream
  bool slot_returned = false;

  // Forgets what arrived and was not read (queued or in a waiting reader's buffer); how many
  // bytes that was.
  uint64_t DropUnread() {
    uint64_t n = recv.Clear() + read_filled;
    read_filled = 0;
    return n;
  }
  uint64_t Unsent() const { return acked + send.Size() - sent; }
  bool WantsSend() const {
    return open_in_lib && !write_error && (Unsent() > 0 || (fin_requested && !fin_sent));
  }
  bool Remote() const;
};

// Packets ready to leave, built into one growing buffer.
struct TxBatch {
  struct Packet {
    ConnState* conn = nullptr;  // kept alive by owners
    size_t dest = 0;            // index into dests
    size_t offset = 0;
    size_t size = 0;
  };
  std::vector<uint8_t> bytes;
  std::vector<Packet> packets;
  // Where the packets go and whose they are, each noted once for a run of packets: a batch is
  // usually one connection's packets to one address.
  std::vector<net::SockAddr> dests;
  std::vector<std::shared_ptr<ConnState>> owners;
  size_t used = 0;

  // Room for one more packet of up to size bytes (valid until the next Space or Commit).
  std::span<uint8_t> Space(size_t size = kMaxPacket) {
    if (bytes.size() < used + size) bytes.resize(used + size);
    return {bytes.data() + used, size};
  }
  // Under mu: the packet of n bytes just built in Space is conn's, for to.
  void Commit(ConnState& conn, const net::SockAddr& to, size_t n);
  // Without mu: protects the packets whose protection was left for later, hands every packet to
  // the socket, counts it, forgets them all.
  void SendTo(net::UDPConn& socket);

  // A 1-RTT packet that the library built but whose payload encryption and header protection
  // were left to the sending thread, outside mu (conn_state.cpp: the packet builder's crypto
  // callbacks). Offsets are into bytes. The keys stay the connection's: they are used under its
  // crypto_mu, and a key the library deleted meanwhile (generation moved on) drops the packet,
  // which loss recovery then treats like any lost packet.
  struct Seal {
    ConnState* conn = nullptr;  // kept alive by owners
    size_t packet = 0;          // index into packets
    uint64_t generation = 0;
    ngtcp2_crypto_aead aead{};
    ngtcp2_crypto_aead_ctx aead_ctx{};
    ngtcp2_crypto_cipher hp{};
    ngtcp2_crypto_cipher_ctx hp_ctx{};
    size_t header = 0, header_len = 0;    // the header: the associated data, then the mask's
    size_t payload = 0, payload_len = 0;  // encrypted in place; the tag follows
    size_t sample = 0;
    std::array<uint8_t, 16> nonce{};
    size_t nonce_len = 0;
  };
  std::vector<Seal> seals;

 private:
  // Without mu: runs the seals; a packet whose key went is dropped from packets.
  void SealPackets();
  // Sends from the first packet on in few system calls; how many packets went.
  size_t SendBatched(net::UDPConn& socket);
  bool gso_ = true;  // until the kernel refuses segmentation offload
};

struct ListenState {
  Config config;
  std::shared_ptr<TLSContext> tls;
  std::deque<std::shared_ptr<ConnState>> ready;  // handshake done, waiting for Accept
  size_t handshaking = 0;
  bool closed = false;
  std::condition_variable cv;
};

struct ConnState : std::enable_shared_from_this<ConnState> {
  enum class Phase { kHandshake, kOpen, kClosing, kGone };

  ConnState(Engine* e, bool server_side, Config cfg, std::shared_ptr<TLSContext> tls_ctx);
  ~ConnState();

  // Creates the library connection and its TLS session. For a server: dcid/scid of the first
  // Initial (hd), for a client: none.
  core::Status Init(const net::SockAddr& local, const net::SockAddr& remote_addr,
                    const ngtcp2_pkt_hd* hd, Tstamp now);

  // Under mu. One datagram from the peer.
  void OnDatagram(std::span<const uint8_t> data, const net::SockAddr& from, Tstamp now,
                  TxBatch* tx);
  // Under mu. Runs expired timers.
  void OnTimer(Tstamp now, TxBatch* tx);
  // Under mu. Builds at most the library's send quantum of packets; true when it stopped at that
  // limit (more may be ready at once).
  bool WritePackets(Tstamp now, TxBatch* tx);
  // Under mu. Closes with a CONNECTION_CLOSE (the packet goes to tx); later calls on the
  // connection and its streams see `error`.
  void CloseWith(const ngtcp2_connection_close_error& ccerr, core::Error error, Tstamp now,
                 TxBatch* tx);
  // Under mu. Ends the connection without a packet: frees the library state, fails streams,
  // wakes waiters. The engine drops it from its tables.
  void Finish(core::Error error);
  // Under mu. The earliest time OnTimer has work.
  Tstamp Expiry() const;
  // Under mu. When a handshake still under way fails: the handshake timeout after the last
  // datagram from the peer (or after the start, before the first).
  Tstamp HandshakeExpiry() const;

  // Under mu: stream bookkeeping used by the handles and the callbacks.
  StreamState* Find(int64_t id, void* user_data);
  std::shared_ptr<StreamState> AddStream(int64_t id, bool local);
  // The application consumed n bytes of s: credit for the stream (while the library still has
  // it) and for the connection.
  void ReturnCredit(StreamState* s, uint64_t n);
  void ReleaseSlot(StreamState* s);
  void SetStats(Stats* stats) const;

  // Under mu: a library error ends the connection (with a CONNECTION_CLOSE where one is due).
  void OnLibError(int rv, Tstamp now, TxBatch* tx);
  core::Error PeerCloseError() const;
  // Fails the streams with `error`, wakes every waiter, leaves the listener's queue.
  void EndStreams();

  Engine* const engine;
  const bool server;
  const Config config;
  const std::shared_ptr<TLSContext> tls;

  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  net::SockAddr local, remote;
  std::vector<std::string> cids;  // routing keys registered with the engine

  Phase phase = Phase::kHandshake;
  Tstamp last_heard = 0;  // the last datagram the library took from the peer, or the start
  std::optional<core::Error> error;      // set once the connection is closing or gone
  std::optional<core::Error> tls_error;  // a check of ours refused the peer
  uint8_t pending_alert = 0;             // the TLS alert our refusal sends
  bool accepted = false;                 // server: handed to Accept
  bool counted_handshaking = false;      // server: counted in listen->handshaking
  bool app_closed = false;               // CloseWithError was called
  bool want_write = true;
  size_t max_packet = kMaxPacket;  // the largest UDP payload for the path (Init)
  uint64_t credit_unflushed = 0;   // flow-control credit given back since the loop last wrote
  std::condition_variable cv;      // handshake, stream credit, incoming streams, end

  std::map<int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming_bidi, incoming_uni;
  size_t send_cursor = 0;                              // round robin among streams with data
  std::vector<std::shared_ptr<StreamState>> sendable;  // scratch of WritePackets

  std::vector<uint8_t> close_packet;  // resent while closing
  Tstamp close_deadline = 0;
  uint64_t close_trigger = 0, packets_while_closing = 0;

  // The packet keys' use outside mu (TxBatch::Seal): taken with mu held or not, never the
  // other way round. generation moves on, under both, when the library deletes a key that a
  // seal may still name (deferred_keys, under mu).
  std::mutex crypto_mu;
  uint64_t crypto_generation = 0;
  std::vector<void*> deferred_keys;

  net::TLSConnectionState tls_state;
  Stats final_stats;  // taken when the library state goes
  std::atomic<uint64_t> packets_sent{0};
  uint64_t closed_stream_losses = 0;  // the library's loss counts of streams it has closed
  core::Chan<std::monostate> done{0};
  std::shared_ptr<ListenState> listen;  // server: where it goes once established
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static core::Result<std::shared_ptr<Engine>> Start(std::shared_ptr<net::UDPConn> socket);
  ~Engine();

  // From any thread, without mu: the loop re-examines its connections soon.
  void Wake();
  // Without mu: sends packets built outside the loop (CloseWithError, Close).
  void Send(TxBatch* tx) { tx->SendTo(*socket_); }

  core::Result<std::shared_ptr<ConnState>> Dial(const core::Context& ctx,
                                                const net::SockAddr& remote, const Config& config);
  core::Result<std::shared_ptr<ListenState>> Listen(const Config& config);
  core::Status CloseListener(const std::shared_ptr<ListenState>& ls);
  core::Status Close();

  // Under mu: routing table.
  void AddCid(ConnState* c, std::string cid);
  void RemoveCid(const std::string& cid);
  const std::array<uint8_t, 32>& ResetSecret() const { return reset_secret_; }

  TransportStats Stats();
  const net::SockAddr& LocalAddr() const { return socket_->LocalAddr(); }

  // Waits on cv (with mu held by lock) until pred() holds or ctx ends (its error); the end of ctx
  // wakes the wait. keep owns cv (the hook may run after this returns).
  template <class Pred>
  core::Status WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                       std::shared_ptr<void> keep, const core::Context& ctx, Pred pred);

  // Under mu: a stream whose reader or writer the loop wakes once it has let go of mu (so that
  // the woken thread does not block on mu at once, and a burst of datagrams wakes it once).
  void WakeReader(StreamState* s);
  void WakeWriter(StreamState* s);

  // Under mu (lock holds it), from an application thread: builds c's packets, lets go of mu and
  // sends them. A timer of c that now falls before the loop's wake-up moves the sleeping loop's
  // deadline; the loop is woken only when more is ready than one round builds (or `more`).
  void SendFromCaller(ConnState& c, std::unique_lock<std::mutex>& lock, bool more);

  std::mutex mu;
  TransportStats stats;  // under mu

 private:
  explicit Engine(std::shared_ptr<net::UDPConn> socket);
  void Run();
  void OnDatagram(std::span<const uint8_t> data, const net::SockAddr& from, Tstamp now);
  void Accept(std::span<const uint8_t> data, const net::SockAddr& from, Tstamp now);
  void Sweep();
  void Fail(const core::Error& error);
  // Hooks ctx's end to a notify of cv; the returned function unhooks.
  core::StopFunc NotifyOnDone(const core::Context& ctx, std::condition_variable* cv,
                              std::shared_ptr<void> keep);

  const std::shared_ptr<net::UDPConn> socket_;
  std::array<uint8_t, 32> reset_secret_{};

  // Under mu.
  std::vector<std::shared_ptr<ConnState>> conns_;
  // Looked up by a view of the packet's bytes: an ID is longer than a string keeps inline, and
  // building a key per datagram would allocate.
  struct CidHash {
    using is_transparent = void;
    size_t operator()(std::string_view cid) const { return std::hash<std::string_view>{}(cid); }
  };
  std::unordered_map<std::string, ConnState*, CidHash, std::equal_to<>> cids_;
  std::shared_ptr<ListenState> listen_;
  bool stopping_ = false;
  bool closed_ = false;

  // How many datagrams of the last read wait in rx_ (from rx_next_ on); when none do, first
  // reads what the socket holds without waiting, up to a batch, into rx_. Zero when there is
  // none or the socket is impaired (the hook sees only ReadFrom).
  size_t ReadBatch();
  // Receive offload (the kernel merging a sender's train into one read): on unless a test hook
  // must see each datagram.
  void SetReceiveOffload(bool on);
  void NotifyWoken();

  // Under mu; the loop notifies and empties them without mu.
  std::vector<std::shared_ptr<StreamState>> wake_readers_, wake_writers_;
  // Written under mu: the time the loop sleeps until at the latest (what it saw last, or an
  // earlier timer of a caller's packets). Read by the loop after it announced its sleep.
  std::atomic<Tstamp> loop_next_{0};

  // The send thread: batches the loop built while more was ready are sent there, so that the
  // loop builds the next batch while the kernel takes this one (on a path within this host a
  // send also runs the receiving side's network stack). They leave in the order they were
  // built; a last, short batch (an acknowledgement, an answer) goes out from the loop itself
  // once nothing is queued, without a hand-over. to_send_ bounds what waits: the loop blocks
  // when it is full. Sent batches come back through spare_. A process held to fewer than four
  // processors has no send thread (send_thread_ false): the loop sends every batch itself.
  void SendLoop();
  const bool send_thread_;
  core::Chan<std::unique_ptr<TxBatch>> to_send_;
  core::Chan<std::unique_ptr<TxBatch>> spare_;
  std::atomic<size_t> queued_sends_{0};  // handed to the send thread and not yet sent
  std::thread sender_;

  // Loop thread only.
  std::unique_ptr<TxBatch> tx_ = std::make_unique<TxBatch>();
  struct RxSlot {
    std::vector<uint8_t> bytes;
    sockaddr_storage from{};
    socklen_t from_len = 0;
    size_t size = 0;
    size_t segment = 0;  // merged by receive offload: the size of each datagram but the last
  };
  std::vector<RxSlot> rx_;
  size_t rx_next_ = 0, rx_count_ = 0;  // rx_[rx_next_, rx_count_) wait to be processed
  std::vector<std::shared_ptr<StreamState>> woken_;
  // After a round: while more is ready at once (more), lets the batch grow to a hand-over's
  // worth; then hands it to the send thread, or sends a short one here when nothing is queued
  // before it.
  void Flush(bool more);
  bool gro_ = false;
  bool gro_refused_ = false;
  bool armed_valid_ = false;
  net::Deadline armed_;

  std::atomic<bool> wake_pending_{false};
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> deadline_moved_{false};  // a Wake pulled the read deadline into the past
  // The loop's sleep went through ReadFrom (a test hook is set): Wake and earlier timers move
  // the read deadline instead of the timer below.
  std::atomic<bool> sleep_impaired_{false};

  // What wakes the sleeping loop from another thread without a round of the loop for each
  // change: a timer descriptor that the loop's wait watches beside the socket. A caller whose
  // packets need a timer before the loop's wake-up arms it for that time, Wake arms it for now;
  // the loop disarms it before it sleeps again, with its own wake-up time as the wait's bound.
  // timer_at_ (under timer_mu_, held across the system call so that arms keep their order) is
  // the time armed, UINT64_MAX when disarmed.
  void ArmTimer(Tstamp at);
  void DisarmTimer();
  int timer_fd_ = -1;
  std::mutex timer_mu_;
  Tstamp timer_at_ = UINT64_MAX;
  std::thread loop_;
};

template <class Pred>
core::Status Engine::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             std::shared_ptr<void> keep, const core::Context& ctx, Pred pred) {
  if (pred()) return core::Ok();
  if (auto err = ctx.Err()) return core::Fail(*err);
  core::StopFunc stop = NotifyOnDone(ctx, &cv, std::move(keep));
  core::Status result = core::Ok();
  for (;;) {
    if (pred()) break;
    if (auto err = ctx.Err()) {
      result = core::Fail(*err);
      break;
    }
    cv.wait(lock);
  }
  if (stop) stop();
  return result;
}

}  // namespace movra::quic::detail
