// Operations and IOCTLs through the real host, checked in its answers and in what the simulated
// vendor library was handed (its inspection log).
#include "tests/j2534host/host_fixture.h"

namespace movra::j2534host_test {
namespace {

// Drives a real host process through Session, which copies a vendor library into a workspace,
// starts the host on it and opens a device. A test must see Ready() return true before it uses the
// device handle. The request builders fill in the fields of one operation, and Call sends the
// result and returns the response. Checks then look at the response, at the library's log, or at
// both. Handles in responses are the host's own and differ from the vendor's handles in the log,
// so vendor IDs are compared only with other log entries. In kFrame the first four bytes are the
// CAN ID, 0x7E0, and the other three are data.
const std::vector<uint8_t> kFrame = {0x00, 0x00, 0x07, 0xE0, 0x02, 0x10, 0x01};

// A host with an open device. The vendor's device ID is in the log's first Open line.
class Session {
 public:
  // Setup can stop early without reporting anything: if the host does not start, sends no start-up
  // response or refuses Open, device_ stays 0 and Ready() is false. That is why tests assert
  // Ready() first. An empty library path selects the simulator that belongs to the build.
  Session(const HostBuild& build, std::vector<std::string> extra_flags = {},
          const std::string& script = "", const fs::path& library = {}) {
    lib_ = ws_.Copy(library.empty() ? build.sim : library);
    std::vector<std::string> flags{"-dll", lib_.string()};
    flags.insert(flags.end(), extra_flags.begin(), extra_flags.end());
    host_ = std::make_unique<Host>(build, ws_, flags, script);
    // The start-up response has to be taken off the stream before the first request, or it would
    // stand ahead of the answer to Open.
    if (!host_->Started() || !host_->Next()) return;
    Response open = host_->Call(Op(j2534::kOpOpen));
    if (open.Status == 0) device_ = open.Handle;
  }
  ~Session() {
    // A test may already have called Finish to look at the exit status, in which case this is a
    // second call on the same Host.
    if (host_) host_->Finish();
  }

  bool Ready() const { return device_ != 0; }
  Host& host() { return *host_; }
  const Workspace& ws() const { return ws_; }
  uint32_t device() const { return device_; }
  Response Call(const Request& r) { return host_->Call(r); }
  // The check is not fatal, so a failed Connect is reported and its handle still returned. A
  // caller that cannot go on with 0 has to test for it, as the channel limit test does.
  uint32_t Channel(uint32_t protocol = CAN, uint32_t baud = 500000) {
    Response r = Call(Connect(device_, protocol, baud));
    EXPECT_EQ(r.Status, 0u) << r.Error;
    return r.Handle;
  }
  // The log line of the last Ioctl with this ID.
  json LastIoctl(uint32_t id) const {
    // Every match overwrites the one before, so the newest call wins. If no Ioctl with this ID was
    // logged, the result is a null value.
    json last;
    for (const json& line : ws_.Calls("Ioctl"))
      if (line["ioctl"] == id) last = line;
    return last;
  }

