// Direct peer links with punch grants from the fake directory and in-memory streams in place of
// the punched QUIC connection: the order of events, failures, replacement, stopping, the send
// queue, the write deadline, the read limit and closing.
#include "direct/peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "direct/events_for_test.h"
#include "fakedir/fakedir.h"
#include "http/client.h"
#include "net/io.h"
#include "net/pipe.h"

namespace movra::direct {
namespace {

using namespace std::chrono_literals;
using protocol::Message;

constexpr auto kWait = 5s;

// One connection an attempt asked for: what it was given and the far end of its stream.
struct Dialled {
  std::string role;
  std::string attempt_id;
  sessiondir::Access grant;
  net::ConnPtr remote;  // null when the connect failed or was held
};

// Stands in for the hole punch and QUIC: every call makes a pipe, keeps the far end for the test
// and gives the near end to the link. It can fail instead, or hold until the attempt ends.
class Remotes {
 public:
  enum class Mode { kPipe, kFail, kNullConn, kHold };

  void SetMode(Mode mode) {
    std::lock_guard lock(mu_);
    mode_ = mode;
  }
  // 0: an unbuffered pipe (every write waits for its reader).
  void SetBuffer(size_t bytes) {
    std::lock_guard lock(mu_);
    buffer_ = bytes;
  }
  ConnectFunc Func() {
    return [this](const core::Context& ctx, std::string_view role, std::string_view attempt_id,
                  const sessiondir::Access& grant) -> core::Result<net::ConnPtr> {
      Mode mode;
      size_t buffer;
      {
        std::lock_guard lock(mu_);
        mode = mode_;
        buffer = buffer_;
      }
      Dialled d{std::string(role), std::string(attempt_id), grant, nullptr};
      switch (mode) {
        case Mode::kFail:
          dialled_.Send(std::move(d));
          return core::Fail(std::string("punch failed"));
        case Mode::kNullConn:
          dialled_.Send(std::move(d));
          return net::ConnPtr();
        case Mode::kHold:
          dialled_.Send(std::move(d));
          ctx.Wait();
          ++released_;
          return core::Fail(*ctx.Err());
        case Mode::kPipe:
          break;
      }
      auto [near, far] = buffer == 0 ? net::Pipe() : net::BufferedPipe(buffer);
      d.remote = far;
      dialled_.Send(std::move(d));
      return near;
    };
  }
  // The next connection asked for, within kWait.
  std::optional<Dialled> Next() {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kWait);
    auto got = dialled_.Recv(ctx);
    cancel();
    if (!got || !got->has_value()) return std::nullopt;
    return std::move(**got);
  }
  size_t Pending() const { return dialled_.Len(); }
  int Released() const { return released_.load(); }

