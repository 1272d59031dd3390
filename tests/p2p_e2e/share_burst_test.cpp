// A share's switchboard with a member whose link is a QUIC stream, as a member that reached the
// share peer to peer has: a burst of the provider's frames far larger than the member's frame
// places reaches the member whole and in order, with no frame dropped on the way. The relay's
// reading task writes a burst to the member itself when the stream takes it without waiting;
// a stream that never does leaves every burst to the writing task, and whatever comes while that
// task is still waking up finds the member's places full.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/drops.h"
#include "protocol/message_pipe.h"
#include "protocol/protocol.h"
#include "quic/peers_for_test.h"
#include "relay/frames_for_test.h"
#include "relay/peer_for_test.h"
#include "relay/server.h"

namespace movra {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
using relay::testing::FrameBuilder;
using relay::testing::TestPeer;

constexpr std::string_view kSession = "share-burst-0001";
constexpr relay::testing::MAC kOwnerMAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr relay::testing::MAC kMemberMAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0a};

class ShareOverQUIC : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = relay::Server::New(10s, nullptr, "", nullptr, false);
    ASSERT_TRUE(server) << server.error().Text();
    server_ = *server;
    std::tie(ctx_, cancel_) = core::WithTimeout(core::Context::Background(), 30s);

    // The provider: in-process, over a message pipe, as the sharing side's own endpoint is.
    auto [ours, theirs] = protocol::MessagePipe(8 << 20);
    ASSERT_TRUE(server_->AttachLocal(theirs, {std::string(kSession), "ethernet", true, ""}));
    owner_ = std::make_unique<TestPeer>(ours);
    Message create = relay::testing::Create();
    create.SessionID = kSession;
    create.IP = "169.254.100.1";
    ASSERT_TRUE(owner_->Send(create));
    ASSERT_TRUE(owner_->Expect(protocol::kKindCreated));
    ASSERT_TRUE(owner_->Expect(protocol::kKindMembers));

    // The member: the relay's end is the accepting side of a QUIC stream on loopback.
    auto s = quic::testing::NewIdentity();
    auto c = quic::testing::NewIdentity();
    ASSERT_TRUE(s && c);
    auto se = quic::testing::NewEndpoint();
    auto ce = quic::testing::NewEndpoint();
    ASSERT_TRUE(se && ce);
    server_end_ = *se;
    client_end_ = *ce;
    auto linked = quic::testing::Link(ctx_, server_end_, quic::testing::PinnedConfig(*s, *c, true),
                                      client_end_, quic::testing::PinnedConfig(*c, *s, false));
    ASSERT_TRUE(linked) << linked.error().Text();
    link_ = *linked;
    ASSERT_TRUE(server_->AttachLocal(
        link_.server_stream, {std::string(kSession), "ethernet", false, "169.254.100.100/16"}));
    member_ = std::make_unique<TestPeer>(link_.client_stream);
    ASSERT_TRUE(member_->Send(relay::testing::Join(kSession)));
    ASSERT_TRUE(member_->Expect(protocol::kKindJoined));
    ASSERT_TRUE(owner_->Expect(protocol::kKindMembers));
    Message ready = relay::testing::Kind("ready");
    ready.MAC = "02:00:00:00:00:0a";
    ASSERT_TRUE(member_->Send(ready));
    ASSERT_TRUE(member_->Expect("ready_ack", "a_online"));
    ASSERT_TRUE(owner_->Expect(protocol::kKindMembers));
  }

  void TearDown() override {
    cancel_();
    if (server_) {
      EXPECT_TRUE(server_->Close());
    }
    for (quic::testing::Endpoint* e : {&server_end_, &client_end_}) {
      if (e->transport) (void)e->transport->Close();
      if (e->socket) (void)e->socket->Close();
    }
  }

  std::shared_ptr<relay::Server> server_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  quic::testing::Endpoint server_end_, client_end_;
  quic::testing::Linked link_;
  std::unique_ptr<TestPeer> owner_, member_;
};

TEST_F(ShareOverQUIC, ABurstLargerThanTheMembersFramePlacesArrivesWholeAndInOrder) {
  // Bursts of a segmentation-offloaded TCP send each (44 wire frames), back to back: far more
  // than the 32 frame places of a member, in less time than a thread takes to wake up, and all
  // of it within the stream's send buffer (1 MiB), as a sender that waits for acknowledgements
  // keeps it.
  constexpr size_t kBursts = 12, kPerBurst = 44, kFrames = kBursts * kPerBurst;
  std::vector<std::vector<protocol::FrameBuffer>> bursts(kBursts);
  for (size_t i = 0; i < kFrames; ++i) {
    bursts[i / kPerBurst].push_back(FrameBuilder(kMemberMAC, kOwnerMAC)
                                        .Type(relay::testing::kTypeARP)
                                        .PadTo(1510)
                                        .Bytes(1, static_cast<uint8_t>(i >> 8))
                                        .Bytes(1, static_cast<uint8_t>(i))
                                        .Buffer());
  }
  auto reader = std::async(std::launch::async, [&] {
    std::vector<size_t> got;
    while (got.size() < kFrames) {
      auto m = member_->Next(5000ms);
      if (!m) break;
      if (m->Kind != protocol::kKindFrame) continue;
      const auto bytes = m->Frame.Span();
      got.push_back(size_t{bytes[bytes.size() - 2]} << 8 | bytes.back());
    }
    return got;
  });
  const uint64_t dropped = core::Drops()[core::DropPoint::kRelayFrames];
  protocol::Conn owner_wire(owner_->Stream());
  for (const auto& burst : bursts) ASSERT_TRUE(owner_wire.WriteFrames(burst));

  const std::vector<size_t> got = reader.get();
  EXPECT_EQ(core::Drops()[core::DropPoint::kRelayFrames] - dropped, 0u);
  ASSERT_EQ(got.size(), kFrames) << "frames lost on the way to the member";
  for (size_t i = 0; i < kFrames; ++i) ASSERT_EQ(got[i], i) << "out of order";
}

}  // namespace
}  // namespace movra
