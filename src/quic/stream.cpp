#include "quic/stream.h"

#include <fmt/core.h>

#include <algorithm>

#include "quic/engine.h"

namespace movra::quic {

using detail::ConnState;
using detail::StreamState;

namespace {

// The largest write sent from the writer's thread (a few packets' worth); longer ones go to the
// loop, which spreads them over its rounds.
constexpr size_t kDirectWrite = 4 << 10;
// From this size on, Write copies into the send buffer without holding mu.
constexpr size_t kStageWrite = 64 << 10;

bool Passed(const net::Deadline& d) { return d && net::Clock::now() >= *d; }

// Waits on cv until notified or the deadline (when there is one).
void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
               const net::Deadline& d) {
  if (d) {
    cv.wait_until(lock, *d);
  } else {
    cv.wait(lock);
  }
}

}  // namespace

Stream::~Stream() {
  bool closed;
  {
    std::lock_guard lock(engine_->mu);
    closed = state_->closed;
  }
  if (!closed) (void)Close();
}

core::Result<size_t> Stream::Read(std::span<uint8_t> buf) {
  std::unique_lock lock(engine_->mu);
  StreamState& s = *state_;
  for (;;) {
    if (s.closed) return core::Fail(core::ErrClosed());
    if (!s.can_read) return core::Fail(core::ErrEOF());
    if (Passed(s.read_deadline)) return core::Fail(core::ErrTimeout());
    if (!s.recv.Empty()) {
      if (buf.empty()) return 0;
      size_t n = s.recv.CopyFront(buf);
      s.recv.Drop(n);
      return Consumed(lock, n);
    }
    if (s.fin_received) return core::Fail(core::ErrEOF());
    if (s.read_error) return core::Fail(*s.read_error);
    // While it waits, the reader lends its buffer: what arrives meanwhile is copied straight
    // into it instead of into the queue and out again.
    bool lend = s.read_target.empty() && !buf.empty();
    if (lend) {
      s.read_target = buf;
      s.read_filled = 0;
    }
    ++s.readers_waiting;
    WaitUntil(lock, s.read_cv, s.read_deadline);
    --s.readers_waiting;
    if (lend) {
      size_t n = s.read_filled;
      s.read_target = {};
      s.read_filled = 0;
      if (n > 0) return Consumed(lock, n);
    }
  }
}

core::Result<size_t> Stream::Consumed(std::unique_lock<std::mutex>& lock, size_t n) {
  ConnState& c = *conn_;
  c.ReturnCredit(state_.get(), n);
  // The library announces new credit once half a window is used up; wake the loop for it only
  // then, not for every read.
  uint64_t threshold =
      std::min(c.config.stream_receive_window, c.config.connection_receive_window) / 2;
  bool wake = c.credit_unflushed >= threshold && !c.want_write;
  if (wake) c.want_write = true;
  lock.unlock();
  if (wake) engine_->Wake();
  return n;
}

core::Result<size_t> Stream::Write(std::span<const uint8_t> buf) {
  if (auto flushed = Flush(); !flushed) return core::Fail(flushed.error());
  return Append(buf, /*wait=*/true);
}

core::Result<bool> Stream::TryWrite(std::span<const uint8_t> buf) {
  if (Unsent()) return false;
  auto taken = Append(buf, /*wait=*/false);
  if (!taken) return core::Fail(taken.error());
  if (buf.empty()) return *taken != 0;
  if (*taken == 0) return false;
  if (*taken < buf.size()) {
    unsent_.assign(buf.begin() + static_cast<std::ptrdiff_t>(*taken), buf.end());
    has_unsent_.store(true, std::memory_order_release);
  }
  return true;
}

core::Status Stream::Flush() {
  if (!Unsent()) return core::Ok();
  auto written = Append(unsent_, /*wait=*/true);
  unsent_.clear();
  has_unsent_.store(false, std::memory_order_release);
  if (!written) return core::Fail(written.error());
  return core::Ok();
}

