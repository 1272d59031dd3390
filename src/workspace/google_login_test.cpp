// Google sign-in's pieces: the check of the authorization address, the callback handler, the
// page and its headers, the loopback server (deadlines, first callback only, closing) and the
// mapping of failures.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <thread>

#include "core/encoding.h"
#include "net/tcp.h"
#include "workspace/google_login.h"
#include "workspace/rpc_error.h"

namespace movra::workspace {
namespace {

using namespace std::chrono_literals;

// Each row changes one thing about an accepted address, so a refusal points at the part that was
// changed. The state in a row is the one the caller expects, not the one written in the address.
TEST(GoogleAuthorizationURL, Check) {
  const std::string redirect = "http://127.0.0.1:4321/oauth/google/callback";
  // The redirect_uri value is the redirect above in percent-encoding: %3A stands for ":" and %2F
  // for "/". Decoded it must give the same text, port included, which is why the row with port 9
  // is refused.
  const std::string q =
      "?client_id=c&redirect_uri=http%3A%2F%2F127.0.0.1%3A4321%2Foauth%2F"
      "google%2Fcallback&response_type=code&state=S1";
  const std::string good = "https://accounts.google.com/o/oauth2/v2/auth" + q;
  const struct {
    std::string url;
    std::string state;
    bool want;
  } cases[] = {
      {good, "S1", true},
      {"HTTPS://accounts.google.com/o/oauth2/v2/auth" + q, "S1", true},  // scheme case is free
      {good, "S2", false},
      {good, "", false},
      {"http://accounts.google.com/o/oauth2/v2/auth" + q, "S1", false},
      {"https://accounts.google.com:443/o/oauth2/v2/auth" + q, "S1", false},
      {"https://evil.example/o/oauth2/v2/auth" + q, "S1", false},
      {"https://accounts.google.com.evil.example/o/oauth2/v2/auth" + q, "S1", false},
      {"https://u:p@accounts.google.com/o/oauth2/v2/auth" + q, "S1", false},
      {"https://accounts.google.com/o/oauth2/v2/auth/" + q, "S1", false},
      {"https://accounts.google.com/o/oauth2/auth" + q, "S1", false},
      {good + "#x", "S1", false},
      {good + "#", "S1", false},
      {"https://accounts.google.com/o/oauth2/v2/auth?state=S1", "S1", false},  // no redirect
      {"https://accounts.google.com/o/oauth2/v2/auth?state=S1&redirect_uri=http%3A%2F%2F127.0.0.1"
       "%3A9%2Foauth%2Fgoogle%2Fcallback",
       "S1", false},
      {good + "&state=S2", "S1", true},  // the first state counts
      {"https://accounts.google.com/o/oauth2/v2/auth?state=S2&" + q.substr(1), "S1", false},
      {good + "&x=%zz", "S1", false},  // the query does not parse
      {good + "&a;b=c", "S1", false},
      {"https://accounts.google.com/o/oauth2/v2/auth" + q + "\x01", "S1", false},
      {"not a url", "S1", false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the printed
  // address tells which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(ValidGoogleAuthorizationURL(c.url, c.state, redirect), c.want) << c.url;
  }
}

TEST(GoogleCallbackPage, BytesAndHeaders) {
  // The sizes are fixed numbers on purpose: an edit to the page has to be repeated here and in the
  // literal Content-Length of 439 further down.
  EXPECT_EQ(kGoogleCallbackPage.size(), 439u);
  EXPECT_EQ(kGoogleCallbackScript.size(), 66u);
  // Nine line breaks, with none after "</html>", make a page of ten lines.
  EXPECT_EQ(std::count(kGoogleCallbackPage.begin(), kGoogleCallbackPage.end(), '\n'), 9);
  // A browser hashes the exact text between the script tags, so a single space or line break added
  // there would change the hash and the policy would block the script.
  EXPECT_NE(kGoogleCallbackPage.find("<script>" + std::string(kGoogleCallbackScript) +
                                     "</script>\n</html>"),
            std::string::npos);
  EXPECT_FALSE(kGoogleCallbackPage.ends_with("\n"));
  // The script's hash, worked out here, is what the policy lets run.
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(kGoogleCallbackScript.data()),
         kGoogleCallbackScript.size(), digest);
  // SHA-256 gives 32 bytes; Base64 turns each started group of 3 into 4 characters, so 11 groups
  // make the 44 characters checked next, padding included.
  const std::string hash = core::Base64Encode(std::span(digest));
  ASSERT_EQ(hash.size(), 44u);
  EXPECT_EQ(GoogleCallbackCSP(), "default-src 'none'; script-src 'sha256-" + hash +
                                     "'; base-uri 'none'; frame-ancestors 'none'");

  // No socket is involved: the request is built by hand, and its one Host value has to equal the
  // host passed to the handler.
  CallbackRequest req{"GET", "/oauth/google/callback?state=st&code=c0de", {"127.0.0.1:80"}};
  const auto reply = AnswerGoogleCallback(req, "127.0.0.1:80", "st");
  // The comparison covers the entire answer, so the order of the header lines and the blank line
  // before the page are fixed too.
  EXPECT_EQ(CallbackReplyBytes(reply),
            "HTTP/1.1 200 OK\r\n"
            "Cache-Control: no-store\r\n"
            "Referrer-Policy: no-referrer\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Length: 439\r\n"
            "Content-Security-Policy: " +
                GoogleCallbackCSP() +
                "\r\n"
                "Connection: close\r\n\r\n" +
                std::string(kGoogleCallbackPage));
}

// The rows also pin the order of the checks. A wrong method, path or Host gives 404 before the
// query matters; an unparsable query or a state that is missing, wrong or repeated gives 400;
// after that, an error parameter wins over a code, even when its value is empty.
TEST(GoogleCallbackHandler, Table) {
  const std::string host = "127.0.0.1:5555";
  const std::string path = "/oauth/google/callback";
  // The two lengths sit on either side of the limit: a code of 4096 characters is accepted and one
  // of 4097 fails the sign-in.
  const std::string long_code(4097, 'c');
  const std::string max_code(4096, 'c');
  // The first two results carry no outcome, so a wait would go on. The other three answer 200 with
  // the page and do carry one.
  enum Want { kNotFound, kBad, kCode, kFailed, kCanceled };
  const struct {
    std::string method;
    std::string target;
    // A list, because a request can have no Host line or several; the rows accept exactly one that
    // equals the expected text, port included.
    std::vector<std::string> hosts;
    Want want;
  } cases[] = {
      {"GET", path + "?state=s&code=abc", {host}, kCode},
      {"GET", path + "?code=abc&state=s&scope=email", {host}, kCode},
      {"GET", path + "?state=s&code=" + max_code, {host}, kCode},
      {"GET", path + "?state=s&code=abc", {"localhost:5555"}, kNotFound},
      {"GET", path + "?state=s&code=abc", {"127.0.0.1"}, kNotFound},
      {"GET", path + "?state=s&code=abc", {}, kNotFound},
      {"GET", path + "?state=s&code=abc", {host, host}, kNotFound},
      {"POST", path + "?state=s&code=abc", {host}, kNotFound},
      {"HEAD", path + "?state=s&code=abc", {host}, kNotFound},
      {"get", path + "?state=s&code=abc", {host}, kNotFound},
      {"GET", "/oauth/google/callback/?state=s&code=abc", {host}, kNotFound},
      {"GET", "/oauth/google/Callback?state=s&code=abc", {host}, kNotFound},
      {"GET", "/?state=s&code=abc", {host}, kNotFound},
      {"GET", path + "?code=abc", {host}, kBad},
      {"GET", path + "?state=t&code=abc", {host}, kBad},
      {"GET", path + "?state=ss&code=abc", {host}, kBad},
      {"GET", path + "?state=s&state=s&code=abc", {host}, kBad},
      {"GET", path + "?state=s&code=abc&x=%g0", {host}, kBad},
      {"GET", path + "?state=s&error=access_denied", {host}, kCanceled},
      {"GET", path + "?state=s&error=access_denied&code=abc", {host}, kCanceled},
      {"GET", path + "?state=s&error=server_error", {host}, kFailed},
      {"GET", path + "?state=s&error=server_error&error=access_denied", {host}, kFailed},
      {"GET", path + "?state=s&code=abc&error=", {host}, kFailed},
      {"GET", path + "?state=s", {host}, kFailed},
      {"GET", path + "?state=s&code=", {host}, kFailed},
      {"GET", path + "?state=s&code=" + long_code, {host}, kFailed},
      {"GET", path + "?state=s&code=a&code=b", {host}, kFailed},
  };
  for (const auto& c : cases) {
    // The target is cut to 80 characters so that the rows with codes of about 4096 characters do
    // not flood the output.
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 80));
    const auto reply = AnswerGoogleCallback({c.method, c.target, c.hosts}, host, "s");
    switch (c.want) {
      case kNotFound:
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, "404 page not found");
        EXPECT_FALSE(reply.outcome.has_value());
        break;
      case kBad:
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, "Invalid sign-in request.");
        EXPECT_FALSE(reply.outcome.has_value());
        break;
      // A code, a failure and a cancellation all show the browser the same page; the difference is
      // in the outcome alone.
      default:
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, kGoogleCallbackPage);
        // The outcome has two layers: the optional says whether the sign-in is decided, the result
        // inside holds the code or the error. ASSERT is needed because the lines below dereference
        // both.
        ASSERT_TRUE(reply.outcome.has_value());
        if (c.want == kCode) {
          ASSERT_TRUE(reply.outcome->has_value());
          // Three characters are enough to tell the codes apart: the row with the longest accepted
          // code starts with "ccc", the other accepted rows with "abc".
          EXPECT_EQ(reply.outcome->value().substr(0, 3),
                    c.target.find(max_code) != std::string::npos ? "ccc" : "abc");
        } else {
          ASSERT_FALSE(reply.outcome->has_value());
          EXPECT_EQ(reply.outcome->error().Text(),
                    c.want == kCanceled ? kGoogleAuthCanceled : kGoogleAuthFailed);
        }
    }
  }
}

