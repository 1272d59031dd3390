#include "protocol/message_pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/pipe.h"
#include "protocol/protocol.h"

namespace movra::protocol {
namespace {

using namespace std::chrono_literals;

FrameBuffer Bytes(size_t n, uint8_t fill) {
  return FrameBuffer::Copy(std::vector<uint8_t>(n, fill));
}

Message Control(std::string_view kind) {
  Message m;
  m.Kind = kind;
  return m;
}

// A control message whose encoded body is larger than a relay's request limit.
Message OverRequestLimit() {
  Message m = Control(kKindMembers);
  m.MembersEvent = std::string(kMaxRequestControlBytes, 'x');
  return m;
}

struct Transport {
  std::string name;
  std::function<std::pair<net::ConnPtr, net::ConnPtr>()> make;
};

// The byte pipe and the message pipe must look the same through a Conn.
class LinkOverPipeTest : public ::testing::TestWithParam<Transport> {};

TEST_P(LinkOverPipeTest, MessagesCrossInOrderAndRefusalsMatchTheByteCodec) {
  auto [a, b] = GetParam().make();
  Conn writer(a), reader(b);
  Message rpc = Control(kKindJ2534Request);
  rpc.RequestID = 7;
  rpc.Opcode = 3;
  rpc.Payload = {1, 2, 3};
  const std::vector<FrameBuffer> batch = {Bytes(60, 1), Bytes(1514, 2), Bytes(kMaxFrameBytes, 3)};

  ASSERT_TRUE(writer.Write(Control(kKindPing)));
  ASSERT_TRUE(writer.WriteFrames(batch));
  // Refused whole: nothing of it reaches the reader.
  EXPECT_FALSE(writer.WriteFrames(std::vector<FrameBuffer>{Bytes(60, 4), Bytes(13, 5)}));
  EXPECT_FALSE(writer.WriteFrame(Bytes(kMaxFrameBytes + 1, 6)));
  ASSERT_TRUE(writer.Write(rpc));
  ASSERT_TRUE(writer.Write(OverRequestLimit()));
  ASSERT_TRUE(writer.Write(OverRequestLimit()));

  auto first = reader.Read();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Kind, kKindPing);
  for (const FrameBuffer& sent : batch) {
    auto got = reader.Read();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Kind, kKindFrame);
    EXPECT_EQ(got->Frame, sent);
  }
  auto got_rpc = reader.ReadRequest();
  ASSERT_TRUE(got_rpc) << got_rpc.error().Text();
  EXPECT_EQ(*got_rpc, rpc);
  // The relay's request limit holds on both: only Read takes the larger control message.
  auto big = reader.Read();
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->MembersEvent.size(), kMaxRequestControlBytes);
  auto refused = reader.ReadRequest();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), kErrInvalidControlLength);
}

TEST_P(LinkOverPipeTest, CloseAndDeadlines) {
  auto [a, b] = GetParam().make();
  Conn writer(a), reader(b);
  // A read deadline moved into the past wakes a read that waits.
  std::thread mover([&] {
    std::this_thread::sleep_for(20ms);
    b->SetReadDeadline(net::Clock::now());
  });
  auto timed_out = reader.Read();
  mover.join();
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(core::ErrTimeout()));
  b->SetReadDeadline(std::nullopt);

  // The peer's close: what was written is still read, then the end.
  ASSERT_TRUE(writer.WriteFrame(Bytes(64, 9)));
  ASSERT_TRUE(a->Close());
  auto drained = reader.Read();
  ASSERT_TRUE(drained) << drained.error().Text();
  EXPECT_EQ(drained->Frame, Bytes(64, 9));
  auto end = reader.Read();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(core::ErrEOF())) << end.error().Text();
  // Writing to a closed peer, and anything after one's own close.
  auto to_closed = Conn(b).WriteFrame(Bytes(64, 9));
  ASSERT_FALSE(to_closed);
  EXPECT_TRUE(to_closed.error().Is(net::ErrClosedPipe())) << to_closed.error().Text();
  ASSERT_TRUE(b->Close());
  auto after = reader.Read();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(core::ErrClosed())) << after.error().Text();
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, LinkOverPipeTest,
    ::testing::Values(Transport{"bytes", [] { return net::BufferedPipe(256 * 1024); }},
                      Transport{"messages", [] { return MessagePipe(256 * 1024); }}),
    [](const auto& info) { return info.param.name; });

TEST(MessagePipeTest, AFrameCrossesAsTheWritersBufferWithoutTheByteCodec) {
  auto [a, b] = MessagePipe(4096);
  Conn writer(a), reader(b);
  EXPECT_TRUE(writer.CarriesMessages());
  EXPECT_FALSE(Conn(net::BufferedPipe(16).first).CarriesMessages());
  const FrameBuffer frame = Bytes(100, 7);
  ASSERT_TRUE(writer.WriteFrame(frame));
  EXPECT_TRUE(b->Readable());
  auto got = reader.Read();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Frame.data(), frame.data());
  EXPECT_FALSE(b->Readable());
  // The bytes of the stream underneath are not to be had.
  uint8_t byte = 0;
  for (const auto& r : {b->Read({&byte, 1}), a->Write({&byte, 1})}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNotByteStream()));
  }
}

TEST(MessagePipeTest, AFullDirectionMakesTheWriterWaitForRoom) {
  // Room for two frames of 1,000 bytes: the second write still finds room and goes past it.
  auto [a, b] = MessagePipe(1500);
  Conn writer(a), reader(b);
  auto room = a->TryWrite({});
  ASSERT_TRUE(room && *room);
  ASSERT_TRUE(writer.WriteFrame(Bytes(1000, 1)));
  ASSERT_TRUE(writer.WriteFrame(Bytes(1000, 2)));
  room = a->TryWrite({});
  ASSERT_TRUE(room);
  EXPECT_FALSE(*room);
  a->SetWriteDeadline(net::Clock::now() + 30ms);
  auto waited = writer.WriteFrame(Bytes(1000, 3));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(core::ErrTimeout()));

  // A read makes room for a writer that waits.
  a->SetWriteDeadline(std::nullopt);
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    (void)reader.Read();
  });
  EXPECT_TRUE(writer.WriteFrame(Bytes(1000, 4)));
  late.join();
  for (uint8_t fill : {2, 4}) {
    auto got = reader.Read();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Frame, Bytes(1000, fill));
  }
}

}  // namespace
}  // namespace movra::protocol
