// Two punch clients on loopback through the fake rendezvous, and the ways an attempt fails.
#include "punch/client.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "core/encoding.h"
#include "core/random.h"
#include "rendezvous/rendezvous.h"

namespace movra::punch {
namespace {

using namespace std::chrono_literals;
using rendezvous::FakeRendezvous;
using rendezvous::Registration;
using rendezvous::StatusAnswer;

// Short intervals keep tests that need several passes quick: three extra status polls cost about
// 60 ms.
constexpr Timings kFast{.poll_interval = 20ms, .probe_interval = 20ms, .echo_gap = 10ms};

// The two values differ only in their last byte, which is enough to tell whose certificate a side
// received.
const std::vector<uint8_t> kCertA = {0x30, 0x03, 0x02, 0x01, 0x0a};
const std::vector<uint8_t> kCertB = {0x30, 0x03, 0x02, 0x01, 0x0b};
const std::vector<uint8_t> kProofA = {0xde, 0xad};

// What one side passes to Dial. Both sides default to the same attempt ID, as tests that expect
// them to pair rely on; tests that fail side a alone set their own.
struct Side {
  std::string role;
  std::vector<uint8_t> certificate;
  std::vector<uint8_t> proof;
  DialOptions options{.timings = kFast};
  std::string attempt_id = "attempt-1";
};

// Holds one fake rendezvous and one HTTPS client that trusts it. The two belong together:
// StartFake replaces both, and AccessFor reads the address of the current fake, so an access must
// be built after the last StartFake.
class PunchClientTest : public ::testing::Test {
 protected:
  // A test that needs other options calls StartFake again. A fatal failure in here keeps the test
  // body from running with null members.
  void SetUp() override { StartFake({}); }

  void StartFake(rendezvous::Options options) {
    // The old fake goes away before its replacement starts, so two are not held at once.
    fake_.reset();
    auto fake = FakeRendezvous::Start(options);
    ASSERT_TRUE(fake) << fake.error().Text();
    fake_ = std::move(*fake);
    auto tls = std::make_shared<net::TLSConfig>();
    // With the system roots off, the CA of this fake is the only root, so the client has to be
    // rebuilt whenever the fake is.
    tls->use_system_roots = false;
    tls->root_pems = {fake_->CACertPEM()};
    auto https = http::NewClient({.timeout = 10s, .tls = tls});
    ASSERT_TRUE(https) << https.error().Text();
    https_ = *https;
  }

  // A complete, valid access; failure tests start from it and damage one field. The punch key
  // contains the role, so the two sides register with different keys.
  sessiondir::Access AccessFor(std::string_view role) const {
    sessiondir::Access access;
    access.SessionID = "session-0123456789abcdef";
    access.SessionType = "ethernet";
    access.PunchKey = fmt::format("punch-key-{}", role);
    access.Relay.Address = "relay.test:9443";
    access.Relay.PunchAddress = fake_->PunchAddress();
    return access;
  }

  core::Result<Link> DialSide(const core::Context& ctx, const Side& side) {
    return Dial(ctx, https_, side.role, side.attempt_id, AccessFor(side.role), side.certificate,
                side.proof, side.options);
  }

  // Both sides at once, under one deadline.
  std::pair<core::Result<Link>, core::Result<Link>> DialBoth(const Side& a, const Side& b,
                                                             net::Clock::duration limit = 10s) {
    // Side a runs on a second thread and side b on this one, since each Dial blocks until its
    // punch ends. Cancelling has to wait for fa.get(); done earlier, it could end side a with
    // ErrCanceled although nothing was wrong.
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), limit);
    auto fa = std::async(std::launch::async, [&, ctx = ctx] { return DialSide(ctx, a); });
    core::Result<Link> rb = DialSide(ctx, b);
    core::Result<Link> ra = fa.get();
    cancel();
    return {std::move(ra), std::move(rb)};
  }

  // Only side a has a proof, so one pairing covers both a request with that field and one without
  // it.
  Side A() const { return {.role = "a", .certificate = kCertA, .proof = kProofA}; }
  Side B() const { return {.role = "b", .certificate = kCertB}; }

