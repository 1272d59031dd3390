// Update checks and downloads: the download against loopback HTTPS servers (redirects, sizes,
// an empty body, a slow server), and the update and Npcap requests of a workspace against the
// test control server, up to the release check of a downloaded file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "endpoint/adapter.h"
#include "fakedir/server.h"
#include "workspace/files_for_test.h"
#include "workspace/rpc_error.h"
#include "workspace/server_fixture_for_test.h"
#include "workspace/updates.h"
#include "workspace/workspace.h"

namespace movra::workspace {

// Gives the tests a view of WorkspaceService's internals, and the fixture base takes it as its
// template argument. It stays outside the unnamed namespace below, since a type declared in there
// would not be the one that a friend declaration in movra::workspace names.
struct WorkspaceServiceTestAccess {
  static std::string DeviceUUID(WorkspaceService& s) { return s.identity_->DeviceUUID(); }
  // rpc_ is read under mu_, so the answer is a snapshot that may be out of date as soon as the
  // lock is released.
  static bool Connected(WorkspaceService& s) {
    std::lock_guard lock(s.mu_);
    return s.rpc_ != nullptr;
  }
};

namespace {

namespace fs = std::filesystem;
using Access = WorkspaceServiceTestAccess;
using namespace std::chrono_literals;
using controlserver::Fault;

// With the system's roots off, a TLS handshake succeeds only with a server whose certificate
// chains to ca_pem, so the download tests do not depend on the machine's certificates.
std::shared_ptr<http::Client> ClientTrusting(const std::string& ca_pem) {
  auto tls = std::make_shared<net::TLSConfig>();
  tls->use_system_roots = false;
  tls->root_pems = {ca_pem};
  auto client = http::NewClient({.tls = tls});
  EXPECT_TRUE(client.has_value());
  return *client;
}

// Fills in only the version and the address. The DownloadUpdate tests vary the address alone, and
// the version is the same throughout.
pb::DesktopUpdateInfo Offer(std::string url) {
  pb::DesktopUpdateInfo info;
  info.set_version("v2.1.0");
  info.set_download_url(std::move(url));
  return info;
}

// Runs DownloadUpdate with a real HTTP client against two loopback servers, one with TLS and one
// without. The client trusts the TLS server's own authority, so it has to be made after that
// server has started.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto https = fakedir::TestServer::Start();
    ASSERT_TRUE(https.has_value()) << https.error().Text();
    https_ = std::move(*https);
    auto plain = fakedir::TestServer::Start({.tls = false});
    ASSERT_TRUE(plain.has_value());
    plain_ = std::move(*plain);
    client_ = ClientTrusting(https_->CACertPEM());
    // /hop/N redirects to /hop/N-1 (relative to this server), /hop/0 to the file.
    for (int n = 0; n <= 6; ++n) {
      // The Location is a path without a host, so the client has to resolve it against the address
      // it just asked. From /hop/3 the requests are /hop/3, /hop/2, /hop/1, /hop/0 and /file:
      // five, exactly kUpdateMaxRequests. From /hop/4 the fifth request is /hop/0, whose redirect
      // to /file would need a sixth.
      const std::string next = n == 0 ? "/file" : "/hop/" + std::to_string(n - 1);
      https_->Route("GET", "/hop/" + std::to_string(n), [next](const fakedir::RecordedRequest&) {
        return fakedir::Reply{.status = 302, .headers = {{"Location", next}}};
      });
    }
    Serve("/file", "the release");
    // This route answers successfully, so a redirect wrongly followed to plain http would show up
    // as a body and a recorded request and not as a failed connection.
    plain_->Route("GET", "/file", [](const fakedir::RecordedRequest&) {
      return fakedir::Reply{.body = "over plain http"};
    });
    https_->Route("GET", "/to-plain", [this](const fakedir::RecordedRequest&) {
      return fakedir::Reply{.status = 302, .headers = {{"Location", plain_->URL() + "/file"}}};
    });
  }
  // The handler keeps its own copies of body and delay, because the route is used long after this
  // call has returned.
  void Serve(const std::string& path, std::string body, std::chrono::milliseconds delay = 0ms) {
    https_->Route("GET", path, [body, delay](const fakedir::RecordedRequest&) {
      return fakedir::Reply{
          .body = body, .content_type = "application/octet-stream", .delay = delay};
    });
  }
  // The download of path: the error text (empty on success) and what the writer got.
  std::pair<std::string, std::string> Download(const std::string& path,
                                               DownloadLimits limits = {}) {
    std::string got;
    // The background context has no deadline, so limits.budget is the only time limit on the
    // transfer.
    auto st = DownloadUpdate(
        core::Context::Background(), *client_, Offer(https_->URL() + path),
        [&](std::string_view piece) {
          // The piece is only a view, so its bytes are copied. What arrived before a failure stays
          // in got, which lets a test check that a refused download wrote nothing.
          got.append(piece);
          return core::Ok();
        },
        limits);
    // An empty error text stands for success, so a case table can state both outcomes in one
    // string column.
    return {st ? std::string() : st.error().Text(), got};
  }

