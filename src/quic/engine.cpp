// The loop of a transport: socket reads, routing, timers, sending.
#include "quic/engine.h"

#include <fmt/core.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/random.h"
#include "core/thread_name.h"
#include "quic/errors.h"

namespace movra::quic::detail {
namespace {

// Server connections that may be in their handshake or wait for Accept at the same time.
constexpr size_t kMaxPending = 16;
// Kernel socket buffers asked for (the system's maximum caps them): room for a burst of a
// window's worth of packets, so that a busy loop thread does not turn into packet loss.
constexpr int kSocketBuffer = 4 << 20;
// Datagrams read from the socket per system call.
constexpr size_t kReadBatch = 32;
// Room for the largest datagram a peer may send us.
constexpr size_t kMaxDatagram = 65536;
// Consecutive socket read failures (other than timeouts) after which the transport gives up.
constexpr int kMaxReadFailures = 100;
// Batches waiting for the send thread at most; the loop waits while that many are queued.
constexpr size_t kSendQueue = 4;
// While more is ready at once, the loop goes on adding to its batch until it holds this many
// packets: each hand-over may wake the send thread, which costs the loop a system call.
constexpr size_t kHandOver = 128;
// A batch of at most this many packets, with nothing queued before it, leaves from the loop:
// acknowledgements and short answers do not wait for a hand-over.
constexpr size_t kSendHere = 4;
// With fewer processors than this to run on, the loop protects and sends its batches itself:
// the send thread pays for itself only where it runs beside the loop and the application's
// threads (on two processors the hand-overs cost more than the overlap gains).
constexpr int kSendThreadCPUs = 4;

// The processors this process may run on.
int UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) {
    return static_cast<int>(std::thread::hardware_concurrency());
  }
  return CPU_COUNT(&set);
}

net::Deadline ToDeadline(Tstamp t) {
  if (t == UINT64_MAX) return std::nullopt;
  return net::Clock::time_point(std::chrono::nanoseconds(t));
}

}  // namespace

void TxBatch::Commit(ConnState& conn, const net::SockAddr& to, size_t n) {
  if (owners.empty() || owners.back().get() != &conn) owners.push_back(conn.shared_from_this());
  if (dests.empty() || !(dests.back() == to)) dests.push_back(to);
  packets.push_back({&conn, dests.size() - 1, used, n});
  used += n;
}

void TxBatch::SendTo(net::UDPConn& socket) {
  if (!seals.empty()) SealPackets();
  size_t done = socket.Impaired() ? 0 : SendBatched(socket);
  for (size_t i = done; i < packets.size(); ++i) {
    Packet& p = packets[i];
    if (socket.WriteTo({bytes.data() + p.offset, p.size}, dests[p.dest])) {
      p.conn->packets_sent.fetch_add(1, std::memory_order_relaxed);
    }
  }
  packets.clear();
  dests.clear();
  owners.clear();
  used = 0;
}

