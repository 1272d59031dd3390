// The switchboard's parts on their own: the output queue and its writer, identifiers, the address
// pool and peer-to-peer signalling.
#include "relay/switchboard.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/pipe.h"
#include "protocol/memory_stream.h"

namespace movra::relay::internal {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
using protocol::testing::MemoryStream;

// No logger, no public address, and a null authorize, so Managed() is false. Each board stays on
// the test's own thread, which is why the tests call methods ending in Locked without holding mu_.
std::shared_ptr<Switchboard> Board() {
  return std::make_shared<Switchboard>(1s, nullptr, "", nullptr, false, Timings{});
}

Message Ping() {
  Message m;
  m.Kind = protocol::kKindPing;
  return m;
}

protocol::FrameBuffer Frame(size_t n, uint8_t fill) {
  return protocol::FrameBuffer::Copy(std::vector<uint8_t>(n, fill));
}

// Every message in bytes, in order.
std::vector<Message> Decode(std::vector<uint8_t> bytes) {
  protocol::Conn conn(std::make_shared<MemoryStream>(std::move(bytes)));
  std::vector<Message> out;
  for (;;) {
    auto m = conn.Read();
    if (!m) {
      // Reading ends at the first error, and any error but end of stream fails the test; what was
      // read until then is still returned.
      EXPECT_TRUE(m.error().Is(core::ErrEOF())) << m.error().Text();
      return out;
    }
    out.push_back(std::move(*m));
  }
}

TEST(PeerQueue, FrameRuleAndOverflow) {
  struct Case {
    std::string name;
    size_t waiting;  // control deliveries already queued
    bool frame;      // what is queued next
    bool queued;     // the result
    bool cut_off;    // the peer was aborted and is finishing
  };
  const std::vector<Case> cases = {
      {"frame behind 31", 31, true, true, false},
      {"frame behind 32 is dropped", 32, true, false, false},
      {"control behind 32", 32, false, true, false},
      {"control behind 63", 63, false, true, false},
      {"control into a full queue", 64, false, false, true},
      {"frame into a full queue is only dropped", 64, true, false, false},
  };
  auto board = Board();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ours, theirs] = net::Pipe();
    // No shared_ptr owns this peer, so shared_from_this would throw in any call made on it here.
    Peer peer(theirs, std::nullopt);
    // No writing task runs, so nothing leaves the queue and the count stays exact. The cases with
    // 64 fill it to kQueueCapacity, the last delivery that still fits.
    for (size_t i = 0; i < c.waiting; ++i) ASSERT_TRUE(board->EnqueueLocked(peer, Ping()));
    const bool queued = c.frame ? board->EnqueueLocked(peer, Delivery::Frame(Frame(60, 1)))
                                : board->EnqueueLocked(peer, Ping());
    EXPECT_EQ(queued, c.queued);
    // Only a refused control message ends the peer. A refused frame leaves it untouched, even with
    // all 64 places taken.
    EXPECT_EQ(peer.finishing, c.cut_off);
    EXPECT_EQ(peer.Stopped(), c.cut_off);
    // A peer cut off (or finishing) takes nothing more.
    if (c.cut_off) {
      EXPECT_FALSE(board->EnqueueLocked(peer, Ping()));
    }
  }

  auto [ours, theirs] = net::Pipe();
  Peer finishing(theirs, std::nullopt);
  board->FinishLocked(finishing, Ping());
  EXPECT_FALSE(board->EnqueueLocked(finishing, Ping()));
  // The one delivery is the terminal message; the refused ping left nothing behind.
  EXPECT_EQ(finishing.output.Len(), 1u);
  EXPECT_NE(finishing.terminal_at.load(), 0);
}

