// The call time-out of the library. The shipped build waits 15 s before a call without an answer
// fails, so these cases load the test build with a short base (engine.h): ERR_TIMEOUT once a
// call's deadline passes, the reads' and writes' own Timeout on top, deadlines chained behind the
// calls still waiting, the calls behind a timed-out one failing with it, and the next Open
// connecting anew.
#include <stdlib.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <tuple>

#include "fixture.h"
#include "passthru/engine.h"

namespace movra::passthru::testing {
namespace {

using j2534::Request;
using j2534::Response;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr char kLinkLost[] =
    "Movra J2534 link was lost or returned an invalid response. Reopen the device.";

// Calls of `op` get no answer until the test sends one; everything else is the simple device.
ScriptedServer::Handler Holding(uint32_t op) {
  return [op](const Request& q) -> std::optional<Response> {
    if (q.Op == op) return std::nullopt;
    return ScriptedServer::Device(q);
  };
}

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

class CallTimeoutTest : public PassThruTest {
 protected:
  void TearDown() override {
    PassThruTest::TearDown();
    unsetenv(std::string(kExchangeMsTestVariable).c_str());
  }

  // A fresh server and a fresh copy of `build` that takes `base_ms` as its deadlines' base (the
  // copy reads the variable once, at its first call).
  void Start(int64_t base_ms, const std::filesystem::path& build = MOVRA_PASSTHRU_TEST_LIBRARY) {
    api_.reset();
    server_.reset();
    setenv(std::string(kExchangeMsTestVariable).c_str(), std::to_string(base_ms).c_str(), 1);
    server_ = std::make_unique<ScriptedServer>(DefaultSocket());
    api_ = LoadCopy("Movra.so", build);
    ASSERT_NE(api_, nullptr);
  }

  struct ReadOutcome {
    int32_t status;
    uint32_t count;
    std::string text;
  };
  // A ReadMsgs of one message without a time-out of its own, on a thread of its own.
  std::future<ReadOutcome> ReadOne(uint32_t channel) {
    return std::async(std::launch::async, [this, channel] {
      PASSTHRU_MSG rx[1];
      uint32_t n = 1;
      int32_t status = api_->PassThruReadMsgs(channel, rx, &n, 0);
      return ReadOutcome{status, n, api_->LastError()};
    });
  }