// One raw request to the server; the whole answer.
std::string Exchange(uint16_t port, const std::string& request) {
  // A failed dial comes back as text starting with "dial: ", which cannot pass for an HTTP answer
  // in the callers' prefix checks.
  auto conn = net::DialTCP(core::Context::Background(), "127.0.0.1:" + std::to_string(port));
  if (!conn) return "dial: " + conn.error().Text();
  (*conn)->SetDeadline(net::Clock::now() + 5s);
  if (!request.empty()) {
    (void)(*conn)->Write(
        std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  }
  std::string out;
  uint8_t buf[4096];
  // Reading goes on until Read fails, so a quick return depends on the server closing the
  // connection after its answer; otherwise the 5 s deadline ends the loop.
  for (;;) {
    auto n = (*conn)->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

// The host is passed in so that a test can send one the server must refuse. The closing blank line
// completes the header, and the deadline test holds back its last two bytes.
std::string Get(uint16_t port, const std::string& target, const std::string& host) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: t\r\n\r\n";
}

// A test that needs several servers calls SetUp again for a fresh listener, which also replaces
// the port and host.
class CallbackServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    auto l = net::TCPListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    listener_ = *l;
    port_ = listener_->Port();
    host_ = "127.0.0.1:" + std::to_string(port_);
  }
  // The fixture keeps its own reference, so a port found closed after a server has ended was
  // closed by that server, not by the last pointer going away.
  std::shared_ptr<net::TCPListener> listener_;
  uint16_t port_ = 0;
  std::string host_;
};