 private:
  // Members are destroyed in reverse order, so the host goes before the workspace that holds its
  // library and log.
  Workspace ws_;
  fs::path lib_;
  std::unique_ptr<Host> host_;
  uint32_t device_ = 0;
};

// Also builds GET_CONFIG requests through id; the values in configs are then placeholders for the
// vendor's answers. Object makes a difference when configs is empty, where it decides between an
// empty list and a null pointer.
Request SetConfig(uint32_t channel, std::vector<j2534::Config> configs, uint32_t object = 0,
                  uint32_t id = SET_CONFIG) {
  Request r = Ioctl(channel, id);
  r.Configs = std::move(configs);
  r.Object = object;
  return r;
}

Request Write(uint32_t channel, std::vector<j2534::Message> messages, uint32_t timeout = 100) {
  Request r = Op(j2534::kOpWriteMsgs, channel);
  // The count must be taken before the move on the next line, which leaves messages without a
  // dependable size.
  r.Count = static_cast<uint32_t>(messages.size());
  r.Messages = std::move(messages);
  r.Timeout = timeout;
  return r;
}

Request Read(uint32_t channel, uint32_t count, uint32_t timeout = 0) {
  Request r = Op(j2534::kOpReadMsgs, channel);
  r.Count = count;
  r.Timeout = timeout;
  return r;
}

// The first message is the mask and the second the pattern. With every mask bit set, a frame
// passes only if its first four bytes are exactly 00 00 07 E8, the CAN ID 0x7E8.
Request Filter(uint32_t channel) {
  Request r = Op(j2534::kOpStartMsgFilter, channel);
  r.Flags = PASS_FILTER;
  r.Messages = {Msg(CAN, {0xFF, 0xFF, 0xFF, 0xFF}), Msg(CAN, {0x00, 0x00, 0x07, 0xE8})};
  return r;
}

// Serves filters and periodic messages alike; object is the handle that the matching start
// operation returned.
Request Stop(uint32_t op, uint32_t channel, uint32_t object) {
  Request r = Op(op, channel);
  r.Object = object;
  return r;
}

// The 32-bit build joins only where I386Build can supply one, so a machine without it still runs
// these tests on x64.
std::vector<HostBuild> Builds() {
  std::vector<HostBuild> builds{X64Build()};
  if (auto i386 = I386Build()) builds.push_back(*i386);
  return builds;
}

TEST(HostOperations, SessionOnBothBuilds) {
  for (const HostBuild& build : Builds()) {
    SCOPED_TRACE(build.name);
    // Each build gets a fresh session and log, which is why index 0 below is this build's first
    // call.
    Session s(build);
    ASSERT_TRUE(s.Ready());
    const uint32_t vendor_device = s.ws().Calls("Open")[0]["device"];
    EXPECT_NE(s.device(), vendor_device) << "the caller sees a virtual handle";
    EXPECT_TRUE(s.ws().Calls("Open")[0]["name"].is_null()) << "no device name: a null pointer";

    Response version = s.Call(Op(j2534::kOpReadVersion, s.device()));
    EXPECT_EQ(version.Status, 0u);
    EXPECT_EQ(version.Firmware, "PTSIM-FW 1.2.3");
    EXPECT_EQ(version.DLL, "PTSIM-DLL 4.5.6");
    EXPECT_EQ(version.API, "04.04");

    const uint32_t channel = s.Channel();
    EXPECT_NE(channel, s.ws().Calls("Connect")[0]["channel"]);
    ASSERT_EQ(s.Call(SetConfig(channel, {{LOOPBACK, 1}})).Status, 0u);
    // The values sent differ from those expected: LOOPBACK goes out as 0 and must return as the 1
    // set just before, and DATA_RATE as the 500000 given to Connect. An echo of the request would
    // fail.
    Response config = s.Call(SetConfig(channel, {{LOOPBACK, 0}, {DATA_RATE, 0}}, 0, GET_CONFIG));
    EXPECT_EQ(config.Status, 0u);
    EXPECT_EQ(config.Configs, (std::vector<j2534::Config>{{LOOPBACK, 1}, {DATA_RATE, 500000}}));

    // No filter yet: only the loopback copies come back, not the ECU's answers.
    Response written = s.Call(Write(channel, {Msg(CAN, kFrame), Msg(CAN, kFrame)}));
    EXPECT_EQ(written.Status, 0u) << written.Error;
    EXPECT_EQ(written.Count, 2u);

    // Two loopback copies are there; asking for three times out and still carries both.
    Response read = s.Call(Read(channel, 3, 20));
    EXPECT_EQ(read.Status, static_cast<uint32_t>(ERR_TIMEOUT));
    EXPECT_EQ(read.Count, 2u);
    ASSERT_EQ(read.Messages.size(), 2u);
    EXPECT_EQ(read.Messages[0].Data, kFrame);
    // Masked because RxStatus is a set of flags; TX_MSG_TYPE marks a copy of a sent message.
    EXPECT_EQ(read.Messages[0].RxStatus & TX_MSG_TYPE, TX_MSG_TYPE);
    EXPECT_EQ(read.Error, "ptsim: fewer messages than requested");
    Response filter = s.Call(Filter(channel));
    EXPECT_EQ(filter.Status, 0u) << filter.Error;

    Request periodic = Op(j2534::kOpStartPeriodicMsg, channel);
    periodic.Messages = {Msg(CAN, kFrame)};
    // For a periodic message this field carries the interval between sends, here 1000 ms.
    periodic.Timeout = 1000;
    Response started = s.Call(periodic);
    EXPECT_EQ(started.Status, 0u) << started.Error;
    EXPECT_EQ(s.Call(Stop(j2534::kOpStopPeriodicMsg, channel, started.Handle)).Status, 0u);
    EXPECT_EQ(s.Call(Stop(j2534::kOpStopMsgFilter, channel, filter.Handle)).Status, 0u);
    // Both IDs come from the vendor's log. They match only if the host turned its own filter
    // handle back into the vendor's ID.
    EXPECT_EQ(s.ws().Calls("StopMsgFilter")[0]["filter"],
              s.ws().Calls("StartMsgFilter")[0]["filter"]);

    Request voltage = Op(j2534::kOpSetProgrammingVoltage, s.device());
    // Object carries the pin number and Flags the voltage in millivolts: 12,000 mV on pin 12. The
    // battery reading below uses the same unit, so 12600 means 12.6 V.
    voltage.Object = 12;
    voltage.Flags = 12000;
    EXPECT_EQ(s.Call(voltage).Status, 0u);
    Response vbatt = s.Call(Ioctl(s.device(), READ_VBATT));
    EXPECT_EQ(vbatt.Status, 0u);
    EXPECT_EQ(vbatt.Value, 12600u);

    EXPECT_EQ(s.Call(Op(j2534::kOpDisconnect, channel)).Status, 0u);
    EXPECT_EQ(s.Call(Op(j2534::kOpReadMsgs, channel)).Status,
              static_cast<uint32_t>(ERR_INVALID_CHANNEL_ID));
    EXPECT_EQ(s.Call(Op(j2534::kOpClose, s.device())).Status, 0u);
    // Finishing here rather than in the destructor gives an exit status to check, and the log is
    // read once the host is done.
    auto status = s.host().Finish();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->Success());
    // Every vendor call came from one thread.
    std::set<uint64_t> threads;
    for (const json& line : s.ws().Lines())
      if (line["op"] != "load" && line["op"] != "unload")
        threads.insert(line["tid"].get<uint64_t>());
    EXPECT_EQ(threads.size(), 1u);
  }
}

// The host's own refusals: status, text, and no vendor call.
TEST(HostOperations, RefusalsOfTheHost) {
  Session s(X64Build());
  ASSERT_TRUE(s.Ready());
  const uint32_t channel = s.Channel();
  // The filter below belongs to this second channel. Stopping it through the first one shows that
  // a handle is valid only on the channel that created it.
  const uint32_t other = s.Channel();
  const uint32_t filter = s.Call(Filter(other)).Handle;
  ASSERT_NE(filter, 0u);
  // Taken after all setup, so any later growth of the log must come from one of the refused
  // requests.
  const size_t vendor_calls = s.ws().Lines().size();
  const struct {
    Request request;
    uint32_t status;
    std::string error;
  } cases[] = {
      {Op(j2534::kOpOpen), ERR_DEVICE_IN_USE, "设备已打开"},
      {Op(j2534::kOpReadVersion, channel), ERR_INVALID_DEVICE_ID, "DeviceID 无效"},
      {Op(j2534::kOpDisconnect, s.device()), ERR_INVALID_CHANNEL_ID, "ChannelID 无效"},
      {Stop(j2534::kOpStopMsgFilter, channel, filter), ERR_INVALID_FILTER_ID,
       "过滤器或周期消息 ID 无效"},
      {Stop(j2534::kOpStopPeriodicMsg, channel, filter), ERR_INVALID_MSG_ID,
       "过滤器或周期消息 ID 无效"},
      {Ioctl(channel, READ_VBATT), ERR_INVALID_DEVICE_ID, "读取电压需要有效的 DeviceID"},
      {Ioctl(s.device(), GET_CONFIG), ERR_INVALID_CHANNEL_ID, "IOCTL 需要有效的 ChannelID"},
      {Ioctl(s.device(), CLEAR_RX_BUFFER), ERR_INVALID_CHANNEL_ID, "IOCTL 需要有效的 ChannelID"},
      {Ioctl(12345, 0x9000), ERR_INVALID_CHANNEL_ID, "IOCTL 需要有效的 DeviceID 或 ChannelID"},
  };
  // The cases share one session, which works because a refusal leaves the device, both channels
  // and the filter as they were.
  for (const auto& c : cases) {
    Response r = s.Call(c.request);
    EXPECT_EQ(r.Status, c.status) << c.error;
    EXPECT_EQ(r.Error, c.error);
  }
  EXPECT_EQ(s.ws().Lines().size(), vendor_calls) << "none reached the vendor";
}

TEST(HostOperations, OpenCloseAndHandles) {
  Session s(X64Build());
  ASSERT_TRUE(s.Ready());
  const uint32_t first = s.device();
  const uint32_t channel = s.Channel();
  ASSERT_EQ(s.Call(Op(j2534::kOpClose, first)).Status, 0u);
  // Without a device only Open is served.
  Response closed = s.Call(Op(j2534::kOpReadVersion, first));
  EXPECT_EQ(closed.Status, static_cast<uint32_t>(ERR_INVALID_DEVICE_ID));
  EXPECT_EQ(closed.Error, "设备已关闭，请重新调用 PassThruOpen");
  Response again = s.Call(Op(j2534::kOpOpen));
  ASSERT_EQ(again.Status, 0u);
  // The counter goes on (modulo the wrap that skips 0).
  EXPECT_GT(static_cast<uint32_t>(again.Handle - channel), 0u);
  // Unsigned subtraction keeps the distance right across the wrap. Normally the next handle is 1
  // further on; from 0xFFFFFFFF it is 1, because 0 is skipped, and the distance is 2. Hence the
  // bound of 3.
  EXPECT_LT(static_cast<uint32_t>(again.Handle - channel), 3u);
  // Asked after the new Open on purpose: with no device open, the answer would be
  // ERR_INVALID_DEVICE_ID and would say nothing about the channel.
  EXPECT_EQ(s.Call(Op(j2534::kOpReadMsgs, channel)).Status,
            static_cast<uint32_t>(ERR_INVALID_CHANNEL_ID))
      << "the old device's channels are gone";
}

TEST(HostOperations, ChannelLimitIsTheHosts) {
  Session s(X64Build());
  ASSERT_TRUE(s.Ready());
  for (int i = 0; i < 32; ++i) ASSERT_NE(s.Channel(), 0u) << i;
  // Connect is sent directly, since Channel() would count the expected refusal as a test failure.
  Response r = s.Call(Connect(s.device(), CAN, 500000));
  EXPECT_EQ(r.Status, static_cast<uint32_t>(ERR_EXCEEDED_LIMIT));
  EXPECT_EQ(r.Error, "通道数量超出上限");
  // The vendor saw 32 calls, so the 33rd was turned down before it reached the library.
  EXPECT_EQ(s.ws().Calls("Connect").size(), 32u);
}

TEST(HostOperations, ReadAndWriteCounts) {
  {
    Session s(X64Build());
    ASSERT_TRUE(s.Ready());
    const uint32_t channel = s.Channel();
    Response r = s.Call(Read(channel, 0));
    EXPECT_EQ(r.Status, 0u);
    EXPECT_EQ(s.ws().Calls("ReadMsgs")[0]["requested"], 0);
    EXPECT_EQ(s.ws().Calls("ReadMsgs")[0]["msgs_ptr"], true) << "a one-element buffer";
  }
  const struct {
    std::string script;
    // A function rather than a finished request, because the channel handle exists only once the
    // case's own session has connected.
    Request (*request)(uint32_t channel);
    std::string error;
  } cases[] = {
      {"fault ReadMsgs oversize", [](uint32_t ch) { return Read(ch, 0); },
       "厂商驱动返回的读消息数量超出缓冲区"},
      {"fault WriteMsgs oversize", [](uint32_t ch) { return Write(ch, {Msg(CAN, kFrame)}); },
       "厂商驱动返回的写消息数量超出输入数量"},
      {"fault ReadMsgs datasize 5000", [](uint32_t ch) { return Read(ch, 1, 10); },
       "厂商驱动返回的 DataSize 超出缓冲区"},
  };
  for (const auto& c : cases) {
    Session s(X64Build(), {}, c.script);
    ASSERT_TRUE(s.Ready());
    const uint32_t channel = s.Channel();
    // Loopback makes the write below leave a frame to be read, as no filter is set that would let
    // other traffic in.
    ASSERT_EQ(s.Call(SetConfig(channel, {{LOOPBACK, 1}})).Status, 0u);
    // The WriteMsgs fault already strikes this preparing write, so that case expects ERR_FAILED
    // here and again from the request under test.
    ASSERT_EQ(s.Call(Write(channel, {Msg(CAN, kFrame)})).Status,
              c.script.find("WriteMsgs") != std::string::npos ? ERR_FAILED : 0u);
    Response r = s.Call(c.request(channel));
    EXPECT_EQ(r.Status, static_cast<uint32_t>(ERR_FAILED)) << c.script;
    EXPECT_EQ(r.Error, c.error);
    // Nothing is passed on once the vendor's numbers are impossible. A DataSize of 5000, for
    // example, exceeds the 4128 data bytes of a PASSTHRU_MSG.
    EXPECT_TRUE(r.Messages.empty());
  }
}

TEST(HostOperations, FiltersAndPeriodicTables) {
  Session s(X64Build());
  ASSERT_TRUE(s.Ready());
  const uint32_t channel = s.Channel();
  const uint32_t filter = s.Call(Filter(channel)).Handle;
  // This clears the filters at the vendor, so the host has to forget its own handles too.
  // Otherwise the Stop below would send an ID that no longer exists.
  ASSERT_EQ(s.Call(Ioctl(channel, CLEAR_MSG_FILTERS)).Status, 0u);
  const size_t stops = s.ws().Calls("StopMsgFilter").size();
  Response r = s.Call(Stop(j2534::kOpStopMsgFilter, channel, filter));
  EXPECT_EQ(r.Status, static_cast<uint32_t>(ERR_INVALID_FILTER_ID));
  EXPECT_EQ(s.ws().Calls("StopMsgFilter").size(), stops) << "no vendor call";
  // A new filter gets a new handle, never an old one again.
  const uint32_t again = s.Call(Filter(channel)).Handle;
  ASSERT_NE(again, 0u);
  EXPECT_NE(again, filter);
}

TEST(HostOperations, VendorStatusesAndTexts) {
  // Byte E9 followed by a space is not valid UTF-8 and becomes U+FFFD (EF BF BD), while the second
  // text is valid and stays as it is. A missing text stays empty, and status 77, which has no name
  // here, is handed through unchanged.
  const struct {
    std::string script;
    uint32_t status;
    std::string error;
  } cases[] = {
      {"fault Connect status 7 text caf\\xe9 au lait", ERR_FAILED, "caf\xEF\xBF\xBD au lait"},
      {"fault Connect status 7 text \\xe6\\x8e\\xa5\\xe5\\x8f\\xa3", ERR_FAILED, "接口"},
      {"fault Connect status 3", ERR_INVALID_PROTOCOL_ID, ""},
      {"fault Connect status 77 text odd", 77, "odd"},
  };
  for (const HostBuild& build : Builds()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(build.name);
      Session s(build, {}, c.script);
      ASSERT_TRUE(s.Ready());
      Response r = s.Call(Connect(s.device(), CAN, 500000));
      EXPECT_EQ(r.Status, c.status) << c.script;
      EXPECT_EQ(r.Error, c.error) << c.script;
      // A failed Connect must not hand out a handle.
      EXPECT_EQ(r.Handle, 0u);
    }
  }
}

