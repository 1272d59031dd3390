/*
 * Drives the relay server through its streams: tests attach in-memory pipes, sockets or TLS links,
 * send protocol messages as an owner or a member, and check the answers, the reports to the other
 * side and the moment a link ends. RelayTest holds the server in server_ and builds links and
 * sessions; HandshakeTable, ShareTest and J2534Routing start from a prepared session of their own
 * kind. Messages arrive in order on each link, so a test has to read a report before it can expect
 * the one behind it. Tests that need other limits replace server_ before they attach anything to
 * it. TearDown closes the relay first and then joins the serving thread, because Serve returns
 * once the relay is closed.
 */
#include "relay/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/select.h"
#include "net/errors.h"
#include "net/pipe.h"
#include "net/socket_conn.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "net/wrapped_conn.h"
#include "protocol/message_pipe.h"
#include "relay/frames_for_test.h"
#include "relay/peer_for_test.h"
#include "tests/support/slack.h"

namespace movra::relay {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
using testing::Create;
using testing::Join;
using testing::Kind;
using testing::ResumeA;
using testing::ResumeB;
using testing::TestPeer;
using testing::ValidProfile;

// The alphabet a relay-made session ID is checked against: it has no lower-case letters, no hyphen
// and none of the digits 0, 1, 8 and 9.
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Returned by value, so a test can shorten or stretch single limits in its own copy and hand that
// to Open.
Timings Fast() { return testing::FastTimings(); }

// Waits for whichever comes first, the end signal or the timeout, and says whether it was the
// signal. A timeout of 0ms asks whether the link has ended already, which is how tests check that
// something is still up.
bool EndsWithin(const EndSignal& ended, std::chrono::milliseconds timeout) {
  bool fired = false;
  // The timeout has no handler of its own, so when it wins, fired keeps its false.
  core::Select().Recv(ended, [&] { fired = true; }).After(timeout).Run();
  return fired;
}

// One attached link: the test's end and the relay's end signal.
struct Link {
  // Owned through a unique_ptr, so a Link can be moved but not copied. A default-made Link has no
  // peer, and operator-> may be used only after Connect has filled it.
  std::unique_ptr<TestPeer> peer;
  EndSignal ended;
  // Lets link->Send() reach the peer while link.ended stays the relay's signal for the same
  // connection.
  TestPeer* operator->() const { return peer.get(); }
};

// An existing session and its owner (and, where made, one member).
struct Existing {
  // Stays empty when nothing was set up. A session made by in-process links fills the ID alone, so
  // cases built on one must not use the tokens.
  std::string id;
  std::string token;
  // Set when NewSession was asked for a member. It is what ResumeB needs, and it is not
  // interchangeable with the owner's token: the handshake table sends the owner's with resume_b
  // and expects invalid_resume.
  std::string member_token;
  Link owner;
  Link member;
};

// Counts the writes that carry bytes through it (Write, and TryWrite, which it hands on).
class CountingWrites final : public net::WrappedConn {
 public:
  // Shares the inner stream and passes every call on, so the relay works with it as with the bare
  // pipe end while the test keeps its own pointer for reading the count.
  explicit CountingWrites(net::ConnPtr inner) : WrappedConn(std::move(inner)) {}
  core::Result<size_t> Write(std::span<const uint8_t> buf) override {
    // Counted before the inner write. Once a reader has received the bytes, the count already
    // includes the write that carried them.
    if (!buf.empty()) writes_.fetch_add(1);
    return inner_->Write(buf);
  }
  core::Result<bool> TryWrite(std::span<const uint8_t> buf) override {
    // A try counts whatever the inner stream answers, so an attempt followed by a second call for
    // the same bytes shows up as two.
    if (!buf.empty()) writes_.fetch_add(1);
    return inner_->TryWrite(buf);
  }
  bool Unsent() const override { return inner_->Unsent(); }
  // Passed on without counting: a flush brings no new bytes from the caller.
  core::Status Flush() override { return inner_->Flush(); }
  int Writes() const { return writes_.load(); }

 private:
  // Atomic because the relay's threads write while the test's thread reads the count.
  std::atomic<int> writes_{0};
};

class RelayTest : public ::testing::Test {
 protected:
  // Gives each test a relay with the short limits and a 10 s recovery window, long enough that a
  // dropped link does not end its session in the middle of an ordinary test.
  void SetUp() override { server_ = Open(Fast()); }

  void TearDown() override {
    if (server_) {
      // Runs again on relays that a test has closed already, so a second Close has to succeed as
      // well. It comes before the join, since a serving thread would otherwise go on waiting for
      // connections.
      EXPECT_TRUE(server_->Close());
    }
    // Tests that join the thread themselves leave it not joinable. One still joinable when the
    // fixture is destroyed would end the whole process.
    if (serving_.joinable()) serving_.join();
  }

  // Makes an unmanaged relay: no logger, no public address, no authorization hook and no P2P
  // signaling. Tests of managed relays or of logging call Server::New themselves.
  static std::shared_ptr<Server> Open(Timings timings, core::Duration recovery = 10s) {
    auto s = Server::New(recovery, nullptr, "", nullptr, false, timings);
    EXPECT_TRUE(s) << s.error().Text();
    return *s;
  }

  // counted, when given, gets the relay's end wrapped in a count of its writes; messages links
  // the peer through a message pipe (as the sharing side's own endpoint is) instead of bytes.
  Link Connect(std::optional<LocalChannel> channel = std::nullopt,
               std::shared_ptr<CountingWrites>* counted = nullptr, bool messages = false) {
    // Both kinds of pipe get 1 << 16 = 65536 as their capacity, so small messages do not wait for
    // the test to read them. Tests about stalled readers use the unbuffered net::Pipe instead.
    auto [ours, theirs] = messages ? protocol::MessagePipe(1 << 16) : net::BufferedPipe(1 << 16);
    if (counted) {
      *counted = std::make_shared<CountingWrites>(theirs);
      // The relay and the caller now share one wrapper, so the count can still be read while the
      // relay holds the stream.
      theirs = *counted;
    }
    // With a channel, the session, the resource and the role are fixed before the first message.
    // Without one, the peer's first message has to say what it wants.
    auto ended = channel ? server_->AttachLocal(theirs, *channel) : server_->Attach(theirs);
    EXPECT_TRUE(ended) << ended.error().Text();
    // After a failed attach the link still has a working peer object and a blank signal, so the
    // failure is reported by the expectation above and not by a crash here.
    return {std::make_unique<TestPeer>(ours), ended ? *ended : EndSignal()};
  }

  // A TLS listener on 127.0.0.1 served on a thread of its own.
  std::string ServeTLS() {
    // Port 0 lets the system choose a free port, so that runs side by side do not collide. The
    // real address is read back from the listener at the end.
    auto tcp = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(tcp);
    auto config = std::make_shared<const net::TLSConfig>(testing::TestTLS().server.Clone());
    auto listener = std::make_shared<net::TLSListener>(*tcp, config);
    // Serve blocks, hence the thread. It takes its own references to the server and the listener
    // at this moment, so a test that wants another relay must assign server_ before calling
    // ServeTLS.
    serving_ = std::thread([s = server_, listener] { EXPECT_TRUE(s->Serve(listener)); });
    return (*tcp)->Address().address;
  }

  static std::unique_ptr<TestPeer> DialTLS(const std::string& address) {
    auto conn = net::DialTLS(core::Context::Background(), address, testing::TestTLS().client);
    EXPECT_TRUE(conn) << conn.error().Text();
    return std::make_unique<TestPeer>(*conn);
  }

  // Plays the owner, and if asked one member, through their handshakes, and keeps both tokens for
  // later resumes. What the owner hears about that member, a "joined" members report or
  // j2534_peer_up, is left unread on its link, so a test that goes on reading there must take it
  // first.
  Existing NewSession(std::string_view type, bool with_member = false) {
    Existing e;
    e.owner = Connect();
    Message create = Create(type);
    // The profile given here is the one that clients joining this session are later sent.
    if (type == protocol::kSessionTypeJ2534) create.J2534Registry = ValidProfile();
    EXPECT_TRUE(e.owner->Send(create));
    auto created = e.owner->Expect(protocol::kKindCreated);
    EXPECT_TRUE(created) << created.error().Text();
    // Without an answer there is no ID to join, so the half-filled result goes back and the
    // expectation above carries the failure.
    if (!created) return e;
    e.id = created->SessionID;
    e.token = created->ResumeToken;
    if (type != protocol::kSessionTypeJ2534) {
      // Ethernet owners get a first member list right after "created". It is read here so that
      // tests begin with the first real change. J2534 owners get no such list, and waiting for one
      // would fail.
      EXPECT_TRUE(e.owner->Expect(protocol::kKindMembers));
    }
    if (with_member) {
      e.member = Connect();
      EXPECT_TRUE(e.member->Send(Join(e.id, type)));
      auto joined = e.member->Expect(protocol::kKindJoined);
      EXPECT_TRUE(joined) << joined.error().Text();
      // The only place a member's token is learnt, and a later ResumeB has to present exactly this
      // string.
      if (joined) e.member_token = joined->ResumeToken;
    }
    return e;
  }

  // Closes the owner's link and waits until the relay has seen it go.
  static void SendOwnerAway(Existing& e) {
    // Closing the test's end does not show that the relay has noticed. Without the wait below, a
    // join or resume sent next could still meet an owner that counts as present.
    e.owner->Close();
    ASSERT_TRUE(EndsWithin(e.owner.ended, 2000ms));
  }

  // Shared because the serving thread keeps a reference too, so assigning a new server here does
  // not pull the old one from under it.
  std::shared_ptr<Server> server_;
  std::thread serving_;
};

TEST(RelayNew, ArgumentChecks) {
  // Lets everyone in. Here it only matters whether a hook is given at all, since the hook and a
  // valid public address together make a managed relay.
  auto hook = [](const core::Context&, const Authorization&) { return core::Ok(); };
  struct Case {
    std::string name;
    core::Duration recovery;
    std::string address;
    AuthorizeFunc hook;
    bool punch;
    std::string error;  // "" for success
  };
  // Each failing row breaks one rule, so the error text shows which check refused it. The rows
  // with a hook use a window of 3 s, which is valid, and differ in the address.
  const std::vector<Case> cases = {
      {"zero window", 0s, "", nullptr, false, ""},
      {"negative window", -1ms, "", nullptr, false, "recovery window must be positive"},
      {"managed", 3s, "relay.example:443", hook, true, ""},
      {"managed, port 0", 3s, "relay.example:0", hook, false,
       "managed relay requires a valid public address"},
      {"managed, no port", 3s, "relay.example", hook, false,
       "managed relay requires a valid public address"},
      {"managed, slash in host", 3s, "relay/x:443", hook, false,
       "managed relay requires a valid public address"},
      {"managed, plain form", 3s, "tcp://relay.example:443", hook, false,
       "managed relay requires a valid public address"},
      {"punch without hook", 3s, "", nullptr, true, "P2P signaling requires a managed relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Server::New(c.recovery, nullptr, c.address, c.hook, c.punch);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      // Zero asks for the default and is read back as 120 s, while 3 s comes back as 3 s. A
      // negative window such as -1 ms is refused and not replaced by the default.
      EXPECT_EQ((*s)->RecoveryWindow(), c.recovery == 0s ? 120s : c.recovery);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.error);
    }
  }
}

// Every code of the handshake table, and the answers that bind a peer.
enum class Before { kNone, kEthernet, kJ2534, kEthernetAway, kLocal };

// One row: the state to prepare, the first message a new peer sends, and the answer it must get.
// The same rows run over pipes and, where no channel is set, over TLS.
struct HandshakeCase {
  std::string name;
  Before setup;
  // A function and not a finished message, because session IDs and tokens exist only after the
  // setup has run.
  std::function<Message(const Existing&)> first;
  std::string kind;  // the answer
  // Empty for the answers that let the peer in, and an error code for the refusals.
  std::string code;
  std::optional<LocalChannel> channel;  // attach in-process (pipes only)
  // Looks at the fields of the answer beyond kind and code. It may be empty, and Run then skips
  // it.
  std::function<void(const Message&, const Existing&)> check;
};

