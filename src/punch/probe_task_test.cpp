// The probe task against a scripted peer on loopback: what it sends, what it accepts, echo
// spacing, verification, and the state of the socket when it stops.
#include <gtest/gtest.h>

#include <thread>

#include "core/random.h"
#include "punch/probe_task.h"

namespace movra::punch {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<net::UDPConn> Loopback() {
  auto s = net::UDPConn::Listen("127.0.0.1:0");
  EXPECT_TRUE(s) << s.error().Text();
  return *s;
}

ProbeNonce RandomNonce() {
  ProbeNonce n;
  core::RandomBytes(n);
  return n;
}

class ProbeTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::RandomBytes(key_);
    task_sock_ = Loopback();
    peer_ = Loopback();
    foreign_ = Loopback();
  }

  std::unique_ptr<ProbeTask> StartTask(Timings timings) {
    return std::make_unique<ProbeTask>(core::Context::Background(), task_sock_, peer_->LocalAddr(),
                                       key_, kRoleA, timings);
  }

  // The next datagram of type from the task at the peer's socket, within timeout.
  std::optional<ProbeDatagram> Next(uint8_t type, net::Clock::duration timeout = 5s) {
    std::vector<uint8_t> buf(2048);
    peer_->SetReadDeadline(net::Clock::now() + timeout);
    for (;;) {
      auto got = peer_->ReadFrom(buf);
      if (!got) return std::nullopt;
      if (!(got->from == task_sock_->LocalAddr()) || got->size != kProbeSize || buf[0] != type) {
        continue;
      }
      ProbeDatagram d;
      std::copy_n(buf.begin(), kProbeSize, d.begin());
      return d;
    }
  }

  void Send(net::UDPConn& from, std::span<const uint8_t> datagram) {
    ASSERT_TRUE(from.WriteTo(datagram, task_sock_->LocalAddr()));
  }
  ProbeDatagram FromPeer(uint8_t type, const ProbeNonce& nonce) {
    return SignedProbe(type, kRoleB, nonce, key_);
  }
  static ProbeNonce NonceOf(const ProbeDatagram& d) {
    ProbeNonce n;
    std::copy_n(d.begin() + 2, kNonceSize, n.begin());
    return n;
  }
  static bool WaitClosed(const core::Chan<std::monostate>& ch, net::Clock::duration timeout) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), timeout);
    auto got = ch.Recv(ctx);
    cancel();
    return got.has_value() && !got->has_value();
  }

  ProbeKey key_{};
  std::shared_ptr<net::UDPConn> task_sock_, peer_, foreign_;
};

TEST_F(ProbeTaskTest, SendsOneSignedProbeThroughout) {
  auto task = StartTask({.probe_interval = 20ms});
  auto first = Next(kTypeProbe);
  auto second = Next(kTypeProbe);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second) << "the same nonce and datagram every time";
  EXPECT_EQ(*first, task->ProbeBytes());
  auto opened = OpenProbe(*first, key_, kRoleB);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->role, kRoleA);
}

TEST_F(ProbeTaskTest, OnlyTheCandidatesEchoOfOurNonceVerifies) {
  auto task = StartTask({.probe_interval = 1h, .echo_gap = 0ms});
  auto probe = Next(kTypeProbe);
  ASSERT_TRUE(probe);
  const ProbeNonce ours = NonceOf(*probe);
  const ProbeDatagram echo = FromPeer(kTypeEcho, ours);

  std::vector<uint8_t> longer(echo.begin(), echo.end());
  longer.push_back(0);
  std::vector<uint8_t> shorter(echo.begin(), echo.end() - 1);
  ProbeDatagram own_role = SignedProbe(kTypeEcho, kRoleA, ours, key_);
  ProbeDatagram bad_tag = echo;
  bad_tag[kProbeSize - 1] ^= 0x01;
  ProbeDatagram other_nonce = FromPeer(kTypeEcho, RandomNonce());
  Send(*foreign_, echo);  // another port of the peer's address
  Send(*peer_, longer);
  Send(*peer_, shorter);
  Send(*peer_, own_role);
  Send(*peer_, bad_tag);
  Send(*peer_, other_nonce);
  Send(*peer_, FromPeer(0x09, ours));  // an unknown type

  // The task answers datagrams in order: once this probe's echo is back, all of the above
  // were looked at.
  const ProbeNonce marker = RandomNonce();
  Send(*peer_, FromPeer(kTypeProbe, marker));
  auto answer = Next(kTypeEcho);
  ASSERT_TRUE(answer);
  EXPECT_EQ(NonceOf(*answer), marker);
  EXPECT_TRUE(OpenProbe(*answer, key_, kRoleB));
  EXPECT_FALSE(task->Verified().Closed());

  Send(*peer_, echo);
  EXPECT_TRUE(WaitClosed(task->Verified(), 5s));
  Send(*peer_, echo);  // later matching echoes change nothing
  Send(*peer_, FromPeer(kTypeProbe, marker));
  ASSERT_TRUE(Next(kTypeEcho)) << "probing and echoing go on after verification";
  EXPECT_FALSE(task->Done().TryRecv());
}

