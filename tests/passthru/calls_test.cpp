// The call procedure through the loaded library against a scripted socket server: handle
// translation, refusals that send nothing, limits, lost links, concurrent callers, the socket's
// name and its server's credentials, and two copies in one process.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "fixture.h"

namespace movra::passthru::testing {
namespace {

using j2534::Request;
using j2534::Response;

// Expected text whenever a call fails because the connection dropped or its reply could not be
// accepted. The tests compare it whole, so a change of wording in the library must be made here
// too.
constexpr char kLinkLost[] =
    "Movra J2534 link was lost or returned an invalid response. Reopen the device.";
// Expected for dead device and channel handles alike; filter and periodic handles have a text of
// their own.
constexpr char kInvalidHandle[] = "Invalid or expired J2534 device or channel handle.";

// Makes one round of calls, then reads the server's log to see what was sent. Local handles come
// from one counter shared by all kinds (device 1, channel 2, filter 3, periodic 4), while the
// server's handles lie in far higher ranges, so a handle passed on untranslated in either
// direction shows up as a wrong number.
TEST_F(PassThruTest, MainPathTranslatesHandlesBothWays) {
  StartDefault();
  uint32_t device = 0, channel = 0, filter = 0, periodic = 0;
  ASSERT_EQ(api_->PassThruOpen(nullptr, &device), STATUS_NOERROR) << api_->LastError();
  EXPECT_EQ(device, 1u);
  EXPECT_EQ(api_->LastError(), "");

  char fw[80], dll[80], apiv[80];
  ASSERT_EQ(api_->PassThruReadVersion(device, fw, dll, apiv), STATUS_NOERROR);
  EXPECT_STREQ(fw, "fw 1.0");
  EXPECT_STREQ(dll, "dll 2.0");
  EXPECT_STREQ(apiv, "04.04");

  ASSERT_EQ(api_->PassThruConnect(device, ISO15765, CAN_29BIT_ID, 500000, &channel), 0);
  EXPECT_EQ(channel, 2u);

  PASSTHRU_MSG mask = Msg(ISO15765, {0xFF, 0xFF, 0xFF, 0xFF});
  PASSTHRU_MSG pattern = Msg(ISO15765, {0, 0, 0x07, 0xE8});
  PASSTHRU_MSG flow = Msg(ISO15765, {0, 0, 0x07, 0xE0});
  ASSERT_EQ(
      api_->PassThruStartMsgFilter(channel, FLOW_CONTROL_FILTER, &mask, &pattern, &flow, &filter),
      0);
  EXPECT_EQ(filter, 3u);

  PASSTHRU_MSG tx[2] = {Msg(ISO15765, {0, 0, 7, 0xDF, 0x09, 0x02}), Msg(ISO15765, {1})};
  uint32_t n = 2;
  ASSERT_EQ(api_->PassThruWriteMsgs(channel, tx, &n, 100), 0);
  EXPECT_EQ(n, 2u);

  // 100000 lies above 60000, the longest read time-out the limits test gets accepted, so putting
  // the interval through the same check would fail this call.
  ASSERT_EQ(api_->PassThruStartPeriodicMsg(channel, &tx[0], &periodic, 100000), 0)
      << "the interval is not held to the time-out limit";
  EXPECT_EQ(periodic, 4u);

  PASSTHRU_MSG rx[4];
  // The count works both ways: it goes in as the room in the buffer, 4, and comes back as the
  // number of messages received, here 0 because the server has nothing to deliver.
  n = 4;
  EXPECT_EQ(api_->PassThruReadMsgs(channel, rx, &n, 10), ERR_BUFFER_EMPTY);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(api_->LastError(), "Receive buffer is empty.");

  EXPECT_EQ(api_->PassThruSetProgrammingVoltage(device, 15, VOLTAGE_OFF), 0);
  // Torn down from the inside out. Disconnect takes the channel's filters and periodic messages
  // with it, so both stops must come first. Their order also fixes which log entries, 8 and 9, are
  // checked below.
  EXPECT_EQ(api_->PassThruStopPeriodicMsg(channel, periodic), 0);
  EXPECT_EQ(api_->PassThruStopMsgFilter(channel, filter), 0);
  EXPECT_EQ(api_->PassThruDisconnect(channel), 0);
  EXPECT_EQ(api_->PassThruClose(device), 0);

  // The log is read by position: open, version, connect, filter, write, periodic, read, voltage,
  // stop periodic, stop filter, disconnect, close. That makes 12 entries. Reading the last error
  // adds none, and a call added above shifts the indexes that follow it.
  std::vector<Request> got = server_->Requests();
  ASSERT_EQ(got.size(), 12u);
  // IDs start at 1 and grow by one per call.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].ID, i + 1);
  EXPECT_EQ(got[0].Op, j2534::kOpOpen);
  EXPECT_EQ(got[0].Handle, 0u);
  // The library never shows the server's handle to its caller, so it is learned here from the
  // first request that used it and compared with the later ones. The local handle was 1, which
  // falls below this range.
  const uint32_t dev_remote = got[1].Handle;
  EXPECT_GT(dev_remote, 0x1000u);
  EXPECT_LT(dev_remote, 0x2000u);
  EXPECT_EQ(got[2].Op, j2534::kOpConnect);
  EXPECT_EQ(got[2].Handle, dev_remote);
  EXPECT_EQ(got[2].Protocol, ISO15765);
  EXPECT_EQ(got[2].Flags, CAN_29BIT_ID);
  EXPECT_EQ(got[2].Rate, 500000u);
  EXPECT_EQ(got[3].Op, j2534::kOpStartMsgFilter);
  ASSERT_EQ(got[3].Messages.size(), 3u);
  EXPECT_EQ(got[3].Flags, FLOW_CONTROL_FILTER);
  EXPECT_EQ(got[3].Messages[1].Data, (std::vector<uint8_t>{0, 0, 0x07, 0xE8}));
  const uint32_t channel_remote = got[3].Handle;
  EXPECT_GT(channel_remote, 0x2000u);
  // Entry 4 is the write: both messages travel in one request, with the caller's time-out of 100.
  EXPECT_EQ(got[4].Count, 2u);
  EXPECT_EQ(got[4].Timeout, 100u);
  EXPECT_EQ(got[4].Messages[0].Data.size(), 6u);
  EXPECT_EQ(got[5].Timeout, 100000u);
  EXPECT_EQ(got[6].Count, 4u);
  EXPECT_EQ(got[7].Object, 15u);
  EXPECT_EQ(got[7].Flags, VOLTAGE_OFF);
  // The stop requests carry the ID in Object. The local IDs were 4 and 3, so either one sent as it
  // stands would fall far below these bounds.
  EXPECT_GT(got[8].Object, 0x4000u) << "periodic ID translated to the remote one";
  EXPECT_GT(got[9].Object, 0x3000u) << "filter ID translated to the remote one";
  EXPECT_LT(got[9].Object, 0x4000u);
  EXPECT_EQ(got[10].Handle, channel_remote);
  EXPECT_EQ(got[11].Handle, dev_remote);

  // After Close every handle is dead, and the next Open connects afresh with new local handles.
  EXPECT_EQ(api_->PassThruDisconnect(channel), ERR_INVALID_CHANNEL_ID);
  EXPECT_EQ(api_->LastError(), kInvalidHandle);
  EXPECT_EQ(api_->PassThruClose(device), ERR_INVALID_DEVICE_ID);
  EXPECT_EQ(api_->LastError(), kInvalidHandle);
  // Handles 1 to 4 are spent and the counter keeps running across Close, which gives 5. A stale
  // handle kept by a caller therefore cannot match the new device. The second connection shows
  // that Close gave up the first one.
  uint32_t again = 0;
  ASSERT_EQ(api_->PassThruOpen(nullptr, &again), 0);
  EXPECT_EQ(again, 5u) << "local handles are never reused";
  EXPECT_EQ(server_->Connections(), 2);
}

// Runs a table of calls that each miss a required pointer. The code, the text and an unchanged
// request count are checked together, so a refusal that came back from the server would not pass.
TEST_F(PassThruTest, NullPointersAreRefusedWithoutSending) {
  StartDefault();
  uint32_t device = 0, channel = 0;
  OpenAndConnect(device, channel);
  const size_t before = server_->Requests().size();
  // Valid arguments for the other parameters, so that the missing pointer is what gets the call
  // refused.
  PASSTHRU_MSG m = Msg(CAN, {1, 2, 3, 4});
  uint32_t n = 1, id = 0;
  char buf[80];
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    const char* text;
  } cases[] = {
      {"Open", [&] { return api_->PassThruOpen(nullptr, nullptr); },
       "Missing device output pointer."},
      {"Connect", [&] { return api_->PassThruConnect(device, CAN, 0, 500000, nullptr); },
       "Missing channel output pointer."},
      {"ReadMsgs msg", [&] { return api_->PassThruReadMsgs(channel, nullptr, &n, 0); },
       "Missing receive buffer or message count."},
      {"ReadMsgs count", [&] { return api_->PassThruReadMsgs(channel, &m, nullptr, 0); },
       "Missing receive buffer or message count."},
      {"WriteMsgs", [&] { return api_->PassThruWriteMsgs(channel, nullptr, &n, 0); },
       "Missing transmit buffer or message count."},
      {"Filter mask",
       [&] {
         // The null flow message is not the cause of the refusal: PASS_FILTER with a null one is
         // accepted in the test of wrong handles. Here it is the mask that is missing.
         return api_->PassThruStartMsgFilter(channel, PASS_FILTER, nullptr, &m, nullptr, &id);
       },
       "Missing filter buffer or filter ID pointer."},
      {"Filter id",
       [&] { return api_->PassThruStartMsgFilter(channel, PASS_FILTER, &m, &m, nullptr, nullptr); },
       "Missing filter buffer or filter ID pointer."},
      {"Periodic", [&] { return api_->PassThruStartPeriodicMsg(channel, &m, nullptr, 100); },
       "Missing periodic message or ID pointer."},
      {"ReadVersion", [&] { return api_->PassThruReadVersion(device, buf, nullptr, buf); },
       "Missing version output buffer."},
      {"GetLastError", [&] { return api_->PassThruGetLastError(nullptr); },
       "Missing error output buffer."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), ERR_NULL_PARAMETER) << c.name;
    // Read before the next call can replace the text. This holds for the GetLastError case as
    // well: its own refusal is recorded and then fetched with a valid buffer.
    EXPECT_EQ(api_->LastError(), c.text) << c.name;
  }
  EXPECT_EQ(server_->Requests().size(), before);
}