// In-process peers must name the session in their channel before it exists, so the ID is fixed
// here and not taken from a "created" answer.
const std::string kLocalID = "local-session-0001";

// The false marks a member. The address carries a prefix length, and both parts are handed to the
// member when it joins.
LocalChannel LocalMember(std::string virtual_ip) {
  return {kLocalID, "ethernet", false, std::move(virtual_ip)};
}
// The true marks the provider, which owns the session and needs no address of its own in the
// channel.
LocalChannel LocalProvider(std::string id = kLocalID) {
  return {std::move(id), "ethernet", true, ""};
}

std::vector<HandshakeCase> HandshakeCases() {
  // Works on its own copy of a valid message and changes one thing in it, so a refusal can be put
  // down to that change.
  auto with = [](Message m, auto&& change) {
    change(m);
    return m;
  };
  auto wrong_last = [](std::string token) {
    // Gives a token of the same length that differs for certain: a last "A" becomes "B", and
    // anything else becomes "A". The refusal must then come from comparing the contents.
    token.back() = token.back() == 'A' ? 'B' : 'A';
    return token;
  };
  return {
      {"ping first", Before::kNone, [](auto&) { return Kind("ping"); }, "error", "invalid_message"},
      {"unknown session type", Before::kNone, [](auto&) { return Create("bluetooth"); }, "error",
       "invalid_message"},
      {"join carrying a profile", Before::kJ2534,
       [&](const Existing& e) {
         // The session and type are right. The profile alone makes the join invalid, since a
         // joining client receives a profile and does not bring one.
         return with(Join(e.id, "j2534"), [](Message& m) { m.J2534Registry = ValidProfile(); });
       },
       "error", "invalid_message"},
      {"create with an invalid profile", Before::kNone,
       [&](auto&) {
         return with(Create("j2534"), [](Message& m) {
           // The valid profile is copied before it is altered, so the other rows and the
           // comparisons against ValidProfile keep a good one.
           auto p = std::make_shared<j2534::RegistryProfile>(*ValidProfile());
           p->RegistryKey = "Movra";
           m.J2534Registry = p;
         });
       },
       "error", "invalid_message"},
      {"ethernet create carrying a profile", Before::kNone,
       [&](auto&) { return with(Create(), [](Message& m) { m.J2534Registry = ValidProfile(); }); },
       "error", "invalid_message"},
      {"j2534 create without host ownership", Before::kNone,
       [&](auto&) { return with(Create("j2534"), [](Message& m) { m.J2534HostOwned = false; }); },
       "error", "j2534_host_ownership_required"},
      {"relay key at an unmanaged relay", Before::kNone,
       [&](auto&) { return with(Create(), [](Message& m) { m.RelayKey = "0123456789abcdef"; }); },
       "error", "invalid_relay_key"},
      {"join of an unknown session", Before::kNone, [](auto&) { return Join("NOSUCHSESSION"); },
       "error", "invalid_session"},
      {"join with the other session type", Before::kEthernet,
       [](const Existing& e) { return Join(e.id, "j2534"); }, "error", "session_type_mismatch"},
      {"resume_b with the other session type", Before::kJ2534,
       [](const Existing& e) { return ResumeB(e.id, e.member_token); }, "error",
       "session_type_mismatch"},
      {"join while the owner is away", Before::kEthernetAway,
       [](const Existing& e) { return Join(e.id); }, "error", "a_offline"},
      {"resume_a with a token one character off", Before::kEthernet,
       [&](const Existing& e) { return ResumeA(e.id, wrong_last(e.token)); }, "error",
       "invalid_resume"},
      {"resume_a of a j2534 session without host ownership", Before::kJ2534,
       [&](const Existing& e) {
         // ID, token and type all match. Host ownership has to be claimed again on a resume, not
         // just when the session is made.
         return with(ResumeA(e.id, e.token, "j2534"), [](Message& m) { m.J2534HostOwned = false; });
       },
       "error", "j2534_host_ownership_required"},
      {"resume_b with an unknown token", Before::kEthernet,
       [](const Existing& e) { return ResumeB(e.id, e.token); }, "error", "invalid_resume"},
      {"unknown kind", Before::kEthernet,
       [](const Existing& e) {
         // Starts from a join that would succeed, so that the unknown kind is the one thing wrong
         // with it.
         Message m = Join(e.id);
         m.Kind = "subscribe";
         return m;
       },
       "error", "invalid_message"},

      {"create at a listener gets a fresh ID", Before::kNone,
       [&](auto&) { return with(Create(), [](Message& m) { m.SessionID = "chosen-by-client"; }); },
       "created", "", std::nullopt,
       [](const Message& m, const Existing&) {
         EXPECT_EQ(m.SessionID.size(), 26u);
         // Finding no character outside the alphabet also proves that the client's own choice was
         // not used: "chosen-by-client" has lower-case letters and hyphens.
         EXPECT_EQ(m.SessionID.find_first_not_of(kBase32), std::string::npos) << m.SessionID;
         EXPECT_EQ(m.ResumeToken.size(), 43u);
         // The answer to an Ethernet create leaves the type out, whereas the J2534 answer in the
         // next row names it.
         EXPECT_TRUE(m.SessionType.empty());
       }},
      {"j2534 create", Before::kNone,
       [&](auto&) {
         return with(Create("j2534"), [](Message& m) { m.J2534Registry = ValidProfile(); });
       },
       "created", "", std::nullopt,
       [](const Message& m, const Existing&) {
         EXPECT_EQ(m.SessionType, "j2534");
         EXPECT_TRUE(m.J2534HostOwned);
       }},
      {"ethernet join gets a pool lease", Before::kEthernet,
       [](const Existing& e) { return Join(e.id, "ethernet"); }, "joined", "", std::nullopt,
       [](const Message& m, const Existing& e) {
         EXPECT_EQ(m.SessionID, e.id);
         EXPECT_EQ(m.ResumeToken.size(), 43u);
         EXPECT_EQ(m.Prefix, 16);
         EXPECT_TRUE(m.IP.starts_with("169.254.")) << m.IP;
       }},
      {"j2534 join carries the profile", Before::kJ2534,
       [](const Existing& e) { return Join(e.id, "j2534"); }, "joined", "", std::nullopt,
       [](const Message& m, const Existing&) {
         EXPECT_EQ(m.SessionType, "j2534");
         ASSERT_TRUE(m.J2534Registry);
         // Compares the contents and not the pointers, since the profile reaches the client
         // through the wire format.
         EXPECT_EQ(*m.J2534Registry, *ValidProfile());
         // Addresses belong to Ethernet sessions; a J2534 client leases none.
         EXPECT_TRUE(m.IP.empty());
       }},
      {"resume_a with the owner token", Before::kEthernetAway,
       [](const Existing& e) { return ResumeA(e.id, e.token); }, "resumed", "", std::nullopt,
       [](const Message& m, const Existing& e) { EXPECT_EQ(m.ResumeToken, e.token); }},
      {"resume_b keeps the member's lease", Before::kEthernet,
       [](const Existing& e) { return ResumeB(e.id, e.member_token); }, "resumed", "", std::nullopt,
       [](const Message& m, const Existing& e) {
         // A resume hands back the same token and does not issue a new one, so the member can use
         // it again after the next drop.
         EXPECT_EQ(m.ResumeToken, e.member_token);
         EXPECT_EQ(m.Prefix, 16);
       }},

      // In-process attachments.
      {"local create with a taken ID", Before::kLocal,
       [](auto&) {
         Message m = Create();
         // Unlike a client at a listener, an in-process provider has its ID honoured, so naming
         // one that is in use must fail and not be swapped for a fresh one.
         m.SessionID = kLocalID;
         return m;
       },
       "error", "session_exists", LocalProvider()},
      {"local member whose address is taken", Before::kLocal, [](auto&) { return Join(kLocalID); },
       "error", "pool_exhausted", LocalMember("169.254.1.1/16")},
      {"local member with its virtual address", Before::kLocal,
       [](auto&) { return Join(kLocalID, "ethernet"); }, "joined", "",
       LocalMember("169.254.1.2/24"),
       [](const Message& m, const Existing&) {
         EXPECT_EQ(m.IP, "169.254.1.2");
         EXPECT_EQ(m.Prefix, 24);
       }},
      {"local create keeps its ID", Before::kNone,
       [](auto&) {
         Message m = Create();
         // The same ID goes into the channel below. The two have to agree, as the row about naming
         // another session shows.
         m.SessionID = "another-local-id";
         return m;
       },
       "created", "", LocalProvider("another-local-id"),
       [](const Message& m, const Existing&) { EXPECT_EQ(m.SessionID, "another-local-id"); }},
      {"local peer with a relay key", Before::kLocal,
       [](auto&) {
         Message m = Join(kLocalID);
         // An in-process peer is refused with invalid_message for the same key that earns a
         // listener's client invalid_relay_key.
         m.RelayKey = "0123456789abcdef";
         return m;
       },
       "error", "invalid_message", LocalMember("169.254.1.3/16")},
      {"local peer asking for p2p", Before::kLocal,
       [](auto&) {
         Message m = Join(kLocalID);
         m.P2P = true;
         return m;
       },
       "error", "invalid_message", LocalMember("169.254.1.3/16")},
      {"local member sending create", Before::kLocal,
       [](auto&) {
         Message m = Create();
         // The ID matches the channel, so the refusal comes from the role: a member's channel can
         // join but cannot create.
         m.SessionID = kLocalID;
         return m;
       },
       "error", "invalid_message", LocalMember("169.254.1.3/16")},
      {"local provider sending join", Before::kLocal, [](auto&) { return Join(kLocalID); }, "error",
       "invalid_message", LocalProvider()},
      {"local peer naming another session", Before::kLocal,
       [](auto&) { return Join("some-other-session"); }, "error", "invalid_message",
       LocalMember("169.254.1.3/16")},
      {"local peer naming another resource", Before::kLocal,
       [](auto&) { return Join(kLocalID, "j2534"); }, "error", "invalid_message",
       LocalMember("169.254.1.3/16")},
  };
}

class HandshakeTable : public RelayTest {
 protected:
  // Builds the state a row asks for on the current server_. The caller must keep the result for as
  // long as the session is needed, because it owns the links that hold the session up.
  Existing Prepare(Before setup) {
    switch (setup) {
      case Before::kNone:
        return {};
      case Before::kEthernet:
        return NewSession("ethernet", true);
      case Before::kJ2534:
        return NewSession("j2534", true);
      case Before::kEthernetAway: {
        // The member stays linked while the owner goes. The row that resumes the owner then finds
        // a session still inside its recovery window.
        Existing e = NewSession("ethernet", true);
        SendOwnerAway(e);
        return e;
      }
      case Before::kLocal: {
        Existing e;
        e.owner = Connect(LocalProvider());
        Message create = Create();
        create.SessionID = kLocalID;
        create.IP = "169.254.100.100";
        EXPECT_TRUE(e.owner->Send(create));
        EXPECT_TRUE(e.owner->Expect("created"));
        e.member = Connect(LocalMember("169.254.1.1/16"));
        EXPECT_TRUE(e.member->Send(Join(kLocalID)));
        EXPECT_TRUE(e.member->Expect("joined"));
        // The tokens stay empty here, since none of the in-process rows resumes.
        e.id = kLocalID;
        return e;
      }
    }
    return {};
  }