  std::unique_ptr<fakedir::TestServer> https_;
  std::unique_ptr<fakedir::TestServer> plain_;
  std::shared_ptr<http::Client> client_;
};

// A redirect that is not followed is treated as the final response, so the error names its own
// status, 302, in the same way as an ordinary 404.
TEST_F(DownloadTest, Redirects) {
  struct Case {
    const char* path;
    std::string error;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/file", "", "the release"},
      {"/hop/0", "", "the release"},
      {"/hop/3", "", "the release"},                       // four redirects: followed
      {"/hop/4", "下载 Movra 更新失败，HTTP 302", ""},     // a fifth is the answer
      {"/to-plain", "下载 Movra 更新失败，HTTP 302", ""},  // never from https to http
      {"/missing", "下载 Movra 更新失败，HTTP 404", ""},
  };
  for (const auto& c : cases) {
    const auto [error, body] = Download(c.path);
    EXPECT_EQ(error, c.error) << c.path;
    EXPECT_EQ(body, c.body) << c.path;
  }
  // An empty request list shows that the plain server was never asked, which is stronger than its
  // answer having been dropped.
  EXPECT_TRUE(plain_->Requests().empty());
  // Every request asks for the file itself, fresh.
  for (const auto& r : https_->Requests()) {
    // The list covers the redirected requests too, so both headers have to be sent again at each
    // hop and not just on the first request.
    EXPECT_EQ(r.Header("Accept"), "application/octet-stream") << r.path;
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache") << r.path;
  }
}

TEST_F(DownloadTest, SizeLimits) {
  // The cap is 65536 bytes here. A body of exactly that size passes and one of 65537 is refused,
  // so the limit itself is an allowed size.
  constexpr uint64_t kCap = 64 * 1024;
  Serve("/at-cap", std::string(kCap, 'a'));
  Serve("/above-cap", std::string(kCap + 1, 'b'));
  Serve("/empty", "");
  struct Case {
    const char* path;
    std::string error;
    size_t written;
  };
  const std::vector<Case> cases = {
      {"/at-cap", "", kCap},
      // The declared length is refused before anything is written.
      {"/above-cap", "Movra 更新下载超过大小上限", 0},
      {"/empty", "Movra 更新下载为空", 0},
  };
  for (const auto& c : cases) {
    // Only max_bytes is set; the budget keeps its default of 300000 ms, so time plays no part in
    // these cases.
    const auto [error, body] = Download(c.path, {.max_bytes = kCap});
    EXPECT_EQ(error, c.error) << c.path;
    EXPECT_EQ(body.size(), c.written) << c.path;
  }
  // The product's cap, exactly: the largest accepted size is 256 MiB.
  EXPECT_EQ(kUpdateMaxBytes, 268435456u);
}

// The server answers after 3 s and the budget is 300 ms. Finishing in under 2 s proves that the
// budget ended the call and not the late reply, while leaving 1.7 s of slack for a busy machine.
TEST_F(DownloadTest, SlowServerRunsOutOfTheBudget) {
  Serve("/slow", "late", 3s);
  const auto start = std::chrono::steady_clock::now();
  std::string got;
  auto st = DownloadUpdate(core::Context::Background(), *client_, Offer(https_->URL() + "/slow"),
                           [&](std::string_view piece) {
                             got.append(piece);
                             return core::Ok();
                           },
                           {.budget = 300ms});
  ASSERT_FALSE(st.has_value());
  // Running out of the budget is reported as the deadline error, so callers can recognise it by
  // kind without comparing texts.
  EXPECT_TRUE(st.error().Is(core::ErrDeadlineExceeded())) << st.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(got.empty());
}

