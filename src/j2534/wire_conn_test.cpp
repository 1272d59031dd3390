/*
 * Exercises the Conn form of the record calls over in-memory pipes, on a single thread. One test
 * sends records through and reads to the orderly end; the others provoke failures and check that
 * the caller receives the matching error value, not merely some error.
 */
#include "j2534/wire_conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/pipe.h"

namespace movra::j2534 {
namespace {

Request Sample() {
  Request r;
  r.ID = 77;
  r.Op = kOpWriteMsgs;
  r.Handle = 2;
  r.Count = 1;
  r.Messages.push_back(Message{6, 0, 0, 0, 0, {1, 2, 3}});
  return r;
}

TEST(WireConnTest, RoundTripAndOrderlyEnd) {
  // The buffer must hold both frames, because nothing reads until both writes have returned.
  auto [a, b] = net::BufferedPipe(1 << 20);
  ASSERT_TRUE(WriteRequest(*a, Sample()));
  Response resp;
  resp.ID = 77;
  resp.Op = kOpWriteMsgs;
  resp.Count = 1;
  ASSERT_TRUE(WriteResponse(*a, resp));
  ASSERT_TRUE(a->Close());

  auto got = ReadRequest(*b);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, Sample());
  auto got_resp = ReadResponse(*b);
  ASSERT_TRUE(got_resp) << got_resp.error().Text();
  EXPECT_EQ(*got_resp, resp);
  auto end = ReadRequest(*b);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(core::ErrEOF()));
}

TEST(WireConnTest, ErrorsKeepTheirIdentity) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;  // written, then the writer closes
    const core::Error* want;
  };
  // Lengths are four bytes, low byte first. {4, 0} stops inside the length, while {4, 0, 0, 0, 1}
  // promises four payload bytes and delivers one. That one byte matters: a stream ending right
  // after the length gives ErrEOF instead. The last row is a complete frame whose single byte, 9,
  // the decoder refuses.
  const Case kCases[] = {
      {"cut length", {4, 0}, &core::ErrUnexpectedEOF()},
      {"cut payload", {4, 0, 0, 0, 1}, &core::ErrUnexpectedEOF()},
      {"length 0", {0, 0, 0, 0}, &ErrInvalidPacket()},
      {"junk payload", {1, 0, 0, 0, 9}, &ErrInvalidPacket()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = net::BufferedPipe(64);
    ASSERT_TRUE(a->Write(c.bytes));
    ASSERT_TRUE(a->Close());
    auto got = ReadRequest(*b);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(*c.want)) << got.error().Text();
  }
}

TEST(WireConnTest, StreamErrorsPassThroughUnchanged) {
  auto [a, b] = net::Pipe();
  // A deadline already past makes the read fail without a writer or a second thread.
  b->SetReadDeadline(net::Clock::now() - std::chrono::seconds(1));
  auto timed_out = ReadResponse(*b);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(core::ErrTimeout())) << timed_out.error().Text();

  // One close shows up differently at each end: the peer's write gets ErrClosedPipe, the closed
  // end's own read ErrClosed.
  ASSERT_TRUE(b->Close());
  auto closed = WriteRequest(*a, Sample());
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(net::ErrClosedPipe())) << closed.error().Text();
  auto own_closed = ReadRequest(*b);
  ASSERT_FALSE(own_closed);
  EXPECT_TRUE(own_closed.error().Is(core::ErrClosed()));

  // Invalid records never reach the stream.
  auto [c, d] = net::BufferedPipe(64);
  auto refused = WriteRequest(*c, Request{});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrInvalidPacket()));
  EXPECT_EQ(refused.error().Text(), "invalid J2534 packet");
}

}  // namespace
}  // namespace movra::j2534
