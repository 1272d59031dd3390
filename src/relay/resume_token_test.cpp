// Members' resume tokens: a "resume_b" binds the one member whose token it presents, and the
// member table never uses a token as its key, so a lookup's timing tells nothing of the tokens.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/memory_stream.h"
#include "relay/switchboard.h"

namespace movra::relay::internal {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
using protocol::testing::MemoryStream;

Message First(std::string_view kind, std::string session_id = {}, std::string token = {}) {
  Message m;
  m.Kind = kind;
  m.SessionID = std::move(session_id);
  m.ResumeToken = std::move(token);
  return m;
}

// A relay driven straight through its handshake, on the test's thread.
class ResumeToken : public ::testing::Test {
 protected:
  void TearDown() override {
    // Peers, members and sessions point at each other; the peers' ends undo that.
    for (const PeerPtr& p : peers_) {
      p->session = nullptr;
      p->member = nullptr;
    }
    for (const SessionPtr& s : sessions_) {
      s->a = nullptr;
      for (auto& [key, member] : s->members) member->peer = nullptr;
    }
  }

  PeerPtr NewPeer() {
    peers_.push_back(std::make_shared<Peer>(std::make_shared<MemoryStream>(), std::nullopt));
    return peers_.back();
  }

  // The code that refuses the handshake, or "" when it was accepted.
  std::string Handshake(const PeerPtr& peer, const Message& first) {
    const auto code = board_->HandshakeLocked(peer, first);
    return code ? std::string(*code) : std::string();
  }

  // The first message queued to peer.
  static std::optional<Message> Answer(Peer& peer) {
    auto d = peer.Take();
    if (!d || d->IsFrame()) return std::nullopt;
    return *d->message;
  }

  // A new Ethernet session with n members: its ID and the members' tokens.
  std::pair<SessionPtr, std::vector<std::string>> NewSession(int n) {
    const PeerPtr owner = NewPeer();
    EXPECT_EQ(Handshake(owner, First(protocol::kKindCreate)), "");
    sessions_.push_back(owner->session);
    std::vector<std::string> tokens;
    for (int i = 0; i < n; ++i) {
      const PeerPtr member = NewPeer();
      EXPECT_EQ(Handshake(member, First(protocol::kKindJoin, owner->session->id)), "");
      auto joined = Answer(*member);
      EXPECT_TRUE(joined && joined->Kind == protocol::kKindJoined);
      tokens.push_back(joined ? joined->ResumeToken : "");
    }
    return {owner->session, tokens};
  }

  std::shared_ptr<Switchboard> board_ =
      std::make_shared<Switchboard>(1s, nullptr, "", nullptr, false, Timings{});
  std::vector<PeerPtr> peers_;
  std::vector<SessionPtr> sessions_;
};

TEST_F(ResumeToken, NoTokenIsATableKey) {
  auto [session, tokens] = NewSession(3);
  ASSERT_EQ(session->members.size(), 3u);
  for (const auto& [key, member] : session->members) {
    EXPECT_FALSE(session->members.contains(member->token)) << "a member is found by its token";
  }
}

TEST_F(ResumeToken, ResumeBindsTheMemberItNames) {
  auto [session, tokens] = NewSession(2);
  auto [other, other_tokens] = NewSession(1);
  std::string last_changed = tokens[1];
  last_changed.back() = last_changed.back() == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    std::string token;
    std::string code;  // "" when it resumes the member of that token
  };
  const Case cases[] = {
      {"the first member's token", tokens[0], ""},
      {"the second member's token", tokens[1], ""},
      {"the last character changed", last_changed, "invalid_resume"},
      {"one character short", tokens[1].substr(0, tokens[1].size() - 1), "invalid_resume"},
      {"one character more", tokens[1] + "A", "invalid_resume"},
      {"the owner's token", session->a_token, "invalid_resume"},
      {"another session's member", other_tokens[0], "invalid_resume"},
      {"empty", "", "invalid_resume"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PeerPtr peer = NewPeer();
    EXPECT_EQ(Handshake(peer, First(protocol::kKindResumeB, session->id, c.token)), c.code);
    if (!c.code.empty()) continue;
    ASSERT_TRUE(peer->member);
    EXPECT_EQ(peer->member->token, c.token);
    EXPECT_EQ(peer->member->peer, peer);
    auto resumed = Answer(*peer);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->Kind, protocol::kKindResumed);
    EXPECT_EQ(resumed->ResumeToken, c.token);
  }

  // A member that is removed can no longer be resumed.
  const MemberPtr first = peers_[1]->member;
  ASSERT_TRUE(first);
  board_->RemoveMemberLocked(session, first);
  EXPECT_EQ(session->members.size(), 1u);
  EXPECT_EQ(Handshake(NewPeer(), First(protocol::kKindResumeB, session->id, tokens[0])),
            "invalid_resume");
}

}  // namespace
}  // namespace movra::relay::internal
