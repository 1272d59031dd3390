// Google sign-in against the test control server (TLS) and the fake authorization server: the
// whole round trip with a scripted browser and once with headless Chromium, one attempt at a
// time, cancellation closing the listener, refusal at Google, a sign-in that changed during the
// wait, linking, a server without the Google calls, and the refusals before any browser opens.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "http/url.h"
#include "net/tcp.h"
#include "platform/process.h"
#include "tests/support/controlserver/controlserver.h"
#include "tests/support/controlserver/fakegoogle.h"
#include "workspace/google_login.h"
#include "workspace/options_for_test.h"
#include "workspace/rpc_error.h"
#include "workspace/server_fixture_for_test.h"
#include "workspace/workspace.h"

namespace movra::workspace {

// Runs Google sign-in from end to end against a TLS control server and a fake authorization
// server. Fixture options replace the browser with a hook: GoogleLogin calls it with the
// authorization address, and by default a browser thread follows the fake's redirect to the
// service's loopback listener, which lets the login call return. Tests set on_open_ to hold the
// wait open, change state in the middle of it or start Chromium. The access struct reaches the
// service's private login and connection under its mutex, while the fixture's mu_ guards the lists
// that browser and service threads fill.
struct WorkspaceServiceTestAccess {
  static std::string DeviceUUID(WorkspaceService& s) { return s.identity_->DeviceUUID(); }
  static bool Connected(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return s.rpc_ != nullptr;
  }
  // Plants a login without asking the server; it carries a token and a session id but no user. It
  // takes the service's mutex, so it works from inside the browser hook only because GoogleLogin
  // calls that hook with the mutex released.
  static void SignIn(WorkspaceService& s, const std::string& id) {
    std::lock_guard lock(s.mu_);
    pb::LoginSession login;
    login.set_access_token("other-token");
    login.set_login_session_id(id);
    s.login_ = login;
  }
  // No login reads as an empty id, the same convention GoogleLogin uses when it compares the
  // sign-in before and after the wait.
  static std::string LoginID(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return s.login_ ? s.login_->login_session_id() : "";
  }
};

namespace {

using namespace std::chrono_literals;
using Access = WorkspaceServiceTestAccess;

// The port of the redirect address inside an authorization address.
uint16_t CallbackPort(const std::string& authorization_url) {
  // The redirect address is itself a query value, so its colons and slashes appear
  // percent-encoded.
  const std::string key = "redirect_uri=http%3A%2F%2F127.0.0.1%3A";
  const size_t at = authorization_url.find(key);
  // Zero stands for an address without a loopback redirect; the caller asserts against it before
  // using the port.
  if (at == std::string::npos) return 0;
  // stoi stops at the first character that is no digit: from "45123%2Foauth" it takes 45123.
  return static_cast<uint16_t>(std::stoi(authorization_url.substr(at + key.size())));
}

// A GET of an http address on loopback, as a browser following a redirect.
std::string Follow(const std::string& address) {
  // An address that does not parse and a refused connection both give an empty string, so a
  // caller's check on the reply's start fails instead of the thread throwing.
  auto url = http::ParseURL(address);
  if (!url) return "";
  auto conn = net::DialTCP(core::Context::Background(), url->host);
  if (!conn) return "";
  (*conn)->SetDeadline(net::Clock::now() + 5s);
  const std::string req =
      "GET " + url->path + "?" + url->query + " HTTP/1.1\r\nHost: " + url->host + "\r\n\r\n";
  (void)(*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  // The loop below ends on any read error, be it the server closing or the five second deadline,
  // and whatever arrived until then is returned.
  std::string out;
  uint8_t buf[2048];
  while (auto n = (*conn)->Read(buf)) out.append(reinterpret_cast<const char*>(buf), *n);
  return out;
}

class GoogleFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/workspace-google-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    auto google = controlserver::FakeGoogle::Start("movra-test-client");
    ASSERT_TRUE(google.has_value()) << google.error().Text();
    google_ = std::move(*google);
    google_->SetAccount(controlserver::GoogleAccount{"sub-1", "user@example.com", true});
    controlserver::Options so;
    so.tls = true;
    // The control server exchanges codes at the fake's token endpoint, whose certificate comes
    // from the fake's own CA; without that CA the TLS connection would be refused.
    so.google_token_endpoint = google_->TokenEndpoint();
    so.google_ca_pem = google_->CAPem();
    auto server = controlserver::ControlServer::Start(so);
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
  }
  // The order matters. Shutdown lets Run return so that runner_ can be joined, and the browser
  // threads are joined while the fixture they write to still exists. The service goes before the
  // server it talks to. Each step tolerates a SetUp or Connect that stopped halfway.
  void TearDown() override {
    if (service_) service_->Shutdown();
    if (runner_.joinable()) runner_.join();
    for (auto& t : browsers_) t.join();
    service_.reset();
    if (server_) server_->Stop();
    std::filesystem::remove_all(root_);
  }

