// A peer's two tasks and its output queue.
//
// The reading task (Handle) reads the first message by its deadline, runs the admission
// and the handshake, then hands every message to ReceiveLocked until the link ends; what that
// queued for other peers it then writes to them itself, where the write needs no waiting, once it
// has also read the messages that the stream already holds (a burst: one write per destination,
// not one per message). The
// writing task (WriteLoop) writes everything else: woken by a kick, it drains the queue, pings an
// active peer, and cuts the peer off after a write failure or after its terminal message.
// Deliveries that are waiting together leave in one stream write. Both write under the peer's
// write_mu, taking deliveries from the queue only there, so they leave in the order queued.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/drops.h"
#include "core/select.h"
#include "core/thread_name.h"
#include "net/io.h"
#include "net/tls.h"
#include "relay/switchboard.h"

namespace movra::relay::internal {
namespace {

using Clock = std::chrono::steady_clock;

// A batch is closed once it holds this many bytes (a single message may be larger).
constexpr size_t kBatchBytes = 256 * 1024;
// The most messages a reading task reads before it writes what they carry: half a destination's
// frame places, so the burst always finds room.
constexpr size_t kBurstMessages = kFrameQueueLimit / 2;
// The most frames one write to an in-process link hands over.
constexpr size_t kFramesPerHandOver = kFrameQueueLimit;

int64_t ToNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Clock::time_point FromNanos(int64_t n) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(n)));
}

// A stream that only collects what is written to it: the encoder of a batch.
class ByteSink final : public net::Conn {
 public:
  std::vector<uint8_t> bytes;

  core::Result<size_t> Read(std::span<uint8_t>) override { return core::Fail(core::ErrClosed()); }
  core::Result<size_t> Write(std::span<const uint8_t> buf) override {
    bytes.insert(bytes.end(), buf.begin(), buf.end());
    return buf.size();
  }
  core::Status Close() override { return core::Ok(); }
  core::Status CloseWrite() override { return core::Ok(); }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  net::Addr LocalAddr() const override { return {"pipe", "batch"}; }
  net::Addr RemoteAddr() const override { return {"pipe", "batch"}; }
};

core::Status WriteDelivery(protocol::Conn& wire, const Delivery& d) {
  return d.IsFrame() ? wire.WriteFrame(d.frame) : wire.Write(*d.message);
}

}  // namespace

// The writing side of one peer: every write goes through here, under the peer's write_mu.
//
// A delivery that finds nothing behind it leaves from its own buffer: a frame's shared buffer
// carries its link-frame header, so a frame sent to many peers is written to each of them
// without a copy. Deliveries that wait together are coalesced into one buffer and leave in one
// stream write: for a peer that has fallen behind, one write (one TLS record, one system call)
// instead of one per delivery is worth more than the copy. Over an in-process link (a message
// pipe) nothing is copied: a frame goes as its shared buffer, the frames waiting together in one
// write (which the far end may take as one burst), any other delivery as it is.
//
// A reading task's write (WriteNow) never waits: what the stream cannot take now stays here
// (left_, or the terminal delivery in held_) or in the stream (Unsent), and the writing task,
// woken, sends it first (Drain).
class PeerWriter {
 public:
  enum class Now { kDone, kLeft, kFailed };

  PeerWriter(Peer& peer, const Timings& timings)
      : peer_(peer), timings_(timings), sink_(std::make_shared<ByteSink>()), encoder_(sink_) {}

  // The writing task: what was left, then everything in the queue. False when the task must
  // end: a write failed, or the terminal delivery was written.
  bool Drain() {
    net::Conn& stream = *peer_.stream;
    if (stream.Unsent()) {
      ArmDeadline();
      if (!Took(stream.Flush())) return false;
    }
    if (!left_.empty()) {
      ArmDeadline();
      const bool ok = Took(net::WriteAll(stream, left_));
      left_.clear();
      if (!ok) return false;
    }
    if (next_) {
      Delivery first = std::move(*next_);
      next_.reset();
      if (!Write(std::move(first))) return false;
    }
    if (held_) {
      Delivery terminal = std::move(*held_);
      held_.reset();
      return Write(std::move(terminal));
    }
    while (auto d = peer_.Take()) {
      if (!Write(std::move(*d))) return false;
    }
    return true;
  }

