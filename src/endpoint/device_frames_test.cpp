#include "endpoint/device_frames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/drops.h"

namespace movra::endpoint {
namespace {

using namespace std::chrono_literals;

// A device that reads `frames` frames at once and then blocks until closed, and whose writes
// wait until released: the queues in front of it fill up as they do behind a slow device.
class StalledDevice final : public Device {
 public:
  explicit StalledDevice(size_t frames) : frames_(frames) {}

  core::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    released_ = true;
    cv_.notify_all();
    return core::Ok();
  }
  core::Status Configure(const core::Context&, const IPv4Prefix&) override { return core::Ok(); }
  std::array<uint8_t, 6> MAC() const override { return {2, 0, 0, 0, 0, 1}; }
  std::string Name() const override { return "stalled"; }

  core::Result<std::vector<uint8_t>> ReadFrame() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reading_ || closed_; });
    ++read_calls_;
    cv_.notify_all();
    if (read_calls_ <= frames_) return std::vector<uint8_t>(60, 0xAB);
    cv_.wait(lock, [&] { return closed_; });
    return core::Fail(core::ErrClosed());
  }
  core::Status WriteFrame(std::span<const uint8_t>) override {
    std::unique_lock lock(mu_);
    ++writes_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return closed_ ? core::Fail(core::ErrClosed()) : core::Ok();
  }

  // Waits until ReadFrame was called n times, or WriteFrame n times.
  bool WaitReads(size_t n) {
    return WaitFor([&] { return read_calls_ >= n; });
  }
  bool WaitWrites(size_t n) {
    return WaitFor([&] { return writes_ >= n; });
  }
  // Lets ReadFrame return frames (none before, so none is read while the queues are inactive).
  void StartReading() {
    std::lock_guard lock(mu_);
    reading_ = true;
    cv_.notify_all();
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, pred);
  }

  const size_t frames_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t read_calls_ = 0;
  size_t writes_ = 0;
  bool reading_ = false;
  bool released_ = false;
  bool closed_ = false;
};

uint64_t Dropped(core::DropPoint point) { return core::Drops()[point]; }

TEST(DeviceFramesTest, FullQueuesCountWhatTheyDrop) {
  constexpr size_t kRead = DeviceFrames::kQueueFrames + 40;
  auto device = std::make_shared<StalledDevice>(kRead);
  const uint64_t from_before = Dropped(core::DropPoint::kFromDevice);
  const uint64_t to_before = Dropped(core::DropPoint::kToDevice);
  {
    DeviceFrames frames(device);
    frames.SetActive(true);
    device->StartReading();

    // Nobody takes what the device reads: the queue holds kQueueFrames, the rest is dropped. The
    // read after the last frame has begun once every frame was offered to the queue.
    ASSERT_TRUE(device->WaitReads(kRead + 1));
    EXPECT_EQ(Dropped(core::DropPoint::kFromDevice) - from_before,
              kRead - DeviceFrames::kQueueFrames);
    EXPECT_EQ(frames.FromDevice().Len(), DeviceFrames::kQueueFrames);

    // The writer holds one frame in a write that does not return; the queue behind it fills.
    auto frame = [] { return protocol::FrameBuffer::Copy(std::vector<uint8_t>(60, 0xCD)); };
    ASSERT_TRUE(frames.ToDevice(frame()));
    ASSERT_TRUE(device->WaitWrites(1));
    for (size_t i = 0; i < DeviceFrames::kQueueFrames; ++i) ASSERT_TRUE(frames.ToDevice(frame()));
    constexpr size_t kRefused = 10;
    for (size_t i = 0; i < kRefused; ++i) EXPECT_FALSE(frames.ToDevice(frame()));
    EXPECT_EQ(Dropped(core::DropPoint::kToDevice) - to_before, kRefused);

    device->Release();
    frames.Stop();
    (void)device->Close();
  }
}

}  // namespace
}  // namespace movra::endpoint
