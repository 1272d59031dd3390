// The Conn contract, checked the same way for every kind of connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/io.h"
#include "net/pairs_for_test.h"
#include "net/pipe.h"

namespace movra::net {
namespace {

using namespace std::chrono_literals;
using testing::ConnPair;

struct Kind {
  const char* name;
  std::function<core::Result<ConnPair>()> make;
};

core::Result<ConnPair> FromPipe(std::pair<ConnPtr, ConnPtr> p) {
  return ConnPair{p.first, p.second};
}

const Kind kKinds[] = {
    {"pipe", [] { return FromPipe(Pipe()); }},
    {"buffered_pipe", [] { return FromPipe(BufferedPipe(64 * 1024)); }},
    {"tcp", [] { return testing::TCPPair(); }},
    {"tls_over_pipe", [] { return testing::TLSPair(*FromPipe(Pipe())); }},
    {"tls_over_tcp",
     []() -> core::Result<ConnPair> {
       auto tcp = testing::TCPPair();
       if (!tcp) return tcp;
       return testing::TLSPair(*tcp);
     }},
    {"tls_over_tls",
     []() -> core::Result<ConnPair> {
       auto inner = testing::TLSPair(*FromPipe(BufferedPipe(4096)));
       if (!inner) return inner;
       return testing::TLSPair(*inner);
     }},
};

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// More than every buffer on the way (loopback TCP grows its receive buffer up to 32 MiB); made
// once, since touching 64 MiB of fresh pages is slow on a busy machine.
std::span<const uint8_t> Big() {
  static const std::vector<uint8_t> big(64 << 20, 'w');
  return big;
}

core::Status AsStatus(const core::Result<size_t>& r) {
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

class ConnContract : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    auto pair = GetParam().make();
    ASSERT_TRUE(pair.has_value()) << pair.error().Text();
    a_ = pair->a;
    b_ = pair->b;
  }
  void TearDown() override {
    if (a_) (void)a_->Close();
    if (b_) (void)b_->Close();
  }
  // Runs fn on another thread; the future is ready once it returns.
  template <class F>
  static auto Async(F fn) {
    return std::async(std::launch::async, std::move(fn));
  }
  static void ExpectError(const core::Status& st, const core::Error& want) {
    ASSERT_FALSE(st.has_value()) << "expected " << want.Text();
    EXPECT_TRUE(st.error().Is(want)) << "got " << st.error().Text() << ", want " << want.Text();
  }