  // Prepares the session, links the peer under test by its channel or by dial, sends the first
  // message and compares the answer.
  void Run(const HandshakeCase& c, const std::function<std::unique_ptr<TestPeer>()>& dial) {
    // Held until the end of the function, so the prepared owner and member are still linked while
    // the new peer is being answered.
    Existing e = Prepare(c.setup);
    std::unique_ptr<TestPeer> peer;
    if (c.channel) {
      // Only the peer is kept. Whether a refused peer is cut off is checked from its own side
      // below, without the relay's signal.
      peer = std::move(Connect(*c.channel).peer);
    } else {
      peer = dial();
    }
    // A fatal failure leaves only this row's Run. The loop in the calling test goes on with the
    // next row.
    ASSERT_TRUE(peer->Send(c.first(e)));
    auto answer = peer->Expect(c.kind, c.code);
    ASSERT_TRUE(answer) << answer.error().Text();
    if (c.check) c.check(*answer, e);
    if (c.kind == "error") {
      EXPECT_TRUE(peer->ClosedWithin(2000ms)) << "a refused peer is cut off";
    }
  }
};

TEST_F(HandshakeTable, OverPipes) {
  for (const auto& c : HandshakeCases()) {
    SCOPED_TRACE(c.name);
    // Each row gets its own relay. The in-process rows share one fixed session ID, so on a common
    // relay the second of them would find the session already there.
    server_ = Open(Fast());
    Run(c, [&] { return std::move(Connect().peer); });
    EXPECT_TRUE(server_->Close());
  }
}

TEST_F(HandshakeTable, OverTLS) {
  // One relay serves all the rows. That works because sessions made here get fresh IDs, and the
  // rows with a fixed ID are skipped below.
  const std::string address = ServeTLS();
  for (const auto& c : HandshakeCases()) {
    if (c.channel) continue;
    SCOPED_TRACE(c.name);
    // Only the peer under test comes over TLS. The owner and member made by the setup are still
    // pipes into the same relay.
    Run(c, [&] { return DialTLS(address); });
  }
}

TEST_F(RelayTest, OwnerHearsOfMembers) {
  Existing eth = NewSession("ethernet");
  Link member = Connect();
  ASSERT_TRUE(member->Send(Join(eth.id)));
  auto joined = member->Expect("joined");
  ASSERT_TRUE(joined);
  auto report = eth.owner->Expect("members");
  ASSERT_TRUE(report) << report.error().Text();
  // NewSession has read the list that follows "created", so the next report on this link is the
  // one about the new member.
  EXPECT_EQ(report->MembersEvent, "joined");
  ASSERT_EQ(report->Members.size(), 1u);
  EXPECT_EQ(report->Members[0].IP, joined->IP);
  // A member that has joined but not yet sent "ready" is listed as "connecting".
  EXPECT_EQ(report->Members[0].Status, "connecting");
  EXPECT_EQ(report->Members[0].ID.size(), 26u);

  Existing j = NewSession("j2534");
  Link client = Connect();
  ASSERT_TRUE(client->Send(Join(j.id, "j2534")));
  ASSERT_TRUE(client->Expect("joined"));
  auto up = j.owner->Expect("j2534_peer_up");
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(up->PeerID.size(), 26u);
  // A J2534 owner gets no members reports.
  client->Close();
  auto down = j.owner->Expect("j2534_peer_down");
  ASSERT_TRUE(down) << down.error().Text();
  // The same ID in both messages is what lets an owner match a departure to the client it was told
  // about.
  EXPECT_EQ(down->PeerID, up->PeerID);
}

TEST_F(RelayTest, ResumeReplacesTheOldConnection) {
  // Neither old link is closed by this test, so their end signals can only come from the relay
  // replacing them.
  Existing e = NewSession("ethernet", true);
  Link again = Connect();
  ASSERT_TRUE(again->Send(ResumeA(e.id, e.token)));
  ASSERT_TRUE(again->Expect("resumed"));
  EXPECT_TRUE(EndsWithin(e.owner.ended, 2000ms)) << "the old owner connection is closed";
  auto snapshot = again->Expect("members");
  ASSERT_TRUE(snapshot);
  // The new link starts with the whole list, marked "snapshot", so an owner that missed changes
  // while away does not have to piece them together.
  EXPECT_EQ(snapshot->MembersEvent, "snapshot");

  Link member_again = Connect();
  ASSERT_TRUE(member_again->Send(ResumeB(e.id, e.member_token)));
  ASSERT_TRUE(member_again->Expect("resumed"));
  EXPECT_TRUE(EndsWithin(e.member.ended, 2000ms)) << "the old member connection is closed";
}

TEST_F(RelayTest, ResumeWhileTheOwnerIsAway) {
  // Ethernet: the member is told nothing about the owner.
  Existing eth = NewSession("ethernet", true);
  // The member goes first and is waited for, then the owner, so the resume below finds both sides
  // away but the session still in its window.
  eth.member->Close();
  ASSERT_TRUE(EndsWithin(eth.member.ended, 2000ms));
  SendOwnerAway(eth);
  Link member = Connect();
  ASSERT_TRUE(member->Send(ResumeB(eth.id, eth.member_token)));
  ASSERT_TRUE(member->Expect("resumed"));
  // This member has not sent "ready". One that has is told with peer_status when its owner goes
  // and returns, as EthernetRecovery shows.
  EXPECT_TRUE(member->QuietFor(300ms));

  // J2534: the client hears that the owner is away, then that it is back.
  Existing j = NewSession("j2534", true);
  j.member->Close();
  ASSERT_TRUE(EndsWithin(j.member.ended, 2000ms));
  SendOwnerAway(j);
  Link client = Connect();
  ASSERT_TRUE(client->Send(ResumeB(j.id, j.member_token, "j2534")));
  ASSERT_TRUE(client->Expect("resumed"));
  // Comes straight after "resumed", so a returning client learns the owner's state without having
  // to send a request first.
  ASSERT_TRUE(client->Expect("peer_status", "a_offline"));
  Link owner = Connect();
  ASSERT_TRUE(owner->Send(ResumeA(j.id, j.token, "j2534")));
  ASSERT_TRUE(owner->Expect("resumed"));
  ASSERT_TRUE(client->Expect("peer_status", "a_online"));
}

TEST_F(RelayTest, J2534OwnerReplacedWhileConnected) {
  // The members see the old owner go and the new one come.
  Existing j = NewSession("j2534", true);
  Link owner = Connect();
  ASSERT_TRUE(owner->Send(ResumeA(j.id, j.token, "j2534")));
  ASSERT_TRUE(owner->Expect("resumed"));
  // The two arrive in this order even though one owner link takes over from the other, so a client
  // can drop what it had open with the old one.
  ASSERT_TRUE(j.member->Expect("peer_status", "a_offline"));
  ASSERT_TRUE(j.member->Expect("peer_status", "a_online"));
}

TEST_F(RelayTest, RecoveryWindow) {
  // The window is 300 ms so that both expiries below happen within the 2000 ms each wait allows.
  server_ = Open(Fast(), 300ms);
  // A member that drops shows "offline", then leaves when its window ends.
  Existing e = NewSession("ethernet", true);
  ASSERT_TRUE(e.owner->Expect("members"));  // joined
  e.member->Close();
  auto offline = e.owner->Expect("members");
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->MembersEvent, "offline");
  ASSERT_EQ(offline->Members.size(), 1u);
  EXPECT_EQ(offline->Members[0].Status, "offline");
  auto left = e.owner->Expect("members", "", 2000ms);
  ASSERT_TRUE(left);
  // One drop gives two reports: "offline" with the member still listed, then "left" without it
  // once the window has passed.
  EXPECT_EQ(left->MembersEvent, "left");
  EXPECT_TRUE(left->Members.empty());

  // An owner that stays away past its window ends the session for its members.
  Existing j = NewSession("j2534", true);
  j.owner->Close();
  // The client first hears that the owner is away. The session ends only when the owner has not
  // come back within the window.
  ASSERT_TRUE(j.member->Expect("peer_status", "a_offline"));
  ASSERT_TRUE(j.member->Expect("stopped", "session_ended", 2000ms));
  EXPECT_TRUE(j.member->ClosedWithin(2000ms));
  Link late = Connect();
  ASSERT_TRUE(late->Send(ResumeA(j.id, j.token, "j2534")));
  // The token was right, but the session itself is gone. The answer is therefore invalid_session
  // and not invalid_resume.
  EXPECT_TRUE(late->Expect("error", "invalid_session"));
}

TEST_F(RelayTest, LeaveAndEnd) {
  Existing e = NewSession("ethernet", true);
  ASSERT_TRUE(e.owner->Expect("members"));  // joined
  // Misplaced: "leave" from the owner, "end" from a member; the links stay open.
  ASSERT_TRUE(e.owner->Send(Kind("leave")));
  EXPECT_TRUE(e.owner->Expect("error", "invalid_message"));
  ASSERT_TRUE(e.member->Send(Kind("end")));
  EXPECT_TRUE(e.member->Expect("error", "invalid_message"));

  ASSERT_TRUE(e.member->Send(Kind("leave")));
  auto stopped = e.member->Expect("stopped");
  ASSERT_TRUE(stopped);
  // An empty code tells a leave the member asked for from a session that was ended over its head,
  // which carries session_ended.
  EXPECT_TRUE(stopped->Code.empty());
  EXPECT_TRUE(e.member->ClosedWithin(2000ms));
  auto left = e.owner->Expect("members");
  ASSERT_TRUE(left);
  // A member that says "leave" is reported as "left" at once, without the "offline" step and the
  // window that follow a dropped link.
  EXPECT_EQ(left->MembersEvent, "left");

  Link member = Connect();
  ASSERT_TRUE(member->Send(Join(e.id)));
  ASSERT_TRUE(member->Expect("joined"));
  ASSERT_TRUE(e.owner->Send(Kind("end")));
  // The report about the second member's join is still ahead of this answer on the owner's link.
  EXPECT_TRUE(e.owner->Await("stopped", "session_ended"));
  EXPECT_TRUE(member->Expect("stopped", "session_ended"));
  EXPECT_TRUE(EndsWithin(e.owner.ended, 2000ms));
  EXPECT_TRUE(EndsWithin(member.ended, 2000ms));
}

TEST_F(RelayTest, KeepAlive) {
  Timings t = Fast();
  // Three different limits, so the times measured below tell which one applied: 300 ms for the
  // first message, 400 ms of silence, and 600 ms for a member that does not become ready.
  t.first_message = 300ms;
  t.inactive_limit = 600ms;
  t.idle_limit = 400ms;
  server_ = Open(t);

  // Nothing sent: cut off after the first-message limit, without a word.
  Link silent = Connect();
  const auto start = std::chrono::steady_clock::now();
  auto m = silent->Next(3000ms);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(core::ErrEOF())) << m.error().Text();
  // The clock starts after the link was attached, so the measured wait can fall a little short of
  // 300 ms. The bound of 250 ms leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  // An active owner is pinged, and stays while it sends something within every idle limit...
  Existing a = NewSession("ethernet");
  int pings = 0;
  const auto from = std::chrono::steady_clock::now();
  // Reads the owner's stream directly so that the pings can be counted one by one. Sending still
  // goes through the peer.
  protocol::Conn raw(a.owner->Stream());
  auto last_sent = from;
  // One second is more than twice the idle limit of 400 ms and also beyond the inactive limit of
  // 600 ms, so the owner must be living on its pongs.
  while (std::chrono::steady_clock::now() - from < 1000ms) {
    // The deadline moves with every read. A gap of 300 ms without a message, which here mostly
    // means without a ping, fails the test.
    a.owner->Stream()->SetReadDeadline(std::chrono::steady_clock::now() + 300ms);
    auto got = raw.Read();
    ASSERT_TRUE(got) << got.error().Text();
    if (got->Kind == "ping") ++pings;
    // Answers far less often than it is pinged, yet well inside the 400 ms limit, to show that one
    // message within each limit is enough.
    if (std::chrono::steady_clock::now() - last_sent > 150ms) {
      ASSERT_TRUE(a.owner->Send(Kind("pong")));
      last_sent = std::chrono::steady_clock::now();
    }
  }
  EXPECT_GE(pings, 5);
  // ...and is cut off once it falls silent.
  EXPECT_FALSE(EndsWithin(a.owner.ended, 100ms));
  EXPECT_TRUE(EndsWithin(a.owner.ended, 1500ms));

  // An Ethernet member that never becomes ready is cut off at the inactive limit, pings or not.
  Existing b = NewSession("ethernet", true);
  const auto joined_at = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - joined_at < 4000ms) {
    // The owner speaks in each round to stay alive itself. Otherwise its own idle limit would end
    // it, and the last check could not tell the two causes apart.
    if (!b.owner->Send(Kind("pong"))) break;
    // The member is plainly not idle. Only its missing "ready" can be the reason for the cut, and
    // the loop stops at the first exchange that fails.
    if (!b.member->Send(Kind("ping"))) break;
    if (!b.member->Expect("pong", "", 1000ms)) break;
    std::this_thread::sleep_for(20ms);
  }
  const auto lasted = std::chrono::steady_clock::now() - joined_at;
  EXPECT_TRUE(EndsWithin(b.member.ended, 1000ms));
  // Brackets the 600 ms limit: a little less because the clock starts after the join, and far more
  // at the top for a loaded machine.
  EXPECT_GE(lasted, 500ms);
  EXPECT_LT(lasted, 2500ms);
  EXPECT_FALSE(EndsWithin(b.owner.ended, 0ms)) << "the owner kept itself alive";
}

