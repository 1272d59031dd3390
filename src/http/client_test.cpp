#include "http/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "fakedir/server.h"
#include "net/tcp.h"

namespace movra::http {
namespace {

using namespace std::chrono_literals;
using fakedir::RecordedRequest;
using fakedir::Reply;
using fakedir::TestServer;

std::shared_ptr<const net::TLSConfig> Trusting(const TestServer& server) {
  auto tls = std::make_shared<net::TLSConfig>();
  tls->use_system_roots = false;
  tls->root_pems = {server.CACertPEM()};
  return tls;
}

std::shared_ptr<Client> MakeClient(ClientOptions options) {
  auto client = NewClient(std::move(options));
  if (!client) ADD_FAILURE() << client.error().Text();
  return client ? *client : nullptr;
}

core::Context Ctx() { return core::Context::Background(); }

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = TestServer::Start();
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server_ = std::move(*s);
    client_ = MakeClient({.timeout = 10s, .tls = Trusting(*server_)});
    ASSERT_NE(client_, nullptr);
  }
  std::unique_ptr<TestServer> server_;
  std::shared_ptr<Client> client_;
};

TEST_F(ClientTest, SendsTheRequestAsGiven) {
  server_->Route("POST", "/v1/things", [](const RecordedRequest&) {
    return Reply{.status = 201, .body = R"({"ok":true})", .headers = {{"X-Answer", "42"}}};
  });
  server_->Route("DELETE", "/v1/things/7",
                 [](const RecordedRequest&) { return Reply{.status = 204}; });
  server_->Route("GET", "/v1/things/7", [](const RecordedRequest&) {
    return Reply{.body = "seven", .content_type = "text/plain"};
  });

  struct Case {
    Request request;
    int status;
    std::string body;
    bool sends_body;
  };
  const Case cases[] = {
      {{.method = "POST",
        .url = server_->URL() + "/v1/things",
        .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}},
        .body = R"({"a":1})"},
       201,
       R"({"ok":true})",
       true},
      {{.method = "POST", .url = server_->URL() + "/v1/things"}, 201, R"({"ok":true})", false},
      {{.method = "DELETE", .url = server_->URL() + "/v1/things/7"}, 204, "", false},
      {{.method = "GET", .url = server_->URL() + "/v1/things/7"}, 200, "seven", false},
  };
  for (const Case& c : cases) {
    const size_t before = server_->Requests().size();
    auto response = client_->Do(Ctx(), c.request);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    EXPECT_FALSE(response->body_truncated);
    EXPECT_EQ(response->protocol, "HTTP/1.1");  // the test server offers no HTTP/2
    auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const RecordedRequest& got = requests.back();
    EXPECT_EQ(got.method, c.request.method);
    EXPECT_EQ(got.body, c.request.body.value_or(""));
    for (const Header& h : c.request.headers) {
      EXPECT_TRUE(got.HasHeader(h.name)) << h.name;
      EXPECT_EQ(got.Header(h.name), h.value) << h.name;
    }
    // libcurl's form content type and 100-continue never leak into our requests.
    if (!FindHeader(c.request.headers, "Content-Type")) {
      EXPECT_FALSE(got.HasHeader("Content-Type")) << c.request.method;
    }
    EXPECT_FALSE(got.HasHeader("Expect"));
    if (c.status == 201) {
      EXPECT_EQ(FindHeader(response->headers, "x-answer"), "42");
    }
  }
}