TEST_F(CallbackServerTest, FirstCallbackCountsAndRefusalsDoNotEndTheWait) {
  GoogleCallbackServer server(listener_, "st", {});
  server.Start();
  EXPECT_TRUE(Exchange(port_, Get(port_, "/oauth/google/callback?state=st&code=x",
                                  "localhost:" + std::to_string(port_)))
                  .starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_TRUE(Exchange(port_, Get(port_, "/oauth/google/callback?state=bad&code=x", host_))
                  .starts_with("HTTP/1.1 400 Bad Request\r\n"));
  // TryRecv does not wait; an empty result here shows that neither refusal was taken as the end of
  // the sign-in.
  EXPECT_FALSE(server.Results().TryRecv().has_value());
  const std::string first =
      Exchange(port_, Get(port_, "/oauth/google/callback?state=st&code=first", host_));
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(first.ends_with(kGoogleCallbackPage));
  // A repeated callback still gets the page, so a browser that reloads sees nothing odd, but its
  // code is dropped.
  const std::string second =
      Exchange(port_, Get(port_, "/oauth/google/callback?state=st&code=second", host_));
  EXPECT_TRUE(second.ends_with(kGoogleCallbackPage));
  // Both answers have been read by now, so the result must already be queued. The value is an
  // optional around a result, hence the double dereference below.
  auto got = server.Results().TryRecv();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, "first");
  EXPECT_FALSE(server.Results().TryRecv().has_value());
}

