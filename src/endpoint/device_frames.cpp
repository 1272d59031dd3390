#include "endpoint/device_frames.h"

#include "core/select.h"
#include "endpoint/messages.h"

namespace movra::endpoint {

DeviceFrames::DeviceFrames(std::shared_ptr<Device> device) : device_(std::move(device)) {
  reader_ = std::thread([this] { ReadTask(); });
  writer_ = std::thread([this] { WriteTask(); });
}

DeviceFrames::~DeviceFrames() {
  Stop();
  Wait();
}

void DeviceFrames::SetActive(bool active) {
  uint64_t current = generation_.load(std::memory_order_acquire);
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
    (void)from_device_.TrySend(QueuedFrame{protocol::FrameBuffer::Copy(*frame), generation});
  }
}

namespace {
constexpr size_t kWriteBurst = 32;
}  // namespace

void DeviceFrames::WriteTask() {
  bool running = true;
  core::Select select;
  select.Recv(done_, [&] { running = false; })
      .Recv(to_device_, [&](std::optional<QueuedFrame> frame) {
        if (!frame) return;
        // The frames that wait behind it go to the device with it, in one call.
        std::vector<QueuedFrame> burst;
        burst.push_back(std::move(*frame));
        while (burst.size() < kWriteBurst) {
          auto more = to_device_.TryRecv();
          if (!more) break;
          burst.push_back(std::move(*more));
        }
        const uint64_t generation = Generation();
        std::vector<std::span<const uint8_t>> spans;
        spans.reserve(burst.size());
        for (const QueuedFrame& f : burst) {
          if (f.generation == generation) spans.push_back(f.data.Span());
        }
        if (!spans.empty() && !device_->WriteFrames(spans)) {
          (void)failure_.TrySend(NewError(kCodeDeviceWriteFailed, kMsgDeviceWriteFailed));
          running = false;
        }
      });
  while (running) select.Run();
}

}  // namespace movra::endpoint
