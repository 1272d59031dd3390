#include "endpoint/device_frames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/drops.h"

namespace movra::endpoint {
namespace {

using namespace std::chrono_literals;

constexpr size_t kSeqAt = 20;  // where a test frame carries its sequence number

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
  core::Status WriteFrame(std::span<const uint8_t> frame) override {
    std::unique_lock lock(mu_);
    ++writes_;
    written_.push_back(frame[kSeqAt]);
    writers_.push_back(std::this_thread::get_id());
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
  // The sequence byte of each frame written, and the thread that wrote it, in order.
  std::vector<uint8_t> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  std::thread::id FirstWriter() {
    std::lock_guard lock(mu_);
    return writers_.empty() ? std::thread::id() : writers_.front();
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
  std::vector<uint8_t> written_;
  std::vector<std::thread::id> writers_;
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

    auto frame = [](uint8_t seq) {
      std::vector<uint8_t> bytes(60, 0xCD);
      bytes[kSeqAt] = seq;
      return protocol::FrameBuffer::Copy(bytes);
    };
    // The device is idle: the first frame is written on the thread that hands it over, in a
    // write that does not return until released.
    std::thread::id first_id;
    std::thread first([&] {
      first_id = std::this_thread::get_id();
      EXPECT_TRUE(frames.ToDevice(frame(0)));
    });
    ASSERT_TRUE(device->WaitWrites(1));
    // The frames behind it wait in the queue (the write task may hold one more, waiting for the
    // device); the rest is dropped and counted.
    constexpr size_t kOffered = DeviceFrames::kQueueFrames + 12;
    size_t accepted = 0;
    for (size_t i = 1; i <= kOffered; ++i) accepted += frames.ToDevice(frame(i)) ? 1 : 0;
    EXPECT_GE(accepted, DeviceFrames::kQueueFrames);
    EXPECT_LE(accepted, DeviceFrames::kQueueFrames + 1);
    EXPECT_EQ(Dropped(core::DropPoint::kToDevice) - to_before, kOffered - accepted);

    // Released, the device gets the direct frame first and the queued ones in order after it.
    device->Release();
    first.join();
    ASSERT_TRUE(device->WaitWrites(1 + accepted));
    EXPECT_EQ(device->FirstWriter(), first_id);
    const auto written = device->Written();
    ASSERT_EQ(written.size(), 1 + accepted);
    EXPECT_EQ(written[0], 0);
    for (size_t i = 1; i < written.size(); ++i)
      ASSERT_LT(written[i - 1], written[i]) << "out of order at " << i;
    frames.Stop();
    (void)device->Close();
  }
}

// A device that returns the frames pushed to it: ReadFrame waits for one, TryReadFrame takes one
// only when one is there.
class ScriptedDevice final : public Device {
 public:
  core::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return core::Ok();
  }
  core::Status Configure(const core::Context&, const IPv4Prefix&) override { return core::Ok(); }
  std::array<uint8_t, 6> MAC() const override { return {2, 0, 0, 0, 0, 2}; }
  std::string Name() const override { return "scripted"; }
  core::Result<std::vector<uint8_t>> ReadFrame() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_.empty() || closed_; });
    if (closed_) return core::Fail(core::ErrClosed());
    return Pop();
  }
  std::optional<std::vector<uint8_t>> TryReadFrame() override {
    std::lock_guard lock(mu_);
    if (held_.empty() || closed_) return std::nullopt;
    return Pop();
  }
  core::Status WriteFrame(std::span<const uint8_t>) override { return core::Ok(); }
  // Records the sequence bytes of each call.
  core::Status WriteFrames(std::span<const std::span<const uint8_t>> frames) override {
    std::lock_guard lock(mu_);
    std::vector<uint8_t> seqs;
    for (const auto& f : frames) seqs.push_back(f[kSeqAt]);
    writes_.push_back(std::move(seqs));
    return core::Ok();
  }
  std::vector<std::vector<uint8_t>> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

  // Frames with these sequence bytes arrive together.
  void Push(std::initializer_list<uint8_t> seqs) {
    std::lock_guard lock(mu_);
    for (uint8_t seq : seqs) {
      std::vector<uint8_t> frame(60, 0xEE);
      frame[kSeqAt] = seq;
      held_.push_back(std::move(frame));
    }
    cv_.notify_all();
  }

 private:
  std::vector<uint8_t> Pop() {
    std::vector<uint8_t> frame = std::move(held_.front());
    held_.erase(held_.begin());
    return frame;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> held_;
  std::vector<std::vector<uint8_t>> writes_;
  bool closed_ = false;
};

