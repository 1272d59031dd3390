// J2534 requests at the size limit of their link frame. The relay stamps every request with the
// client's peer ID on its way to the owner; a request that the stamp makes too large to encode is
// refused to the client that sent it, and the owner stays connected.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/pipe.h"
#include "protocol/memory_stream.h"
#include "relay/peer_for_test.h"
#include "relay/server.h"

namespace movra::relay {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
using testing::TestPeer;

constexpr size_t kLimit = protocol::kMaxJ2534PacketBytes;  // 393,216

// The body length of message's link frame, as a client's Conn writes it; 0 when it is refused.
size_t BodyLength(const Message& message) {
  auto sink = std::make_shared<protocol::testing::MemoryStream>();
  protocol::Conn conn(sink);
  if (!conn.Write(message)) return 0;
  return sink->Written().size() - protocol::kHeaderBytes;
}

// A request whose body is exactly body bytes, carrying a peer ID of peer_id_chars characters of
// the client's own making (none for 0). The largest payload, then a filler text for the rest.
Message RequestOfSize(uint64_t request_id, size_t body, size_t peer_id_chars) {
  Message m;
  m.Kind = protocol::kKindJ2534Request;
  m.RequestID = request_id;
  m.Opcode = 6;
  m.PeerID = std::string(peer_id_chars, 'Q');
  m.Payload.assign(protocol::kMaxJ2534PayloadBytes, 0x5a);
  m.SessionID = "f";
  const size_t base = BodyLength(m);
  EXPECT_LE(base, body);
  m.SessionID.assign(1 + body - base, 'f');
  EXPECT_EQ(BodyLength(m), body);
  return m;
}

class J2534RequestSize : public ::testing::Test {
 protected:
  void SetUp() override {
    Timings timings = testing::FastTimings();
    // Nothing here waits for a peer that has stopped reading: a long write must not time out
    // under a sanitizer.
    timings.write = 10s;
    timings.idle_limit = 20s;
    auto s = Server::New(10s, nullptr, "", nullptr, false, timings);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;

    owner_ = Attach();
    ASSERT_TRUE(owner_->Send(testing::Create(protocol::kSessionTypeJ2534)));
    auto created = owner_->Expect(protocol::kKindCreated);
    ASSERT_TRUE(created) << created.error().Text();
    client_ = Attach();
    ASSERT_TRUE(client_->Send(testing::Join(created->SessionID, protocol::kSessionTypeJ2534)));
    ASSERT_TRUE(client_->Expect(protocol::kKindJoined));
    auto up = owner_->Expect(protocol::kKindJ2534PeerUp);
    ASSERT_TRUE(up) << up.error().Text();
    client_id_ = up->PeerID;
  }

  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Close());
    }
  }

  std::unique_ptr<TestPeer> Attach() {
    // Room for a whole request in the pipe: the test reads after it has sent.
    auto [ours, theirs] = net::BufferedPipe(1 << 20);
    auto ended = server_->Attach(theirs);
    EXPECT_TRUE(ended) << ended.error().Text();
    return std::make_unique<TestPeer>(ours);
  }

  std::shared_ptr<Server> server_;
  std::unique_ptr<TestPeer> owner_, client_;
  std::string client_id_;
};

TEST_F(J2534RequestSize, AroundTheLinkFrameLimit) {
  struct Case {
    std::string name;
    size_t body;           // what the client sends
    size_t peer_id_chars;  // the peer ID the client put in itself
    size_t stamped;        // the body once the relay put in the client's 26-character ID
  };
  const Case cases[] = {
      {"the largest body, no peer ID", kLimit, 0, kLimit + 39},
      {"well below the limit, no peer ID", 393000, 0, 393039},
      {"stamped to exactly the limit", kLimit - 39, 0, kLimit},
      {"stamped to one byte over", kLimit - 38, 0, kLimit + 1},
      {"the largest body, a peer ID of the same length", kLimit, 26, kLimit},
      {"the largest body, a peer ID one shorter", kLimit, 25, kLimit + 1},
      {"the largest body, a longer peer ID", kLimit, 27, kLimit - 1},
  };
  uint64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Message request = RequestOfSize(++id, c.body, c.peer_id_chars);
    ASSERT_TRUE(client_->Send(request));
    if (c.stamped <= kLimit) {
      auto routed = owner_->Expect(protocol::kKindJ2534Request);
      ASSERT_TRUE(routed) << routed.error().Text();
      EXPECT_EQ(routed->RequestID, id);
      EXPECT_EQ(routed->PeerID, client_id_);
      EXPECT_EQ(routed->Payload, request.Payload);
      EXPECT_EQ(BodyLength(*routed), c.stamped);
      EXPECT_TRUE(client_->QuietFor(50ms));
    } else {
      auto refused = client_->Expect(protocol::kKindError, kCodeInvalidMessage);
      EXPECT_TRUE(refused) << refused.error().Text();
      EXPECT_TRUE(owner_->QuietFor(100ms)) << "the owner is neither sent it nor cut off";
    }
  }

  // Both links are still open and routed both ways.
  Message small;
  small.Kind = protocol::kKindJ2534Request;
  small.RequestID = 1;
  small.Opcode = 2;
  small.Payload = {1, 2, 3};
  ASSERT_TRUE(client_->Send(small));
  auto routed = owner_->Expect(protocol::kKindJ2534Request);
  ASSERT_TRUE(routed) << routed.error().Text();
  Message answer;
  answer.Kind = protocol::kKindJ2534Response;
  answer.PeerID = client_id_;
  answer.RequestID = 1;
  answer.Opcode = 2;
  answer.Payload = {4};
  ASSERT_TRUE(owner_->Send(answer));
  auto response = client_->Expect(protocol::kKindJ2534Response);
  EXPECT_TRUE(response) << response.error().Text();
}

}  // namespace
}  // namespace movra::relay