  // server_ must already be the one the test wants, since its address and CA file are read here
  // and copied into the options.
  Options MakeOptions(bool tls = true) {
    Options o = testing::LocalOptions(root_, server_->Address());
    const std::string ca = server_->CAFile().string();
    // Captures by value, because the options keep this function after MakeOptions has returned.
    // Other variables read as empty, so the real environment does not leak in.
    o.getenv = [ca, tls](const char* name) {
      const std::string_view n(name);
      if (n == "MOVRA_CONTROL_TLS") return std::string(tls ? "1" : "0");
      if (n == "MOVRA_CA_FILE") return ca;
      return std::string();
    };
    o.timings.retry_initial = 50ms;
    // The scripted browser: what Google answers, followed to the callback.
    o.open_url = [this](const std::string& url) -> core::Status {
      // Counted before the hook runs, so an opening that then fails counts too; a count of zero
      // proves the service never got as far as the browser.
      opened_++;
      // on_open_ is looked up at call time, so a test may set it before or after building the
      // options.
      if (on_open_) return on_open_(url);
      return FollowGoogle(url);
    };
    return o;
  }
  // Authorize plays the user at Google and yields the redirect. Fetching it happens on a thread of
  // its own, so the hook returns at once, as starting a real browser does, and the service goes on
  // to wait for the callback.
  core::Status FollowGoogle(const std::string& url) {
    auto location = google_->Authorize(url);
    if (!location) return core::Fail(location.error());
    std::lock_guard lock(mu_);
    // page_ is written without mu_; a test has to join this thread before reading it.
    browsers_.emplace_back([this, l = *location] { page_ = Follow(l); });
    return core::Ok();
  }
  // The hooks are set before Run starts, so no early event is missed. A failed ASSERT here leaves
  // only this helper, not the test that called it.
  void Connect(Options o) {
    auto s = WorkspaceService::New(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    service_ = std::move(*s);
    service_->SetEmit([this](std::string_view n, std::string_view) {
      std::lock_guard lock(mu_);
      events_.emplace_back(n);
    });
    service_->SetShowMainWindow([this] { shown_++; });
    runner_ = std::thread([this] { service_->Run(); });
    const std::string uuid = Access::DeviceUUID(*service_);
    // The two ends notice the connection at different moments: first the server sees the stream,
    // then the service publishes its rpc_. A login before the second point could fail for want of
    // a connection.
    ASSERT_TRUE(server_->WaitForStream(uuid, 10s).has_value());
    ASSERT_TRUE(testing::WaitUntil([&] { return Access::Connected(*service_); }));
  }
  // Success becomes an empty string, so comparing with "" prints the error's word when a call
  // fails unexpectedly.
  std::string ErrorOf(const core::Status& st) { return st ? "" : st.error().Text(); }
  int Events(std::string_view name) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), name));
  }

  std::filesystem::path root_;
  std::unique_ptr<controlserver::FakeGoogle> google_;
  std::unique_ptr<controlserver::ControlServer> server_;
  std::unique_ptr<WorkspaceService> service_;
  std::thread runner_;
  std::mutex mu_;
  std::vector<std::thread> browsers_;  // mu_
  std::vector<std::string> events_;    // mu_
  // Written by a browser thread and read only after that thread was joined, which is why it needs
  // no lock.
  std::string page_;
  std::function<core::Status(const std::string&)> on_open_;
  std::atomic<int> opened_{0};
  std::atomic<int> shown_{0};
};

TEST_F(GoogleFlowTest, SignsInThenLinks) {
  Connect(MakeOptions());
  ASSERT_EQ(ErrorOf(service_->LoginWithGoogle(core::Context::Background())), "");
  auto user = service_->GetUserInfo();
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->email, "user@example.com");
  EXPECT_EQ(opened_, 1);
  EXPECT_EQ(shown_, 1);
  EXPECT_EQ(Events("user:status"), 1);
  {
    // Joining makes the page complete and visible here. Holding mu_ meanwhile cannot deadlock, as
    // Follow never takes it. The list is then cleared because joining a thread twice throws, and
    // TearDown joins whatever is left.
    std::lock_guard lock(mu_);
    for (auto& t : browsers_) t.join();
    browsers_.clear();
  }
  EXPECT_TRUE(page_.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(page_.ends_with(kGoogleCallbackPage));
  // A Google sign-in adds nothing to the login history.
  EXPECT_TRUE(service_->GetLoginHistory().empty());

  // Signed in: another sign-in is refused before any browser opens; linking goes through.
  EXPECT_EQ(ErrorOf(service_->LoginWithGoogle(core::Context::Background())), kAlreadyLoggedIn);
  // The replace flag does not get past the device's own check: a login that is present refuses
  // this call just as it refuses a plain one.
  EXPECT_EQ(ErrorOf(service_->ReplaceGoogleLogin(core::Context::Background())), kAlreadyLoggedIn);
  EXPECT_EQ(opened_, 1);
  EXPECT_EQ(ErrorOf(service_->LinkGoogleAccount(core::Context::Background())), "");
  EXPECT_EQ(opened_, 2);
  // One event from the sign-in and one from linking; the two refused calls in between emitted
  // nothing.
  EXPECT_EQ(Events("user:status"), 2);
}