  // A reading task: writes what waits in the queue if the stream takes it without waiting. The
  // terminal delivery is always left to the writing task.
  Now WriteNow() {
    net::Conn& stream = *peer_.stream;
    if (held_ || next_ || !left_.empty()) return Now::kLeft;
    if (peer_.wire.CarriesMessages()) return WriteMessagesNow();
    auto ready = stream.TryWrite({});
    if (!Took(ready)) return Now::kFailed;
    if (!*ready) return Now::kLeft;
    bool terminal = false;
    bool ok = true;
    while (ok && sink_->bytes.size() < kBatchBytes) {
      auto d = peer_.Take();
      if (!d) break;
      if (d->terminal) {
        held_ = std::move(d);
        break;
      }
      ok = Encode(*d, terminal);
    }
    Now result = held_ ? Now::kLeft : Now::kDone;
    if (ok && !sink_->bytes.empty()) {
      auto taken = stream.TryWrite(sink_->bytes);
      if (!Took(taken)) {
        ok = false;
      } else if (!*taken) {
        left_.swap(sink_->bytes);
        result = Now::kLeft;
      } else if (stream.Unsent()) {
        result = Now::kLeft;
      }
    }
    ReleaseSink();
    return ok ? result : Now::kFailed;
  }

  // Writes first and whatever else waits in the queue behind it. False when the writing task
  // must end: a write failed, or a terminal delivery was written.
  bool Write(Delivery first) {
    if (peer_.wire.CarriesMessages() && first.IsFrame()) {
      ArmDeadline();
      std::optional<Delivery> after = HandOverFrames(std::move(first));
      if (!after) return !failed_;
      if (failed_) return false;
      return Write(std::move(*after));
    }
    std::optional<Delivery> second;
    // An in-process link takes each message as it is: nothing to gain from a joint buffer.
    if (!first.terminal && !peer_.wire.CarriesMessages()) second = peer_.Take();
    if (!second) {
      ArmDeadline();
      return Took(WriteDelivery(peer_.wire, first)) && !first.terminal;
    }
    bool terminal = false;
    bool ok = Encode(first, terminal) && Encode(*second, terminal);
    while (ok && !terminal && sink_->bytes.size() < kBatchBytes) {
      auto more = peer_.Take();
      if (!more) break;
      ok = Encode(*more, terminal);
    }
    if (ok) {
      ArmDeadline();
      ok = Took(net::WriteAll(*peer_.stream, sink_->bytes));
    }
    ReleaseSink();
    return ok && !terminal;
  }

  bool Ping() {
    protocol::Message ping;
    ping.Kind = protocol::kKindPing;
    ArmDeadline();
    return Took(peer_.wire.Write(ping));
  }

  // The first write failure's text, empty while every write has gone through.
  const std::string& Failure() const { return failure_; }

 private:
  // WriteNow over an in-process link: each delivery is handed over as it is while the link has
  // room (a write that finds room never waits).
  Now WriteMessagesNow() {
    // A link's write checks its deadline even when it finds room: one set for the whole burst.
    ArmDeadline();
    for (;;) {
      auto ready = peer_.stream->TryWrite({});
      if (!Took(ready)) return Now::kFailed;
      if (!*ready) return Now::kLeft;
      std::optional<Delivery> d;
      if (next_) {
        d = std::move(next_);
        next_.reset();
      } else {
        d = peer_.Take();
      }
      if (!d) return Now::kDone;
      if (d->IsFrame()) {
        // The message that ended the frames waits for the next round's room.
        next_ = HandOverFrames(std::move(*d));
        if (failed_) return Now::kFailed;
        continue;
      }
      if (d->terminal) {
        held_ = std::move(d);
        return Now::kLeft;
      }
      if (!Took(WriteDelivery(peer_.wire, *d))) return Now::kFailed;
    }
  }

  // Over an in-process link: first and the frames queued behind it in one write, so that the far
  // end takes them as one burst (one write to its device). The delivery that ended the run of
  // frames, if any, is handed back unwritten; failed_ tells whether the write failed.
  std::optional<Delivery> HandOverFrames(Delivery first) {
    frames_.push_back(std::move(first.frame));
    std::optional<Delivery> after;
    while (frames_.size() < kFramesPerHandOver) {
      after = peer_.Take();
      if (!after || !after->IsFrame()) break;
      frames_.push_back(std::move(after->frame));
      after.reset();
    }
    failed_ = !Took(peer_.wire.WriteFrames(frames_));
    frames_.clear();
    return after;
  }