TEST_F(RelayTest, CloseStopsEveryone) {
  Existing e = NewSession("ethernet", true);
  Link second = Connect();
  ASSERT_TRUE(second->Send(Join(e.id)));
  ASSERT_TRUE(second->Expect("joined"));
  Link handshaking = Connect();  // never sends its first message

  ASSERT_TRUE(server_->Close());
  for (TestPeer* p : {e.owner.peer.get(), e.member.peer.get(), second.peer.get()}) {
    // Peers past their handshake are told why they are being cut off. For the one still in its
    // handshake below, only the closing is checked.
    EXPECT_TRUE(p->Await("stopped", "server_stopping"));
    EXPECT_TRUE(p->ClosedWithin(1000ms));
  }
  EXPECT_TRUE(handshaking->ClosedWithin(1000ms));
  // Close returned after every peer had ended.
  for (const EndSignal& s : {e.owner.ended, e.member.ended, second.ended, handshaking.ended}) {
    // Asks without waiting: Close returns only after the peers have ended, so the signals must
    // have fired by now.
    EXPECT_TRUE(EndsWithin(s, 0ms));
  }
  // Closing twice has to succeed; TearDown closes this same relay once more.
  EXPECT_TRUE(server_->Close());

  // A stopping relay refuses new streams and closes them.
  auto [ours, theirs] = net::Pipe();
  auto refused = server_->Attach(theirs);
  ASSERT_FALSE(refused);
  // The refusal is recognisable as a closed relay, so a caller can tell it from a fault in the
  // stream.
  EXPECT_TRUE(refused.error().Is(core::ErrClosed()));
  uint8_t byte;
  // The read fails because the relay closed the end it was handed. A stream merely left alone
  // would keep this read waiting.
  EXPECT_FALSE(ours->Read({&byte, 1}));
  // Serve after Close closes the listener it is given.
  auto tcp = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(tcp);
  // Runs on the test's own thread: on a closed relay Serve returns at once and with success, so
  // there is nothing to join.
  EXPECT_TRUE(server_->Serve(*tcp));
  EXPECT_FALSE((*tcp)->Accept());
}

TEST_F(RelayTest, ServeTwice) {
  const std::string address = ServeTLS();
  auto peer = DialTLS(address);
  ASSERT_TRUE(peer->Send(Create()));
  // Needed for the order. Without it the second Serve could be the first to start, and it would
  // then block this test instead of failing.
  ASSERT_TRUE(peer->Expect("created"));  // the first Serve runs
  auto tcp = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(tcp);
  auto second = server_->Serve(*tcp);
  ASSERT_FALSE(second);
  // The refused call must leave the running one alone, which the second client below confirms.
  EXPECT_EQ(second.error().Text(), "relay already serving");
  // The first goes on serving; Close ends it (TearDown joins it).
  auto another = DialTLS(address);
  ASSERT_TRUE(another->Send(Create()));
  EXPECT_TRUE(another->Expect("created"));
}

TEST_F(RelayTest, CapsOnConnectionsFromAListener) {
  Timings t = Fast();
  // Two connections may be in their handshake at once and three may exist in all, small enough
  // that a handful of dials meets both caps.
  t.max_handshaking = 2;
  t.max_peers = 3;
  // Keeps the owner, which says little, from being cut for silence while the other connections run
  // into their limits.
  t.idle_limit = 10s;
  server_ = Open(t);
  auto tcp = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(tcp);
  serving_ = std::thread([s = server_, l = *tcp] { EXPECT_TRUE(s->Serve(l)); });
  const std::string address = (*tcp)->Address().address;
  // Plain TCP, without TLS. The connect itself succeeds even for a connection over the cap,
  // because the system completes it, so a refusal shows as a close soon after.
  auto dial = [&] {
    auto conn = net::DialTCP(core::Context::Background(), address);
    EXPECT_TRUE(conn) << conn.error().Text();
    return std::make_unique<TestPeer>(*conn);
  };
  const auto start = std::chrono::steady_clock::now();
  auto first = dial(), second = dial();
  // A third before its handshake is one too many: closed at once.
  EXPECT_TRUE(dial()->ClosedWithin(500ms));
  EXPECT_TRUE(first->QuietFor(100ms)) << "the held ones stay";
  // A finished handshake frees its place, but not a place among all connections.
  ASSERT_TRUE(first->Send(Create()));
  ASSERT_TRUE(first->Expect("created"));
  // Fits only because the first has finished its handshake: the second and third are now the two
  // in a handshake, and the owner makes three in all.
  auto third = dial();
  EXPECT_TRUE(dial()->ClosedWithin(500ms)) << "over the cap on all connections";
  EXPECT_TRUE(third->QuietFor(100ms));
  // The silent ones go at the first-message limit, without a word; the owner stays.
  EXPECT_TRUE(second->ClosedWithin(2000ms));
  // The clock started before the dials, so the time measured here can only be longer than the
  // silent connection's own wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_TRUE(third->ClosedWithin(2000ms));
  ASSERT_TRUE(first->Send(Kind("ping")));
  EXPECT_TRUE(first->Await("pong"));
  // Their places are free again.
  auto later = dial();
  // Works only if the ended connections were taken off the count; with the owner and two leftovers
  // still counted, this one would be over the cap of three.
  ASSERT_TRUE(later->Send(Create()));
  EXPECT_TRUE(later->Expect("created"));
}

// A listener whose Accept gives, in turn, what it was told to.
class ScriptedListener final : public net::Listener {
 public:
  explicit ScriptedListener(std::vector<core::Error> errors) : errors_(std::move(errors)) {}
  // Gives the listed errors one per call and then "listener broke" from there on. It never hands
  // out a connection, so Serve meets nothing but errors.
  core::Result<net::ConnPtr> Accept() override {
    std::lock_guard lock(mu_);
    // Counted before the outcome is chosen, so calls made after the listener was closed count as
    // well.
    ++calls_;
    // Checked before the script, so that closing wins even when listed errors are left.
    if (closed_) return core::Fail(core::ErrClosed());
    if (next_ < errors_.size()) return core::Fail(errors_[next_++]);
    return core::Fail(core::Error::New("listener broke"));
  }
  core::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return core::Ok();
  }
  net::Addr Address() const override { return {"tcp", "scripted"}; }
  // Takes the lock because a test polls this while Serve calls Accept on another thread.
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<core::Error> errors_;
  size_t next_ = 0;
  int calls_ = 0;
  bool closed_ = false;
};

TEST_F(RelayTest, ServeWaitsOutShortagesAndEndsOnAFailedListener) {
  Timings t = Fast();
  // Pauses start at 5 ms, grow to 20 ms and stay there, which keeps eight of them short enough for
  // a test.
  t.accept_retry_first = 5ms;
  t.accept_retry_last = 20ms;
  server_ = Open(t);
  // TemporaryError marks an error as one to wait out. The plain error after the script has no such
  // mark, and it ends Serve.
  const core::Error shortage =
      net::TemporaryError("accept tcp: too many open files", core::Error::New("emfile"));
  auto listener = std::make_shared<ScriptedListener>(std::vector<core::Error>(8, shortage));
  const auto start = std::chrono::steady_clock::now();
  // Called directly and not on a thread, since the broken listener makes Serve return by itself.
  auto served = server_->Serve(listener);
  // Eight pauses: 5, 10, then 20 ms each.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms + 10ms + 6 * 20ms);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().Text(), "listener broke");
  // Eight shortages and the one call that broke: each pause is followed by exactly one new try.
  EXPECT_EQ(listener->Calls(), 9);

  // Close cuts a pause short.
  Timings slow = Fast();
  // Set to an hour so that Close has a long pause to cut short.
  slow.accept_retry_first = 1h;
  server_ = Open(slow);
  auto stuck = std::make_shared<ScriptedListener>(std::vector<core::Error>(1, shortage));
  // Serve must report success here, although the only thing its listener gave was an error,
  // because it was the relay's closing that ended it.
  serving_ = std::thread([s = server_, stuck] { EXPECT_TRUE(s->Serve(stuck)); });
  while (stuck->Calls() == 0) std::this_thread::sleep_for(1ms);
  // The loop above has seen the first Accept call, so Serve has already met its shortage or is
  // just about to when Close comes.
  EXPECT_TRUE(server_->Close());
  serving_.join();
}