size_t TxBatch::SendBatched(net::UDPConn& socket) {
  // Runs of packets to one address go out as one datagram train: with segmentation offload
  // (every packet of a run but the last one of the same size), else one message each, and all
  // of them in one system call.
  constexpr size_t kMaxMsgs = 64;
  constexpr size_t kMaxSegments = 64;
  constexpr size_t kMaxTrain = 65000;
  const bool v6 = socket.LocalAddr().Family() == AF_INET6;
  size_t done = 0;
  while (done < packets.size()) {
    mmsghdr msgs[kMaxMsgs];
    iovec iov[kMaxMsgs];
    net::SockAddr dest[kMaxMsgs];
    size_t first[kMaxMsgs + 1];
    alignas(cmsghdr) char control[kMaxMsgs][CMSG_SPACE(sizeof(uint16_t))];
    size_t nmsg = 0, i = done;
    while (i < packets.size() && nmsg < kMaxMsgs) {
      const Packet& p = packets[i];
      size_t j = i + 1, total = p.size;
      if (gso_) {
        while (j < packets.size() && j - i < kMaxSegments && packets[j - 1].size == p.size &&
               packets[j].offset == p.offset + total && total + packets[j].size <= kMaxTrain &&
               packets[j].size <= p.size && packets[j].dest == p.dest) {
          total += packets[j].size;
          ++j;
        }
      }
      dest[nmsg] = v6 ? dests[p.dest].ToV6() : dests[p.dest];
      iov[nmsg] = {bytes.data() + p.offset, total};
      msgs[nmsg] = {};
      msghdr& h = msgs[nmsg].msg_hdr;
      h.msg_name = const_cast<sockaddr*>(dest[nmsg].Raw());
      h.msg_namelen = dest[nmsg].Size();
      h.msg_iov = &iov[nmsg];
      h.msg_iovlen = 1;
      if (j - i > 1) {
        h.msg_control = control[nmsg];
        h.msg_controllen = sizeof(control[nmsg]);
        cmsghdr* cm = CMSG_FIRSTHDR(&h);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t segment = static_cast<uint16_t>(p.size);
        std::memcpy(CMSG_DATA(cm), &segment, sizeof(segment));
      }
      first[nmsg++] = i;
      i = j;
    }
    first[nmsg] = i;
    int n;
    do {
      n = sendmmsg(socket.Fd(), msgs, static_cast<unsigned>(nmsg), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // The kernel or the interface refuses segmentation offload: from now on without it.
      if (gso_ && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
        gso_ = false;
        continue;
      }
      return done;  // the rest goes the ordinary way (which waits for room)
    }
    for (int m = 0; m < n; ++m) {
      for (size_t k = first[m]; k < first[m + 1]; ++k) {
        packets[k].conn->packets_sent.fetch_add(1, std::memory_order_relaxed);
      }
    }
    done = first[n];
  }
  return done;
}

Engine::Engine(std::shared_ptr<net::UDPConn> socket)
    : socket_(std::move(socket)),
      send_thread_(UsableCPUs() >= kSendThreadCPUs),
      to_send_(kSendQueue),
      spare_(kSendQueue + 2) {
  core::RandomBytes(reset_secret_);
}

Engine::~Engine() {
  (void)Close();
  if (timer_fd_ >= 0) ::close(timer_fd_);
}

core::Result<std::shared_ptr<Engine>> Engine::Start(std::shared_ptr<net::UDPConn> socket) {
  if (!socket) return core::Fail("quic: no socket");
  // Best effort: a smaller buffer only costs throughput.
  (void)socket->SetReadBuffer(kSocketBuffer);
  (void)socket->SetWriteBuffer(kSocketBuffer);
  std::shared_ptr<Engine> e(new Engine(std::move(socket)));
  e->timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (e->timer_fd_ < 0) return core::Fail(fmt::format("quic: timerfd: {}", std::strerror(errno)));
  e->loop_ = std::thread([raw = e.get()] { raw->Run(); });
  return e;
}

void Engine::SendLoop() {
  core::NameThread("quic-send");
  while (auto batch = to_send_.Recv()) {
    (*batch)->SendTo(*socket_);
    queued_sends_.fetch_sub(1, std::memory_order_release);
    (void)spare_.TrySend(std::move(*batch));
  }
}

void Engine::Flush(bool more) {
  if (tx_->packets.empty() || (more && tx_->packets.size() < kHandOver)) return;
  if (!send_thread_ || (!more && tx_->packets.size() <= kSendHere &&
                        queued_sends_.load(std::memory_order_acquire) == 0)) {
    tx_->SendTo(*socket_);
    return;
  }
  // Started with the first batch it gets: a connection that only ever sends a few packets at a
  // time has no thread for it.
  if (!sender_.joinable()) sender_ = std::thread([this] { SendLoop(); });
  auto next = spare_.TryRecv();
  std::unique_ptr<TxBatch> full =
      std::exchange(tx_, next ? std::move(*next) : std::make_unique<TxBatch>());
  queued_sends_.fetch_add(1, std::memory_order_acq_rel);
  if (!to_send_.Send(std::move(full))) queued_sends_.fetch_sub(1, std::memory_order_release);
}

void Engine::Wake() {
  if (wake_pending_.exchange(true)) return;
  // A deadline in the past ends the loop's read at once. The loop sets its own deadline before
  // it announces that it sleeps, so this one cannot be overwritten unseen.
  if (sleeping_.load()) {
    if (sleep_impaired_.load()) {
      deadline_moved_.store(true);
      socket_->SetReadDeadline(net::Clock::time_point{});
    } else {
      ArmTimer(0);
    }
  }
}

void Engine::ArmTimer(Tstamp at) {
  std::lock_guard lock(timer_mu_);
  if (at >= timer_at_) return;  // armed for an earlier time already
  timer_at_ = at;
  // Absolute steady time (the steady clock is CLOCK_MONOTONIC); 1 ns stands for "now", as zero
  // would disarm.
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
  if (at == 0) spec.it_value.tv_nsec = 1;
  (void)timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void Engine::DisarmTimer() {
  std::lock_guard lock(timer_mu_);
  if (timer_at_ == UINT64_MAX) return;
  timer_at_ = UINT64_MAX;
  // Also forgets an expiry not yet read, so the descriptor is no longer readable.
  itimerspec spec{};
  (void)timerfd_settime(timer_fd_, 0, &spec, nullptr);
}

void Engine::SendFromCaller(ConnState& c, std::unique_lock<std::mutex>& lock, bool more) {
  // One batch per thread: the writer's packets, sent once it has let go of mu.
  thread_local TxBatch tx;
  Tstamp now = Now();
  more |= c.WritePackets(now, &tx);
  Tstamp expiry = c.Expiry();
  if (!more && expiry < loop_next_.load()) {
    // The loop announces its sleep, then reads loop_next_; this stores, then reads sleeping_:
    // either it sees the earlier time and goes round again, or this moves its deadline. Under
    // mu, so that no later round of the loop can be overtaken by this older time.
    loop_next_.store(expiry);
    if (sleeping_.load()) {
      if (sleep_impaired_.load()) {
        deadline_moved_.store(true);
        socket_->SetReadDeadline(ToDeadline(expiry));
      } else {
        // The sleeping loop's wait watches the timer: it wakes then, not now.
        ArmTimer(expiry);
      }
    }
  }
  lock.unlock();
  tx.SendTo(*socket_);
  if (more) Wake();
}

void Engine::AddCid(ConnState* c, std::string cid) {
  cids_[cid] = c;
  c->cids.push_back(std::move(cid));
}

void Engine::RemoveCid(const std::string& cid) { cids_.erase(cid); }

core::StopFunc Engine::NotifyOnDone(const core::Context& ctx, std::condition_variable* cv,
                                    std::shared_ptr<void> keep) {
  return core::AfterFunc(ctx, [weak = weak_from_this(), cv, keep = std::move(keep)] {
    if (auto e = weak.lock()) {
      std::lock_guard lock(e->mu);
      cv->notify_all();
    }
  });
}

void Engine::WakeReader(StreamState* s) {
  if (s->wake_read_queued) return;
  auto it = s->conn->streams.find(s->id);
  if (it == s->conn->streams.end()) {
    s->read_cv.notify_all();
    return;
  }
  s->wake_read_queued = true;
  wake_readers_.push_back(it->second);
}

void Engine::WakeWriter(StreamState* s) {
  if (s->wake_write_queued) return;
  auto it = s->conn->streams.find(s->id);
  if (it == s->conn->streams.end()) {
    s->write_cv.notify_all();
    return;
  }
  s->wake_write_queued = true;
  wake_writers_.push_back(it->second);
}

// Under mu: takes the queued wake-ups into woken_ (and clears their marks); the caller notifies
// them once it has let go of mu.
void Engine::NotifyWoken() {
  for (auto& s : wake_readers_) s->wake_read_queued = false;
  for (auto& s : wake_writers_) s->wake_write_queued = false;
  if (woken_.empty() && wake_writers_.empty()) {
    woken_.swap(wake_readers_);
  } else {
    woken_.insert(woken_.end(), wake_readers_.begin(), wake_readers_.end());
    wake_readers_.clear();
  }
  // Writers go after the readers, marked by a null separator.
  if (!wake_writers_.empty()) {
    woken_.push_back(nullptr);
    woken_.insert(woken_.end(), wake_writers_.begin(), wake_writers_.end());
    wake_writers_.clear();
  }
}

void Engine::SetReceiveOffload(bool on) {
  if (gro_ == on || (on && gro_refused_)) return;
  int value = on ? 1 : 0;
  if (setsockopt(socket_->Fd(), SOL_UDP, UDP_GRO, &value, sizeof(value)) == 0 || !on) {
    gro_ = on;
  } else {
    // A kernel without it delivers every datagram by itself, which is just as correct.
    gro_refused_ = true;
  }
}

size_t Engine::ReadBatch() {
  if (rx_next_ < rx_count_) return rx_count_ - rx_next_;
  // The hook must see every datagram by itself, so the kernel stops merging them while it is
  // set; a train merged just before arrives whole through ReadFrom and fails to decrypt, which
  // costs no more than a loss.
  bool impaired = socket_->Impaired();
  SetReceiveOffload(!impaired);
  if (impaired) return 0;
  if (rx_.empty()) {
    rx_.resize(kReadBatch);
    for (RxSlot& slot : rx_) slot.bytes.resize(kMaxDatagram);
  }
  mmsghdr msgs[kReadBatch];
  iovec iov[kReadBatch];
  alignas(cmsghdr) char control[kReadBatch][CMSG_SPACE(sizeof(int))];
  for (size_t i = 0; i < kReadBatch; ++i) {
    iov[i] = {rx_[i].bytes.data(), rx_[i].bytes.size()};
    msgs[i] = {};
    msghdr& h = msgs[i].msg_hdr;
    h.msg_name = &rx_[i].from;
    h.msg_namelen = sizeof(rx_[i].from);
    h.msg_iov = &iov[i];
    h.msg_iovlen = 1;
    h.msg_control = control[i];
    h.msg_controllen = sizeof(control[i]);
  }
  int n;
  do {
    n = recvmmsg(socket_->Fd(), msgs, kReadBatch, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  rx_next_ = 0;
  rx_count_ = static_cast<size_t>(n);
  for (int i = 0; i < n; ++i) {
    RxSlot& slot = rx_[i];
    const msghdr& h = msgs[i].msg_hdr;
    // A datagram larger than our buffer is not one of ours: it is skipped.
    slot.size = (h.msg_flags & MSG_TRUNC) ? 0 : msgs[i].msg_len;
    slot.from_len = h.msg_namelen;
    slot.segment = 0;
    for (const cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr;
         cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(cm))) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO &&
          cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int size;
        std::memcpy(&size, CMSG_DATA(cm), sizeof(size));
        if (size > 0) slot.segment = static_cast<size_t>(size);
      }
    }
  }
  return static_cast<size_t>(n);
}

void Engine::Run() {
  std::vector<uint8_t> rbuf(kMaxDatagram);
  int failures = 0;
  auto notify = [this] {
    bool writers = false;
    for (auto& s : woken_) {
      if (s == nullptr) {
        writers = true;
      } else if (writers) {
        s->write_cv.notify_all();
      } else {
        s->read_cv.notify_all();
      }
    }
    woken_.clear();
  };
  for (;;) {
    bool more = false;
    Tstamp next = UINT64_MAX;
    {
      std::lock_guard lock(mu);
      if (stopping_) break;
      Tstamp now = Now();
      for (size_t i = 0; i < conns_.size(); ++i) {
        ConnState* c = conns_[i].get();
        if (c->Expiry() <= now) c->OnTimer(now, tx_.get());
        if (c->want_write) more |= c->WritePackets(now, tx_.get());
      }
      Sweep();
      for (const auto& c : conns_) next = std::min(next, c->Expiry());
      loop_next_ = next;
      if (rx_next_ >= rx_count_) NotifyWoken();  // else once the read's datagrams are taken
    }
    Flush(more);
    notify();
    if (more) continue;

    // Whatever is already waiting is taken without sleeping, many datagrams a read. A round
    // follows each network-sized datagram (or train of them the kernel merged), so that its
    // acknowledgements leave at once: acknowledged a whole read at a time (up to 2 MiB of merged
    // trains), a sender whose controller sizes its window by the shortest round trip it saw was
    // held to a fraction of what the path carries, most of all on a busy host. The larger
    // datagrams of a path within this host carry far more per acknowledgement, and the rounds
    // between them cost more than they gained: they are taken together, up to the next
    // network-sized one.
    if (ReadBatch() > 0) {
      failures = 0;
      {
        std::lock_guard lock(mu);
        if (stopping_) break;
        Tstamp now = Now();
        while (rx_next_ < rx_count_) {
          const RxSlot& slot = rx_[rx_next_++];
          if (slot.size == 0) continue;
          net::SockAddr from =
              net::SockAddr::FromRaw(reinterpret_cast<const sockaddr*>(&slot.from), slot.from_len);
          // Datagrams the kernel merged: each segment but the last has the segment size.
          size_t step = slot.segment > 0 ? slot.segment : slot.size;
          for (size_t off = 0; off < slot.size; off += step) {
            OnDatagram({slot.bytes.data() + off, std::min(step, slot.size - off)}, from, now);
          }
          if (step <= kMaxPacket) break;
        }
        if (rx_next_ >= rx_count_) NotifyWoken();
      }
      // Readers and writers first: the acknowledgements the next round builds and sends need
      // not delay them, and an answer written meanwhile carries those acknowledgements itself.
      // While datagrams of the same read still wait, they are woken once those are taken too: a
      // reader whose buffer the loop fills, or a writer that waits for room, woken after each
      // train costs the loop a wake-up each time and takes mu from it between its rounds.
      notify();
      continue;
    }

    // Sleep until a datagram, the next expiry or a Wake. The deadline is the expiry itself:
    // setting it with nobody waiting is a store, no system call, while a stale earlier one
    // would wake the loop for nothing after nearly every packet it sends.
    net::Deadline want = ToDeadline(next);
    const bool impaired = socket_->Impaired();
    if (impaired && (!armed_valid_ || armed_ != want)) {
      socket_->SetReadDeadline(want);
      armed_ = want;
      armed_valid_ = true;
    } else if (!impaired) {
      armed_valid_ = false;  // the read deadline is not the loop's timer meanwhile
    }
    // Whatever the timer was armed for is in `next` now (or makes the check below go round).
    DisarmTimer();
    sleep_impaired_.store(impaired);
    sleeping_.store(true);
    if (wake_pending_.exchange(false) || loop_next_.load() != next) {
      sleeping_.store(false);
      if (deadline_moved_.exchange(false)) armed_valid_ = false;
      continue;
    }
    // With a test hook every datagram goes through ReadFrom; otherwise the wait only tells that
    // the socket has something, and the batched read above takes it (with offload, a merged
    // train must be read with its segment size, which ReadFrom does not report).
    std::optional<net::UDPConn::Received> got;
    core::Status woke = core::Ok();
    if (impaired) {
      auto r = socket_->ReadFrom(rbuf);
      if (r) {
        got = *r;
      } else {
        woke = core::Fail(r.error());
      }
    } else {
      woke = socket_->WaitReadableOr(timer_fd_, want);
    }
    sleeping_.store(false);
    if (deadline_moved_.exchange(false)) armed_valid_ = false;
    if (!woke) {
      if (woke.error().Is(core::ErrTimeout())) {
        armed_valid_ = false;
        continue;
      }
      if (woke.error().Is(core::ErrClosed()) || ++failures >= kMaxReadFailures) {
        core::LogWarn("QUIC 传输的套接字已失效", {{"error", woke.error()}});
        Fail(ErrTransportClosed());
        break;
      }
      continue;
    }
    failures = 0;
    if (!got) continue;
    std::lock_guard lock(mu);
    if (stopping_) break;
    OnDatagram({rbuf.data(), got->size}, got->from, Now());
  }
  {
    std::lock_guard lock(mu);
    NotifyWoken();
  }
  notify();
}

void Engine::OnDatagram(std::span<const uint8_t> data, const net::SockAddr& from, Tstamp now) {
  stats.datagrams_received++;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    stats.unsupported_version++;  // never answered with Version Negotiation
    return;
  }
  if (rv != 0) {
    stats.not_quic++;
    return;
  }
  auto it = cids_.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != cids_.end()) {
    it->second->OnDatagram(data, from, now, tx_.get());
    return;
  }
  Accept(data, from, now);
}