  // r's success; a failure's text is kept (the first one) for the record of the peer's end.
  template <typename R>
  bool Took(const R& r) {
    if (r) return true;
    if (failure_.empty()) failure_ = r.error().Text();
    return false;
  }

  bool Encode(const Delivery& d, bool& terminal) {
    terminal = d.terminal;
    return WriteDelivery(encoder_, d).has_value();
  }

  void ReleaseSink() {
    sink_->bytes.clear();
    // One unusually large message must not keep its buffer for the peer's whole life.
    if (sink_->bytes.capacity() > 4 * kBatchBytes) sink_->bytes.shrink_to_fit();
  }

  // The terminal deadline once the peer is finishing, else timings.write from now.
  void ArmDeadline() {
    const int64_t terminal_at = peer_.terminal_at.load(std::memory_order_acquire);
    peer_.stream->SetWriteDeadline(terminal_at != 0 ? FromNanos(terminal_at)
                                                    : Clock::now() + timings_.write);
  }

  Peer& peer_;
  const Timings& timings_;
  std::shared_ptr<ByteSink> sink_;
  protocol::Conn encoder_;
  std::vector<uint8_t> left_;     // encoded deliveries the stream did not take
  std::optional<Delivery> held_;  // the terminal delivery, taken by a reading task
  // A delivery taken behind frames for an in-process link, written before anything queued.
  std::optional<Delivery> next_;
  std::vector<protocol::FrameBuffer> frames_;  // the frames of one hand-over
  bool failed_ = false;                        // the last hand-over's write failed
  std::string failure_;
};

namespace {

protocol::Message ErrorMessage(std::string_view code) {
  protocol::Message m;
  m.Kind = protocol::kKindError;
  m.Code = code;
  return m;
}

}  // namespace

Delivery Delivery::Frame(protocol::FrameBuffer frame) {
  Delivery d;
  d.frame = std::move(frame);
  return d;
}

Delivery Delivery::Control(protocol::Message message, bool terminal) {
  Delivery d;
  d.message = std::make_unique<protocol::Message>(std::move(message));
  d.terminal = terminal;
  return d;
}

Peer::Peer(net::ConnPtr conn, std::optional<LocalChannel> channel)
    : stream(std::move(conn)),
      wire(stream),
      tls(dynamic_cast<net::TLSConn*>(stream.get()) != nullptr),
      local(std::move(channel)) {}