  // Side a alone, expected to fail; also checks that its socket was closed on the way out.
  core::Error FailAlone(std::string attempt_id,
                        const core::Context& ctx = core::Context::Background()) {
    // The hook keeps a second reference to the socket, which therefore outlives Dial and can be
    // examined afterwards. This helper suits only failures after the socket was opened: a refused
    // registration would leave the pointer null and fail the check below.
    std::shared_ptr<net::UDPConn> socket;
    Side a = A();
    a.attempt_id = std::move(attempt_id);
    a.options.on_socket = [&](const std::shared_ptr<net::UDPConn>& conn) { socket = conn; };
    auto got = DialSide(ctx, a);
    EXPECT_FALSE(got);
    if (got) return core::Error::New("the attempt succeeded");
    EXPECT_NE(socket, nullptr);
    if (socket != nullptr) {
      // ErrClosed shows that Dial closed the socket itself, not merely that it dropped its
      // reference, since this reference would have kept an unclosed socket open.
      std::vector<uint8_t> buf(16);
      auto read = socket->ReadFrom(buf);
      EXPECT_TRUE(!read && read.error().Is(core::ErrClosed())) << "the socket is closed on failure";
    }
    return got.error();
  }

  std::unique_ptr<FakeRendezvous> fake_;
  std::shared_ptr<http::Client> https_;
};

// Reads one datagram of the given text, skipping late probes; no deadline of its own. Closing
// the socket after a generous wait keeps a broken hand-over from hanging the test.
std::string ReadText(const std::shared_ptr<net::UDPConn>& conn, size_t size) {
  // Datagrams are told apart by length alone, so a text passed here must not be as long as a
  // probe. The texts in use are 12 and 15 bytes. When the socket gets closed, the read fails and
  // the returned "error: ..." text makes the caller's comparison fail with the cause visible.
  auto reader = std::async(std::launch::async, [&]() -> std::string {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      auto got = conn->ReadFrom(buf);
      if (!got) return "error: " + got.error().Text();
      if (got->size == size) return std::string(buf.begin(), buf.begin() + size);
    }
  });
  if (reader.wait_for(10s) != std::future_status::ready) (void)conn->Close();
  return reader.get();
}

TEST_F(PunchClientTest, TwoClientsPairAndHandOverIdleSockets) {
  auto [ra, rb] = DialBoth(A(), B());
  ASSERT_TRUE(ra) << ra.error().Text();
  ASSERT_TRUE(rb) << rb.error().Text();
  EXPECT_EQ(ra->Peer.IP(), "127.0.0.1");
  // On loopback no address translation lies between the sides, so the port reported for the peer
  // must be the local port of the other socket.
  EXPECT_EQ(ra->Peer.Port(), rb->Conn->LocalAddr().Port());
  EXPECT_EQ(rb->Peer.Port(), ra->Conn->LocalAddr().Port());
  EXPECT_EQ(ra->certificate, kCertB);
  EXPECT_EQ(rb->certificate, kCertA);
  EXPECT_EQ(ra->Conn->LocalAddr().Family(), AF_INET);

  // The sockets have one user each now, and no read deadline: plain reads get the traffic.
  const std::string hello = "hello from a";
  ASSERT_TRUE(ra->Conn->WriteTo(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()),
      ra->Peer));
  EXPECT_EQ(ReadText(rb->Conn, hello.size()), hello);
  const std::string back = "and back from b";
  ASSERT_TRUE(rb->Conn->WriteTo(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(back.data()), back.size()),
      rb->Peer));
  EXPECT_EQ(ReadText(ra->Conn, back.size()), back);

  // What the rendezvous saw.
  auto a = fake_->Find("a");
  auto b = fake_->Find("b");
  ASSERT_TRUE(a && b);
  // Compares the whole body, which pins the field order, the absence of spaces and the Base64 form
  // of the binary fields: the two proof bytes de ad become "3q0=". The doubled braces are fmt
  // escapes for single ones.
  EXPECT_EQ(a->body, fmt::format(R"({{"session_id":"session-0123456789abcdef",)"
                                 R"("session_type":"ethernet","key":"punch-key-a","role":"a",)"
                                 R"("attempt_id":"attempt-1","certificate":"{}","proof":"3q0="}})",
                                 core::Base64Encode(kCertA)));
  // An empty proof must leave the key out altogether rather than send an empty string.
  EXPECT_EQ(b->body.find("proof"), std::string::npos) << b->body;
  for (const Registration* r : {&*a, &*b}) {
    SCOPED_TRACE(r->role);
    ASSERT_FALSE(r->exchanges.empty());
    // Registration datagrams go out with every pass until the peer is named, then never again.
    size_t first_peer = 0;
    while (first_peer < r->exchanges.size() && r->exchanges[first_peer].peer.empty()) ++first_peer;
    // A pass sends its datagram before its status request, so the pass that learns the peer has
    // already sent one. If the third answer is the first to name the peer, first_peer is 2 and 3
    // datagrams are expected.
    ASSERT_LT(first_peer, r->exchanges.size());
    EXPECT_EQ(r->datagrams, static_cast<int>(first_peer) + 1);
    // "verified" once set stays set, and the last answer was the ready one.
    bool seen = false;
    for (const auto& x : r->exchanges) {
      // Fails when an unverified request follows a verified one.
      EXPECT_TRUE(x.verified || !seen);
      seen = seen || x.verified;
    }
    EXPECT_TRUE(r->exchanges.back().verified);
    EXPECT_TRUE(r->exchanges.back().ready);
  }
  EXPECT_LE(fake_->MaxConcurrentStatus(), 1);
  EXPECT_TRUE(ra->Close());
  // A second Close reports an error because the Link still refers to the socket that was just
  // closed.
  EXPECT_FALSE(ra->Close());
}