// The relay logs where it listens and, once for every connection, why it ended: a reason word and
// the error or code behind it, never a session ID or a token.
TEST_F(RelayTest, LogsWhereItListensAndWhyEachConnectionEnded) {
  // Held by shared pointers that the sink copies, so a line logged late still has somewhere to go
  // whatever order things are destroyed in.
  auto lines = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  core::LoggerOptions options;
  options.sink = [lines, mu](std::string_view line) {
    // The relay logs from several threads, and the vector has no protection of its own.
    std::lock_guard lock(*mu);
    lines->emplace_back(line);
  };
  // At debug level so that the records of connections refused in their handshake reach the sink
  // too.
  options.level = std::make_shared<core::LevelVar>(core::Level::kDebug);
  Timings t = Fast();
  t.idle_limit = 10s;  // only the write deadline cuts the owner that stops reading
  auto made =
      Server::New(10s, std::make_shared<const core::Logger>(options), "", nullptr, false, t);
  ASSERT_TRUE(made);
  // Assigned before ServeTLS and Connect, which both take whatever server_ holds when they are
  // called.
  server_ = *made;
  const std::string address = ServeTLS();
  auto owner = DialTLS(address);
  ASSERT_TRUE(owner->Send(Create()));
  auto created = owner->Expect("created");
  ASSERT_TRUE(created);
  auto refused = DialTLS(address);
  // A real session ID with a wrong token, so the session is found and the refusal is about the
  // resume. The ID must still not show up in the log.
  ASSERT_TRUE(refused->Send(ResumeA(created->SessionID, "wrong")));
  ASSERT_TRUE(refused->Expect("error", "invalid_resume"));

  Link member = Connect();
  ASSERT_TRUE(member->Send(Join(created->SessionID)));
  auto joined = member->Expect("joined");
  ASSERT_TRUE(joined);
  // A plain close by the member, which the relay sees as EOF on its read.
  member->Close();
  Link silent = Connect();
  // Unbuffered, so the relay's next write to this owner waits for a reader that does not come and
  // runs into the write deadline.
  auto [ours, theirs] = net::Pipe();
  auto stalled = server_->Attach(theirs);
  ASSERT_TRUE(stalled);
  protocol::Conn stalled_owner(ours);
  ASSERT_TRUE(stalled_owner.Write(Create()));
  ASSERT_TRUE(stalled_owner.Read());  // created; nothing more is read
  // These three must end for their own reasons before the relay is closed; otherwise they would be
  // logged as stopped along with the first owner.
  for (const EndSignal* ended : {&member.ended, &silent.ended, &*stalled}) {
    EXPECT_TRUE(EndsWithin(*ended, testtime::Slack(3000ms)));
  }
  ASSERT_TRUE(server_->Close());
  // Joined before the lines are read, so that nothing the serving thread logs can come after the
  // checks.
  serving_.join();

  std::lock_guard lock(*mu);
  ASSERT_FALSE(lines->empty());
  EXPECT_NE(lines->front().find("\"msg\":\"listening on " + address + "\""), std::string::npos)
      << lines->front();
  const std::string ended_msg = fmt::format("\"msg\":\"{}\"", kLogPeerEnded);
  std::vector<std::string> ends;
  for (const auto& line : *lines) {
    // Gathers the records of ended connections; the search for secrets below covers every line,
    // whatever it is about.
    if (line.find(ended_msg) != std::string::npos) ends.push_back(line);
    for (const std::string& secret :
         {created->SessionID, created->ResumeToken, joined->ResumeToken}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  // The TLS owner, the refused resume, the member that closed, the silent link and the stalled
  // owner make five.
  EXPECT_EQ(ends.size(), 5u) << "one record for each connection";
  // Connections that never got past their handshake are outside input, at debug: a crowd of
  // them must not flood the log.
  struct Want {
    std::string_view reason, detail, role, level;
  };
  // One row for each of the five. The role is empty where the connection ended before the relay
  // knew whether it had an owner or a member.
  for (const Want& want : {Want{kEndStopped, kCodeServerStopping, "owner", "info"},
                           Want{kEndRefused, kCodeInvalidResume, "", "debug"},
                           Want{kEndReadFailed, "EOF", "member", "info"},
                           Want{kEndNoFirstMessage, "i/o timeout", "", "debug"},
                           Want{kEndWriteFailed, "i/o timeout", "owner", "info"}}) {
    const std::string reason = fmt::format("\"reason\":\"{}\"", want.reason);
    const std::string role = fmt::format("\"role\":\"{}\"", want.role);
    const std::string level = fmt::format("\"level\":\"{}\"", want.level);
    // All four parts must stand in the same record. Finding them spread over several lines would
    // prove nothing about one connection.
    const bool found = std::any_of(ends.begin(), ends.end(), [&](const std::string& line) {
      return line.find(reason) != std::string::npos &&
             line.find(want.detail) != std::string::npos && line.find(role) != std::string::npos &&
             line.find(level) != std::string::npos;
    });
    EXPECT_TRUE(found) << want.reason << " " << want.detail << " in\n"
                       << fmt::format("{}", fmt::join(ends, ""));
  }
}

TEST_F(RelayTest, SlowReaderIsCutOffAlone) {
  // Long write and idle limits: only the queue can cut the slow reader off quickly.
  Timings t = Fast();
  // At 5 s and above these limits lie beyond the 4 s bound checked below, which leaves the full
  // queue as the quick way to be cut off.
  t.write = 5s;
  t.terminal_write = 5s;
  t.idle_limit = 10s;
  server_ = Open(t);
  Existing healthy = NewSession("ethernet");

  // An owner on an unbuffered pipe that sends pings and never reads its pongs.
  auto [ours, theirs] = net::Pipe();
  auto ended = server_->Attach(theirs);
  ASSERT_TRUE(ended);
  protocol::Conn slow(ours);
  ASSERT_TRUE(slow.Write(Create()));
  std::atomic<bool> stop{false};
  // Runs on a thread of its own because a write to an unbuffered pipe waits until the relay reads
  // it. It stops at the first failed write, which is how it notices the cut.
  std::thread flood([&] {
    for (int i = 0; i < 10000 && !stop; ++i) {
      if (!slow.Write(Kind("ping"))) break;
    }
  });

  // Meanwhile the other session's round trips stay quick.
  const auto start = std::chrono::steady_clock::now();
  bool cut = false;
  for (int i = 0; i < 200 && !cut; ++i) {
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(healthy.owner->Send(Kind("ping")));
    ASSERT_TRUE(healthy.owner->Expect("pong", "", testtime::Slack(1000ms)));
    // The point of the test: a session that shares the relay with a stuck peer must not feel it.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, testtime::Slack(500ms));
    // Waiting up to 10 ms for the signal also paces the loop, so 200 rounds give the relay some
    // two seconds to act.
    cut = EndsWithin(*ended, 10ms);
  }
  EXPECT_TRUE(cut || EndsWithin(*ended, 2000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "cut off by its queue, not a deadline";
  // Tells the flood to stop in case its writes still succeed, so that the join cannot wait for all
  // 10000 of them.
  stop = true;
  flood.join();
  ASSERT_TRUE(healthy.owner->Send(Kind("ping")));
  EXPECT_TRUE(healthy.owner->Expect("pong"));
}

// A crowd of members that come and go at once while the owner is busy: every change is reported
// to the owner, but each report is a whole list that the next one supersedes, so the owner is
// not cut off for the reports it has not read yet, and once it reads it learns the last state.
TEST_F(RelayTest, AnOwnerBehindOnReportsIsNotCutOff) {
  Timings t = Fast();
  t.write = 10s;  // only the queue could cut the owner off
  t.terminal_write = 5s;
  t.idle_limit = 10s;
  t.inactive_limit = 10s;
  // Pings would take places in the same queue and could fill it, so they are put off beyond the
  // length of the test.
  t.ping = 10s;
  server_ = Open(t);
  // The owner on an unbuffered pipe: nothing reaches it while it does not read.
  auto [ours, theirs] = net::Pipe();
  auto ended = server_->Attach(theirs);
  ASSERT_TRUE(ended);
  TestPeer owner(ours);
  ASSERT_TRUE(owner.Send(Create()));
  auto created = owner.Expect("created");
  ASSERT_TRUE(created);
  // The last thing the owner reads for now. Whatever the crowd causes piles up from here until the
  // loop at the end.
  ASSERT_TRUE(owner.Expect("members"));

  // More reports than the owner's queue holds, joining and then leaving together.
  constexpr size_t kCrowd = 128;  // twice the 64 places of a peer's queue
  std::vector<Link> crowd;
  for (size_t i = 0; i < kCrowd; ++i) {
    crowd.push_back(Connect());
    ASSERT_TRUE(crowd.back()->Send(Join(created->SessionID)));
    // Waiting for each join in turn makes sure that every member is really in the session before
    // any of them leaves.
    ASSERT_TRUE(crowd.back()->Expect("joined")) << i;
  }
  for (Link& member : crowd) ASSERT_TRUE(member->Send(Kind("leave")));
  // Once all the links have ended, the relay has dealt with every departure, so the state the
  // owner should learn is settled.
  for (Link& member : crowd) ASSERT_TRUE(EndsWithin(member.ended, testtime::Slack(2000ms)));
  EXPECT_FALSE(EndsWithin(*ended, 100ms)) << "the owner was cut off";

  // The reports it gets end with the empty list, the departures' event.
  std::optional<protocol::Message> last;
  // At most 512 messages, twice the 256 changes, so a relay that did not send the final list would
  // fail the test and not hang it.
  for (int i = 0; i < 4 * static_cast<int>(kCrowd); ++i) {
    auto next = owner.Next(testtime::Slack(2000ms));
    ASSERT_TRUE(next) << next.error().Text();
    if (next->Kind != protocol::kKindMembers) continue;
    last = *next;
    // An empty list can only be the end: the one sent before anybody joined was read above, and a
    // list with the crowd still in it is not empty.
    if (next->Members.empty()) break;
  }
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->Members.empty());
  EXPECT_EQ(last->MembersEvent, protocol::kMembersLeft);
  ASSERT_TRUE(owner.Send(Kind("ping")));
  EXPECT_TRUE(owner.Await("pong"));
}

TEST_F(RelayTest, J2534RequestsWaitForAStalledOwnerInOrder) {
  // A reading task writes what it routes itself where the stream takes it without waiting. The
  // owner here is a TLS link over a socket pair with a small buffer, so that its stream fills at
  // once when it stops reading: that must hold up neither the client's reading task (its pings
  // are still answered at once) nor lose or reorder a request once the owner reads again.
  Timings t = Fast();
  t.write = 5s;
  t.terminal_write = 5s;
  t.idle_limit = 10s;
  t.inactive_limit = 10s;
  server_ = Open(t);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int small = 8192;
  // Set on the relay's end, where it limits how much can be written to an owner that is not
  // reading.
  ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  auto relay_end = net::AdoptStreamSocket(fds[0], "unix");
  auto our_end = net::AdoptStreamSocket(fds[1], "unix");
  ASSERT_TRUE(relay_end && our_end);
  auto relay_tls = net::TLSConn::Server(*relay_end, testing::TestTLS().server);
  auto our_tls = net::TLSConn::Client(*our_end, testing::TestTLS().client);
  ASSERT_TRUE(relay_tls && our_tls);
  // The end signal is not kept. That the link survives is shown by the ping at the end.
  ASSERT_TRUE(server_->Attach(*relay_tls));
  TestPeer owner(*our_tls);
  Message create = Create("j2534");
  create.J2534Registry = ValidProfile();
  ASSERT_TRUE(owner.Send(create));
  auto created = owner.Expect("created");
  ASSERT_TRUE(created) << created.error().Text();
  Link client = Connect();
  ASSERT_TRUE(client->Send(Join(created->SessionID, "j2534")));
  ASSERT_TRUE(client->Expect("joined"));
  ASSERT_TRUE(owner.Expect("j2534_peer_up"));

  // Far more than the owner's stream holds, fewer than its queue.
  constexpr uint64_t kRequests = 40;
  std::vector<uint8_t> payload(16 * 1024);
  for (uint64_t id = 1; id <= kRequests; ++id) {
    Message m = Kind("j2534_request");
    m.RequestID = id;
    m.Opcode = 9;
    // Fills each payload with a run that depends on its ID, so mixed-up or shortened data is
    // noticed. For ID 3 the first byte is 3 and the last is (3 + 16383) mod 256 = 2.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(id + i);
    m.Payload = payload;
    ASSERT_TRUE(client->Send(m));
  }
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->Send(Kind("ping")));
  // The owner has read none of the requests yet. An answer now shows that the client's reading
  // task is not stuck writing to the owner.
  ASSERT_TRUE(client->Await("pong", "", testtime::Slack(1000ms)));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, testtime::Slack(500ms));

  for (uint64_t id = 1; id <= kRequests; ++id) {
    auto request = owner.Await("j2534_request", "", 3000ms);
    ASSERT_TRUE(request) << "request " << id << ": " << request.error().Text();
    // IDs must come as 1, 2, 3 and so on to 40. A lost request or an overtaken one would break the
    // sequence at once.
    ASSERT_EQ(request->RequestID, id);
    ASSERT_EQ(request->Payload.size(), payload.size());
    EXPECT_EQ(request->Payload[0], static_cast<uint8_t>(id));
    EXPECT_EQ(request->Payload.back(), static_cast<uint8_t>(id + payload.size() - 1));
  }
  // Both links are still there.
  ASSERT_TRUE(owner.Send(Kind("ping")));
  EXPECT_TRUE(owner.Await("pong"));
  ASSERT_TRUE(client->Send(Kind("ping")));
  EXPECT_TRUE(client->Await("pong"));
}

TEST_F(RelayTest, PeerThatStopsReadingMeetsTheWriteDeadline) {
  // An active owner that neither reads nor writes: the next ping cannot be written.
  Timings t = Fast();
  // Ten seconds without a message would be tolerated, so an end within 2 s has to come from the
  // write deadline.
  t.idle_limit = 10s;
  server_ = Open(t);
  auto [ours, theirs] = net::Pipe();
  auto ended = server_->Attach(theirs);
  ASSERT_TRUE(ended);
  // The test keeps this end open and simply stops using it. To the relay this looks like a reader
  // that hangs, not one that has closed.
  protocol::Conn owner(ours);
  ASSERT_TRUE(owner.Write(Create()));
  ASSERT_TRUE(owner.Read());  // created; the snapshot and pings are never read
  EXPECT_TRUE(EndsWithin(*ended, 2000ms));
}

TEST_F(RelayTest, AttachLocalChecks) {
  struct Case {
    std::string name;
    LocalChannel channel;
    std::string error;
  };
  // The rows break one rule each: the resource, the address of an Ethernet member or the session
  // ID. The last two show who needs no address.
  const std::vector<Case> cases = {
      {"resource network", {"s-1", "network", true, ""}, "invalid resource"},
      {"ethernet member without address",
       {"s-1", "ethernet", false, ""},
       "invalid Ethernet assignment"},
      {"ethernet member with an IPv6 address",
       {"s-1", "ethernet", false, "fd00::1/64"},
       "invalid Ethernet assignment"},
      {"ethernet member with a bad prefix",
       {"s-1", "ethernet", false, "10.0.0.1/33"},
       "invalid Ethernet assignment"},
      {"empty session", {"", "j2534", true, ""}, "invalid local session"},
      {"j2534 member without address", {"s-1", "j2534", false, ""}, ""},
      {"ethernet provider without address", {"s-1", "ethernet", true, ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pipe for every row, so the state of a stream after one refusal cannot colour the next.
    auto [ours, theirs] = net::Pipe();
    auto r = server_->AttachLocal(theirs, c.channel);
    if (c.error.empty()) {
      // Accepted although no session "s-1" exists: attaching judges the channel alone, and the
      // session matters only with the first message.
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      // The stream is left as it was.
      ours->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
      uint8_t byte;
      auto read = ours->Read({&byte, 1});
      ASSERT_FALSE(read);
      // A timeout means the other end is still open and silent. Had the relay closed the stream it
      // refused, the read would have failed with something else.
      EXPECT_TRUE(core::IsTimeout(read.error())) << read.error().Text();
    }
  }

  auto hook = [](const core::Context&, const Authorization&) { return core::Ok(); };
  auto managed = Server::New(1s, nullptr, "relay.example:443", hook, false, Fast());
  ASSERT_TRUE(managed);
  auto [ours, theirs] = net::Pipe();
  // The channel is well formed. It is the managed relay that takes no in-process peers.
  auto r = (*managed)->AttachLocal(theirs, {"s-1", "j2534", true, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid local session");
}

// An Ethernet session with an in-process provider and two in-process members, ready at
// 169.254.100.100/16 and 169.254.100.101/16: a share's switchboard.
// The owner's link: a byte pipe, or a message pipe (param true), as the sharing side has.
class ShareTest : public RelayTest, public ::testing::WithParamInterface<bool> {
 protected:
  static constexpr std::string_view kSession = "share-session-0001";
  // All the test addresses begin with 02, which marks them as locally administered unicast
  // addresses.
  static constexpr testing::MAC kOwnerMAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  // Must agree with the text form that SetUp gives to JoinLocal, because the relay compares the
  // source of a member's frame with what its "ready" announced.
  static constexpr testing::MAC kMACA = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0a};
  static constexpr testing::MAC kMACB = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};

  // Brings up the owner, then a and b. Every report these steps cause is read on the way, so a
  // test starts with nothing waiting on the owner's link.
  void SetUp() override {
    RelayTest::SetUp();
    // The provider's link is the one that varies with the parameter; a and b use byte pipes in
    // both runs.
    owner_ =
        Connect(LocalChannel{std::string(kSession), "ethernet", true, ""}, nullptr, GetParam());
    Message create = Create();
    create.SessionID = kSession;
    create.IP = "169.254.100.1";
    ASSERT_TRUE(owner_->Send(create));
    auto created = owner_->Expect("created");
    ASSERT_TRUE(created) << created.error().Text();
    EXPECT_EQ(created->SessionID, kSession);
    ASSERT_TRUE(owner_->Expect("members"));
    a_ = JoinLocal("169.254.100.100/16", "02:00:00:00:00:0a");
    b_ = JoinLocal("169.254.100.101/16", "02:00:00:00:00:0b");
  }

  // Takes a member all the way to ready and reads the two reports this causes on the owner's link,
  // "joined" and "ready". It can be called only while the owner has nothing else unread.
  Link JoinLocal(const std::string& cidr, const std::string& mac,
                 std::shared_ptr<CountingWrites>* counted = nullptr, bool messages = false) {
    Link m =
        Connect(LocalChannel{std::string(kSession), "ethernet", false, cidr}, counted, messages);
    EXPECT_TRUE(m->Send(Join(kSession)));
    auto joined = m->Expect("joined");
    EXPECT_TRUE(joined) << joined.error().Text();
    EXPECT_TRUE(owner_->Expect("members"));  // joined
    Message ready = Kind("ready");
    ready.MAC = mac;
    EXPECT_TRUE(m->Send(ready));
    EXPECT_TRUE(m->Expect("ready_ack", "a_online"));
    auto report = owner_->Expect("members");
    EXPECT_TRUE(report);
    if (report) {
      EXPECT_EQ(report->MembersEvent, "ready");
    }
    return m;
  }

  // The next frame to peer, skipping other messages.
  static core::Result<Message> NextFrame(TestPeer& peer) {
    // Stops at a frame or at the first error, which goes back to the caller; a link that stays
    // quiet ends in such an error.
    for (;;) {
      auto m = peer.Next();
      if (!m || m->Kind == "frame") return m;
    }
  }

  // Frames that reached peer up to the marker (a frame whose last byte is kMarker), by their
  // last byte.
  static constexpr uint8_t kMarker = 0xEE;
  // Shows that a frame was not delivered without waiting for a timeout: frames of one sender keep
  // their order, so once the marker is here, anything sent before it has either come or been
  // dropped.
  static std::vector<uint8_t> UpToMarker(TestPeer& peer) {
    std::vector<uint8_t> got;
    for (;;) {
      auto m = NextFrame(peer);
      EXPECT_TRUE(m) << m.error().Text();
      // An error ends the collection as the marker does, after being reported by the line above.
      if (!m || m->Frame.Span().back() == kMarker) return got;
      got.push_back(m->Frame.Span().back());
    }
  }

  Link owner_, a_, b_;
};

TEST_P(ShareTest, FramesFromTheProvider) {
  using testing::FrameBuilder;
  using testing::IPv4;
  const uint32_t ip_a = IPv4(169, 254, 100, 100), ip_b = IPv4(169, 254, 100, 101);
  const testing::MAC mdns = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
  // Source address filled in as the owner's. The last case builds its frame by hand because its
  // source has to be wrong.
  auto from_owner = [&](const testing::MAC& dst) { return FrameBuilder(dst, kOwnerMAC); };
  struct Case {
    std::string name;
    FrameBuilder frame;
    bool to_a, to_b;
  };
  // Broadcast and multicast frames go to both members unless the IPv4 destination names one of
  // them. For unicast both the MAC and the address have to fit. Frames that cannot be read, or
  // that carry a member's MAC as source, reach nobody.
  const std::vector<Case> cases = {
      {"ARP broadcast", from_owner(testing::kBroadcastMAC).Type(testing::kTypeARP).PadTo(59), true,
       true},
      {"subnet broadcast",
       from_owner(testing::kBroadcastMAC)
           .Type(testing::kTypeIPv4)
           .IPv4Packet(IPv4(169, 254, 255, 255)),
       true, true},
      {"broadcast MAC to b's address",
       from_owner(testing::kBroadcastMAC).Type(testing::kTypeIPv4).IPv4Packet(ip_b), false, true},
      {"mDNS", from_owner(mdns).Type(testing::kTypeIPv4).IPv4Packet(IPv4(224, 0, 0, 251)), true,
       true},
      {"unicast to b's MAC with a's address",
       from_owner(kMACB).Type(testing::kTypeIPv4).IPv4Packet(ip_a), false, false},
      {"unicast to a", from_owner(kMACA).Type(testing::kTypeIPv4).IPv4Packet(ip_a), true, false},
      {"two VLAN tags to b",
       from_owner(testing::kBroadcastMAC)
           .Tag(testing::kTypeQinQ)
           .Tag(testing::kTypeVLAN)
           .Type(testing::kTypeIPv4)
           .IPv4Packet(ip_b),
       false, true},
      {"VLAN tag cut short", from_owner(testing::kBroadcastMAC).Type(testing::kTypeVLAN).Bytes(2),
       false, false},
      {"destination 0.0.0.0",
       from_owner(testing::kBroadcastMAC).Type(testing::kTypeIPv4).IPv4Packet(0), false, false},
      {"a's source address", FrameBuilder(testing::kBroadcastMAC, kMACA).Type(testing::kTypeARP),
       false, false},
  };
  // An ARP broadcast, which the first case shows to reach both members. 59 bytes and the marker
  // byte make 60.
  const auto marker =
      from_owner(testing::kBroadcastMAC).Type(testing::kTypeARP).PadTo(59).Bytes(1, kMarker);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Copied because adding the tag changes the builder, and the table is const.
    FrameBuilder frame = c.frame;
    ASSERT_TRUE(owner_->Send(frame.Bytes(1, static_cast<uint8_t>(i)).Message()));
    ASSERT_TRUE(owner_->Send(marker.Message()));
    // The tag is the case number, so case 3 sent to b alone must give an empty list at a and {3}
    // at b. A late frame from an earlier case would show up with its own number.
    EXPECT_EQ(UpToMarker(*a_.peer),
              c.to_a ? std::vector<uint8_t>{uint8_t(i)} : std::vector<uint8_t>{});
    EXPECT_EQ(UpToMarker(*b_.peer),
              c.to_b ? std::vector<uint8_t>{uint8_t(i)} : std::vector<uint8_t>{});
  }
}

// Frames that reach the relay together leave for a destination together: one write carries the
// burst, whichever side sent it.
TEST_P(ShareTest, ABurstLeavesInOneWritePerDestination) {
  using testing::FrameBuilder;
  constexpr testing::MAC kMACC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0c};
  std::shared_ptr<CountingWrites> to_c;
  // A third member whose link is counted. a and b are not used here, since the burst is addressed
  // to c alone.
  Link c = JoinLocal("169.254.100.102/16", "02:00:00:00:00:0c", &to_c);
  constexpr size_t kBurst = 8;
  std::vector<protocol::FrameBuffer> burst;
  for (size_t i = 0; i < kBurst; ++i) {
    // Each frame is 60 bytes long and ends in its position, which shows the order on arrival.
    burst.push_back(FrameBuilder(kMACC, kOwnerMAC)
                        .Type(testing::kTypeARP)
                        .PadTo(59)
                        .Bytes(1, static_cast<uint8_t>(i))
                        .Message()
                        .Frame);
  }
  // The answers to c's join and ready have been counted already, so only the difference from here
  // on says anything about the burst.
  const int before = to_c->Writes();
  protocol::Conn owner_wire(owner_->Stream());
  ASSERT_TRUE(owner_wire.WriteFrames(burst));  // one write of the owner's stream
  for (size_t i = 0; i < kBurst; ++i) {
    auto m = NextFrame(*c.peer);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->Frame.Span().back(), i);
  }
  // Read after the eighth frame has arrived. The counter goes up before the bytes are passed on,
  // so the write that brought them is in it.
  EXPECT_EQ(to_c->Writes() - before, 1);
}