 private:
  std::mutex mu_;
  Mode mode_ = Mode::kPipe;
  size_t buffer_ = 0;
  core::Chan<Dialled> dialled_{256};
  std::atomic<int> released_{0};
};

Message StartOf(std::string peer, std::string attempt, std::string mac = "02:00:00:00:00:0b") {
  Message m;
  m.Kind = protocol::kKindP2PStart;
  m.PeerID = std::move(peer);
  m.AttemptID = std::move(attempt);
  m.MAC = std::move(mac);
  return m;
}

Message StopOf(std::string peer, std::string attempt) {
  Message m;
  m.Kind = protocol::kKindP2PStop;
  m.PeerID = std::move(peer);
  m.AttemptID = std::move(attempt);
  return m;
}

Message Control(std::string kind, std::string code = {}) {
  Message m;
  m.Kind = std::move(kind);
  m.Code = std::move(code);
  return m;
}

std::optional<Event> NextEvent(const Peers& peers, std::chrono::milliseconds wait = kWait) {
  return testing::NextEvent(peers, wait);
}

// True when no event arrives for quiet.
bool NoEventFor(const Peers& peers, std::chrono::milliseconds quiet = 200ms) {
  return !NextEvent(peers, quiet).has_value();
}

// The far end of a link as the peer sees it.
struct Remote {
  explicit Remote(net::ConnPtr stream) : stream(stream), codec(protocol::NewConn(stream)) {}
  core::Result<Message> Read() {
    stream->SetReadDeadline(net::Clock::now() + kWait);
    return codec->Read();
  }
  net::ConnPtr stream;
  protocol::ConnPtr codec;
};

class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fakedir::FakeDirectory::Start();
    ASSERT_TRUE(dir) << dir.error().Text();
    dir_ = std::move(*dir);
    auto tls = std::make_shared<net::TLSConfig>();
    tls->use_system_roots = false;
    tls->root_pems = {dir_->CACertPEM()};
    auto http = http::NewClient({.timeout = 10s, .tls = tls});
    ASSERT_TRUE(http) << http.error().Text();
    auto client = sessiondir::NewClient(dir_->BaseURL(), *http);
    ASSERT_TRUE(client) << client.error().Text();
    directory_ = *client;
    auto created = directory_->Create(core::Context::Background(), "ethernet");
    ASSERT_TRUE(created) << created.error().Text();
    access_ = *created;
  }

  // The owner's side of the session, its streams from remotes_.
  Peers Make(Timings timings = {}, std::string role = "a") {
    Options options;
    options.timings = timings;
    options.connect = remotes_.Func();
    const sessiondir::Access& access = role == "b" ? member_access_ : access_;
    return Peers::New(core::Context::Background(), directory_, nullptr, std::move(role), access,
                      std::move(options));
  }

  // Starts peer/attempt and waits for its link-up event; the far end out.
  std::optional<Remote> Link(Peers& peers, const std::string& peer, const std::string& attempt,
                             LinkPtr* link) {
    peers.Start(StartOf(peer, attempt));
    auto dialled = remotes_.Next();
    if (!dialled || !dialled->remote) return std::nullopt;
    auto up = NextEvent(peers);
    if (!up || !up->Link || up->Closed || up->AttemptID != attempt) return std::nullopt;
    *link = up->Link;
    return Remote(dialled->remote);
  }

  // Links m1 and lets its peer send up to count messages, until the event channel, which nobody
  // reads, is full; false when it did not fill. The flood's thread ends once count messages
  // went out or the stream closed.
  bool Flood(Peers& peers, int count) {
    auto remote = Link(peers, "m1", "t1", &flooded_);
    if (!remote) return false;
    flooder_.emplace(std::move(*remote));
    flood_ = std::thread([this, count] {
      for (int i = 0; i < count && flooder_->codec->Write(Control("ping")); ++i) {
      }
    });
    for (int i = 0; i < 500 && peers.Events().Len() < kEventCapacity; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return peers.Events().Len() == kEventCapacity;
  }
  void TearDown() override {
    if (flood_.joinable()) flood_.join();
  }

  std::unique_ptr<fakedir::FakeDirectory> dir_;
  std::shared_ptr<const sessiondir::Client> directory_;
  sessiondir::Access access_, member_access_;
  Remotes remotes_;
  LinkPtr flooded_;
  std::optional<Remote> flooder_;
  std::thread flood_;
};