TEST(HostOperations, DeviceNotConnectedForgetsTheDevice) {
  Session s(X64Build(), {}, "fault ReadMsgs status 8 text unplugged");
  ASSERT_TRUE(s.Ready());
  const uint32_t channel = s.Channel();
  Response r = s.Call(Read(channel, 1));
  EXPECT_EQ(r.Status, static_cast<uint32_t>(ERR_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(r.Error, "unplugged");
  // The fault is still in force, so a read that reached the vendor would say "unplugged" again.
  // The different status and text show that the host answered by itself.
  Response next = s.Call(Read(channel, 1));
  EXPECT_EQ(next.Status, static_cast<uint32_t>(ERR_INVALID_DEVICE_ID));
  EXPECT_EQ(next.Error, "设备已关闭，请重新调用 PassThruOpen");
  EXPECT_EQ(s.Call(Op(j2534::kOpOpen)).Status, 0u) << "a new Open is allowed";
  // The host closes an open device when its input ends, so the Close calls can be counted only
  // after this.
  auto status = s.host().Finish();
  ASSERT_TRUE(status);
  EXPECT_EQ(s.ws().Calls("Close").size(), 1u) << "only the new device is closed at the end";
}

TEST(HostOperations, DeviceNameAndOptionalExport) {
  {
    Session s(X64Build(), {"-device-name", "PTSIM 设备"}, "device-name PTSIM 设备");
    ASSERT_TRUE(s.Ready());
    EXPECT_EQ(LoggedBytes(s.ws().Calls("Open")[0]["name"]), "PTSIM 设备");
  }
  // This library lacks one export, yet the host starts and opens the device. The gap shows only
  // when the function is asked for.
  Session s(X64Build(), {}, "", passthru_sim::Files().without_set_programming_voltage);
  ASSERT_TRUE(s.Ready());
  Request voltage = Op(j2534::kOpSetProgrammingVoltage, s.device());
  voltage.Object = 12;
  voltage.Flags = 12000;
  Response r = s.Call(voltage);
  EXPECT_EQ(r.Status, static_cast<uint32_t>(ERR_NOT_SUPPORTED));
  EXPECT_EQ(r.Error, "厂商驱动未提供此功能");
}

// The counted arrays as the vendor found them, per build and layout.
TEST(HostIoctl, ArrayLayouts) {
  struct Layout {
    std::string layout;
    int offset;
  };
  // The compact flag changes the layout on x64 only; both i386 rows expect the same values with
  // and without it.
  std::vector<std::tuple<HostBuild, std::vector<std::string>, Layout>> cases = {
      {X64Build(), {}, {"natural", 16}},
      {X64Build(), {"-compact-ioctl-arrays"}, {"packed", 12}},
  };
  if (auto i386 = I386Build()) {
    cases.push_back({*i386, {}, {"i386", 8}});
    cases.push_back({*i386, {"-compact-ioctl-arrays"}, {"i386", 8}});
  }
  for (const auto& [build, flags, want] : cases) {
    SCOPED_TRACE(build.name + " " + want.layout);
    Session s(build, flags);
    ASSERT_TRUE(s.Ready());
    const uint32_t channel = s.Channel();
    ASSERT_EQ(s.Call(SetConfig(channel, {{LOOPBACK, 1}})).Status, 0u);
    json input = s.LastIoctl(SET_CONFIG)["input"];
    EXPECT_EQ(input["layout"], want.layout);
    EXPECT_EQ(input["pointer_offset"], want.offset);
    EXPECT_EQ(input["count"], 1);
    // LOOPBACK is parameter 3, so the pair is logged as [3,1].
    EXPECT_EQ(s.LastIoctl(SET_CONFIG)["configs"], json::parse("[[3,1]]"));

    // No pairs: Object 1 passes a pointer to an empty list, Object 0 a null pointer.
    ASSERT_EQ(s.Call(SetConfig(channel, {}, 1)).Status, 0u);
    EXPECT_EQ(s.LastIoctl(SET_CONFIG)["input"]["pointer_null"], false);
    EXPECT_EQ(s.LastIoctl(SET_CONFIG)["input"]["count"], 0);
    ASSERT_EQ(s.Call(SetConfig(channel, {}, 0)).Status, 0u);
    EXPECT_EQ(s.LastIoctl(SET_CONFIG)["input"]["pointer_null"], true);

    // Byte arrays: FIVE_BAUD_INIT in and out.
    const uint32_t kline = s.Channel(ISO9141, 10400);
    Request init = Ioctl(kline, FIVE_BAUD_INIT);
    init.Messages = {Msg(0, {0x33})};
    // Object is the room for the answer in bytes; the two key bytes 08 08 fill it exactly.
    init.Object = 2;
    Response keys = s.Call(init);
    EXPECT_EQ(keys.Status, 0u) << keys.Error;
    ASSERT_EQ(keys.Messages.size(), 1u);
    EXPECT_EQ(keys.Messages[0], Msg(0, {0x08, 0x08}));
    EXPECT_EQ(s.LastIoctl(FIVE_BAUD_INIT)["input"]["pointer_offset"], want.offset);
    EXPECT_EQ(s.LastIoctl(FIVE_BAUD_INIT)["output"]["layout"], want.layout);
    EXPECT_EQ(s.LastIoctl(FIVE_BAUD_INIT)["bytes"], "33");
  }
}

TEST(HostIoctl, BrokenVendorArrays) {
  const struct {
    std::string script;
    bool five_baud;
    std::string error;
  } cases[] = {
      {"fault Ioctl ioctl 1 repoint", false, "厂商驱动返回无效的配置数组"},
      {"fault Ioctl ioctl 1 oversize", false, "厂商驱动返回无效的配置数组"},
      {"fault Ioctl ioctl 4 oversize", true, "厂商驱动返回无效的 FIVE_BAUD_INIT 字节数组"},
      {"fault Ioctl ioctl 4 repoint", true, "厂商驱动返回无效的 FIVE_BAUD_INIT 字节数组"},
  };
  // Both array layouts are covered, because the host has to check what the vendor left behind in
  // either one.
  for (const bool compact : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.script + (compact ? " compact" : ""));
      Session s(
          X64Build(),
          compact ? std::vector<std::string>{"-compact-ioctl-arrays"} : std::vector<std::string>{},
          c.script);
      ASSERT_TRUE(s.Ready());
      Request r;
      if (c.five_baud) {
        r = Ioctl(s.Channel(ISO9141, 10400), FIVE_BAUD_INIT);
        r.Messages = {Msg(0, {0x33})};
        r.Object = 2;
      } else {
        // GET_CONFIG is used because its array is read back after the call, which is where a
        // damaged pointer or count matters.
        r = SetConfig(s.Channel(), {{LOOPBACK, 0}}, 0, GET_CONFIG);
      }
      Response got = s.Call(r);
      EXPECT_EQ(got.Status, static_cast<uint32_t>(ERR_FAILED));
      EXPECT_EQ(got.Error, c.error);
      EXPECT_TRUE(got.Messages.empty());
      EXPECT_TRUE(got.Configs.empty());
    }
  }
}