TEST_F(CallbackServerTest, HeaderDeadlineAndSizeCap) {
  CallbackServerTimings t;
  // With one byte every 50 ms, 300 ms pass after about six bytes, while each pause stays far below
  // the limit. A deadline restarted by every read would therefore not fire.
  t.header_read = 300ms;
  GoogleCallbackServer server(listener_, "st", t);
  server.Start();
  // A client trickling its header is cut off at the deadline for the whole header, even though
  // no single read waits that long.
  auto conn = net::DialTCP(core::Context::Background(), host_);
  ASSERT_TRUE(conn.has_value());
  const auto start = std::chrono::steady_clock::now();
  const std::string head = Get(port_, "/oauth/google/callback?state=st&code=slow", host_);
  bool cut = false;
  // The last two bytes are left out so that the header can never become complete, and the 3 s
  // limit keeps the test from running on if the server does not cut the client off.
  for (size_t i = 0; i < head.size() - 2 && std::chrono::steady_clock::now() - start < 3s; ++i) {
    // A write can still succeed just after the other side has closed, because the system only
    // buffers it; the cut may show a few bytes later.
    if (!(*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(&head[i]), 1))) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // If no write failed, the read decides. A timeout means the server still holds the connection,
  // so it does not count as a cut, and neither does an answer.
  if (!cut) {
    (*conn)->SetReadDeadline(net::Clock::now() + 2s);
    uint8_t b[16];
    auto n = (*conn)->Read(b);
    cut = !n && !n.error().Is(core::ErrTimeout());
  }
  EXPECT_TRUE(cut);
  // The bound leaves a slow machine plenty of room beyond 300 ms, yet stays under the 3 s limit of
  // the loop, so the loop giving up cannot pass for a cut.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_FALSE(server.Results().TryRecv().has_value());

  // An oversized header is refused.
  std::string big = "GET /oauth/google/callback?state=st&code=x HTTP/1.1\r\nHost: " + host_ +
                    "\r\nX-Pad: " + std::string(9000, 'p') + "\r\n\r\n";
  // Host, path and state are all acceptable and the header goes out in one write, so its size is
  // what gets it refused.
  EXPECT_TRUE(Exchange(port_, big).starts_with("HTTP/1.1 431 "));
  EXPECT_FALSE(server.Results().TryRecv().has_value());
}

TEST_F(CallbackServerTest, ClosedServerRefusesConnections) {
  {
    // The inner scope matters: the destructor is what must stop the listening. The exchange before
    // it proves that the port was being served.
    GoogleCallbackServer server(listener_, "st", {});
    server.Start();
    EXPECT_TRUE(Exchange(port_, Get(port_, "/x", host_)).starts_with("HTTP/1.1 404"));
  }
  auto conn = net::DialTCP(core::Context::Background(), host_);
  EXPECT_FALSE(conn.has_value());
}