bool Peer::Put(Delivery delivery, bool wake) {
  waiting.fetch_add(1, std::memory_order_relaxed);
  if (output.TrySend(std::move(delivery))) {
    if (wake) Wake();
    return true;
  }
  waiting.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

bool Peer::PutReserved(Delivery delivery, bool wake) {
  if (!output.TrySend(std::move(delivery))) return false;
  if (wake) Wake();
  return true;
}

std::optional<Delivery> Peer::Take() {
  auto d = output.TryRecv();
  if (d) Taken();
  return d;
}

void Peer::NoteEnd(std::string_view reason, std::string_view detail) {
  std::lock_guard lock(end_mu_);
  if (!end_reason_.empty()) return;
  end_reason_ = reason;
  end_detail_ = detail;
}

std::pair<std::string_view, std::string> Peer::EndNoted() const {
  std::lock_guard lock(end_mu_);
  return {end_reason_.empty() ? kEndEnded : end_reason_, end_detail_};
}

void Peer::Abort(std::string_view reason, std::string_view detail) {
  NoteEnd(reason, detail);
  if (aborted_.exchange(true, std::memory_order_acq_rel)) return;
  stop.Close();
  if (tls) {
    (void)static_cast<net::TLSConn&>(*stream).Abort();
  } else {
    (void)stream->Close();
  }
}

void Switchboard::Handle(PeerPtr peer, Clock::time_point first_deadline) {
  core::NameThread("relay-peer-rd");
  if (!StartTask([this, peer]() mutable { WriteLoop(std::move(peer)); })) {
    peer->Abort(kEndNoThread);
    peer->done.Close();
  } else if (const auto role = Greet(peer, first_deadline)) {
    // A managed relay checks an owner's session for as long as the owner stays.
    core::CancelFunc cancel_monitor;
    core::Chan<std::monostate> monitor_done;
    if (Managed() && *role == Role::kOwner) {
      auto [ctx, cancel] = core::WithCancel(core::Context::Background());
      cancel_monitor = std::move(cancel);
      monitor_done = core::Chan<std::monostate>(0);
      if (!StartTask([this, peer, ctx = ctx, done = monitor_done]() mutable {
            core::NameThread("relay-monitor");
            MonitorSession(ctx, peer);
            peer.reset();
            done.Close();
          })) {
        monitor_done.Close();
      }
    }
    ReadBound(peer);
    if (cancel_monitor) {
      cancel_monitor();
      monitor_done.Recv();
    }
  }
  Leave(std::move(peer));
}

std::optional<Switchboard::Role> Switchboard::Greet(const PeerPtr& peer,
                                                    Clock::time_point deadline) {
  // Both directions: a TLS handshake that runs inside this first read writes too.
  peer->stream->SetDeadline(deadline);
  auto first = peer->wire.ReadRequest();
  if (!first) {
    // No reply to a first message that never came whole.
    peer->NoteEnd(kEndNoFirstMessage, first.error().Text());
    return std::nullopt;
  }
  std::optional<std::string_view> code = Admit(*peer, *first);
  std::lock_guard lock(mu_);
  if (peer->greeting) {
    // Answered either way: no longer one of the handshakes the cap counts.
    peer->greeting = false;
    --greeting_;
  }
  if (!code) code = HandshakeLocked(peer, *first);
  if (code) {
    peer->NoteEnd(kEndRefused, *code);
    FinishLocked(*peer, ErrorMessage(*code));
    return std::nullopt;
  }
  return peer->member ? Role::kMember : Role::kOwner;
}

void Switchboard::ReadBound(const PeerPtr& peer) {
  const auto inactive_deadline = Clock::now() + timings_.inactive_limit;
  std::vector<PeerPtr> write_now;
  // Messages of the burst so far: those the stream held together, read before anything of them
  // is written, so that each destination gets the burst in one write. A burst ends before a
  // destination's frame places could run out.
  size_t burst = 0;
  const auto write_burst = [&] {
    for (const PeerPtr& to : write_now) WriteNow(*to);
    write_now.clear();
    burst = 0;
  };
  for (;;) {
    peer->stream->SetReadDeadline(peer->active.load(std::memory_order_acquire)
                                      ? Clock::now() + timings_.idle_limit
                                      : inactive_deadline);
    auto message = peer->wire.ReadRequest();
    if (!message) {
      peer->NoteEnd(kEndReadFailed, message.error().Text());
      write_burst();
      return;
    }
    ++burst;
    bool finishing;
    {
      std::lock_guard lock(mu_);
      write_now_ = &write_now;
      if (!peer->finishing) ReceiveLocked(peer, *message);
      write_now_ = nullptr;
      finishing = peer->finishing;
    }
    const bool more = !finishing && burst < kBurstMessages && peer->stream->Readable();
    // A frame's destinations were picked under the lock; it is handed to them without it, and
    // written by this task (a destination's writing task is woken only for what the stream
    // cannot take now).
    if (!peer->fanout.to.empty()) DeliverFrames(*peer, &write_now);
    if (more) continue;
    write_burst();
    if (finishing) return;
  }
}

void Switchboard::Leave(PeerPtr peer) {
  bool finishing;
  std::string_view role;
  std::string member_id;
  {
    std::lock_guard lock(mu_);
    if (peer->session) role = peer->member ? "member" : "owner";
    if (peer->member) member_id = peer->member->id;
    DetachedLocked(peer);
    peers_.erase(peer);
    if (!peer->local) --outside_;
    if (peer->greeting) {
      peer->greeting = false;
      --greeting_;
    }
    finishing = peer->finishing;
    // The session may hold this peer still (an ended session, a J2534 peer table); the peer lets
    // go of the session so that neither keeps the other alive.
    peer->session = nullptr;
    peer->member = nullptr;
  }
  // A finishing peer's writing task still writes the terminal message, then cuts it off.
  if (!finishing) peer->Abort(kEndEnded);
  peer->done.Recv();
  LogEnd(*peer, role, member_id);
  // Let go of the peer (and so of its stream) before the relay may count it gone: Close returns
  // once the count is zero, and nothing of the peer may outlive that.
  const EndSignal ended = peer->ended;
  peer.reset();
  ended.Close();
  workers_.Done();
}

void Switchboard::WriteNow(Peer& peer) {
  {
    std::unique_lock lock(peer.write_mu, std::try_to_lock);
    // A lock already held is the writing task at work: it looks at the queue again once woken.
    if (lock && peer.writer != nullptr && !peer.Stopped()) {
      switch (peer.writer->WriteNow()) {
        case PeerWriter::Now::kDone:
          return;
        case PeerWriter::Now::kFailed: {
          const std::string failure = peer.writer->Failure();
          lock.unlock();
          peer.Abort(kEndWriteFailed, failure);
          return;
        }
        case PeerWriter::Now::kLeft:
          break;
      }
    }
  }
  peer.Wake();
}

void Switchboard::WriteLoop(PeerPtr peer) {
  core::NameThread("relay-peer-wr");
  {
    PeerWriter writer(*peer, timings_);
    {
      std::lock_guard lock(peer->write_mu);
      peer->writer = &writer;
    }
    core::Ticker ticker(timings_.ping);
    bool leave = false;
    core::Select select;
    select.Recv(peer->stop, [&] { leave = true; })
        .Recv(peer->kick,
              [&] {
                std::lock_guard lock(peer->write_mu);
                leave = !writer.Drain();
              })
        .Ticker(ticker, [&] {
          if (!peer->active.load(std::memory_order_acquire)) return;
          std::lock_guard lock(peer->write_mu);
          leave = !writer.Ping();
        });
    while (!leave) select.Run();
    std::lock_guard lock(peer->write_mu);
    peer->writer = nullptr;
    // Woken by stop, the reason is noted already; a failed write's is its own; else the
    // terminal message went out.
    const std::string failure = writer.Failure();
    if (failure.empty()) {
      peer->NoteEnd(kEndStopped);
    } else {
      peer->NoteEnd(kEndWriteFailed, failure);
    }
  }
  peer->Abort(kEndEnded);
  // The reading task waits for done and then lets go of the peer: this task must already have.
  const auto done = peer->done;
  peer.reset();
  done.Close();
}

bool Switchboard::EnqueueLocked(Peer& peer, Delivery delivery) {
  if (peer.finishing) return false;
  if (delivery.IsFrame() && peer.waiting.load(std::memory_order_relaxed) >= kFrameQueueLimit) {
    core::CountDrop(core::DropPoint::kRelayFrames);
    return false;
  }
  if (peer.Stopped()) return false;
  const bool later = write_now_ != nullptr;
  if (peer.Put(std::move(delivery), !later)) {
    if (later) write_now_->push_back(peer.shared_from_this());
    return true;
  }
  // A consumer that fell a whole queue behind is cut off rather than slowing the relay.
  peer.finishing = true;
  peer.Abort(kEndQueueFull);
  return false;
}

bool Switchboard::EnqueueLocked(Peer& peer, protocol::Message message) {
  return EnqueueLocked(peer, Delivery::Control(std::move(message)));
}

void Switchboard::FinishLocked(Peer& peer, protocol::Message message) {
  if (peer.finishing) return;
  peer.finishing = true;
  peer.NoteEnd(kEndStopped, message.Code.empty() ? message.Kind : message.Code);
  const auto at = Clock::now() + timings_.terminal_write;
  peer.terminal_at.store(ToNanos(at), std::memory_order_release);
  peer.stream->SetWriteDeadline(at);
  if (!peer.Put(Delivery::Control(std::move(message), true))) peer.Abort(kEndQueueFull);
}

void Switchboard::LogEnd(const Peer& peer, std::string_view role,
                         std::string_view member_id) const {
  const auto [reason, detail] = peer.EndNoted();
  // A connection that never became a session's peer is anonymous outside input: a crowd of
  // them (silent, refused, over a cap) must not flood the log, so those go at debug.
  const core::Level level = role.empty() ? core::Level::kDebug : core::Level::kInfo;
  if (!logger_->Enabled(level)) return;
  logger_->Log(level, kLogPeerEnded,
               {{"reason", reason},
                {"detail", detail},
                {"role", role},
                {"member", member_id},
                {"remote", peer.stream->RemoteAddr().String()}});
}

}  // namespace movra::relay::internal
