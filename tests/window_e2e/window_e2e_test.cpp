// The movra program itself in its WebKitGTK window, against the project's control server, driven
// through the page driver as a user would drive the page: the share ID comes once the control
// connection is up, the settings switch language and theme (a picture of the window in each,
// kept in $MOVRA_SHOTS_DIR when set), the tray's menu, title and icon file follow, and the driver
// opens only to this run's token. Without a display the program
// says so plainly and fails.
//
// The test moves itself into a network namespace of its own with only loopback up, so the control
// server takes the build's fixed endpoint there and nothing leaves the namespace.
#include <fcntl.h>
#include <httplib.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "desktop/page_driver.h"
#include "desktop/tray_texts.h"
#include "gtest/gtest.h"
#include "platform/process.h"

namespace movra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Brings up loopback in the namespace just entered.
bool LoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::snprintf(req.ifr_name, IFNAMSIZ, "lo");
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  return ok;
}

// A child whose standard output (or error) is read line by line.
class Child {
 public:
  Child(const std::string& exe, std::vector<std::string> args, std::vector<std::string> env,
        bool read_stderr = false) {
    platform::SpawnOptions o;
    o.executable = exe;
    o.args = std::move(args);
    o.inherit_env = false;
    o.env = std::move(env);
    o.stdin_mode = platform::Stdio::kNull;
    o.stdout_mode = read_stderr ? platform::Stdio::kNull : platform::Stdio::kPipe;
    o.stderr_mode = read_stderr ? platform::Stdio::kPipe : platform::Stdio::kInherit;
    auto p = platform::Process::Spawn(o);
    if (!p) {
      ADD_FAILURE() << exe << ": " << p.error().Text();
      return;
    }
    process_ = std::move(*p);
    out_ = read_stderr ? process_->TakeStderr() : process_->TakeStdout();
  }
  ~Child() {
    if (process_ && !process_->Exited()) {
      (void)process_->Kill();
      process_->Close();
    }
  }
  // Reads until a line equal to `line`, the end, or the timeout; the text read so far.
  std::string ReadUntil(const std::string& line, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text_.find(line + "\n") == std::string::npos && out_.Get() >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{out_.Get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(out_.Get(), buf, sizeof buf);
      if (n <= 0) break;
      text_.append(buf, static_cast<size_t>(n));
    }
    return text_;
  }
  // The exit code within the timeout; -1 when it did not end (it is killed then).
  int Wait(std::chrono::milliseconds timeout) {
    if (!process_) return -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto st = process_->Exited()) return st->signal ? 128 + st->signal : st->code;
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

 private:
  std::unique_ptr<platform::Process> process_;
  platform::UniqueFd out_;
  std::string text_;
};

