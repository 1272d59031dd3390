/*
 * Exercises UDPConn over loopback with ports the system picks. ReadOne folds a read's outcome into
 * one string, so payloads and failures are compared the same way. Tests of blocking calls run the
 * wait on a second thread, require it to be still pending after 30 ms, then trigger the event that
 * should end it and allow 5 s for the result. The last test sets hooks on both ends to drop and
 * delay datagrams.
 */
#include "net/udp.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>

namespace movra::net {
namespace {

using namespace std::chrono_literals;

// A failed Listen records a test failure and gives null, so callers assert the pointer before
// using it.
std::shared_ptr<UDPConn> Open(std::string_view address = "127.0.0.1:0") {
  auto c = UDPConn::Listen(address);
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return c ? *c : nullptr;
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string ReadOne(UDPConn& c, SockAddr* from = nullptr) {
  uint8_t buf[2048];
  auto r = c.ReadFrom(buf);
  if (!r) return "error: " + r.error().Text();
  if (from) *from = r->from;
  return std::string(buf, buf + r->size);
}

TEST(UDPTest, DualStackReportsIPv4Senders) {
  auto server = UDPConn::Listen(":0");
  if (!server) GTEST_SKIP() << "no dual-stack socket here: " << server.error().Text();
  auto client = Open();
  ASSERT_TRUE(client);
  // The server is bound to every address, so its LocalAddr supplies only the port and the loopback
  // IP is spelled out.
  auto to = SockAddr::FromIP("127.0.0.1", (*server)->LocalAddr().Port());
  ASSERT_TRUE(client->WriteTo(Bytes("ping"), *to).has_value());
  SockAddr from;
  EXPECT_EQ(ReadOne(**server, &from), "ping");
  // A sender left in mapped form would print as an IPv6 address and carry AF_INET6, failing both
  // checks.
  EXPECT_EQ(from.String(), client->LocalAddr().String());
  EXPECT_EQ(from.Family(), AF_INET);
  // Answering the unmapped address reaches the IPv4 socket.
  ASSERT_TRUE((*server)->WriteTo(Bytes("pong"), from).has_value());
  EXPECT_EQ(ReadOne(*client), "pong");
}

TEST(UDPTest, TruncationIsReported) {
  auto a = Open(), b = Open();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WriteTo(Bytes("0123456789"), b->LocalAddr()).has_value());
  // Ten bytes read into a four-byte buffer must give size 4: the bytes placed, not the datagram's
  // length.
  uint8_t small[4];
  auto r = b->ReadFrom(small);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size, 4u);
  EXPECT_TRUE(r->truncated);
}

// Both ways to wait for a datagram: reading one, and only waiting until one is there.
TEST(UDPTest, DeadlineAndCloseWakeABlockedRead) {
  struct Case {
    const char* name;
    std::function<std::string(UDPConn&)> wait;
  };
  const Case cases[] = {
      {"ReadFrom", [](UDPConn& c) { return ReadOne(c); }},
      {"WaitReadable",
       [](UDPConn& c) {
         auto st = c.WaitReadable();
         return st ? std::string("readable") : "error: " + st.error().Text();
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Open();
    ASSERT_TRUE(c);
    c->SetReadDeadline(Clock::now() + 1h);
    auto blocked = std::async(std::launch::async, [&] { return tc.wait(*c); });
    ASSERT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
    // The call blocked under a one-hour deadline, so it can finish within 5 s only if the new
    // deadline reaches a wait already in progress.
    c->SetReadDeadline(Clock::now() + 10ms);
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(blocked.get(), "error: i/o timeout");

    // The expired deadline would end the next wait at once, so it is cleared before Close is
    // tried.
    c->SetReadDeadline(std::nullopt);
    blocked = std::async(std::launch::async, [&] { return tc.wait(*c); });
    ASSERT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
    ASSERT_TRUE(c->Close().has_value());
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(blocked.get(), "error: use of closed network connection");
    EXPECT_FALSE(c->WriteTo(Bytes("x"), c->LocalAddr()).has_value());
  }
}

TEST(UDPTest, WaitReadableLeavesTheDatagramToRead) {
  auto a = Open(), b = Open();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WriteTo(Bytes("here"), b->LocalAddr()).has_value());
  b->SetReadDeadline(Clock::now() + 5s);
  ASSERT_TRUE(b->WaitReadable().has_value());
  EXPECT_TRUE(b->WaitReadable().has_value()) << "still there";
  EXPECT_EQ(ReadOne(*b), "here");
}

// The wait of a driver with its own timers and wake-up descriptor: each of them ends it, the read
// deadline does not, and Close still does.
TEST(UDPTest, WaitReadableOrEndsOnEachOfItsCauses) {
  auto a = Open(), b = Open();
  ASSERT_TRUE(a && b);
  const int other = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(other, 0);
  auto wait = [&](Deadline until) {
    // until is captured by value because the parameter is gone once wait returns, while the thread
    // may still be running.
    return std::async(std::launch::async, [&b, other, until] {
      auto st = b->WaitReadableOr(other, until);
      return st ? std::string("ok") : "error: " + st.error().Text();
    });
  };
  b->SetReadDeadline(Clock::now() - 1s);  // not this wait's business

  // start is taken before the 50 ms limit is computed, so a wait that ends on time cannot measure
  // less than 50 ms.
  auto start = Clock::now();
  EXPECT_EQ(wait(Clock::now() + 50ms).get(), "ok");
  EXPECT_GE(Clock::now() - start, 50ms) << "ended before its time";

  auto blocked = wait(std::nullopt);
  ASSERT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
  const uint64_t one = 1;
  ASSERT_EQ(write(other, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), "ok");
  // Reading resets the eventfd counter to zero; left readable, it would end the next wait at once.
  uint64_t drained;
  ASSERT_EQ(read(other, &drained, sizeof(drained)), static_cast<ssize_t>(sizeof(drained)));

  blocked = wait(std::nullopt);
  ASSERT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
  ASSERT_TRUE(a->WriteTo(Bytes("here"), b->LocalAddr()).has_value());
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), "ok");
  // ReadFrom does honour the read deadline, which is still in the past, so it must go first.
  b->SetReadDeadline(std::nullopt);
  EXPECT_EQ(ReadOne(*b), "here") << "the datagram stays to be read";

