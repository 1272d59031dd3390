// The movra program itself in its WebKitGTK window, against the project's control server, driven
// through the page driver as a user would drive the page: the share ID comes once the control
// connection is up, the settings switch language and theme (a picture of the window in each,
// kept in $MOVRA_SHOTS_DIR when set), the tray's menu, title and icon file follow, also a share
// started and stopped from the page, and the driver opens only to this run's token. An update the
// control server offers is downloaded, verified, installed over the program in a temporary root,
// and the program comes back with its arguments; on the root road (the installed program root's,
// run by an ordinary user, pkexec a stand-in that asks the test's root side) it comes back as the
// user with the new version, a staged file swapped before pkexec never runs, and an installed
// file that cannot be replaced starts the old program again with the reason. Without a display
// the program says so plainly and fails.
//
// The test moves itself into a network namespace of its own with only loopback up, so the control
// server takes the build's fixed endpoint there and nothing leaves the namespace.
#include <fcntl.h>
#include <httplib.h>
#include <linux/fs.h>
#include <net/if.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/json.h"
#include "desktop/bridge.h"
#include "desktop/page_driver.h"
#include "desktop/tray_texts.h"
#include "gtest/gtest.h"
#include "launch/words.h"
#include "platform/process.h"
#include "requestserver/request_server.h"
#include "tests/support/controlserver/controlserver.h"
#include "tests/window_e2e/pkexec_standin.h"
#include "tests/window_e2e/x_display.h"
#include "updater/test_images.h"
#include "updater/updater.h"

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

// The adapter the share tests offer: one end of a veth pair in the test's namespace, both up.
constexpr char kAdapter[] = "movra-e2e0";
constexpr char kAdapterPeer[] = "movra-e2e1";

bool AdapterUp(const char* name, const char* peer) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"link", "add", name, "type", "veth", "peer", "name", peer},
        std::vector<std::string>{"link", "set", peer, "up"},
        std::vector<std::string>{"link", "set", name, "up"}}) {
    platform::SpawnOptions o;
    o.executable = "/usr/sbin/ip";
    o.args = args;
    o.stdin_mode = platform::Stdio::kNull;
    o.stdout_mode = platform::Stdio::kNull;
    o.stderr_mode = platform::Stdio::kInherit;
    auto p = platform::Process::Spawn(o);
    if (!p) return false;
    auto st = (*p)->Wait(core::Context::Background());
    if (!st || st->signal != 0 || st->code != 0) return false;
  }
  return true;
}