TEST_F(ProbeTaskTest, BadProbesAreNotAnswered) {
  auto task = StartTask({.probe_interval = 1h, .echo_gap = 0ms});
  ASSERT_TRUE(Next(kTypeProbe));
  auto bad_tag = FromPeer(kTypeProbe, RandomNonce());
  bad_tag[20] ^= 0x40;
  const ProbeDatagram full = FromPeer(kTypeProbe, RandomNonce());
  Send(*foreign_, FromPeer(kTypeProbe, RandomNonce()));
  Send(*peer_, std::vector<uint8_t>(full.begin(), full.end() - 1));
  Send(*peer_, SignedProbe(kTypeProbe, kRoleA, RandomNonce(), key_));
  Send(*peer_, bad_tag);
  const ProbeNonce good = RandomNonce();
  Send(*peer_, FromPeer(kTypeProbe, good));
  auto answer = Next(kTypeEcho);
  ASSERT_TRUE(answer);
  EXPECT_EQ(NonceOf(*answer), good) << "the first echo answers the first valid probe";

  // Nothing reached the foreign port.
  std::vector<uint8_t> buf(128);
  foreign_->SetReadDeadline(net::Clock::now() + 50ms);
  auto stray = foreign_->ReadFrom(buf);
  ASSERT_FALSE(stray);
  EXPECT_TRUE(stray.error().Is(core::ErrTimeout()));
}

TEST_F(ProbeTaskTest, EchoesAreSpacedByTheEchoGap) {
  {
    // Two probes well inside the gap: one echo.
    auto task = StartTask({.probe_interval = 1h, .echo_gap = 1h});
    auto probe = Next(kTypeProbe);
    ASSERT_TRUE(probe);
    const ProbeNonce first = RandomNonce(), second = RandomNonce();
    Send(*peer_, FromPeer(kTypeProbe, first));
    std::this_thread::sleep_for(10ms);
    Send(*peer_, FromPeer(kTypeProbe, second));
    // Our own echo after both: once it verified, both probes were handled.
    Send(*peer_, FromPeer(kTypeEcho, NonceOf(*probe)));
    ASSERT_TRUE(WaitClosed(task->Verified(), 5s));
    auto echo = Next(kTypeEcho);
    ASSERT_TRUE(echo);
    EXPECT_EQ(NonceOf(*echo), first);
    EXPECT_FALSE(Next(kTypeEcho, 20ms)) << "the second probe came too soon";
  }
  {
    // Two probes further apart than the gap: two echoes.
    auto task = StartTask({.probe_interval = 1h, .echo_gap = 20ms});
    const ProbeNonce first = RandomNonce(), second = RandomNonce();
    Send(*peer_, FromPeer(kTypeProbe, first));
    auto echo1 = Next(kTypeEcho);
    ASSERT_TRUE(echo1);
    EXPECT_EQ(NonceOf(*echo1), first);
    std::this_thread::sleep_for(70ms);
    Send(*peer_, FromPeer(kTypeProbe, second));
    auto echo2 = Next(kTypeEcho);
    ASSERT_TRUE(echo2);
    EXPECT_EQ(NonceOf(*echo2), second);
  }
}

TEST_F(ProbeTaskTest, StopHandsOverAnIdleSocket) {
  auto task = StartTask({.probe_interval = 1h});
  ASSERT_TRUE(Next(kTypeProbe));
  // The task now waits on a read deadline an hour away; Stop must still end it at once.
  task->Stop();
  auto ended = task->Done().TryRecv();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->Is(core::ErrCanceled())) << ended->Text();

  // No deadline left and nobody else reading: a plain read gets the next datagram.
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    const uint8_t hello[] = {'h', 'i'};
    (void)peer_->WriteTo(hello, task_sock_->LocalAddr());
  });
  std::vector<uint8_t> buf(64);
  auto got = task_sock_->ReadFrom(buf);
  sender.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size, 2u);
  task->Stop();  // a second Stop does nothing
}

TEST_F(ProbeTaskTest, EndsWithTheContextOrASocketFailure) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  ProbeTask by_context(ctx, task_sock_, peer_->LocalAddr(), key_, kRoleA, {.probe_interval = 10ms});
  cancel();
  auto ended = by_context.Done().Recv();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->Is(core::ErrCanceled())) << ended->Text();
  by_context.Stop();

  ProbeTask by_close(core::Context::Background(), task_sock_, peer_->LocalAddr(), key_, kRoleA,
                     {.probe_interval = 10ms});
  (void)task_sock_->Close();
  auto failed = by_close.Done().Recv();
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->Is(core::ErrClosed())) << failed->Text();
}

}  // namespace
}  // namespace movra::punch