// Destinations that fall behind (their streams full, their writing tasks waiting in a write)
// still get every frame, in the order sent: a byte stream, and an in-process link, which takes
// the frames that wait together in one write.
TEST_P(ShareTest, FramesKeepTheirOrderPastDestinationsThatFellBehind) {
  using testing::FrameBuilder;
  Link c = JoinLocal("169.254.100.102/16", "02:00:00:00:00:0c", nullptr, /*messages=*/true);
  // More than a stream holds, less than it queues behind that.
  constexpr size_t kBursts = 6, kPerBurst = 10;
  for (size_t burst = 0; burst < kBursts; ++burst) {
    std::vector<protocol::FrameBuffer> frames;
    for (size_t i = 0; i < kPerBurst; ++i) {
      // Frame 3 of burst 2 is tagged 2 * 10 + 3 = 23, so the tags run from 0 to 59 over all the
      // bursts.
      frames.push_back(FrameBuilder(testing::kBroadcastMAC, kOwnerMAC)
                           .Type(testing::kTypeARP)
                           .PadTo(1400)
                           .Bytes(1, static_cast<uint8_t>(burst * kPerBurst + i))
                           .Message()
                           .Frame);
    }
    ASSERT_TRUE(protocol::Conn(owner_->Stream()).WriteFrames(frames));
    ASSERT_TRUE(owner_->Send(Kind("ping")));  // a control message between the bursts
  }
  // Reading begins only now, with everything sent. a has a byte pipe and c a message pipe, so both
  // ways of catching up are covered.
  for (TestPeer* to : {a_.peer.get(), c.peer.get()}) {
    for (size_t n = 0; n < kBursts * kPerBurst; ++n) {
      auto m = NextFrame(*to);
      ASSERT_TRUE(m) << m.error().Text();
      // The tag must equal the count so far, which catches a lost, a doubled and an overtaken
      // frame alike.
      EXPECT_EQ(m->Frame.Span().back(), n);
    }
  }
}