// A child whose standard output (or error) is read line by line.
class Child {
 public:
  // A child that must keep the right to gain privileges (a desktop that asks pkexec) runs
  // without no_new_privs.
  Child(const std::string& exe, std::vector<std::string> args, std::vector<std::string> env,
        bool read_stderr = false, bool no_new_privs = true) {
    platform::SpawnOptions o;
    o.executable = exe;
    o.no_new_privs = no_new_privs;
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
  pid_t Pid() const { return process_ ? process_->Pid() : -1; }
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

// What `executable` with `args` wrote on standard output (run to its end, at most 10 s).
std::string Output(const std::string& executable, std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.executable = executable;
  o.args = std::move(args);
  o.stdin_mode = platform::Stdio::kNull;
  o.stdout_mode = platform::Stdio::kPipe;
  o.stderr_mode = platform::Stdio::kNull;
  auto p = platform::Process::Spawn(o);
  if (!p) return "";
  platform::UniqueFd out = (*p)->TakeStdout();
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{out.Get(), POLLIN, 0};
    if (::poll(&pfd, 1, 200) < 0) break;
    char buf[4096];
    const ssize_t n = pfd.revents ? ::read(out.Get(), buf, sizeof buf) : 1;
    if (n <= 0) break;
    if (pfd.revents) text.append(buf, static_cast<size_t>(n));
  }
  (void)(*p)->Wait(core::Context::Background());
  return text;
}

// A top-level window of the display as xwininfo lists it.
struct XWindow {
  unsigned long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

// The mapped top-level window named `name` with class `wm_class`, if there is one.
std::optional<XWindow> FindXWindow(const std::string& name, const std::string& wm_class) {
  std::istringstream in(Output("/usr/bin/xwininfo", {"-root", "-children"}));
  const std::string tag = "\"" + name + "\": (" + wm_class + ")";
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(tag);
    if (at == std::string::npos) continue;
    XWindow w;
    w.id = std::stoul(line.substr(line.find("0x")), nullptr, 16);
    if (std::sscanf(line.c_str() + at + tag.size(), " %dx%d+%d+%d", &w.width, &w.height, &w.x,
                    &w.y) != 4) {
      continue;
    }
    return w;
  }
  return std::nullopt;
}

// The processes that carry `marker` in their environment: everything started for one program
// run, whatever re-parented itself away from it (a session bus daemon does).
std::vector<pid_t> ProcessesWithEnv(const std::string& marker) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = ReadFile(entry.path() / "environ");
    std::replace(env.begin(), env.end(), '\0', '\n');
    if (("\n" + env).find("\n" + marker + "\n") != std::string::npos) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

// A line of /proc/PID/status ("" when the process is gone).
std::string StatusField(pid_t pid, const std::string& field) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) {
      const size_t start = line.find_first_not_of(" \t", field.size() + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "";
}

size_t ThreadsOf(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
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
  // The texts of the message boxes shown over the window once there are any (an empty array, or
  // null when the driver does not answer, after the timeout).
  core::Json AwaitMessages(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    core::Json messages;
    do {
      auto r = client_.Get("/messages", Auth());
      messages = core::Json();
      if (r && r->status == 200) {
        if (auto j = core::ParseJson(r->body)) messages = *j;
      }
      if (messages.is_array() && !messages.empty()) break;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return messages;
  }
  int StatusWithToken(const std::string& path, const httplib::Headers& headers) {
    auto r = client_.Get(path, headers);
    return r ? r->status : -1;
  }
  bool Quit() {
    auto r = client_.Post("/quit", Auth(), "", "text/plain");
    return r && r->status == 200;
  }
  bool Hide() {
    auto r = client_.Post("/hide", Auth(), "", "text/plain");
    return r && r->status == 200;
  }
  core::Json Window() {
    auto r = client_.Get("/window", Auth());
    if (!r || r->status != 200) return core::Json();
    auto j = core::ParseJson(r->body);
    return j ? *j : core::Json();
  }

 private:
  httplib::Client client_;
  std::string token_;
};

// The control server in this process, over TLS on the build's fixed endpoint, its CA under root.
core::Result<std::unique_ptr<controlserver::ControlServer>> StartControlServerIn(
    const fs::path& root) {
  const std::string endpoint = MOVRA_CONTROL_ENDPOINT;
  controlserver::Options options;
  options.tls = true;
  options.host = endpoint.substr(0, endpoint.rfind(':'));
  options.port = static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
  options.ca_dir = root / "control-ca";
  fs::create_directories(options.ca_dir);
  return controlserver::ControlServer::Start(options);
}

class WindowE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Once for the process, whichever suite comes first.
    static bool set_up = false;
    if (set_up) return;
    set_up = true;
    if (::geteuid() != 0) {
      skip_ = "needs root for a network namespace of its own";
    } else if (::unshare(CLONE_NEWNET) != 0 || !LoopbackUp()) {
      skip_ = std::string("cannot make a network namespace: ") + std::strerror(errno);
    } else if (!AdapterUp(kAdapter, kAdapterPeer)) {
      skip_ = "cannot add a veth pair in the test's namespace";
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
  // The control server in this process, over TLS on the build's fixed endpoint.
  core::Result<std::unique_ptr<controlserver::ControlServer>> StartControlServer() const {
    return StartControlServerIn(root_);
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

// Chooses the test's adapter in the share form and starts a share without a password.
constexpr char kStartShare[] = R"js(
const select = document.querySelector('.share-form select[name="adapter"]');
const option = await (async () => {
  const until = Date.now() + 15000;
  while (Date.now() < until) {
    const o = [...select.options].find((o) => o.textContent.includes('ADAPTER'));
    if (o) return o;
    await new Promise((r) => setTimeout(r, 100));
  }
  return null;
})();
if (!option) return 'no adapter: ' + [...select.options].map((o) => o.textContent).join(' | ');
select.value = option.value;
select.dispatchEvent(new Event('change', { bubbles: true }));
const action = () => document.querySelector('.share-form .share-action');
if (!(await wait(() => !action().disabled))) return 'blocked: ' + document.querySelector('.share-blocked').textContent;
action().click();
const confirm = () => document.querySelector('.share-dialog button[type="submit"]');
if (!(await wait(() => confirm() && !confirm().disabled))) return 'no share dialog';
confirm().click();
if (!(await wait(() => !document.querySelector('.share-dialog'), 20000)))
  return 'the dialog stayed: ' + document.querySelector('.share-dialog').innerText;
if (!(await wait(() => action().classList.contains('danger')))) return 'not sharing';
return 'ok';
)js";

constexpr char kStopShare[] = R"js(
const action = () => document.querySelector('.share-form .share-action');
action().click();
if (!(await wait(() => action().classList.contains('primary') && !action().disabled, 20000)))
  return 'still sharing';
return 'ok';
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

  const std::string idle_icon = idle["iconFile"].get<std::string>();

  // A share of the test's own adapter: the tray turns to waiting, with its own icon, and back
  // once the share stops.
  const desktop::TrayMessages& ru = desktop::TrayMessagesFor("ru");
  auto tray_shows = [&](std::string_view line) {
    core::Json tray;
    for (int i = 0; i < 100; ++i) {
      tray = driver.Tray();
      if (tray.is_object() &&
          tray["title"].get<std::string>().find(std::string(line)) != std::string::npos) {
        return tray;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the tray never showed " << line << ": " << tray.dump();
    return core::Json();
  };
  std::string start_share = std::string(kWaitHelper) + kStartShare;
  start_share.replace(start_share.find("ADAPTER"), 7, kAdapter);
  core::Json started = driver.Eval(start_share);
  ASSERT_EQ(started, "ok") << started.dump();
  core::Json sharing = tray_shows(ru.server[1]);
  ASSERT_TRUE(sharing.is_object());
  EXPECT_EQ(sharing["status"], "active");
  EXPECT_EQ(sharing["menu"], core::Json::array({std::string(ru.openWindow), std::string(ru.quit)}));
  EXPECT_NE(sharing["iconFile"].get<std::string>(), idle_icon) << "the icon did not change";
  EXPECT_TRUE(ReadFile(sharing["iconFile"].get<std::string>()).starts_with("\x89PNG"));
  std::ofstream(ShotPath("window-ru-RU-dark-sharing.png"), std::ios::binary) << driver.Snapshot();

  core::Json stopped = driver.Eval(std::string(kWaitHelper) + kStopShare);
  ASSERT_EQ(stopped, "ok") << stopped.dump();
  core::Json back = tray_shows(ru.server[0]);
  ASSERT_TRUE(back.is_object());
  EXPECT_EQ(back["iconFile"].get<std::string>(), idle_icon);

  ASSERT_TRUE(driver.Quit());
  EXPECT_EQ(program.Wait(30s), 0);
}

// The page driver's announcement in `file` once its last line has ended and it names a token
// other than `not_token`; empty fields when none comes within the timeout.
std::map<std::string, std::string> AwaitAnnouncement(const fs::path& file,
                                                     const std::string& not_token,
                                                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = ReadFile(file);
    auto fields = Fields(text);
    if (text.ends_with('\n') && !fields["token"].empty() && fields["token"] != not_token) {
      return fields;
    }
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

// Every process of this machine running the program file at `exe` (the restarted program is
// no child of the test).
std::vector<pid_t> ProcessesOf(const fs::path& exe) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    if (fs::read_symlink(entry.path() / "exe", link_ec) == exe) out.push_back(std::stoi(name));
  }
  return out;
}

// The program's own update: the control server announces a newer release signed with the key
// the running program carries; the program downloads it over TLS trusted through MOVRA_CA_FILE,
// verifies it, hands it to the install helper and quits; the helper swaps the program file in a
// temporary root and starts the new one with the old arguments, whose page driver then answers.
// A copy of the program signed with a throw-away release key at app/movra, and a control
// server on the build's endpoint that offers the same program one version later, signed alike.
// The offer is held until `go` is set (at most 30 s), so that the program's first announcement
// can be read and taken away first, and a program started again makes its own.
struct Offer {
  fs::path program_file;
  std::vector<uint8_t> current, release;
  std::string release_version;
  std::promise<void> go;
  std::unique_ptr<controlserver::ControlServer> server;
};

// Gives the version texts the program carries for its page and `--version` the version `to` in
// place of `from` (the same length), as a build of that version has them.
void SetDesktopVersion(std::vector<uint8_t>& image, const std::string& from,
                       const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  size_t patched = 0;
  for (const char* key : {"\"ProductVersion\": \"", "\"FileVersion\": \""}) {
    const std::string needle = key + from + "\"", replacement = key + to + "\"";
    for (auto at = std::search(image.begin(), image.end(), needle.begin(), needle.end());
         at != image.end(); at = std::search(at + static_cast<long>(needle.size()), image.end(),
                                             needle.begin(), needle.end())) {
      std::copy(replacement.begin(), replacement.end(), at);
      ++patched;
    }
  }
  ASSERT_GT(patched, 0u) << "the program carries no version text " << from;
}

// The program file goes to `program_file` (empty: <root>/app/movra), its folder made.
void OfferNewerRelease(const fs::path& root, Offer* offer, fs::path program_file = {}) {
  namespace ut = updater::testing;
  if (program_file.empty()) program_file = root / "app" / "movra";
  fs::create_directories(program_file.parent_path());
  const ut::Signer signer = ut::MakeSigner(root, "release");
  auto built = updater::ReadWholeFile(MOVRA_PROGRAM, uint64_t{1} << 30);
  ASSERT_TRUE(built) << built.error().Text();
  std::vector<uint8_t> image = *built;
  ut::SetSignerKey(image, signer.spki);
  auto running_version = updater::ExecutableVersion(image);
  ASSERT_TRUE(running_version) << running_version.error().Text();
  unsigned major = 0, minor = 0, patch = 0;
  ASSERT_EQ(std::sscanf(running_version->c_str(), "v%u.%u.%u", &major, &minor, &patch), 3);
  std::vector<uint8_t> newer = image;
  ut::SetVersion(newer, static_cast<uint16_t>(major), static_cast<uint16_t>(minor),
                 static_cast<uint16_t>(patch + 1));
  offer->release_version =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch + 1);
  SetDesktopVersion(newer, running_version->substr(1), offer->release_version);
  if (::testing::Test::HasFatalFailure()) return;
  offer->current = ut::Signed(image, signer);
  offer->release = ut::Signed(newer, signer);
  offer->program_file = program_file;
  ut::WriteFile(offer->program_file, offer->current);

  auto server = StartControlServerIn(root);
  ASSERT_TRUE(server) << server.error().Text();
  offer->server = std::move(*server);
  auto published =
      offer->server->PublishRelease(offer->release_version, "movra-linux-amd64", offer->release);
  ASSERT_TRUE(published) << published.error().Text();
  controlserver::Fault hold;
  hold.hold = [released = offer->go.get_future().share()] { (void)released.wait_for(30s); };
  offer->server->SetFault("GetUpdate", hold);
  // The program trusts the control server's authority and the release host's, from one file.
  std::ofstream(root / "ca" / "ca.pem") << offer->server->CAPem() << "\n"
                                        << offer->server->ReleaseCAPem();
}

TEST_F(WindowE2ETest, InstallsAnOfferedUpdateAndRestartsWithItsArguments) {
  Offer offer;
  OfferNewerRelease(root_, &offer);
  if (HasFatalFailure()) return;
  const fs::path app = root_ / "app";
  const fs::path& program_file = offer.program_file;
  const std::vector<uint8_t>& release = offer.release;
  const std::string& release_version = offer.release_version;

  const fs::path announce = root_ / "driver";
  Child program(program_file.string(), {"--page-driver=" + announce.string()}, ProgramEnv(true));
  auto first = AwaitAnnouncement(announce, "", 30s);
  ASSERT_FALSE(first["token"].empty()) << "the program announced no page driver";
  fs::remove(announce);
  offer.go.set_value();

  // The old program quits by itself once the helper holds its copy.
  ASSERT_EQ(program.Wait(60s), 0) << "the program did not quit for its update";
  auto second = AwaitAnnouncement(announce, first["token"], 60s);
  ASSERT_FALSE(second["token"].empty()) << "no restarted program announced its page driver";
  Driver driver(second["address"], second["token"]);
  EXPECT_TRUE(driver.WaitFor("document.querySelector('[data-share-id]')", 30s));
  core::Json tray = driver.Tray();
  EXPECT_TRUE(tray.is_object()) << "the restarted program's driver does not answer";

  // The program file is the release now; the install folder and its backup are gone.
  auto installed = updater::ReadWholeFile(program_file, uint64_t{1} << 30);
  ASSERT_TRUE(installed);
  EXPECT_TRUE(*installed == release) << "the program file is not the offered release";
  auto version = updater::ExecutableVersion(program_file);
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, "v" + release_version);
  for (const auto& entry : fs::directory_iterator(app)) {
    EXPECT_EQ(entry.path(), program_file) << "left behind: " << entry.path();
  }

  EXPECT_TRUE(driver.Quit());
  for (int i = 0; i < 300 && !ProcessesOf(program_file).empty(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  const std::vector<pid_t> left = ProcessesOf(program_file);
  EXPECT_TRUE(left.empty()) << "the restarted program did not quit";
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  offer.server->Stop();
}

// An update whose helper gives up before it is ready leaves the program running, and its window
// says why. Here the running program's file is replaced under it by a copy, so the helper finds
// no file of the running process to replace.
TEST_F(WindowE2ETest, AnUpdateItsHelperRefusesLeavesTheProgramRunningAndSaysWhy) {
  Offer offer;
  OfferNewerRelease(root_, &offer);
  if (HasFatalFailure()) return;

  const fs::path announce = root_ / "driver";
  Child program(offer.program_file.string(), {"--page-driver=" + announce.string()},
                ProgramEnv(true));
  auto fields = AwaitAnnouncement(announce, "", 30s);
  ASSERT_FALSE(fields["token"].empty()) << "the program announced no page driver";
  const fs::path copy = root_ / "app" / "movra.copy";
  updater::testing::WriteFile(copy, offer.current);
  fs::rename(copy, offer.program_file);
  offer.go.set_value();

  Driver driver(fields["address"], fields["token"]);
  const core::Json messages = driver.AwaitMessages(60s);
  EXPECT_EQ(messages, core::Json::array({std::string(updater::kErrTarget)}));
  EXPECT_TRUE(driver.Tray().is_object()) << "the program did not run on";
  auto installed = updater::ReadWholeFile(offer.program_file, uint64_t{1} << 30);
  ASSERT_TRUE(installed);
  EXPECT_TRUE(*installed == offer.current) << "the program file changed";
  for (const auto& entry : fs::directory_iterator(root_ / "app")) {
    EXPECT_EQ(entry.path(), offer.program_file) << "left behind: " << entry.path();
  }
  ASSERT_TRUE(driver.Quit());
  EXPECT_EQ(program.Wait(30s), 0);
  offer.server->Stop();
}

// The program that a failed update started again (the helper hands the failure over in its
// environment) shows the failure in a message box over its window.
TEST_F(WindowE2ETest, AStartAfterAFailedUpdateShowsTheFailure) {
  const std::string failure =
      "Movra 更新失败，已恢复旧版，可重新打开 Movra: 已替换的 Movra 文件与下载文件不一致";
  // No control server here: the program trusts the system's authorities.
  std::vector<std::string> env = ProgramEnv(true);
  std::erase_if(env, [](const std::string& e) { return e.starts_with("MOVRA_CA_FILE="); });
  env.push_back(std::string(updater::kUpdateFailureEnv) + "=" + failure);
  const fs::path announce = root_ / "driver";
  Child program(MOVRA_PROGRAM, {"--page-driver=" + announce.string()}, env);
  auto fields = AwaitAnnouncement(announce, "", 30s);
  ASSERT_FALSE(fields["token"].empty()) << "the program announced no page driver";
  Driver driver(fields["address"], fields["token"]);
  const core::Json messages = driver.AwaitMessages(10s);
  EXPECT_EQ(messages, core::Json::array({failure}));
  ASSERT_TRUE(driver.Quit());
  EXPECT_EQ(program.Wait(30s), 0);
}

// ---- The root road: the installed program, an ordinary user, pkexec ----------------------------

// An ordinary user (and its group) of the test's own making, with a unique name; removed again.
class TestUser {
 public:
  static std::unique_ptr<TestUser> Make() {
    auto user = std::unique_ptr<TestUser>(new TestUser("movra-upd-" + std::to_string(::getpid())));
    // Other tests make users at the same time: a locked user database is tried again.
    for (int attempt = 0;; ++attempt) {
      const int code = updater::testing::RunCommand({"/usr/sbin/useradd", "-M", "-U", "-s",
                                                     "/usr/sbin/nologin", user->name_})
                           .code;
      if (code == 0) break;
      if (!Locked(code) || attempt == 20) return nullptr;
      std::this_thread::sleep_for(250ms);
    }
    user->made_ = true;
    passwd pw{}, *found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(user->name_.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
      return nullptr;
    user->uid_ = pw.pw_uid;
    user->gid_ = pw.pw_gid;
    return user;
  }
  ~TestUser() {
    if (!made_) return;
    // What still runs as the user (the web view's processes, a session bus) ends first: userdel
    // refuses a user in use.
    for (int round = 0; round < 50; ++round) {
      const std::vector<pid_t> left = Processes();
      if (left.empty()) break;
      for (pid_t pid : left) ::kill(pid, round < 20 ? SIGTERM : SIGKILL);
      std::this_thread::sleep_for(100ms);
    }
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (!Locked(updater::testing::RunCommand({"/usr/sbin/userdel", name_}).code)) break;
      std::this_thread::sleep_for(250ms);
    }
  }
  // The processes whose real user is this one.
  std::vector<pid_t> Processes() const {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      const std::string uids = StatusField(pid, "Uid");
      if (!uids.empty() && uids.substr(0, uids.find('\t')) == std::to_string(uid_))
        out.push_back(pid);
    }
    return out;
  }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  // useradd's and userdel's statuses for a password or group file they could not update (another
  // process holds its lock).
  static bool Locked(int code) { return code == 1 || code == 10; }
  explicit TestUser(std::string name) : name_(std::move(name)) {}
  std::string name_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// The root side of the user's pkexec stand-in (pkexec_standin.h): on its socket it takes one
// request a connection, from the user only, and runs it as pkexec runs an authorised program:
// as root, in the caller's mount namespace, with the caller's standard streams, PKEXEC_UID set
// to the caller's user and otherwise only the environment pkexec builds. It runs the installed
// program alone (what the program's authorisation names); anything else is refused (127).
// `before_run` sees each such command line first (the test's hand on the staged file) and may
// refuse it as the user dismissing the dialog would (126).
// Requests are served one at a time, each bounded in time. Thread safety: Requests() and
// Refusals() from any thread.
class PkexecBroker {
 public:
  struct Request {
    std::vector<std::string> args;  // the program and its arguments
    int code = -1;                  // the program's exit status
  };
  // Whether to run the command line.
  using BeforeRun = std::function<bool(const std::vector<std::string>& args)>;

  static core::Result<std::unique_ptr<PkexecBroker>> Start(const fs::path& socket, uid_t user,
                                                           fs::path program, BeforeRun before_run) {
    auto broker = std::unique_ptr<PkexecBroker>(
        new PkexecBroker(user, std::move(program), std::move(before_run)));
    auto server = requestserver::RequestServer::Start(
        socket, SOCK_SEQPACKET, [b = broker.get()](int conn, int stop_fd, std::string& why) {
          return b->Answer(conn, stop_fd, why);
        });
    if (!server) return core::Fail(server.error());
    broker->server_ = std::move(*server);
    return broker;
  }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string Refusals() const { return server_->Refusals(); }

 private:
  static constexpr int kRefused = 127;
  static constexpr int kDismissed = 126;
  static constexpr auto kRunLimit = 180s;

  PkexecBroker(uid_t user, fs::path program, BeforeRun before_run)
      : user_(user), program_(std::move(program)), before_run_(std::move(before_run)) {}

  int Answer(int conn, int stop_fd, std::string& why) {
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != user_) {
      why = "a request not from the user (uid " + std::to_string(peer.uid) + ")";
      return kRefused;
    }
    std::string text(window_e2e::kMaxPkexecRequest + 1, '\0');
    window_e2e::StreamsMessage message(text.data(), text.size());
    msghdr& msg = message.msg;
    pollfd readable{conn, POLLIN, 0};
    if (::poll(&readable, 1, 5000) != 1) {
      why = "no request";
      return kRefused;
    }
    const ssize_t n = ::recvmsg(conn, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    std::vector<platform::UniqueFd> streams;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        streams.emplace_back(fd);
      }
    }
    if (n <= 0 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) ||
        streams.size() != window_e2e::kStreams) {
      why = "not a command line with three streams";
      return kRefused;
    }
    text.resize(static_cast<size_t>(n));
    auto request = core::ParseJson(text);
    if (!request || !request->is_array() || request->empty() ||
        !std::all_of(request->begin(), request->end(),
                     [](const core::Json& a) { return a.is_string(); })) {
      why = "not a command line: " + text;
      return kRefused;
    }
    std::vector<std::string> args;
    for (const auto& a : *request) args.push_back(a.get<std::string>());
    if (args[0] != program_.string()) {
      why = "not the installed program: " + text;
      return kRefused;
    }
    if (before_run_ && !before_run_(args)) {
      why = "dismissed by the test: " + text;
      std::lock_guard lock(mu_);
      requests_.push_back({args, kDismissed});
      return kDismissed;
    }

    // In the caller's mount namespace (pkexec runs there: the installed program is the one the
    // caller sees), on the caller's streams.
    platform::SpawnOptions o;
    o.executable = "/bin/sh";
    o.args = {"-c",
              "exec /usr/bin/nsenter --target=\"$0\" --mount -- \"$@\" <&4 >&5 2>&6 4<&- 5>&- 6>&-",
              std::to_string(peer.pid)};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.inherit_env = false;
    o.env = {"PKEXEC_UID=" + std::to_string(peer.uid),
             "HOME=/root",
             "USER=root",
             "LOGNAME=root",
             "SHELL=/bin/sh",
             "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const auto& s : streams) o.passed_fds.push_back(s.Get());
    o.stdin_mode = platform::Stdio::kNull;
    o.stdout_mode = platform::Stdio::kNull;
    o.stderr_mode = platform::Stdio::kInherit;
    o.no_new_privs = false;  // what pkexec runs may gain rights, and so may what it starts
    auto proc = platform::Process::Spawn(o);
    streams.clear();
    if (!proc) {
      why = "cannot start " + text + ": " + proc.error().Text();
      return kRefused;
    }
    pollfd fds[2] = {{(*proc)->PidFd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    std::optional<platform::ExitStatus> status;
    while (!(status = (*proc)->Exited())) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fds[1].revents) break;
      ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 500)));
    }
    Request done{args, kRefused};
    if (status) {
      done.code = status->signal ? 128 + status->signal : status->code;
    } else {
      why = "ended unfinished: " + text;
      (void)(*proc)->Kill();
      (*proc)->Close();
    }
    std::lock_guard lock(mu_);
    requests_.push_back(done);
    return done.code;
  }

  const uid_t user_;
  const fs::path program_;
  const BeforeRun before_run_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::unique_ptr<requestserver::RequestServer> server_;  // last: it stops first
};