TEST(PeerQueue, WaitingDeliveriesLeaveTogether) {
  struct Case {
    std::string name;
    std::vector<size_t> frames;  // frame sizes queued after one control message
    // Calls that reach the stream. Frames of 14 + 1514 + 9000 + 65535 = 76,063 bytes still share
    // one write, while five of 65535 = 327,675 bytes need two.
    size_t writes;
  };
  const std::vector<Case> cases = {
      {"one message, one write", {}, 1},
      {"messages and frames in one write", {14, 1514, 9000, 65535}, 1},
      {"a batch closes at its size bound", {65535, 65535, 65535, 65535, 65535}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto board = Board();
    auto stream = std::make_shared<MemoryStream>();
    auto peer = std::make_shared<Peer>(stream, std::nullopt);
    ASSERT_TRUE(board->EnqueueLocked(*peer, Ping()));
    for (size_t i = 0; i < c.frames.size(); ++i) {
      // The fill byte is the frame's index, so frames of equal size still differ and a swapped
      // order shows in the comparison below.
      ASSERT_TRUE(board->EnqueueLocked(*peer, Delivery::Frame(Frame(c.frames[i], uint8_t(i)))));
    }
    Message last;
    last.Kind = protocol::kKindStopped;
    last.Code = "server_stopping";
    // Must come after the other deliveries, since a finishing peer takes no more, and before
    // WriteLoop, which runs on this thread and returns because of the terminal message.
    board->FinishLocked(*peer, last);
    board->WriteLoop(peer);  // writes everything, ends after the terminal message

    EXPECT_EQ(stream->Writes().size(), c.writes);
    const auto got = Decode(stream->Written());
    // The frames plus the leading ping and the closing "stopped".
    ASSERT_EQ(got.size(), c.frames.size() + 2);
    EXPECT_EQ(got.front().Kind, "ping");
    for (size_t i = 0; i < c.frames.size(); ++i) {
      EXPECT_EQ(got[i + 1].Frame, Frame(c.frames[i], uint8_t(i)));
    }
    EXPECT_EQ(got.back(), last);
    EXPECT_TRUE(peer->Stopped());
    EXPECT_TRUE(peer->done.Closed());
  }
}

TEST(PeerQueue, WriteFailureEndsTheWriter) {
  auto board = Board();
  auto stream = std::make_shared<MemoryStream>();
  stream->FailWrites(core::ErrTimeout());
  auto peer = std::make_shared<Peer>(stream, std::nullopt);
  ASSERT_TRUE(board->EnqueueLocked(*peer, Ping()));
  // No terminal message is queued here, so only the failed write can end the loop and let this
  // call return.
  board->WriteLoop(peer);
  EXPECT_TRUE(peer->Stopped());
}

TEST(Identifiers, Form) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewID();
    ASSERT_EQ(id.size(), 26u);
    ASSERT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1000u);
  // Every character of the alphabet turns up (the 5-bit groups are not biased to a subset).
  std::set<char> seen;
  for (const auto& id : ids) seen.insert(id.begin(), id.end());
  // 1000 IDs give 26,000 characters, about 812 for each of the 32 if drawn evenly, so a missing
  // one is no accident.
  EXPECT_EQ(seen.size(), 32u);

  const std::string token = NewToken();
  // 32 bytes are 256 bits; at 6 bits a character that takes 42 full characters and one partial,
  // without padding.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  std::string off = token;
  // Changes the last character only, to one that surely differs, so a comparison that stops early
  // is caught.
  off.back() = off.back() == 'A' ? 'B' : 'A';
  EXPECT_TRUE(TokenEqual(token, token));
  EXPECT_FALSE(TokenEqual(token, off));
  // A proper prefix: different lengths must compare unequal even though every shared character
  // matches.
  EXPECT_FALSE(TokenEqual(token, token.substr(0, 42)));
  EXPECT_FALSE(TokenEqual(token, ""));
}

TEST(AddressPool, Parsing) {
  struct Case {
    std::string text;
    std::optional<uint32_t> ip;
  };
  const std::vector<Case> cases = {
      {"169.254.100.100", kPoolStart},
      {"169.254.120.100", kPoolEnd},
      {"0.0.0.0", 0u},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"169.254.100", std::nullopt},
      {"169.254.100.100.1", std::nullopt},
      {"169.254.100.256", std::nullopt},
      {"169.254.100.010", std::nullopt},
      {"169.254.100.+1", std::nullopt},
      {"", std::nullopt},
      {"169.254.100.100 ", std::nullopt},
      {"::1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IPNumber(c.text), c.ip);
    if (c.ip) {
      // The round trip holds because each address has one accepted spelling; taking "010" for 10
      // would break it.
      EXPECT_EQ(IPAddress(*c.ip), c.text);
    }
  }

  std::set<uint32_t> used;
  for (const char* text : {"169.254.100.99", "169.254.100.100", "169.254.120.100",
                           "169.254.120.101", "10.0.0.1", "not an address"}) {
    Switchboard::ReserveHostIP(used, text);
  }
  // Both pool ends are included; their outer neighbours, .99 and .101, are ignored like the text
  // that is no address.
  EXPECT_EQ(used, (std::set<uint32_t>{kPoolStart, kPoolEnd}));
}

