/*
 * Exercises both kinds of in-memory pipe through the Conn interface. The PipeCloseTest cases run
 * once per PipeKind, so one set of expectations about closing covers the unbuffered and the
 * buffered form; the PipeTest cases pin down what is particular to one form, such as ring wrapping
 * or deadlines. Since an unbuffered Write needs a reader at work, a call that may block runs in
 * std::async or a thread while the test body plays the peer. Short waits that must time out show a
 * call is still blocked, and long ones bound how soon it must finish.
 */
#include "net/pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/io.h"

namespace movra::net {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Does a single Read, so the result is whatever that one call delivers, up to max bytes. A failure
// comes back as text, which makes a string comparison print the cause.
std::string ReadString(Conn& c, size_t max = 64) {
  std::vector<uint8_t> buf(max);
  auto n = c.Read(buf);
  if (!n) return "error: " + n.error().Text();
  return std::string(buf.begin(), buf.begin() + *n);
}

// A buffer of 0 selects Pipe(); any other value is the size given to BufferedPipe.
struct PipeKind {
  const char* name;
  size_t buffer;
};

class PipeCloseTest : public ::testing::TestWithParam<PipeKind> {
 protected:
  std::pair<ConnPtr, ConnPtr> Make() {
    return GetParam().buffer == 0 ? Pipe() : BufferedPipe(GetParam().buffer);
  }
};

// What each end sees after one end closes or half-closes.
TEST_P(PipeCloseTest, ErrorsAfterClose) {
  // A null error pointer means the call must succeed. a_read and b_write go together: a can only
  // read successfully if b writes, so both are null or neither is.
  struct Case {
    const char* name;
    bool full_close;  // Close (else CloseWrite) on end a
    const core::Error* a_read;
    const core::Error* a_write;
    const core::Error* b_read;
    const core::Error* b_write;
  };
  const Case cases[] = {
      {"close", true, &core::ErrClosed(), &core::ErrClosed(), &core::ErrEOF(), &ErrClosedPipe()},
      {"close-write", false, nullptr, &core::ErrClosed(), &core::ErrEOF(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = Make();
    ASSERT_TRUE(c.full_close ? a->Close().has_value() : a->CloseWrite().has_value());
    uint8_t buf[8];
    // A live direction is exercised with a concurrent partner, since the unbuffered pipe waits.
    std::future<std::string> partner;
    if (c.b_write == nullptr) {
      partner = std::async(std::launch::async, [&] {
        auto w = b->Write(Bytes("x"));
        return w ? std::string("ok") : w.error().Text();
      });
    }
    // After a full close this fails at once, with no partner running. After CloseWrite it waits
    // for the "x" that the partner sends, as only the direction from a to b has ended.
    auto ar = a->Read(buf);
    if (c.a_read) {
      ASSERT_FALSE(ar.has_value());
      EXPECT_TRUE(ar.error().Is(*c.a_read)) << ar.error().Text();
    } else {
      ASSERT_TRUE(ar.has_value()) << ar.error().Text();
      EXPECT_EQ(partner.get(), "ok");
    }
    auto aw = a->Write(Bytes("y"));
    ASSERT_FALSE(aw.has_value());
    EXPECT_TRUE(aw.error().Is(*c.a_write)) << aw.error().Text();
    // End of stream here also shows that the refused "y" never reached b.
    auto br = b->Read(buf);
    ASSERT_FALSE(br.has_value());
    EXPECT_TRUE(br.error().Is(*c.b_read)) << br.error().Text();
    if (c.b_write) {
      auto bw = b->Write(Bytes("z"));
      ASSERT_FALSE(bw.has_value());
      EXPECT_TRUE(bw.error().Is(*c.b_write)) << bw.error().Text();
    }
    if (c.full_close) {
      // Both calls are made before the loop body runs. Closing a second time is an error, not a
      // silent success.
      for (auto again : {a->Close(), a->CloseWrite()}) {
        ASSERT_FALSE(again.has_value());
        EXPECT_TRUE(again.error().Is(core::ErrClosed()));
      }
    }
  }
}

// A call already blocked is woken by a close of either end, with the error of that end.
TEST_P(PipeCloseTest, CloseWakesBlockedCalls) {
  struct Case {
    const char* name;
    bool block_write;  // else a blocked read on a
    bool close_own;    // Close a (else Close b)
    const core::Error* want;
  };
  const Case cases[] = {
      {"own close wakes read", false, true, &core::ErrClosed()},
      {"peer close wakes read", false, false, &core::ErrEOF()},
      {"own close wakes write", true, true, &core::ErrClosed()},
      {"peer close wakes write", true, false, &ErrClosedPipe()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = Make();
    // Larger than any buffer so the write really blocks.
    std::vector<uint8_t> big(GetParam().buffer + 4096, 7);
    // The lambda holds its own copy of a, while the test body keeps using both ends to close one
    // of them.
    auto blocked = std::async(std::launch::async, [&, a = a]() -> core::Status {
      if (c.block_write) {
        auto w = a->Write(big);
        if (!w) return core::Fail(w.error());
        return core::Ok();
      }
      uint8_t buf[16];
      auto r = a->Read(buf);
      if (!r) return core::Fail(r.error());
      return core::Ok();
    });
    // Gives the call time to block before the close. Should the thread start late, the call meets
    // an end already closed and must report the same error, so slow scheduling does not change the
    // expected result.
    EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
    ASSERT_TRUE((c.close_own ? a : b)->Close().has_value());
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    auto st = blocked.get();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(*c.want)) << st.error().Text();
  }
}

TEST_P(PipeCloseTest, ReaderDrainsBeforeEOF) {
  auto [a, b] = Make();
  std::string msg(3000, 'q');
  // Needs its own thread for both kinds: with 1024 bytes of buffer, the Write of 3000 cannot
  // return until the reader has taken at least 1976. CloseWrite follows the Write, so the end of
  // stream lies behind the whole message.
  auto writer = std::async(std::launch::async, [&, a = a] {
    auto w = a->Write(Bytes(msg));
    (void)a->CloseWrite();
    return w.has_value();
  });
  std::vector<uint8_t> got(msg.size());
  ASSERT_TRUE(ReadFull(*b, got).has_value());
  EXPECT_EQ(std::string(got.begin(), got.end()), msg);
  uint8_t one;
  // If the writer has not reached CloseWrite yet, this Read waits for it, so no extra
  // synchronisation is needed before expecting the end of stream.
  auto eof = b->Read({&one, 1});
  ASSERT_FALSE(eof.has_value());
  EXPECT_TRUE(eof.error().Is(core::ErrEOF()));
  EXPECT_TRUE(writer.get());
  // The other direction still works after the half close.
  auto back = std::async(std::launch::async, [&, b = b] { return b->Write(Bytes("back")); });
  EXPECT_EQ(ReadString(*a), "back");
  EXPECT_TRUE(back.get().has_value());
}

// No copy of a is made here, so reset() drops the last reference, and the end of stream seen by b
// comes from destruction alone.
TEST_P(PipeCloseTest, DestroyingAnEndClosesIt) {
  auto [a, b] = Make();
  a.reset();
  uint8_t buf[4];
  auto r = b->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(core::ErrEOF()));
}

// The names become part of the test names, where gtest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, PipeCloseTest,
                         ::testing::Values(PipeKind{"unbuffered", 0}, PipeKind{"buffered", 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

// Follows 11 bytes through two reads: the first takes 5 and leaves 6, so the Write must still be
// waiting; the second takes those 6 and releases it with a count of 11.
TEST(PipeTest, UnbufferedWriteWaitsForTheReader) {
  auto [a, b] = Pipe();
  auto w = std::async(std::launch::async, [a = a] { return a->Write(Bytes("hello world")); });
  EXPECT_EQ(w.wait_for(30ms), std::future_status::timeout);
  EXPECT_EQ(ReadString(*b, 5), "hello");
  EXPECT_EQ(w.wait_for(30ms), std::future_status::timeout) << "six bytes still unread";
  EXPECT_EQ(ReadString(*b), " world");
  ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(w.get().value(), 11u);
}

// The first Write fills all 16 bytes and returns with no reader. The next byte finds no room and
// runs into the deadline; the two reads then show that the timed-out "x" left nothing behind the
// original 16 bytes.
TEST(PipeTest, BufferedWriteReturnsOnceBuffered) {
  auto [a, b] = BufferedPipe(16);
  ASSERT_TRUE(a->Write(Bytes("0123456789abcdef")).has_value());
  a->SetWriteDeadline(Clock::now() + 20ms);
  auto full = a->Write(Bytes("x"));
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().Is(core::ErrTimeout()));
  EXPECT_EQ(ReadString(*b, 10), "0123456789");
  EXPECT_EQ(ReadString(*b), "abcdef");
}

// TryWrite on a buffered pipe with room takes all: what fits goes into the ring (wrapping it),
// the rest waits as unsent for Flush; a full ring or unsent bytes refuse. It never waits.
TEST(PipeTest, TryWriteTakesAllOrNothing) {
  // Keeps a refusal (false) apart from an error, since the caller can try again after the former.
  auto Took = [](core::Result<bool> r) { return !r ? "error" : *r ? "took" : "refused"; };
  auto [a, b] = BufferedPipe(8);
  // A write that never waits has no deadline to miss: a relay's reading task writes for a peer
  // whose write deadline was set long ago.
  a->SetWriteDeadline(Clock::now() - 1s);
  // An empty TryWrite serves as a probe: it sends nothing and tells whether there is room.
  EXPECT_STREQ(Took(a->TryWrite({})), "took") << "room: would take bytes";
  EXPECT_STREQ(Took(a->TryWrite(Bytes("01234"))), "took");
  // Leaves only "4" in the ring of 8, so 7 bytes are free. Of the next 8, "abcdefg" goes in and
  // "h" stays unsent.
  EXPECT_EQ(ReadString(*b, 4), "0123");
  EXPECT_STREQ(Took(a->TryWrite(Bytes("abcdefgh"))), "took") << "7 fit, wrapping the ring";
  EXPECT_TRUE(a->Unsent());
  EXPECT_STREQ(Took(a->TryWrite(Bytes("x"))), "refused") << "bytes are unsent";
  // One Read must return all 8 bytes across the wrap. The "h" is absent because reading does not
  // move unsent bytes into the ring; that takes the Flush below.
  EXPECT_EQ(ReadString(*b), "4abcdefg");
  a->SetWriteDeadline(std::nullopt);
  ASSERT_TRUE(a->Flush().has_value());
  EXPECT_FALSE(a->Unsent());
  // With the flushed "h" these 7 bytes fill the ring exactly, so even the empty probe is refused
  // next.
  EXPECT_STREQ(Took(a->TryWrite(Bytes("1234567"))), "took");
  EXPECT_STREQ(Took(a->TryWrite({})), "refused") << "full";
  EXPECT_STREQ(Took(a->TryWrite(Bytes("x"))), "refused");
  EXPECT_EQ(ReadString(*b), "h1234567");

  auto [c, d] = Pipe();
  EXPECT_STREQ(Took(c->TryWrite(Bytes("x"))), "refused") << "unbuffered: needs a reader";
  ASSERT_TRUE(d->Close().has_value());
  auto closed = c->TryWrite(Bytes("x"));
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is(ErrClosedPipe()));
}

// A write larger than the ring goes through in pieces, with the ring wrapping around.
TEST(PipeTest, BufferedLargeWritesWrapTheRing) {
  auto [a, b] = BufferedPipe(1000);
  std::vector<uint8_t> data(1 << 20);
  // 131 is odd, so the first term repeats every 256 bytes; the second adds 1 every 512. Offsets 0
  // and 512 thus hold 0 and 1, and swapped blocks show up where a plain repeating pattern would
  // hide them.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  auto w = std::async(std::launch::async, [&, a = a] {
    // Sizes 777, 1000 and 333 do not divide each other, so the wrap falls at varying places. With
    // 777 bytes still buffered only 223 fit, and the next Write has to be split. The last piece is
    // 403 bytes.
    for (size_t off = 0; off < data.size(); off += 777) {
      size_t n = std::min<size_t>(777, data.size() - off);
      if (!a->Write(std::span(data).subspan(off, n))) return false;
    }
    // Closing right after the last Write leaves bytes in the ring, which the reader must still
    // receive before its loop ends.
    return a->Close().has_value();
  });
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(333);
  for (;;) {
    auto n = b->Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().Is(core::ErrEOF()));
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  EXPECT_TRUE(w.get());
  EXPECT_TRUE(got == data);
}

