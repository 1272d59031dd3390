// The desktop window on a private X server (the test runs under xvfb-run): the window with its
// class and icons, the page served from the program (its pixels and its text), the bridge seen
// from the page (a result, the host's error text, a cancelled call, refused methods and
// arguments, the opener), the navigation lock, an event a worker thread raised, closing and
// reopening through a second start, and one shutdown however many roads lead to the end.
//
// The window is the probe program's: the real desktop with fakes for the control connection and
// a few page methods (probe_main.cpp). Nothing leaves the machine: the fake control connection
// makes no traffic and the page loads only its own embedded files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "platform/process.h"
#include "resources/png_codec.h"

namespace movra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a command to its end; its standard output.
// xprop prints a title in the caller's locale (in the C locale a Chinese one as escaped compound
// text); the checks read UTF-8, which Debian's C.UTF-8 always gives.
const std::string kXprop = "LC_ALL=C.UTF-8 xprop -id ";

std::string Output(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run (see CMakeLists.txt)";
    char tmpl[] = "/tmp/movra-window-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (auto d : {"run", "probe", "state"}) fs::create_directories(root_ / d);
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override {
    for (auto& p : processes_) {
      if (p) (void)p->Kill();
    }
    processes_.clear();
    fs::remove_all(root_);
  }

  std::vector<std::string> Env(bool tray_host, const std::string& token = "",
                               const std::string& probe = "probe") {
    std::vector<std::string> env = {
        "HOME=" + (root_ / "home").string(),
        "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
        "XDG_DATA_HOME=" + (root_ / "data").string(),
        "XDG_CACHE_HOME=" + (root_ / "cache").string(),
        "MOVRA_CONFIG_FILE=" + (root_ / "state" / "workspace.yaml").string(),
        "MOVRA_PROBE_DIR=" + (root_ / probe).string(),
        "LANG=C.UTF-8",
        "PATH=/usr/bin:/bin",
    };
    if (tray_host) env.push_back("MOVRA_PROBE_TRAY_HOST=1");
    if (!token.empty()) env.push_back("XDG_ACTIVATION_TOKEN=" + token);
    for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    return env;
  }

  // Starts the probe; its standard error goes to `log`.
  platform::Process* Start(std::vector<std::string> env, const fs::path& log) {
    platform::SpawnOptions o;
    o.executable = "/bin/sh";
    o.args = {"-c", "exec \"$0\" 2>\"$1\"", MOVRA_PROBE, log.string()};
    o.inherit_env = false;
    o.env = std::move(env);
    o.stdin_mode = platform::Stdio::kNull;
    o.stdout_mode = platform::Stdio::kNull;
    auto p = platform::Process::Spawn(o);
    if (!p) {
      ADD_FAILURE() << p.error().Text();
      return nullptr;
    }
    processes_.push_back(std::move(*p));
    return processes_.back().get();
  }

  platform::ExitStatus Finish(platform::Process* p, std::chrono::seconds limit) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), limit);
    auto st = p->Wait(ctx);
    cancel();
    if (!st) {
      ADD_FAILURE() << "did not end in time: " << st.error().Text();
      (void)p->Kill();
      return {};
    }
    return *st;
  }

  std::map<std::string, std::string> Report() {
    std::map<std::string, std::string> r;
    std::istringstream in(ReadFile(root_ / "probe" / "report.txt"));
    std::string line;
    while (std::getline(in, line)) {
      auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      std::string& v = r[line.substr(0, tab)];
      if (!v.empty()) v += '\n';
      v += line.substr(tab + 1);
    }
    return r;
  }

  // Waits until the report has `key` (with `value`, when given).
  bool WaitReport(const std::string& key, const std::string& value = "",
                  std::chrono::seconds limit = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = Report();
      auto it = r.find(key);
      if (it != r.end() && (value.empty() || it->second == value)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (cond()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void Command(const std::string& name) { std::ofstream(root_ / "probe" / name) << "\n"; }

  static std::string MapState(const std::string& xid) {
    auto info = Output("xwininfo -id " + xid + " 2>&1");
    auto at = info.find("Map State: ");
    return at == std::string::npos ? info : info.substr(at + 11, info.find('\n', at) - at - 11);
  }

  fs::path root_;
  std::vector<std::unique_ptr<platform::Process>> processes_;
};

// Pixels of the page's own drawing in the window's picture: the brand picture's blue in the
// title bar's corner and the title's light text beside it, over the dark page.
struct Pixels {
  const resources::RgbaImage& image;
  const uint8_t* At(int x, int y) const { return &image.pix[(size_t(y) * image.width + x) * 4]; }
  bool AnyIn(int x0, int y0, int x1, int y1, const std::function<bool(const uint8_t*)>& f) const {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        if (f(At(x, y))) return true;
    return false;
  }
};

TEST_F(DesktopWindowTest, TheWindowThePageAndTheBridge) {
  const fs::path log = root_ / "first.log";
  auto* first = Start(Env(true), log);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(WaitReport("checks", "done"))
      << ReadFile(log) << ReadFile(root_ / "probe/report.txt");
  auto r = Report();

  // The bridge from the page.
  EXPECT_NE(r["resolve"].find(R"("theme":"dark")"), std::string::npos) << r["resolve"];
  EXPECT_EQ(r["reject"], R"({"error":"密码错误"})");
  EXPECT_EQ(r["cancel"], R"({"error":"context canceled"})");
  EXPECT_EQ(r["unknown"], R"([{"error":"unknown method"},{"error":"unknown method"},)"
                          R"({"error":"unknown method"}])");
  EXPECT_NE(r["badargs"].find(R"({"error":"invalid arguments: argument 2)"), std::string::npos)
      << r["badargs"];
  EXPECT_EQ(r["openurl"].substr(0, 13), R"([{"ok":null},)") << r["openurl"];
  EXPECT_NE(r["openurl"].find(R"({"error":"only http and https addresses open"})"),
            std::string::npos)
      << r["openurl"];
  // The page's openURL call reached the opener; the file address did not.
  EXPECT_NE(r["opened"].find("https://movra.example/docs"), std::string::npos) << r["opened"];
  EXPECT_EQ(r["opened"].find("file:"), std::string::npos) << r["opened"];
  // The navigation to another origin and the second window were refused.
  EXPECT_NE(r["navigate"].find(R"("href":"movra://app/)"), std::string::npos) << r["navigate"];
  EXPECT_NE(r["navigate"].find(R"("opened":false)"), std::string::npos) << r["navigate"];
  // The page rendered its own frame, and read the state again after the control:status event
  // that the service's task raised.
  EXPECT_NE(r["content"].find("Movra"), std::string::npos) << r["content"];
  EXPECT_GE(std::stoi(r["app_state_calls"]), 2);

  // The window: its class and its state icons at the big and small sizes.
  const std::string xid = r["xid"];
  ASSERT_NE(xid, "0");
  auto props = Output(kXprop + xid + " WM_CLASS _NET_WM_ICON WM_NAME 2>&1");
  EXPECT_NE(props.find(R"(WM_CLASS(STRING) = "movra", "Movra.Desktop.Window")"), std::string::npos)
      << props.substr(0, 300);
  EXPECT_NE(props.find("Icon (16 x 16):"), std::string::npos);
  EXPECT_NE(props.find("Icon (32 x 32):"), std::string::npos);
  EXPECT_NE(props.find(R"(WM_NAME(STRING) = "Movra")"), std::string::npos);
  EXPECT_EQ(MapState(xid), "IsViewable");

  // The picture of the window.
  EXPECT_EQ(r["pictures"], R"("ready")");
  ASSERT_EQ(r["shot"], "ok");
  const std::string png = ReadFile(root_ / "probe" / "shot.png");
  auto image =
      resources::DecodePNG(std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size()));
  ASSERT_TRUE(image) << image.error().Text();
  EXPECT_EQ(image->width, 760);
  EXPECT_EQ(image->height, 760);
  Pixels px{*image};
  // The title bar's symbol is the state picture the host named (sharing: an orange disc).
  EXPECT_TRUE(px.AnyIn(8, 8, 32, 32, [](const uint8_t* p) {
    return p[0] > 200 && p[1] > 100 && p[1] < 170 && p[2] < 60;
  })) << "no state picture in the title bar";
  EXPECT_TRUE(px.AnyIn(34, 8, 90, 30, [](const uint8_t* p) {
    return p[0] > 200 && p[1] > 200 && p[2] > 200;
  })) << "no title text";
  const uint8_t* body = px.At(380, 640);
  EXPECT_LT(body[0], 60);  // the dark theme's background
  EXPECT_LT(body[2], 60);

  // Closing hides the window (a tray host shows the icon); a second start brings it back.
  Command("close");
  ASSERT_TRUE(WaitReport("closed"));
  EXPECT_EQ(Report()["closed"], "hidden");
  EXPECT_TRUE(WaitFor([&] { return MapState(xid) == "IsUnMapped"; })) << MapState(xid);
  fs::create_directories(root_ / "probe2");
  auto* second = Start(Env(true, "again", "probe2"), root_ / "second.log");
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(Finish(second, 30s).Success()) << ReadFile(root_ / "second.log");
  EXPECT_TRUE(WaitFor([&] { return MapState(xid) == "IsViewable"; })) << MapState(xid);
  EXPECT_NE(ReadFile(log).find(R"("msg":"Movra 窗口唤回请求","token":"again")"), std::string::npos);

  // Quit through every road at once: one shutdown, a clean end.
  Command("quit");
  auto end = Finish(first, 60s);
  EXPECT_TRUE(end.Success()) << end.Text() << ReadFile(log);
  r = Report();
  EXPECT_EQ(r["shutdowns"], "1");
  EXPECT_EQ(r["exit"], "0");
  EXPECT_FALSE(fs::exists(root_ / "run" / "movra" / "desktop.sock"));
}

TEST_F(DesktopWindowTest, WithoutATrayHostCloseOnlyMinimises) {
  // No session bus, so no StatusNotifier watcher: hiding would leave no way back.
  const fs::path log = root_ / "first.log";
  auto* first = Start(Env(false), log);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(WaitReport("checks", "done")) << ReadFile(log);
  const std::string xid = Report()["xid"];
  Command("close");
  ASSERT_TRUE(WaitReport("closed"));
  EXPECT_EQ(Report()["closed"], "visible");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(MapState(xid), "IsViewable");
  Command("quit");
  EXPECT_TRUE(Finish(first, 60s).Success()) << ReadFile(log);
}

// The page in each language and theme; the pictures are kept in $MOVRA_SHOTS_DIR when set.
TEST_F(DesktopWindowTest, LanguagesAndThemes) {
  struct Case {
    std::string language, theme, title;
  } cases[] = {
      {"en-US", "dark", "Movra"}, {"en-US", "light", "Movra"}, {"zh-CN", "dark", "墨拉"},
      {"zh-CN", "light", "墨拉"}, {"ru-RU", "dark", "Movra"},  {"ru-RU", "light", "Movra"},
  };
  const char* keep = std::getenv("MOVRA_SHOTS_DIR");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language + " " + c.theme);
    fs::remove_all(root_ / "probe");
    fs::create_directories(root_ / "probe");
    std::ofstream(root_ / "state" / "workspace.yaml")
        << "settings:\n  theme: " << c.theme << "\n  language: " << c.language << "\n";
    const fs::path log = root_ / (c.language + c.theme + ".log");
    auto* p = Start(Env(true), log);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(WaitReport("checks", "done")) << ReadFile(log);
    auto r = Report();
    EXPECT_NE(r["content"].find(R"("title":")" + c.title), std::string::npos) << r["content"];
    auto props = Output(kXprop + r["xid"] + " WM_NAME 2>&1");
    if (c.language == "zh-CN") {
      EXPECT_NE(props.find("墨拉"), std::string::npos) << props;
    }
    const std::string png = ReadFile(root_ / "probe" / "shot.png");
    auto image =
        resources::DecodePNG(std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size()));
    ASSERT_TRUE(image) << image.error().Text();
    const uint8_t* body = Pixels{*image}.At(380, 640);
    if (c.theme == "light") {
      EXPECT_GT(body[0], 200) << int(body[0]);
    } else {
      EXPECT_LT(body[0], 60) << int(body[0]);
    }
    if (keep != nullptr) {
      fs::copy_file(root_ / "probe" / "shot.png",
                    fs::path(keep) / (c.language + "-" + c.theme + ".png"),
                    fs::copy_options::overwrite_existing);
    }
    Command("quit");
    EXPECT_TRUE(Finish(p, 60s).Success()) << ReadFile(log);
  }
}

}  // namespace
}  // namespace movra