void Engine::Accept(std::span<const uint8_t> data, const net::SockAddr& from, Tstamp now) {
  ngtcp2_pkt_hd hd;
  if (!listen_ || listen_->closed || ngtcp2_accept(&hd, data.data(), data.size()) != 0 ||
      hd.version != NGTCP2_PROTO_VER_V1) {
    stats.unroutable++;
    return;
  }
  ListenState& ls = *listen_;
  if (ls.config.admit) {
    if (auto st = ls.config.admit(from); !st) {
      stats.refused++;
      core::LogDebug("拒绝 QUIC 连接", {{"remote", from.String()}, {"error", st.error()}});
      return;
    }
  }
  if (ls.handshaking + ls.ready.size() >= kMaxPending) {
    stats.refused++;
    return;
  }
  auto c = std::make_shared<ConnState>(this, true, ls.config, ls.tls);
  c->listen = listen_;
  if (auto st = c->Init(socket_->LocalAddr(), from, &hd, now); !st) {
    for (const std::string& cid : c->cids) RemoveCid(cid);
    stats.unroutable++;
    return;
  }
  c->counted_handshaking = true;
  ls.handshaking++;
  conns_.push_back(c);
  c->OnDatagram(data, from, now, tx_.get());
}

void Engine::Sweep() {
  std::erase_if(conns_, [](const auto& c) { return c->phase == ConnState::Phase::kGone; });
}

