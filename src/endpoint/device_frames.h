// The two tasks and queues of one opened Device: a read task that hands frames to the forwarding
// loop and a write task that takes frames from it (with those that wait behind each, up to 32,
// in one WriteFrames). A frame for an idle device (nothing queued, nothing being written) is
// written at once by the thread that hands it over, in the same order: a wake-up of the write
// task less per frame while the device keeps up.
//
// The forwarding loop may also take the read task's frames on the read task itself (SetForwarder):
// the frame read and those the device already holds behind it (read before the forwarder is
// called, so that it holds no lock of its own across the reads), a hand-over less per burst.
//
// Neither queue ever blocks its producer: a full queue drops the frame (128 each way), and the
// drop is counted (core/drops.h). Each active
// period has its own odd generation; a frame stamped in an earlier period is never passed on, so a
// frame read before the sharing side went away is not sent after it came back.
//
// Private to the package. Life: the constructor starts both tasks; Stop tells them to end; the
// owner then closes the device (so that a blocked ReadFrame returns) and calls Wait. The device
// must outlive Wait. Failures of the tasks arrive once each on Failure(), which never blocks them.
// SetActive, Stop and the channels may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <variant>

#include "core/chan.h"
#include "core/error.h"
#include "endpoint/adapter.h"
#include "protocol/protocol.h"

namespace movra::endpoint {

struct QueuedFrame {
  protocol::FrameBuffer data;
  uint64_t generation = 0;
};

class DeviceFrames {
 public:
  static constexpr size_t kQueueFrames = 128;
  // The most frames, and about the most bytes, of one burst handed to the forwarder.
  static constexpr size_t kBurstFrames = 32;
  static constexpr size_t kBurstBytes = 48 * 1024;

  explicit DeviceFrames(std::shared_ptr<Device> device);
  ~DeviceFrames();  // Stop and Wait
  DeviceFrames(const DeviceFrames&) = delete;
  DeviceFrames& operator=(const DeviceFrames&) = delete;

  // Frames read from the device while active, stamped with their generation. The consumer
  // calls Taken for each one it takes.
  const core::Chan<QueuedFrame>& FromDevice() const { return from_device_; }
  void Taken() { from_queued_.fetch_sub(1, std::memory_order_acq_rel); }
  // Frames put on FromDevice and not yet Taken (queued, or received and not yet in hand).
  size_t Queued() const { return from_queued_.load(std::memory_order_acquire); }

  // Given each burst the read task reads while active (a frame and those the device already had
  // behind it, up to kBurstFrames or about kBurstBytes), on the read task, before the queue: true
  // when it took them all, false to queue them all in order. Set to an empty function to remove
  // it; the call returns once no call of the previous one is under way. A forwarder that takes a
  // burst while Queued() is not 0 passes it ahead of queued ones.
  using Forwarder = std::function<bool(std::span<QueuedFrame> burst)>;
  void SetForwarder(Forwarder forwarder);
  // On the read task: the next frame the device already has, stamped with the current
  // generation; nullopt when there is none (a failure is left to the read task).
  std::optional<QueuedFrame> ReadNow();
  // Hands a frame to the device without waiting for the write task: written on the calling thread
  // when the device is idle, otherwise queued. False (and counted as a drop) when the queue is
  // full. A failed write is reported on Failure() as the write task reports it. Frames of one
  // caller keep their order; frames of two callers at once go in whichever order they come.
  bool ToDevice(protocol::FrameBuffer frame);
  // The same for frames that came together, in their order: written in one WriteFrames when the
  // device is idle, otherwise each queued (a full queue drops the ones that do not fit). The
  // number of frames taken (written or queued).
  size_t ToDevice(std::span<protocol::FrameBuffer> frames);
  // device_read_failed / device_write_failed, at most one of each.
  const core::Chan<core::Error>& Failure() const { return failure_; }

  // The device's WritesBursts.
  bool WritesBursts() const { return device_->WritesBursts(); }

  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  static bool Active(uint64_t generation) { return generation % 2 == 1; }
  // Moves to the next generation when the parity differs from the wanted state.
  void SetActive(bool active);
  // SetActive(false) and tells both tasks to end.
  void Stop();
  // Waits until both tasks have ended.
  void Wait();

 private:
  void ReadTask();
  // Puts a frame of the read task on FromDevice (a full queue drops it).
  void Queue(QueuedFrame frame);
  void WriteTask();
  // Reports device_write_failed once, for the write task and direct writes together.
  void WriteFailed();

  const std::shared_ptr<Device> device_;
  core::Chan<QueuedFrame> from_device_{kQueueFrames};
  core::Chan<QueuedFrame> to_device_{kQueueFrames};
  core::Chan<core::Error> failure_{2};
  core::Chan<std::monostate> done_{0};
  std::atomic<uint64_t> generation_{0};
  // Held for every write to the device, so that a direct write never overtakes queued frames.
  std::mutex write_mu_;
  // Frames in to_device_ or in the write task's hand, not yet written: a direct write only at 0.
  std::atomic<size_t> unwritten_{0};
  std::atomic<bool> write_failed_{false};
  std::atomic<size_t> from_queued_{0};
  std::mutex forwarder_mu_;  // held by the read task for each call of forwarder_
  Forwarder forwarder_;
  std::thread reader_;
  std::thread writer_;
};

}  // namespace movra::endpoint