TEST_F(PunchClientTest, PairsThroughLossAndDelay) {
  // Builds a hook that drops a datagram when a draw from 0 to 99 is below 40, so about 40 in 100,
  // and delays the rest by 3 ms. Copies of the callback share one generator through the pointer,
  // and the lock is needed because a std::mt19937 may not be used by two threads at once. Fixed
  // seeds make the sequence of draws repeatable.
  auto impair = [](uint32_t seed) {
    return [seed](const std::shared_ptr<net::UDPConn>& conn) {
      auto rng = std::make_shared<std::mt19937>(seed);
      auto mu = std::make_shared<std::mutex>();
      conn->SetImpairment(
          [rng, mu](net::Direction, std::span<const uint8_t>, const net::SockAddr&) {
            std::lock_guard lock(*mu);
            std::uniform_int_distribution<int> percent(0, 99);
            return net::Impairment{.drop = percent(*rng) < 40, .delay = 3ms};
          });
    };
  };
  Side a = A(), b = B();
  // Different seeds keep the two sides from losing datagrams in the same pattern.
  a.options.on_socket = impair(1);
  b.options.on_socket = impair(2);
  auto [ra, rb] = DialBoth(a, b);
  ASSERT_TRUE(ra) << ra.error().Text();
  ASSERT_TRUE(rb) << rb.error().Text();
  EXPECT_EQ(ra->Peer.Port(), rb->Conn->LocalAddr().Port());
}

TEST_F(PunchClientTest, ReadyIsNotEnoughBeforeOurEchoCameBack) {
  // The rendezvous claims "ready" from the first answer that names the peer, while side a
  // hears nothing from its peer for its first few such answers.
  std::atomic<int> early_ready{0};
  // Forces ready on answers to side a that name a peer, and counts those given before a reported
  // verification. The counter also drives the impairment below, so it is atomic: the hook and the
  // socket callback may run on different threads.
  fake_->SetStatusHook([&](const Registration& me, int, StatusAnswer& answer) {
    if (me.role == "a" && !answer.peer.empty()) {
      answer.ready = true;
      if (!me.verified) ++early_ready;
    }
  });
  Side a = A();
  a.options.on_socket = [&](const std::shared_ptr<net::UDPConn>& conn) {
    conn->SetImpairment([&](net::Direction dir, std::span<const uint8_t>, const net::SockAddr&) {
      // Incoming datagrams are dropped until three early ready answers have gone out, so side a
      // cannot see its echo before then.
      return net::Impairment{.drop = dir == net::Direction::kIncoming && early_ready.load() < 3};
    });
  };
  // Side a may leave on a forced "ready" before it echoed b's probes, so b's outcome is not
  // the point here; b is called off once a is done.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
  auto fb = std::async(std::launch::async, [&, ctx = ctx] { return DialSide(ctx, B()); });
  auto ra = DialSide(ctx, a);
  cancel();
  (void)fb.get();
  ASSERT_TRUE(ra) << ra.error().Text();
  // A client that trusted ready alone would have left after the first such answer, with the
  // counter at 1.
  EXPECT_GE(early_ready.load(), 3);
  auto reg = fake_->Find("a");
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->exchanges.back().verified);
}