TEST_P(ShareTest, FramesFromMembers) {
  using testing::FrameBuilder;
  const auto to_owner = [](const testing::MAC& src, uint8_t tag) {
    return FrameBuilder(kOwnerMAC, src).Type(testing::kTypeARP).PadTo(59).Bytes(1, tag).Message();
  };
  ASSERT_TRUE(a_->Send(to_owner(kMACB, 1)));  // spoofed: b's address
  ASSERT_TRUE(a_->Send(to_owner(kMACA, 2)));
  ASSERT_TRUE(b_->Send(to_owner(kMACB, 3)));
  // A set, because frames from two different members may arrive in either order.
  std::set<uint8_t> got;
  // Two reads are enough to catch the spoofed frame: it was sent before a's good one on the same
  // link, so if it were passed on, the first two could not be 2 and 3.
  for (int i = 0; i < 2; ++i) {
    auto m = NextFrame(*owner_.peer);
    ASSERT_TRUE(m) << m.error().Text();
    got.insert(m->Frame.Span().back());
  }
  EXPECT_EQ(got, (std::set<uint8_t>{2, 3}));
  // The counts reach the owner with the next report: only passed-on frames count.
  auto report = owner_->Await("members", "", 2000ms);
  ASSERT_TRUE(report) << report.error().Text();
  EXPECT_EQ(report->MembersEvent, "traffic");
  ASSERT_EQ(report->Members.size(), 2u);
  EXPECT_EQ(report->Members[0].IP, "169.254.100.100");
  // 59 bytes of padding and one tag byte make 60. Had the spoofed frame been counted, a would
  // stand at 120.
  EXPECT_EQ(report->Members[0].Traffic->TxBytes, 60u);
  EXPECT_EQ(report->Members[1].Traffic->TxBytes, 60u);

  // A member whose frames come before its "ready" reaches nobody and counts nothing.
  Link c = Connect(LocalChannel{std::string(kSession), "ethernet", false, "10.0.0.7/24"});
  ASSERT_TRUE(c->Send(Join(kSession)));
  auto joined = c->Expect("joined");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->IP, "10.0.0.7");
  EXPECT_EQ(joined->Prefix, 24);
  const testing::MAC mac_c = {0x02, 0, 0, 0, 0, 0x0c};
  // Sent without a "ready" before it, so the relay knows no MAC for c and has nothing to accept
  // this source against.
  ASSERT_TRUE(c->Send(to_owner(mac_c, 4)));
  ASSERT_TRUE(a_->Send(to_owner(kMACA, kMarker)));
  auto next = NextFrame(*owner_.peer);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Frame.Span().back(), kMarker);
  ASSERT_TRUE(owner_->Send(Kind("ping")));  // the reports so far
  auto joined_report = owner_->Await("members", "", 2000ms);
  ASSERT_TRUE(joined_report);
  // Sorted by address: 10.0.0.7 first.
  ASSERT_EQ(joined_report->Members.size(), 3u);
  EXPECT_EQ(joined_report->Members[0].IP, "10.0.0.7");
  EXPECT_EQ(joined_report->Members[0].Status, "connecting");
  // The member is on the list, but the frame it sent too early has left its count at zero.
  EXPECT_EQ(joined_report->Members[0].Traffic->TxBytes, 0u);
}

TEST_P(ShareTest, TrafficReportAtMostOncePerPeriod) {
  using testing::FrameBuilder;
  // Frames flow for about eight report periods (100 ms each in these timings).
  const auto frame = FrameBuilder(kOwnerMAC, kMACA).Type(testing::kTypeARP).PadTo(60).Message();
  int reports = 0, frames = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 800ms) {
    ASSERT_TRUE(a_->Send(frame));
    // Reads until the frame just sent comes through, counting the reports met on the way. At most
    // one frame is under way at a time, so the queue plays no part.
    for (;;) {
      auto m = owner_->Next();
      ASSERT_TRUE(m) << m.error().Text();
      if (m->Kind == "members") {
        EXPECT_EQ(m->MembersEvent, "traffic");
        ++reports;
        continue;
      }
      ASSERT_EQ(m->Kind, "frame");
      ++frames;
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  // 800 ms hold about eight periods of 100 ms. The range of 2 to 10 allows for a slow machine and
  // for a report at either edge.
  EXPECT_GE(reports, 2);
  EXPECT_LE(reports, 10);
  EXPECT_GT(frames, 3 * reports) << "one report per period, not one per frame";
}

TEST_P(ShareTest, InProcessMembers) {
  // A second member with a taken address is refused; the relay stays as it was.
  Link twin = Connect(LocalChannel{std::string(kSession), "ethernet", false, "169.254.100.101/16"});
  ASSERT_TRUE(twin->Send(Join(kSession)));
  // The code is the same as for an exhausted pool: the one address this member may have is already
  // in use.
  EXPECT_TRUE(twin->Expect("error", "pool_exhausted"));
  // The provider's reserved host address is taken too.
  Link host = Connect(LocalChannel{std::string(kSession), "ethernet", false, "169.254.100.1/16"});
  ASSERT_TRUE(host->Send(Join(kSession)));
  // 169.254.100.1 lies outside the pool: only pool addresses are reserved for the host.
  EXPECT_TRUE(host->Expect("joined"));
  ASSERT_TRUE(owner_->Expect("members"));  // joined

  // A member whose attachment ends leaves at once, without a recovery window.
  b_->Close();
  auto left = owner_->Expect("members");
  ASSERT_TRUE(left) << left.error().Text();
  // Just "left": a member from a listener would first be shown as "offline" and keep its place
  // until the window ends.
  EXPECT_EQ(left->MembersEvent, "left");
  ASSERT_EQ(left->Members.size(), 2u);
  // The list is sorted by address, so the host that joined last comes before a.
  EXPECT_EQ(left->Members[0].IP, "169.254.100.1");
  EXPECT_EQ(left->Members[1].IP, "169.254.100.100");
  // Its address is free again.
  Link again =
      Connect(LocalChannel{std::string(kSession), "ethernet", false, "169.254.100.101/16"});
  ASSERT_TRUE(again->Send(Join(kSession)));
  // Without a window the address is released with the link, so the same one can be given out again
  // straight away.
  EXPECT_TRUE(again->Expect("joined"));
}

// Runs every ShareTest twice, once for each kind of owner link, with "bytes" or "messages" in the
// test's name.
INSTANTIATE_TEST_SUITE_P(OwnerLinks, ShareTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "messages" : "bytes"; });

TEST_F(RelayTest, ReadyTable) {
  Existing e = NewSession("ethernet", true);
  ASSERT_TRUE(e.owner->Expect("members"));  // joined
  Link other = Connect();
  ASSERT_TRUE(other->Send(Join(e.id)));
  ASSERT_TRUE(other->Expect("joined"));
  ASSERT_TRUE(e.owner->Expect("members"));  // joined
  Message taken = Kind("ready");
  // Held by the other member in lower case. The table asks for it with a capital F, so the
  // comparison must not depend on the case of the digits.
  taken.MAC = "02:00:00:00:00:0f";
  ASSERT_TRUE(other->Send(taken));
  ASSERT_TRUE(other->Expect("ready_ack", "a_online"));
  ASSERT_TRUE(e.owner->Expect("members"));  // ready

  struct Case {
    std::string name;
    std::string mac;
    bool accepted;
  };
  // The rows go to one member in turn and build on each other: the hyphen row fixes its address,
  // the same address in another spelling is accepted again, and a different one after that is
  // refused.
  const std::vector<Case> cases = {
      {"broadcast", "ff:ff:ff:ff:ff:ff", false},
      {"all zero", "00:00:00:00:00:00", false},
      {"another member's", "02:00:00:00:00:0F", false},
      {"missing", "", false},
      {"hyphens", "02-00-5E-10-20-30", true},
      {"the same with colons", "02:00:5e:10:20:30", true},
      {"a new one after an accepted one", "02:00:5e:10:20:31", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message ready = Kind("ready");
    ready.MAC = c.mac;
    ASSERT_TRUE(e.member->Send(ready));
    if (!c.accepted) {
      EXPECT_TRUE(e.member->Expect("error", "invalid_message"));
      // A refused "ready" leaves the link open and the member unchanged, so the next row can use
      // it.
      continue;
    }
    EXPECT_TRUE(e.member->Expect("ready_ack", "a_online"));
    // Each accepted "ready" gives a report, the repeated one too, and it has to be read here to
    // keep the owner's link in step.
    auto report = e.owner->Expect("members");
    ASSERT_TRUE(report) << report.error().Text();
    EXPECT_EQ(report->MembersEvent, "ready");
    bool found = false;
    for (const auto& m : report->Members) {
      // Both spellings must appear in this one form: 02-00-5E-10-20-30 is listed in lower case and
      // with colons.
      if (m.MAC == "02:00:5e:10:20:30") {
        found = true;
        EXPECT_EQ(m.Status, "online");
      }
    }
    EXPECT_TRUE(found);
  }
  // "ready" from the owner, and in a J2534 session, is misplaced.
  Message ready = Kind("ready");
  ready.MAC = "02:00:5e:10:20:40";
  // The address itself is valid and free, so the refusals below are about who sends it and in what
  // kind of session.
  ASSERT_TRUE(e.owner->Send(ready));
  EXPECT_TRUE(e.owner->Expect("error", "invalid_message"));
  Existing j = NewSession("j2534", true);
  ASSERT_TRUE(j.member->Send(ready));
  EXPECT_TRUE(j.member->Expect("error", "invalid_message"));
  // Frames in a J2534 session are ignored without a word.
  ASSERT_TRUE(j.member->Send(testing::FrameBuilder(testing::kBroadcastMAC, {2, 0, 0, 0, 0, 9})
                                 .Type(testing::kTypeARP)
                                 .PadTo(60)
                                 .Message()));
  ASSERT_TRUE(j.member->Send(Kind("ping")));
  // The ping was sent after the frame, so a complaint about the frame would have arrived before
  // this pong.
  EXPECT_TRUE(j.member->Expect("pong"));
}

TEST_F(RelayTest, EthernetRecovery) {
  Timings t = Fast();
  t.idle_limit = 5s;  // the links stay quiet for longer than the window
  // A window of 400 ms, shorter than the 600 ms of quiet watched for below, so a timer left
  // running would show itself.
  server_ = Open(t, 400ms);
  Existing e = NewSession("ethernet", true);
  ASSERT_TRUE(e.owner->Expect("members"));  // joined
  Message ready = Kind("ready");
  ready.MAC = "02:00:00:00:00:0a";
  ASSERT_TRUE(e.member->Send(ready));
  ASSERT_TRUE(e.member->Expect("ready_ack", "a_online"));
  ASSERT_TRUE(e.owner->Expect("members"));  // ready

  // The member drops and comes back within its window: "offline", then a snapshot on resume and
  // "resumed" on its next ready.
  e.member->Close();
  auto offline = e.owner->Expect("members");
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->MembersEvent, "offline");
  Link member = Connect();
  ASSERT_TRUE(member->Send(ResumeB(e.id, e.member_token)));
  auto resumed = member->Expect("resumed");
  ASSERT_TRUE(resumed);
  // The member's lease survives the drop, and it comes back under the address it was last listed
  // with.
  EXPECT_EQ(resumed->IP, offline->Members[0].IP);
  auto snapshot = e.owner->Expect("members");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->MembersEvent, "snapshot");
  // Being linked again is not enough: the member counts as "connecting" until it has repeated its
  // "ready".
  EXPECT_EQ(snapshot->Members[0].Status, "connecting");
  ASSERT_TRUE(member->Send(ready));
  ASSERT_TRUE(member->Expect("ready_ack", "a_online"));
  auto back = e.owner->Expect("members");
  ASSERT_TRUE(back);
  // The same message that gave "ready" the first time gives "resumed" now, so the owner can tell a
  // return from a newcomer.
  EXPECT_EQ(back->MembersEvent, "resumed");
  EXPECT_EQ(back->Members[0].Status, "online");
  // The window of the old connection has been stopped: nothing happens when it would have ended.
  EXPECT_TRUE(e.owner->QuietFor(600ms));

  // The owner drops and comes back within its window.
  SendOwnerAway(e);
  // This member has sent "ready", and so it hears of the owner's absence.
  ASSERT_TRUE(member->Expect("peer_status", "a_offline"));
  Link owner = Connect();
  ASSERT_TRUE(owner->Send(ResumeA(e.id, e.token)));
  ASSERT_TRUE(owner->Expect("resumed"));
  ASSERT_TRUE(member->Expect("peer_status", "a_online"));
  auto owner_snapshot = owner->Expect("members");
  ASSERT_TRUE(owner_snapshot);
  EXPECT_EQ(owner_snapshot->MembersEvent, "snapshot");
  EXPECT_EQ(owner_snapshot->Members.size(), 1u);
  EXPECT_TRUE(member->QuietFor(600ms)) << "the session outlives the old window";

  // ...and past it: the session ends for its members.
  owner->Close();
  ASSERT_TRUE(member->Expect("peer_status", "a_offline"));
  // The same drop as before, but with nobody resuming, so now the window runs out and takes the
  // session with it.
  ASSERT_TRUE(member->Expect("stopped", "session_ended", 2000ms));
  EXPECT_TRUE(member->ClosedWithin(2000ms));
}

