// The simulator loaded into this process: bus, filters, blocking reads, periodic messages,
// IOCTL layouts, faults that return, the inspection log, and the loading variants.
#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "j2534/passthru_api.h"
#include "sim.h"
#include "tests/support/passthru_sim/seed.h"
#include "tests/support/slack.h"

namespace movra::passthru_sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A private copy of a simulator build, loaded with its own script and log (each copy is a
// separate library instance that reads its environment while loading).
class Library {
 public:
  // `script_file`: the text of a PTSIM_SCRIPT file, read before the PTSIM_FAULTS `script`.
  Library(const fs::path& build, const std::string& script, const std::string& script_file = "") {
    // Any failure here just returns and leaves `handle_` null, which Loaded() reports; the
    // destructor copes with a half-built object.
    char tmpl[] = "/tmp/movra-ptsim-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    // The loader recognises a file it already has open and would hand back the same instance, with
    // its load-time settings. A fresh copy per object forces a new load.
    const fs::path copy = dir_ / "vendor.so";
    fs::copy_file(build, copy);
    log_ = dir_ / "calls.jsonl";
    ::setenv("PTSIM_LOG", log_.c_str(), 1);
    ::setenv("PTSIM_FAULTS", script.c_str(), 1);
    if (!script_file.empty()) {
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before the library reads it.
      std::ofstream(dir_ / "script.txt") << script_file;
      ::setenv("PTSIM_SCRIPT", (dir_ / "script.txt").c_str(), 1);
    }
    // The variables must be set before this call and can be removed right after it, since the
    // library reads them while loading. They belong to the whole process, so two objects must not
    // be built at the same time. RTLD_LOCAL keeps one copy's symbols from serving another.
    handle_ = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ::unsetenv("PTSIM_LOG");
    ::unsetenv("PTSIM_FAULTS");
    ::unsetenv("PTSIM_SCRIPT");
    if (handle_ == nullptr) return;
// Each entry of the function list becomes a lookup of the symbol with the member's own name. A
// function the build does not export leaves its member null, which the variant tests rely on.
#define X(position, name, type) name = reinterpret_cast<type>(::dlsym(handle_, #name));
    PASSTHRU_FUNCTIONS(X)
#undef X
  }
  ~Library() {
    // Unloading comes before the directory is removed, because the library may still write to its
    // log while it unloads.
    if (handle_ != nullptr) ::dlclose(handle_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Only PassThruOpen is required, so a build that lacks some other function still counts as
  // loaded.
  bool Loaded() const { return handle_ != nullptr && PassThruOpen != nullptr; }

  // Reads the file afresh on every call, so the result is a snapshot and later calls into the
  // library do not show up in it.
  std::vector<json> Log() const {
    std::vector<json> lines;
    std::ifstream in(log_);
    std::string line;
    while (lines.size() < 100000 && std::getline(in, line)) lines.push_back(json::parse(line));
    return lines;
  }
  // The last logged line of op.
  json Last(const std::string& op) const {
    auto lines = Log();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if ((*it)["op"] == op) return *it;
    // A null value, which no expectation on a field will match.
    return json();
  }
  std::string LastError() const {
    // Zeroed first, so a library that writes nothing yields an empty string and not stray bytes.
    char text[PASSTHRU_TEXT_SIZE] = {};
    PassThruGetLastError(text);
    return text;
  }

// The same list declares the members, all null until the constructor has looked them up, because
// it can return before that.
#define X(position, name, type) type name = nullptr;
  PASSTHRU_FUNCTIONS(X)
#undef X

 private:
  fs::path dir_, log_;
  void* handle_ = nullptr;
};

// Builds a message with all other fields zero. `data` carries the address bytes too, as Id() makes
// them, and must fit the message's Data array, since its size is not checked here.
PASSTHRU_MSG Message(uint32_t protocol, std::vector<uint8_t> data, uint32_t tx_flags = 0) {
  PASSTHRU_MSG msg{};
  msg.ProtocolID = protocol;
  msg.TxFlags = tx_flags;
  msg.DataSize = static_cast<uint32_t>(data.size());
  std::copy(data.begin(), data.end(), msg.Data);
  return msg;
}

// Puts the 32-bit ID in front, highest byte first, then the payload: Id(0x7E0, {0x09, 0x02}) gives
// 00 00 07 E0 09 02.
std::vector<uint8_t> Id(uint32_t id, const std::vector<uint8_t>& payload = {}) {
  std::vector<uint8_t> out;
  out.reserve(4 + payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(id >> shift));
  for (uint8_t b : payload) out.push_back(b);
  return out;
}

std::vector<uint8_t> Data(const PASSTHRU_MSG& msg) {
  // The size is capped at the array's length, so a message that claims more than it can hold is
  // not read past its end.
  return {msg.Data, msg.Data + std::min<uint32_t>(msg.DataSize, PASSTHRU_MSG_DATA_SIZE)};
}

// An open device with one channel.
class SimTest : public ::testing::Test {
 protected:
  // ASSERT macros return from the function they stand in and need it to be void, which is why this
  // helper uses them while Connect, which returns an ID, uses EXPECT.
  void Open(const std::string& script = "") {
    lib_ = std::make_unique<Library>(Files().x64, script);
    ASSERT_TRUE(lib_->Loaded());
    ASSERT_EQ(lib_->PassThruOpen(nullptr, &device_), STATUS_NOERROR);
  }
  // On failure the returned channel is 0, after a recorded expectation that carries the library's
  // own error text.
  uint32_t Connect(uint32_t protocol, uint32_t baud = 500000, uint32_t flags = 0) {
    uint32_t channel = 0;
    EXPECT_EQ(lib_->PassThruConnect(device_, protocol, flags, baud, &channel), STATUS_NOERROR)
        << lib_->LastError();
    return channel;
  }
  // The all-ones mask makes the filter match exactly one ID, `rx`. `tx` is the address that may be
  // written to once the filter stands, so each ECU address a test uses needs its own call.
  uint32_t FlowControl(uint32_t channel, uint32_t rx = 0x7E8, uint32_t tx = 0x7E0) {
    PASSTHRU_MSG mask = Message(ISO15765, Id(0xFFFFFFFF)), pattern = Message(ISO15765, Id(rx)),
                 flow = Message(ISO15765, Id(tx));
    uint32_t filter = 0;
    EXPECT_EQ(
        lib_->PassThruStartMsgFilter(channel, FLOW_CONTROL_FILTER, &mask, &pattern, &flow, &filter),
        STATUS_NOERROR);
    return filter;
  }
  // The message is taken by value because the API wants a pointer it may write through. The status
  // is returned and not checked, as several tests expect a refusal.
  int32_t Write(uint32_t channel, PASSTHRU_MSG msg) {
    uint32_t count = 1;
    return lib_->PassThruWriteMsgs(channel, &msg, &count, 100);
  }
  // Reads up to `want` messages within timeout.
  std::vector<PASSTHRU_MSG> Read(uint32_t channel, uint32_t want, uint32_t timeout,
                                 int32_t* status = nullptr) {
    std::vector<PASSTHRU_MSG> msgs(std::max<uint32_t>(want, 1));
    // The count goes in as the number wanted and comes out as the number received.
    uint32_t count = want;
    const int32_t st = lib_->PassThruReadMsgs(channel, msgs.data(), &count, timeout);
    if (status) *status = st;
    // Capped at `want`, so a count inflated by a fault does not add invented messages. A test that
    // needs to see the raw count has to call PassThruReadMsgs itself.
    msgs.resize(std::min<uint32_t>(count, want));
    return msgs;
  }
  void SetConfig(uint32_t channel, uint32_t parameter, uint32_t value) {
    SCONFIG config{parameter, value};
    SCONFIG_LIST list{1, &config};
    ASSERT_EQ(lib_->PassThruIoctl(channel, SET_CONFIG, &list, nullptr), STATUS_NOERROR);
  }

  std::unique_ptr<Library> lib_;
  uint32_t device_ = 0;
};

TEST_F(SimTest, DeviceAndChannelsCheckTheirParameters) {
  Open();
  // The upper 16 bits mark the kind of ID. Channels and periodic messages are checked against
  // their own base in the same way.
  EXPECT_EQ(device_ & 0xFFFF0000, kDeviceIdBase) << "vendor IDs are not the caller's numbers";
  uint32_t again = 0;
  EXPECT_EQ(lib_->PassThruOpen(nullptr, &again), ERR_DEVICE_IN_USE);
  // The refused rows each break one thing: an unknown protocol, a K-line flag on CAN, an odd CAN
  // rate, and 10400 baud on J1850PWM, although J1850VPW accepts that rate.
  const struct {
    uint32_t protocol, flags, baud;
    int32_t want;
  } cases[] = {
      {ISO15765, 0, 500000, STATUS_NOERROR},
      {CAN, CAN_29BIT_ID, 250000, STATUS_NOERROR},
      {ISO9141, ISO9141_NO_CHECKSUM, 10400, STATUS_NOERROR},
      {J1850VPW, 0, 10400, STATUS_NOERROR},
      {SW_CAN_PS, 0, 33333, STATUS_NOERROR},
      {0x77, 0, 500000, ERR_INVALID_PROTOCOL_ID},
      {CAN, ISO9141_NO_CHECKSUM, 500000, ERR_INVALID_FLAGS},
      {CAN, 0, 123456, ERR_INVALID_BAUDRATE},
      {J1850PWM, 0, 10400, ERR_INVALID_BAUDRATE},
  };
  for (const auto& c : cases) {
    uint32_t channel = 0;
    EXPECT_EQ(lib_->PassThruConnect(device_, c.protocol, c.flags, c.baud, &channel), c.want)
        << c.protocol << " " << c.baud;
    if (c.want == STATUS_NOERROR) {
      EXPECT_EQ(channel & 0xFFFF0000, kChannelIdBase);
    }
  }
  uint32_t channel = 0;
  EXPECT_EQ(lib_->PassThruConnect(device_ + 1, CAN, 0, 500000, &channel), ERR_INVALID_DEVICE_ID);
  EXPECT_EQ(lib_->PassThruConnect(device_, CAN, 0, 500000, nullptr), ERR_NULL_PARAMETER);
  EXPECT_EQ(lib_->PassThruDisconnect(12345), ERR_INVALID_CHANNEL_ID);
  // The channels opened above are still connected here; closing the device does not require
  // disconnecting them first.
  ASSERT_EQ(lib_->PassThruClose(device_), STATUS_NOERROR);
  EXPECT_EQ(lib_->PassThruClose(device_), ERR_INVALID_DEVICE_ID);
  uint32_t reopened = 0;
  // The cast is needed because the API takes a non-const name. With no device-name knob set, any
  // name opens the device.
  ASSERT_EQ(lib_->PassThruOpen(const_cast<char*>("any"), &reopened), STATUS_NOERROR);
  EXPECT_NE(reopened, device_) << "a new Open gets a new vendor ID";
}

TEST_F(SimTest, IsoTpEcuAnswersThroughFlowControlFilters) {
  Open();
  const uint32_t channel = Connect(ISO15765);
  // The same request is sent before and after the filter is set, so the filter is the only thing
  // that can explain the change from refusal to success.
  EXPECT_EQ(Write(channel, Message(ISO15765, Id(0x7E0, {0x09, 0x02}))), ERR_NO_FLOW_CONTROL);
  FlowControl(channel);
  ASSERT_EQ(Write(channel, Message(ISO15765, Id(0x7E0, {0x09, 0x02}))), STATUS_NOERROR);
  auto msgs = Read(channel, 2, 1000);
  // The answer is 3 bytes of header and 17 of VIN. These 20 bytes exceed the 7 that fit a single
  // ISO-TP frame, so a start indication holding only the ID comes ahead of the full message.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].RxStatus, START_OF_MESSAGE) << "a long answer is announced first";
  EXPECT_EQ(Data(msgs[0]), Id(0x7E8));
  std::vector<uint8_t> vin = Id(0x7E8, {0x49, 0x02, 0x01});
  for (char c : std::string("1PTSIM0000000001X")) vin.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(Data(msgs[1]), vin);
  EXPECT_GE(msgs[1].Timestamp, msgs[0].Timestamp);

  // An unknown service gets a negative answer; the functional address is answered too.
  ASSERT_EQ(Write(channel, Message(ISO15765, Id(0x7E0, {0x31, 0x01}))), STATUS_NOERROR);
  msgs = Read(channel, 1, 1000);
  ASSERT_EQ(msgs.size(), 1u);
  // 0x7F marks a negative response, 0x31 repeats the service asked for and 0x11 means that the
  // service is not supported.
  EXPECT_EQ(Data(msgs[0]), Id(0x7E8, {0x7F, 0x31, 0x11}));
  // The second filter expects the same sender but allows writing to 0x7DF; the first one only
  // covers 0x7E0.
  FlowControl(channel, 0x7E8, 0x7DF);
  ASSERT_EQ(Write(channel, Message(ISO15765, Id(0x7DF, {0x01, 0x0D}))), STATUS_NOERROR);
  msgs = Read(channel, 1, 1000);
  ASSERT_EQ(msgs.size(), 1u);
  // 0x41 is the request's 0x01 plus 0x40, 0x0D repeats the parameter, and 0x32 is a speed of 50
  // km/h.
  EXPECT_EQ(Data(msgs[0]), Id(0x7E8, {0x41, 0x0D, 0x32}));

  // The echo ECU returns any payload, a long one whole.
  FlowControl(channel, 0x7E9, 0x7E1);
  std::vector<uint8_t> payload(300);
  // The cast wraps at 256, so payload[256] is 0 again. The pattern still shows lost or shifted
  // bytes.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(Write(channel, Message(ISO15765, Id(0x7E1, payload))), STATUS_NOERROR);
  msgs = Read(channel, 2, 1000);
  ASSERT_EQ(msgs.size(), 2u);
  // Message 0 is again the start indication; the 300 bytes arrive in one piece as message 1.
  EXPECT_EQ(Data(msgs[1]), Id(0x7E9, payload));
}

TEST_F(SimTest, RawCanFramesPassOrBlockByFilter) {
  Open();
  const uint32_t channel = Connect(CAN);
  // On a raw CAN channel the test has to write the ISO-TP length byte itself: 0x02 announces the
  // two bytes 01 0C, and zeros pad the frame to eight.
  const PASSTHRU_MSG request = Message(CAN, Id(0x7E0, {0x02, 0x01, 0x0C, 0, 0, 0, 0, 0}));
  ASSERT_EQ(Write(channel, request), STATUS_NOERROR);
  int32_t status = 0;
  EXPECT_TRUE(Read(channel, 1, 0, &status).empty()) << "no filter: nothing is received";
  EXPECT_EQ(status, ERR_BUFFER_EMPTY);

  PASSTHRU_MSG mask = Message(CAN, Id(0xFFFFFFFF)), pattern = Message(CAN, Id(0x7E8));
  uint32_t pass = 0, block = 0;
  ASSERT_EQ(lib_->PassThruStartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, &pass),
            STATUS_NOERROR);
  ASSERT_EQ(Write(channel, request), STATUS_NOERROR);
  auto msgs = Read(channel, 1, 1000);
  ASSERT_EQ(msgs.size(), 1u);
  // The length byte 0x04 covers 41 0C 1A F8. 0x1AF8 is 6904, in quarter turns per minute, so 1726
  // rpm. The answer is not padded to eight bytes.
  EXPECT_EQ(Data(msgs[0]), Id(0x7E8, {0x04, 0x41, 0x0C, 0x1A, 0xF8})) << "a single frame";

  // The block filter uses the very mask and pattern of the pass filter, which stays active, so the
  // answer matches both and the test shows which one counts.
  ASSERT_EQ(lib_->PassThruStartMsgFilter(channel, BLOCK_FILTER, &mask, &pattern, nullptr, &block),
            STATUS_NOERROR);
  ASSERT_EQ(Write(channel, request), STATUS_NOERROR);
  EXPECT_TRUE(Read(channel, 1, 0).empty()) << "a block filter wins";
  ASSERT_EQ(lib_->PassThruStopMsgFilter(channel, block), STATUS_NOERROR);
  EXPECT_EQ(lib_->PassThruStopMsgFilter(channel, block), ERR_INVALID_FILTER_ID);

  PASSTHRU_MSG flow = Message(CAN, Id(0x7E0));
  uint32_t unused = 0;
  // Flow control belongs to ISO 15765 channels, so a raw CAN channel refuses the filter type. The
  // next call uses a valid type but passes a flow message, which a pass filter must not have.
  EXPECT_EQ(
      lib_->PassThruStartMsgFilter(channel, FLOW_CONTROL_FILTER, &mask, &pattern, &flow, &unused),
      ERR_NOT_SUPPORTED);
  EXPECT_EQ(lib_->PassThruStartMsgFilter(channel, PASS_FILTER, &mask, &pattern, &flow, &unused),
            ERR_INVALID_MSG);
  EXPECT_EQ(Write(channel, Message(ISO15765, Id(0x7E0))), ERR_MSG_PROTOCOL_ID);
  // A CAN message holds at most 4 ID bytes and 8 data bytes, so 13 is one too many.
  EXPECT_EQ(Write(channel, Message(CAN, std::vector<uint8_t>(13))), ERR_INVALID_MSG);
}

TEST_F(SimTest, LoopbackEchoesWhatWasSent) {
  Open();
  const uint32_t channel = Connect(CAN);
  // Loopback is off unless set; the filter test above gets back only the answer and never its own
  // request.
  SetConfig(channel, LOOPBACK, 1);
  const PASSTHRU_MSG sent = Message(CAN, Id(0x123, {1, 2, 3}));
  ASSERT_EQ(Write(channel, sent), STATUS_NOERROR);
  auto msgs = Read(channel, 1, 1000);
  ASSERT_EQ(msgs.size(), 1u) << "loopback skips the filters";
  // TX_MSG_TYPE lets a host tell its own echoed frame from one received off the bus.
  EXPECT_EQ(msgs[0].RxStatus, TX_MSG_TYPE);
  EXPECT_EQ(Data(msgs[0]), Data(sent));
}

// ReadMsgs waits up to its time-out for all it asked for and returns what it has.
TEST_F(SimTest, ReadMsgsBlocksAndReturnsPartialResults) {
  // The delay makes the answer arrive while the read is already waiting, not before it starts.
  Open("ecu-delay 30");
  const uint32_t channel = Connect(ISO15765);
  FlowControl(channel);
  ASSERT_EQ(Write(channel, Message(ISO15765, Id(0x7E0, {0x09, 0x02}))), STATUS_NOERROR);
  const auto started = std::chrono::steady_clock::now();
  int32_t status = 0;
  // Asks for three although the VIN answer makes only two messages, so the read has to use up its
  // full 300 ms before it returns.
  auto msgs = Read(channel, 3, 300, &status);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(status, ERR_TIMEOUT);
  EXPECT_EQ(msgs.size(), 2u) << "both messages of the answer, one short of the three asked";
  // 20 ms below the time-out, to allow for coarse timers.
  EXPECT_GE(waited, 280ms);

  // A read that has everything returns at once; a read with time-out 0 never waits.
  ASSERT_EQ(Write(channel, Message(ISO15765, Id(0x7E0, {0x3E, 0x00}))), STATUS_NOERROR);
  msgs = Read(channel, 1, 5000, &status);
  EXPECT_EQ(status, STATUS_NOERROR);
  ASSERT_EQ(msgs.size(), 1u);
  // 0x7E is the request's 0x3E plus 0x40, a positive answer.
  EXPECT_EQ(Data(msgs[0]), Id(0x7E8, {0x7E, 0x00}));
  const auto polled = std::chrono::steady_clock::now();
  EXPECT_TRUE(Read(channel, 1, 0, &status).empty());
  EXPECT_EQ(status, ERR_BUFFER_EMPTY);
  EXPECT_LT(std::chrono::steady_clock::now() - polled, testtime::Slack(25ms));
}

// A reader blocked on another thread wakes when its channel goes away.
TEST_F(SimTest, DisconnectWakesABlockedReader) {
  Open();
  const uint32_t channel = Connect(CAN);
  int32_t status = 0;
  // `status` is written on the reader's thread and looked at only after join, so it needs no lock.
  std::thread reader([&] { Read(channel, 1, 10000, &status); });
  // Gives the reader time to get into its blocking call; its 10-second time-out would make a
  // missed wake-up show as a different status.
  std::this_thread::sleep_for(30ms);
  ASSERT_EQ(lib_->PassThruDisconnect(channel), STATUS_NOERROR);
  reader.join();
  EXPECT_EQ(status, ERR_INVALID_CHANNEL_ID);
}

TEST_F(SimTest, PeriodicMessagesRunUntilStopped) {
  Open();
  const uint32_t channel = Connect(ISO15765);
  FlowControl(channel);
  PASSTHRU_MSG tester = Message(ISO15765, Id(0x7E0, {0x3E, 0x00}));
  uint32_t periodic = 0;
  // 4 ms is refused and 10 ms accepted below, so the interval has a lower limit between them.
  EXPECT_EQ(lib_->PassThruStartPeriodicMsg(channel, &tester, &periodic, 4),
            ERR_INVALID_TIME_INTERVAL);
  // One ISO-TP frame carries 7 payload bytes after its length byte, so 8 is the smallest payload
  // that does not fit.
  PASSTHRU_MSG long_one = Message(ISO15765, Id(0x7E0, std::vector<uint8_t>(8)));
  EXPECT_EQ(lib_->PassThruStartPeriodicMsg(channel, &long_one, &periodic, 10), ERR_INVALID_MSG)
      << "a periodic message fits one frame";
  ASSERT_EQ(lib_->PassThruStartPeriodicMsg(channel, &tester, &periodic, 10), STATUS_NOERROR);
  EXPECT_EQ(periodic & 0xFFFF0000, kPeriodicIdBase);
  auto msgs = Read(channel, 3, 2000);
  EXPECT_EQ(msgs.size(), 3u) << "the ECU answers every tester present";
  ASSERT_EQ(lib_->PassThruStopPeriodicMsg(channel, periodic), STATUS_NOERROR);
  EXPECT_EQ(lib_->PassThruStopPeriodicMsg(channel, periodic), ERR_INVALID_MSG_ID);
  // Answers to messages sent just before the stop may still be on their way. They are given time
  // to arrive and are then cleared, so the 50 ms read, five intervals long, would see only
  // messages sent after the stop.
  std::this_thread::sleep_for(30ms);
  ASSERT_EQ(lib_->PassThruIoctl(channel, CLEAR_RX_BUFFER, nullptr, nullptr), STATUS_NOERROR);
  EXPECT_TRUE(Read(channel, 1, 50).empty()) << "nothing after the stop";
}

// The array layouts a host builds: natural (count, padding, pointer at 8, elements at 16) and
// packed (pointer at 4, elements at 12), each in one buffer.
TEST_F(SimTest, IoctlArraysAreReadInTheCallersLayout) {
  Open();
  const uint32_t channel = Connect(ISO15765);
  for (const bool packed : {false, true}) {
    // Sized for the larger of the two layouts; the packed one leaves the last four bytes unused.
    alignas(8) uint8_t buffer[16 + 2 * sizeof(SCONFIG)] = {};
    const size_t elements = packed ? 12 : 16;
    const uint32_t count = 2;
    const uintptr_t pointer = reinterpret_cast<uintptr_t>(buffer + elements);
    std::memcpy(buffer, &count, 4);
    // Copied with memcpy because in the packed layout the pointer sits at offset 4, where an
    // eight-byte access would be misaligned.
    std::memcpy(buffer + (packed ? 4 : 8), &pointer, 8);
    SCONFIG configs[2] = {{DATA_RATE, 0}, {ISO15765_BS, 0}};
    std::memcpy(buffer + elements, configs, sizeof configs);
    ASSERT_EQ(lib_->PassThruIoctl(channel, GET_CONFIG, buffer, nullptr), STATUS_NOERROR);
    // The library writes the values into the caller's own elements, so they are copied back out
    // before the check.
    std::memcpy(configs, buffer + elements, sizeof configs);
    EXPECT_EQ(configs[0].Value, 500000u);
    const json input = lib_->Last("Ioctl")["input"];
    EXPECT_EQ(input["layout"], packed ? "packed" : "natural");
    // This is how far the pointed-to elements lie from the start of the structure, 12 or 16, and
    // not the position of the pointer field itself.
    EXPECT_EQ(input["pointer_offset"], elements);
    EXPECT_EQ(input["count"], 2);
    // Two hex digits for each byte of the list structure without its elements: 24 characters
    // packed, 32 natural.
    EXPECT_EQ(input["raw"].get<std::string>().size(), (packed ? 12u : 16u) * 2);
    // DATA_RATE is parameter 1 and ISO15765_BS is parameter 30; the log pairs each with the value
    // returned.
    EXPECT_EQ(lib_->Last("Ioctl")["configs"], json::parse("[[1,500000],[30,0]]"));
  }
  // An empty list without a pointer is fine in either layout.
  uint8_t empty[12] = {};
  EXPECT_EQ(lib_->PassThruIoctl(channel, SET_CONFIG, empty, nullptr), STATUS_NOERROR);
  EXPECT_EQ(lib_->Last("Ioctl")["input"]["layout"], "empty");

  SCONFIG bad{LOOPBACK, 2};
  SCONFIG_LIST list{1, &bad};
  // Loopback is a switch, so 2 is refused for its value, while the next case is refused for its
  // parameter.
  EXPECT_EQ(lib_->PassThruIoctl(channel, SET_CONFIG, &list, nullptr), ERR_INVALID_IOCTL_VALUE);
  SCONFIG unknown{P1_MAX, 0};
  list.ConfigPtr = &unknown;
  EXPECT_EQ(lib_->PassThruIoctl(channel, GET_CONFIG, &list, nullptr), ERR_NOT_SUPPORTED)
      << "an ISO 15765 channel has no P1_MAX";
  // A device ID is valid elsewhere but does not name a channel, and the configuration belongs to a
  // channel.
  EXPECT_EQ(lib_->PassThruIoctl(device_, GET_CONFIG, &list, nullptr), ERR_INVALID_CHANNEL_ID);
}

TEST_F(SimTest, LayoutKnobRefusesTheOtherLayout) {
  Open("layout natural");
  const uint32_t channel = Connect(CAN);
  // Read as natural, this buffer would give a pointer made of bytes 8 to 15: the upper half of the
  // real address followed by the parameter number. Refusing it is what keeps such a value from
  // being used.
  alignas(8) uint8_t packed[12 + sizeof(SCONFIG)] = {};
  const uint32_t count = 1;
  const uintptr_t pointer = reinterpret_cast<uintptr_t>(packed + 12);
  const SCONFIG config{DATA_RATE, 0};
  std::memcpy(packed, &count, 4);
  std::memcpy(packed + 4, &pointer, 8);
  std::memcpy(packed + 12, &config, sizeof config);
  EXPECT_EQ(lib_->PassThruIoctl(channel, GET_CONFIG, packed, nullptr), ERR_INVALID_IOCTL_VALUE);
  SCONFIG value{DATA_RATE, 0};
  SCONFIG_LIST natural{1, &value};
  // The natural form still works, so the refusal above comes from the layout and not from the
  // request.
  EXPECT_EQ(lib_->PassThruIoctl(channel, GET_CONFIG, &natural, nullptr), STATUS_NOERROR);
}

TEST_F(SimTest, IoctlsAnswerPlausibly) {
  Open();
  const uint32_t can = Connect(CAN);
  const uint32_t kline = Connect(ISO14230, 10400);
  uint32_t value = 0;
  ASSERT_EQ(lib_->PassThruIoctl(device_, READ_VBATT, nullptr, &value), STATUS_NOERROR);
  // Voltages are in millivolts, so this is 12.6 V.
  EXPECT_EQ(value, 12600u);
  EXPECT_EQ(lib_->PassThruIoctl(device_, READ_VBATT, nullptr, nullptr), ERR_NULL_PARAMETER);
  ASSERT_EQ(lib_->PassThruSetProgrammingVoltage(device_, 12, 18000), STATUS_NOERROR);
  // The voltage was set through the device ID and is read here through a channel ID, so both lead
  // to the same device.
  ASSERT_EQ(lib_->PassThruIoctl(can, READ_PROG_VOLTAGE, nullptr, &value), STATUS_NOERROR);
  EXPECT_EQ(value, 18000u);
  // Pin 7 is refused for the pin and 25000 mV on pin 12 for the voltage; grounding pin 15 is
  // accepted.
  EXPECT_EQ(lib_->PassThruSetProgrammingVoltage(device_, 7, 18000), ERR_PIN_INVALID);
  EXPECT_EQ(lib_->PassThruSetProgrammingVoltage(device_, 12, 25000), ERR_EXCEEDED_LIMIT);
  EXPECT_EQ(lib_->PassThruSetProgrammingVoltage(device_, 15, SHORT_TO_GROUND), STATUS_NOERROR);

  uint8_t address = 0x33, keys[2] = {};
  // NumOfBytes of `out` goes in as the room available and comes back as the number of key bytes
  // delivered.
  SBYTE_ARRAY in{1, &address}, out{2, keys};
  ASSERT_EQ(lib_->PassThruIoctl(kline, FIVE_BAUD_INIT, &in, &out), STATUS_NOERROR);
  EXPECT_EQ(out.NumOfBytes, 2u);
  EXPECT_EQ(keys[0], 0x08);
  // Five-baud initialisation exists only on K-line protocols, so the CAN channel refuses the same
  // arguments.
  EXPECT_EQ(lib_->PassThruIoctl(can, FIVE_BAUD_INIT, &in, &out), ERR_NOT_SUPPORTED);
  PASSTHRU_MSG start = Message(ISO14230, {0xC1, 0x33, 0xF1, 0x81}), answer{};
  ASSERT_EQ(lib_->PassThruIoctl(kline, FAST_INIT, &start, &answer), STATUS_NOERROR);
  // In the answer 0x83 announces three data bytes, 0xF1 is the tester and 0x10 the ECU. 0xC1 is
  // the request's service 0x81 plus 0x40, and E9 8F are the key bytes. No checksum follows.
  EXPECT_EQ(Data(answer), (std::vector<uint8_t>{0x83, 0xF1, 0x10, 0xC1, 0xE9, 0x8F}));

  // Device-specific IOCTLs: a recognisable result word, and a text that leaves the rest of the
  // caller's buffer alone.
  ASSERT_EQ(lib_->PassThruIoctl(device_, DICE_IOCTL_TEST_FIRST + 2, nullptr, &value),
            STATUS_NOERROR);
  // The low half counts from 1, so the first test IOCTL plus 2 ends in 3.
  EXPECT_EQ(value, 0xD1CE0003u);
  uint32_t argument = 100;
  ASSERT_EQ(lib_->PassThruIoctl(can, DICE_IOCTL_ARG_TEST_FIRST, &argument, &value), STATUS_NOERROR);
  EXPECT_EQ(value, 109u);
  char text[DICE_IOCTL_TEXT_SIZE];
  // Filling with spaces makes untouched bytes visible: the text takes 15 characters and a
  // terminator, and byte 79 must still be a space.
  std::memset(text, ' ', sizeof text);
  ASSERT_EQ(lib_->PassThruIoctl(device_, DICE_IOCTL_TEXT_QUERY_1, nullptr, text), STATUS_NOERROR);
  EXPECT_STREQ(text, "PTSIM DiCE 0001");
  EXPECT_EQ(text[79], ' ');
  uint32_t led[3] = {1, 2, 3};
  EXPECT_EQ(lib_->PassThruIoctl(device_, DICE_IOCTL_LED_CONTROL, led, nullptr), STATUS_NOERROR);
  EXPECT_EQ(lib_->Last("Ioctl")["words"], json::parse("[1,2,3]"));
  PASSTHRU_MSG six[6] = {};
  EXPECT_EQ(lib_->PassThruIoctl(can, DICE_IOCTL_XON_XOFF_FILTER, six, nullptr), STATUS_NOERROR);
  EXPECT_EQ(lib_->PassThruIoctl(device_, 0x9000, nullptr, nullptr), ERR_INVALID_IOCTL_ID);
  // READ_VBATT works on the device, so an unknown ID is reported as a bad device; GET_CONFIG
  // reports a bad channel instead.
  EXPECT_EQ(lib_->PassThruIoctl(12345, READ_VBATT, nullptr, &value), ERR_INVALID_DEVICE_ID);

  // CLEAR_MSG_FILTERS forgets the filters.
  PASSTHRU_MSG mask = Message(CAN, Id(0xFFFFFFFF)), pattern = Message(CAN, Id(0x7E8));
  uint32_t filter = 0;
  ASSERT_EQ(lib_->PassThruStartMsgFilter(can, PASS_FILTER, &mask, &pattern, nullptr, &filter),
            STATUS_NOERROR);
  ASSERT_EQ(lib_->PassThruIoctl(can, CLEAR_MSG_FILTERS, nullptr, nullptr), STATUS_NOERROR);
  // Stopping a filter that has been cleared fails like stopping one twice, which shows that its ID
  // is gone.
  EXPECT_EQ(lib_->PassThruStopMsgFilter(can, filter), ERR_INVALID_FILTER_ID);

  char firmware[80], dll[80], api[80];
  ASSERT_EQ(lib_->PassThruReadVersion(device_, firmware, dll, api), STATUS_NOERROR);
  EXPECT_STREQ(api, "04.04");
}

// Faults that return: an imposed status with a raw last-error text, a lost device, oversized
// counts and broken structures, counted per call.
TEST_F(SimTest, FaultsChangeWhatCallsReturn) {
  // Semicolons separate the rules, and each counts the calls of its own function: "from 2" spares
  // the first call and "times 1" ends after one. The Ioctl rules pick out GET_CONFIG by 1 and
  // FIVE_BAUD_INIT by 4. The doubled backslashes leave the escapes for the simulator to decode.
  Open(
      "fault Connect from 2 times 1 status 7 text Caf\\xe9 d\\xe9faut;"
      "fault ReadMsgs from 2 oversize;"
      "fault ReadMsgs from 2 datasize 5000;"
      "fault Ioctl ioctl 1 repoint;"
      "fault Ioctl ioctl 4 oversize;"
      "fault Disconnect status 8");
  const uint32_t channel = Connect(CAN);
  uint32_t second = 0;
  EXPECT_EQ(lib_->PassThruConnect(device_, CAN, 0, 500000, &second), ERR_FAILED);
  char raw[PASSTHRU_TEXT_SIZE] = {};
  ASSERT_EQ(lib_->PassThruGetLastError(raw), STATUS_NOERROR);
  // The literal is split because a hex escape takes in every hex digit that follows; in one piece,
  // "fa" of "faut" would become part of \xe9.
  EXPECT_STREQ(raw,
               "Caf\xe9 d\xe9"
               "faut")
      << "the bytes as the vendor wrote them (Latin-1)";
  EXPECT_EQ(lib_->PassThruConnect(device_, CAN, 0, 500000, &second), STATUS_NOERROR)
      << "times 1: only the second call";

  // With loopback each write comes back as a received message, so the read faults can be tried
  // without filters or an ECU.
  SetConfig(channel, LOOPBACK, 1);
  ASSERT_EQ(Write(channel, Message(CAN, Id(0x100, {1}))), STATUS_NOERROR);
  EXPECT_EQ(Read(channel, 1, 1000).size(), 1u) << "the first read is left alone";
  ASSERT_EQ(Write(channel, Message(CAN, Id(0x100, {2}))), STATUS_NOERROR);
  // Room for two although only one is asked for; the spare, zeroed element shows whether the
  // library wrote beyond the request. The call is made directly because Read() would cap the
  // count.
  std::vector<PASSTHRU_MSG> msgs(2);
  uint32_t count = 1;
  EXPECT_EQ(lib_->PassThruReadMsgs(channel, msgs.data(), &count, 1000), STATUS_NOERROR);
  EXPECT_EQ(count, 2u) << "one more than asked";
  // Both ReadMsgs rules apply to this one call. The echoed message really holds 5 bytes, 4 of ID
  // and 1 of data.
  EXPECT_EQ(msgs[0].DataSize, 5000u);
  EXPECT_EQ(msgs[1].DataSize, 0u) << "nothing written past what was asked";

  SCONFIG config{DATA_RATE, 0};
  SCONFIG_LIST list{1, &config};
  ASSERT_EQ(lib_->PassThruIoctl(channel, GET_CONFIG, &list, nullptr), STATUS_NOERROR);
  // The pointer now stands one element further on, so a host that follows it after the call would
  // look past its own list. The test only compares the address.
  EXPECT_EQ(list.ConfigPtr, &config + 1) << "the pointer field moved";
  const uint32_t kline = Connect(ISO9141, 10400);
  uint8_t address = 0x33, keys[2] = {};
  // Claims room for one byte while `keys` has two, so the second byte can reveal a write beyond
  // the claimed room.
  SBYTE_ARRAY in{1, &address}, out{1, keys};
  ASSERT_EQ(lib_->PassThruIoctl(kline, FIVE_BAUD_INIT, &in, &out), STATUS_NOERROR);
  EXPECT_EQ(out.NumOfBytes, 2u) << "one more than the room given";
  EXPECT_EQ(keys[1], 0) << "only the room given is written";

  EXPECT_EQ(lib_->PassThruDisconnect(channel), ERR_DEVICE_NOT_CONNECTED);
  uint32_t device = 0;
  EXPECT_EQ(lib_->PassThruOpen(nullptr, &device), STATUS_NOERROR)
      << "status 8 dropped the device, so a new Open works";
}

TEST_F(SimTest, BadScriptFailsEveryCall) {
  // Built by hand and not through Open(), which asserts that PassThruOpen succeeds. A script error
  // does not stop the library from loading; it shows only when a function is called.
  lib_ = std::make_unique<Library>(Files().x64, "fault Connect sometimes");
  ASSERT_TRUE(lib_->Loaded());
  uint32_t device = 0;
  EXPECT_EQ(lib_->PassThruOpen(nullptr, &device), ERR_FAILED);
  // The caller gets the logged text with "ptsim script " in front, so the cause can be found from
  // either side.
  EXPECT_EQ(lib_->LastError(), "ptsim script line 1: fault: unknown action sometimes");
  EXPECT_EQ(lib_->Last("load")["script_error"], "line 1: fault: unknown action sometimes");
}

// The script file comes first, the inline faults after it (and win where both set a knob).
TEST_F(SimTest, ScriptFileAndInlineTextCombine) {
  // The inline text is the second argument and the file's text the third, the reverse of the order
  // in which they are read.
  lib_ = std::make_unique<Library>(Files().x64, "vbatt 14000",
                                   "# a vendor with a weak battery\nvbatt 11000\n"
                                   "fault Connect status 7 text from the file\n");
  ASSERT_TRUE(lib_->Loaded());
  ASSERT_EQ(lib_->PassThruOpen(nullptr, &device_), STATUS_NOERROR);
  uint32_t value = 0, channel = 0;
  ASSERT_EQ(lib_->PassThruIoctl(device_, READ_VBATT, nullptr, &value), STATUS_NOERROR);
  EXPECT_EQ(value, 14000u);
  EXPECT_EQ(lib_->PassThruConnect(device_, CAN, 0, 500000, &channel), ERR_FAILED);
  // The fault from the file is still active, so the inline text adds to the file's rules and does
  // not replace them all.
  EXPECT_EQ(lib_->LastError(), "from the file");
}

TEST_F(SimTest, DeviceNameKnobChecksOpensName) {
  // The name runs to the end of the line, with its space and its #, as the last Open below shows.
  lib_ = std::make_unique<Library>(Files().x64, "device-name PTSIM #2");
  ASSERT_TRUE(lib_->Loaded());
  uint32_t device = 0;
  // Once the knob is set a null name no longer means "any device"; it fails just like a wrong
  // name.
  EXPECT_EQ(lib_->PassThruOpen(nullptr, &device), ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(lib_->PassThruOpen(const_cast<char*>("PTSIM #3"), &device), ERR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(lib_->PassThruOpen(const_cast<char*>("PTSIM #2"), &device), STATUS_NOERROR);
  EXPECT_EQ(lib_->Last("Open")["name"], "PTSIM #2");
}

TEST_F(SimTest, InspectionLogHasOneLinePerCall) {
  Open();
  const uint32_t channel = Connect(ISO15765);
  uint32_t value = 0;
  lib_->PassThruIoctl(device_, READ_VBATT, nullptr, &value);
  const auto lines = lib_->Log();
  ASSERT_EQ(lines.size(), 4u) << "load, Open, Connect, Ioctl";
  EXPECT_EQ(lines[0]["op"], "load");
  EXPECT_EQ(lines[0]["arch"], "x64");
  EXPECT_EQ(lines[0]["variant"], "full");
  EXPECT_TRUE(lines[0]["fds"].is_array());
  uint64_t seq = 0;
  for (const auto& line : lines) {
    // Strictly rising from above 0, so a lost order or a repeated number would show; gaps are
    // allowed.
    EXPECT_GT(line["seq"].get<uint64_t>(), seq);
    seq = line["seq"];
    // The library runs inside the test program, so the logged process is this one.
    EXPECT_EQ(line["pid"], ::getpid());
    EXPECT_TRUE(line["tid"].is_number());
  }
  EXPECT_EQ(lines[2]["op"], "Connect");
  EXPECT_EQ(lines[2]["protocol"], ISO15765);
  EXPECT_EQ(lines[2]["baud"], 500000);
  EXPECT_EQ(lines[2]["channel"], channel);
  EXPECT_EQ(lines[2]["status"], 0);
  EXPECT_EQ(lines[3]["ioctl_name"], "READ_VBATT");
  EXPECT_EQ(lines[3]["value"], 12600);
}

// Reads a 16-bit little-endian header field. The type at 16 and the machine at 18 have the same
// offsets in 32-bit and 64-bit files, so one function serves every build: bytes 3E 00 at 18 give
// 62, EM_X86_64. A file that cannot be read gives 0.
uint16_t ElfField(const fs::path& path, size_t offset) {
  std::ifstream in(path, std::ios::binary);
  unsigned char header[64] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  return static_cast<uint16_t>(header[offset] | header[offset + 1] << 8);
}

// The files the loaders' checks are tested with.
TEST(SimFilesTest, VariantsForTheLoadingChecks) {
  const SimFiles& files = Files();
  {
    Library lib(files.without_set_programming_voltage, "");
    ASSERT_TRUE(lib.Loaded());
    // The missing function is null while its neighbours resolve, so a host has to check each
    // pointer and not just that loading worked.
    EXPECT_EQ(lib.PassThruSetProgrammingVoltage, nullptr);
    EXPECT_NE(lib.PassThruReadVersion, nullptr);
    EXPECT_EQ(lib.Last("load")["variant"], "without-set-programming-voltage");
  }
  {
    Library lib(files.without_read_version, "");
    ASSERT_TRUE(lib.Loaded());
    EXPECT_EQ(lib.PassThruReadVersion, nullptr);
  }
  EXPECT_EQ(ElfField(files.x64, 16), ET_DYN);
  EXPECT_EQ(ElfField(files.x64, 18), EM_X86_64);
  EXPECT_EQ(ElfField(files.wrong_machine, 18), EM_AARCH64);
  // The file is a proper ELF library for another processor, so the loader turns it down on the
  // machine field.
  EXPECT_EQ(::dlopen(files.wrong_machine.c_str(), RTLD_NOW), nullptr);
  EXPECT_EQ(ElfField(files.executable, 16), ET_DYN) << "a PIE program is ET_DYN too";
  // The loader refuses a program all the same, so the type field alone cannot tell it from a
  // library.
  EXPECT_EQ(::dlopen(files.executable.c_str(), RTLD_NOW), nullptr);
  // Skipping leaves the test, so the i386 checks come last, after everything that runs on any
  // machine.
  if (files.i386.empty()) GTEST_SKIP() << "no -m32 toolchain";
  EXPECT_EQ(ElfField(files.i386, 18), EM_386);
  EXPECT_EQ(::dlopen(files.i386.c_str(), RTLD_NOW), nullptr) << "wrong class for this process";
}

}  // namespace
}  // namespace movra::passthru_sim
