// The user-space stack on its own, driven with crafted packets: what happens to a connection
// after the stack has let go of it.
#include "tcpproxy/user_stack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "core/context.h"
#include "tcpproxy/test_frames.h"

namespace movra::tcpproxy::detail {
namespace {

using namespace std::chrono_literals;
using testing::kACK;
using testing::kFIN;
using testing::kSYN;
using testing::Segment;

constexpr IPv4 kHost = {198, 51, 100, 1};
constexpr IPv4 kMember = {198, 51, 100, 7};
constexpr uint16_t kPort = 40030;

class UserStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StackHandlers handlers;
    handlers.admit = [](const Endpoint&, size_t) { return true; };
    handlers.accepted = [this](net::ConnPtr c, const Endpoint&) {
      conn_ = std::move(c);
      return true;
    };
    auto stack = UserStack::Create(kMember, std::span(&kHost, 1), std::move(handlers));
    ASSERT_TRUE(stack) << stack.error().Text();
    stack_ = std::move(*stack);
  }
  // A segment from the member, injected as the IPv4 packet of its frame.
  void In(uint8_t flags, uint32_t seq, uint32_t ack) {
    Segment s;
    s.src = kMember;
    s.dst = kHost;
    s.sport = kPort;
    s.dport = 7;
    s.flags = flags;
    s.seq = seq;
    s.ack = ack;
    std::vector<uint8_t> frame = testing::TCPFrame(s);
    stack_->Inject(std::span(frame).subspan(14));
  }
  // The stack's next segment to the member (bounded wait).
  std::optional<Segment> Out() {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
    auto packet = stack_->ReadOutbound(ctx);
    cancel();
    if (!packet) return std::nullopt;
    std::vector<uint8_t> frame(14);
    frame[12] = 0x08;  // IPv4
    frame.insert(frame.end(), packet->begin(), packet->end());
    return testing::ReadTCPFrame(frame);
  }

  std::unique_ptr<UserStack> stack_;
  net::ConnPtr conn_;
};

// Our side shuts its sending half, the member acknowledges and sends its FIN: both directions are
// done and the connection waits in TIME_WAIT, where the stack frees it without telling its owner
// (on its timer, or here when everything is aborted). Closing it afterwards must not touch it
// (under ASan: no use after free, no double free).
TEST_F(UserStackTest, ClosingAConnectionTheStackFreedInTimeWait) {
  In(kSYN, 1000, 0);
  auto synack = Out();
  ASSERT_TRUE(synack);
  ASSERT_EQ(synack->flags, kSYN | kACK);
  In(kACK, 1001, synack->seq + 1);
  ASSERT_TRUE(conn_);

  ASSERT_TRUE(conn_->CloseWrite());
  auto fin = Out();
  ASSERT_TRUE(fin);
  ASSERT_TRUE(fin->flags & kFIN);
  In(kACK | kFIN, 1001, fin->seq + 1);

  uint8_t byte;
  auto eof = conn_->Read(std::span(&byte, 1));
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(core::ErrEOF()));
  EXPECT_TRUE(conn_->CloseWrite()) << "the sending half was already shut";

  stack_->AbortAll();
  EXPECT_TRUE(conn_->Close());
}

}  // namespace
}  // namespace movra::tcpproxy::detail