TEST_F(PeersTest, AbsentWithoutDirectorySessionOrPunchAddress) {
  struct Case {
    const char* name;
    bool directory;
    void (*edit)(sessiondir::Access&);
  };
  const Case cases[] = {
      {"no directory client", false, [](sessiondir::Access&) {}},
      {"no session ID", true, [](sessiondir::Access& a) { a.SessionID.clear(); }},
      {"no punch address", true, [](sessiondir::Access& a) { a.Relay.PunchAddress.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sessiondir::Access access = access_;
    c.edit(access);
    Options options;
    options.connect = remotes_.Func();
    Peers peers = Peers::New(core::Context::Background(), c.directory ? directory_ : nullptr,
                             nullptr, "a", access, options);
    EXPECT_FALSE(peers);
    EXPECT_TRUE(peers.Events().IsNil());
    peers.Start(StartOf("m1", "t1"));
    EXPECT_FALSE(peers.Current("m1", "t1"));
    peers.Stop(StopOf("m1", "t1"));
    peers.Close();
  }
  Peers none;
  none.Start(StartOf("m1", "t1"));
  EXPECT_FALSE(none.Current("m1", "t1"));
  EXPECT_TRUE(none.Events().IsNil());
  none.Close();
  EXPECT_EQ(remotes_.Pending(), 0u) << "nothing was started";
  EXPECT_EQ(dir_->Count(fakedir::Op::kPunch), 0u);
}

// Link up, the messages both ways in order, one closed event when the peer goes.
TEST_F(PeersTest, EventsOfOneAttemptInOrder) {
  Peers peers = Make();
  ASSERT_TRUE(peers);
  peers.Start(StartOf("m1", "t1", "02:00:00:00:00:0b"));
  peers.Start(StartOf("m1", "t1", "02:00:00:00:00:0b"));  // the same start again: one attempt

  auto dialled = remotes_.Next();
  ASSERT_TRUE(dialled && dialled->remote);
  EXPECT_EQ(dialled->role, "a");
  EXPECT_EQ(dialled->attempt_id, "t1");
  // The stream is made with the directory's fresh punch grant for this session.
  EXPECT_EQ(dir_->Count(fakedir::Op::kPunch), 1u);
  EXPECT_EQ(dialled->grant.SessionID, access_.SessionID);
  EXPECT_FALSE(dialled->grant.PunchKey.empty());
  EXPECT_NE(dialled->grant.PunchKey, access_.PunchKey);
  EXPECT_EQ(dialled->grant.OwnerKey, access_.OwnerKey);
  Remote remote(dialled->remote);

  auto up = NextEvent(peers);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->PeerID, "m1");
  EXPECT_EQ(up->AttemptID, "t1");
  EXPECT_EQ(up->MAC, "02:00:00:00:00:0b");
  ASSERT_TRUE(up->Link);
  EXPECT_TRUE(up->Message.Kind.empty());
  EXPECT_FALSE(up->Closed);
  EXPECT_TRUE(peers.Current("m1", "t1"));

  // From the peer: a control message and an Ethernet frame, delivered in order on the one link.
  const std::vector<uint8_t> frame(60, 0x5a);
  Message frame_message;
  frame_message.Kind = protocol::kKindFrame;
  frame_message.Frame = protocol::FrameBuffer::Copy(frame);
  ASSERT_TRUE(remote.codec->Write(Control("ping")));
  ASSERT_TRUE(remote.codec->Write(frame_message));
  ASSERT_TRUE(remote.codec->Write(Control("pong")));
  for (const Message& want : {Control("ping"), frame_message, Control("pong")}) {
    auto got = NextEvent(peers);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Link, up->Link);
    EXPECT_FALSE(got->Closed);
    EXPECT_EQ(got->PeerID, "m1");
    EXPECT_EQ(got->AttemptID, "t1");
    EXPECT_EQ(got->Message, want);
  }

  // To the peer, in the order sent.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(up->Link->Send(Control("ping", std::to_string(i))));
  for (int i = 0; i < 3; ++i) {
    auto got = remote.Read();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Code, std::to_string(i));
  }

  // The peer goes: exactly one closed event, carrying the link.
  ASSERT_TRUE(remote.stream->Close());
  auto closed = NextEvent(peers);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->Closed);
  EXPECT_EQ(closed->Link, up->Link);
  EXPECT_EQ(closed->AttemptID, "t1");
  EXPECT_EQ(closed->MAC, "02:00:00:00:00:0b");
  EXPECT_TRUE(closed->Message.Kind.empty());
  EXPECT_FALSE(up->Link->Send(Control("ping")));
  EXPECT_TRUE(NoEventFor(peers));

  // The entry stays: a repeated start of the ended attempt starts nothing.
  EXPECT_TRUE(peers.Current("m1", "t1"));
  peers.Start(StartOf("m1", "t1"));
  EXPECT_TRUE(NoEventFor(peers));
  EXPECT_EQ(remotes_.Pending(), 0u);
  EXPECT_EQ(dir_->Count(fakedir::Op::kPunch), 1u);
}

TEST_F(PeersTest, MemberGrantsThroughJoin) {
  auto joined = directory_->Join(core::Context::Background(), access_.SessionID, "ethernet");
  ASSERT_TRUE(joined) << joined.error().Text();
  member_access_ = *joined;
  Peers peers = Make({}, "b");
  ASSERT_TRUE(peers);
  peers.Start(StartOf("m1", "t1"));
  auto dialled = remotes_.Next();
  ASSERT_TRUE(dialled && dialled->remote);
  EXPECT_EQ(dialled->role, "b");
  EXPECT_EQ(dialled->grant.RelayKey, member_access_.RelayKey);
  EXPECT_EQ(dir_->Count(fakedir::Op::kJoin), 2u);
  EXPECT_EQ(dir_->Count(fakedir::Op::kPunch), 0u);
  auto up = NextEvent(peers);
  ASSERT_TRUE(up && up->Link);
}