// What a forwarder saw in each call: the burst it was given.
struct Forwarded {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> calls;
  std::thread::id thread;

  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return calls.size() >= n; });
  }
};

TEST(DeviceFramesTest, ForwarderTakesTheReadTasksBurstOrLeavesItToTheQueue) {
  auto device = std::make_shared<ScriptedDevice>();
  DeviceFrames frames(device);
  frames.SetActive(true);
  Forwarded seen;
  bool take = true;
  frames.SetForwarder([&](std::span<QueuedFrame> burst) {
    std::lock_guard lock(seen.mu);
    seen.thread = std::this_thread::get_id();
    std::vector<uint8_t> seqs;
    for (const QueuedFrame& f : burst) {
      EXPECT_EQ(f.generation, frames.Generation());
      seqs.push_back(f.data.data()[kSeqAt]);
    }
    seen.calls.push_back(std::move(seqs));
    seen.cv.notify_all();
    return take;
  });

  // Frames that arrive together reach the forwarder in one call, on the read task, in order;
  // nothing is queued.
  device->Push({1, 2, 3});
  ASSERT_TRUE(seen.WaitCalls(1));
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.calls[0], (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_NE(seen.thread, std::this_thread::get_id());
    take = false;
  }
  EXPECT_EQ(frames.Queued(), 0u);
  EXPECT_EQ(frames.FromDevice().Len(), 0u);

  // A burst the forwarder leaves goes to the queue whole and in order, counted until taken.
  device->Push({4, 5});
  ASSERT_TRUE(seen.WaitCalls(2));
  for (uint8_t seq : {4, 5}) {
    auto queued = frames.FromDevice().Recv();
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->data.data()[kSeqAt], seq);
  }
  EXPECT_EQ(frames.Queued(), 2u);
  frames.Taken();
  frames.Taken();
  EXPECT_EQ(frames.Queued(), 0u);

  // Without a forwarder every frame is queued; an inactive device gives ReadNow nothing.
  frames.SetForwarder({});
  device->Push({6});
  auto queued = frames.FromDevice().Recv();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->data.data()[kSeqAt], 6);
  frames.SetActive(false);
  frames.Stop();
  device->Push({7});
  EXPECT_FALSE(frames.ReadNow());
  (void)device->Close();
}

TEST(DeviceFramesTest, FramesThatCameTogetherGoToAnIdleDeviceInOneWrite) {
  auto device = std::make_shared<ScriptedDevice>();
  DeviceFrames frames(device);
  frames.SetActive(true);
  std::vector<protocol::FrameBuffer> burst;
  for (uint8_t seq : {1, 2, 3}) {
    std::vector<uint8_t> bytes(60, 0xCD);
    bytes[kSeqAt] = seq;
    burst.push_back(protocol::FrameBuffer::Copy(bytes));
  }
  EXPECT_EQ(frames.ToDevice(std::span<protocol::FrameBuffer>(burst)), 3u);
  EXPECT_EQ(frames.ToDevice(std::span<protocol::FrameBuffer>()), 0u);
  EXPECT_EQ(device->Writes(), (std::vector<std::vector<uint8_t>>{{1, 2, 3}}));
  frames.Stop();
  (void)device->Close();
}

}  // namespace
}  // namespace movra::endpoint