  // Two reads of one message sent on a fresh link whose server holds every ReadMsgs: the second
  // waits behind the first. The two requests as the server received them are in requests.
  struct HeldReads {
    uint32_t channel = 0;
    std::future<ReadOutcome> first, second;
    std::vector<Request> requests;
  };
  void HoldTwoReads(int64_t base_ms, HeldReads& held) {
    Start(base_ms);
    uint32_t device = 0;
    OpenAndConnect(device, held.channel);
    server_->SetHandler(Holding(j2534::kOpReadMsgs));
    const size_t before = server_->Requests().size();
    held.first = ReadOne(held.channel);
    ASSERT_TRUE(server_->WaitForRequests(before + 1));
    held.second = ReadOne(held.channel);
    ASSERT_TRUE(server_->WaitForRequests(before + 2));
    const std::vector<Request> all = server_->Requests();
    held.requests.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
};

// A call without an answer fails with ERR_TIMEOUT when its deadline passes, not before: the base,
// plus the call's own Timeout for reads and writes. Every handle dies with the link, and the next
// Open connects again.
TEST_F(CallTimeoutTest, UnansweredCallTimesOutAndTheNextOpenConnectsAnew) {
  constexpr int64_t kBase = 300;
  struct Case {
    const char* name;
    uint32_t op;
    uint32_t timeout;  // ReadMsgs and WriteMsgs
  } cases[] = {
      {"ioctl", j2534::kOpIoctl, 0},
      {"read with a timeout", j2534::kOpReadMsgs, 700},
      {"write with a timeout", j2534::kOpWriteMsgs, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(kBase);
    uint32_t device = 0, channel = 0;
    OpenAndConnect(device, channel);
    server_->SetHandler(Holding(c.op));
    PASSTHRU_MSG msgs[1] = {Msg(ISO15765, {0, 0, 7, 0xE0, 0x3E})};
    uint32_t count = 1, vbatt = 0;
    const auto start = Clock::now();
    int32_t status = -1;
    if (c.op == j2534::kOpIoctl) {
      status = api_->PassThruIoctl(channel, READ_VBATT, nullptr, &vbatt);
    } else if (c.op == j2534::kOpReadMsgs) {
      status = api_->PassThruReadMsgs(channel, msgs, &count, c.timeout);
    } else {
      status = api_->PassThruWriteMsgs(channel, msgs, &count, c.timeout);
    }
    const int64_t elapsed = MsSince(start);
    EXPECT_EQ(status, ERR_TIMEOUT);
    EXPECT_EQ(api_->LastError(), kLinkLost);
    // Whole milliseconds on both sides: the library's deadline may fall within the millisecond
    // before the test's count reaches it.
    EXPECT_GE(elapsed, kBase + c.timeout - 1);
    EXPECT_LT(elapsed, kBase + c.timeout + 5000) << "the base is the test's, not 15 s";
    if (c.op != j2534::kOpIoctl) {
      EXPECT_EQ(count, 0u);
    }

    EXPECT_EQ(api_->PassThruDisconnect(channel), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(api_->PassThruClose(device), ERR_INVALID_DEVICE_ID);
    server_->SetHandler(ScriptedServer::Device);
    uint32_t again = 0, channel_again = 0;
    ASSERT_EQ(api_->PassThruOpen(nullptr, &again), STATUS_NOERROR) << api_->LastError();
    EXPECT_EQ(server_->Connections(), 2);
    ASSERT_EQ(api_->PassThruConnect(again, ISO15765, 0, 500000, &channel_again), STATUS_NOERROR);
    EXPECT_EQ(api_->PassThruIoctl(channel_again, READ_VBATT, nullptr, &vbatt), STATUS_NOERROR);
  }
}

// A call queued behind one still waiting gets its base on top of that call's deadline: answered
// later than its own base allows, it still succeeds.
TEST_F(CallTimeoutTest, DeadlinesChainBehindTheCallsStillWaiting) {
  constexpr int64_t kBase = 2000;
  HeldReads held;
  ASSERT_NO_FATAL_FAILURE(HoldTwoReads(kBase, held));
  const auto second_sent = Clock::now();
  server_->Send(ScriptedServer::Answer(held.requests[0], ERR_BUFFER_EMPTY));
  // Past the second call's own base, inside the base it has behind the first call's deadline.
  std::this_thread::sleep_until(second_sent + milliseconds(kBase * 3 / 2));
  server_->Send(ScriptedServer::Answer(held.requests[1], ERR_BUFFER_EMPTY));
  EXPECT_EQ(held.first.get().status, ERR_BUFFER_EMPTY);
  auto [status, count, text] = held.second.get();
  EXPECT_EQ(status, ERR_BUFFER_EMPTY) << text;
  uint32_t vbatt = 0;
  EXPECT_EQ(api_->PassThruIoctl(held.channel, READ_VBATT, nullptr, &vbatt), STATUS_NOERROR)
      << "the link is still good";
}

// When one call times out the link is lost, so a call waiting behind it fails at once with
// ERR_DEVICE_NOT_CONNECTED: its own deadline has not passed.
TEST_F(CallTimeoutTest, CallsBehindATimedOutCallFailWithIt) {
  HeldReads held;
  ASSERT_NO_FATAL_FAILURE(HoldTwoReads(1000, held));
  auto [first_status, first_count, first_text] = held.first.get();
  EXPECT_EQ(first_status, ERR_TIMEOUT);
  EXPECT_EQ(first_text, kLinkLost);
  auto [second_status, second_count, second_text] = held.second.get();
  EXPECT_EQ(second_status, ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(second_count, 0u);
  EXPECT_EQ(second_text, kLinkLost);
  uint32_t again = 0;
  EXPECT_EQ(api_->PassThruOpen(nullptr, &again), STATUS_NOERROR) << api_->LastError();
}

// The library that ships has no seam: with the variable set, a call answered after far more than
// the variable's base still succeeds.
TEST_F(CallTimeoutTest, ShippedLibraryIgnoresTheTestVariable) {
  Start(50, MOVRA_PASSTHRU_LIBRARY);
  uint32_t device = 0, channel = 0;
  OpenAndConnect(device, channel);
  server_->SetHandler(Holding(j2534::kOpIoctl));
  const size_t before = server_->Requests().size();
  auto call = std::async(std::launch::async, [&] {
    uint32_t vbatt = 0;
    return api_->PassThruIoctl(channel, READ_VBATT, nullptr, &vbatt);
  });
  ASSERT_TRUE(server_->WaitForRequests(before + 1));
  std::this_thread::sleep_for(milliseconds(400));
  server_->Send(ScriptedServer::Answer(server_->Requests()[before]));
  EXPECT_EQ(call.get(), STATUS_NOERROR) << api_->LastError();
}

}  // namespace
}  // namespace movra::passthru::testing