// A J2534 session with an owner and two clients, and the peer IDs the owner learnt.
class J2534Routing : public RelayTest {
 protected:
  // The clients join one after the other, and the owner's announcement is read after each, which
  // is how each ID is matched to the right client.
  void SetUp() override {
    RelayTest::SetUp();
    session_ = NewSession("j2534");
    first_ = JoinClient(first_id_, first_token_);
    second_ = JoinClient(second_id_, second_token_);
  }

  // Writes the relay's ID for the client and its resume token into the caller's strings. The
  // client itself is not told its ID; only the owner's link reveals it.
  Link JoinClient(std::string& peer_id, std::string& token) {
    Link client = Connect();
    EXPECT_TRUE(client->Send(Join(session_.id, "j2534")));
    auto joined = client->Expect("joined");
    EXPECT_TRUE(joined) << joined.error().Text();
    if (joined) token = joined->ResumeToken;
    auto up = session_.owner->Expect("j2534_peer_up");
    EXPECT_TRUE(up) << up.error().Text();
    if (up) peer_id = up->PeerID;
    return client;
  }

  // The peer ID is normally left empty. A test can fill it in to claim somebody else's.
  static Message Request(uint64_t id, uint32_t opcode, std::string_view peer_id = {}) {
    Message m = Kind("j2534_request");
    m.RequestID = id;
    m.Opcode = opcode;
    m.PeerID = peer_id;
    m.Payload = {1, 2, 3};
    return m;
  }

  // Builds any of the owner's messages to a client. Only a response carries a request ID, opcode,
  // result and payload; its 7 and 3 answer the Request(7, 3) of the first test.
  static Message FromOwner(std::string_view kind, std::string_view peer_id,
                           std::string_view code = {}) {
    Message m = Kind(kind);
    m.PeerID = peer_id;
    m.Code = code;
    if (kind == "j2534_response") {
      m.RequestID = 7;
      m.Opcode = 3;
      m.Result = 0;
      m.Payload = {9, 9};
    }
    return m;
  }

  Existing session_;
  Link first_, second_;
  std::string first_id_, second_id_, first_token_, second_token_;
};

TEST_F(J2534Routing, RequestsAndAnswers) {
  // A request carries the client's real ID, whatever the client put there.
  ASSERT_TRUE(first_->Send(Request(7, 3, "FORGED")));
  auto request = session_.owner->Expect("j2534_request");
  ASSERT_TRUE(request) << request.error().Text();
  // The relay writes the sender's ID over "FORGED". The owner sorts clients by this field, so a
  // client must not be able to choose it.
  EXPECT_EQ(request->PeerID, first_id_);
  EXPECT_EQ(request->RequestID, 7u);
  EXPECT_EQ(request->Opcode, 3u);
  EXPECT_EQ(request->Payload, (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_TRUE(second_->Send(Kind("j2534_release")));
  auto release = session_.owner->Expect("j2534_release");
  ASSERT_TRUE(release);
  EXPECT_EQ(release->PeerID, second_id_);

  // Answers reach the one client named, without the ID.
  ASSERT_TRUE(session_.owner->Send(FromOwner("j2534_response", first_id_)));
  auto response = first_->Expect("j2534_response");
  ASSERT_TRUE(response) << response.error().Text();
  // The ID is there for the relay to route by, and it is taken out before the message goes on to
  // the client.
  EXPECT_TRUE(response->PeerID.empty());
  EXPECT_EQ(response->RequestID, 7u);
  EXPECT_EQ(response->Payload, (std::vector<uint8_t>{9, 9}));
  ASSERT_TRUE(session_.owner->Send(FromOwner("j2534_released", second_id_)));
  auto released = second_->Expect("j2534_released");
  ASSERT_TRUE(released);
  EXPECT_TRUE(released->PeerID.empty());

  // State: to the one named, or to all.
  ASSERT_TRUE(session_.owner->Send(FromOwner("j2534_state", second_id_, "occupied")));
  auto one = second_->Expect("j2534_state", "occupied");
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->PeerID.empty());
  // For a state message an empty peer ID means every client. For responses and releases the same
  // emptiness is an error, as the table below shows.
  ASSERT_TRUE(session_.owner->Send(FromOwner("j2534_state", "", "available")));
  EXPECT_TRUE(first_->Expect("j2534_state", "available"));
  EXPECT_TRUE(second_->Expect("j2534_state", "available"));

  // Misplaced, and unnamed answers: "error" / "invalid_message" to the sender alone.
  struct Case {
    std::string name;
    bool owner_sends;
    Message message;
  };
  // The first five come from the wrong side; the last two come from the owner but name no client
  // to deliver to.
  const std::vector<Case> cases = {
      {"owner sends a request", true, Request(8, 1)},
      {"owner sends a release", true, Kind("j2534_release")},
      {"client sends a response", false, FromOwner("j2534_response", first_id_)},
      {"client sends a state", false, FromOwner("j2534_state", "", "occupied")},
      {"client sends released", false, FromOwner("j2534_released", first_id_)},
      {"response without a peer", true, FromOwner("j2534_response", "")},
      {"released without a peer", true, FromOwner("j2534_released", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The error must come back on the same link that sent the message, so the sender is also the
    // one to listen.
    TestPeer& sender = c.owner_sends ? *session_.owner.peer : *first_.peer;
    ASSERT_TRUE(sender.Send(c.message));
    EXPECT_TRUE(sender.Expect("error", "invalid_message"));
  }
  // The second client took no part in these cases and must not have heard of them.
  EXPECT_TRUE(second_->QuietFor(100ms));

  // An answer for a client that has just gone is dropped without a word.
  second_->Close();
  auto down = session_.owner->Expect("j2534_peer_down");
  ASSERT_TRUE(down);
  // Reading this first makes certain that the relay has dropped the client before the answer to it
  // is sent.
  EXPECT_EQ(down->PeerID, second_id_);
  ASSERT_TRUE(session_.owner->Send(FromOwner("j2534_response", second_id_)));
  // The owner cannot know that its answer crossed with a departure, so unlike an answer without a
  // name this one earns no error.
  EXPECT_TRUE(session_.owner->QuietFor(100ms));
  EXPECT_TRUE(first_->QuietFor(100ms));
}

TEST_F(J2534Routing, OwnerAwayAndClientResume) {
  // A client that resumes is announced again under a new ID, after the old one went down.
  first_->Close();
  auto down = session_.owner->Expect("j2534_peer_down");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->PeerID, first_id_);
  Link again = Connect();
  ASSERT_TRUE(again->Send(ResumeB(session_.id, first_token_, "j2534")));
  ASSERT_TRUE(again->Expect("resumed"));
  auto up = session_.owner->Expect("j2534_peer_up");
  ASSERT_TRUE(up);
  // The token stays the same across the resume but the ID does not, so an owner cannot mistake the
  // new connection for the one it has already cleaned up after.
  EXPECT_NE(up->PeerID, first_id_);
  ASSERT_TRUE(again->Send(Request(1, 2)));
  auto request = session_.owner->Expect("j2534_request");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->PeerID, up->PeerID);

  // With the owner away, requests and releases are answered at once.
  SendOwnerAway(session_);
  ASSERT_TRUE(again->Expect("peer_status", "a_offline"));
  ASSERT_TRUE(second_->Expect("peer_status", "a_offline"));
  ASSERT_TRUE(again->Send(Request(41, 9, "FORGED")));
  auto refused = again->Expect("j2534_response", "a_offline");
  ASSERT_TRUE(refused) << refused.error().Text();
  // Request ID and opcode come back so that the client can match the refusal to its call. The
  // forged ID and the payload of 1, 2, 3 do not.
  EXPECT_EQ(refused->RequestID, 41u);
  EXPECT_EQ(refused->Opcode, 9u);
  EXPECT_TRUE(refused->PeerID.empty());
  EXPECT_TRUE(refused->Payload.empty());
  ASSERT_TRUE(second_->Send(Kind("j2534_release")));
  // A release has no request ID to answer to, so the client just gets the owner's status again.
  EXPECT_TRUE(second_->Expect("peer_status", "a_offline"));

  // The owner back: it is not told again about clients already connected.
  Link owner = Connect();
  ASSERT_TRUE(owner->Send(ResumeA(session_.id, session_.token, "j2534")));
  ASSERT_TRUE(owner->Expect("resumed"));
  EXPECT_TRUE(again->Expect("peer_status", "a_online"));
  ASSERT_TRUE(second_->Send(Request(5, 5)));
  auto routed = owner->Expect("j2534_request");
  ASSERT_TRUE(routed) << routed.error().Text();
  // The second client stayed linked all along, so it keeps the ID it had under the old owner link.
  EXPECT_EQ(routed->PeerID, second_id_);
}

}  // namespace
}  // namespace movra::relay
