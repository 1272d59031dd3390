/*
 * Moves frames between one device and the forwarding loop with a read thread and a write thread.
 * Incoming frames are checked for period and size, then offered to the forwarder or queued;
 * outgoing ones are written directly when nothing is pending, or else queued for the write thread.
 * The generation counter marks the active periods for both directions, write_mu_ together with
 * unwritten_ keeps the outgoing order, and closing done_ ends the loops.
 */
#include "endpoint/device_frames.h"

#include <vector>

#include "core/drops.h"
#include "core/select.h"
#include "core/thread_name.h"
#include "endpoint/messages.h"

namespace movra::endpoint {

DeviceFrames::DeviceFrames(std::shared_ptr<Device> device) : device_(std::move(device)) {
  reader_ = std::thread([this] {
    core::NameThread("eth-dev-read");
    ReadTask();
  });
  writer_ = std::thread([this] {
    core::NameThread("eth-dev-write");
    WriteTask();
  });
}

DeviceFrames::~DeviceFrames() {
  Stop();
  Wait();
}

bool DeviceFrames::ToDevice(protocol::FrameBuffer frame) {
  return ToDevice(std::span<protocol::FrameBuffer>(&frame, 1)) == 1;
}

size_t DeviceFrames::ToDevice(std::span<protocol::FrameBuffer> frames) {
  if (frames.empty()) return 0;
  const uint64_t generation = Generation();
  if (Active(generation) && unwritten_.load(std::memory_order_acquire) == 0) {
    // The lock is only tried: a write in progress means the device is busy, so the frames wait.
    std::unique_lock lock(write_mu_, std::try_to_lock);
    // The count is checked again because another thread may have queued frames before the lock was
    // taken, and a write now would overtake them.
    if (lock && unwritten_.load(std::memory_order_acquire) == 0 && !write_failed_.load()) {
      if (frames.size() == 1) {
        const std::span<const uint8_t> one[1] = {frames[0].Span()};
        if (!device_->WriteFrames(one)) WriteFailed();
      } else {
        // One call for the frames that came together (one system call where the device batches).
        std::vector<std::span<const uint8_t>> spans;
        spans.reserve(frames.size());
        for (const auto& f : frames) spans.push_back(f.Span());
        if (!device_->WriteFrames(spans)) WriteFailed();
      }
      return frames.size();
    }
  }
  size_t taken = 0;
  for (auto& frame : frames) {
    // Counted before sending, since the write task may take the frame and subtract it at once;
    // counting afterwards could wrap the unsigned count below zero.
    unwritten_.fetch_add(1, std::memory_order_acq_rel);
    if (to_device_.TrySend(QueuedFrame{std::move(frame), generation})) {
      ++taken;
      continue;
    }
    unwritten_.fetch_sub(1, std::memory_order_acq_rel);
    core::CountDrop(core::DropPoint::kToDevice);
  }
  return taken;
}

void DeviceFrames::WriteFailed() {
  if (write_failed_.exchange(true)) return;
  (void)failure_.TrySend(NewError(kCodeDeviceWriteFailed, kMsgDeviceWriteFailed));
}

void DeviceFrames::SetActive(bool active) {
  uint64_t current = generation_.load(std::memory_order_acquire);
  // A failed exchange reloads current and the parity is tested again, so callers wanting the same
  // state advance it once. From 0, true gives 1, a repeated true stays at 1, false gives 2 and
  // true gives 3, so frames stamped 1 no longer match.
  while (Active(current) != active &&
         !generation_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) {
  }
}

void DeviceFrames::Stop() {
  SetActive(false);
  done_.Close();
}

void DeviceFrames::Wait() {
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
}

void DeviceFrames::ReadTask() {
  std::vector<QueuedFrame> burst;
  burst.reserve(kBurstFrames);
  while (!done_.Closed()) {
    auto frame = device_->ReadFrame();
    if (!frame) {
      (void)failure_.TrySend(NewError(kCodeDeviceReadFailed, kMsgDeviceReadFailed));
      return;
    }
    const uint64_t generation = Generation();
    if (!Active(generation) || frame->size() < kMinFrameSize || frame->size() > kMaxFrameSize) {
      continue;
    }
    QueuedFrame queued{protocol::FrameBuffer::Copy(*frame), generation};
    // Held through the further reads and the call, which is what makes SetForwarder wait; a
    // forwarder must not call SetForwarder itself, as the mutex is not recursive.
    std::lock_guard lock(forwarder_mu_);
    if (!forwarder_) {
      Queue(std::move(queued));
      continue;
    }
    size_t bytes = queued.data.size();
    burst.push_back(std::move(queued));
    // The byte limit is tested before each read, so the last frame may pass it. With 1,514-byte
    // frames the count ends the burst first: 32 of them make 48,448 bytes, under 49,152.
    while (burst.size() < kBurstFrames && bytes < kBurstBytes) {
      auto more = ReadNow();
      if (!more) break;
      bytes += more->data.size();
      burst.push_back(std::move(*more));
    }
    // A forwarder that returns false must leave the frames intact, since they are then queued from
    // this same burst.
    if (!forwarder_(burst)) {
      for (QueuedFrame& f : burst) Queue(std::move(f));
    }
    burst.clear();
  }
}

void DeviceFrames::Queue(QueuedFrame frame) {
  from_queued_.fetch_add(1, std::memory_order_acq_rel);
  if (!from_device_.TrySend(std::move(frame))) {
    from_queued_.fetch_sub(1, std::memory_order_acq_rel);
    core::CountDrop(core::DropPoint::kFromDevice);
  }
}

void DeviceFrames::SetForwarder(Forwarder forwarder) {
  std::lock_guard lock(forwarder_mu_);
  forwarder_ = std::move(forwarder);
}

std::optional<QueuedFrame> DeviceFrames::ReadNow() {
  for (;;) {
    auto frame = device_->TryReadFrame();
    if (!frame) return std::nullopt;
    const uint64_t generation = Generation();
    if (!Active(generation)) return std::nullopt;
    if (frame->size() < kMinFrameSize || frame->size() > kMaxFrameSize) continue;
    return QueuedFrame{protocol::FrameBuffer::Copy(*frame), generation};
  }
}

namespace {
constexpr size_t kWriteBurst = 32;
}  // namespace

void DeviceFrames::WriteTask() {
  bool running = true;
  // Reused for every burst: the frames taken, and their bytes for the device.
  std::vector<QueuedFrame> burst;
  std::vector<std::span<const uint8_t>> spans;
  burst.reserve(kWriteBurst);
  spans.reserve(kWriteBurst);
  core::Select select;
  select.Recv(done_, [&] { running = false; })
      .Recv(to_device_, [&](std::optional<QueuedFrame> frame) {
        if (!frame) return;
        std::lock_guard lock(write_mu_);
        // The frames that wait behind it go to the device with it, in one call; a frame of an
        // earlier active period is left out.
        const uint64_t generation = Generation();
        std::optional<QueuedFrame> next = std::move(frame);
        size_t taken = 0;
        while (next) {
          // Frames of an earlier period count too, because ToDevice added each of them to
          // unwritten_.
          ++taken;
          if (next->generation == generation) {
            spans.push_back(next->data.Span());  // the bytes stay where they are
            burst.push_back(std::move(*next));
          }
          next = taken < kWriteBurst ? to_device_.TryRecv() : std::nullopt;
        }
        const bool written =
            write_failed_.load() ? false : spans.empty() || device_->WriteFrames(spans).has_value();
        // Cleared only after the write, because the spans view buffers that burst owns.
        burst.clear();
        spans.clear();
        // Written (or left out) while the lock is held: a direct write after it comes after them.
        unwritten_.fetch_sub(taken, std::memory_order_acq_rel);
        // Ends the task for good: later frames fill the queue and are then dropped.
        if (!written) {
          WriteFailed();
          running = false;
        }
      });
  while (running) select.Run();
}

}  // namespace movra::endpoint