// The writer's failure ends the download and reaches the caller with its text unchanged, not
// replaced by one of the update messages.
TEST_F(DownloadTest, WriterErrorIsReturned) {
  auto st = DownloadUpdate(core::Context::Background(), *client_, Offer(https_->URL() + "/file"),
                           [](std::string_view) { return core::Fail("disk full"); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "disk full");
}

// A server that does not declare the length (a chunked body): the client reads at most one byte
// above the cap, which tells a body at the cap from a longer one. The fake client serves the body
// the way the real one does: in pieces, never more than the request's max_body_bytes.
class UndeclaredLengthClient final : public http::Client {
 public:
  explicit UndeclaredLengthClient(size_t size) : size_(size) {}
  // Ignores the context and the address, so no network is used. The body goes out through
  // req.body_writer, together with the response head, before Do returns.
  core::Result<http::Response> Do(const core::Context&, const http::Request& req) override {
    // There is no Content-Length here, so DownloadUpdate cannot refuse the body up front and has
    // to judge it by the bytes that arrive.
    http::Response head{.status = 200, .headers = {{"Transfer-Encoding", "chunked"}}};
    // With a cap of 10000 the request allows 10001 bytes. A body of 50000 is therefore cut to
    // 10001, while one of 9999 is served whole.
    const size_t total = std::min(size_, req.max_body_bytes);
    const std::string piece(1000, 'z');
    for (size_t sent = 0; sent < total;) {
      // The last piece may be short: 9999 bytes go out as nine pieces of 1000 and one of 999, and
      // 10001 as ten of 1000 and one of 1.
      const size_t n = std::min(piece.size(), total - sent);
      // A writer error stops the body at once and becomes the result of the request.
      if (auto st = req.body_writer(head, std::string_view(piece).substr(0, n)); !st) {
        return core::Fail(st.error());
      }
      sent += n;
    }
    // True only when bytes were left unsent. A body of 10001 bytes under a limit of 10001 is
    // complete, so this flag stays false although the body is above the cap; counting the bytes is
    // what catches that case.
    head.body_truncated = size_ > req.max_body_bytes;
    return head;
  }

 private:
  size_t size_;
};

TEST(UndeclaredLengthTest, OneByteAboveTheCapIsRead) {
  constexpr uint64_t kCap = 10000;
  struct Case {
    size_t size;
    std::string error;
    size_t written;
  };
  // The sizes surround the boundary: one below, exactly at, one above and far above the cap. The
  // last two both write 10001 bytes, since reading stops there whatever the real length is.
  const std::vector<Case> cases = {
      {kCap - 1, "", kCap - 1},
      {kCap, "", kCap},
      {kCap + 1, "Movra 更新下载超过大小上限", kCap + 1},
      {5 * kCap, "Movra 更新下载超过大小上限", kCap + 1},
  };
  for (const auto& c : cases) {
    UndeclaredLengthClient client(c.size);
    size_t written = 0;
    auto st =
        DownloadUpdate(core::Context::Background(), client, Offer("https://updates.example/pkg"),
                       [&](std::string_view piece) {
                         written += piece.size();
                         return core::Ok();
                       },
                       {.max_bytes = kCap});
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.error) << c.size;
    // In the refused cases the writer has already received kCap + 1 bytes before the error comes
    // back, so whoever owns the target must discard it on failure.
    EXPECT_EQ(written, c.written) << c.size;
  }
}

// Runs the update calls of a whole WorkspaceService against the test control server. Each test
// calls Build with its options first, because service_ is used only after that.
class UpdateServiceTest : public testing::ServiceOnServerTest<Access> {
 protected:
  Options UpdateOptions() {
    Options o = MakeOptions();
    // This path is only handed on: the release check receives it as the running executable, and
    // clearing it leads to the kUpdateNoExecutable error.
    o.executable = (root_ / "movra").string();
    // Pins the running version, so whether an offered release counts as newer does not depend on
    // the version of the build.
    o.updates.current_version = "2.0.0";
    // Puts download folders directly under the test folder, where Downloads() looks for them, and
    // not under TMPDIR.
    o.updates.new_download = [this] { return NewPrivateDownload(root_.string()); };
    return o;
  }
  // The download folders left under the test folder.
  std::vector<fs::path> Downloads() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root_)) {
      // Matches the folder name that NewPrivateDownload gives. The search is one level deep, so an
      // empty result means that no download folder is left directly under root_.
      if (e.path().filename().string().starts_with(".movra-download-")) out.push_back(e.path());
    }
    return out;
  }
  static std::string ErrorText(const core::Status& st) {
    return st ? std::string() : st.error().Text();
  }
};

