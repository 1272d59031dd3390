// A managed relay: admission through the hook, plain TCP refused, and the session check.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "fakedir/fakedir.h"
#include "http/client.h"
#include "net/pipe.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "relay/peer_for_test.h"
#include "relay/server.h"
#include "sessiondir/client.h"

namespace movra::relay {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
using testing::TestPeer;

constexpr std::string_view kPublic = "relay.example:443";
// Sixteen bytes is the shortest key Admit takes, so each admitted case also tests the lower bound.
const std::string kKey16(16, 'k');

Timings ManagedTimings() {
  Timings t = testing::FastTimings();
  // The test's clients send nothing after their handshake; only the session check may end them.
  t.inactive_limit = 10s;
  t.idle_limit = 10s;
  // Short, so that hooks which wait up to 5 s run into the limit quickly.
  t.admission = 200ms;
  // Three checks take about 750 ms, well inside the 3000 ms the session check test allows for
  // them.
  t.session_check = 250ms;
  return t;
}

// Wraps the sentinel in another error, so the relay has to find it with Error::Is. NotFound
// returns its sentinel bare, which covers the other form.
core::Status Deny() {
  return core::Fail(core::Error::Wrap("directory", sessiondir::ErrSessionDenied()));
}
core::Status NotFound() { return core::Fail(sessiondir::ErrSessionNotFound()); }
// Matches neither refusal sentinel. Admit therefore answers that the directory is unavailable, and
// MonitorSession keeps the session.
core::Status Broken() { return core::Fail(std::string("directory: connection refused")); }

// A hook that answers as the test says and records every question.
class ScriptedHook {
 public:
  using Answer = std::function<core::Status(const core::Context&, const Authorization&)>;

  // Applies to questions asked from now on. A question already being answered holds its own copy
  // of the earlier function.
  void Set(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  // Returns a copy, so a test can walk the list while relay threads go on appending to it.
  std::vector<Authorization> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // Waits until n questions were asked; false when timeout passed first.
  bool WaitForQuestions(size_t n, std::chrono::milliseconds timeout) {
    // Counts every question since the hook was made, not since this call. To wait for new ones,
    // pass the size of Asked() plus the number wanted; a total already reached returns at once.
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return asked_.size() >= n; });
  }
  // The returned function keeps a pointer to this hook, so the hook must outlive the server that
  // calls it. In ManagedRelay, hook_ is declared before server_ and so is destroyed after it.
  AuthorizeFunc Func() {
    return [this](const core::Context& ctx, const Authorization& q) {
      Answer answer;
      {
        std::lock_guard lock(mu_);
        // Recorded before the answer runs, so by the time a client has the relay's reply, its
        // question is already in Asked().
        asked_.push_back(q);
        answer = answer_;
        changed_.notify_all();
      }
      // Runs outside the lock, on the copy taken above. An answer that blocks until its context
      // ends would otherwise hold up Set, Asked and every other question. An empty function
      // admits.
      return answer ? answer(ctx, q) : core::Ok();
    };
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Authorization> asked_;
  Answer answer_;
};

// Runs one managed relay per test, with hook_ as its directory. A test scripts the hook, connects
// a peer, sends a first message and compares both the reply and the recorded question. The
// listener starts only when a test calls Serve or first uses DialTLS, so a test can choose plain
// TCP instead.
class ManagedRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::New(10s, nullptr, std::string(kPublic), hook_.Func(), false, ManagedTimings());
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;
  }
  // Closing comes first because it is what lets Serve return; joining before it would hang. The
  // join is needed since destroying a joinable std::thread ends the process.
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Close());
    }
    if (serving_.joinable()) serving_.join();
  }

  // Call at most once per test: assigning to serving_ while it is still joinable ends the process.
  // The thread holds its own references to the server and the listener.
  void Serve(net::ListenerPtr listener) {
    serving_ = std::thread([s = server_, listener] { EXPECT_TRUE(s->Serve(listener)); });
  }
  // Serves a TLS listener on 127.0.0.1; its address out.
  std::string ServeTLS() {
    // Port 0 lets the system pick a free port, so the real address has to be read back from the
    // listener.
    auto tcp = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(tcp);
    auto config = std::make_shared<const net::TLSConfig>(testing::TestTLS().server.Clone());
    Serve(std::make_shared<net::TLSListener>(*tcp, config));
    return (*tcp)->Address().address;
  }
  std::unique_ptr<TestPeer> DialTLS() {
    // The first dial starts the listener and later dials reuse its address, which keeps Serve to
    // one call.
    if (address_.empty()) address_ = ServeTLS();
    auto conn = net::DialTLS(core::Context::Background(), address_, testing::TestTLS().client);
    EXPECT_TRUE(conn) << conn.error().Text();
    return conn ? std::make_unique<TestPeer>(*conn) : nullptr;
  }

  ScriptedHook hook_;
  std::shared_ptr<Server> server_;
  std::thread serving_;
  std::string address_;
};