TEST_F(PunchClientTest, ReadyNamingAnotherPeerDoesNotEndThePunch) {
  std::atomic<int> decoys{0};
  // Once side a reports verification, its next three answers are ready but name a decoy. From the
  // fourth on the hook leaves the answer alone, so the pair can still finish.
  fake_->SetStatusHook([&](const Registration& me, int, StatusAnswer& answer) {
    if (me.role == "a" && me.verified && decoys.load() < 3) {
      ++decoys;
      answer.peer = "127.0.0.1:1";  // a later answer never replaces the candidate either
      answer.ready = true;
    }
  });
  auto [ra, rb] = DialBoth(A(), B());
  ASSERT_TRUE(ra) << ra.error().Text();
  ASSERT_TRUE(rb) << rb.error().Text();
  // All three decoys were handed out and passed over; had a stopped at the first, the count would
  // be 1.
  EXPECT_EQ(decoys.load(), 3);
  EXPECT_EQ(ra->Peer.Port(), rb->Conn->LocalAddr().Port());
}

TEST_F(PunchClientTest, SlowStatusAnswersNeverOverlap) {
  // One answer takes three poll intervals of 20 ms, so ticks come due while a request is still
  // open. The status request blocks the loop, and the next one can start only after the answer is
  // in.
  StartFake({.status_delay = 60ms});
  auto [ra, rb] = DialBoth(A(), B());
  ASSERT_TRUE(ra) << ra.error().Text();
  ASSERT_TRUE(rb) << rb.error().Text();
  EXPECT_EQ(fake_->MaxConcurrentStatus(), 1);
}

// Dial is called directly here because DialSide would use the numeric address from AccessFor
// instead of the name.
TEST_F(PunchClientTest, RendezvousNameGoesThroughTheResolver) {
  // IPv6 first, IPv4 second: the IPv4 address and an IPv4 socket are used.
  auto resolver = std::make_shared<net::StaticResolver>();
  resolver->Add("localhost", {"::1", "127.0.0.1"});
  Side a = A(), b = B();
  // Both sides share the resolver, so its lookup count covers both; one lookup from each gives the
  // 2 checked at the end.
  a.options.resolver = b.options.resolver = resolver;
  auto address = fmt::format("localhost:{}", fake_->Port());
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
  auto access_a = AccessFor("a"), access_b = AccessFor("b");
  access_a.Relay.PunchAddress = access_b.Relay.PunchAddress = address;
  auto fa = std::async(std::launch::async, [&] {
    return Dial(ctx, https_, "a", a.attempt_id, access_a, a.certificate, {}, a.options);
  });
  auto rb = Dial(ctx, https_, "b", b.attempt_id, access_b, b.certificate, {}, b.options);
  auto ra = fa.get();
  cancel();
  ASSERT_TRUE(ra) << ra.error().Text();
  ASSERT_TRUE(rb) << rb.error().Text();
  EXPECT_EQ(ra->Conn->LocalAddr().Family(), AF_INET);
  EXPECT_GE(resolver->Lookups(), 2);
}