TEST_F(UpdateServiceTest, CheckForUpdates) {
  struct Case {
    const char* name;
    std::optional<std::string> version;  // none: nothing offered
    std::string url;
    UpdateStatus want;
    std::string error;
  };
  const std::string url = "https://updates.example/movra";
  // Versions are compared in canonical form with v2.0.0, but the status keeps the server's
  // spelling: "2.0.1" is newer as v2.0.1 and is reported without the "v". "1.9" reads as v1.9.0,
  // and 2.0.0-rc.1 sorts before 2.0.0, so neither is offered. A refused address is an error and
  // not the same as having no update.
  const std::vector<Case> cases = {
      {"nothing offered", std::nullopt, url, {}, ""},
      {"newer", "v2.1.0", url, {"v2.1.0", true}, ""},
      {"newer without v", "2.0.1", url, {"2.0.1", true}, ""},
      {"same with v", "v2.0.0", url, {}, ""},
      {"older", "1.9", url, {}, ""},
      {"pre-release of the same", "2.0.0-rc.1", url, {}, ""},
      {"a word", "latest", url, {}, "中心返回的 Movra 更新版本无效"},
      {"user information",
       "v2.1.0",
       "https://u:p@updates.example/x",
       {},
       "中心返回的 Movra 更新文件信息无效"},
      {"fragment", "v2.1.0", url + "#x", {}, "中心返回的 Movra 更新文件信息无效"},
      {"ftp", "v2.1.0", "ftp://updates.example/x", {}, "中心返回的 Movra 更新文件信息无效"},
  };
  // One service serves the whole table while the release changes on the server, so each check has
  // to reflect the current offer and not an earlier result.
  Build(UpdateOptions());
  for (const auto& c : cases) {
    if (c.version) {
      server_->SetRelease(controlserver::Release{.version = *c.version, .download_url = c.url});
    } else {
      server_->SetRelease(std::nullopt);
    }
    auto got = service_->CheckForUpdates(core::Context::Background());
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
    }
  }
}

