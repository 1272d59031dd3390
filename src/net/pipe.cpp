#include "net/pipe.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "net/pipe_wait.h"

namespace movra::net {
namespace {

// One direction of a pipe: bytes written at one end and read at the other. Everything below is
// guarded by mu. The unbuffered form hands the writer's own span to the reader (one copy); the
// buffered form copies through a ring.
struct Stream {
  explicit Stream(size_t capacity) : ring(capacity) {}

  std::mutex mu;
  std::condition_variable readable;  // the reader waits here
  std::condition_variable writable;  // writers wait here (for room, hand-over, or their turn)
  int readers_waiting = 0;
  int writers_waiting = 0;

  // Unbuffered: the rest of the span of the write in progress.
  const uint8_t* pending = nullptr;
  size_t pending_len = 0;

  // Buffered: ring of ring.size() bytes, `size` of them used from `head`.
  std::vector<uint8_t> ring;
  size_t head = 0;
  size_t size = 0;

  bool writer_busy = false;  // one Write at a time keeps every Write contiguous
  bool write_done = false;   // writing end closed or half-closed: drain, then EOF
  bool read_closed = false;  // reading end closed: writes fail, buffered bytes are dropped
  Deadline read_deadline;
  Deadline write_deadline;

  bool Buffered() const { return !ring.empty(); }
  size_t Available() const { return Buffered() ? size : pending_len; }
};

bool Expired(const Deadline& d) { return d && Clock::now() >= *d; }

core::Result<size_t> ReadStream(Stream& s, std::span<uint8_t> buf) {
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.read_closed) return core::Fail(core::ErrClosed());
    if (Expired(s.read_deadline)) return core::Fail(core::ErrTimeout());
    if (buf.empty()) return size_t{0};
    if (s.Available() > 0) break;
    if (s.write_done) return core::Fail(core::ErrEOF());
    bool woke = WaitReady(lock, s.readable, s.read_deadline, s.readers_waiting,
                          [&] { return s.read_closed || s.Available() > 0 || s.write_done; });
    if (!woke) return core::Fail(core::ErrTimeout());
  }
  size_t n = 0;
  if (s.Buffered()) {
    const bool was_full = s.size == s.ring.size();
    n = std::min(buf.size(), s.size);
    size_t first = std::min(n, s.ring.size() - s.head);
    std::memcpy(buf.data(), s.ring.data() + s.head, first);
    std::memcpy(buf.data() + first, s.ring.data(), n - first);
    s.head = (s.head + n) % s.ring.size();
    s.size -= n;
    if (s.size == 0) s.head = 0;
    // Only a full ring has writers waiting for room (those waiting for their turn are woken when
    // the write before them ends): a read of a ring that had room wakes nobody.
    if (was_full && s.writers_waiting > 0) s.writable.notify_all();
  } else {
    n = std::min(buf.size(), s.pending_len);
    std::memcpy(buf.data(), s.pending, n);
    s.pending += n;
    s.pending_len -= n;
    if (s.pending_len == 0) {
      if (s.writers_waiting > 0) s.writable.notify_all();
    }
  }
  return n;
}