TEST_F(PassThruTest, LimitsAreCheckedBeforeAnythingIsSent) {
  StartDefault();
  uint32_t device = 0, channel = 0;
  OpenAndConnect(device, channel);
  const size_t before = server_->Requests().size();
  // As many real messages as the largest count passed below, so even a library that let the call
  // through would stay inside the array.
  std::vector<PASSTHRU_MSG> many(33, Msg(CAN, {1, 2, 3, 4}));
  constexpr char kLimits[] = "J2534 request exceeds the Movra transport limits.";

  uint32_t n = 33;
  EXPECT_EQ(api_->PassThruReadMsgs(channel, many.data(), &n, 0), ERR_EXCEEDED_LIMIT);
  EXPECT_EQ(n, 0u) << "the count is written on refusal";
  EXPECT_EQ(api_->LastError(), kLimits);
  // The count must be set again before each call, because a refusal writes 0 into it. A single
  // message leaves the time-out, one above the limit, as the reason for this refusal.
  n = 1;
  EXPECT_EQ(api_->PassThruReadMsgs(channel, many.data(), &n, 60001), ERR_EXCEEDED_LIMIT);
  n = 33;
  EXPECT_EQ(api_->PassThruWriteMsgs(channel, many.data(), &n, 0), ERR_EXCEEDED_LIMIT);
  EXPECT_EQ(n, 0u);
  // The oversized message is the second one, so checking just the first would miss it. The same
  // message then serves as the filter's pattern, which puts filter messages under the same size
  // rule.
  many[1].DataSize = 4129;
  n = 2;
  EXPECT_EQ(api_->PassThruWriteMsgs(channel, many.data(), &n, 0), ERR_INVALID_MSG);
  EXPECT_EQ(api_->LastError(), "Invalid J2534 message size.");
  uint32_t filter = 0;
  EXPECT_EQ(
      api_->PassThruStartMsgFilter(channel, PASS_FILTER, &many[0], &many[1], nullptr, &filter),
      ERR_INVALID_MSG);
  EXPECT_EQ(server_->Requests().size(), before);

  n = 1;
  // The other side of both edges: 4128 bytes and 60000 are accepted where 4129 and 60001 were
  // refused. The server's log confirms that the payload arrives at its full length.
  many[0].DataSize = 4128;
  EXPECT_EQ(api_->PassThruReadMsgs(channel, many.data(), &n, 60000), ERR_BUFFER_EMPTY);
  n = 1;
  EXPECT_EQ(api_->PassThruWriteMsgs(channel, many.data(), &n, 60000), 0);
  EXPECT_EQ(server_->Requests().back().Messages.at(0).Data.size(), 4128u);
}