TEST(AddressPool, Draws) {
  std::set<uint32_t> used;
  for (uint32_t ip = kPoolStart; ip <= kPoolEnd; ++ip) used.insert(ip);
  EXPECT_FALSE(Switchboard::RandomFreeIP(used)) << "5,121 addresses in use";

  used.erase(kPoolStart + 77);
  // With a single address free, the random draw has only one possible result.
  EXPECT_EQ(Switchboard::RandomFreeIP(used), kPoolStart + 77);
  // Addresses outside the pool (in-process members) do not count against it.
  used.insert(IPNumber("169.254.1.1").value());
  used.insert(IPNumber("10.1.2.3").value());
  // The set now holds 5,120 pool addresses and 2 others, more than the pool's 5,121, so judging by
  // the set's size would wrongly report a full pool.
  EXPECT_EQ(Switchboard::RandomFreeIP(used), kPoolStart + 77);

  std::set<uint32_t> drawn;
  for (int i = 0; i < 200; ++i) {
    auto ip = Switchboard::RandomFreeIP({});
    ASSERT_TRUE(ip);
    ASSERT_GE(*ip, kPoolStart);
    ASSERT_LE(*ip, kPoolEnd);
    drawn.insert(*ip);
  }
  // Each draw starts from an empty set, so repeats are allowed: 200 draws from 5,121 addresses
  // give about 4, far from the 50 needed to fail.
  EXPECT_GT(drawn.size(), 150u) << "draws are spread over the pool";
}

TEST(PeerToPeer, StartAndStop) {
  auto board = Board();
  auto session = std::make_shared<Session>();
  auto owner = std::make_shared<Peer>(std::make_shared<MemoryStream>(), std::nullopt);
  auto member_peer = std::make_shared<Peer>(std::make_shared<MemoryStream>(), std::nullopt);
  auto member = std::make_shared<Member>();
  member->id = NewID();
  member->mac = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
  member->ready = true;
  member->peer = member_peer;
  // Member and peer now own each other through shared_ptr; the last line of the test breaks that
  // cycle.
  member_peer->member = member;
  session->a = owner;
  session->members.emplace("t", member);

  // Takes the oldest delivery and copies its message out. It must not meet a frame, whose message
  // is null.
  auto take = [](Peer& p) -> std::optional<Message> {
    auto d = p.Take();
    if (!d) return std::nullopt;
    return *d->message;
  };

  // Neither side takes part: nothing.
  board->StartP2PLocked(*session, member_peer);
  EXPECT_FALSE(take(*owner));
  owner->p2p = true;
  board->StartP2PLocked(*session, member_peer);
  EXPECT_FALSE(take(*owner)) << "the member does not take part";

  member_peer->p2p = true;
  board->StartP2PLocked(*session, member_peer);
  auto to_owner = take(*owner);
  auto to_member = take(*member_peer);
  ASSERT_TRUE(to_owner && to_member);
  EXPECT_EQ(to_owner->Kind, "p2p_start");
  // Both sides get the same message, and so the same attempt ID.
  EXPECT_EQ(*to_owner, *to_member);
  EXPECT_EQ(to_owner->AttemptID.size(), 26u);
  EXPECT_EQ(to_owner->PeerID, member->id);
  EXPECT_EQ(to_owner->MAC, "02:00:5e:10:20:30");

  // One attempt at a time.
  board->StartP2PLocked(*session, member_peer);
  // The member's attempt_id is still set, which blocks a second offer until the attempt is
  // stopped.
  EXPECT_FALSE(take(*owner));

  board->StopP2PLocked(*member_peer, owner.get());
  auto stop = take(*owner);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->Kind, "p2p_stop");
  EXPECT_EQ(stop->AttemptID, to_owner->AttemptID);
  // Clearing the ID is what lets the next StartP2PLocked make a new offer.
  EXPECT_TRUE(member_peer->attempt_id.empty());

  // The owner's side gone: every member with an attempt is told.
  board->StartP2PLocked(*session, member_peer);
  // Both start messages are taken out first, so that what the queues hold afterwards comes from
  // the stop.
  ASSERT_TRUE(take(*owner));
  ASSERT_TRUE(take(*member_peer));
  board->StopP2PForMembersLocked(*session);
  auto member_stop = take(*member_peer);
  ASSERT_TRUE(member_stop);
  EXPECT_EQ(member_stop->Kind, "p2p_stop");
  EXPECT_FALSE(take(*owner));
  member_peer->member = nullptr;  // as the peer's end does
}

}  // namespace
}  // namespace movra::relay::internal
