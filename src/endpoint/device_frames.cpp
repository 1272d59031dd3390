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

bool DeviceFrames::ToDevice(protocol::FrameBuffer frame) const {
  if (to_device_.TrySend(QueuedFrame{std::move(frame), Generation()})) return true;
  core::CountDrop(core::DropPoint::kToDevice);
  return false;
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
    if (!from_device_.TrySend(QueuedFrame{protocol::FrameBuffer::Copy(*frame), generation})) {
      core::CountDrop(core::DropPoint::kFromDevice);
    }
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
        // The frames that wait behind it go to the device with it, in one call; a frame of an
        // earlier active period is left out.
        const uint64_t generation = Generation();
        std::optional<QueuedFrame> next = std::move(frame);
        while (next) {
          if (next->generation == generation) {
            spans.push_back(next->data.Span());  // the bytes stay where they are
            burst.push_back(std::move(*next));
          }
          next = burst.size() < kWriteBurst ? to_device_.TryRecv() : std::nullopt;
        }
        const bool written = spans.empty() || device_->WriteFrames(spans).has_value();
        burst.clear();
        spans.clear();
        if (!written) {
          (void)failure_.TrySend(NewError(kCodeDeviceWriteFailed, kMsgDeviceWriteFailed));
          running = false;
        }
      });
  while (running) select.Run();
}

}  // namespace movra::endpoint