TEST_F(UpdateServiceTest, ServerWithoutUpdatesAndRawErrors) {
  Build(UpdateOptions());
  // A newer release is on offer throughout, so the empty status below can only come from the
  // UNIMPLEMENTED answer.
  server_->SetRelease(
      controlserver::Release{.version = "v2.1.0", .download_url = "https://u.example/x"});
  server_->SetFault("GetUpdate", Fault{.fail = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")});
  auto none = service_->CheckForUpdates(core::Context::Background());
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_EQ(*none, UpdateStatus{});
  // Other failures pass unchanged, not as code words.
  server_->SetFault("GetUpdate", Fault{.fail = grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                                                            "DeviceDisabled")});
  auto denied = service_->CheckForUpdates(core::Context::Background());
  ASSERT_FALSE(denied.has_value());
  // The gRPC status travels inside the error as a ControlStatus, which lets callers branch on the
  // code without parsing the text.
  const auto* status = denied.error().As<ControlStatus>();
  ASSERT_NE(status, nullptr) << denied.error().Text();
  EXPECT_EQ(status->code, grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_NE(denied.error().Text(), "DeviceDisabled");
}

TEST_F(UpdateServiceTest, RequestNamesPlatformVersionAndLanguage) {
  struct Case {
    std::string setting;
    std::string effective;  // what the shell's language function makes of it
    std::string want;
  };
  // Russian and Chinese have their own tags; German falls back to en-US. The two "auto" rows show
  // that the header follows the effective language and not the stored setting.
  const std::vector<Case> cases = {{"ru", "ru", "ru-RU"},
                                   {"zh", "zh", "zh-CN"},
                                   {"auto", "zh", "zh-CN"},
                                   {"en", "en", "en-US"},
                                   {"auto", "de", "en-US"}};
  for (const auto& c : cases) {
    Options o = UpdateOptions();
    // The hook takes its own copy of the case. Its check shows that it receives the raw setting,
    // "auto" included, and that resolving it is left to the hook.
    o.updates.effective_language = [c](std::string_view setting) {
      EXPECT_EQ(setting, c.setting);
      return c.effective;
    };
    Build(std::move(o));
    // Starts from the current settings and changes only the language, so saving does not disturb
    // the other values.
    auto settings = service_->GetSettings();
    settings.language = c.setting;
    ASSERT_TRUE(service_->SaveSettings(settings).has_value());
    ASSERT_TRUE(service_->CheckForUpdates(core::Context::Background()).has_value());
    const auto calls = server_->Calls();
    ASSERT_FALSE(calls.empty());
    // The newest call is the one inspected, so the ASSERT on its method guards the checks below
    // against reading some other request.
    const auto& call = calls.back();
    ASSERT_EQ(call.method, "GetUpdate");
    // A missing key reads as an empty string, so the device-token check below holds whether the
    // entry is absent or empty.
    const auto md = [&](const std::string& key) {
      auto it = call.metadata.find(key);
      return it == call.metadata.end() ? std::string() : it->second;
    };
    EXPECT_EQ(md("accept-language"), c.want) << c.setting << "/" << c.effective;
    EXPECT_EQ(md("x-movra-update-format"), "signed-link");
    EXPECT_EQ(md("device-token"), "");  // no device authentication
    // The recorded request is searched as text. The quotes belong to the pattern, so a longer
    // version such as "2.0.0-rc.1" would not match.
    EXPECT_NE(call.request.find("current_version: \"2.0.0\""), std::string::npos) << call.request;
    EXPECT_NE(call.request.find("os: \"linux\""), std::string::npos) << call.request;
#if defined(__x86_64__)
    EXPECT_NE(call.request.find("arch: \"amd64\""), std::string::npos) << call.request;
#endif
    // Each case gets a new fixture. The loop ends on SetUp because the framework calls TearDown
    // once more after the test body and needs something to tear down.
    TearDown();
    SetUp();
  }
}

// Follows an update from the offer to the returned path. The path is handed out only after the
// release check accepts the file, and on a refusal the download's folder is gone as well.
TEST_F(UpdateServiceTest, AutomaticUpdateIsVerifiedBeforeItIsOffered) {
  const std::string package = "a signed package";
  ASSERT_TRUE(server_
                  ->PublishRelease("v2.1.0", "movra-2.1.0",
                                   std::vector<uint8_t>(package.begin(), package.end()))
                  .has_value());
  auto tls = std::make_shared<net::TLSConfig>();
  tls->use_system_roots = false;
  // Release downloads use their own TLS settings, so the authority of the server's release address
  // has to be given here for the transfer to succeed.
  tls->root_pems = {server_->ReleaseCAPem()};

  struct Verified {
    std::string executable, download, version, contents;
  };
  struct Case {
    const char* name;
    bool with_executable;
    bool with_verifier;
    bool accept;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"accepted", true, true, true, ""},
      {"refused", true, true, false, "signer mismatch"},
      // Without a release check nothing downloaded is offered.
      {"no verifier", true, false, false, "update release verification is unavailable"},
      {"no executable", false, true, true, "无法定位待更新的 Movra 可执行文件"},
  };
  for (const auto& c : cases) {
    // The hook below refers to this variable and to the loop's case, so the service built from it
    // must not run the hook after this iteration.
    std::optional<Verified> verified;
    Options o = UpdateOptions();
    o.updates.download_tls = tls;
    if (!c.with_executable) o.executable.clear();
    if (c.with_verifier) {
      o.updates.verify_release = [&](const std::string& exe, const std::string& dl,
                                     const std::string& version) -> core::Status {
        // Reads the file while the check is running, so contents still held in a buffer would show
        // up here as missing bytes.
        verified = Verified{exe, dl, version, testing::ReadAll(dl)};
        if (!c.accept) return core::Fail("signer mismatch");
        return core::Ok();
      };
    }
    Build(std::move(o));
    auto path = service_->PrepareAutomaticUpdate(core::Context::Background());
    if (!c.error.empty()) {
      ASSERT_FALSE(path.has_value()) << c.name;
      EXPECT_EQ(path.error().Text(), c.error) << c.name;
      EXPECT_TRUE(Downloads().empty()) << c.name;  // the download is removed
    } else {
      ASSERT_TRUE(path.has_value()) << c.name << ": " << path.error().Text();
      ASSERT_TRUE(verified.has_value());
      EXPECT_EQ(verified->executable, (root_ / "movra").string());
      // The checked path and the returned path must be the same file; otherwise the caller could
      // install something that the check never saw.
      EXPECT_EQ(verified->download, *path);
      EXPECT_EQ(verified->version, "v2.1.0");
      EXPECT_EQ(verified->contents, package);  // flushed and closed before the check
      EXPECT_EQ(testing::ReadAll(*path), package);
      struct stat file {
      }, dir{};
      ASSERT_EQ(::stat(path->c_str(), &file), 0);
      ASSERT_EQ(::stat(fs::path(*path).parent_path().c_str(), &dir), 0);
      // The mask keeps the nine permission bits and drops the file type that stat reports along
      // with them. The file is for its owner only, and the folder adds the search bit that
      // entering it needs.
      EXPECT_EQ(file.st_mode & 0777, 0600u);
      EXPECT_EQ(dir.st_mode & 0777, 0700u);
    }
    // The refused case is included, which shows that its error came from the hook. Without an
    // executable the test leaves open whether the hook ran.
    if (c.with_verifier && c.with_executable) {
      EXPECT_TRUE(verified.has_value()) << c.name;
    }
    TearDown();
    SetUp();
    // SetUp replaced the server, so the release has to be published again for the next case.
    ASSERT_TRUE(server_
                    ->PublishRelease("v2.1.0", "movra-2.1.0",
                                     std::vector<uint8_t>(package.begin(), package.end()))
                    .has_value());
    // The options of the next case share this same object, so changing it in place is enough to
    // make them trust the new server's authority.
    tls->root_pems = {server_->ReleaseCAPem()};
  }
  // Nothing offered: no download, no error.
  server_->SetRelease(std::nullopt);
  Build(UpdateOptions());
  auto none = service_->PrepareAutomaticUpdate(core::Context::Background());
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  // An empty path with no error means there is nothing to install, so callers have to test for it
  // before using the path.
  EXPECT_EQ(*none, "");
  EXPECT_TRUE(Downloads().empty());
}

TEST_F(UpdateServiceTest, NpcapDownloadAddress) {
  struct Case {
    const char* name;
    std::string url;
    std::optional<grpc::Status> fault;
    std::string want;
    std::string message;  // of the npcap_download_unavailable error
  };
  // The second row sets no fault: an empty address is enough for the "not offered" message. The
  // two rows with faults also set a usable address, so their errors can only come from the fault.
  const std::vector<Case> cases = {
      {"offered", "https://npcap.example/installer.exe", std::nullopt,
       "https://npcap.example/installer.exe", ""},
      {"unimplemented", "", std::nullopt, "", "中心未提供有效的 Npcap 下载安装地址。"},
      {"failed precondition", "https://npcap.example/x",
       grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, ""), "",
       "中心未提供有效的 Npcap 下载安装地址。"},
      {"other failure", "https://npcap.example/x", grpc::Status(grpc::StatusCode::INTERNAL, "x"),
       "", "无法从中心获取 Npcap 下载安装地址，请检查服务连接后重试。"},
  };
  Build(UpdateOptions());
  for (const auto& c : cases) {
    // Clears the previous row's fault first, so that it cannot answer for a row that sets none.
    server_->ClearFaults();
    server_->SetNpcapDownload(c.url);
    if (c.fault) server_->SetFault("GetNpcapDownload", Fault{.fail = *c.fault});
    auto got = service_->NpcapDownloadURL(core::Context::Background());
    if (c.message.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    const auto* op = got.error().As<endpoint::OperationError>();
    ASSERT_NE(op, nullptr) << c.name << ": " << got.error().Text();
    // The code is the same for each of these failures; only the message tells a server without an
    // offer from a failed request.
    EXPECT_EQ(op->Code, "npcap_download_unavailable") << c.name;
    EXPECT_EQ(op->Message, c.message) << c.name;
  }
  // A caller that gave up gets its own error.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  // The INTERNAL fault of the last row is still set on the server. The context's own error must
  // win even so, and not be turned into npcap_download_unavailable.
  auto cancelled = service_->NpcapDownloadURL(ctx);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(core::ErrCanceled())) << cancelled.error().Text();
}

}  // namespace
}  // namespace movra::workspace