TEST(HostIoctl, OtherIoctls) {
  Session s(X64Build());
  ASSERT_TRUE(s.Ready());
  const uint32_t channel = s.Channel(ISO14230, 10400);

  // A DiCE text query returns the whole 80-byte buffer: the text, its NUL, then the spaces.
  Response text = s.Call(Ioctl(s.device(), DICE_IOCTL_TEXT_QUERY_1));
  EXPECT_EQ(text.Status, 0u);
  ASSERT_EQ(text.Messages.size(), 1u);
  // Starts as 80 spaces. The 15 characters of text fill indexes 0 to 14, the NUL goes to index 15
  // and 64 spaces remain.
  std::vector<uint8_t> want(80, ' ');
  const std::string dice = "PTSIM DiCE 0001";
  std::copy(dice.begin(), dice.end(), want.begin());
  want[dice.size()] = 0;
  EXPECT_EQ(text.Messages[0].Data, want);

  // Device-specific words.
  Request arg = Ioctl(channel, DICE_IOCTL_ARG_TEST_FIRST);
  arg.Flags = 0x100;
  Response word = s.Call(arg);
  EXPECT_EQ(word.Status, 0u);
  // The simulator adds the low byte of the IOCTL ID to the argument, so the sum shows that both
  // reached it.
  EXPECT_EQ(word.Value, 0x100u + (DICE_IOCTL_ARG_TEST_FIRST & 0xFF));
  Request led = Ioctl(s.device(), DICE_IOCTL_LED_CONTROL);
  // Three different values, so that a swapped order would show in the logged words.
  led.Flags = 1, led.Protocol = 2, led.Rate = 3;
  EXPECT_EQ(s.Call(led).Status, 0u);
  EXPECT_EQ(s.LastIoctl(DICE_IOCTL_LED_CONTROL)["words"], json::parse("[1,2,3]"));
  Request xon = Ioctl(channel, DICE_IOCTL_XON_XOFF_FILTER);
  xon.Messages.assign(6, Msg(ISO14230, {0x11}));
  EXPECT_EQ(s.Call(xon).Status, 0u);

  // An ID outside every list goes to the vendor with null pointers; its status comes back.
  Response unknown = s.Call(Ioctl(s.device(), 0x9000));
  EXPECT_EQ(unknown.Status, static_cast<uint32_t>(ERR_INVALID_IOCTL_ID));
  EXPECT_EQ(s.LastIoctl(0x9000)["input_ptr"], false);
  EXPECT_EQ(s.LastIoctl(0x9000)["output_ptr"], false);
  // Even for an ID the host does not know, its device handle is replaced by the vendor's.
  EXPECT_EQ(s.LastIoctl(0x9000)["handle"], s.ws().Calls("Open")[0]["device"]);

  // FAST_INIT with an answer wanted.
  Request fast = Ioctl(channel, FAST_INIT);
  fast.Messages = {Msg(ISO14230, {0xC1, 0x33, 0xF1, 0x81})};
  fast.Object = 1;
  Response answer = s.Call(fast);
  EXPECT_EQ(answer.Status, 0u) << answer.Error;
  ASSERT_EQ(answer.Messages.size(), 1u);
  // C1 is the positive answer to service 81 (0x81 + 0x40). The low bits of the format byte 83 give
  // the length: three data bytes, C1 E9 8F.
  EXPECT_EQ(answer.Messages[0].Data, (std::vector<uint8_t>{0x83, 0xF1, 0x10, 0xC1, 0xE9, 0x8F}));
}

}  // namespace
}  // namespace movra::j2534host_test