TEST(ClientWireTest, HeaderWithAnEmptyValueIsSent) {
  // The test server drops empty header values when it parses, so read the request raw.
  auto listener = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  std::string raw;
  std::thread server([&] {
    (*listener)->SetDeadline(net::Clock::now() + 10s);
    auto conn = (*listener)->Accept();
    if (!conn) return;
    (*conn)->SetDeadline(net::Clock::now() + 10s);
    uint8_t buf[4096];
    while (raw.find("\r\n\r\n") == std::string::npos) {
      auto n = (*conn)->Read(buf);
      if (!n) return;
      raw.append(reinterpret_cast<const char*>(buf), *n);
    }
    std::string_view answer = "HTTP/1.1 204 No Content\r\n\r\n";
    (void)(*conn)->Write({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()});
    (void)(*conn)->Close();
  });
  auto client = MakeClient({.timeout = 10s});
  auto response =
      client->Do(Ctx(), {.url = "http://127.0.0.1:" + std::to_string((*listener)->Port()) + "/",
                         .headers = {{"X-Empty", ""}, {"X-Full", "v"}}});
  server.join();
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->status, 204);
  EXPECT_NE(raw.find("\r\nX-Empty:"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nX-Full: v\r\n"), std::string::npos) << raw;
}

TEST_F(ClientTest, RedirectIsTheAnswer) {
  server_->Route("GET", "/from", [&](const RecordedRequest&) {
    return Reply{.status = 302, .body = "moved", .headers = {{"Location", "/to"}}};
  });
  server_->Route("GET", "/to", [](const RecordedRequest&) { return Reply{.body = "here"}; });
  auto response = client_->Do(Ctx(), {.url = server_->URL() + "/from"});
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->body, "moved");
  EXPECT_EQ(FindHeader(response->headers, "Location"), "/to");
  EXPECT_EQ(server_->Requests().size(), 1u);
}

TEST_F(ClientTest, BodyLimit) {
  struct Case {
    size_t size;
    size_t limit;
    bool truncated;
  };
  for (const Case c : {Case{0, 16, false}, Case{100, 100, false}, Case{101, 100, true},
                       Case{1 << 20, 16384, true}, Case{10, 0, true}}) {
    std::string body(c.size, 'x');
    server_->Route("GET", "/body", [body](const RecordedRequest&) {
      return Reply{.body = body, .content_type = "text/plain"};
    });
    auto response =
        client_->Do(Ctx(), {.url = server_->URL() + "/body", .max_body_bytes = c.limit});
    ASSERT_TRUE(response.has_value()) << c.size << ": " << response.error().Text();
    EXPECT_EQ(response->body.size(), std::min(c.size, c.limit)) << c.size;
    EXPECT_EQ(response->body_truncated, c.truncated) << c.size;
    EXPECT_EQ(response->status, 200);
  }
}

// A body writer gets the body in pieces (within the limit) with the status and headers, and its
// error ends the transfer and is returned as it is.
TEST_F(ClientTest, BodyWriter) {
  struct Case {
    size_t size;
    size_t limit;
    bool truncated;
    std::optional<size_t> fail_after;  // the writer refuses once it holds this many bytes
  };
  for (const Case c : {Case{0, 16, false, {}}, Case{200000, 200000, false, {}},
                       Case{200001, 200000, true, {}}, Case{300000, 1 << 20, false, 1}}) {
    std::string body(c.size, 'y');
    server_->Route("GET", "/body", [body](const RecordedRequest&) {
      return Reply{.status = 203, .body = body, .headers = {{"X-Kind", "file"}}};
    });
    std::string got;
    int calls = 0;
    Request req{.url = server_->URL() + "/body", .max_body_bytes = c.limit};
    req.body_writer = [&](const Response& head, std::string_view piece) -> core::Status {
      ++calls;
      EXPECT_EQ(head.status, 203);
      EXPECT_EQ(FindHeader(head.headers, "x-kind"), "file");
      got.append(piece);
      if (c.fail_after && got.size() >= *c.fail_after) return core::Fail("writer refused");
      return core::Ok();
    };
    auto response = client_->Do(Ctx(), req);
    if (c.fail_after) {
      ASSERT_FALSE(response.has_value()) << c.size;
      EXPECT_EQ(response.error().Text(), "writer refused");
      EXPECT_EQ(calls, 1);
      continue;
    }
    ASSERT_TRUE(response.has_value()) << c.size << ": " << response.error().Text();
    EXPECT_EQ(got, body.substr(0, c.limit)) << c.size;
    EXPECT_TRUE(response->body.empty());
    EXPECT_EQ(response->body_truncated, c.truncated) << c.size;
    EXPECT_EQ(response->status, 203);
  }
}