TEST_F(PeersTest, StartsWithoutPeerOrAttemptAreIgnored) {
  Peers peers = Make();
  peers.Start(StartOf("", "t1"));
  peers.Start(StartOf("m1", ""));
  EXPECT_TRUE(NoEventFor(peers));
  EXPECT_FALSE(peers.Current("m1", ""));
  EXPECT_FALSE(peers.Current("", "t1"));
  EXPECT_EQ(remotes_.Pending(), 0u);
  EXPECT_EQ(dir_->Count(fakedir::Op::kPunch), 0u);
}

// Every failure before a link exists ends in exactly one event: closed, without a link.
TEST_F(PeersTest, FailuresBeforeTheLinkGiveOneClosedEvent) {
  struct Case {
    const char* name;
    fakedir::Handler punch;  // null: the directory grants
    Remotes::Mode mode;
    bool dialled;  // whether the stream was asked for
  };
  const auto refused = [](const fakedir::RecordedRequest&) {
    return fakedir::Reply{.status = 403, .body = "{}"};
  };
  const auto slow = [](const fakedir::RecordedRequest&) {
    return fakedir::Reply{.status = 500, .body = "{}", .delay = 3000ms};
  };
  const auto no_key = [](const fakedir::RecordedRequest&) {
    return fakedir::Reply{.status = 200, .body = "{}"};
  };
  const Case cases[] = {
      {"grant refused", refused, Remotes::Mode::kPipe, false},
      {"grant takes too long", slow, Remotes::Mode::kPipe, false},
      {"grant without a punch key", no_key, Remotes::Mode::kPipe, false},
      {"punch or QUIC fails", nullptr, Remotes::Mode::kFail, true},
      {"no stream", nullptr, Remotes::Mode::kNullConn, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_->Script(fakedir::Op::kPunch, c.punch);
    remotes_.SetMode(c.mode);
    Peers peers = Make({.grant = 300ms});
    const std::string attempt = "t" + std::to_string(++n);
    peers.Start(StartOf("m1", attempt));
    auto closed = NextEvent(peers);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->Closed);
    EXPECT_EQ(closed->Link, nullptr);
    EXPECT_EQ(closed->PeerID, "m1");
    EXPECT_EQ(closed->AttemptID, attempt);
    EXPECT_TRUE(NoEventFor(peers));
    EXPECT_EQ(remotes_.Pending(), c.dialled ? 1u : 0u);
    if (c.dialled) remotes_.Next();
    // The failed attempt stays current until it is stopped or replaced.
    EXPECT_TRUE(peers.Current("m1", attempt));
  }
}

TEST_F(PeersTest, AnotherAttemptReplacesTheOld) {
  Peers peers = Make();
  LinkPtr first;
  auto old_remote = Link(peers, "m1", "t1", &first);
  ASSERT_TRUE(old_remote);

  peers.Start(StartOf("m1", "t2"));
  EXPECT_FALSE(peers.Current("m1", "t1"));
  EXPECT_TRUE(peers.Current("m1", "t2"));
  auto dialled = remotes_.Next();
  ASSERT_TRUE(dialled && dialled->remote);
  EXPECT_EQ(dialled->attempt_id, "t2");

  // The old attempt's closed event and the new one's link-up, in either order.
  std::optional<Event> old_closed, new_up;
  for (int i = 0; i < 2; ++i) {
    auto e = NextEvent(peers);
    ASSERT_TRUE(e);
    (e->AttemptID == "t1" ? old_closed : new_up) = std::move(*e);
  }
  ASSERT_TRUE(old_closed && new_up);
  EXPECT_TRUE(old_closed->Closed);
  EXPECT_EQ(old_closed->Link, first);
  EXPECT_FALSE(new_up->Closed);
  ASSERT_TRUE(new_up->Link);
  EXPECT_NE(new_up->Link, first);
  EXPECT_FALSE(first->Send(Control("ping")));
  EXPECT_FALSE(old_remote->Read()) << "the old stream is closed";
  EXPECT_TRUE(new_up->Link->Send(Control("ping")));
  Remote fresh(dialled->remote);
  EXPECT_TRUE(fresh.Read());
  EXPECT_TRUE(NoEventFor(peers));
}

