// The movra program's desktop with fakes where the window test needs them: a control connection
// that fails at once and then waits (its failure is the event a worker thread raises), a few page
// methods with known answers, a recording opener. It writes what it sees to $MOVRA_PROBE_DIR:
// report.txt (one "name<TAB>value" line each), shot.png, and waits there for the file "quit".
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <glib.h>

#include "desktop/app.h"
#include "startup/run.h"

namespace {

namespace fs = std::filesystem;
using movra::core::Json;

// The fallback applies only when the variable is unset; a variable set to nothing yields an empty
// string. The null test must come first, because a std::string cannot be built from a null
// pointer.
std::string EnvOr(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

class Report {
 public:
  explicit Report(fs::path dir) : path_(std::move(dir) / "report.txt") {}
  // Opens in append mode and closes on return, so each line reaches the file while the probe still
  // runs and the test can poll for it. Nothing is escaped: the test's reader skips a line without
  // a tab, so the rest of a value after a newline would be lost. A repeated name adds a line, and
  // that reader joins the values.
  void Put(const std::string& name, const std::string& value) {
    std::lock_guard lock(mu_);
    std::ofstream out(path_, std::ios::app);
    out << name << '\t' << value << '\n';
  }

 private:
  std::mutex mu_;
  fs::path path_;
};

// The page-side helper every check uses: one bridge call, its answer as {ok} or {error}.
constexpr char kPrelude[] = R"js(
const S = 'movra/internal.WorkspaceService.';
const post = (m) => window.webkit.messageHandlers.movra.postMessage(JSON.stringify(m));
const call = async (id, method, args) => {
  try { return { ok: JSON.parse(await post({ type: 'call', id, method, args })) }; }
  catch (e) { return { error: typeof e === 'string' ? e : e.message }; }
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
)js";

// The name becomes the key in report.txt. The body is placed after kPrelude and must return its
// answer.
struct Check {
  const char* name;
  const char* body;
};

// The order counts: content runs after navigate, so it also shows that the page is still there,
// and pictures runs last, just before the snapshot. Call ids stay distinct because cancel picks
// its call by id 9003. The pictures loop gives up after 100 pauses of 50 ms, about 5 s, and
// returns a text instead of hanging.
constexpr Check kChecks[] = {
    {"resolve", "return await call(9001, S + 'GetSettings', []);"},
    {"reject", "return await call(9002, S + 'Login', [{}]);"},
    {"cancel",
     "const p = call(9003, S + 'Connect', ['123456789', '']); await sleep(100);"
     " await post({ type: 'cancel', id: 9003 }); return await p;"},
    {"unknown",
     "return [await call(9004, S + 'Shutdown', []), await call(9005, S + 'Run', []),"
     " await call(9006, 'shell:evaluate', [])];"},
    {"badargs", "return await call(9007, S + 'SetRemoteOnlyOnline', ['a', 'yes']);"},
    {"openurl",
     "return [await call(9008, 'shell:openURL', ['https://movra.example/docs']),"
     " await call(9009, 'shell:openURL', ['file:///etc/passwd'])];"},
    {"navigate",
     "location.assign('https://example.invalid/'); await sleep(700);"
     " const w = window.open('movra://app/'); return { href: location.href, opened: w !== null };"},
    {"content",
     "await sleep(300); return { title: document.title, text: document.body.innerText };"},
    // The picture is taken once the title bar shows the sharing state's picture, decoded, and
    // the fonts are loaded (a loaded machine may take longer than the fixed pause alone).
    {"pictures",
     "for (let i = 0; i < 100; i++) {"
     " const s = document.querySelector('img.symbol');"
     " if (s && s.src.endsWith('/sharing.png') && s.complete && s.naturalWidth > 0) {"
     " await document.fonts.ready; return 'ready'; }"
     " await sleep(50); }"
     " return 'not ready: ' + document.querySelector('img.symbol')?.src;"},
};

struct Probe {
  fs::path dir;
  std::unique_ptr<Report> report;
  bool tray_host = false;
  std::atomic<int> app_state_calls{0};
  std::atomic<int> control_attempts{0};
  std::atomic<int> shutdowns{0};
  bool started = false;
  // Not owned; set when the page is first ready, before any check uses it.
  movra::desktop::Probe* window = nullptr;

  // Runs the checks one at a time: the callback of check i starts check i + 1. With nine checks, i
  // = 8 is the last one and i = 9 records the call count and goes on to the picture.
  void RunChecks(size_t i) {
    if (i == std::size(kChecks)) {
      report->Put("app_state_calls", std::to_string(app_state_calls.load()));
      Snapshot();
      return;
    }
    window->Evaluate(std::string(kPrelude) + kChecks[i].body,
                     [this, i](movra::core::Result<std::string> r) {
                       // A failed evaluation is marked with a leading "!" and the chain continues,
                       // so one failure does not hide the later answers.
                       report->Put(kChecks[i].name, r ? *r : "!" + r.error().Text());
                       RunChecks(i + 1);
                     });
  }

  void Snapshot() {
    // A one-shot timer. The plus sign turns the captureless lambda into the plain function pointer
    // GLib takes, so the object travels as user data.
    g_timeout_add(
        800,
        +[](gpointer self) -> gboolean {
          auto* p = static_cast<Probe*>(self);
          p->window->Snapshot((p->dir / "shot.png").string(), [p](movra::core::Status st) {
            p->report->Put("shot", st ? "ok" : st.error().Text());
            p->report->Put("xid", std::to_string(p->window->WindowXid()));
            // Written after shot and xid, because the test reads those as soon as it sees this
            // line. It is written even when the picture failed.
            p->report->Put("checks", "done");
            p->WaitForCommands();
          });
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void WaitForCommands() {
    g_timeout_add(
        50,
        +[](gpointer self) -> gboolean {
          auto* p = static_cast<Probe*>(self);
          if (fs::exists(p->dir / "close")) {
            // Removed before acting, so one command file closes the window once and a later one
            // can be created again.
            fs::remove(p->dir / "close");
            p->window->CloseWindow();
            p->report->Put("closed", p->window->WindowVisible() ? "visible" : "hidden");
          }
          if (fs::exists(p->dir / "quit")) {
            fs::remove(p->dir / "quit");
            // Every road to the end at once: the quit item twice, and the three signals.
            p->window->Quit();
            p->window->Quit();
            ::kill(::getpid(), SIGHUP);
            ::kill(::getpid(), SIGTERM);
            ::kill(::getpid(), SIGINT);
            // Ends the polling; the close branch falls through to the next tick instead.
            return G_SOURCE_REMOVE;
          }
          return G_SOURCE_CONTINUE;
        },
        this);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Declared before the options, whose callbacks hold references to it until the run returns.
  Probe probe;
  probe.dir = EnvOr("MOVRA_PROBE_DIR", ".");
  probe.report = std::make_unique<Report>(probe.dir);
  probe.tray_host = EnvOr("MOVRA_PROBE_TRAY_HOST") == "1";

  movra::startup::RunOptions options;
  options.workspace = [&](movra::workspace::Options& w) {
    w.system_roots = []() -> movra::core::Result<std::string> { return std::string(); };
    w.control = [&](const movra::core::Context& ctx) {
      // The first attempt fails at once: the service raises control:status on its own task.
      if (probe.control_attempts++ == 0) {
        return movra::workspace::ControlOutcome{false,
                                                movra::core::Error::New("ControlDisconnected")};
      }
      // Later attempts block here until their context ends, so the control state stays put during
      // the checks.
      ctx.Wait();
      return movra::workspace::ControlOutcome{};
    };
  };
  options.desktop = [&](movra::startup::Desktop& desktop) {
    movra::desktop::Options o;
    o.open_uri = [&](const std::string& uri) { probe.report->Put("opened", uri); };
    o.tray_activity = [&] {
      movra::desktop::TrayActivity a;
      a.language = desktop.service->GetSettings().language;
      a.shared = probe.control_attempts > 0 ? 1 : 0;
      return a;
    };
    // Left unset otherwise, so the run without a tray host uses the desktop's own detection.
    if (probe.tray_host) o.tray_host = [] { return true; };
    o.on_workspace_shutdown = [&] { ++probe.shutdowns; };
    o.bind = [&](movra::desktop::Bridge& bridge) -> movra::core::Status {
      using Ctx = const movra::core::Context&;
      using Args = const Json&;
      const std::pair<std::string_view, movra::desktop::Bridge::MethodFunc> fakes[] = {
          {"GetAppState",
           [&](Ctx, Args) -> movra::core::Result<Json> {
             ++probe.app_state_calls;
             // The address changes from normal to sharing once control_attempts leaves 0, so a
             // page that read the state earlier must read it again to show the new picture.
             return Json{{"controlConnected", false},
                         {"iconUrl", probe.control_attempts > 0 ? "/movra-icons/sharing.png"
                                                                : "/movra-icons/normal.png"}};
           }},
          {"Login",
           [](Ctx, Args) -> movra::core::Result<Json> { return movra::core::Fail("密码错误"); }},
          {"Connect",
           [](Ctx ctx, Args) -> movra::core::Result<Json> {
             // Waiting comes first because the error dereferenced below is there only once the
             // context has ended. The cancel check reads this error's text.
             ctx.Wait();
             return movra::core::Fail(ctx.Err()->Text());
           }},
      };
      for (const auto& [name, fn] : fakes) {
        // The first refused binding ends the loop and its status is returned.
        if (auto st = bridge.Bind(name, fn); !st) return st;
      }
      return movra::core::Ok();
    };
    o.on_page_ready = [&](movra::desktop::Probe& window) {
      probe.report->Put("page", "ready");
      // A further ready call is still reported, but must not start a second chain of checks that
      // would reuse the same call ids and report keys.
      if (probe.started) return;
      probe.started = true;
      probe.window = &window;
      probe.RunChecks(0);
    };
    return movra::desktop::Run(desktop, std::move(o));
  };
  const int code = movra::startup::Run(argc, argv, std::move(options));
  // Written only after the run has returned, so the count is final; the test waits for the process
  // to end before reading it.
  probe.report->Put("shutdowns", std::to_string(probe.shutdowns.load()));
  probe.report->Put("exit", std::to_string(code));
  return code;
}