std::map<std::string, std::string> Fields(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (auto eq = line.find('='); eq != std::string::npos) {
      out[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return out;
}

// The page driver's client: scripts, pictures and the tray.
class Driver {
 public:
  Driver(const std::string& address, std::string token)
      : client_(address.substr(0, address.rfind(':')),
                std::stoi(address.substr(address.rfind(':') + 1))),
        token_(std::move(token)) {
    client_.set_read_timeout(std::chrono::seconds(desktop::kDriverWait.count() + 5));
  }
  httplib::Headers Auth() const { return {{std::string(desktop::kDriverTokenHeader), token_}}; }
  // The script's result as JSON; a failure fails the test.
  core::Json Eval(const std::string& body) {
    auto r = client_.Post("/evaluate", Auth(), body, "text/javascript");
    if (!r || r->status != 200) {
      ADD_FAILURE() << "evaluate: " << (r ? std::to_string(r->status) + " " + r->body : "no answer")
                    << "\n"
                    << body;
      return core::Json();
    }
    auto j = core::ParseJson(r->body);
    return j ? *j : core::Json();
  }
  // Polls `condition` (an expression) in the page until it holds or the timeout passes.
  // A document that is replaced meanwhile (the page loads again) ends the script: it is tried once
  // more in the new one.
  bool WaitFor(const std::string& condition, std::chrono::milliseconds timeout) {
    auto r = TryEval("const until = Date.now() + " + std::to_string(timeout.count()) +
                     "; while (Date.now() < until) { try { if (" + condition +
                     ") return true; } catch (e) {} await new Promise((r) => setTimeout(r, 100)); }"
                     " return false;");
    return r && r->is_boolean() && r->get<bool>();
  }
  std::optional<core::Json> TryEval(const std::string& body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = client_.Post("/evaluate", Auth(), body, "text/javascript");
      if (!r) return std::nullopt;
      if (r->status == 200) {
        auto j = core::ParseJson(r->body);
        return j ? std::optional<core::Json>(*j) : std::nullopt;
      }
      if (r->body.find("no longer reachable") == std::string::npos) break;
    }
    return std::nullopt;
  }
  std::string Snapshot() {
    auto r = client_.Get("/snapshot", Auth());
    return r && r->status == 200 ? r->body : "";
  }
  core::Json Tray() {
    auto r = client_.Get("/tray", Auth());
    if (!r || r->status != 200) return core::Json();
    auto j = core::ParseJson(r->body);
    return j ? *j : core::Json();
  }
  int StatusWithToken(const std::string& path, const httplib::Headers& headers) {
    auto r = client_.Get(path, headers);
    return r ? r->status : -1;
  }
  bool Quit() {
    auto r = client_.Post("/quit", Auth(), "", "text/plain");
    return r && r->status == 200;
  }

 private:
  httplib::Client client_;
  std::string token_;
};

class WindowE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "needs root for a network namespace of its own";
    } else if (::unshare(CLONE_NEWNET) != 0 || !LoopbackUp()) {
      skip_ = std::string("cannot make a network namespace: ") + std::strerror(errno);
    } else if (!std::string_view(MOVRA_CONTROL_ENDPOINT).starts_with("127.")) {
      skip_ = "this build dials a control server off loopback (" MOVRA_CONTROL_ENDPOINT ")";
    }
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    char tmpl[] = "/tmp/window-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* d : {"home", "config", "run", "ca"}) fs::create_directories(root_ / d);
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  std::vector<std::string> ProgramEnv(bool with_display) const {
    std::vector<std::string> env = {
        "HOME=" + (root_ / "home").string(),
        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
        "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "LANG=C.UTF-8",
    };
    if (with_display) {
      env.push_back("MOVRA_CA_FILE=" + (root_ / "ca" / "ca.pem").string());
      for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
        if (!Env(name).empty()) env.push_back(std::string(name) + "=" + Env(name));
      }
    }
    return env;
  }
  // The picture's destination: $MOVRA_SHOTS_DIR when set, else the test's own folder.
  fs::path ShotPath(const std::string& name) const {
    fs::path dir = Env("MOVRA_SHOTS_DIR").empty() ? root_ : fs::path(Env("MOVRA_SHOTS_DIR"));
    fs::create_directories(dir);
    return dir / name;
  }

  static inline std::string skip_;
  fs::path root_;
};

// Opens the settings from the title bar, chooses the language and theme as a user would, saves,
// and waits until the page shows them.
constexpr char kWaitHelper[] = R"js(
const wait = async (cond, ms = 10000) => {
  const until = Date.now() + ms;
  while (Date.now() < until) { if (cond()) return true; await new Promise((r) => setTimeout(r, 50)); }
  return false;
};
)js";

constexpr char kChooseSettings[] = R"js(
const [language, theme] = ARGS;
document.querySelector('.titlebar .icon-button').click();
if (!(await wait(() => document.querySelector('.settings-form')))) return 'no settings form';
const choose = (name, value) => {
  const select = document.querySelector(`.settings-form select[name="${name}"]`);
  select.value = value;
  select.dispatchEvent(new Event('change', { bubbles: true }));
};
choose('language', language);
choose('theme', theme);
document.querySelector('.settings-form button[type="submit"]').click();
if (!(await wait(() => !document.querySelector('.settings')))) return 'settings did not close';
if (!(await wait(() => document.documentElement.dataset.movraPalette === theme))) return 'no theme';
await new Promise((r) => setTimeout(r, 400));
return { palette: document.documentElement.dataset.movraPalette,
         background: getComputedStyle(document.body).backgroundColor,
         overflow: document.documentElement.scrollWidth > document.documentElement.clientWidth };
)js";

