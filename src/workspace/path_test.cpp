// The pieces of a data path on their own: byte counting, one-stream channels, the readiness
// handshake, code words, the polling wait and the speed measurement.
#include "workspace/path.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/pipe.h"

namespace movra::workspace {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<core::Logger> Silent() {
  return std::make_shared<core::Logger>(core::LoggerOptions{.sink = [](std::string_view) {}});
}

// Both directions count, into the record shared by every connection of the session; buffered
// input and closing pass through.
TEST(MeasuredConnTest, CountsBothDirections) {
  auto traffic = std::make_shared<WorkspaceTraffic>();
  auto [a, b] = net::BufferedPipe(1 << 16);
  MeasuredConn counted(a, traffic);
  MeasuredConn second(b, traffic);
  const std::vector<uint8_t> data(1000, 7);
  EXPECT_FALSE(second.Readable());
  ASSERT_TRUE(counted.Write(data).has_value());
  // What is already buffered shows through, so a reader drains a burst before it writes.
  EXPECT_TRUE(second.Readable());
  std::vector<uint8_t> buf(4096);
  size_t got = 0;
  while (got < data.size()) {
    auto n = second.Read(buf);
    ASSERT_TRUE(n.has_value());
    got += *n;
  }
  EXPECT_EQ(traffic->sent.load(), 1000u);
  EXPECT_EQ(traffic->received.load(), 1000u);
  ASSERT_TRUE(counted.Close().has_value());
  auto after = second.Read(buf);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(traffic->received.load(), 1000u);
}

// The first call hands the connection out, later calls see the end of the stream, and an ended
// context its own error.
TEST(OneStreamTest, HandsOutOneConnection) {
  auto [a, b] = net::Pipe();
  auto open = OneStream(a);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto first = open(ctx);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, a);
  auto second = open(ctx);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(core::ErrEOF()));
  cancel();
  auto ended = open(ctx);
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(ended.error().Is(core::ErrCanceled()));
}

// The handshake: what the sharing side writes, what the connecting side accepts, and the
// deadline left clear afterwards.
TEST(ChannelReadyTest, Handshake) {
  struct Case {
    std::string name;
    std::vector<uint8_t> sent;  // what the other end writes (empty: it closes)
    bool ok;
  };
  const Case cases[] = {
      {"ready byte", {0x01}, true},
      {"another byte", {0x02}, false},
      {"zero", {0x00}, false},
      {"closed", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = net::BufferedPipe(16);
    if (c.sent.empty()) {
      ASSERT_TRUE(b->Close().has_value());
    } else {
      ASSERT_TRUE(b->Write(c.sent).has_value());
    }
    auto st = ChannelReady(core::Context::Background(), a, false);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_TRUE(st.error().Text().starts_with("TransportFailure")) << st.error().Text();
    }
  }
  // The sharing side writes exactly the ready byte; the deadline of the context is gone after.
  auto [a, b] = net::BufferedPipe(16);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 200ms);
  ASSERT_TRUE(ChannelReady(ctx, a, true).has_value());
  uint8_t byte = 0;
  ASSERT_TRUE(b->Read(std::span(&byte, 1)).has_value());
  EXPECT_EQ(byte, kReadyByte);
  cancel();
  std::thread late([&] {
    std::this_thread::sleep_for(300ms);
    (void)b->Write(std::vector<uint8_t>{9});
  });
  uint8_t next = 0;
  auto n = a->Read(std::span(&next, 1));  // would fail at once with a deadline left behind
  late.join();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(next, 9);
}

// A blocked read ends with the context, by deadline or by cancellation, as "TransportFailure".
TEST(ChannelReadyTest, ContextEndBreaksTheWait) {
  {
    auto [a, b] = net::Pipe();
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 100ms);
    const auto start = Clock::now();
    auto st = ChannelReady(ctx, a, false);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Text().starts_with("TransportFailure"));
    EXPECT_LT(Clock::now() - start, 2s);
    cancel();
  }
  {
    auto [a, b] = net::Pipe();
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(100ms);
      c();
    });
    const auto start = Clock::now();
    auto st = ChannelReady(ctx, a, false);
    t.join();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Text().starts_with("TransportFailure"));
    EXPECT_LT(Clock::now() - start, 2s);
  }
}

