// PassThruIoctl through the loaded library: every IOCTL's checks in their order (refusals send
// nothing), the request each one makes, and what is copied back.
#include <cstring>

#include "fixture.h"

namespace movra::passthru::testing {
namespace {

using j2534::Request;

// Arguments for one call, built anew for each case so that output written by one case cannot reach
// the next. Several members hold pointers to others in the same object, so a copy would still
// point into the original; the table's functions therefore take it by reference. The values differ
// so that a request shows where each came from: word arrives as 7, words as 1, 2 and 3.
struct Buffers {
  uint32_t word = 7;
  uint32_t words[3] = {1, 2, 3};
  uint8_t byte = 0x33;
  uint8_t bytes[8] = {0x33, 0x44};
  // in_one and in_two share the same bytes and differ in the count alone, so the request must
  // carry {0x33} for one and {0x33, 0x44} for the other.
  SBYTE_ARRAY in_one{1, bytes};
  SBYTE_ARRAY in_two{2, bytes};
  SBYTE_ARRAY in_empty{0, nullptr};
  // A null pointer is refused only when the count says there are bytes: this one, with count 3,
  // gets "Missing IOCTL byte array.", while in_empty, with count 0, is sent as an empty message.
  SBYTE_ARRAY in_missing{3, nullptr};
  // The count claims 4129 bytes but the array holds eight, so the size has to be refused before
  // the bytes are read.
  SBYTE_ARRAY in_huge{4129, bytes};
  uint8_t out_bytes[8] = {};
  SBYTE_ARRAY out_two{2, out_bytes};
  SBYTE_ARRAY out_three{3, out_bytes};
  SBYTE_ARRAY out_no_bytes{2, nullptr};
  SCONFIG configs[2] = {{DATA_RATE, 500000}, {LOOPBACK, 1}};
  SCONFIG_LIST list{2, configs};
  // Both empty lists are accepted, but the request tells them apart: Object is 1 when an array
  // pointer came with the zero count and 0 when the pointer was null.
  SCONFIG_LIST list_empty_set{0, configs};
  SCONFIG_LIST list_empty_null{0, nullptr};
  SCONFIG_LIST list_missing{2, nullptr};
  PASSTHRU_MSG msg = Msg(ISO14230, {0xC1, 0x33, 0xF1, 0x81});
  // Protocol IDs 1 to 6 mark each message's position, so a wrong count or order shows in the
  // request.
  PASSTHRU_MSG msgs[6] = {Msg(1, {1}), Msg(2, {2}), Msg(3, {3}),
                          Msg(4, {4}), Msg(5, {5}), Msg(6, {6})};
  char text[80] = {};
};

enum Target { kChannel, kDevice };

// One row of the table. input and output are functions because the pointers they return must lead
// into the Buffers object that the loop creates later. The device answers every IOCTL with status
// 0, so a row with a nonzero status expects the library itself to refuse the call.
struct Case {
  const char* name;
  uint32_t id;
  Target target;
  std::function<void*(Buffers&)> input, output;
  int32_t status;
  const char* text;  // nullptr: sent (status is then the device's answer)
  std::function<void(const Request&)> check = nullptr;
};

void* None(Buffers&) { return nullptr; }

TEST_F(PassThruTest, IoctlTable) {
  // Some rows break two rules at once to pin the order of the checks. "five baud huge before
  // output" has an oversized input and no output, and expects 12 and not 4. "poll response output
  // before size" has the same input with an unwanted output, and expects 5 and not 12. "dice text
  // output first" has an unwanted input and no output, and expects 4 and not 5. Reordering the
  // checks in the library changes these results.
  const Case cases[] = {
      // GET_CONFIG / SET_CONFIG.
      {"get config", GET_CONFIG, kChannel, [](Buffers& b) -> void* { return &b.list; }, None, 0,
       nullptr,
       [](const Request& q) {
         // A failed ASSERT in a check returns from the lambda only. It protects the indexing below
         // it, and the loop still goes on to the next row.
         ASSERT_EQ(q.Configs.size(), 2u);
         EXPECT_EQ(q.Configs[1].Parameter, LOOPBACK);
         EXPECT_EQ(q.Object, 0u);
       }},
      {"set config empty with array", SET_CONFIG, kChannel,
       [](Buffers& b) -> void* { return &b.list_empty_set; }, None, 0, nullptr,
       [](const Request& q) {
         EXPECT_TRUE(q.Configs.empty());
         // The list has no entries, so Object is the one sign in the request that the caller did
         // pass an array.
         EXPECT_EQ(q.Object, 1u);
       }},
      {"get config empty without array", GET_CONFIG, kChannel,
       [](Buffers& b) -> void* { return &b.list_empty_null; }, None, 0, nullptr,
       [](const Request& q) { EXPECT_EQ(q.Object, 0u); }},
      {"config no list", SET_CONFIG, kChannel, None, None, 4, "Missing IOCTL configuration list."},
      {"config no array", SET_CONFIG, kChannel, [](Buffers& b) -> void* { return &b.list_missing; },
       None, 4, "Missing IOCTL configuration array."},
      {"config on a device", GET_CONFIG, kDevice, [](Buffers& b) -> void* { return &b.list; }, None,
       2, "Invalid or expired J2534 device or channel handle."},
      // READ_VBATT, READ_PROG_VOLTAGE.
      {"vbatt", READ_VBATT, kDevice, None, [](Buffers& b) -> void* { return &b.word; }, 0, nullptr},
      {"vbatt no output", READ_VBATT, kChannel, None, None, 4, "Missing VBATT output pointer."},
      {"prog voltage no output", READ_PROG_VOLTAGE, kDevice, None, None, 4,
       "Missing programming voltage output pointer."},
      // FIVE_BAUD_INIT.
      {"five baud", FIVE_BAUD_INIT, kChannel, [](Buffers& b) -> void* { return &b.in_one; },
       [](Buffers& b) -> void* { return &b.out_two; }, 0, nullptr,
       [](const Request& q) {
         ASSERT_EQ(q.Messages.size(), 1u);
         EXPECT_EQ(q.Messages[0].Data, std::vector<uint8_t>{0x33});
         // Object carries the room in the caller's output array, here the 2 of out_two. The
         // scripted device returns that many key bytes.
         EXPECT_EQ(q.Object, 2u);
       }},
      {"five baud no input", FIVE_BAUD_INIT, kChannel, None,
       [](Buffers& b) -> void* { return &b.out_two; }, 4, "Missing IOCTL byte array."},
      {"five baud no input bytes", FIVE_BAUD_INIT, kChannel,
       [](Buffers& b) -> void* { return &b.in_missing; },
       [](Buffers& b) -> void* { return &b.out_two; }, 4, "Missing IOCTL byte array."},
      {"five baud huge before output", FIVE_BAUD_INIT, kChannel,
       [](Buffers& b) -> void* { return &b.in_huge; }, None, 12,
       "IOCTL byte array exceeds the Movra transport limit."},
      {"five baud no output", FIVE_BAUD_INIT, kChannel,
       [](Buffers& b) -> void* { return &b.in_one; }, None, 4,
       "Missing five-baud initialization output array."},
      {"five baud no output bytes", FIVE_BAUD_INIT, kChannel,
       [](Buffers& b) -> void* { return &b.in_one; },
       [](Buffers& b) -> void* { return &b.out_no_bytes; }, 4,
       "Missing five-baud initialization output array."},
      {"five baud two input bytes", FIVE_BAUD_INIT, kChannel,
       [](Buffers& b) -> void* { return &b.in_two; },
       [](Buffers& b) -> void* { return &b.out_two; }, 5,
       "Invalid five-baud initialization array length."},
      {"five baud three output bytes", FIVE_BAUD_INIT, kChannel,
       [](Buffers& b) -> void* { return &b.in_one; },
       [](Buffers& b) -> void* { return &b.out_three; }, 5,
       "Invalid five-baud initialization array length."},
      // FAST_INIT.
      {"fast init", FAST_INIT, kChannel, [](Buffers& b) -> void* { return &b.msg; },
       [](Buffers& b) -> void* { return &b.msgs[0]; }, 0, nullptr,
       [](const Request& q) {
         ASSERT_EQ(q.Messages.size(), 1u);
         EXPECT_EQ(q.Messages[0].ProtocolID, ISO14230);
         // Object says whether the caller gave a message to fill. The device returns a response
         // message only when it is 1, and the bare call below expects 0.
         EXPECT_EQ(q.Object, 1u);
       }},
      {"fast init bare", FAST_INIT, kChannel, None, None, 0, nullptr,
       [](const Request& q) {
         // Both pointers are optional for this IOCTL: without them the call is still sent, with no
         // message in it.
         EXPECT_TRUE(q.Messages.empty());
         EXPECT_EQ(q.Object, 0u);
       }},
      // Clearing: buffers ignored.
      {"clear rx", CLEAR_RX_BUFFER, kChannel, [](Buffers& b) -> void* { return &b.word; },
       [](Buffers& b) -> void* { return &b.word; }, 0, nullptr,
       [](const Request& q) { EXPECT_TRUE(q.Messages.empty()); }},
      {"clear tx on a device", CLEAR_TX_BUFFER, kDevice, None, None, 2,
       "Invalid or expired J2534 device or channel handle."},
      // Lookup table and poll response.
      {"add lookup", ADD_TO_FUNCT_MSG_LOOKUP_TABLE, kChannel,
       [](Buffers& b) -> void* { return &b.in_two; }, [](Buffers& b) -> void* { return &b.word; },
       0, nullptr,
       [](const Request& q) {
         // This row also passes an output pointer, which the call ignores; SET_POLL_RESPONSE takes
         // the same kind of input but refuses an output.
         ASSERT_EQ(q.Messages.size(), 1u);
         EXPECT_EQ(q.Messages[0].Data, (std::vector<uint8_t>{0x33, 0x44}));
       }},
      {"delete lookup empty", DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE, kChannel,
       [](Buffers& b) -> void* { return &b.in_empty; }, None, 0, nullptr,
       [](const Request& q) { EXPECT_TRUE(q.Messages.at(0).Data.empty()); }},
      {"add lookup huge", ADD_TO_FUNCT_MSG_LOOKUP_TABLE, kChannel,
       [](Buffers& b) -> void* { return &b.in_huge; }, None, 12,
       "IOCTL byte array exceeds the Movra transport limit."},
      {"poll response output before size", SET_POLL_RESPONSE, kChannel,
       [](Buffers& b) -> void* { return &b.in_huge; }, [](Buffers& b) -> void* { return &b.word; },
       5, "SET_POLL_RESPONSE does not take an output pointer."},
      {"poll response no input", SET_POLL_RESPONSE, kChannel, None, None, 4,
       "Missing IOCTL byte array."},
      {"poll response", SET_POLL_RESPONSE, kChannel, [](Buffers& b) -> void* { return &b.in_two; },
       None, 0, nullptr},
      // J2534-2.
      {"sw can hs", SW_CAN_HS, kChannel, None, None, 0, nullptr},
      {"sw can ns with input", SW_CAN_NS, kChannel, [](Buffers& b) -> void* { return &b.word; },
       None, 5, "SW_CAN speed changes take no input or output pointer."},
      {"become master", BECOME_MASTER, kChannel, [](Buffers& b) -> void* { return &b.byte; }, None,
       0, nullptr, [](const Request& q) { EXPECT_EQ(q.Flags, 0x33u); }},
      {"become master no input", BECOME_MASTER, kChannel, None, None, 4,
       "Missing BECOME_MASTER poll ID pointer."},
      {"become master output", BECOME_MASTER, kChannel, [](Buffers& b) -> void* { return &b.byte; },
       [](Buffers& b) -> void* { return &b.word; }, 5,
       "BECOME_MASTER does not take an output pointer."},
      // DiCE.
      {"dice test", 0x10000003, kDevice, None, [](Buffers& b) -> void* { return &b.word; }, 0,
       nullptr},
      {"dice test 8 with input", 0x10000008, kChannel, [](Buffers& b) -> void* { return &b.word; },
       [](Buffers& b) -> void* { return &b.word; }, 5,
       "This DiCE test does not take an input pointer."},
      {"dice test no output", 0x10000001, kChannel, None, None, 4,
       "Missing DiCE test input or result pointer."},
      {"dice arg test", 0x1000000E, kChannel, [](Buffers& b) -> void* { return &b.word; },
       [](Buffers& b) -> void* { return &b.word; }, 0, nullptr,
       [](const Request& q) { EXPECT_EQ(q.Flags, 7u); }},
      {"dice arg test no input", 0x10000009, kChannel, None,
       [](Buffers& b) -> void* { return &b.word; }, 4,
       "Missing DiCE test input or result pointer."},
      {"dice led", 0x10000007, kDevice, [](Buffers& b) -> void* { return b.words; }, None, 0,
       nullptr,
       [](const Request& q) {
         // The three input words travel in three separate request fields, in order: words[0] in
         // Flags, words[1] in Protocol and words[2] in Rate.
         EXPECT_EQ(q.Flags, 1u);
         EXPECT_EQ(q.Protocol, 2u);
         EXPECT_EQ(q.Rate, 3u);
       }},
      {"dice led no input", 0x10000007, kDevice, None, None, 4, "Missing DiCE LED control."},
      {"dice led output", 0x10000007, kDevice, [](Buffers& b) -> void* { return b.words; },
       [](Buffers& b) -> void* { return &b.word; }, 5,
       "DiCE LED control does not take an output pointer."},
      {"dice text", 0x10001001, kDevice, None, [](Buffers& b) -> void* { return b.text; }, 0,
       nullptr},
      {"dice text output first", 0x10001002, kDevice, [](Buffers& b) -> void* { return &b.word; },
       None, 4, "Missing DiCE text output buffer."},
      {"dice text input", 0x10001002, kDevice, [](Buffers& b) -> void* { return &b.word; },
       [](Buffers& b) -> void* { return b.text; }, 5,
       "This DiCE query does not take an input pointer."},
      {"dice clear log", 0x10001003, kChannel, None, [](Buffers& b) -> void* { return &b.word; }, 5,
       "DiCE log clearing takes no input or output pointer."},
      {"dice control", 0x20000002, kChannel, [](Buffers& b) -> void* { return &b.word; }, None, 0,
       nullptr, [](const Request& q) { EXPECT_EQ(q.Flags, 7u); }},
      {"dice control no input", 0x10001004, kChannel, None, None, 4,
       "Missing DiCE activation input pointer."},
      {"dice control output", 0x10001004, kChannel, [](Buffers& b) -> void* { return &b.word; },
       [](Buffers& b) -> void* { return &b.word; }, 5,
       "This DiCE control does not take an output pointer."},
      {"dice xon xoff", 0x20000001, kChannel, [](Buffers& b) -> void* { return b.msgs; }, None, 0,
       nullptr,
       [](const Request& q) {
         // The caller passes a bare pointer with no count, so the library reads six messages from
         // it. A shorter array would be read past its end.
         ASSERT_EQ(q.Messages.size(), 6u);
         EXPECT_EQ(q.Messages[5].ProtocolID, 6u);
       }},
      {"dice xon xoff no input", 0x20000001, kChannel, None, None, 4,
       "Missing DiCE XON/XOFF filter."},
      {"dice xon xoff output", 0x20000001, kChannel, [](Buffers& b) -> void* { return b.msgs; },
       [](Buffers& b) -> void* { return &b.word; }, 5,
       "DiCE XON/XOFF filter does not take an output pointer."},
      // Unknown IDs go through only without pointers.
      {"unknown bare", 0x12345678, kChannel, None, None, 0, nullptr,
       [](const Request& q) { EXPECT_EQ(q.Ioctl, 0x12345678u); }},
      {"unknown with input", 0x12345678, kDevice, [](Buffers& b) -> void* { return &b.word; }, None,
       15, "Movra does not know the buffer layout for this J2534 IOCTL."},
      {"unknown with output", 0x06, kChannel, None, [](Buffers& b) -> void* { return &b.word; }, 15,
       "Movra does not know the buffer layout for this J2534 IOCTL."},
  };
  // All rows share one server, one device and one channel, so a row also shows that the calls
  // before it left the link usable.
  StartDefault();
  uint32_t device = 0, channel = 0;
  OpenAndConnect(device, channel);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffers b;
    // The open and the connect are already in the server's log, and so are the rows before this
    // one. Each row is therefore measured against the count just before its call.
    const size_t before = server_->Requests().size();
    int32_t st =
        api_->PassThruIoctl(c.target == kChannel ? channel : device, c.id, c.input(b), c.output(b));
    EXPECT_EQ(st, c.status) << api_->LastError();
    // No wait is needed: the server records a request before it answers it, so once an answered
    // call returns, its request is in the log.
    std::vector<Request> got = server_->Requests();
    if (c.text != nullptr) {
      EXPECT_EQ(api_->LastError(), c.text);
      EXPECT_EQ(got.size(), before) << "a refusal sends nothing";
    } else {
      // Unlike the checks in the rows, this ASSERT ends the whole test. It must hold before back()
      // is read, or the checks would look at an earlier call's request.
      ASSERT_EQ(got.size(), before + 1);
      const Request& q = got.back();
      EXPECT_EQ(q.Op, j2534::kOpIoctl);
      EXPECT_EQ(q.Ioctl, c.id);
      if (c.check) c.check(q);
    }
  }
}

TEST_F(PassThruTest, IoctlResultsAreCopiedBack) {
  StartDefault();
  uint32_t device = 0, channel = 0;
  OpenAndConnect(device, channel);

  // The values start at 0 and the device answers each parameter with ten times its ID, so a
  // correct result can come only from the answer, matched to the right entry.
  SCONFIG configs[2] = {{DATA_RATE, 0}, {LOOPBACK, 0}};
  SCONFIG_LIST list{2, configs};
  ASSERT_EQ(api_->PassThruIoctl(channel, GET_CONFIG, &list, nullptr), 0);
  EXPECT_EQ(list.NumOfParams, 2u);
  EXPECT_EQ(configs[0].Value, DATA_RATE * 10);
  EXPECT_EQ(configs[1].Value, LOOPBACK * 10);

  uint32_t value = 0;
  ASSERT_EQ(api_->PassThruIoctl(device, READ_PROG_VOLTAGE, nullptr, &value), 0);
  EXPECT_EQ(value, 5000u);

  uint8_t address = 0x33, keys[4] = {};
  // The count of out is input as well as output: it asks for 2 bytes, and the device makes 0x8F +
  // 0 and 0x8F + 1, which gives the 0x8F and 0x90 checked below.
  SBYTE_ARRAY in{1, &address}, out{2, keys};
  ASSERT_EQ(api_->PassThruIoctl(channel, FIVE_BAUD_INIT, &in, &out), 0);
  EXPECT_EQ(out.NumOfBytes, 2u);
  EXPECT_EQ(keys[0], 0x8F);
  EXPECT_EQ(keys[1], 0x90);

  PASSTHRU_MSG request = Msg(ISO14230, {0xC1, 0x33}), response;
  // The fill makes stale bytes visible. The answer has three data bytes, so Data[3] would still be
  // 0xAB if the library wrote only what it received.
  std::memset(&response, 0xAB, sizeof response);
  ASSERT_EQ(api_->PassThruIoctl(channel, FAST_INIT, &request, &response), 0);
  EXPECT_EQ(response.ProtocolID, ISO14230);
  EXPECT_EQ(response.DataSize, 3u);
  EXPECT_EQ(response.Data[2], 0x8F);
  EXPECT_EQ(response.Data[3], 0) << "the slot is cleared first";

  // The buffer is not initialised, so the terminator that EXPECT_STREQ needs has to come from the
  // answer, whose 11 characters are followed by zeros.
  char text[80];
  ASSERT_EQ(api_->PassThruIoctl(device, 0x10001001, nullptr, text), 0);
  EXPECT_STREQ(text, "DiCE-000123");
}

TEST_F(PassThruTest, PackedByteArrayLayoutIsRecognised) {
  StartDefault();
  uint32_t device = 0, channel = 0;
  OpenAndConnect(device, channel);
  // 12-byte header with the bytes right behind it.
  alignas(8) uint8_t packed[12 + 3] = {};
  uint32_t n = 3;
  std::memcpy(packed, &n, 4);
  uint8_t* data = packed + 12;
  // The pointer takes the 8 bytes from offset 4 to 11, where it is not aligned for its type.
  // memcpy writes it without a misaligned access.
  std::memcpy(packed + 4, &data, 8);
  data[0] = 0xA1;
  data[1] = 0xA2;
  data[2] = 0xA3;
  // The call takes an untyped pointer, so nothing but the bytes tells the library which layout it
  // has. Here the pointer at offset 4 leads to offset 12, right behind the header.
  ASSERT_EQ(api_->PassThruIoctl(channel, ADD_TO_FUNCT_MSG_LOOKUP_TABLE, packed, nullptr), 0);
  EXPECT_EQ(server_->Requests().back().Messages.at(0).Data,
            (std::vector<uint8_t>{0xA1, 0xA2, 0xA3}));

  // The natural layout, whose offset 4 is padding.
  uint8_t other[2] = {0xB1, 0xB2};
  // With 8-byte pointers the compiler puts this one at offset 8. Reading it as the packed form
  // would join padding with half of the pointer, so the right bytes in the request prove the
  // choice.
  SBYTE_ARRAY natural{2, other};
  ASSERT_EQ(api_->PassThruIoctl(channel, ADD_TO_FUNCT_MSG_LOOKUP_TABLE, &natural, nullptr), 0);
  EXPECT_EQ(server_->Requests().back().Messages.at(0).Data, (std::vector<uint8_t>{0xB1, 0xB2}));
}

// The scripted device answers a stop request with status 0 whatever handle it names. The two
// invalid-ID results below therefore come from the library's own record of handles, which each
// clearing IOCTL must empty for its own kind alone.
TEST_F(PassThruTest, ClearingIoctlsDropTheChannelsLocalHandles) {
  StartDefault();
  uint32_t device = 0, channel = 0, filter = 0, periodic = 0;
  OpenAndConnect(device, channel);
  // The four data bytes are a CAN identifier with no payload. The same message serves as mask,
  // pattern and periodic message, since only the handles matter here.
  PASSTHRU_MSG m = Msg(CAN, {0, 0, 1, 2});
  ASSERT_EQ(api_->PassThruStartMsgFilter(channel, PASS_FILTER, &m, &m, nullptr, &filter), 0);
  ASSERT_EQ(api_->PassThruStartPeriodicMsg(channel, &m, &periodic, 100), 0);
  ASSERT_EQ(api_->PassThruIoctl(channel, CLEAR_MSG_FILTERS, nullptr, nullptr), 0);
  EXPECT_EQ(api_->PassThruStopMsgFilter(channel, filter), ERR_INVALID_FILTER_ID);
  EXPECT_EQ(api_->PassThruStopPeriodicMsg(channel, periodic), 0) << "periodic handles stay";
  // The stop above used up the first periodic handle, so the second half needs a live one;
  // otherwise the final stop would fail even if the clearing did nothing.
  ASSERT_EQ(api_->PassThruStartPeriodicMsg(channel, &m, &periodic, 100), 0);
  ASSERT_EQ(api_->PassThruIoctl(channel, CLEAR_PERIODIC_MSGS, nullptr, nullptr), 0);
  EXPECT_EQ(api_->PassThruStopPeriodicMsg(channel, periodic), ERR_INVALID_MSG_ID);
}

}  // namespace
}  // namespace movra::passthru::testing