// Since one counter numbers every kind of handle, a handle of the wrong kind is still a live
// number. The lookup must therefore check the kind and, for filters and periodic messages, the
// owning channel too, not just whether the number exists.
TEST_F(PassThruTest, HandlesOfTheWrongKindOrChannelAreRefused) {
  StartDefault();
  uint32_t device = 0, channel = 0, other = 0, filter = 0, periodic = 0;
  OpenAndConnect(device, channel);
  ASSERT_EQ(api_->PassThruConnect(device, CAN, 0, 500000, &other), 0);
  PASSTHRU_MSG m = Msg(CAN, {0, 0, 1, 2});
  ASSERT_EQ(api_->PassThruStartMsgFilter(channel, PASS_FILTER, &m, &m, nullptr, &filter), 0);
  ASSERT_EQ(api_->PassThruStartPeriodicMsg(channel, &m, &periodic, 100), 0);
  const size_t before = server_->Requests().size();

  EXPECT_EQ(api_->PassThruClose(channel), ERR_INVALID_DEVICE_ID);
  EXPECT_EQ(api_->PassThruDisconnect(device), ERR_INVALID_CHANNEL_ID);
  EXPECT_EQ(api_->PassThruDisconnect(0), ERR_INVALID_CHANNEL_ID);
  // The filter exists and is of the right kind, but it belongs to the first channel. Without the
  // owner check, one channel could stop another's filter.
  EXPECT_EQ(api_->PassThruStopMsgFilter(other, filter), ERR_INVALID_FILTER_ID);
  EXPECT_EQ(api_->LastError(), "Invalid or expired filter or periodic message handle.");
  EXPECT_EQ(api_->PassThruStopMsgFilter(channel, periodic), ERR_INVALID_FILTER_ID);
  EXPECT_EQ(api_->PassThruStopPeriodicMsg(channel, filter), ERR_INVALID_MSG_ID);
  uint32_t v = 0;
  // The request decides which handles fit. READ_VBATT works on a device or a channel and reports
  // anything else as a bad channel; READ_PROG_VOLTAGE refuses a channel and reports a bad device.
  EXPECT_EQ(api_->PassThruIoctl(filter, READ_VBATT, nullptr, &v), ERR_INVALID_CHANNEL_ID);
  EXPECT_EQ(api_->PassThruIoctl(channel, READ_PROG_VOLTAGE, nullptr, &v), ERR_INVALID_DEVICE_ID);
  EXPECT_EQ(server_->Requests().size(), before);

  // Disconnect takes the channel's filters and periodic messages with it.
  ASSERT_EQ(api_->PassThruDisconnect(channel), 0);
  // The channel is looked up before the filter, so the dead channel decides the code. With the
  // live but wrong channel above, the same call gave ERR_INVALID_FILTER_ID.
  EXPECT_EQ(api_->PassThruStopMsgFilter(channel, filter), ERR_INVALID_CHANNEL_ID);
  EXPECT_EQ(api_->PassThruIoctl(device, READ_VBATT, nullptr, &v), 0);
  EXPECT_EQ(v, 12600u);
}

