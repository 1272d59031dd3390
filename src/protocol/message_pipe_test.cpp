#include "protocol/message_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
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

// Writes batches of three frames (first byte 1, 2, 3, ...) until the receiver has had a call: a
// write finds the reader waiting only once it has read all before. The next fill out.
uint8_t WriteUntilReceived(Conn& writer, const std::atomic<int>& calls) {
  uint8_t fill = 1;
  for (int i = 0; i < 400 && calls.load() == 0; ++i) {
    std::this_thread::sleep_for(5ms);
    const std::vector<FrameBuffer> batch = {Bytes(60, fill), Bytes(60, fill + 1),
                                            Bytes(60, fill + 2)};
    if (!writer.WriteFrames(batch)) break;
    fill += 3;
  }
  return fill;
}

TEST(MessagePipeTest, AReceiverTakesFramesOnTheWritersThreadAndWhatItLeavesKeepsItsPlace) {
  auto [a, b] = MessagePipe(1 << 16);
  Conn writer(a), other(a), reader(b);
  EXPECT_FALSE(SetFrameReceiver(*net::BufferedPipe(16).first, {}));
  std::mutex mu;
  std::vector<int> seen;  // each frame's first byte, 0 for the ping
  std::atomic<int> calls{0};
  std::thread::id called_on;
  ASSERT_TRUE(SetFrameReceiver(*b, [&](std::span<const FrameBuffer> frames) -> size_t {
    called_on = std::this_thread::get_id();
    // Written during the call: it goes behind the two frames the receiver leaves.
    EXPECT_TRUE(other.Write(Control(kKindPing)));
    std::lock_guard lock(mu);
    seen.push_back(frames[0].data()[0]);
    ++calls;
    return 1;
  }));
  std::thread reading([&] {
    while (auto m = reader.Read()) {
      std::lock_guard lock(mu);
      seen.push_back(m->Kind == kKindFrame ? m->Frame.data()[0] : 0);
    }
  });
  const uint8_t end = WriteUntilReceived(writer, calls);
  ASSERT_EQ(calls.load(), 1);
  EXPECT_EQ(called_on, std::this_thread::get_id());
  ASSERT_TRUE(a->Close());
  reading.join();
  std::vector<int> expected;
  for (int fill = 1; fill < end; ++fill) expected.push_back(fill);
  expected.push_back(0);
  EXPECT_EQ(seen, expected);
}

TEST(MessagePipeTest, ACloseDuringAReceiversCallAndSwitchingItOff) {
  auto [a, b] = MessagePipe(1 << 16);
  Conn writer(a), reader(b);
  std::atomic<int> calls{0};
  std::promise<void> in_call, go;
  std::shared_future<void> went = go.get_future().share();
  ASSERT_TRUE(SetFrameReceiver(*b, [&, went](std::span<const FrameBuffer>) -> size_t {
    if (calls++ == 0) in_call.set_value();
    went.wait();
    return 0;  // nothing taken: what is left is dropped with the closed end
  }));
  std::thread reading([&] {
    for (;;) {
      auto m = reader.Read();
      if (!m) {
        EXPECT_TRUE(m.error().Is(core::ErrClosed())) << m.error().Text();
        return;
      }
    }
  });
  std::thread writing([&] { (void)WriteUntilReceived(writer, calls); });
  in_call.get_future().wait();
  // Switching the receiver off waits for the call under way.
  std::atomic<bool> off{false};
  std::thread switching([&] {
    SetFrameReceiver(*b, {});
    off = true;
  });
  ASSERT_TRUE(b->Close());
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(off.load());
  go.set_value();
  writing.join();
  switching.join();
  reading.join();
  EXPECT_TRUE(off.load());
  EXPECT_EQ(calls.load(), 1);
  auto after = writer.WriteFrame(Bytes(60, 9));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(net::ErrClosedPipe())) << after.error().Text();
}

TEST(MessagePipeTest, AReadDeadlineThatPassesDuringAReceiversCallDoesNotEndTheRead) {
  auto [a, b] = MessagePipe(1 << 16);
  Conn writer(a), reader(b);
  std::atomic<int> calls{0};
  ASSERT_TRUE(SetFrameReceiver(*b, [&, end = b.get()](std::span<const FrameBuffer> frames) {
    if (calls++ == 0) {
      // The reader's deadline passes while the call runs; the call then moves it on, as one
      // that counts the frames as the link's traffic does.
      end->SetReadDeadline(net::Clock::now() + 20ms);
      std::this_thread::sleep_for(100ms);
      end->SetReadDeadline(net::Clock::now() + 10s);
    }
    return frames.size();
  }));
  std::promise<core::Result<Message>> first_other;
  std::thread reading([&] {
    for (;;) {
      auto m = reader.Read();
      if (!m || m->Kind != kKindFrame) {
        first_other.set_value(std::move(m));
        return;
      }
    }
  });
  (void)WriteUntilReceived(writer, calls);
  ASSERT_EQ(calls.load(), 1);
  ASSERT_TRUE(writer.Write(Control(kKindPing)));
  auto m = first_other.get_future().get();
  reading.join();
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Kind, kKindPing);
  SetFrameReceiver(*b, {});
}

}  // namespace
}  // namespace movra::protocol