  ConnPtr a_, b_;
};

TEST_P(ConnContract, TransfersBothWaysAtOnce) {
  constexpr size_t kSize = 3 << 20;
  auto pattern = [](size_t i, uint8_t salt) {
    return static_cast<uint8_t>(i * 7 + (i >> 11) + salt);
  };
  auto send = [&](ConnPtr c, uint8_t salt) {
    std::vector<uint8_t> data(kSize);
    for (size_t i = 0; i < kSize; ++i) data[i] = pattern(i, salt);
    // Uneven pieces, so record and buffer boundaries fall everywhere.
    for (size_t off = 0, step = 1; off < kSize; step = step * 3 % 70001 + 1) {
      size_t n = std::min(step, kSize - off);
      if (!c->Write(std::span(data).subspan(off, n))) return false;
      off += n;
    }
    return true;
  };
  auto receive = [&](ConnPtr c, uint8_t salt) {
    std::vector<uint8_t> got(kSize);
    if (!ReadFull(*c, got)) return false;
    for (size_t i = 0; i < kSize; ++i)
      if (got[i] != pattern(i, salt)) return false;
    return true;
  };
  auto a_send = Async([&] { return send(a_, 1); });
  auto b_send = Async([&] { return send(b_, 2); });
  auto a_recv = Async([&] { return receive(a_, 2); });
  EXPECT_TRUE(receive(b_, 1));
  EXPECT_TRUE(a_recv.get());
  EXPECT_TRUE(a_send.get());
  EXPECT_TRUE(b_send.get());
}

// A read already blocked sees a deadline moved by another thread; afterwards, with the deadline
// cleared, the connection still works.
TEST_P(ConnContract, ReadDeadlineMovedWhileBlocked) {
  a_->SetReadDeadline(Clock::now() + 1h);
  auto start = Clock::now();
  auto blocked = Async([&] {
    uint8_t buf[8];
    return AsStatus(a_->Read(buf));
  });
  ASSERT_EQ(blocked.wait_for(40ms), std::future_status::timeout);
  a_->SetReadDeadline(Clock::now() + 30ms);
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  ExpectError(blocked.get(), core::ErrTimeout());
  EXPECT_GE(Clock::now() - start, 70ms);

  uint8_t buf[8];
  ExpectError(AsStatus(a_->Read(buf)), core::ErrTimeout());  // still in the past

  a_->SetReadDeadline(std::nullopt);
  auto writer = Async([&] { return AsStatus(b_->Write(Bytes("again"))); });
  std::vector<uint8_t> got(5);
  ASSERT_TRUE(ReadFull(*a_, got).has_value());
  EXPECT_EQ(std::string(got.begin(), got.end()), "again");
  EXPECT_TRUE(writer.get().has_value());
}

TEST_P(ConnContract, WriteDeadlineMovedWhileBlocked) {
  auto blocked = Async([&] { return AsStatus(a_->Write(Big())); });
  ASSERT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  a_->SetWriteDeadline(Clock::now() + 20ms);
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  ExpectError(blocked.get(), core::ErrTimeout());
}

TEST_P(ConnContract, CloseWakesBlockedCalls) {
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    SetUp();
    auto blocked = Async([&] {
      uint8_t buf[8];
      return write ? AsStatus(a_->Write(Big())) : AsStatus(a_->Read(buf));
    });
    ASSERT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
    // TLS over the unbuffered pipe cannot hand over close_notify while the peer does not read;
    // Close reports that but closes anyway.
    (void)a_->Close();
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    ExpectError(blocked.get(), core::ErrClosed());
    uint8_t buf[8];
    ExpectError(AsStatus(a_->Read(buf)), core::ErrClosed());
    ExpectError(AsStatus(a_->Write(Bytes("x"))), core::ErrClosed());
    ExpectError(a_->Close(), core::ErrClosed());
    TearDown();
  }
}

TEST_P(ConnContract, PeerCloseEndsReadsAfterTheData) {
  auto writer = Async([&] {
    auto w = b_->Write(Bytes("last words"));
    (void)b_->Close();
    return AsStatus(w);
  });
  std::vector<uint8_t> got(10);
  ASSERT_TRUE(ReadFull(*a_, got).has_value());
  EXPECT_EQ(std::string(got.begin(), got.end()), "last words");
  uint8_t buf[8];
  ExpectError(AsStatus(a_->Read(buf)), core::ErrEOF());
  EXPECT_TRUE(writer.get().has_value());
}

TEST_P(ConnContract, CloseWriteHalfCloses) {
  // Over the unbuffered pipe TLS's close_notify waits for the reader.
  auto half = Async([&] { return a_->CloseWrite(); });
  uint8_t buf[8];
  ExpectError(AsStatus(b_->Read(buf)), core::ErrEOF());
  ASSERT_TRUE(half.get().has_value());
  ASSERT_FALSE(a_->Write(Bytes("x")).has_value());
  auto writer = Async([&] { return AsStatus(b_->Write(Bytes("back"))); });
  std::vector<uint8_t> got(4);
  ASSERT_TRUE(ReadFull(*a_, got).has_value());
  EXPECT_EQ(std::string(got.begin(), got.end()), "back");
  EXPECT_TRUE(writer.get().has_value());
}