TEST_F(ClientTest, TimeoutAndCancellation) {
  server_->Route("GET", "/slow",
                 [](const RecordedRequest&) { return Reply{.body = "late", .delay = 10s}; });
  const std::string url = server_->URL() + "/slow";
  {
    auto quick = MakeClient({.timeout = 200ms, .tls = Trusting(*server_)});
    auto start = std::chrono::steady_clock::now();
    auto response = quick->Do(Ctx(), {.url = url});
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().Is(core::ErrTimeout())) << response.error().Text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  {
    auto [ctx, cancel] = core::WithCancel(Ctx());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto response = client_->Do(ctx, {.url = url});
    canceller.join();
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().Is(core::ErrCanceled())) << response.error().Text();
    // Woken at once, not at the next periodic look at the context.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  }
  {
    auto [ctx, cancel] = core::WithTimeout(Ctx(), 150ms);
    auto response = client_->Do(ctx, {.url = url});
    cancel();
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().Is(core::ErrDeadlineExceeded())) << response.error().Text();
  }
  {
    const size_t before = server_->Requests().size();
    auto [ctx, cancel] = core::WithCancel(Ctx());
    cancel();
    auto response = client_->Do(ctx, {.url = url});
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().Is(core::ErrCanceled()));
    EXPECT_EQ(server_->Requests().size(), before);
  }
}

TEST(ClientTLSTest, Settings) {
  auto s = TestServer::Start({.tls = true, .require_client_certificate = true});
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  TestServer& server = **s;
  server.SetFallback([](const RecordedRequest&) { return Reply{.body = "hi"}; });
  auto issued = server.IssueClientCertificate();
  ASSERT_TRUE(issued.has_value());
  auto cert = net::TLSCertificate::FromPEM(issued->chain_pem, issued->key_pem);
  ASSERT_TRUE(cert.has_value());

  auto with = [&](auto change) {
    auto tls = std::make_shared<net::TLSConfig>(*Trusting(server));
    tls->certificates = {*cert};
    change(*tls);
    return tls;
  };
  struct Case {
    const char* name;
    std::shared_ptr<const net::TLSConfig> tls;
    bool ok;
    bool verification_error;
  };
  const Case cases[] = {
      {"trusted CA and client certificate", with([](net::TLSConfig&) {}), true, false},
      {"TLS 1.3 only", with([](net::TLSConfig& c) { c.min_version = net::TLSVersion::kTLS13; }),
       true, false},
      {"system roots only", with([](net::TLSConfig& c) {
         c.root_pems.clear();
         c.use_system_roots = true;
       }),
       false, true},
      {"no roots at all", with([](net::TLSConfig& c) {
         c.root_pems.clear();
         c.use_system_roots = false;
       }),
       false, true},
      {"verification off", with([](net::TLSConfig& c) {
         c.root_pems.clear();
         c.insecure_skip_verify = true;
       }),
       true, false},
      {"no client certificate", with([](net::TLSConfig& c) { c.certificates.clear(); }), false,
       false},
      {"server name of the URL", with([](net::TLSConfig& c) { c.server_name = "127.0.0.1"; }), true,
       false},
  };
  for (const Case& c : cases) {
    auto client = MakeClient({.timeout = 10s, .tls = c.tls});
    ASSERT_NE(client, nullptr) << c.name;
    auto response = client->Do(Ctx(), {.url = server.URL() + "/"});
    EXPECT_EQ(response.has_value(), c.ok)
        << c.name << ": " << (response ? "" : response.error().Text());
    if (!response) {
      EXPECT_EQ(response.error().Is(net::ErrCertificateVerification()), c.verification_error)
          << c.name << ": " << response.error().Text();
    }
  }
}

