// The terminator with the real stack against the kernel: a member namespace holds a TAP device
// (the member's adapter) and the kernel's TCP client; the test relays the TAP's frames into the
// terminator and its frames back (tap_harness_for_test.h). A host namespace holds the
// terminator's address and the native services. Both namespaces are made and removed by the
// test; it skips without the rights.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "net/io.h"
#include "tcpproxy/tap_harness_for_test.h"

namespace movra::tcpproxy {
namespace {

using namespace std::chrono_literals;
using testing::TapHarness;

std::string ReadAll(net::Conn& conn) {
  std::string out;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = conn.Read(buf);
    if (!n) return out;
    out.append(buf.begin(), buf.begin() + *n);
  }
}

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bool rights = false;
    harness_ = TapHarness::Make("mvtp", &why, &rights);
    if (!harness_ && !rights) GTEST_SKIP() << why;
    ASSERT_TRUE(harness_) << why;
  }
  void TearDown() override {
    if (harness_) harness_->Stop();
    for (auto& l : listeners_) (void)l->Close();
    for (auto& t : services_) t.join();
    harness_.reset();
  }
  void StartProxy(Options options = {}) { harness_->Start(std::move(options)); }
  Proxy& proxy() { return harness_->proxy(); }

  // A service on the host address; serve runs for each accepted connection on its own thread.
  void Serve(uint16_t port, std::function<void(net::Conn&)> serve) {
    auto listener = harness_->ListenHost(port);
    ASSERT_TRUE(listener) << listener.error().Text();
    listeners_.push_back(*listener);
    services_.emplace_back([listener = *listener, serve] {
      std::vector<std::thread> conns;
      while (auto conn = listener->Accept()) {
        conns.emplace_back([c = *conn, serve] {
          serve(*c);
          (void)c->Close();
        });
      }
      for (auto& t : conns) t.join();
    });
  }

  void AsMember(std::function<void()> f) { harness_->RunInMember(std::move(f)); }
  core::Result<net::ConnPtr> Dial(uint16_t port, std::chrono::milliseconds timeout = 5000ms) {
    return TapHarness::DialHost(port, timeout);
  }

  std::unique_ptr<TapHarness> harness_;
  std::vector<std::shared_ptr<net::TCPListener>> listeners_;
  std::vector<std::thread> services_;
};

TEST_F(NetnsTest, EchoAndHalfCloseBothWays) {
  // The member closes first: the service reads EOF, and its answer still reaches the member.
  std::atomic<bool> from_host{false};
  Serve(7, [&](net::Conn& c) {
    // The native connection comes from the address the member dialled.
    from_host = c.RemoteAddr().address.starts_with(testing::kHarnessHostIP + ":");
    std::string got = ReadAll(c);
    (void)net::WriteAll(c, std::span(reinterpret_cast<const uint8_t*>(got.data()), got.size()));
    (void)c.CloseWrite();
  });
  // The service closes first: the member reads EOF and may still send.
  std::string after;
  std::mutex after_mu;
  Serve(8, [&](net::Conn& c) {
    (void)net::WriteAll(c, std::vector<uint8_t>{'b', 'a', 'n', 'n', 'e', 'r'});
    (void)c.CloseWrite();
    std::string got = ReadAll(c);
    std::lock_guard lock(after_mu);
    after = got;
  });
  StartProxy();

  AsMember([&] {
    auto conn = Dial(7);
    ASSERT_TRUE(conn) << conn.error().Text();
    std::string payload(100000, 'x');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char('a' + i % 26);
    ASSERT_TRUE(net::WriteAll(
        **conn, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())));
    ASSERT_TRUE((*conn)->CloseWrite());
    EXPECT_EQ(ReadAll(**conn), payload);
    (void)(*conn)->Close();

    auto second = Dial(8);
    ASSERT_TRUE(second) << second.error().Text();
    EXPECT_EQ(ReadAll(**second), "banner");
    ASSERT_TRUE(net::WriteAll(**second, std::vector<uint8_t>{'l', 'a', 't', 'e'}));
    ASSERT_TRUE((*second)->CloseWrite());
    // The stack half-closes toward the member once the native side is done: EOF again.
    uint8_t b;
    auto end = (*second)->Read(std::span(&b, 1));
    EXPECT_FALSE(end);
    (void)(*second)->Close();
  });
  // The service's reader saw the member's late bytes.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(after_mu);
      if (!after.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(after_mu);
  EXPECT_EQ(after, "late");
  EXPECT_TRUE(from_host.load());
}

TEST_F(NetnsTest, NothingListeningClosesTheAcceptedConnection) {
  StartProxy();
  AsMember([&] {
    // The handshake completes in the user-space stack; the refused native dial then closes it.
    auto conn = Dial(9);
    ASSERT_TRUE(conn) << conn.error().Text();
    uint8_t b;
    auto r = (*conn)->Read(std::span(&b, 1));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(core::ErrEOF())) << r.error().Text();
  });
}

TEST_F(NetnsTest, AttemptOverTheCapGetsNoReset) {
  Serve(8, [](net::Conn& c) { (void)ReadAll(c); });
  Options options;
  options.limits.per_member = 1;
  StartProxy(options);
  AsMember([&] {
    auto held = Dial(8);
    ASSERT_TRUE(held) << held.error().Text();
    // The second attempt is dropped without a reset: the kernel's dial times out rather than
    // being refused.
    auto second = Dial(8, 1500ms);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Text().find("refused"), std::string::npos) << second.error().Text();
    EXPECT_EQ(second.error().Text().find("reset"), std::string::npos) << second.error().Text();
    (void)(*held)->Close();
  });
}

TEST_F(NetnsTest, StopDuringTrafficEndsEverything) {
  Serve(7, [](net::Conn& c) {
    std::vector<uint8_t> buf(16384);
    while (auto n = c.Read(buf)) {
      if (!net::WriteAll(c, std::span(buf.data(), *n))) break;
    }
  });
  StartProxy();
  std::atomic<int> connected{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(harness_->InMember([&] {
      auto conn = Dial(7);
      if (!conn) return;
      ++connected;
      std::vector<uint8_t> chunk(8192, 'z'), back(8192);
      // Bounded: at most 2,000 round trips, ended early by the stop (a stopped stack tells the
      // member nothing more, so each round has its own deadline).
      for (int round = 0; round < 2000; ++round) {
        (*conn)->SetDeadline(net::Clock::now() + 2s);
        if (!net::WriteAll(**conn, chunk)) break;
        if (!net::ReadFull(**conn, back)) break;
      }
      (void)(*conn)->Close();
    }));
  }
  for (int i = 0; i < 500 && connected.load() < 4; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  // The member leaves during traffic, then the run ends.
  auto counts = proxy().UpdateMembers({});
  EXPECT_EQ(counts.sent + counts.failed, connected.load());
  proxy().Close();
  EXPECT_TRUE(proxy().Frames().Closed());
  for (auto& t : clients) t.join();
}

}  // namespace
}  // namespace movra::tcpproxy