// Takes the message by value, so the caller's stays as it was. The session ID is replaced too,
// even by an empty one, which is how the case without an ID is built.
Message WithKey(Message m, std::string key, std::string id) {
  m.RelayKey = std::move(key);
  m.SessionID = std::move(id);
  return m;
}

// True when nothing but other reports arrives for quiet: the link is neither stopped nor closed.
bool NotStopped(TestPeer& peer, std::chrono::milliseconds quiet) {
  // A fixed end point: reports that arrive in between use up the quiet time and do not restart it.
  const auto until = std::chrono::steady_clock::now() + quiet;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) return true;
    auto m = peer.Next(left);
    // A timeout is the silence hoped for and gives true. Another error, such as a closed link,
    // means the session did not survive and gives false.
    if (!m) return core::IsTimeout(m.error());
    if (m->Kind == protocol::kKindStopped) return false;
  }
}

TEST_F(ManagedRelay, Admission) {
  // Holds the question until the 200 ms limit ends ctx, then fails with the context's error. That
  // is no refusal, so the reply must be session_directory_unavailable and not invalid_relay_key.
  const auto slow = [](const core::Context& ctx, const Authorization&) -> core::Status {
    ctx.WaitFor(5s);
    return core::Fail(ctx.Err().value_or(core::ErrCanceled()));
  };
  const auto late = [](const core::Context& ctx, const Authorization&) -> core::Status {
    // By the time this returns Ok, ctx has ended. Admit looks at ctx.Err() as well as the answer,
    // and this case fails if it looks at the answer alone.
    ctx.WaitFor(5s);
    return core::Ok();  // after the time limit: not an answer
  };
  struct Case {
    std::string name;
    Message first;
    ScriptedHook::Answer answer;  // null: admit
    std::string kind;             // the answer's kind
    std::string code;
    // False means Admit must turn the message away by itself, without a question to the directory.
    bool asked;
    Authorization question;  // when asked; RelayAddress is always the public address
  };
  // One byte over the limit of 128 that Admit sets for keys and for session IDs.
  const std::string key129(129, 'k');
  const std::string id129(129, 's');
  // Resume rows expect an empty Key and Role, because Admit fills those only for create and join.
  // The code also depends on the kind: a denied create gives invalid_relay_key, a denied resume_a
  // gives invalid_session. Where the hook admits and the reply is still invalid_session, as for
  // S-none, the relay itself found no such session after admission.
  const Case cases[] = {
      {"create admitted keeps its ID",
       WithKey(testing::Create(), kKey16, "S-create"),
       nullptr,
       "created",
       "",
       true,
       {kKey16, "S-create", "ethernet", "", "a", "relay"}},
      {"J2534 create admitted",
       WithKey(testing::Create("j2534"), kKey16, "S-j2534"),
       nullptr,
       "created",
       "",
       true,
       {kKey16, "S-j2534", "j2534", "", "a", "relay"}},
      {"join asks role b, then no such session",
       WithKey(testing::Join("", "ethernet"), kKey16, "S-none"),
       nullptr,
       "error",
       "invalid_session",
       true,
       {kKey16, "S-none", "ethernet", "", "b", "relay"}},
      {"join, 15-byte key",
       WithKey(testing::Join(""), std::string(15, 'k'), "S-1"),
       nullptr,
       "error",
       "invalid_relay_key",
       false,
       {}},
      {"join, 129-byte key",
       WithKey(testing::Join(""), key129, "S-1"),
       nullptr,
       "error",
       "invalid_relay_key",
       false,
       {}},
      {"join without session ID",
       WithKey(testing::Join(""), kKey16, ""),
       nullptr,
       "error",
       "invalid_relay_key",
       false,
       {}},
      {"create, 129-byte session ID",
       WithKey(testing::Create(), kKey16, id129),
       nullptr,
       "error",
       "invalid_relay_key",
       false,
       {}},
      {"create without key",
       WithKey(testing::Create(), "", "S-1"),
       nullptr,
       "error",
       "invalid_relay_key",
       false,
       {}},
      {"resume_b without token",
       testing::ResumeB("S-1", ""),
       nullptr,
       "error",
       "invalid_resume",
       false,
       {}},
      {"resume_a without session ID",
       testing::ResumeA("", "token"),
       nullptr,
       "error",
       "invalid_resume",
       false,
       {}},
      {"unknown session type",
       WithKey(testing::Create("can"), kKey16, "S-1"),
       nullptr,
       "error",
       "invalid_message",
       false,
       {}},
      {"not a handshake",
       WithKey(testing::Kind("ping"), kKey16, "S-1"),
       nullptr,
       "error",
       "invalid_message",
       false,
       {}},
      {"create denied",
       WithKey(testing::Create(), kKey16, "S-2"),
       [](auto&, auto&) { return Deny(); },
       "error",
       "invalid_relay_key",
       true,
       {kKey16, "S-2", "ethernet", "", "a", "relay"}},
      {"join of an unknown session",
       WithKey(testing::Join(""), kKey16, "S-2"),
       [](auto&, auto&) { return NotFound(); },
       "error",
       "invalid_relay_key",
       true,
       {kKey16, "S-2", "ethernet", "", "b", "relay"}},
      {"resume_a denied",
       testing::ResumeA("S-3", "token"),
       [](auto&, auto&) { return Deny(); },
       "error",
       "invalid_session",
       true,
       {"", "S-3", "ethernet", "", "", "active"}},
      {"resume_b of an unknown session",
       testing::ResumeB("S-3", "token", "j2534"),
       [](auto&, auto&) { return NotFound(); },
       "error",
       "invalid_session",
       true,
       {"", "S-3", "j2534", "", "", "active"}},
      {"resume admitted, then the relay's own check",
       testing::ResumeB("S-3", "token"),
       nullptr,
       "error",
       "invalid_session",
       true,
       {"", "S-3", "ethernet", "", "", "active"}},
      {"directory broken",
       WithKey(testing::Create(), kKey16, "S-4"),
       [](auto&, auto&) { return Broken(); },
       "error",
       "session_directory_unavailable",
       true,
       {kKey16, "S-4", "ethernet", "", "a", "relay"}},
      {"directory broken on resume",
       testing::ResumeA("S-4", "token"),
       [](auto&, auto&) { return Broken(); },
       "error",
       "session_directory_unavailable",
       true,
       {"", "S-4", "ethernet", "", "", "active"}},
      {"directory too slow",
       WithKey(testing::Create(), kKey16, "S-5"),
       slow,
       "error",
       "session_directory_unavailable",
       true,
       {kKey16, "S-5", "ethernet", "", "a", "relay"}},
      {"admitted after the time limit",
       WithKey(testing::Create(), kKey16, "S-6"),
       late,
       "error",
       "session_directory_unavailable",
       true,
       {kKey16, "S-6", "ethernet", "", "a", "relay"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hook_.Set(c.answer);
    // The rows share one hook whose list keeps growing, so each row is measured against the count
    // from before its own dial.
    const size_t before = hook_.Asked().size();
    auto peer = DialTLS();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->Send(c.first));
    auto answer = peer->Expect(c.kind, c.code);
    ASSERT_TRUE(answer) << answer.error().Text();
    if (c.kind == "created") {
      // A managed relay keeps the ID the client presents, since that is the one the directory was
      // asked about.
      EXPECT_EQ(answer->SessionID, c.first.SessionID);
    }
    const auto asked = hook_.Asked();
    // Exactly one new question for a row that asks and none for the others. The reply has arrived
    // by now, so the row's question is already recorded.
    ASSERT_EQ(asked.size(), before + (c.asked ? 1 : 0));
    if (!c.asked) continue;
    const Authorization& q = asked.back();
    EXPECT_EQ(q.Key, c.question.Key);
    EXPECT_EQ(q.SessionID, c.question.SessionID);
    EXPECT_EQ(q.SessionType, c.question.SessionType);
    EXPECT_EQ(q.RelayAddress, kPublic);
    EXPECT_EQ(q.Role, c.question.Role);
    EXPECT_EQ(q.Purpose, c.question.Purpose);
  }
}

TEST_F(ManagedRelay, PlainTCPIsRefused) {
  auto tcp = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(tcp);
  const std::string address = (*tcp)->Address().address;
  Serve(*tcp);
  // The ping would get invalid_message over TLS. Here it gets tls_required like the rest, which
  // shows that the TLS check comes before the look at the message kind.
  const Message firsts[] = {WithKey(testing::Create(), kKey16, "S-1"),
                            testing::ResumeA("S-1", "token"), testing::Kind("ping")};
  for (const Message& first : firsts) {
    SCOPED_TRACE(first.Kind);
    auto conn = net::DialTCP(core::Context::Background(), address);
    ASSERT_TRUE(conn) << conn.error().Text();
    TestPeer peer(*conn);
    ASSERT_TRUE(peer.Send(first));
    auto answer = peer.Expect("error", "tls_required");
    EXPECT_TRUE(answer) << answer.error().Text();
    EXPECT_TRUE(peer.ClosedWithin(2000ms));
  }
  // A connected stream attached directly is no TLS connection either.
  auto [ours, theirs] = net::BufferedPipe(1 << 16);
  // Attach hands the relay one end of the pipe without a listener, so the check must hold for the
  // stream itself and not just for accepted sockets.
  ASSERT_TRUE(server_->Attach(theirs));
  TestPeer piped(ours);
  ASSERT_TRUE(piped.Send(WithKey(testing::Create(), kKey16, "S-1")));
  auto answer = piped.Expect("error", "tls_required");
  EXPECT_TRUE(answer) << answer.error().Text();
  // No answer was set, so the hook would have admitted all four messages. The refusals came before
  // the directory was involved.
  EXPECT_TRUE(hook_.Asked().empty());
}

TEST_F(ManagedRelay, SessionCheckEndsSessionsTheDirectoryRefuses) {
  struct Case {
    std::string name;
    std::string type;
    ScriptedHook::Answer refusal;
  };
  // One row for each of the two errors that count as a refusal, and one for each session type,
  // since MonitorSession derives the type in its question from the session.
  const Case cases[] = {
      {"Ethernet, session gone", "ethernet", [](auto&, auto&) { return NotFound(); }},
      {"J2534, denied", "j2534", [](auto&, auto&) { return Deny(); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row left a refusing answer behind, which would turn this row's create away with
    // invalid_relay_key.
    hook_.Set(nullptr);
    const std::string id = "S-check-" + std::to_string(++n);
    auto owner = DialTLS();
    ASSERT_TRUE(owner);
    ASSERT_TRUE(owner->Send(WithKey(testing::Create(c.type), kKey16, id)));
    ASSERT_TRUE(owner->Expect("created"));
    auto member = DialTLS();
    ASSERT_TRUE(member);
    ASSERT_TRUE(member->Send(WithKey(testing::Join("", c.type), kKey16, id)));
    ASSERT_TRUE(member->Await("joined"));

    // A directory that cannot be asked leaves the session running, check after check.
    hook_.Set([](auto&, auto&) { return Broken(); });
    // Taken after create and join were answered, so their admission questions lie below this index
    // and only session checks follow.
    const size_t before = hook_.Asked().size();
    ASSERT_TRUE(hook_.WaitForQuestions(before + 3, 3000ms));
    // Longer than the 250 ms between checks, so the effect of the third failed check would show,
    // and another check falls inside the window. The member needs less time, as a stop sent
    // meanwhile would already be waiting for it.
    EXPECT_TRUE(NotStopped(*owner, 300ms));
    EXPECT_TRUE(NotStopped(*member, 100ms));
    // Works from the next check on, about 250 ms away at most. The refusal must then stop both
    // sides, although only the owner's session check asks.
    hook_.Set(c.refusal);
    auto stopped = owner->Await("stopped", "session_ended", 3000ms);
    EXPECT_TRUE(stopped) << stopped.error().Text();
    stopped = member->Await("stopped", "session_ended", 3000ms);
    EXPECT_TRUE(stopped) << stopped.error().Text();
    EXPECT_TRUE(owner->ClosedWithin(2000ms));
    EXPECT_TRUE(member->ClosedWithin(2000ms));

    // Every check asked about the owner's session only.
    const auto asked = hook_.Asked();
    // Key and Role are empty because MonitorSession leaves them unset. In the second row the ID
    // comparison also shows that the first row's check has stopped asking.
    for (size_t i = before; i < asked.size(); ++i) {
      EXPECT_EQ(asked[i].Key, "");
      EXPECT_EQ(asked[i].SessionID, id);
      EXPECT_EQ(asked[i].SessionType, c.type);
      EXPECT_EQ(asked[i].RelayAddress, kPublic);
      EXPECT_EQ(asked[i].Role, "");
      EXPECT_EQ(asked[i].Purpose, "active");
    }
  }
}

// The session directory's own client as the hook.
TEST(ManagedRelayDirectory, AuthorizeAsTheHook) {
  // Runs admission end to end: a TLS client's create reaches the relay, the hook passes the
  // question to the directory client, and that client asks the fake directory over HTTPS. The same
  // question is then read back from the directory's side.
  auto dir = fakedir::FakeDirectory::Start();
  ASSERT_TRUE(dir) << dir.error().Text();
  auto tls = std::make_shared<net::TLSConfig>();
  // Without the system roots, the client accepts only certificates that chain to the fake
  // directory's own authority.
  tls->use_system_roots = false;
  tls->root_pems = {(*dir)->CACertPEM()};
  auto http = http::NewClient({.timeout = 10s, .tls = tls});
  ASSERT_TRUE(http) << http.error().Text();
  auto client = sessiondir::NewClient((*dir)->BaseURL(), *http);
  ASSERT_TRUE(client) << client.error().Text();

  struct Case {
    std::string name;
    std::string token;  // the relay's bearer token at the directory
    bool broken;        // the directory answers 500
    std::string kind, code;
  };
  // The client's key is the same in each row; only the relay's token or the directory's state
  // changes. A refused token still reaches the client as invalid_relay_key, because Admit reports
  // a refusal of a create that way whatever its cause.
  const Case cases[] = {
      {"granted", "relay-token", false, "created", ""},
      {"denied", "another-token", false, "error", "invalid_relay_key"},
      {"directory failing", "relay-token", true, "error", "session_directory_unavailable"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (*dir)->Script(fakedir::Op::kAuthorize, c.broken ? fakedir::Handler([](const auto&) {
                     // A server error must not pass for a refusal, or a failing directory would
                     // look to clients like a bad key.
                     return fakedir::Reply{.status = 500, .body = "{}"};
                   })
                                                     : fakedir::Handler());
    AuthorizeFunc hook = [dc = *client, token = c.token](const core::Context& ctx,
                                                         const Authorization& q) {
      // Copied field by field into the directory client's type. A field missed here would reach
      // the directory empty, and the comparisons at the end of the loop are there to catch that.
      sessiondir::Authorization a;
      a.Key = q.Key;
      a.SessionID = q.SessionID;
      a.SessionType = q.SessionType;
      a.RelayAddress = q.RelayAddress;
      a.Role = q.Role;
      a.Purpose = q.Purpose;
      return dc->Authorize(ctx, token, a);
    };
    Timings timings = ManagedTimings();
    timings.admission = 4s;  // a real HTTPS round trip, under sanitizers too
    // Each row needs its own relay, because the hook, and with it the token, is handed over in
    // New.
    auto server = Server::New(10s, nullptr, std::string(kPublic), hook, false, timings);
    ASSERT_TRUE(server) << server.error().Text();
    auto tcp = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(tcp);
    auto config = std::make_shared<const net::TLSConfig>(testing::TestTLS().server.Clone());
    auto listener = std::make_shared<net::TLSListener>(*tcp, config);
    std::thread serving([s = *server, listener] { EXPECT_TRUE(s->Serve(listener)); });
    auto conn = net::DialTLS(core::Context::Background(), (*tcp)->Address().address,
                             testing::TestTLS().client);
    ASSERT_TRUE(conn) << conn.error().Text();
    TestPeer peer(*conn);
    const std::string id = "S-dir-" + std::to_string(++n);
    ASSERT_TRUE(peer.Send(WithKey(testing::Create(), kKey16, id)));
    // Longer than the 4 s admission limit, so even a reply sent when that limit runs out arrives
    // before the test gives up.
    auto answer = peer.Expect(c.kind, c.code, 5000ms);
    EXPECT_TRUE(answer) << answer.error().Text();
    EXPECT_TRUE((*server)->Close());
    serving.join();
    const auto asked = (*dir)->RequestsOf(fakedir::Op::kAuthorize);
    // The directory is shared by the rows, so its list holds one request per row so far: 3 after
    // the third. A second attempt after the 500 would break the count.
    ASSERT_EQ(asked.size(), static_cast<size_t>(n));
    auto body = core::ParseJson(asked.back().body);
    ASSERT_TRUE(body);
    // Reads the body the directory received, so the values below are checked as they were sent and
    // not as the hook was given them.
    auto q = sessiondir::AuthorizationFromJson(*body);
    ASSERT_TRUE(q) << q.error().Text();
    EXPECT_EQ(q->Key, kKey16);
    EXPECT_EQ(q->SessionID, id);
    EXPECT_EQ(q->Role, "a");
    EXPECT_EQ(q->Purpose, "relay");
    EXPECT_EQ(q->RelayAddress, kPublic);
  }
}

}  // namespace
}  // namespace movra::relay