// The first known word the text begins with, in the fixed order; anything else is
// "DeviceUnavailable".
TEST(PathErrorTest, CodeWords) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"ShareOffline", "ShareOffline"},
      {"InvalidNetworkAssignment", "InvalidNetworkAssignment"},
      {"RouteConflict", "RouteConflict"},
      {"TransportFailure: EOF", "TransportFailure"},
      {"DeviceUnavailable", "DeviceUnavailable"},
      {"DeviceBusy", "DeviceBusy"},
      {"SessionExpired", "SessionExpired"},
      {"ConnectionTimeout: context deadline exceeded", "ConnectionTimeout"},
      {"invalid Ethernet assignment", "DeviceUnavailable"},
      {"a TransportFailure inside", "DeviceUnavailable"},
      {"", "DeviceUnavailable"},
  };
  const auto logger = Silent();
  const core::Logger& log = *logger;
  for (const auto& c : cases) {
    EXPECT_EQ(PathError(core::Error::New(c.text), log), c.want) << c.text;
  }
  EXPECT_EQ(PathError(RouteConflictError({"wlan0", "192.168.10.2"}), log), "RouteConflict");
  const core::Error conflict = RouteConflictError({"wlan0", "192.168.10.2"});
  const auto* info = conflict.As<RouteConflictInfo>();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->interfaceName, "wlan0");
}

TEST(WaitWorkspaceTest, EndsAsTheCheckOrTheContextSays) {
  // Done after a few ticks.
  int calls = 0;
  auto st = WaitWorkspace(
      core::Context::Background(), [&]() -> core::Result<bool> { return ++calls == 3; }, 5ms);
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(calls, 3);
  // A check error comes back unchanged.
  const core::Error boom = core::Error::New("DeviceUnavailable");
  st = WaitWorkspace(
      core::Context::Background(), [&]() -> core::Result<bool> { return core::Fail(boom); }, 5ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), boom);
  // The context's end: "ConnectionTimeout: ..." wrapping its error.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 60ms);
  const auto start = Clock::now();
  st = WaitWorkspace(
      ctx, [] { return core::Result<bool>(false); }, 5ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "ConnectionTimeout: context deadline exceeded");
  EXPECT_TRUE(st.error().Is(core::ErrDeadlineExceeded()));
  EXPECT_LT(Clock::now() - start, 2s);
  cancel();
}

// Speeds come from the bytes of the last interval; the first call only records, a call without
// elapsed time changes nothing, and the direct link's figures count only when valid.
TEST(MeasureTest, SpeedsAndDirectQuality) {
  WorkspacePath path;
  path.traffic = std::make_shared<WorkspaceTraffic>();
  const auto t0 = Clock::now();
  path.traffic->sent = 1000;
  path.traffic->received = 500;
  Measure(path, t0, {});
  EXPECT_EQ(path.rate.uploadSpeed, 0u);
  EXPECT_EQ(path.rate.downloadSpeed, 0u);
  path.traffic->sent = 1000 + 10000;
  path.traffic->received = 500 + 2501;
  Measure(path, t0 + 2s, {});
  EXPECT_EQ(path.rate.uploadSpeed, 5000u);
  EXPECT_EQ(path.rate.downloadSpeed, 1250u);  // truncated
  path.traffic->sent += 4000;
  Measure(path, t0 + 2s, {});  // no time passed
  EXPECT_EQ(path.rate.uploadSpeed, 5000u);
  Measure(path, t0 + 4s, {});
  EXPECT_EQ(path.rate.uploadSpeed, 2000u);  // the 4000 bytes over two seconds
  EXPECT_EQ(path.rate.downloadSpeed, 0u);

  auto [a, b] = net::Pipe();
  path.qualityConn = a;
  Measure(path, t0 + 5s, [](const net::ConnPtr&) { return punch::Quality{}; });
  EXPECT_FALSE(path.directLoss.has_value());
  Measure(path, t0 + 6s, [](const net::ConnPtr&) {
    return punch::Quality{.rtt = 12ms, .loss = 0.25, .valid = true};
  });
  EXPECT_EQ(path.directRTT, 12ms);
  ASSERT_TRUE(path.directLoss.has_value());
  EXPECT_DOUBLE_EQ(*path.directLoss, 0.25);
}

}  // namespace
}  // namespace movra::workspace