// Each case spoils one thing in an otherwise valid call. The "A" case pins that roles are
// case-sensitive. The final check on recorded requests shows that validation comes before any
// HTTPS traffic.
TEST_F(PunchClientTest, InvalidAccessSendsNothing) {
  const struct {
    const char* what;
    std::string role;
    void (*change)(sessiondir::Access&);
  } kCases[] = {
      {"role c", "c", [](sessiondir::Access&) {}},
      {"role empty", "", [](sessiondir::Access&) {}},
      {"role A", "A", [](sessiondir::Access&) {}},
      {"no session ID", "a", [](sessiondir::Access& x) { x.SessionID.clear(); }},
      {"no session type", "a", [](sessiondir::Access& x) { x.SessionType.clear(); }},
      {"no punch key", "b", [](sessiondir::Access& x) { x.PunchKey.clear(); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto access = AccessFor("a");
    c.change(access);
    auto got = Dial(core::Context::Background(), https_, c.role, "", access, {}, {});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrInvalidAccess())) << got.error().Text();
  }
  EXPECT_TRUE(fake_->Server().Requests().empty());
}

// Covers answers with a status other than 200, bodies that are not JSON, and JSON whose tokens are
// unusable. The last kind gives a sentinel without the "register UDP rendezvous" context, so it is
// matched by identity and not by text.
TEST_F(PunchClientTest, RegistrationFailures) {
  const struct {
    const char* what;
    fakedir::Reply reply;
    const char* text;  // the whole error text, or empty to match sentinel
    const core::Error* sentinel;
  } kCases[] = {
      {"redirect",
       {.status = 302, .headers = {{"Location", "https://elsewhere/"}}},
       "register UDP rendezvous: HTTP 302",
       nullptr},
      {"server error", {.status = 500}, "register UDP rendezvous: HTTP 500", nullptr},
      {"created", {.status = 201, .body = "{}"}, "register UDP rendezvous: HTTP 201", nullptr},
      {"padded nonce", {.body = ""}, "", &ErrInvalidRegistration()},
      {"no status", {.body = ""}, "", &ErrInvalidRegistration()},
      {"not json", {.body = "<html>"}, "", nullptr},
  };
  const std::string token = core::RandomToken();
  // The same bytes encoded again with padding. A lenient decoder would take them, so this pins
  // that tokens have a single accepted form.
  const std::string padded = core::Base64URLEncode(*core::Base64RawURLDecode(token));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Works on a copy because two of the bodies contain the random token and can only be filled in
    // here.
    fakedir::Reply reply = c.reply;
    if (std::string_view(c.what) == "padded nonce") {
      reply.body = fmt::format(R"({{"nonce":"{}","status":"{}"}})", padded, token);
    } else if (std::string_view(c.what) == "no status") {
      reply.body = fmt::format(R"({{"nonce":"{}"}})", token);
    }
    // The hook stays installed after this pass of the loop, so it captures the reply by value.
    fake_->SetRegisterHook([reply](const fakedir::RecordedRequest&) { return reply; });
    auto got = DialSide(core::Context::Background(), A());
    ASSERT_FALSE(got);
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(got.error().Is(*c.sentinel)) << got.error().Text();
    } else if (*c.text != '\0') {
      EXPECT_EQ(got.error().Text(), c.text);
      // The status number must still be reachable as a typed error through the wrapped context,
      // not just appear in the text.
      ASSERT_NE(got.error().As<HTTPStatusError>(), nullptr);
      EXPECT_EQ(got.error().As<HTTPStatusError>()->status, c.reply.status);
    } else {
      EXPECT_TRUE(got.error().Text().starts_with("register UDP rendezvous: "))
          << got.error().Text();
    }
  }
}

// Registration succeeds in these cases and the first status answer ends the attempt, so FailAlone
// can also check the socket. The "wrong type" case is well-formed JSON with a string where a
// boolean belongs.
TEST_F(PunchClientTest, StatusFailures) {
  const struct {
    const char* what;
    int status;
    std::optional<std::string> body;
    const char* text;  // empty: only the prefix is checked
  } kCases[] = {
      {"redirect", 302, "", "check UDP rendezvous: HTTP 302"},
      {"server error", 500, std::nullopt, "check UDP rendezvous: HTTP 500"},
      {"not json", 200, "oops", ""},
      {"wrong type", 200, R"({"ready":"yes"})", ""},
  };
  // Gives each case its own attempt ID, status-1 to status-4, on the one fake they share.
  int attempt = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    fake_->SetStatusHook([&](const Registration&, int, StatusAnswer& answer) {
      answer.http_status = c.status;
      answer.body = c.body;
    });
    core::Error err = FailAlone(fmt::format("status-{}", ++attempt));
    if (*c.text != '\0') {
      EXPECT_EQ(err.Text(), c.text);
    } else {
      EXPECT_TRUE(err.Text().starts_with("check UDP rendezvous: json")) << err.Text();
    }
  }
}