core::Result<size_t> WriteStream(Stream& s, std::span<const uint8_t> buf) {
  std::unique_lock lock(s.mu);
  auto stop_error = [&]() -> const core::Error* {
    if (s.write_done) return &core::ErrClosed();
    if (s.read_closed) return &ErrClosedPipe();
    return nullptr;
  };
  if (const core::Error* e = stop_error()) return core::Fail(*e);
  if (Expired(s.write_deadline)) return core::Fail(core::ErrTimeout());
  if (buf.empty()) return size_t{0};
  // Wait for the turn.
  bool got_turn = WaitReady(lock, s.writable, s.write_deadline, s.writers_waiting,
                            [&] { return !s.writer_busy || stop_error() != nullptr; });
  if (!got_turn) return core::Fail(core::ErrTimeout());
  if (const core::Error* e = stop_error()) return core::Fail(*e);
  s.writer_busy = true;

  const core::Error* failure = nullptr;
  // A reader to wake once the lock is let go: woken under it, the reader often runs at once on
  // this core, finds the lock still held and sleeps on it a second time.
  bool wake_reader = false;
  if (s.Buffered()) {
    size_t done = 0;
    while (done < buf.size()) {
      if ((failure = stop_error()) != nullptr) break;
      if (Expired(s.write_deadline)) {
        failure = &core::ErrTimeout();
        break;
      }
      size_t room = s.ring.size() - s.size;
      if (room == 0) {
        // The ring is full: the reader must be awake to make room before this waits.
        if (std::exchange(wake_reader, false)) s.readable.notify_one();
        if (!WaitReady(lock, s.writable, s.write_deadline, s.writers_waiting,
                       [&] { return s.size < s.ring.size() || stop_error() != nullptr; })) {
          failure = &core::ErrTimeout();
          break;
        }
        continue;
      }
      size_t n = std::min(room, buf.size() - done);
      size_t tail = (s.head + s.size) % s.ring.size();
      size_t first = std::min(n, s.ring.size() - tail);
      std::memcpy(s.ring.data() + tail, buf.data() + done, first);
      std::memcpy(s.ring.data(), buf.data() + done + first, n - first);
      s.size += n;
      done += n;
      wake_reader = wake_reader || s.readers_waiting > 0;
    }
  } else {
    s.pending = buf.data();
    s.pending_len = buf.size();
    if (s.readers_waiting > 0) s.readable.notify_one();
    bool drained = WaitReady(lock, s.writable, s.write_deadline, s.writers_waiting,
                             [&] { return s.pending_len == 0 || stop_error() != nullptr; });
    if (s.pending_len != 0) {
      failure = drained ? stop_error() : &core::ErrTimeout();
    }
    // The reader must never see this span again once Write returns.
    s.pending = nullptr;
    s.pending_len = 0;
  }
  s.writer_busy = false;
  const bool wake_writers = s.writers_waiting > 0;
  // The stream outlives this call: both ends hold it.
  lock.unlock();
  if (wake_reader) s.readable.notify_one();
  if (wake_writers) s.writable.notify_all();
  if (failure != nullptr) return core::Fail(*failure);
  return buf.size();
}

// A write that never waits: as much of buf as the ring has room for, when it has room and no
// other write is under way; the number of bytes taken, 0 when none could be. An empty buf takes
// nothing and tells (1 or 0) whether bytes would be taken. The unbuffered pipe cannot take bytes
// without a reader: always 0.
core::Result<size_t> TryWriteStream(Stream& s, std::span<const uint8_t> buf) {
  std::unique_lock lock(s.mu);
  if (s.write_done) return core::Fail(core::ErrClosed());
  if (s.read_closed) return core::Fail(ErrClosedPipe());
  // No deadline applies: nothing here waits (a socket's non-blocking send ignores it too).
  if (!s.Buffered() || s.writer_busy) return size_t{0};
  const size_t room = s.ring.size() - s.size;
  if (buf.empty()) return size_t{room > 0 ? 1u : 0u};
  const size_t n = std::min(room, buf.size());
  if (n == 0) return size_t{0};
  const size_t tail = (s.head + s.size) % s.ring.size();
  const size_t first = std::min(n, s.ring.size() - tail);
  std::memcpy(s.ring.data() + tail, buf.data(), first);
  std::memcpy(s.ring.data(), buf.data() + first, n - first);
  s.size += n;
  const bool wake_reader = s.readers_waiting > 0;
  lock.unlock();  // as in WriteStream: the reader is woken once the lock is free
  if (wake_reader) s.readable.notify_one();
  return n;
}

