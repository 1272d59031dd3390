// The desktop application: the main window with the page, the page bridge, the tray icon and the
// window icons, over GTK 3, WebKitGTK 4.1 and libayatana-appindicator3.
//
// Run takes over the calling thread as the main thread and returns the exit status when the
// program quits: through the tray's quit item, SIGTERM, SIGINT or SIGHUP, or an update about to
// install. Quitting runs once whichever comes first: the shell context is cancelled, the window
// and the tray are hidden, the tray is cleaned up, the workspace service shuts down, and then the
// loop ends. Closing the window only hides it while a tray host shows our icon; without one (no
// StatusNotifier watcher on the session bus) the window is minimised instead, so that the program
// never runs on with no way back to it.
//
// Takes SIGINT, SIGTERM and SIGHUP through GLib's handlers on the main loop; one that came
// before (startup::TakeQuitSignals noted it) quits at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "desktop/bridge.h"
#include "startup/run.h"

namespace movra::desktop {

inline constexpr std::string_view kWindowClass = "Movra.Desktop.Window";
inline constexpr std::string_view kProgramName = "movra";
inline constexpr int kWindowWidth = 760;
inline constexpr int kWindowHeight = 760;
inline constexpr int kWindowMinWidth = 520;
inline constexpr int kWindowMinHeight = 540;
inline constexpr std::string_view kWindowBackground = "#212121";

inline constexpr std::string_view kFatalTraySymbolFormat = "无法读取内置托盘图标：%v";
inline constexpr std::string_view kNoDisplay = "无法打开 Movra 窗口：没有可用的图形显示";
// Said on standard error as a plain line as well: started from a terminal without a display, the
// log record alone reads like a crash.
inline constexpr std::string_view kNoDisplayPlain =
    "Movra needs a graphical display and found none (DISPLAY and WAYLAND_DISPLAY name none that "
    "opens). Start it from a desktop session.";
inline constexpr std::string_view kWindowIconsFailed = "无法更新窗口图标";
inline constexpr std::string_view kTrayIconFailed = "无法生成托盘图标";
inline constexpr std::string_view kSessionBusFailed = "无法连接桌面会话总线，托盘图标不可用";
inline constexpr std::string_view kUpdatePrepareFailed = "无法准备 Movra 自动更新";
inline constexpr std::string_view kUpdateStartFailed = "无法启动 Movra 更新程序";
inline constexpr std::string_view kActivationRequest = "Movra 窗口唤回请求";
inline constexpr std::string_view kQuitting = "Movra 正在退出";

// The service's tray activity.
struct TrayActivity {
  int shared = 0;    // shared resources online
  int incoming = 0;  // incoming sessions served
  int outgoing = 0;  // outgoing sessions
  std::string language;
};

// The tray as the indicator holds it: the icon's name and the file it is loaded from, the title
// hosts show for it, its status ("active" or "passive") and the menu's labels in order.
struct TrayState {
  std::string icon;
  std::string icon_file;
  std::string title;
  std::string status;
  std::vector<std::string> menu;
};

// A handle on the running window for tests: scripts in the page, a picture of the window, the
// close button and the quit item. Main thread only.
class Probe {
 public:
  virtual ~Probe() = default;
  // Runs `body` as an async function in the page; `done` gets its result as JSON text.
  virtual void Evaluate(std::string body, std::function<void(core::Result<std::string>)> done) = 0;
  // Saves the page's pixels as the web view renders them, as PNG; `done` gets the outcome. The
  // web view draws the picture itself, so it is the page as it stands even while another window
  // covers this one (the X server then holds no current pixels of it).
  virtual void Snapshot(std::string path, std::function<void(core::Status)> done) = 0;
  virtual void Navigate(const std::string& uri) = 0;
  virtual void CloseWindow() = 0;  // as the window's close button
  virtual void HideWindow() = 0;   // as the close button does while a tray host shows the icon
  virtual bool WindowVisible() = 0;
  // The activation token last handed to the window (gtk_window_set_startup_id), "" for none.
  virtual std::string StartupId() = 0;
  virtual unsigned long WindowXid() = 0;
  virtual void Quit() = 0;  // as the tray's quit item
  virtual TrayState Tray() = 0;
  // The texts of the message boxes shown now, oldest first.
  virtual std::vector<std::string> Messages() = 0;
};

struct Options {
  // The tray activity; empty: the service's (GetTrayActivity).
  std::function<TrayActivity()> tray_activity;
  // Hands an http(s) address to the desktop's opener; empty: the desktop's default handler.
  std::function<void(const std::string& uri)> open_uri;
  // The automatic update: prepares a download (its path, or "" for none), starts its installer,
  // removes it. Empty prepare: no automatic update in this build.
  std::function<core::Result<std::string>(const core::Context&)> prepare_update;
  std::function<core::Status(const std::string& path)> start_install;
  std::function<void(const std::string& path)> remove_download;
  // Whether a failed start_install is shown in a message box as well as logged; empty: never.
  std::function<bool(const core::Error&)> show_install_failure;
  // Test seams: more work on allowed methods; a call each time the page says it listens; whether a
  // tray host shows the icon (empty: the indicator's connection to a StatusNotifier watcher); a
  // call from inside the once-only workspace shutdown.
  std::function<core::Status(Bridge&)> bind;
  std::function<void(Probe&)> on_page_ready;
  std::function<bool()> tray_host;
  std::function<void()> on_workspace_shutdown;
  // Reads one environment variable ("" when unset); empty: the process environment.
  std::function<std::string(const char*)> getenv;
  // Not empty: the page driver runs for this window and announces itself in this file
  // (desktop/page_driver.h). Only the test flag --page-driver=FILE sets it.
  std::string page_driver_file;
};

int Run(startup::Desktop& desktop, Options options = {});

}  // namespace movra::desktop