  blocked = wait(std::nullopt);
  ASSERT_EQ(blocked.wait_for(30ms), std::future_status::timeout);
  ASSERT_TRUE(b->Close().has_value());
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), "error: use of closed network connection");
  // A wait begun after Close must fail too, not only one that was blocked when it happened.
  EXPECT_EQ(wait(std::nullopt).get(), "error: use of closed network connection");
  close(other);
}

TEST(UDPTest, ImpairmentDropsAndDelays) {
  auto a = Open(), b = Open();
  ASSERT_TRUE(a && b);
  // Outgoing on a: drop "drop", hold "late" back 80 ms.
  a->SetImpairment([](Direction dir, std::span<const uint8_t> d, const SockAddr&) {
    std::string s(d.begin(), d.end());
    EXPECT_EQ(dir, Direction::kOutgoing);
    if (s == "drop") return Impairment{.drop = true};
    if (s == "late") return Impairment{.delay = 80ms};
    return Impairment{};
  });
  // Incoming on b: hold "slow" back 40 ms.
  b->SetImpairment([](Direction dir, std::span<const uint8_t> d, const SockAddr&) {
    EXPECT_EQ(dir, Direction::kIncoming);
    if (std::string(d.begin(), d.end()) == "slow") return Impairment{.delay = 40ms};
    return Impairment{};
  });
  // Arrival differs from sending order: "first" is due at once, "slow" about 40 ms after reaching
  // b, "late" about 80 ms after a was asked to send it. WriteTo must report success even for the
  // dropped one.
  for (const char* m : {"late", "drop", "slow", "first"}) {
    ASSERT_TRUE(a->WriteTo(Bytes(m), b->LocalAddr()).has_value());
  }
  b->SetReadDeadline(Clock::now() + 5s);
  EXPECT_EQ(ReadOne(*b), "first");
  EXPECT_EQ(ReadOne(*b), "slow");
  EXPECT_EQ(ReadOne(*b), "late");
  // The three surviving datagrams have been read by now, so this read times out unless "drop" got
  // through.
  b->SetReadDeadline(Clock::now() + 150ms);
  EXPECT_EQ(ReadOne(*b), "error: i/o timeout") << "the dropped datagram must not arrive";
}

}  // namespace
}  // namespace movra::net