TEST_P(ConnContract, TryWriteNeverWaitsAndKeepsTheOrder) {
  auto probe = a_->TryWrite({});
  ASSERT_TRUE(probe.has_value()) << probe.error().Text();
  if (!*probe) {
    // A stream without a way to write without waiting takes nothing, ever.
    auto taken = a_->TryWrite(Bytes("x"));
    ASSERT_TRUE(taken.has_value());
    EXPECT_FALSE(*taken);
    EXPECT_FALSE(a_->Unsent());
    return;
  }
  // Twice: the unsent bytes sent by Flush, then by the next Write itself.
  for (bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "flush" : "write");
    // Chunks that tell their place, taken without waiting until the stream keeps some unsent
    // (bounded: 512 chunks of 256 KiB are far more than any loopback buffer).
    std::vector<uint8_t> sent;
    std::vector<uint8_t> chunk(256 * 1024);
    const auto start = Clock::now();
    for (int i = 0; i < 512 && !a_->Unsent(); ++i) {
      for (size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<uint8_t>(i * 7 + j / 4096);
      auto taken = a_->TryWrite(chunk);
      ASSERT_TRUE(taken.has_value()) << taken.error().Text();
      ASSERT_TRUE(*taken) << "a stream with nothing unsent takes all";
      sent.insert(sent.end(), chunk.begin(), chunk.end());
    }
    EXPECT_LT(Clock::now() - start, 10s) << "TryWrite waited";
    ASSERT_TRUE(a_->Unsent()) << "the stream never filled";
    auto refused = a_->TryWrite(Bytes("y"));
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(*refused) << "nothing more is taken while bytes are unsent";

    auto reader = Async([&] {
      std::vector<uint8_t> got(sent.size() + 4);
      auto st = ReadFull(*b_, got);
      return std::make_pair(st.has_value(), got);
    });
    if (flush) {
      ASSERT_TRUE(a_->Flush().has_value());
      EXPECT_FALSE(a_->Unsent());
    }
    ASSERT_TRUE(a_->Write(Bytes("tail")).has_value());
    EXPECT_FALSE(a_->Unsent());
    auto [ok, got] = reader.get();
    ASSERT_TRUE(ok);
    ASSERT_TRUE(std::equal(sent.begin(), sent.end(), got.begin())) << "bytes lost or reordered";
    EXPECT_EQ(std::string(got.end() - 4, got.end()), "tail");
  }
}

// Input that came together with what was read is seen as already here; once it is read, nothing
// is.
TEST_P(ConnContract, ReadableTellsOfInputAlreadyHere) {
  EXPECT_FALSE(b_->Readable()) << "nothing was sent";
  auto writer = Async([&] { return a_->Write(Bytes("0123456789")).has_value(); });
  std::vector<uint8_t> head(4);
  ASSERT_TRUE(ReadFull(*b_, head).has_value());
  EXPECT_TRUE(b_->Readable()) << "six bytes came with the first four";
  std::vector<uint8_t> rest(6);
  ASSERT_TRUE(ReadFull(*b_, rest).has_value());
  EXPECT_EQ(std::string(rest.begin(), rest.end()), "456789");
  ASSERT_TRUE(writer.get());
  EXPECT_FALSE(b_->Readable()) << "everything was read";
  (void)a_->Close();
  EXPECT_FALSE(a_->Readable()) << "a closed stream reads nothing";
}

// TryRead takes what came and never waits; a Read after one that found nothing still waits for
// what comes later.
TEST_P(ConnContract, TryReadTakesOnlyWhatIsHere) {
  std::vector<uint8_t> buf(16);
  auto none = b_->TryRead(buf);
  if (!none) return;  // a stream that cannot read without waiting (Readable tells) says so
  ASSERT_TRUE(none->has_value()) << none->error().Text();
  EXPECT_EQ(**none, 0u) << "nothing was sent";
  auto writer = Async([&] { return a_->Write(Bytes("0123456789")).has_value(); });
  std::vector<uint8_t> head(4);
  ASSERT_TRUE(ReadFull(*b_, head).has_value());
  ASSERT_TRUE(writer.get());
  auto rest = b_->TryRead(buf);
  ASSERT_TRUE(rest && rest->has_value());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(**rest)), "456789");
  auto empty = b_->TryRead(buf);
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ(**empty, 0u) << "everything was read";
  auto later = Async([&] {
    std::this_thread::sleep_for(20ms);
    return a_->Write(Bytes("x")).has_value();
  });
  auto got = b_->Read(buf);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*got)), "x");
  ASSERT_TRUE(later.get());
  (void)a_->Close();
  // The peer's end shows as Read's error, once it has come.
  std::optional<core::Result<size_t>> end;
  for (int i = 0; i < 500; ++i) {
    end = b_->TryRead(buf);
    if (!end || !end->has_value() || **end != 0) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(end && !end->has_value());
  EXPECT_TRUE(end->error().Is(core::ErrEOF())) << end->error().Text();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConnContract, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace movra::net