// Concurrent writers never interleave inside one Write.
TEST(PipeTest, WritesStayContiguous) {
  // A buffer of 100 is smaller than one 250-byte message, so each Write goes through in several
  // steps, and between them another writer could slip in.
  for (size_t buffer : {size_t{0}, size_t{100}}) {
    auto [a, b] = buffer == 0 ? Pipe() : BufferedPipe(buffer);
    constexpr int kWriters = 4, kEach = 200;
    constexpr size_t kLen = 250;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w, a = a] {
        std::vector<uint8_t> msg(kLen, static_cast<uint8_t>('a' + w));
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(a->Write(msg).has_value());
      });
    }
    std::vector<uint8_t> msg(kLen);
    // Reads exactly the 4 * 200 = 800 messages sent. Each consists of one repeated letter, so a
    // block of 250 with two letters means that two writes were mixed.
    for (int i = 0; i < kWriters * kEach; ++i) {
      ASSERT_TRUE(ReadFull(*b, msg).has_value());
      ASSERT_EQ(std::count(msg.begin(), msg.end(), msg[0]), static_cast<long>(kLen));
    }
    for (auto& t : writers) t.join();
  }
}

// Deadlines changed by another thread reach a read or write that is already blocked.
TEST(PipeTest, DeadlineChangedWhileBlocked) {
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    auto [a, b] = Pipe();
    // Lets the same steps run for either direction; the deadline set always belongs to the one
    // under test.
    auto set = [&, a = a](Deadline d) { write ? a->SetWriteDeadline(d) : a->SetReadDeadline(d); };
    set(Clock::now() + 1h);
    // Taken before the call starts: the 30ms wait plus the new 30ms deadline give the lower bound
    // of 60ms. The first deadline is an hour away, so finishing within 5s proves that the change
    // reached the blocked call.
    auto start = Clock::now();
    auto blocked = std::async(std::launch::async, [&, a = a]() -> core::Status {
      uint8_t buf[4] = {1, 2, 3, 4};
      auto r = write ? a->Write(buf) : a->Read(buf);
      if (!r) return core::Fail(r.error());
      return core::Ok();
    });
    EXPECT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
    set(Clock::now() + 30ms);
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    auto st = blocked.get();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(core::ErrTimeout()));
    EXPECT_GE(Clock::now() - start, 60ms);
    // An expired deadline fails at once; clearing it makes the pipe usable again.
    uint8_t buf[4] = {};
    auto again = write ? a->Write(buf) : a->Read(buf);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().Is(core::ErrTimeout()));
    set(std::nullopt);
    // Takes the opposite role, because an unbuffered transfer completes only with both ends taking
    // part.
    auto partner = std::async(std::launch::async, [&, b = b]() -> bool {
      uint8_t pb[4] = {9, 9, 9, 9};
      return write ? ReadFull(*b, pb).has_value() : b->Write(pb).has_value();
    });
    auto ok = write ? a->Write(buf) : a->Read(buf);
    EXPECT_TRUE(ok.has_value());
    EXPECT_TRUE(partner.get());
  }
}

}  // namespace
}  // namespace movra::net