// The processes whose program is the file now at `path` (found by the file itself, so a process
// in another mount namespace is found too).
std::vector<pid_t> ProcessesRunning(const fs::path& path) {
  std::vector<pid_t> out;
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat((entry.path() / "exe").c_str(), &st) == 0 && st.st_dev == want.st_dev &&
        st.st_ino == want.st_ino)
      out.push_back(std::stoi(name));
  }
  return out;
}

// The installed program, root's, run by an ordinary user of the test's making: the program's
// file is a root-owned copy in a root-only folder that the user's mount namespace has at the
// installed program's fixed path, and the user's pkexec there is the stand-in, which reaches the
// test's broker. The update takes the root road: pkexec runs the installed program as the
// helper, which takes the staged download only through its own checks.
class RootRoadTest : public WindowE2ETest {
 protected:
  void SetUp() override {
    WindowE2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool :
         {"/usr/sbin/useradd", "/usr/bin/setpriv", "/usr/bin/unshare", "/usr/bin/nsenter"})
      ASSERT_TRUE(fs::exists(tool)) << tool << " is missing (scripts/deps.sh installs it)";
    // The namespace lays the installed program's folder over its path and the stand-in over
    // /usr/bin: the two must differ (the default prefix puts the program in /usr/local/bin).
    ASSERT_NE(fs::path(MOVRA_INSTALLED_PROGRAM).parent_path(), fs::path("/usr/bin"));
    user_ = TestUser::Make();
    ASSERT_TRUE(user_) << "cannot make a user";
    // The user reaches what the test names (the authorities' file, its own folders) and lists
    // nothing else.
    fs::permissions(root_, fs::perms(0711), fs::perm_options::replace);
    for (const char* d : {"home", "config", "run"})
      ASSERT_EQ(::chown((root_ / d).c_str(), user_->uid(), user_->gid()), 0) << d;
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    if (const std::string xauthority = Env("XAUTHORITY"); !xauthority.empty()) {
      const fs::path copy = root_ / "home" / ".Xauthority";
      fs::copy_file(xauthority, copy);
      ASSERT_EQ(::chown(copy.c_str(), user_->uid(), user_->gid()), 0);
    }
    fs::create_directories(root_ / "pk");
  }
  void TearDown() override {
    broker_.reset();
    (void)SetImmutable(InstalledFile(), false);
    user_.reset();
    WindowE2ETest::TearDown();
  }

  // Sets or clears the file's immutable flag; false where the file system has none.
  static bool SetImmutable(const fs::path& path, bool on) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int flags = 0;
    if (!fd || ::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd.Get(), FS_IOC_SETFLAGS, &flags) == 0;
  }

  // The program that runs the installed file now, as the user with nothing of root's.
  void ExpectRunsAsTheUser() const {
    const std::vector<pid_t> running = ProcessesRunning(InstalledFile());
    ASSERT_FALSE(running.empty()) << "no program runs the installed file";
    const std::string uid = std::to_string(user_->uid()), gid = std::to_string(user_->gid());
    for (pid_t pid : running) {
      EXPECT_EQ(StatusField(pid, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
      EXPECT_EQ(StatusField(pid, "Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
      EXPECT_EQ(StatusField(pid, "CapEff"), "0000000000000000");
      EXPECT_EQ(StatusField(pid, "CapPrm"), "0000000000000000");
    }
  }

  // The installed file holds `bytes`, root's and 0755 as installed, alone in its folder.
  void ExpectInstalled(const std::vector<uint8_t>& bytes, const char* what) const {
    auto installed = updater::ReadWholeFile(InstalledFile(), uint64_t{1} << 30);
    ASSERT_TRUE(installed);
    EXPECT_TRUE(*installed == bytes) << "the installed file is not " << what;
    EXPECT_EQ(OwnerAndMode(InstalledFile()), std::make_tuple(uid_t{0}, gid_t{0}, mode_t{0755}));
    for (const auto& entry : fs::directory_iterator(Bin()))
      EXPECT_EQ(entry.path(), InstalledFile()) << "left behind: " << entry.path();
  }

  // The page driver's announcement in the user's home.
  fs::path Announcement() const { return root_ / "home" / "driver"; }
  // The program as the user with its page driver; the driver's first announcement is read and
  // removed (the driver announces itself only in a file of its own making), so that a program
  // started again makes its own.
  std::unique_ptr<Child> StartWithDriver(std::map<std::string, std::string>* driver) {
    auto program = StartAsUser({"--page-driver=" + Announcement().string()});
    *driver = AwaitAnnouncement(Announcement(), "", 30s);
    fs::remove(Announcement());
    return program;
  }

  // Quits the program behind driver and waits until nothing runs the installed file.
  void QuitAndWait(Driver& driver) const {
    EXPECT_TRUE(driver.Quit());
    for (int i = 0; i < 300 && !ProcessesRunning(InstalledFile()).empty(); ++i)
      std::this_thread::sleep_for(100ms);
    const std::vector<pid_t> left = ProcessesRunning(InstalledFile());
    EXPECT_TRUE(left.empty()) << "the program did not quit";
    for (pid_t pid : left) ::kill(pid, SIGKILL);
  }

  // The broker's requests once `count` have ended, within 60 s. The helper starts the program
  // again as the user before it ends itself, so the restarted window may show first.
  std::vector<PkexecBroker::Request> AwaitRequests(size_t count) const {
    for (int i = 0; i < 600 && broker_->Requests().size() < count; ++i)
      std::this_thread::sleep_for(100ms);
    return broker_->Requests();
  }

  // The root-only folder that is the installed program's folder in the user's namespace.
  fs::path Bin() const { return root_ / "bin"; }
  fs::path InstalledFile() const { return Bin() / fs::path(MOVRA_INSTALLED_PROGRAM).filename(); }

  void StartBroker(PkexecBroker::BeforeRun before_run = {}) {
    auto broker = PkexecBroker::Start(root_ / "pkexec.sock", user_->uid(), MOVRA_INSTALLED_PROGRAM,
                                      std::move(before_run));
    ASSERT_TRUE(broker) << broker.error().Text();
    broker_ = std::move(*broker);
  }

  // The user's environment: the fixture's, its own X cookie.
  std::vector<std::string> UserEnv() const {
    std::vector<std::string> env = ProgramEnv(true);
    std::erase_if(env, [](const std::string& e) { return e.starts_with("XAUTHORITY="); });
    if (fs::exists(root_ / "home" / ".Xauthority"))
      env.push_back("XAUTHORITY=" + (root_ / "home" / ".Xauthority").string());
    return env;
  }

  // The installed program as the user with `args`, in a mount namespace of its own: Bin() at the
  // installed program's folder, the stand-in at /usr/bin/pkexec (an overlay on /usr/bin whose
  // upper layer is a tmpfs over root_/pk) with the broker's socket beside it.
  std::unique_ptr<Child> StartAsUser(const std::vector<std::string>& args) {
    static constexpr const char* kMount =
        "set -e; mount --bind \"$1\" \"$2\";"
        " mount -t tmpfs -o mode=0755 movra-e2e-pk \"$3\"; mkdir \"$3/up\" \"$3/work\";"
        " cp \"$4\" \"$3/up/pkexec\"; chmod 0755 \"$3/up/pkexec\"; touch \"$3/up/$6\";"
        " mount -t overlay -o \"lowerdir=/usr/bin,upperdir=$3/up,workdir=$3/work\" movra-e2e"
        " /usr/bin;"
        " mount --bind \"$5\" \"/usr/bin/$6\"; shift 6; exec \"$@\"";
    std::vector<std::string> argv = {"--mount",
                                     "--propagation",
                                     "private",
                                     "/bin/sh",
                                     "-c",
                                     kMount,
                                     "movra-user",
                                     Bin().string(),
                                     fs::path(MOVRA_INSTALLED_PROGRAM).parent_path().string(),
                                     (root_ / "pk").string(),
                                     MOVRA_PKEXEC_STANDIN,
                                     (root_ / "pkexec.sock").string(),
                                     fs::path(window_e2e::kPkexecBrokerSocket).filename().string(),
                                     "/usr/bin/setpriv",
                                     "--reuid=" + std::to_string(user_->uid()),
                                     "--regid=" + std::to_string(user_->gid()),
                                     "--init-groups",
                                     MOVRA_INSTALLED_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    // A desktop started from a session keeps the right to ask pkexec.
    return std::make_unique<Child>("/usr/bin/unshare", argv, UserEnv(), /*read_stderr=*/false,
                                   /*no_new_privs=*/false);
  }

  // The file's owner, group and mode.
  static std::tuple<uid_t, gid_t, mode_t> OwnerAndMode(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {-1, -1, 0};
    return {st.st_uid, st.st_gid, st.st_mode & 07777};
  }

  // The share ID as the page shows it once the control connection is up ("" after the timeout).
  static std::string ShareId(Driver& driver) {
    constexpr char kShown[] = "document.querySelector('[data-share-id]:not(.placeholder)')";
    if (!driver.WaitFor(std::string(kShown) + "?.textContent.trim()", 30s)) return "";
    auto text = driver.Eval(std::string("return ") + kShown + ".textContent.trim();");
    return text.is_string() ? text.get<std::string>() : "";
  }

  std::unique_ptr<TestUser> user_;
  std::unique_ptr<PkexecBroker> broker_;
};

// The update on the root road: the user's program downloads and checks the release, asks
// pkexec for the installed program as the update helper, and quits; the helper (root) takes its
// own copy of the staged file, checks it, swaps the installed file and starts the new program
// as the user from the very bytes it checked. The new program is the same device and shows the
// new version.
TEST_F(RootRoadTest, InstallsAnOfferedUpdateThroughPkexecAndRestartsAsTheUser) {
  Offer offer;
  OfferNewerRelease(root_, &offer, InstalledFile());
  if (HasFatalFailure()) return;
  ASSERT_EQ(OwnerAndMode(InstalledFile()), std::make_tuple(uid_t{0}, gid_t{0}, mode_t{0755}));
  StartBroker();
  if (HasFatalFailure()) return;

  std::map<std::string, std::string> first;
  auto program = StartWithDriver(&first);
  ASSERT_FALSE(first["token"].empty()) << "the program announced no page driver";
  std::string share_id;
  {
    Driver driver(first["address"], first["token"]);
    share_id = ShareId(driver);
  }
  EXPECT_FALSE(share_id.empty()) << "the page showed no share ID";
  offer.go.set_value();

  // The old program quits by itself once the helper holds its copy.
  ASSERT_EQ(program->Wait(90s), 0) << "the program did not quit for its update\n"
                                   << broker_->Refusals();
  auto second = AwaitAnnouncement(Announcement(), first["token"], 60s);
  ASSERT_FALSE(second["token"].empty()) << "no restarted program announced its page driver";
  Driver driver(second["address"], second["token"]);

  // pkexec was asked once, for the installed program as the helper, with the staged file.
  const auto requests = AwaitRequests(1);
  ASSERT_EQ(requests.size(), 1u) << broker_->Refusals();
  ASSERT_GE(requests[0].args.size(), 4u);
  EXPECT_EQ(requests[0].args[0], MOVRA_INSTALLED_PROGRAM);
  EXPECT_EQ(requests[0].args[1], launch::kUpdateHelperWord);
  EXPECT_TRUE(updater::IsDownloadPath(requests[0].args[3])) << requests[0].args[3];
  EXPECT_EQ(requests[0].code, 0);
  EXPECT_FALSE(fs::exists(fs::path(requests[0].args[3]).parent_path())) << "staging left behind";

  // The installed file is the release, still root's; nothing else is left in its folder.
  ExpectInstalled(offer.release, "the offered release");

  // The new program runs as the user, holding nothing of root's, and its page shows the new
  // version and the same share ID.
  ExpectRunsAsTheUser();
  EXPECT_TRUE(driver.WaitFor(
      "document.querySelector('.version')?.textContent.trim() === '" + offer.release_version + "'",
      30s))
      << "the page does not show version " << offer.release_version;
  EXPECT_EQ(ShareId(driver), share_id) << "the restarted program is another device";

  QuitAndWait(driver);
  offer.server->Stop();
}

// An installed file the helper cannot replace (the file system refuses: the file is immutable)
// once the old program has quit for it: the old program, still in place, starts again as the
// user, and its window says why. The restarted program asks for the update again, and that
// request is dismissed.
TEST_F(RootRoadTest, AnInstalledFileThatCannotBeReplacedStartsTheOldProgramAgainAndSaysWhy) {
  Offer offer;
  OfferNewerRelease(root_, &offer, InstalledFile());
  if (HasFatalFailure()) return;
  if (!SetImmutable(InstalledFile(), true))
    GTEST_SKIP() << "this file system has no immutable files";
  StartBroker([asked = std::make_shared<std::atomic<int>>(0)](const std::vector<std::string>&) {
    return asked->fetch_add(1) == 0;
  });
  if (HasFatalFailure()) return;

  std::map<std::string, std::string> first;
  auto program = StartWithDriver(&first);
  ASSERT_FALSE(first["token"].empty()) << "the program announced no page driver";
  offer.go.set_value();

  ASSERT_EQ(program->Wait(90s), 0) << "the program did not quit for its update\n"
                                   << broker_->Refusals();
  auto second = AwaitAnnouncement(Announcement(), first["token"], 60s);
  ASSERT_FALSE(second["token"].empty()) << "the old program did not start again";
  Driver driver(second["address"], second["token"]);
  const core::Json messages = driver.AwaitMessages(30s);
  ASSERT_TRUE(messages.is_array() && messages.size() == 1) << messages.dump();
  const std::string why(
      updater::kErrCannotReplace.substr(0, updater::kErrCannotReplace.find("%w")));
  EXPECT_TRUE(messages[0].get<std::string>().starts_with(why)) << messages.dump();

  // Once the helper has ended, only the restarted program runs the installed file.
  const auto requests = AwaitRequests(1);
  ASSERT_FALSE(requests.empty()) << broker_->Refusals();
  ExpectRunsAsTheUser();
  EXPECT_EQ(requests[0].args[1], launch::kUpdateHelperWord);
  EXPECT_NE(requests[0].code, 0);
  ExpectInstalled(offer.current, "the old program");

  QuitAndWait(driver);
  offer.server->Stop();
}

// The staged download swapped for another program of the user's between the program's check and
// pkexec (the broker swaps it just before it runs the helper): root takes only its own copy and
// checks that, so the swapped file never runs; the helper gives up before the old program quits,
// which runs on and says why.
TEST_F(RootRoadTest, AStagedFileSwappedBeforePkexecNeverRunsAndTheProgramSaysWhy) {
  Offer offer;
  OfferNewerRelease(root_, &offer, InstalledFile());
  if (HasFatalFailure()) return;
  const fs::path ran = root_ / "home" / "swapped-file-ran";
  const uid_t uid = user_->uid();
  const gid_t gid = user_->gid();
  StartBroker([ran, uid, gid](const std::vector<std::string>& args) {
    if (args.size() < 4 || !updater::IsDownloadPath(args[3])) return true;
    const fs::path staged = args[3];
    const fs::path swap = staged.parent_path() / "swap";
    std::ofstream(swap) << "#!/bin/sh\necho ran > '" << ran.string() << "'\n";
    if (::chown(swap.c_str(), uid, gid) != 0 || ::chmod(swap.c_str(), 0700) != 0 ||
        ::rename(swap.c_str(), staged.c_str()) != 0)
      ADD_FAILURE() << "cannot swap " << staged << ": " << std::strerror(errno);
    return true;
  });
  if (HasFatalFailure()) return;

  std::map<std::string, std::string> fields;
  auto program = StartWithDriver(&fields);
  ASSERT_FALSE(fields["token"].empty()) << "the program announced no page driver";
  offer.go.set_value();

  Driver driver(fields["address"], fields["token"]);
  const core::Json messages = driver.AwaitMessages(90s);
  ASSERT_TRUE(messages.is_array() && messages.size() == 1) << messages.dump();
  const std::string refused(
      updater::kErrDownloadSignature.substr(0, updater::kErrDownloadSignature.find("%w")));
  EXPECT_TRUE(messages[0].get<std::string>().starts_with(refused)) << messages.dump();
  EXPECT_TRUE(driver.Tray().is_object()) << "the program did not run on";

  const auto requests = AwaitRequests(1);
  ASSERT_EQ(requests.size(), 1u) << broker_->Refusals();
  EXPECT_NE(requests[0].code, 0);
  EXPECT_FALSE(fs::exists(ran)) << "the swapped file ran";
  ExpectInstalled(offer.current, "the old program");
  // The program removed its refused download.
  ASSERT_GE(requests[0].args.size(), 4u);
  EXPECT_FALSE(fs::exists(fs::path(requests[0].args[3]).parent_path()));

  ASSERT_TRUE(driver.Quit());
  EXPECT_EQ(program->Wait(30s), 0);
  offer.server->Stop();
}

// Starts a share with the password typed into the share dialog, copying it there first (the
// window's own clipboard call).
constexpr char kStartPasswordShare[] = R"js(
const select = document.querySelector('.share-form select[name="adapter"]');
if (!(await wait(() => [...select.options].some((o) => o.textContent.includes('ADAPTER')), 15000)))
  return 'no adapter';
select.value = [...select.options].find((o) => o.textContent.includes('ADAPTER')).value;
select.dispatchEvent(new Event('change', { bubbles: true }));
const action = () => document.querySelector('.share-form .share-action');
if (!(await wait(() => !action().disabled))) return 'blocked';
action().click();
if (!(await wait(() => document.querySelector('.share-dialog')))) return 'no share dialog';
const mode = document.querySelector('.share-dialog input[type="radio"][value="password"]');
mode.click();
if (!(await wait(() => document.querySelector('.share-dialog .share-password')))) return 'no field';
const field = document.querySelector('.share-dialog .share-password');
field.value = 'PASSWORD';
field.dispatchEvent(new Event('input', { bubbles: true }));
await new Promise((r) => setTimeout(r, 100));
const copy = [...document.querySelectorAll('.share-dialog .inline-buttons button')].pop();
copy.click();
if (!(await wait(() => copy.textContent.trim() === 'Copied'))) return 'dialog copy: ' + copy.textContent;
return 'ok';
)js";

constexpr char kConfirmShare[] = R"js(
const confirm = () => document.querySelector('.share-dialog button[type="submit"]');
if (!(await wait(() => confirm() && !confirm().disabled))) return 'cannot confirm';
confirm().click();
if (!(await wait(() => !document.querySelector('.share-dialog'), 20000)))
  return 'the dialog stayed: ' + document.querySelector('.share-dialog').innerText;
const action = () => document.querySelector('.share-form .share-action');
if (!(await wait(() => action().classList.contains('danger')))) return 'not sharing';
if (!(await wait(() => document.querySelector('[data-copy="password"]')))) return 'no password copy';
return 'ok';
)js";

// Clicks a share tab Copy button and waits for its label to say so.
constexpr char kClickCopy[] = R"js(
const button = document.querySelector('[data-copy="KIND"]');
if (!button) return 'no button';
button.click();
if (!(await wait(() => button.textContent.trim() === 'Copied')))
  return 'label: ' + button.textContent.trim() + ' / ' + document.body.innerText;
return 'ok';
)js";

// Sends COUNT calls of CheckForUpdates at once, straight through the page's message handler, and
// waits for every answer: how many came back busy, how many otherwise.
constexpr char kFlood[] = R"js(
const post = (id) => window.webkit.messageHandlers.movra.postMessage(JSON.stringify({
  type: 'call', id, method: 'movra/internal.WorkspaceService.CheckForUpdates', args: [] }));
window.__flood = { busy: 0, other: 0, ok: 0, done: 0 };
for (let i = 0; i < COUNT; i++) {
  post(1000000 + i).then(() => { window.__flood.ok++; }, (e) => {
    if (String(e.message ?? e) === BUSY) window.__flood.busy++; else window.__flood.other++;
  }).finally(() => { window.__flood.done++; });
}
return COUNT;
)js";