core::Result<size_t> Stream::Append(std::span<const uint8_t> buf, bool wait) {
  std::unique_lock lock(engine_->mu);
  StreamState& s = *state_;
  ConnState& c = *conn_;
  if (!wait && s.writes_active > 0) {
    if (s.closed || !s.can_write || s.fin_requested) return core::Fail(core::ErrClosed());
    return size_t{0};
  }
  size_t done = 0;
  bool wake = false;
  ++s.writes_active;
  auto fail = [&](const core::Error& e) -> core::Result<size_t> {
    --s.writes_active;
    lock.unlock();
    if (wake) engine_->Wake();
    if (done == 0) return core::Fail(e);
    return core::Fail(core::Error::Wrap(fmt::format("quic stream write after {} bytes", done), e));
  };
  const size_t limit = c.config.stream_send_buffer;
  if (buf.empty() && !wait) {
    if (s.closed || !s.can_write || s.fin_requested) return fail(core::ErrClosed());
    if (s.write_error) return fail(*s.write_error);
    --s.writes_active;
    return size_t{s.send.Size() < limit ? 1u : 0u};
  }
  // A short write to a stream with nothing waiting to go (a request, an answer, a frame) leaves
  // from this thread at once: handing it to the loop would cost a wake-up on each side.
  const bool direct = buf.size() <= kDirectWrite && s.Unsent() == 0 && !s.fin_requested &&
                      c.phase == ConnState::Phase::kOpen;
  while (done < buf.size()) {
    if (s.closed || !s.can_write || s.fin_requested) return fail(core::ErrClosed());
    if (s.write_error) return fail(*s.write_error);
    // Nothing waits without wait, so no deadline applies (as for a socket's non-blocking send).
    if (wait && Passed(s.write_deadline)) return fail(core::ErrTimeout());
    if (s.send.Size() < limit) {
      size_t n = std::min(limit - s.send.Size(), buf.size() - done);
      if (n >= kStageWrite) {
        // A long copy is made without mu, which the loop needs meanwhile for every packet it
        // builds and every acknowledgement it reads; only this writer adds to the buffer (see
        // `writes_active`), so the room it saw is still there (or more), unless the stream failed
        // in between.
        lock.unlock();
        auto staged = s.send.Stage(buf.subspan(done, n));
        lock.lock();
        if (s.closed || s.fin_requested) return fail(core::ErrClosed());
        if (s.write_error) return fail(*s.write_error);
        s.send.Splice(std::move(staged));
      } else {
        s.send.Append(buf.subspan(done, n));
      }
      done += n;
      c.want_write = true;
      wake = true;
      continue;
    }
    if (!wait) break;
    // Full: let the loop send before waiting for acknowledgements.
    if (wake) {
      engine_->Wake();
      wake = false;
    }
    ++s.writers_waiting;
    WaitUntil(lock, s.write_cv, s.write_deadline);
    --s.writers_waiting;
  }
  --s.writes_active;
  if (direct && wake) {
    engine_->SendFromCaller(c, lock, false);
    return done;
  }
  lock.unlock();
  if (wake) engine_->Wake();
  return done;
}

bool Stream::Readable() {
  std::lock_guard lock(engine_->mu);
  return !state_->closed && !state_->recv.Empty();
}

core::Status Stream::CloseWrite() {
  {
    std::lock_guard lock(engine_->mu);
    StreamState& s = *state_;
    if (s.closed || !s.can_write) return core::Fail(core::ErrClosed());
    if (s.write_error) return core::Fail(*s.write_error);
    if (s.fin_requested) return core::Ok();
    s.fin_requested = true;
    conn_->want_write = true;
    s.write_cv.notify_all();
  }
  engine_->Wake();
  return core::Ok();
}

core::Status Stream::Close() {
  {
    std::lock_guard lock(engine_->mu);
    StreamState& s = *state_;
    ConnState& c = *conn_;
    if (s.closed) return core::Fail(core::ErrClosed());
    s.closed = true;
    if (c.conn != nullptr && s.open_in_lib) {
      if (s.can_write && !s.fin_requested && !s.write_error) s.fin_requested = true;
      if (s.can_read && !s.fin_received && !s.read_error) {
        ngtcp2_conn_shutdown_stream_read(c.conn, s.id, 0);
      }
      c.want_write = true;
    }
    // What was not read goes; its connection credit goes back.
    if (uint64_t dropped = s.DropUnread(); dropped > 0 && c.conn != nullptr) {
      ngtcp2_conn_extend_max_offset(c.conn, dropped);
    }
    c.ReleaseSlot(&s);
    s.read_cv.notify_all();
    s.write_cv.notify_all();
  }
  engine_->Wake();
  return core::Ok();
}

void Stream::SetReadDeadline(net::Deadline deadline) {
  std::lock_guard lock(engine_->mu);
  state_->read_deadline = deadline;
  state_->read_cv.notify_all();
}

void Stream::SetWriteDeadline(net::Deadline deadline) {
  std::lock_guard lock(engine_->mu);
  state_->write_deadline = deadline;
  state_->write_cv.notify_all();
}

net::Addr Stream::LocalAddr() const { return {"udp", conn_->local.String()}; }
net::Addr Stream::RemoteAddr() const { return {"udp", conn_->remote.String()}; }

int64_t Stream::ID() const { return state_->id; }

}  // namespace movra::quic