// One loaded copy holds one device at a time. The refusal is about the device still open, and the
// second output keeps its 0.
TEST_F(PassThruTest, SecondOpenIsRefused) {
  StartDefault();
  uint32_t a = 0, b = 0;
  ASSERT_EQ(api_->PassThruOpen(nullptr, &a), 0);
  EXPECT_EQ(api_->PassThruOpen(nullptr, &b), ERR_DEVICE_IN_USE);
  EXPECT_EQ(api_->LastError(), "This process already has an open or pending J2534 device.");
  EXPECT_EQ(b, 0u);
}

TEST_F(PassThruTest, OpenWithoutServerFails) {
  // Loads the library without StartDefault, so nothing is listening yet.
  api_ = LoadCopy();
  // A starting value no successful first Open would give, which shows that a failed Open leaves
  // the output alone.
  uint32_t device = 7;
  EXPECT_EQ(api_->PassThruOpen(nullptr, &device), ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(api_->LastError(), "Movra local J2534 pipe is unavailable.");
  EXPECT_EQ(device, 7u);
  // A server that appears later is found by the next Open.
  server_ = std::make_unique<ScriptedServer>(DefaultSocket());
  // Also shows that the failed Open left nothing pending behind; otherwise this one would be
  // refused with ERR_DEVICE_IN_USE.
  EXPECT_EQ(api_->PassThruOpen(nullptr, &device), 0);
}

TEST_F(PassThruTest, LostLinkFailsThePendingCallAndTheNextOpenConnectsAnew) {
  StartDefault();
  uint32_t device = 0, channel = 0;
  OpenAndConnect(device, channel);
  // An empty result means no answer is sent, so the read stays pending in the library while other
  // calls are served as usual.
  server_->SetHandler([](const Request& q) -> std::optional<Response> {
    if (q.Op == j2534::kOpReadMsgs) return std::nullopt;  // hold it
    return ScriptedServer::Device(q);
  });
  const size_t before = server_->Requests().size();
  auto pending = std::async(std::launch::async, [&] {
    PASSTHRU_MSG rx[2];
    uint32_t n = 2;
    int32_t st = api_->PassThruReadMsgs(channel, rx, &n, 5000);
    // The error text is kept per thread, so it has to be fetched here, in the thread that made the
    // call, and handed back with the status.
    return std::make_tuple(st, n, api_->LastError());
  });
  // The request must have reached the server before the drop. Otherwise the link could fail before
  // the read was sent, and no pending call would be tested.
  ASSERT_TRUE(server_->WaitForRequests(before + 1));
  server_->Drop();
  auto [status, count, text] = pending.get();
  EXPECT_EQ(status, ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(text, kLinkLost);
  // A lost link ends the local handles too. The channel is refused as unknown, and the next Open
  // is free to connect again without a Close first.
  EXPECT_EQ(api_->PassThruDisconnect(channel), ERR_INVALID_CHANNEL_ID);
  uint32_t again = 0;
  ASSERT_EQ(api_->PassThruOpen(nullptr, &again), 0) << api_->LastError();
  EXPECT_EQ(server_->Connections(), 2);
}

TEST_F(PassThruTest, ServerGoneWhileIdleIsNoticedByOpen) {
  StartDefault();
  uint32_t device = 0;
  ASSERT_EQ(api_->PassThruOpen(nullptr, &device), 0);
  server_->Drop();
  ASSERT_TRUE(server_->WaitForRequests(1));
  // The drop is seen by the probe of the next Open, which then connects again. Bounded retry: the
  // server thread may still be closing its end.
  int32_t st = ERR_DEVICE_IN_USE;
  // At most 200 tries with 10 ms between them, about two seconds. Just the "in use" answer is
  // retried; any other result ends the loop and is judged below.
  for (int i = 0; i < 200 && st == ERR_DEVICE_IN_USE; ++i) {
    st = api_->PassThruOpen(nullptr, &device);
    if (st == ERR_DEVICE_IN_USE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(st, 0) << api_->LastError();
}

// A reply that does not fit its request is treated as a broken link, not as a failed call: the
// pending call fails, and the device handle dies with it.
TEST_F(PassThruTest, InvalidResponsesLoseTheLink) {
  struct Case {
    const char* name;
    std::function<Response(const Request&)> answer;
  } cases[] = {
      {"wrong op",
       [](const Request& q) {
         Response r = ScriptedServer::Answer(q);
         // The ID is right, so the reply finds its pending call, and the mismatched operation must
         // then be noticed.
         r.Op = j2534::kOpClose;
         return r;
       }},
      {"unknown id",
       [](const Request& q) {
         Response r = ScriptedServer::Answer(q);
         // No pending call has this ID. The waiting connect must still fail with the link and not
         // sit until some time-out.
         r.ID += 100;
         return r;
       }},
      {"message on a connect",
       [](const Request& q) {
         Response r = ScriptedServer::Answer(q);
         // Gives the connect a handle to return, so the message it has no use for is what makes
         // the reply invalid. The next case does the same with a configuration entry.
         r.Handle = 9;
         r.Messages.push_back(j2534::Message{});
         return r;
       }},
      {"configs on a connect",
       [](const Request& q) {
         Response r = ScriptedServer::Answer(q);
         r.Handle = 9;
         r.Configs.push_back(j2534::Config{1, 2});
         return r;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and a new library copy for each case, so nothing depends on what the previous
    // lost link left behind.
    server_.reset();
    api_.reset();
    StartDefault();
    uint32_t device = 0, channel = 0;
    ASSERT_EQ(api_->PassThruOpen(nullptr, &device), 0);
    auto answer = c.answer;
    // Installed after Open has succeeded and bent for connects alone, so the link is known to be
    // good up to the bad reply.
    server_->SetHandler([answer](const Request& q) -> std::optional<Response> {
      if (q.Op == j2534::kOpConnect) return answer(q);
      return ScriptedServer::Device(q);
    });
    EXPECT_EQ(api_->PassThruConnect(device, CAN, 0, 500000, &channel), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(api_->LastError(), kLinkLost);
    EXPECT_EQ(api_->PassThruClose(device), ERR_INVALID_DEVICE_ID);
  }
  // A frame too short to be a response.
  server_.reset();
  api_.reset();
  StartDefault();
  uint32_t device = 0;
  ASSERT_EQ(api_->PassThruOpen(nullptr, &device), 0);
  server_->SetHandler([this](const Request& q) -> std::optional<Response> {
    // The first four bytes hold 12, low byte first, the size of what follows: 8 bytes of ID and 4
    // of operation. Both match the request, so the missing rest of the response is the fault that
    // must be found. The empty result keeps a regular answer from following.
    std::vector<uint8_t> frame = {12, 0, 0, 0};
    for (int i = 0; i < 8; ++i) frame.push_back(static_cast<uint8_t>(q.ID >> (8 * i)));
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(q.Op >> (8 * i)));
    server_->SendRaw(frame);
    return std::nullopt;
  });
  char fw[80], dll[80], apiv[80];
  EXPECT_EQ(api_->PassThruReadVersion(device, fw, dll, apiv), ERR_DEVICE_NOT_CONNECTED);
}

// Holds eight reads at once and answers them last to first, so matching replies by order of
// arrival instead of by ID would hand callers the wrong ones.
TEST_F(PassThruTest, ConcurrentCallersGetTheirOwnResponsesInAnyOrder) {
  StartDefault();
  uint32_t device = 0, channel = 0;
  OpenAndConnect(device, channel);
  constexpr int kThreads = 8;
  server_->SetHandler([](const Request& q) -> std::optional<Response> {
    if (q.Op == j2534::kOpReadMsgs) return std::nullopt;
    return ScriptedServer::Device(q);
  });
  const size_t before = server_->Requests().size();
  std::vector<std::future<std::pair<int32_t, uint32_t>>> calls;
  for (int t = 0; t < kThreads; ++t)
    calls.push_back(std::async(std::launch::async, [&, t] {
      PASSTHRU_MSG rx[kThreads];
      // Counts run 1, 2, 3, 4 and then repeat: thread 2 asks for 3 messages, thread 5 for 2. The
      // count also comes back in every message, which ties the data to the request, and it stays
      // within the 8 places of the buffer.
      uint32_t n = static_cast<uint32_t>(t % 4 + 1);
      int32_t st = api_->PassThruReadMsgs(channel, rx, &n, 5000);
      // Each answer carries the count asked for, with the asked count in its data.
      for (uint32_t i = 0; i < n; ++i)
        if (rx[i].DataSize != 1 || rx[i].Data[0] != n) return std::make_pair(int32_t{-1}, n);
      return std::make_pair(st, n);
    }));
  // Answers start once all eight requests are in, so the calls really overlap.
  ASSERT_TRUE(server_->WaitForRequests(before + kThreads));
  // Entries before index "before" belong to the set-up and have been answered already, so the loop
  // stops there. If "before" is 2, it runs from index 9 down to 2.
  std::vector<Request> got = server_->Requests();
  // Answer in reverse order of arrival.
  for (size_t i = got.size(); i-- > before;) {
    Response r = ScriptedServer::Answer(got[i]);
    r.Count = got[i].Count;
    for (uint32_t k = 0; k < r.Count; ++k) {
      j2534::Message m;
      m.ProtocolID = ISO15765;
      m.Data = {static_cast<uint8_t>(got[i].Count)};
      r.Messages.push_back(m);
    }
    server_->Send(r);
  }
  for (int t = 0; t < kThreads; ++t) {
    auto [st, n] = calls[static_cast<size_t>(t)].get();
    EXPECT_EQ(st, 0) << t;
    EXPECT_EQ(n, static_cast<uint32_t>(t % 4 + 1)) << t;
  }
  // The link is still good.
  uint32_t v = 0;
  EXPECT_EQ(api_->PassThruIoctl(channel, READ_VBATT, nullptr, &v), 0);
}

// Fills the library's 32 places with held reads; the next call must be refused at once instead of
// queuing behind them.
TEST_F(PassThruTest, TooManyConcurrentCalls) {
  StartDefault();
  uint32_t device = 0, channel = 0;
  OpenAndConnect(device, channel);
  server_->SetHandler([](const Request& q) -> std::optional<Response> {
    if (q.Op == j2534::kOpReadMsgs) return std::nullopt;
    return ScriptedServer::Device(q);
  });
  const size_t before = server_->Requests().size();
  std::vector<std::future<int32_t>> calls;
  for (int t = 0; t < 32; ++t)
    calls.push_back(std::async(std::launch::async, [&] {
      PASSTHRU_MSG rx;
      uint32_t n = 1;
      return api_->PassThruReadMsgs(channel, &rx, &n, 5000);
    }));
  // All 32 must be pending first. With one of them still on its way, the call below could take a
  // free place and succeed.
  ASSERT_TRUE(server_->WaitForRequests(before + 32));
  uint32_t v = 0;
  EXPECT_EQ(api_->PassThruIoctl(channel, READ_VBATT, nullptr, &v), ERR_EXCEEDED_LIMIT);
  EXPECT_EQ(api_->LastError(), "Too many concurrent J2534 calls.");
  // Lets the held reads finish. Their lambdas refer to locals of this test, and the futures wait
  // for them in any case.
  for (const Request& q : server_->Requests())
    if (q.Op == j2534::kOpReadMsgs) {
      Response r = ScriptedServer::Answer(q, ERR_BUFFER_EMPTY);
      server_->Send(r);
    }
  for (auto& c : calls) EXPECT_EQ(c.get(), ERR_BUFFER_EMPTY);
}

// A filter start is answered with success after its channel has gone. The late answer must not
// register a filter under a dead channel.
TEST_F(PassThruTest, ChannelClosedDuringAPendingFilterStart) {
  StartDefault();
  uint32_t device = 0, channel = 0;
  OpenAndConnect(device, channel);
  server_->SetHandler([](const Request& q) -> std::optional<Response> {
    if (q.Op == j2534::kOpStartMsgFilter) return std::nullopt;
    return ScriptedServer::Device(q);
  });
  const size_t before = server_->Requests().size();
  auto start = std::async(std::launch::async, [&] {
    PASSTHRU_MSG m = Msg(CAN, {0, 0, 1, 2});
    uint32_t filter = 0;
    int32_t st = api_->PassThruStartMsgFilter(channel, PASS_FILTER, &m, &m, nullptr, &filter);
    return std::make_tuple(st, filter, api_->LastError());
  });
  ASSERT_TRUE(server_->WaitForRequests(before + 1));
  // Succeeds although another call on the same channel is outstanding: Disconnect does not wait
  // for it.
  ASSERT_EQ(api_->PassThruDisconnect(channel), 0);
  // The filter start was the first request after the count was taken, so it sits at index
  // "before", with the disconnect behind it.
  Response r = ScriptedServer::Answer(server_->Requests()[before]);
  // A plausible remote filter ID, in the range seen on the main path, so the closed channel is the
  // one reason for the call to fail.
  r.Handle = 0x3999;
  server_->Send(r);
  auto [st, filter, text] = start.get();
  EXPECT_EQ(st, ERR_INVALID_CHANNEL_ID);
  EXPECT_EQ(filter, 0u);
  EXPECT_EQ(text, "The J2534 channel was closed during the outstanding call.");
  // The link itself survives.
  EXPECT_EQ(api_->PassThruSetProgrammingVoltage(device, 12, 5000), 0);
}

TEST_F(PassThruTest, RemoteTextsKeepTheirCharacters) {
  StartDefault();
  uint32_t device = 0, channel = 0;
  OpenAndConnect(device, channel);
  server_->SetHandler([](const Request& q) -> std::optional<Response> {
    Response r = ScriptedServer::Answer(q, ERR_FAILED);
    // 13 characters but 27 bytes in UTF-8, so a conversion to a narrower character set or a cut
    // inside a character would show in the comparison.
    r.Error = "J2534 主机进程已退出";
    return r;
  });
  uint32_t v;
  EXPECT_EQ(api_->PassThruIoctl(channel, READ_VBATT, nullptr, &v), ERR_FAILED);
  EXPECT_EQ(api_->LastError(), "J2534 主机进程已退出");
  // Another thread's text is its own.
  std::string other = "?";
  std::thread([&] {
    // Both starting values are non-empty, so the empty result proves that the call wrote a
    // terminated empty text for a thread with no failure of its own. Joining before the check
    // makes the result visible here.
    char text[80] = "x";
    api_->PassThruGetLastError(text);
    other = text;
  }).join();
  EXPECT_EQ(other, "");
}

TEST_F(PassThruTest, MappingLibraryUsesItsOwnSocketOnly) {
  // Only the default socket is served: the mapping copy must not fall back to it.
  server_ = std::make_unique<ScriptedServer>(DefaultSocket());
  // The 16 lower-case hex digits in the file name become the end of the socket name: this copy
  // looks for "Movra.J2534.0404.0123456789abcdef".
  auto mapping = LoadCopy("Movra-0123456789abcdef.so");
  ASSERT_NE(mapping, nullptr);
  uint32_t device = 0;
  EXPECT_EQ(mapping->PassThruOpen(nullptr, &device), ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(server_->Connections(), 0);

  ScriptedServer own((run_dir() / "Movra.J2534.0404.0123456789abcdef").string());
  // The same loaded copy is used again, so its earlier failure must not have been remembered.
  EXPECT_EQ(mapping->PassThruOpen(nullptr, &device), 0);
  EXPECT_EQ(own.Connections(), 1);

  // Upper-case digits make an ordinary name: the default socket.
  auto upper = LoadCopy("Movra-0123456789ABCDEF.so");
  ASSERT_NE(upper, nullptr);
  EXPECT_EQ(upper->PassThruOpen(nullptr, &device), 0);
  EXPECT_EQ(server_->Connections(), 1);
}

TEST_F(PassThruTest, LongPathsKeepTheMappingSocket) {
  // A mapping library deep in a long folder still talks to its own mapping's socket, never to
  // the default one.
  std::filesystem::path deep = lib_dir();
  // Six folders of 60 characters, each with a separator, add 366 characters, enough for the check
  // below whatever the starting folder is.
  for (int i = 0; i < 6; ++i) deep /= std::string(60, static_cast<char>('a' + i));
  std::filesystem::create_directories(deep);
  ASSERT_GT(deep.string().size(), 300u);
  std::filesystem::copy_file(MOVRA_PASSTHRU_LIBRARY, deep / "Movra-00000000000000bb.so");
  auto mapping = Api::Load(deep / "Movra-00000000000000bb.so");
  ASSERT_NE(mapping, nullptr);

  // A run folder too long for a socket address is reached through its descriptor.
  std::filesystem::path run = root() / std::string(100, 'r');
  // A Unix socket address on Linux has room for 108 bytes. This folder's name and
  // "/Movra.J2534.0404" already take 117, before the path leading to it.
  std::filesystem::create_directories(run);
  // Set after the library was loaded, so the run folder has to be read when Open is called, not at
  // load time.
  setenv("MOVRA_RUN_DIR", run.c_str(), 1);
  // The descriptor just names the folder. Through "/proc/self/fd/" it gives the test's servers a
  // short path to the same place, since they face the same length limit.
  const int folder = open(run.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const std::string via = "/proc/self/fd/" + std::to_string(folder) + "/";
  {
    // The inner block ends both servers before the descriptor is closed, because their paths lead
    // through it.
    ScriptedServer primary(via + "Movra.J2534.0404");
    ScriptedServer own(via + "Movra.J2534.0404.00000000000000bb");
    uint32_t device = 0;
    EXPECT_EQ(mapping->PassThruOpen(nullptr, &device), 0) << mapping->LastError();
    EXPECT_EQ(own.Connections(), 1);
    EXPECT_EQ(primary.Connections(), 0);
    EXPECT_EQ(mapping->PassThruClose(device), 0);
  }
  close(folder);
}

TEST_F(PassThruTest, TwoCopiesInOneProcessKeepSeparateState) {
  ScriptedServer primary_server(DefaultSocket());
  ScriptedServer mapping_server((run_dir() / "Movra.J2534.0404.00000000000000aa").string());
  auto primary = LoadCopy("Movra.so");
  auto mapping = LoadCopy("Movra-00000000000000aa.so");
  ASSERT_NE(primary, nullptr);
  ASSERT_NE(mapping, nullptr);
  // Different addresses prove that the loader mapped two copies. Were they one, the checks of
  // separate state below would mean nothing.
  ASSERT_NE(reinterpret_cast<void*>(primary->PassThruOpen),
            reinterpret_cast<void*>(mapping->PassThruOpen));

  uint32_t d1 = 0, d2 = 0, c1 = 0, c2 = 0;
  ASSERT_EQ(primary->PassThruOpen(nullptr, &d1), 0);
  ASSERT_EQ(mapping->PassThruOpen(nullptr, &d2), 0) << "one device per copy, not per process";
  // Both devices get 1: each copy has its own handle counter as well as its own open device.
  EXPECT_EQ(d1, 1u);
  EXPECT_EQ(d2, 1u);
  // The different rates show which copy's request reached which server.
  ASSERT_EQ(primary->PassThruConnect(d1, CAN, 0, 500000, &c1), 0);
  ASSERT_EQ(mapping->PassThruConnect(d2, CAN, 0, 250000, &c2), 0);
  EXPECT_EQ(primary_server.Requests().back().Rate, 500000u);
  EXPECT_EQ(mapping_server.Requests().back().Rate, 250000u);

  ASSERT_EQ(primary->PassThruClose(d1), 0);
  uint32_t v = 0;
  EXPECT_EQ(primary->PassThruIoctl(c1, READ_VBATT, nullptr, &v), ERR_INVALID_CHANNEL_ID);
  EXPECT_EQ(mapping->PassThruIoctl(c2, READ_VBATT, nullptr, &v), 0)
      << "closing one copy leaves the other's handles alive";
  // Each copy answers GetLastError from its own per-thread text.
  EXPECT_EQ(primary->LastError(), kInvalidHandle);
  EXPECT_EQ(mapping->LastError(), "");
}

// A server running as another user must not be talked to. Needs root to make one.
TEST_F(PassThruTest, ServerOfAnotherUserIsRefused) {
  // Taking on another user's identity below needs root, so without it the test is skipped, not
  // failed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  api_ = LoadCopy();
  // The child uses this pipe to report that it is listening.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const std::string path = DefaultSocket();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on every path, so it never runs the test framework's remaining
  // work. Codes 2 to 5 mean its set-up failed, 1 that it received data, 0 that it did not.
  if (child == 0) {
    // Bind as root, listen as nobody: the socket's peer credentials are the listener's.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
    // The group goes first: once the user ID is no longer root, the process may not change its
    // group.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    if (listen(fd, 4) != 0) _exit(4);
    char byte = 1;
    // Sent after listen. If the library tried earlier, the connection would fail with the very
    // error the test expects, and the credential check would never be reached.
    if (write(ready[1], &byte, 1) != 1) _exit(5);
    int conn = accept(fd, nullptr, nullptr);
    char buf[64];
    // Blocks until the library sends something or closes the connection; closing it without data
    // gives 0 and so the good exit code.
    ssize_t n = conn >= 0 ? read(conn, buf, sizeof buf) : -1;
    _exit(n > 0 ? 1 : 0);  // 1: the library sent something
  }
  // Without this the parent would hold a write end itself, and a child that died early would leave
  // the read below waiting for ever instead of returning 0.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  uint32_t device = 0;
  EXPECT_EQ(api_->PassThruOpen(nullptr, &device), ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(api_->LastError(), "Movra local J2534 pipe is unavailable.");
  int wstatus = 0;
  // Open reports the same error as for a missing server, so the child's exit code is what shows
  // that no data was sent. Waiting also reaps the child.
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  EXPECT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "the library sent a request to a foreign server";
}

}  // namespace
}  // namespace movra::passthru::testing