// Had the hook itself failed, the word would be kGoogleAuthFailed; the canceled word shows that
// the refusal travelled through the callback. GoogleLogin then returns before it sets up the
// showing of the main window, so shown_ stays zero.
TEST_F(GoogleFlowTest, RefusedAtGoogle) {
  google_->SetAccount(std::nullopt);
  Connect(MakeOptions());
  EXPECT_EQ(ErrorOf(service_->LoginWithGoogle(core::Context::Background())), kGoogleAuthCanceled);
  EXPECT_EQ(shown_, 0);
  EXPECT_FALSE(service_->GetUserInfo().has_value());
}

TEST_F(GoogleFlowTest, OneAttemptAtATimeAndCancellationClosesTheListener) {
  // A promise can be set only once, so a second attempt that reached the hook would throw as well
  // as raise opened_.
  std::promise<uint16_t> opened;
  on_open_ = [&](const std::string& url) {
    opened.set_value(CallbackPort(url));
    return core::Ok();  // the user stays in the browser
  };
  Connect(MakeOptions());
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto first =
      std::async(std::launch::async, [&, c = ctx] { return service_->LoginWithGoogle(c); });
  auto port_future = opened.get_future();
  ASSERT_EQ(port_future.wait_for(10s), std::future_status::ready);
  const uint16_t port = port_future.get();
  ASSERT_NE(port, 0);
  // The first attempt holds the attempt lock for its whole wait; this one fails to take it and
  // returns without blocking.
  EXPECT_EQ(ErrorOf(service_->LoginWithGoogle(core::Context::Background())), kGoogleAuthInProgress);
  EXPECT_EQ(opened_, 1);
  // A callback with a wrong state is refused and leaves the wait alone.
  EXPECT_TRUE(Follow("http://127.0.0.1:" + std::to_string(port) + "/oauth/google/callback?state=x")
                  .starts_with("HTTP/1.1 "));
  cancel();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ErrorOf(first.get()), kGoogleAuthCanceled);
  // The first call has returned by now, so a refused connection shows that the listener was closed
  // no later than that return.
  EXPECT_FALSE(
      net::DialTCP(core::Context::Background(), "127.0.0.1:" + std::to_string(port)).has_value());
  EXPECT_EQ(shown_, 0);
}

// The login gets a background context, which never ends by itself, so only the service's own
// shutdown can end the wait. TearDown calls Shutdown again, which therefore has to bear
// repetition.
TEST_F(GoogleFlowTest, ShutdownEndsTheAttempt) {
  std::promise<void> opened;
  on_open_ = [&](const std::string&) {
    opened.set_value();
    return core::Ok();
  };
  Connect(MakeOptions());
  auto attempt = std::async(std::launch::async,
                            [&] { return service_->LoginWithGoogle(core::Context::Background()); });
  ASSERT_EQ(opened.get_future().wait_for(10s), std::future_status::ready);
  service_->Shutdown();
  ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ErrorOf(attempt.get()), kGoogleAuthCanceled);
}

TEST_F(GoogleFlowTest, SignInChangedDuringTheWait) {
  on_open_ = [&](const std::string& url) {
    // The hook runs after GoogleLogin noted an empty login id and before it compares again, so ""
    // meets "login-meanwhile" and the code is dropped.
    Access::SignIn(*service_, "login-meanwhile");
    return FollowGoogle(url);
  };
  Connect(MakeOptions());
  EXPECT_EQ(ErrorOf(service_->LoginWithGoogle(core::Context::Background())), kGoogleAuthExpired);
  // The login planted during the wait survives the failed attempt.
  EXPECT_EQ(Access::LoginID(*service_), "login-meanwhile");
  EXPECT_EQ(shown_, 1);  // the browser did come back
}

TEST_F(GoogleFlowTest, RefusedBeforeAnyBrowser) {
  // Without TLS nothing is asked of the server: the service need not even run.
  auto s = WorkspaceService::New(MakeOptions(false));
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // Connect is skipped, so runner_ never starts; TearDown's joinable check covers this.
  service_ = std::move(*s);
  EXPECT_EQ(ErrorOf(service_->LoginWithGoogle(core::Context::Background())),
            kGoogleAuthRequiresTLS);
  EXPECT_EQ(ErrorOf(service_->ReplaceGoogleLogin(core::Context::Background())),
            kLoginReplacementRequiresTLS);
  EXPECT_EQ(ErrorOf(service_->LinkGoogleAccount(core::Context::Background())),
            kGoogleAuthRequiresTLS);
  EXPECT_EQ(opened_, 0);
}

