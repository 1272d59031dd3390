// The real user-space stack driven with crafted frames: handshakes, attempts that are refused
// without a reset, and a bridged connection to a service on loopback (through the dial seam, so
// no rights are needed).
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <thread>

#include "net/io.h"
#include "net/tcp.h"
#include "tcpproxy/tcpproxy.h"
#include "tcpproxy/test_frames.h"

namespace movra::tcpproxy {
namespace {

using namespace std::chrono_literals;
using testing::kACK;
using testing::kFIN;
using testing::kPSH;
using testing::kRST;
using testing::kSYN;
using testing::ReadTCPFrame;
using testing::Segment;
using testing::TCPFrame;

constexpr MAC kOwn = {0x02, 0, 0, 0, 0, 0x01};
constexpr MAC kMemberMAC = {0x02, 0, 0, 0, 0, 0x07};
constexpr IPv4 kHost = {198, 51, 100, 1};
constexpr IPv4 kMember = {198, 51, 100, 7};

class StackTest : public ::testing::Test {
 protected:
  void Start(Options options) {
    proxy_ = std::make_unique<Proxy>(std::move(options));
    proxy_->SetInterface(std::vector<std::string>{"198.51.100.1"}, kOwn);
    proxy_->UpdateMembers(std::vector<protocol::Member>{
        {"m1", "198.51.100.7", "02:00:00:00:00:07", std::string(protocol::kMemberOnline), {}}});
  }
  void TearDown() override {
    if (proxy_) proxy_->Close();
  }
  Segment From(uint16_t sport, uint16_t dport, uint8_t flags, uint32_t seq, uint32_t ack = 0) {
    Segment s;
    s.eth_src = kMemberMAC;
    s.eth_dst = kOwn;
    s.src = kMember;
    s.dst = kHost;
    s.sport = sport;
    s.dport = dport;
    s.flags = flags;
    s.seq = seq;
    s.ack = ack;
    return s;
  }
  // The next TCP segment from the terminator (bounded wait).
  std::optional<Segment> Next() {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
    auto frame = proxy_->Frames().Recv(ctx);
    cancel();
    if (!frame || !*frame) return std::nullopt;
    return ReadTCPFrame((**frame).Span());
  }
  // Segments until one of the tuple (sport as the member's port) arrives; others are kept.
  std::optional<Segment> NextFor(uint16_t member_port, std::vector<Segment>* others = nullptr) {
    for (int i = 0; i < 64; ++i) {
      auto s = Next();
      if (!s) return std::nullopt;
      if (s->dport == member_port) return s;
      if (others) others->push_back(*s);
    }
    return std::nullopt;
  }
  // SYN, SYN-ACK, ACK; returns the stack's initial sequence number.
  std::optional<uint32_t> Handshake(uint16_t sport, uint16_t dport, uint32_t iss) {
    EXPECT_TRUE(proxy_->HandleFrame(TCPFrame(From(sport, dport, kSYN, iss))));
    auto synack = NextFor(sport);
    if (!synack || synack->flags != (kSYN | kACK) || synack->ack != iss + 1) return std::nullopt;
    EXPECT_TRUE(proxy_->HandleFrame(TCPFrame(From(sport, dport, kACK, iss + 1, synack->seq + 1))));
    return synack->seq;
  }