TEST_F(WindowE2ETest, SharesIdSwitchesLanguageAndThemeAndFollowsInTheTray) {
  Child control(MOVRA_CONTROL_PROGRAM,
                {"--listen", MOVRA_CONTROL_ENDPOINT, "--ca-dir", (root_ / "ca").string(),
                 "--dev-user", "dev@movra.test"},
                {});
  auto fields = Fields(control.ReadUntil("ready", 15s));
  ASSERT_EQ(fields["address"], MOVRA_CONTROL_ENDPOINT);

  const fs::path announce = root_ / "driver";
  Child program(MOVRA_PROGRAM, {"--page-driver=" + announce.string()}, ProgramEnv(true));
  // Written in one go, but read whole only once its last line has ended.
  auto announced = [&] {
    const std::string text = ReadFile(announce);
    return text.ends_with('\n') && !Fields(text)["token"].empty();
  };
  for (int i = 0; i < 300 && !announced(); ++i) std::this_thread::sleep_for(100ms);
  auto driver_fields = Fields(ReadFile(announce));
  ASSERT_FALSE(driver_fields["token"].empty()) << "the program announced no page driver";
  EXPECT_EQ(fs::status(announce).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(driver_fields["address"].starts_with("127.0.0.1:")) << driver_fields["address"];
  Driver driver(driver_fields["address"], driver_fields["token"]);

  // Only this run's token opens the driver.
  {
    std::string wrong = driver_fields["token"];
    wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
    struct Case {
      const char* name;
      httplib::Headers headers;
      int status;
    };
    const std::string header(desktop::kDriverTokenHeader);
    for (const Case& c : {Case{"none", {}, 403}, Case{"empty", {{header, ""}}, 403},
                          Case{"one character off", {{header, wrong}}, 403},
                          Case{"a prefix", {{header, wrong.substr(0, 8)}}, 403},
                          Case{"this run's", driver.Auth(), 200}}) {
      EXPECT_EQ(driver.StatusWithToken("/tray", c.headers), c.status) << c.name;
    }
  }

  // The share ID arrives over the control connection.
  ASSERT_TRUE(
      driver.WaitFor("/^\\d{3} \\d{3} "
                     "\\d{3}$/.test(document.querySelector('[data-share-id]')?.textContent.trim())",
                     30s))
      << driver.Eval("return document.body.innerText;").dump();

  struct Look {
    const char* language;
    const char* theme;
    const char* tray_language;
  };
  std::map<std::string, std::string> backgrounds;
  for (const Look& look :
       {Look{"zh-CN", "light", "zh"}, Look{"zh-CN", "dark", "zh"}, Look{"en-US", "light", "en"},
        Look{"en-US", "dark", "en"}, Look{"ru-RU", "light", "ru"}, Look{"ru-RU", "dark", "ru"}}) {
    const std::string name = std::string(look.language) + "-" + look.theme;
    SCOPED_TRACE(name);
    std::string script = std::string(kWaitHelper) + kChooseSettings;
    script.replace(script.find("ARGS"), 4,
                   "['" + std::string(look.language) + "', '" + look.theme + "']");
    core::Json seen = driver.Eval(script);
    ASSERT_TRUE(seen.is_object()) << seen.dump();
    EXPECT_EQ(seen["palette"], look.theme);
    EXPECT_EQ(seen["overflow"], false) << "the page is wider than the window";
    backgrounds[look.theme] = seen["background"].get<std::string>();

    const std::string png = driver.Snapshot();
    ASSERT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n")) << "no picture of the window";
    std::ofstream(ShotPath("window-" + name + ".png"), std::ios::binary) << png;

    // The tray's menu speaks the page's language; its icon is a file the indicator can load.
    const desktop::TrayMessages& want = desktop::TrayMessagesFor(look.tray_language);
    core::Json tray;
    for (int i = 0; i < 50; ++i) {
      tray = driver.Tray();
      if (tray.is_object() && !tray["menu"].empty() &&
          tray["menu"][0] == std::string(want.openWindow)) {
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(tray.is_object());
    EXPECT_EQ(tray["menu"],
              core::Json::array({std::string(want.openWindow), std::string(want.quit)}));
    EXPECT_EQ(tray["status"], "active");
    const std::string icon_file = tray["iconFile"].get<std::string>();
    EXPECT_TRUE(ReadFile(icon_file).starts_with("\x89PNG")) << icon_file;
    EXPECT_TRUE(tray["title"].get<std::string>().starts_with(
        std::string(desktop::WindowTitle(look.tray_language))))
        << tray["title"];
  }
  EXPECT_NE(backgrounds["light"], backgrounds["dark"]);

  // The tray's title carries the share's state line: nothing shared yet.
  core::Json idle = driver.Tray();
  ASSERT_TRUE(idle.is_object());
  EXPECT_NE(
      idle["title"].get<std::string>().find(std::string(desktop::TrayMessagesFor("ru").server[0])),
      std::string::npos)
      << idle["title"];

  ASSERT_TRUE(driver.Quit());
  EXPECT_EQ(program.Wait(30s), 0);
}

TEST_F(WindowE2ETest, WithoutADisplaySaysSoPlainlyAndFails) {
  Child program(MOVRA_PROGRAM, {}, ProgramEnv(false), /*read_stderr=*/true);
  const std::string err = program.ReadUntil("never", 20s);
  EXPECT_EQ(program.Wait(10s), 1);
  EXPECT_NE(err.find("\nMovra needs a graphical display"), std::string::npos) << err;
}

}  // namespace
}  // namespace movra