// The new server gets no token endpoint and must replace the old one before MakeOptions reads its
// address. The unavailable word comes from the first control call, ahead of the browser.
TEST_F(GoogleFlowTest, ServerWithoutGoogle) {
  server_->Stop();
  controlserver::Options so;
  so.tls = true;
  auto server = controlserver::ControlServer::Start(so);
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  server_ = std::move(*server);
  Connect(MakeOptions());
  EXPECT_EQ(ErrorOf(service_->LoginWithGoogle(core::Context::Background())),
            kGoogleAuthUnavailable);
  EXPECT_EQ(opened_, 0);
}

TEST_F(GoogleFlowTest, NoShellNoSignIn) {
  Options o = MakeOptions();
  o.open_url = nullptr;
  Connect(std::move(o));
  // Both sources of an opener are empty here, the option and the one set through SetOpenURL.
  EXPECT_EQ(ErrorOf(service_->LoginWithGoogle(core::Context::Background())), kGoogleAuthFailed);
  // Linking needs a sign-in.
  service_->SetOpenURL([](const std::string&) { return core::Ok(); });
  // With an opener set, the call passes the browser check and fails later, for lack of a login to
  // link to.
  EXPECT_EQ(ErrorOf(service_->LinkGoogleAccount(core::Context::Background())),
            kAuthenticationRequired);
}

// The real thing once: Debian's Chromium, headless, sent to the fake authorization server in
// place of Google's host, follows its redirect to the callback and runs the page. The page's
// policy must let its script run: the script closes the only tab, so the browser ends by itself;
// a refused script leaves a policy violation in the log and the browser running.
TEST_F(GoogleFlowTest, HeadlessChromium) {
  const std::filesystem::path chromium = "/usr/bin/chromium";
  ASSERT_TRUE(std::filesystem::exists(chromium)) << "chromium is a dependency (scripts/deps.sh)";
  const uint16_t google_port = static_cast<uint16_t>(
      std::stoi(google_->TokenEndpoint().substr(std::string("https://127.0.0.1:").size())));
  std::unique_ptr<platform::Process> browser;
  std::thread reader;
  std::mutex log_mu;
  std::string log;
  on_open_ = [&](const std::string& url) -> core::Status {
    auto p = platform::Process::Spawn(
        {.executable = chromium,
         .args = {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--enable-logging=stderr", "--v=0",
                  "--user-data-dir=" + (root_ / "chromium").string(),
                  // Google's host is this machine's fake one; its throw-away certificate is
                  // for loopback, so the name check is off for this profile only.
                  "--host-resolver-rules=MAP accounts.google.com:443 127.0.0.1:" +
                      std::to_string(google_port),
                  "--ignore-certificate-errors", url},
         .stdin_mode = platform::Stdio::kNull,
         .stdout_mode = platform::Stdio::kNull,
         .stderr_mode = platform::Stdio::kPipe});
    if (!p) return core::Fail(p.error());
    browser = std::move(*p);
    // Draining stderr all the time keeps Chromium from blocking on a full pipe. The read returns
    // zero once every writer has closed its end.
    reader = std::thread([&, fd = browser->TakeStderr()] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd.Get(), buf, sizeof buf)) > 0) {
        std::lock_guard lock(log_mu);
        log.append(buf, static_cast<size_t>(n));
      }
    });
    return core::Ok();
  };
  Options o = MakeOptions();
  o.google_login.callback = 60s;
  Connect(std::move(o));
  EXPECT_EQ(ErrorOf(service_->LoginWithGoogle(core::Context::Background())), "");
  const auto logged = [&](std::string_view text) {
    std::lock_guard lock(log_mu);
    return log.find(text) != std::string::npos;
  };
  ASSERT_TRUE(browser);
  // The login returns when the code arrives, while the page may still be running, so the browser
  // gets up to 20 seconds more to end by itself.
  auto [wait_ctx, stop_wait] = core::WithTimeout(core::Context::Background(), 20s);
  EXPECT_TRUE(browser->Wait(wait_ctx).has_value()) << "the page's script did not close the tab";
  stop_wait();
  // Close comes before the join, since the reader finishes only when the pipe's writing ends are
  // gone.
  browser->Close();
  reader.join();
  // Checked after the join, when the log is complete.
  EXPECT_FALSE(logged("Content Security Policy"));
  auto user = service_->GetUserInfo();
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->email, "user@example.com");
  EXPECT_EQ(shown_, 1);
}

}  // namespace
}  // namespace movra::workspace