TEST_F(CallbackServerTest, WaitEndsWithCallbackCancellationOrBrowserFailure) {
  // ValidGoogleAuthorizationURL would refuse this address for lack of a redirect_uri; the wait
  // does not check it and hands it to the opener unchanged.
  const std::string url = "https://accounts.google.com/o/oauth2/v2/auth?state=st";
  {  // The browser "opens" and follows the redirect at once.
    std::vector<std::string> opened;
    std::thread browser;
    auto code = WaitForGoogleCallback(
        core::Context::Background(), listener_, "st", url,
        [&](const std::string& u) -> core::Status {
          opened.push_back(u);
          // The exchange runs on its own thread so that the opener can return while the request is
          // still under way, as starting a real browser does.
          browser = std::thread([this] {
            Exchange(port_, Get(port_, "/oauth/google/callback?state=st&code=c1", host_));
          });
          return core::Ok();
        },
        {});
    // The join comes before the ASSERT, since leaving the block with a joinable thread would
    // terminate the program. It also ends the thread's use of port_ and host_ before SetUp
    // replaces them.
    browser.join();
    ASSERT_TRUE(code.has_value()) << code.error().Text();
    EXPECT_EQ(*code, "c1");
    EXPECT_EQ(opened, std::vector<std::string>{url});
  }
  // The previous wait closed its listener, so each following block needs a new one.
  SetUp();
  {  // No browser.
    // An opener that fails ends the wait without a callback, and its own text is replaced by the
    // general failure.
    auto code = WaitForGoogleCallback(
        core::Context::Background(), listener_, "st", url,
        [](const std::string&) -> core::Status { return core::Fail("no browser"); }, {});
    ASSERT_FALSE(code.has_value());
    EXPECT_EQ(code.error().Text(), kGoogleAuthFailed);
  }
  SetUp();
  {  // Cancelled while the browser is open; the deadline passing reads differently.
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    // The opener cancels the context and still reports success, so the cancellation alone ends the
    // wait.
    auto code = WaitForGoogleCallback(ctx, listener_, "st", url,
                                      [c = cancel](const std::string&) -> core::Status {
                                        c();
                                        return core::Ok();
                                      },
                                      {});
    ASSERT_FALSE(code.has_value());
    EXPECT_EQ(code.error().Text(), kGoogleAuthCanceled);
    // The port is already closed when the wait returns, even though no callback came.
    EXPECT_FALSE(net::DialTCP(core::Context::Background(), host_).has_value());
  }
  SetUp();
  {
    // The opener succeeds and nobody calls back, so the wait ends after 100 ms with the expired
    // text instead of the cancelled one.
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 100ms);
    auto code = WaitForGoogleCallback(ctx, listener_, "st", url,
                                      [](const std::string&) { return core::Ok(); }, {});
    cancel();
    ASSERT_FALSE(code.has_value());
    EXPECT_EQ(code.error().Text(), kGoogleAuthExpired);
  }
}

// The first three rows pass the same error and differ in the context alone: an ended context
// decides the text before the error is looked at. With a live one the error is mapped, and a plain
// error keeps its text.
TEST(GoogleLoginError, Mapping) {
  auto [live, c0] = core::WithCancel(core::Context::Background());
  auto [cancelled, c1] = core::WithCancel(core::Context::Background());
  c1();
  // Even a zero timeout may take a moment to register, so the loop below waits until the context
  // reports it.
  auto [expired, c2] = core::WithTimeout(core::Context::Background(), 0ms);
  while (!expired.Err()) std::this_thread::yield();
  const auto unimplemented = StatusError(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""), false);
  const auto deadline = StatusError(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, ""), true);
  // The status message is itself one of the known words, and it comes through although the code is
  // NOT_FOUND and the context is live.
  const auto word =
      StatusError(grpc::Status(grpc::StatusCode::NOT_FOUND, "GoogleAuthExpired"), false);
  const struct {
    const core::Context* ctx;
    core::Error err;
    std::string want;
  } cases[] = {
      {&cancelled, unimplemented, "GoogleAuthCanceled"},
      {&expired, unimplemented, "GoogleAuthExpired"},
      {&live, unimplemented, "GoogleAuthUnavailable"},
      {&live, deadline, "ConnectionTimeout"},
      {&live, word, "GoogleAuthExpired"},
      {&live, core::Error::New("plain"), "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoogleLoginError(*c.ctx, c.err).Text(), c.want);
  // Called only after the table has run, because calling it earlier would turn the live rows into
  // cancelled ones.
  c0();
  c2();
}

}  // namespace
}  // namespace movra::workspace