// Ends one side of a stream: its reading end (buffered bytes are dropped) or its writing end
// (the reader drains, then gets EOF). Wakes everyone waiting on it.
void Shut(Stream& s, bool reading_end) {
  std::lock_guard lock(s.mu);
  if (reading_end) {
    s.read_closed = true;
    s.size = 0;
    s.head = 0;
  } else {
    s.write_done = true;
  }
  s.readable.notify_all();
  s.writable.notify_all();
}

class PipeEnd final : public Conn {
 public:
  PipeEnd(std::shared_ptr<Stream> in, std::shared_ptr<Stream> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  ~PipeEnd() override { (void)Close(); }

  core::Result<size_t> Read(std::span<uint8_t> buf) override { return ReadStream(*in_, buf); }
  core::Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (auto flushed = Flush(); !flushed) return core::Fail(flushed.error());
    return WriteStream(*out_, buf);
  }
  // What the ring has no room for stays here (Unsent) until the next Write or Flush. One writer
  // at a time (the Conn contract), so unsent_ needs no lock of its own.
  core::Result<bool> TryWrite(std::span<const uint8_t> buf) override {
    if (Unsent()) return false;
    auto taken = TryWriteStream(*out_, buf);
    if (!taken) return core::Fail(taken.error());
    if (buf.empty() || *taken == 0) return !buf.empty() ? false : *taken != 0;
    if (*taken < buf.size()) {
      unsent_.assign(buf.begin() + static_cast<std::ptrdiff_t>(*taken), buf.end());
      has_unsent_.store(true, std::memory_order_release);
    }
    return true;
  }
  bool Unsent() const override { return has_unsent_.load(std::memory_order_acquire); }
  core::Status Flush() override {
    if (!Unsent()) return core::Ok();
    auto written = WriteStream(*out_, unsent_);
    if (!written) return core::Fail(written.error());
    unsent_.clear();
    has_unsent_.store(false, std::memory_order_release);
    return core::Ok();
  }

  bool Readable() override {
    std::lock_guard lock(in_->mu);
    return in_->Available() > 0;
  }

  core::Status Close() override {
    if (closed_.exchange(true)) return core::Fail(core::ErrClosed());
    Shut(*in_, /*reading_end=*/true);
    Shut(*out_, /*reading_end=*/false);
    return core::Ok();
  }

  core::Status CloseWrite() override {
    if (closed_.load()) return core::Fail(core::ErrClosed());
    Shut(*out_, /*reading_end=*/false);
    return core::Ok();
  }

  void SetReadDeadline(Deadline deadline) override {
    std::lock_guard lock(in_->mu);
    in_->read_deadline = deadline;
    in_->readable.notify_all();
  }
  void SetWriteDeadline(Deadline deadline) override {
    std::lock_guard lock(out_->mu);
    out_->write_deadline = deadline;
    out_->writable.notify_all();
  }

  Addr LocalAddr() const override { return {"pipe", "pipe"}; }
  Addr RemoteAddr() const override { return {"pipe", "pipe"}; }

 private:
  std::shared_ptr<Stream> in_;   // what this end reads
  std::shared_ptr<Stream> out_;  // what this end writes
  std::atomic<bool> closed_{false};
  std::vector<uint8_t> unsent_;  // taken by TryWrite, not yet in the ring
  std::atomic<bool> has_unsent_{false};
};

std::pair<ConnPtr, ConnPtr> MakePair(size_t capacity) {
  auto a_to_b = std::make_shared<Stream>(capacity);
  auto b_to_a = std::make_shared<Stream>(capacity);
  return {std::make_shared<PipeEnd>(b_to_a, a_to_b), std::make_shared<PipeEnd>(a_to_b, b_to_a)};
}

}  // namespace

const core::Error& ErrClosedPipe() {
  static const core::Error& e = core::Lasting(core::Error::New("io: read/write on closed pipe"));
  return e;
}

std::pair<ConnPtr, ConnPtr> Pipe() { return MakePair(0); }
std::pair<ConnPtr, ConnPtr> BufferedPipe(size_t buffer_bytes) { return MakePair(buffer_bytes); }

}  // namespace movra::net