std::string Fill(std::string script, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    for (size_t at = script.find(key); at != std::string::npos; at = script.find(key, at)) {
      script.replace(at, key.size(), value);
      at += value.size();
    }
  }
  return script;
}

// The program's own wiring, seen in its window: both Copy buttons put their text on the X
// display's CLIPBOARD selection (read back by another client while the program runs, also after
// its window hid), a second start hands its activation token to the hidden window as it raises
// it, a flood of calls from the page keeps the bridge's threads at their cap with every call
// answered, and nothing the program started runs with blocked signals.
TEST_F(WindowE2ETest, CopiesRaisesTheWindowAndBoundsTheBridge) {
  auto server = StartControlServer();
  ASSERT_TRUE(server) << server.error().Text();
  std::ofstream(root_ / "ca" / "ca.pem") << (*server)->CAPem();

  const fs::path announce = root_ / "driver";
  Child program(MOVRA_PROGRAM, {"--page-driver=" + announce.string()}, ProgramEnv(true));
  auto fields = AwaitAnnouncement(announce, "", 30s);
  ASSERT_FALSE(fields["token"].empty()) << "the program announced no page driver";
  Driver driver(fields["address"], fields["token"]);
  ASSERT_TRUE(
      driver.WaitFor("/^\\d{3} \\d{3} "
                     "\\d{3}$/.test(document.querySelector('[data-share-id]')?.textContent.trim())",
                     30s))
      << driver.Eval("return document.body.innerText;").dump();
  core::Json look = driver.Eval(std::string(kWaitHelper) +
                                Fill(kChooseSettings, {{"ARGS", "['en-US', 'dark']"}}));
  ASSERT_TRUE(look.is_object()) << look.dump();

  // Copy: the dialog's password, the share ID and the published password.
  const std::string password = "583016";
  core::Json started =
      driver.Eval(std::string(kWaitHelper) +
                  Fill(kStartPasswordShare, {{"ADAPTER", kAdapter}, {"PASSWORD", password}}));
  ASSERT_EQ(started, "ok") << started.dump();
  EXPECT_EQ(window_e2e::ReadClipboard(), password) << "the dialog's copy";
  core::Json confirmed = driver.Eval(std::string(kWaitHelper) + kConfirmShare);
  ASSERT_EQ(confirmed, "ok") << confirmed.dump();
  std::string share_id =
      driver.Eval("return document.querySelector('[data-share-id]').textContent.trim();")
          .get<std::string>();
  share_id.erase(std::remove(share_id.begin(), share_id.end(), ' '), share_id.end());
  ASSERT_EQ(share_id.size(), 9u);
  EXPECT_EQ(driver.Eval(std::string(kWaitHelper) + Fill(kClickCopy, {{"KIND", "id"}})), "ok");
  EXPECT_EQ(window_e2e::ReadClipboard(), share_id) << "the share ID's copy";
  EXPECT_EQ(driver.Eval(std::string(kWaitHelper) + Fill(kClickCopy, {{"KIND", "password"}})), "ok");
  EXPECT_EQ(window_e2e::ReadClipboard(), password) << "the share password's copy";

  // The selection outlives the window's hiding.
  ASSERT_TRUE(driver.Hide());
  core::Json hidden = driver.Window();
  ASSERT_TRUE(hidden.is_object());
  EXPECT_EQ(hidden["visible"], false);
  EXPECT_EQ(window_e2e::ReadClipboard(), password) << "after the window hid";

  // A second start raises the hidden window with its activation token and ends.
  const std::string token = "movra-e2e-" + std::to_string(::getpid()) + "_TIME" +
                            std::to_string(100000 + ::getpid() % 1000);
  std::vector<std::string> second_env = ProgramEnv(true);
  second_env.push_back("DESKTOP_STARTUP_ID=" + token);
  Child second(MOVRA_PROGRAM, {}, second_env);
  EXPECT_EQ(second.Wait(20s), 0) << "the second start did not hand over and end";
  core::Json raised;
  for (int i = 0; i < 100; ++i) {
    raised = driver.Window();
    if (raised.is_object() && raised["visible"] == true) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(raised.is_object());
  EXPECT_EQ(raised["visible"], true);
  EXPECT_EQ(raised["startupId"], token);
  // The X server holds the start's time from the token as the window's user time, which window
  // managers with focus-stealing prevention compare before they give a window the foreground.
  const std::string xid = std::to_string(raised["xid"].get<unsigned long>());
  const std::string props = Output("/usr/bin/xprop", {"-id", xid, "_NET_WM_USER_TIME"});
  EXPECT_EQ(props,
            "_NET_WM_USER_TIME(CARDINAL) = " + token.substr(token.rfind("_TIME") + 5) + "\n");

  // A flood of calls from the page while the control server holds every update check.
  const size_t threads_before = ThreadsOf(program.Pid());
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> held{0};
  controlserver::Fault hold;
  hold.hold = [released, &held] {
    ++held;
    (void)released.wait_for(30s);
  };
  (*server)->SetFault("GetUpdate", hold);
  constexpr int kCalls = 300;
  core::Json sent =
      driver.Eval(Fill(kFlood, {{"COUNT", std::to_string(kCalls)},
                                {"BUSY", core::DumpJson(std::string(desktop::kBridgeBusy))}}));
  ASSERT_EQ(sent, kCalls) << sent.dump();
  size_t threads_most = 0;
  for (int i = 0; i < 30; ++i) {
    threads_most = std::max(threads_most, ThreadsOf(program.Pid()));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(held.load(), 1) << "no update check reached the server";
  EXPECT_LE(held.load(), static_cast<int>(desktop::kMaxWorkers));
  // Each held call is its worker and the two threads that copy its control connection's bytes
  // between the TLS stream and the channel's socket pair: bounded by the workers, not the calls.
  constexpr size_t kThreadsPerHeldCall = 3;
  EXPECT_LE(threads_most, threads_before + desktop::kMaxWorkers * kThreadsPerHeldCall)
      << "before " << threads_before << ", most " << threads_most;
  core::Json midway = driver.Eval("return window.__flood;");
  (*server)->SetFault("GetUpdate", controlserver::Fault{});
  go.set_value();
  EXPECT_TRUE(driver.WaitFor("window.__flood.done === " + std::to_string(kCalls), 60s))
      << driver.Eval("return window.__flood;").dump();
  core::Json flood = driver.Eval("return window.__flood;");
  ASSERT_TRUE(flood.is_object()) << flood.dump();
  EXPECT_GE(flood["busy"].get<int>(),
            kCalls - static_cast<int>(desktop::kMaxWorkers + desktop::kMaxQueuedCalls))
      << flood.dump() << " midway " << midway.dump();
  EXPECT_EQ(flood["busy"].get<int>() + flood["ok"].get<int>() + flood["other"].get<int>(), kCalls);
  // The page still gets its answers.
  EXPECT_TRUE(driver.WaitFor("document.querySelector('[data-share-id]')", 10s));

  // Everything started for this run (the web view's processes, a session bus, the
  // accessibility bus) takes signals: none blocks any.
  const std::vector<pid_t> started_for_run =
      ProcessesWithEnv("XDG_RUNTIME_DIR=" + (root_ / "run").string());
  EXPECT_GE(started_for_run.size(), 2u);
  for (pid_t pid : started_for_run) {
    const std::string blocked = StatusField(pid, "SigBlk");
    if (blocked.empty()) continue;  // ended meanwhile
    EXPECT_EQ(blocked, "0000000000000000")
        << pid << " " << ReadFile("/proc/" + std::to_string(pid) + "/comm");
  }

  ASSERT_TRUE(driver.Quit());
  EXPECT_EQ(program.Wait(30s), 0);
  (*server)->Stop();
}

// A helper mode's failure: its text on standard error and, with a display, in a message box of
// its own ("Movra", with the error's text and an OK button) until the user closes it; a J2534 host
// that the desktop's session started (its standard input a pipe) leaves the report to the page.
TEST_F(WindowE2ETest, HelperFailuresShowAMessageBox) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string text;
  };
  for (const Case& c : {
           Case{"registry-sync", {"--j2534-sync-registry"}, "无效的 J2534 注册信息"},
           Case{"j2534-host",
                {"--j2534-host", "-dll", "/nonexistent/vendor.so"},
                "检查厂商 DLL 路径: No such file or directory"},
       }) {
    SCOPED_TRACE(c.name);
    Child helper(MOVRA_PROGRAM, c.args, ProgramEnv(true), /*read_stderr=*/true);
    std::optional<XWindow> box;
    for (int i = 0; i < 200 && !box; ++i) {
      box = FindXWindow("Movra", "\"movra\" \"Movra.Desktop.Window\"");
      if (!box) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(box) << "no message box: " << helper.ReadUntil("never", 1s);
    EXPECT_EQ(helper.Wait(500ms), -1) << "the helper ended with its box open";
    std::this_thread::sleep_for(300ms);  // drawn
    EXPECT_TRUE(
        window_e2e::SaveScreenArea(box->x, box->y, box->width, box->height,
                                   ShotPath(std::string("message-box-") + c.name + ".png")));
    EXPECT_TRUE(window_e2e::CloseWindow(box->id));
    EXPECT_EQ(helper.Wait(10s), 1) << "closing the box did not end the helper";
    EXPECT_NE(helper.ReadUntil(c.text, 1s).find(c.text + "\n"), std::string::npos);
  }

  // Started as the session starts it, over pipes: no box, the failure on standard error.
  platform::SpawnOptions o;
  o.executable = MOVRA_PROGRAM;
  o.args = {"--j2534-host", "-dll", "/nonexistent/vendor.so"};
  o.inherit_env = false;
  o.env = ProgramEnv(true);
  o.stdin_mode = platform::Stdio::kPipe;
  o.stdout_mode = platform::Stdio::kPipe;
  o.stderr_mode = platform::Stdio::kNull;
  auto host = platform::Process::Spawn(o);
  ASSERT_TRUE(host) << host.error().Text();
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
  auto ended = (*host)->Wait(ctx);
  cancel();
  ASSERT_TRUE(ended) << "the host waited with a box nobody asked for";
  EXPECT_EQ(ended->code, 1);
  EXPECT_FALSE(FindXWindow("Movra", "\"movra\" \"Movra.Desktop.Window\""));
}

TEST_F(WindowE2ETest, WithoutADisplaySaysSoPlainlyAndFails) {
  Child program(MOVRA_PROGRAM, {}, ProgramEnv(false), /*read_stderr=*/true);
  const std::string err = program.ReadUntil("never", 20s);
  EXPECT_EQ(program.Wait(10s), 1);
  EXPECT_NE(err.find("\nMovra needs a graphical display"), std::string::npos) << err;
}

}  // namespace
}  // namespace movra
