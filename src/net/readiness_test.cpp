#include "net/readiness.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "net/pairs_for_test.h"
#include "net/pipe.h"
#include "net/tcp.h"
#include "net/tls.h"

namespace movra::net {
namespace {

using namespace std::chrono_literals;

// A connected pair over loopback TCP: the accepted end and the dialled one.
struct Pair {
  ConnPtr accepted;
  ConnPtr dialled;
};

Pair Connect(TCPListener& listener) {
  auto dialled = DialTCP(core::Context::Background(), listener.Address().address);
  EXPECT_TRUE(dialled) << dialled.error().Text();
  auto accepted = listener.Accept();
  EXPECT_TRUE(accepted) << accepted.error().Text();
  return {accepted ? *accepted : nullptr, dialled ? *dialled : nullptr};
}

std::vector<uint64_t> Keys(std::initializer_list<uint64_t> keys) { return keys; }

TEST(ReadinessSet, ReportsInputOnceAndOnlyForWatchedKeys) {
  auto set = ReadinessSet::New();
  ASSERT_TRUE(set) << set.error().Text();
  auto listener = TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  Pair input = Connect(**listener), removed = Connect(**listener), quiet = Connect(**listener);

  ASSERT_TRUE((*set)->Add(1, input.accepted->Pollable()));
  ASSERT_TRUE((*set)->Add(2, removed.accepted->Pollable()));
  ASSERT_TRUE((*set)->Add(3, quiet.accepted->Pollable()));
  EXPECT_FALSE((*set)->Add(3, quiet.accepted->Pollable())) << "a key watched twice";
  EXPECT_EQ((*set)->Size(), 3u);

  // Nothing has arrived: the wait ends at its limit, not before.
  const auto start = Clock::now();
  EXPECT_EQ((*set)->Wait(start + 50ms), Keys({}));
  EXPECT_GE(Clock::now() - start, 50ms);

  (*set)->Remove(2);
  const uint8_t byte = 7;
  ASSERT_TRUE(removed.dialled->Write({&byte, 1}));
  ASSERT_TRUE(input.dialled->Write({&byte, 1}));
  EXPECT_EQ((*set)->Wait(Clock::now() + 2s), Keys({1}));
  EXPECT_EQ((*set)->Size(), 1u);
  // Reported once: more input is not seen again, and the byte is still there to read.
  ASSERT_TRUE(input.dialled->Write({&byte, 1}));
  EXPECT_EQ((*set)->Wait(Clock::now() + 50ms), Keys({}));
  uint8_t got[2];
  input.accepted->SetReadDeadline(Clock::now() + 2s);
  auto n = input.accepted->Read(got);
  ASSERT_TRUE(n);
  EXPECT_EQ(got[0], byte);
}

TEST(ReadinessSet, EndOfStreamAndCloseAreReadable) {
  auto set = ReadinessSet::New();
  ASSERT_TRUE(set);
  auto listener = TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  Pair hung_up = Connect(**listener), closed_here = Connect(**listener);
  ASSERT_TRUE((*set)->Add(1, hung_up.accepted->Pollable()));
  auto lent = closed_here.accepted->Pollable();
  ASSERT_NE(lent, nullptr);
  const int fd = lent->Fd();
  ASSERT_TRUE((*set)->Add(2, std::move(lent)));

  ASSERT_TRUE(hung_up.dialled->Close());
  EXPECT_EQ((*set)->Wait(Clock::now() + 2s), Keys({1}));

  // Our own Close wakes the watcher, and the lent descriptor stays open until it is given back.
  ASSERT_TRUE(closed_here.accepted->Close());
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "released while lent";
  EXPECT_EQ((*set)->Wait(Clock::now() + 2s), Keys({2}));
  closed_here.accepted.reset();
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "still open once given back";
}

TEST(ReadinessSet, WakeEndsAWaitWithoutLimit) {
  auto set = ReadinessSet::New();
  ASSERT_TRUE(set);
  auto waiting = std::async(std::launch::async, [&] { return (*set)->Wait(std::nullopt); });
  ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  (*set)->Wake();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Keys({}));
}

TEST(ReadinessSet, WhichConnectionsLendADescriptor) {
  auto listener = TCPListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  Pair tcp = Connect(**listener);
  EXPECT_NE(tcp.accepted->Pollable(), nullptr);
  // A TLS server that has read nothing yet waits on its socket...
  auto tls = TLSConn::Server(tcp.accepted, testing::Fixture().server_config);
  ASSERT_TRUE(tls) << tls.error().Text();
  EXPECT_NE((*tls)->Pollable(), nullptr);
  ASSERT_TRUE((*tls)->Abort());
  EXPECT_EQ((*tls)->Pollable(), nullptr) << "closed";

  // ...but not one holding decrypted input that the socket will never show again.
  auto inner = testing::TCPPair();
  ASSERT_TRUE(inner);
  auto pair = testing::TLSPair(*inner);
  ASSERT_TRUE(pair) << pair.error().Text();
  const uint8_t ten[10] = {};
  ASSERT_TRUE(pair->a->Write(ten));
  uint8_t one;
  pair->b->SetReadDeadline(Clock::now() + 2s);
  ASSERT_TRUE(pair->b->Read({&one, 1}));
  EXPECT_EQ(pair->b->Pollable(), nullptr);

  // An in-memory pipe has no descriptor.
  auto [a, b] = Pipe();
  EXPECT_EQ(a->Pollable(), nullptr);
}

}  // namespace
}  // namespace movra::net