void Engine::Fail(const core::Error& error) {
  std::lock_guard lock(mu);
  stopping_ = true;
  for (auto& c : conns_) c->Finish(error);
  conns_.clear();
  if (listen_) {
    listen_->closed = true;
    listen_->cv.notify_all();
  }
}

core::Result<std::shared_ptr<ConnState>> Engine::Dial(const core::Context& ctx,
                                                      const net::SockAddr& remote,
                                                      const Config& config) {
  if (auto st = Validate(config); !st) return core::Fail(st.error());
  auto tls = TLSContext::New(config.tls, false);
  if (!tls) return core::Fail(tls.error());
  auto c = std::make_shared<ConnState>(this, false, config, *tls);
  {
    std::lock_guard lock(mu);
    if (stopping_) return core::Fail(ErrTransportClosed());
    if (auto st = c->Init(socket_->LocalAddr(), remote, nullptr, Now()); !st) {
      for (const std::string& cid : c->cids) RemoveCid(cid);
      return core::Fail(st.error());
    }
    conns_.push_back(c);
  }
  Wake();
  std::unique_lock lock(mu);
  auto st = WaitFor(lock, c->cv, c, ctx, [&] { return c->phase != ConnState::Phase::kHandshake; });
  if (!st) {
    // Given up: tell the server, so that it does not wait for the idle timeout.
    TxBatch tx;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    c->CloseWith(ccerr, st.error(), Now(), &tx);
    lock.unlock();
    Send(&tx);
    Wake();
    return core::Fail(st.error());
  }
  if (c->phase == ConnState::Phase::kOpen) return c;
  return core::Fail(core::Error::Wrap("quic handshake", *c->error));
}