// Each row breaks one condition of CheckCandidate. Port 0 and [::1]:5000 are well-formed addresses
// refused for their port and family, while "localhost:5000" is refused because a peer name is not
// looked up.
TEST_F(PunchClientTest, BadCandidatesEndTheAttempt) {
  const std::string key = core::RandomToken();
  const std::string padded_key = core::Base64URLEncode(*core::Base64RawURLDecode(key));
  const struct {
    const char* what;
    std::string peer;
    std::string key;
  } kCases[] = {
      {"port 0", "127.0.0.1:0", key},       {"padded key", "127.0.0.1:5000", padded_key},
      {"no key", "127.0.0.1:5000", ""},     {"short key", "127.0.0.1:5000", key.substr(1)},
      {"unspecified", "0.0.0.0:5000", key}, {"empty host", ":5000", key},
      {"multicast", "224.0.0.1:5000", key}, {"IPv6 peer of an IPv4 rendezvous", "[::1]:5000", key},
      {"host name", "localhost:5000", key}, {"no port", "127.0.0.1", key},
  };
  int attempt = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Only side a registers; the fake names the scripted peer at once.
    fake_->SetStatusHook([&](const Registration&, int, StatusAnswer& answer) {
      answer.peer = c.peer;
      answer.key = c.key;
    });
    core::Error err = FailAlone(fmt::format("candidate-{}", ++attempt));
    EXPECT_TRUE(err.Is(ErrInvalidCandidate())) << err.Text();
    // The exact text shows that this error comes back without a "check UDP rendezvous" prefix,
    // unlike a failed status request.
    EXPECT_EQ(err.Text(), "invalid UDP peer candidate");
  }
}

TEST_F(PunchClientTest, TheContextBoundsTheAttempt) {
  {
    // Nobody pairs: polling ends at the deadline.
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 300ms);
    core::Error err = FailAlone("alone", ctx);
    cancel();
    EXPECT_TRUE(err.Is(core::ErrDeadlineExceeded())) << err.Text();
  }
  {
    // Probing a peer that never answers: cancelled while the probe task runs.
    Side a = A(), b = B();
    // The shared ID lets the sides pair, so both get a candidate. Side b hears nothing, so it can
    // neither verify a nor echo a's probes, and neither punch can finish before the cancel.
    a.attempt_id = b.attempt_id = "cancelled";
    b.options.on_socket = [](const std::shared_ptr<net::UDPConn>& conn) {
      conn->SetImpairment([](net::Direction dir, std::span<const uint8_t>, const net::SockAddr&) {
        // Registration datagrams still go out; nothing from the peer arrives.
        return net::Impairment{.drop = dir == net::Direction::kIncoming};
      });
    };
    std::atomic<bool> probing{false};
    fake_->SetStatusHook([&](const Registration& me, int, StatusAnswer& answer) {
      if (me.role == "a" && !answer.peer.empty()) probing = true;
    });
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    auto fa = std::async(std::launch::async, [&, ctx = ctx] { return DialSide(ctx, a); });
    auto fb = std::async(std::launch::async, [&, ctx = ctx] { return DialSide(ctx, b); });
    // Waits at most 1000 times 5 ms, about 5 s, so a pairing that fails to happen shows up as a
    // failed check and not as a hang.
    for (int i = 0; i < 1000 && !probing; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(probing.load());
    // The flag is set while the answer is still being prepared; the pause gives side a time to
    // receive it and start its probe task.
    std::this_thread::sleep_for(50ms);
    cancel();
    auto ra = fa.get();
    auto rb = fb.get();
    ASSERT_FALSE(ra);
    ASSERT_FALSE(rb);
    EXPECT_TRUE(ra.error().Is(core::ErrCanceled())) << ra.error().Text();
    EXPECT_TRUE(rb.error().Is(core::ErrCanceled())) << rb.error().Text();
  }
}

}  // namespace
}  // namespace movra::punch