  std::unique_ptr<Proxy> proxy_;
};

TEST_F(StackTest, HandshakeAnsweredFromTheHostAddress) {
  Options options;
  options.dial = [](const core::Context&, const IPv4&, uint16_t,
                    std::chrono::milliseconds) -> core::Result<net::ConnPtr> {
    return core::Fail(core::Error::New("refused"));
  };
  Start(options);
  ASSERT_TRUE(proxy_->HandleFrame(TCPFrame(From(40000, 8080, kSYN, 5000))));
  auto frame = proxy_->Frames().Recv();
  ASSERT_TRUE(frame);
  auto synack = ReadTCPFrame(frame->Span());
  ASSERT_TRUE(synack);
  EXPECT_EQ(synack->eth_dst, kMemberMAC);
  EXPECT_EQ(synack->eth_src, kOwn);
  EXPECT_EQ(synack->src, kHost);
  EXPECT_EQ(synack->dst, kMember);
  EXPECT_EQ(synack->sport, 8080);
  EXPECT_EQ(synack->dport, 40000);
  EXPECT_EQ(synack->flags, kSYN | kACK);
  EXPECT_EQ(synack->ack, 5001u);
  // The frame is not padded: IPv4 header + TCP header with the MSS option.
  EXPECT_EQ(frame->size(), 14u + 20 + 24);

  // The member completes the handshake; the refused native dial closes the connection (FIN).
  ASSERT_TRUE(proxy_->HandleFrame(TCPFrame(From(40000, 8080, kACK, 5001, synack->seq + 1))));
  auto fin = NextFor(40000);
  ASSERT_TRUE(fin);
  EXPECT_TRUE(fin->flags & kFIN) << int(fin->flags);
  EXPECT_FALSE(fin->flags & kRST);
}

TEST_F(StackTest, RefusedAttemptsSendNoReset) {
  std::atomic<int> dials{0};
  Options options;
  options.limits.per_member = 1;
  auto [hold_ctx, release] = core::WithCancel(core::Context::Background());
  options.dial = [&dials, hold = hold_ctx](
                     const core::Context& ctx, const IPv4&, uint16_t,
                     std::chrono::milliseconds) -> core::Result<net::ConnPtr> {
    ++dials;
    // Holds the first connection's dial until the test ends (or the stack stops).
    auto [both, cancel] = core::WithCancel(ctx);
    core::StopFunc stop = core::AfterFunc(hold, cancel);
    (void)both.Done().Recv();
    stop();
    cancel();
    return core::Fail(core::Error::New("refused"));
  };
  Start(options);
  auto first = Handshake(40001, 80, 100);
  ASSERT_TRUE(first);

  // Over the per-member cap: the SYN is dropped; no SYN-ACK and no reset for it. A retransmitted
  // SYN of an attempt in progress is the marker that everything before it was sent.
  ASSERT_TRUE(proxy_->HandleFrame(TCPFrame(From(40002, 81, kSYN, 200))));
  // The first connection's ACK again: the stack answers nothing, so send a segment it must
  // acknowledge: one byte of data.
  auto data = From(40001, 80, kACK | kPSH, 101, *first + 1);
  data.payload = {'x'};
  ASSERT_TRUE(proxy_->HandleFrame(TCPFrame(data)));
  std::vector<Segment> before;
  auto ack = NextFor(40001, &before);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->ack, 102u);
  for (const auto& s : before) ADD_FAILURE() << "segment to port " << s.dport;
  release();
}

TEST_F(StackTest, ClosingStackRefusesWithoutReset) {
  Options options;
  options.dial = [](const core::Context&, const IPv4&, uint16_t,
                    std::chrono::milliseconds) -> core::Result<net::ConnPtr> {
    return core::Fail(core::Error::New("refused"));
  };
  Start(options);
  ASSERT_TRUE(Handshake(40010, 80, 1));
  // The member leaves: its stack stops; a new SYN is no longer taken by any stack.
  proxy_->UpdateMembers({});
  EXPECT_FALSE(proxy_->HandleFrame(TCPFrame(From(40011, 80, kSYN, 1))));
}

TEST_F(StackTest, BridgesToTheNativeServiceWithHalfCloses) {
  auto listener = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const uint16_t port = (*listener)->Port();
  std::atomic<int> dialled_port{0};
  Options options;
  options.dial = [&](const core::Context& ctx, const IPv4& ip, uint16_t p,
                     std::chrono::milliseconds) -> core::Result<net::ConnPtr> {
    dialled_port = p;
    EXPECT_EQ(ip, kHost);
    return net::DialTCP(ctx, fmt::format("127.0.0.1:{}", port));
  };
  Start(options);

  auto iss = Handshake(40020, 7, 1000);
  ASSERT_TRUE(iss);
  auto service = (*listener)->Accept();
  ASSERT_TRUE(service);
  EXPECT_EQ(dialled_port.load(), 7);

  // Member → service, then the member half-closes: the service reads EOF.
  auto data = From(40020, 7, kACK | kPSH, 1001, *iss + 1);
  data.payload = {'p', 'i', 'n', 'g'};
  ASSERT_TRUE(proxy_->HandleFrame(TCPFrame(data)));
  ASSERT_TRUE(proxy_->HandleFrame(TCPFrame(From(40020, 7, kACK | kFIN, 1005, *iss + 1))));
  std::vector<uint8_t> got(4);
  ASSERT_TRUE(net::ReadFull(**service, got));
  EXPECT_EQ(std::string(got.begin(), got.end()), "ping");
  uint8_t extra;
  auto eof = (*service)->Read(std::span(&extra, 1));
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(core::ErrEOF()));

  // The service's answer still reaches the member, then its FIN.
  ASSERT_TRUE(net::WriteAll(**service, std::vector<uint8_t>{'p', 'o', 'n', 'g'}));
  ASSERT_TRUE((*service)->CloseWrite());
  std::string answer;
  bool fin = false;
  uint32_t next = *iss + 1;
  for (int i = 0; i < 16 && !fin; ++i) {
    auto s = NextFor(40020);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->flags & kRST);
    answer.append(s->payload.begin(), s->payload.end());
    next = s->seq + uint32_t(s->payload.size()) + ((s->flags & kFIN) ? 1 : 0);
    fin = s->flags & kFIN;
  }
  EXPECT_EQ(answer, "pong");
  EXPECT_TRUE(fin);
  ASSERT_TRUE(proxy_->HandleFrame(TCPFrame(From(40020, 7, kACK, 1006, next))));
}

}  // namespace
}  // namespace movra::tcpproxy