TEST(ClientRefusesTest, UnsafeOrUnsupportedInput) {
  {
    auto tls = std::make_shared<net::TLSConfig>();
    tls->verify_peer_certificate = [](const net::TLSConfig::RawCerts&) { return core::Ok(); };
    EXPECT_FALSE(NewClient({.tls = tls}).has_value());
  }
  auto s = TestServer::Start({.tls = false});
  ASSERT_TRUE(s.has_value());
  auto client = MakeClient({.timeout = 5s});
  const std::string url = (*s)->URL() + "/x";
  auto tls_named = std::make_shared<net::TLSConfig>();
  tls_named->server_name = "other.example";
  auto named = MakeClient({.timeout = 5s, .tls = tls_named});
  struct Case {
    const char* name;
    std::shared_ptr<Client> client;
    Request request;
  };
  const Case cases[] = {
      {"CR LF in a header value", client, {.url = url, .headers = {{"X-A", "a\r\nX-Injected: 1"}}}},
      {"NUL in a header value", client, {.url = url, .headers = {{"X-A", std::string("a\0b", 3)}}}},
      {"colon in a header name", client, {.url = url, .headers = {{"X:A", "a"}}}},
      {"space in the method", client, {.method = "GET /", .url = url}},
      {"other scheme", client, {.url = "ftp://127.0.0.1/x"}},
      {"relative URL", client, {.url = "/x"}},
      {"control byte in the URL", client, {.url = url + "\n"}},
      {"server name other than the host", named, {.url = url}},
  };
  for (const Case& c : cases) {
    auto response = c.client->Do(Ctx(), c.request);
    EXPECT_FALSE(response.has_value()) << c.name;
  }
  EXPECT_TRUE((*s)->Requests().empty());
}

TEST(ClientErrorsTest, NoSecretsInErrors) {
  // A port that nobody listens on.
  uint16_t port = 0;
  {
    auto probe = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(probe.has_value());
    port = (*probe)->Port();
  }
  auto client = MakeClient({.timeout = 5s});
  auto response =
      client->Do(Ctx(), {.method = "POST",
                         .url = "http://user:hunter2@127.0.0.1:" + std::to_string(port) + "/x",
                         .headers = {{"Authorization", "Bearer secret-token"}}});
  ASSERT_FALSE(response.has_value());
  const std::string& text = response.error().Text();
  EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_NE(text.find("POST"), std::string::npos) << text;
  EXPECT_NE(response.error().As<CurlError>(), nullptr);
  // Nor when the URL is refused before anything is sent.
  auto refused = client->Do(Ctx(), {.url = "http://user:hunter2@127.0.0.1:1/x\n"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text().find("hunter2"), std::string::npos) << refused.error().Text();
}

// Changes an environment variable for one test and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ClientProxyTest, FromTheEnvironmentButNeverForLoopback) {
  auto s = TestServer::Start({.tls = false});
  ASSERT_TRUE(s.has_value());
  TestServer& proxy = **s;  // plays the proxy and the loopback server at once
  proxy.SetFallback([](const RecordedRequest&) { return Reply{.body = "via"}; });
  ScopedEnv http_proxy("http_proxy", proxy.URL());
  ScopedEnv no_proxy("no_proxy", "");
  auto client = MakeClient({.timeout = 5s});

  // A name that only the proxy can reach: the request arrives in absolute form.
  auto proxied = client->Do(Ctx(), {.url = "http://directory.invalid/v1/sessions"});
  ASSERT_TRUE(proxied.has_value()) << proxied.error().Text();
  EXPECT_EQ(proxied->body, "via");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://directory.invalid/v1/sessions");

  // Loopback goes direct even though the proxy variable names a dead port.
  auto other = TestServer::Start({.tls = false});
  ASSERT_TRUE(other.has_value());
  (*other)->SetFallback([](const RecordedRequest&) { return Reply{.body = "direct"}; });
  ScopedEnv dead_proxy("http_proxy", "http://127.0.0.1:1");
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto direct =
        client->Do(Ctx(), {.url = "http://" + host + ":" + std::to_string((*other)->Port()) + "/"});
    ASSERT_TRUE(direct.has_value()) << host << ": " << direct.error().Text();
    EXPECT_EQ(direct->body, "direct");
  }
}

}  // namespace
}  // namespace movra::http