core::Result<std::shared_ptr<ListenState>> Engine::Listen(const Config& config) {
  if (auto st = Validate(config); !st) return core::Fail(st.error());
  auto tls = TLSContext::New(config.tls, true);
  if (!tls) return core::Fail(tls.error());
  std::lock_guard lock(mu);
  if (stopping_) return core::Fail(ErrTransportClosed());
  if (listen_ && !listen_->closed) return core::Fail("quic: the transport already listens");
  listen_ = std::make_shared<ListenState>();
  listen_->config = config;
  listen_->tls = *tls;
  return listen_;
}

core::Status Engine::CloseListener(const std::shared_ptr<ListenState>& ls) {
  TxBatch tx;
  {
    std::lock_guard lock(mu);
    if (ls->closed) return core::Fail(core::ErrClosed());
    ls->closed = true;
    ls->cv.notify_all();
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    for (auto& c : conns_) {
      if (c->listen == ls && !c->accepted) c->CloseWith(ccerr, core::ErrClosed(), Now(), &tx);
    }
    ls->ready.clear();
  }
  Send(&tx);
  Wake();
  return core::Ok();
}

core::Status Engine::Close() {
  TxBatch tx;
  {
    std::lock_guard lock(mu);
    if (closed_) return core::Fail(core::ErrClosed());
    closed_ = true;
    stopping_ = true;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    Tstamp now = Now();
    for (auto& c : conns_) {
      c->CloseWith(ccerr, ErrTransportClosed(), now, &tx);
      c->Finish(ErrTransportClosed());
    }
    conns_.clear();
    if (listen_) {
      listen_->closed = true;
      listen_->ready.clear();
      listen_->cv.notify_all();
    }
  }
  Send(&tx);
  Wake();
  if (loop_.joinable()) loop_.join();
  // What the loop handed over still leaves, then the send thread ends.
  to_send_.Close();
  if (sender_.joinable()) sender_.join();
  socket_->SetReadDeadline(std::nullopt);
  return core::Ok();
}

TransportStats Engine::Stats() {
  std::lock_guard lock(mu);
  return stats;
}

}  // namespace movra::quic::detail