TEST_F(PeersTest, StopEndsOnlyItsOwnAttempt) {
  Peers peers = Make();
  LinkPtr link;
  auto remote = Link(peers, "m1", "t1", &link);
  ASSERT_TRUE(remote);

  peers.Stop(StopOf("m1", "t0"));
  peers.Stop(StopOf("m2", "t1"));
  EXPECT_TRUE(NoEventFor(peers));
  EXPECT_TRUE(peers.Current("m1", "t1"));
  EXPECT_TRUE(link->Send(Control("ping")));
  EXPECT_TRUE(remote->Read());

  peers.Stop(StopOf("m1", "t1"));
  EXPECT_FALSE(peers.Current("m1", "t1"));
  auto closed = NextEvent(peers);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->Closed);
  EXPECT_EQ(closed->Link, link);
  EXPECT_TRUE(NoEventFor(peers));

  // Forgotten, so the same attempt may start again.
  peers.Start(StartOf("m1", "t1"));
  EXPECT_TRUE(remotes_.Next());
}

// The ways a live link ends: each gives one closed event with the link, and the stream closes.
TEST_F(PeersTest, LiveLinkEnds) {
  struct Case {
    const char* name;
    Timings timings;
    size_t buffer;  // of the pipe
    // Ends the link; false when it could not.
    bool (*end)(const LinkPtr& link, Remote& remote);
  };
  const Case cases[] = {
      {"Close of the link",
       {},
       0,
       [](const LinkPtr& link, Remote&) {
         link->Close();
         return true;
       }},
      {"peer closes",
       {},
       0,
       [](const LinkPtr&, Remote& r) { return r.stream->Close().has_value(); }},
      {"peer half-closes",
       {},
       0,
       [](const LinkPtr&, Remote& r) { return r.stream->CloseWrite().has_value(); }},
      // The peer reads nothing, so the write into the unbuffered pipe never finishes.
      {"write takes longer than the deadline",
       {.write = 200ms},
       0,
       [](const LinkPtr& link, Remote&) { return link->Send(Control("ping")); }},
      {"garbage from the peer",
       {},
       64,
       [](const LinkPtr&, Remote& r) {
         const uint8_t bad[] = {9, 1, 0, 0, 0, 2, '{', '}'};
         return net::WriteAll(*r.stream, bad).has_value();
       }},
      // A control message one byte above the relay's request limit (checked on its header).
      {"control message above the request limit",
       {},
       64,
       [](const LinkPtr&, Remote& r) {
         const uint32_t n = protocol::kMaxRequestControlBytes + 1;
         const uint8_t header[] = {
             1, 1, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
         return net::WriteAll(*r.stream, header).has_value();
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remotes_.SetBuffer(c.buffer);
    Peers peers = Make(c.timings);
    LinkPtr link;
    auto remote = Link(peers, "m1", "t" + std::to_string(++n), &link);
    ASSERT_TRUE(remote);
    ASSERT_TRUE(c.end(link, *remote));
    auto closed = NextEvent(peers);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->Closed);
    EXPECT_EQ(closed->Link, link);
    EXPECT_TRUE(NoEventFor(peers));
    EXPECT_FALSE(link->Send(Control("ping")));
    EXPECT_TRUE(peers.Current("m1", "t" + std::to_string(n)));
  }
}

// A control message exactly at the request limit still arrives.
TEST_F(PeersTest, ControlMessageAtTheRequestLimit) {
  remotes_.SetBuffer(64 * 1024);
  Peers peers = Make();
  LinkPtr link;
  auto remote = Link(peers, "m1", "t1", &link);
  ASSERT_TRUE(remote);
  const std::string head = R"({"kind":"pad","code":")", tail = R"("})";
  const std::string body =
      head + std::string(protocol::kMaxRequestControlBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(body.size(), protocol::kMaxRequestControlBytes);
  const uint32_t len = static_cast<uint32_t>(body.size());
  std::vector<uint8_t> wire(protocol::kHeaderBytes + body.size());
  const uint8_t header[] = {
      1, 1, uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
  std::copy(std::begin(header), std::end(header), wire.begin());
  std::copy(body.begin(), body.end(), wire.begin() + protocol::kHeaderBytes);
  ASSERT_TRUE(net::WriteAll(*remote->stream, wire));
  auto got = NextEvent(peers);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Closed);
  EXPECT_EQ(got->Message.Kind, "pad");
  EXPECT_EQ(got->Message.Code.size(), body.size() - head.size() - tail.size());
}

TEST_F(PeersTest, FullQueueEndsTheLinkWithoutBlocking) {
  // The peer reads nothing and the write has all the time it wants: only the queue can end it.
  Peers peers = Make({.write = 60s});
  LinkPtr link;
  auto remote = Link(peers, "m1", "t1", &link);
  ASSERT_TRUE(remote);
  int queued = 0;
  while (queued < 100 && link->Send(Control("ping", std::to_string(queued)))) ++queued;
  // The writer may have taken one message off the queue before it blocked in its write.
  EXPECT_GE(queued, static_cast<int>(kQueueCapacity));
  EXPECT_LE(queued, static_cast<int>(kQueueCapacity) + 1);
  auto closed = NextEvent(peers);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->Closed);
  EXPECT_EQ(closed->Link, link);
  EXPECT_FALSE(link->Send(Control("ping")));
}

// A link-up that a slow consumer has no room for when its attempt ends: the stream is closed and
// the closed event, carrying the link that was made, is the attempt's only event.
TEST_F(PeersTest, LinkUpNotDeliveredBeforeTheAttemptEnds) {
  Peers peers = Make();
  constexpr int kFlood = static_cast<int>(kEventCapacity) + 6;
  ASSERT_TRUE(Flood(peers, kFlood));

  peers.Start(StartOf("m2", "t2"));
  auto dialled = remotes_.Next();
  ASSERT_TRUE(dialled && dialled->remote);
  peers.Stop(StopOf("m2", "t2"));
  Remote remote(dialled->remote);
  auto read = remote.Read();
  ASSERT_FALSE(read);
  EXPECT_FALSE(core::IsTimeout(read.error())) << "the stream was closed";

  int flooded_events = 0;
  std::optional<Event> m2;
  while (!m2 || flooded_events < kFlood) {
    auto e = NextEvent(peers);
    ASSERT_TRUE(e) << flooded_events << " of the flood";
    if (e->PeerID == "m1") {
      ++flooded_events;
      continue;
    }
    ASSERT_FALSE(m2) << "one event of m2";
    m2 = std::move(e);
  }
  EXPECT_TRUE(m2->Closed);
  EXPECT_NE(m2->Link, nullptr);
  EXPECT_FALSE(m2->Link->Send(Control("ping")));
  EXPECT_TRUE(NoEventFor(peers));
}

// Close ends attempts in every state, also senders blocked on a full event channel, and returns
// only when every task has finished; nothing is delivered after it and nothing starts.
TEST_F(PeersTest, CloseEndsEveryAttempt) {
  Peers peers = Make();

  // m1: linked, its peer flooding the event channel that nobody reads.
  ASSERT_TRUE(Flood(peers, 1000));

  // m2: held in its connect; m3: waiting for its grant.
  remotes_.SetMode(Remotes::Mode::kHold);
  peers.Start(StartOf("m2", "t2"));
  ASSERT_TRUE(remotes_.Next());
  dir_->Script(fakedir::Op::kPunch, [](const fakedir::RecordedRequest&) {
    return fakedir::Reply{.status = 500, .body = "{}", .delay = 30000ms};
  });
  peers.Start(StartOf("m3", "t3"));
  for (int i = 0; i < 500 && dir_->Count(fakedir::Op::kPunch) < 3; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(dir_->Count(fakedir::Op::kPunch), 3u);

  peers.Close();
  EXPECT_EQ(remotes_.Released(), 1) << "the held connect saw its attempt end";
  EXPECT_EQ(peers.Events().Len(), 0u);
  EXPECT_FALSE(flooded_->Send(Control("ping")));

  peers.Start(StartOf("m4", "t4"));
  EXPECT_TRUE(NoEventFor(peers));
  EXPECT_EQ(dir_->Count(fakedir::Op::kPunch), 3u);
  peers.Close();  // again: returns at once
}

}  // namespace
}  // namespace movra::direct
