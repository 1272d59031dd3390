#include "protocol/message_pipe.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "net/pipe.h"
#include "net/pipe_wait.h"
#include "protocol/message_end.h"

namespace movra::protocol {
namespace internal {

// One direction of a message pipe. Everything is guarded by mu.
struct MessageDirection {
  explicit MessageDirection(size_t capacity) : capacity(capacity) {}

  const size_t capacity;
  std::mutex mu;
  std::condition_variable readable;  // the reader waits here
  std::condition_variable writable;  // writers wait here for room
  // SetFrameReceiver, and a reader whose deadline passed during a call, wait here for it to end.
  std::condition_variable received;
  int readers_waiting = 0;
  int writers_waiting = 0;
  int call_waiters = 0;
  // The reading end's receiver, and whether a writer is in a call of it. While one is, the
  // reader takes nothing (what it would take came after the frames in hand) and writers queue.
  FrameReceiver receiver;
  bool receiving = false;
  std::deque<CarriedMessage> queue;
  size_t bytes = 0;          // link-frame bytes of what queue holds
  bool write_done = false;   // writing end closed or half-closed: drain, then EOF
  bool read_closed = false;  // reading end closed: writes fail, queued messages are dropped
  net::Deadline read_deadline;
  net::Deadline write_deadline;
  const core::Error* WriteStop() const {
    if (write_done) return &core::ErrClosed();
    if (read_closed) return &net::ErrClosedPipe();
    return nullptr;
  }
};

namespace {

bool Expired(const net::Deadline& d) { return d && net::Clock::now() >= *d; }

void Shut(MessageDirection& d, bool reading_end) {
  std::lock_guard lock(d.mu);
  if (reading_end) {
    d.read_closed = true;
    d.queue.clear();
    d.bytes = 0;
  } else {
    d.write_done = true;
  }
  d.readable.notify_all();
  d.writable.notify_all();
}

}  // namespace

MessageEnd::MessageEnd(std::shared_ptr<MessageDirection> in, std::shared_ptr<MessageDirection> out)
    : in_(std::move(in)), out_(std::move(out)) {}

MessageEnd::~MessageEnd() { (void)Close(); }

// Hands frames to the direction's receiver on this thread (lock held on entry and on return,
// let go meanwhile): what it does not take is queued before whatever was put during the call.
void MessageEnd::Receive(std::unique_lock<std::mutex>& lock, std::span<const FrameBuffer> frames) {
  MessageDirection& d = *out_;
  d.receiving = true;
  lock.unlock();
  const size_t taken = std::min(d.receiver(frames), frames.size());
  lock.lock();
  d.receiving = false;
  if (!d.read_closed) {
    for (size_t i = frames.size(); i > taken; --i) {
      d.bytes += kHeaderBytes + frames[i - 1].size();
      d.queue.push_front(CarriedMessage{frames[i - 1], {}});
    }
  }
  const bool wake = !d.queue.empty() && d.readers_waiting > 0;
  const bool waiters = d.call_waiters > 0;
  lock.unlock();
  if (wake) d.readable.notify_one();
  if (waiters) d.received.notify_all();
  lock.lock();
}

core::Status MessageEnd::Put(std::span<const FrameBuffer> frames, std::vector<uint8_t>* wire) {
  MessageDirection& d = *out_;
  std::unique_lock lock(d.mu);
  if (const core::Error* e = d.WriteStop()) return core::Fail(*e);
  if (Expired(d.write_deadline)) return core::Fail(core::ErrTimeout());
  // Frames that find the reader waiting with nothing before them go to its receiver at once, on
  // this thread: no hand-over to the reader's.
  if (wire == nullptr && !frames.empty() && d.receiver && !d.receiving && d.queue.empty() &&
      d.readers_waiting > 0) {
    Receive(lock, frames);
    return core::Ok();
  }
  if (!net::WaitReady(lock, d.writable, d.write_deadline, d.writers_waiting,
                      [&] { return d.bytes < d.capacity || d.WriteStop() != nullptr; })) {
    return core::Fail(core::ErrTimeout());
  }
  if (const core::Error* e = d.WriteStop()) return core::Fail(*e);
  for (const FrameBuffer& frame : frames) {
    d.bytes += kHeaderBytes + frame.size();
    d.queue.push_back(CarriedMessage{frame, {}});
  }
  if (wire != nullptr) {
    d.bytes += wire->size();
    d.queue.push_back(CarriedMessage{{}, std::move(*wire)});
  }
  // During a receiver's call the reader takes nothing: the call wakes it once it is over.
  const bool wake = d.readers_waiting > 0 && !d.receiving;
  lock.unlock();
  // Woken under the lock, the reader would run at once and sleep on the lock a second time. The
  // direction outlives this call: both ends hold it.
  if (wake) d.readable.notify_one();
  return core::Ok();
}

core::Status MessageEnd::PutFrames(std::span<const FrameBuffer> frames) {
  return Put(frames, nullptr);
}

core::Status MessageEnd::PutWire(std::vector<uint8_t> wire) { return Put({}, &wire); }

core::Result<CarriedMessage> MessageEnd::Take() {
  MessageDirection& d = *in_;
  std::unique_lock lock(d.mu);
  for (;;) {
    if (d.read_closed) return core::Fail(core::ErrClosed());
    if (d.receiving) {
      if (Expired(d.read_deadline)) {
        // The receiver's call carries the link's traffic and moves the deadline on: a deadline
        // that passed meanwhile is looked at again once the call is over. Timed out now, the
        // reader would end its link while the call still hands frames on for it.
        ++d.call_waiters;
        d.received.wait(lock, [&] { return !d.receiving; });
        --d.call_waiters;
        continue;
      }
    } else {
      if (Expired(d.read_deadline)) return core::Fail(core::ErrTimeout());
      if (!d.queue.empty()) break;
      if (d.write_done) return core::Fail(core::ErrEOF());
    }
    // A deadline that passed is looked at above (during a receiver's call, after it).
    (void)net::WaitReady(lock, d.readable, d.read_deadline, d.readers_waiting, [&] {
      return d.read_closed || (!d.receiving && (!d.queue.empty() || d.write_done));
    });
  }
  const bool was_full = d.bytes >= d.capacity;
  CarriedMessage m = std::move(d.queue.front());
  d.queue.pop_front();
  d.bytes -= m.wire.empty() ? kHeaderBytes + m.frame.size() : m.wire.size();
  // Writers wait only while the direction is full: a message taken from one that had room wakes
  // nobody, and one that makes room wakes them once.
  if (was_full && d.bytes < d.capacity && d.writers_waiting > 0) d.writable.notify_all();
  return m;
}

core::Result<size_t> MessageEnd::Read(std::span<uint8_t>) { return core::Fail(ErrNotByteStream()); }

core::Result<size_t> MessageEnd::Write(std::span<const uint8_t>) {
  return core::Fail(ErrNotByteStream());
}

core::Result<bool> MessageEnd::TryWrite(std::span<const uint8_t> buf) {
  if (!buf.empty()) return core::Fail(ErrNotByteStream());
  MessageDirection& d = *out_;
  std::lock_guard lock(d.mu);
  if (const core::Error* e = d.WriteStop()) return core::Fail(*e);
  return d.bytes < d.capacity;
}

bool MessageEnd::Readable() {
  std::lock_guard lock(in_->mu);
  return !in_->queue.empty() && !in_->receiving;
}

void MessageEnd::SetFrameReceiver(FrameReceiver receiver) {
  MessageDirection& d = *in_;
  std::unique_lock lock(d.mu);
  ++d.call_waiters;
  d.received.wait(lock, [&] { return !d.receiving; });
  --d.call_waiters;
  d.receiver.swap(receiver);
  lock.unlock();
  // The previous receiver (and what it holds) goes here, without the lock.
}

core::Status MessageEnd::Close() {
  if (closed_.exchange(true)) return core::Fail(core::ErrClosed());
  Shut(*in_, /*reading_end=*/true);
  Shut(*out_, /*reading_end=*/false);
  return core::Ok();
}

core::Status MessageEnd::CloseWrite() {
  if (closed_.load()) return core::Fail(core::ErrClosed());
  Shut(*out_, /*reading_end=*/false);
  return core::Ok();
}

void MessageEnd::SetReadDeadline(net::Deadline deadline) {
  std::lock_guard lock(in_->mu);
  // A waiting reader re-reads the deadline whenever it wakes: only one that comes sooner needs
  // a wake-up now (a receiver moves it on for every burst it takes).
  const bool sooner = deadline && (!in_->read_deadline || *deadline < *in_->read_deadline);
  in_->read_deadline = deadline;
  if (sooner && in_->readers_waiting > 0) in_->readable.notify_all();
}

void MessageEnd::SetWriteDeadline(net::Deadline deadline) {
  std::lock_guard lock(out_->mu);
  out_->write_deadline = deadline;
  out_->writable.notify_all();
}

}  // namespace internal

const core::Error& ErrNotByteStream() {
  static const core::Error& e =
      core::Lasting(core::Error::New("protocol: a message pipe carries no bytes"));
  return e;
}

bool SetFrameReceiver(net::Conn& end, FrameReceiver receiver) {
  auto* messages = dynamic_cast<internal::MessageEnd*>(&end);
  if (messages == nullptr) return false;
  messages->SetFrameReceiver(std::move(receiver));
  return true;
}

std::pair<net::ConnPtr, net::ConnPtr> MessagePipe(size_t buffer_bytes) {
  auto a_to_b = std::make_shared<internal::MessageDirection>(buffer_bytes);
  auto b_to_a = std::make_shared<internal::MessageDirection>(buffer_bytes);
  return {std::make_shared<internal::MessageEnd>(b_to_a, a_to_b),
          std::make_shared<internal::MessageEnd>(a_to_b, b_to_a)};
}

}  // namespace movra::protocol
