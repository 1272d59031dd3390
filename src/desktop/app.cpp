#include "desktop/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/secure_zero.h"
#include "core/sync.h"
#include "desktop/hit_test.h"
#include "desktop/main_loop.h"
#include "desktop/message_box.h"
#include "desktop/navigation.h"
#include "desktop/page_assets.h"
#include "desktop/page_driver.h"
#include "desktop/page_methods.h"
#include "desktop/tray_pump.h"
#include "desktop/tray_texts.h"
#include "desktop/window_icons.h"
#include "resources/tray_icon.h"
#include "startup/format.h"
#include "startup/instance.h"
#include "startup/language.h"
#include "workspace/page.h"

namespace movra::desktop {

namespace {

namespace fs = std::filesystem;

// Events held while the page is not listening yet; the page reads the whole state when it
// starts, so older events past this many carry nothing it needs.
constexpr size_t kHeldEvents = 64;
// How long the shutdown task waits for the main thread to end the loop.
constexpr std::chrono::seconds kDestroyWait{5};
// How long the facade's clipboard writer waits for the main thread.
constexpr std::chrono::seconds kClipboardWait{2};

// The tray's state icons as files in a folder of ours, handed to the indicator by their full path.
// (Setting the folder as the indicator's icon theme path instead makes the indicator library read
// past the end of the icon theme's search path list when no session bus is there.)
class TrayIconFiles {
 public:
  core::Status Open(const fs::path& runtime) {
    folder_ = runtime / "tray-icons";
    std::error_code ec;
    fs::create_directory(folder_, ec);
    if (ec) return core::Fail("create " + folder_.string() + ": " + ec.message());
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return core::Fail("protect " + folder_.string() + ": " + ec.message());
    return core::Ok();
  }
  // Writes the icon of the state under a name of its own; returns the file's full path.
  core::Result<std::string> Write(std::string_view asset, const std::vector<uint8_t>& png) {
    std::string name = "movra-" + std::string(asset.substr(0, asset.find('.')));
    const fs::path tmp = folder_ / (name + ".png.tmp");
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(png.data()),
                static_cast<std::streamsize>(png.size()));
      if (!out) return core::Fail("write " + tmp.string());
    }
    std::error_code ec;
    const fs::path file = folder_ / (name + ".png");
    fs::rename(tmp, file, ec);
    if (ec) return core::Fail("rename " + tmp.string() + ": " + ec.message());
    return file.string();
  }

 private:
  fs::path folder_;
};

// Text that may be a password on its way to the clipboard: wiped wherever its last holder drops it
// (run, or dropped unrun with the loop).
struct HeldText {
  explicit HeldText(std::string_view t) : text(t) {}
  ~HeldText() { core::SecureZero(text); }
  std::string text;
};

class App;
// The application the signal handlers end; null before and after it runs (main thread only).
std::atomic<App*> running_app{nullptr};

class App final : public Probe {
 public:
  App(startup::Desktop& desktop, Options options)
      : desktop_(desktop), service_(*desktop.service), options_(std::move(options)) {}

  int Run();

  // Probe.
  void Evaluate(std::string body, std::function<void(core::Result<std::string>)> done) override;
  void Snapshot(std::string path, std::function<void(core::Status)> done) override;
  void Navigate(const std::string& uri) override { webkit_web_view_load_uri(view_, uri.c_str()); }
  void CloseWindow() override { CloseRequested(); }
  void HideWindow() override { gtk_widget_hide(GTK_WIDGET(window_)); }
  bool WindowVisible() override { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
  std::string StartupId() override { return startup_id_; }
  unsigned long WindowXid() override { return NativeWindowId(GTK_WIDGET(window_)); }
  void Quit() override { QuitApp(); }
  TrayState Tray() override;
  std::vector<std::string> Messages() override;

 private:
  std::string Language() const {
    return startup::DesktopLanguage(service_.GetSettings().language, system_language_);
  }
  TrayActivity Activity() {
    if (options_.tray_activity) return options_.tray_activity();
    const workspace::TrayActivity a = service_.GetTrayActivity();
    return TrayActivity{a.sharedOnline, a.served, a.outgoing, a.language};
  }

  core::Status BindShell();
  void BuildWindow();
  void SetupMainThread();
  void TrayRefresh();
  // Brings the window back; `token` is the activation token of the start that asked for it.
  void ShowMainWindow(const std::string& token = "");
  void CloseRequested();
  // Makes the program the owner of the CLIPBOARD selection with `text`; false when the display
  // refused. Main thread only.
  bool WriteClipboard(std::string_view text);
  void QuitApp();
  void TrayCleanup();
  void WorkspaceShutdown() {
    shutdown_once_.Do([this] {
      if (options_.on_workspace_shutdown) options_.on_workspace_shutdown();
      service_.Shutdown();
    });
  }
  void AutomaticUpdate();
  // An error message box over the window, caption "Movra", closed by its OK button.
  void ShowMessage(const std::string& text);
  void SendEvent(std::string name, std::string payload);
  void FlushHeldEvents();
  // False when no browser could be started for uri.
  bool OpenExternally(const std::string& uri);
  void CheckTrayHost();

  static void OnScheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void OnConnectionChanged(AppIndicator*, gboolean connected, gpointer self);

  startup::Desktop& desktop_;
  workspace::WorkspaceService& service_;
  Options options_;
  std::string system_language_;
  MainLoop loop_;
  core::Context shell_ctx_;
  core::CancelFunc cancel_shell_;
  std::shared_ptr<resources::TrayIconProvider> provider_;
  resources::AssetHandler assets_;
  Bridge bridge_;

  // Main thread only.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  AppIndicator* tray_ = nullptr;
  GtkWidget* menu_ = nullptr;
  bool closed_ = false;
  bool tray_icon_set_ = false;
  bool tray_host_ = false;
  TrayPresentation presentation_;
  resources::TrayIconState announced_;
  WindowIcons window_icons_;
  TrayIconFiles icon_files_;
  bool icon_files_ok_ = false;
  std::string startup_id_;
  std::deque<std::pair<std::string, std::string>> held_events_;
  std::vector<std::pair<GtkWidget*, std::string>> messages_;
  struct Press {
    int button = 0;
    int x_root = 0;
    int y_root = 0;
    guint32 time = 0;
  } last_press_;

  std::function<void()> unsubscribe_;
  core::Chan<std::monostate> tray_chan_{0};
  core::Once quit_once_;
  core::Once cleanup_once_;
  core::Once shutdown_once_;
  std::atomic<bool> quitting_{false};
};

// ---- scheme -----------------------------------------------------------------------------------

void App::OnScheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<App*>(self);
  resources::AssetRequest r;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  r.method = method ? method : "GET";
  const char* path = webkit_uri_scheme_request_get_path(request);
  r.path = path ? path : "/";
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (!IsPageURI(uri)) {
    r.path = "";  // another host under our scheme: nothing there
  }
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* range = soup_message_headers_get_one(h, "Range")) {
      r.headers.emplace_back("Range", range);
    }
  }
  resources::AssetResponse answer = app->assets_(r);
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
  if (auto type = answer.Header("Content-Type")) {
    webkit_uri_scheme_response_set_content_type(response, std::string(*type).c_str());
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : answer.headers) {
    soup_message_headers_append(headers, k.c_str(), v.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- bridge -----------------------------------------------------------------------------------

gboolean App::OnScriptMessage(WebKitUserContentManager*, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer self) {
  auto* app = static_cast<App*>(self);
  const char* shown = webkit_web_view_get_uri(app->view_);
  if (shown == nullptr || !IsPageURI(shown) || !jsc_value_is_string(value)) {
    // Not our document (or not our message form): the bridge is not there for it.
    webkit_script_message_reply_return_error_message(reply, "bridge unavailable");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  const bool was_ready = app->bridge_.PageReady();
  webkit_script_message_reply_ref(reply);
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  MainLoop* loop = &app->loop_;
  app->bridge_.Handle(text, [loop, reply, js](core::Result<core::Json> answer) {
    // Called on the call's task, or at once: the reply belongs to the main thread.
    auto deliver = [reply, js, answer = std::move(answer)]() mutable {
      if (answer) {
        std::string json = core::DumpJson(*answer);
        JSCValue* v = jsc_value_new_string(js, json.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        core::SecureZero(json);
        WipeJson(*answer);
      } else {
        webkit_script_message_reply_return_error_message(reply, answer.error().Text().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    if (loop->OnLoopThread()) {
      deliver();
    } else if (!loop->Post(deliver)) {
      // The loop has ended: the page is gone with it. Only drop the references there.
    }
  });
  // The message may carry a password.
  core::SecureZero(std::span(reinterpret_cast<uint8_t*>(text), std::strlen(text)));
  g_free(text);
  if (!was_ready && app->bridge_.PageReady()) {
    app->FlushHeldEvents();
    if (app->options_.on_page_ready) app->options_.on_page_ready(*app);
  }
  return TRUE;
}

void App::SendEvent(std::string name, std::string payload) {
  if (closed_ && quitting_) return;
  if (!bridge_.PageReady()) {
    if (held_events_.size() == kHeldEvents) held_events_.pop_front();
    held_events_.emplace_back(std::move(name), std::move(payload));
    return;
  }
  const std::string json =
      core::DumpJson(core::Json{{"type", "event"}, {"name", name}, {"data", payload}});
  // The text travels as an argument of the function, never as part of its source.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "text", g_variant_new_string(json.c_str()));
  static constexpr char kDispatch[] =
      "if (typeof window.__movraDispatch === 'function') window.__movraDispatch(text);";
  webkit_web_view_call_async_javascript_function(view_, kDispatch, -1, g_variant_builder_end(&args),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

void App::FlushHeldEvents() {
  auto held = std::move(held_events_);
  held_events_.clear();
  for (auto& [name, payload] : held) SendEvent(std::move(name), std::move(payload));
}

bool App::OpenExternally(const std::string& uri) {
  if (!IsExternalWebURI(uri)) return false;
  if (options_.open_uri) {
    options_.open_uri(uri);
    return true;
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    core::LogWarn("无法打开外部链接", {{"error", error ? error->message : ""}});
    g_clear_error(&error);
    return false;
  }
  return true;
}

core::Status App::BindShell() {
  MainLoop* loop = &loop_;
  auto on_main = [loop](std::function<void()> fn) -> core::Result<core::Json> {
    if (!loop->Post(std::move(fn))) return core::Fail(std::string(kLoopEnded));
    return core::Json();
  };
  using Ctx = const core::Context&;
  using Args = const core::Json&;
  const std::pair<std::string_view, Bridge::MethodFunc> methods[] = {
      {kShellMinimise,
       [this, on_main](Ctx, Args) { return on_main([this] { gtk_window_iconify(window_); }); }},
      {kShellClose, [this, on_main](Ctx, Args) { return on_main([this] { CloseRequested(); }); }},
      {kShellBeginDrag,
       [this, on_main](Ctx, Args) {
         return on_main([this] {
           if (last_press_.button == 0 || closed_) return;
           gtk_window_begin_move_drag(window_, last_press_.button, last_press_.x_root,
                                      last_press_.y_root, last_press_.time);
         });
       }},
      {kShellOpenURL,
       [this, on_main](Ctx, Args args) -> core::Result<core::Json> {
         std::string uri = args[0].get<std::string>();
         if (!IsExternalWebURI(uri)) return core::Fail("only http and https addresses open");
         return on_main([this, uri] { OpenExternally(uri); });
       }},
      {kShellSetClipboard,
       [this, on_main](Ctx, Args args) {
         auto held = std::make_shared<HeldText>(args[0].get<std::string>());
         return on_main([this, held] { WriteClipboard(held->text); });
       }},
  };
  for (const auto& [name, fn] : methods) {
    if (auto st = bridge_.Bind(name, fn); !st) return st;
  }
  return core::Ok();
}

// ---- clipboard --------------------------------------------------------------------------------

bool App::WriteClipboard(std::string_view text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  // The text stays with GTK while we own the selection; it may be the share's password, so it is
  // wiped when another program takes the selection over or we set a new one.
  auto* held = new HeldText(text);
  const gboolean owned = gtk_clipboard_set_with_data(
      clipboard, targets, static_cast<guint>(count),
      +[](GtkClipboard*, GtkSelectionData* data, guint, gpointer held) {
        const std::string& text = static_cast<const HeldText*>(held)->text;
        gtk_selection_data_set_text(data, text.data(), static_cast<gint>(text.size()));
      },
      +[](GtkClipboard*, gpointer held) { delete static_cast<HeldText*>(held); }, held);
  gtk_target_table_free(targets, count);
  if (!owned) {
    // GTK drops the functions of a refused selection without calling them.
    delete held;
    return false;
  }
  return true;
}

// ---- window -----------------------------------------------------------------------------------

gboolean App::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                             WebKitPolicyDecisionType type, gpointer self) {
  auto* app = static_cast<App*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the default: use it
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  NavigationRequest r;
  r.uri = uri ? uri : "";
  r.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  r.user_initiated =
      webkit_navigation_action_is_user_gesture(action) ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  switch (DecideNavigation(r)) {
    case NavigationVerdict::kAllow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationVerdict::kOpenExternally:
      webkit_policy_decision_ignore(decision);
      app->OpenExternally(std::string(r.uri));
      break;
    case NavigationVerdict::kRefuse:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

void App::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document: the old page's calls end with it, and it must say again that it listens.
  if (event == WEBKIT_LOAD_STARTED) static_cast<App*>(self)->bridge_.PageGone();
}

gboolean App::OnButtonPress(GtkWidget* widget, GdkEventButton* event, gpointer self) {
  auto* app = static_cast<App*>(self);
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  app->last_press_ = {static_cast<int>(event->button), static_cast<int>(event->x_root),
                      static_cast<int>(event->y_root), event->time};
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  auto edge = ResizeEdgeAt(event->x, event->y, gtk_widget_get_allocated_width(widget),
                           gtk_widget_get_allocated_height(widget));
  if (!edge) return FALSE;
  gtk_window_begin_resize_drag(app->window_, *edge, static_cast<int>(event->button),
                               static_cast<int>(event->x_root), static_cast<int>(event->y_root),
                               event->time);
  return TRUE;
}

gboolean App::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<App*>(self)->CloseRequested();
  return TRUE;  // the window stays; closing only hides it
}

void App::CloseRequested() {
  if (closed_) return;
  CheckTrayHost();
  if (tray_host_) {
    gtk_widget_hide(GTK_WIDGET(window_));
  } else {
    // Hidden with no tray icon to bring it back, the program would run on out of reach.
    gtk_window_iconify(window_);
  }
}

void App::ShowMainWindow(const std::string& token) {
  if (closed_) return;
  // The token carries the user's action to the window manager: with it, one that prevents focus
  // stealing gives the window the foreground (the X startup ID and user time, or the Wayland
  // activation where GTK does it).
  if (!token.empty()) {
    startup_id_ = token;
    gtk_window_set_startup_id(window_, token.c_str());
  }
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

// The page's drop-down lists open as the toolkit's menus, drawn in its theme rather than the
// page's colours: they follow the theme the page applies (light only when asked for; an empty or
// unknown theme is dark there too).
void ApplyTheme(const std::string& theme) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               theme == "light" ? FALSE : TRUE, nullptr);
}

void App::BuildWindow() {
  ApplyTheme(service_.GetSettings().theme);
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, std::string(WindowTitle(Language())).c_str());
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_default_size(window_, kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kWindowMinWidth;
  hints.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  GdkRGBA background;
  gdk_rgba_parse(&background, std::string(kWindowBackground).c_str());
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #212121; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                 GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web, std::string(kPageScheme).c_str(), &App::OnScheme,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kPageScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::movra",
                   G_CALLBACK(&App::OnScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "movra", nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&App::OnDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&App::OnLoadChanged), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&App::OnButtonPress), this);
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&App::OnDelete), this);
  // The window's shown and scale-changed events each queue one tray refresh.
  auto queue_refresh = +[](GtkWidget*, gpointer self) {
    auto* app = static_cast<App*>(self);
    app->loop_.Post([app] { app->TrayRefresh(); });
  };
  g_signal_connect(window_, "show", G_CALLBACK(queue_refresh), this);
  g_signal_connect(window_, "notify::scale-factor",
                   G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer self) {
                     auto* app = static_cast<App*>(self);
                     app->loop_.Post([app] { app->TrayRefresh(); });
                   }),
                   this);
  webkit_web_view_load_uri(view_, PageURL(desktop_.start_url).c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
}

// ---- tray -------------------------------------------------------------------------------------

void App::CheckTrayHost() {
  if (options_.tray_host) {
    tray_host_ = options_.tray_host();
    return;
  }
  if (tray_ == nullptr) {
    tray_host_ = false;
    return;
  }
  gboolean connected = FALSE;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(tray_), "connected") != nullptr) {
    g_object_get(tray_, "connected", &connected, nullptr);
  }
  tray_host_ = connected;
}

void App::OnConnectionChanged(AppIndicator*, gboolean connected, gpointer self) {
  auto* app = static_cast<App*>(self);
  app->tray_host_ = connected;
  if (app->options_.tray_host) app->tray_host_ = app->options_.tray_host();
}

void App::SetupMainThread() {
  if (closed_) return;
  if (desktop_.instance != nullptr) {
    auto st = desktop_.instance->Listen([this](const std::string& token) {
      core::LogInfo(kActivationRequest, {{"token", token}});
      loop_.Post([this, token] { ShowMainWindow(token); });
    });
    if (!st) core::LogWarn(startup::kListenFailed, {{"error", st.error()}});
  }
  if (auto runtime = startup::RuntimeFolder(::geteuid(), options_.getenv)) {
    if (auto st = icon_files_.Open(*runtime); st) {
      icon_files_ok_ = true;
    } else {
      core::LogError(kTrayIconFailed, {{"error", st.error()}});
    }
  } else {
    core::LogError(kTrayIconFailed, {{"error", runtime.error()}});
  }
  tray_ = app_indicator_new(std::string(kProgramName).c_str(), "",
                            APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  g_signal_connect(tray_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(&App::OnConnectionChanged), this);
  app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
  CheckTrayHost();
  TrayRefresh();
  // A failed update started this program again: say what happened.
  if (!desktop_.update_failure.empty()) ShowMessage(desktop_.update_failure);
}

void App::TrayRefresh() {
  if (closed_) return;
  const TrayActivity activity = Activity();
  const TrayPresentation want = PresentTray(activity.shared, activity.incoming, activity.outgoing,
                                            activity.language, system_language_);
  if (auto st = window_icons_.Update(window_, *provider_, want.icon); !st) {
    core::LogError(kWindowIconsFailed, {{"error", st.error()}});
  }
  if (want.icon != announced_) {
    announced_ = want.icon;
    SendEvent(std::string(workspace::kEventAppIcon), want.icon.AssetURL());
  }
  if (tray_ == nullptr) return;
  if (!tray_icon_set_ || want.icon != presentation_.icon) {
    auto png = provider_->PNG(want.icon, 128);
    core::Result<std::string> name = core::Fail("no icon folder");
    if (png && icon_files_ok_) {
      const std::string url = want.icon.AssetURL();
      name = icon_files_.Write(url.substr(url.rfind('/') + 1), *png);
    } else if (!png) {
      name = core::Fail(png.error());
    }
    if (!name) {
      core::LogError(kTrayIconFailed, {{"error", name.error()}});
    } else {
      app_indicator_set_icon_full(tray_, name->c_str(),
                                  std::string(WindowTitle(Language())).c_str());
      presentation_.icon = want.icon;
      tray_icon_set_ = true;
    }
  }
  if (want.tooltip != presentation_.tooltip) {
    // Indicator hosts show the title where a tooltip would be.
    app_indicator_set_title(tray_, want.tooltip.c_str());
    presentation_.tooltip = want.tooltip;
  }
  if (want.openWindow != presentation_.openWindow || want.quit != presentation_.quit) {
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* open = gtk_menu_item_new_with_label(want.openWindow.c_str());
    GtkWidget* quit = gtk_menu_item_new_with_label(want.quit.c_str());
    g_signal_connect_swapped(
        open, "activate",
        G_CALLBACK(+[](gpointer self) { static_cast<App*>(self)->ShowMainWindow(); }), this);
    g_signal_connect_swapped(quit, "activate",
                             G_CALLBACK(+[](gpointer self) { static_cast<App*>(self)->QuitApp(); }),
                             this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(tray_, GTK_MENU(menu));
    // A middle click on the icon opens the window, as the first item does.
    app_indicator_set_secondary_activate_target(tray_, open);
    menu_ = menu;
    presentation_.openWindow = want.openWindow;
    presentation_.quit = want.quit;
  }
}

void App::TrayCleanup() {
  cleanup_once_.Do([this] {
    closed_ = true;
    if (unsubscribe_) unsubscribe_();
    // Unsubscribing leaves the channel open; closing it ends the pump.
    tray_chan_.Close();
    window_icons_.Close();
    provider_->Clear();
  });
}

// ---- quit and update --------------------------------------------------------------------------

void App::QuitApp() {
  quit_once_.Do([this] {
    quitting_ = true;
    cancel_shell_();
    loop_.Post([this] {
      if (window_ != nullptr) gtk_widget_hide(GTK_WIDGET(window_));
      TrayCleanup();
      if (tray_ != nullptr) app_indicator_set_status(tray_, APP_INDICATOR_STATUS_PASSIVE);
    });
    std::thread([this] {
      WorkspaceShutdown();
      auto st = loop_.PostAndWait([this] { loop_.Quit(); }, kDestroyWait);
      if (!st) loop_.Quit();
    }).detach();
  });
}

void App::AutomaticUpdate() {
  if (!options_.prepare_update) return;
  auto path = options_.prepare_update(shell_ctx_);
  if (!path) {
    if (!shell_ctx_.Err()) core::LogWarn(kUpdatePrepareFailed, {{"error", path.error()}});
    return;
  }
  if (path->empty()) return;
  auto remove = [&] {
    if (options_.remove_download) options_.remove_download(*path);
  };
  if (shell_ctx_.Err()) {
    remove();
    return;
  }
  auto st = options_.start_install ? options_.start_install(*path)
                                   : core::Status(core::Fail("no update installer"));
  if (!st) {
    remove();
    core::LogWarn(kUpdateStartFailed, {{"error", st.error()}});
    if (options_.show_install_failure && options_.show_install_failure(st.error()))
      loop_.Post([this, text = st.error().Text()] { ShowMessage(text); });
    return;
  }
  QuitApp();
}

void App::ShowMessage(const std::string& text) {
  if (closed_) return;
  GtkWidget* dialog = gtk_message_dialog_new(window_, GTK_DIALOG_DESTROY_WITH_PARENT,
                                             GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Movra");
  messages_.emplace_back(dialog, text);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer) {
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   nullptr);
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer self) {
                     auto& open = static_cast<App*>(self)->messages_;
                     std::erase_if(open, [d](const auto& m) { return m.first == d; });
                   }),
                   this);
  gtk_widget_show(dialog);
}

std::vector<std::string> App::Messages() {
  std::vector<std::string> texts;
  for (const auto& m : messages_)
    if (gtk_widget_get_visible(m.first)) texts.push_back(m.second);
  return texts;
}

// ---- probe ------------------------------------------------------------------------------------

void App::Evaluate(std::string body, std::function<void(core::Result<std::string>)> done) {
  auto* cb = new std::function<void(core::Result<std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(core::Result<std::string>)>> done(
            static_cast<std::function<void(core::Result<std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          std::string why = error ? error->message : "script failed";
          g_clear_error(&error);
          (*done)(core::Fail(why));
          return;
        }
        char* json = jsc_value_to_json(value, 0);
        std::string text = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*done)(text);
      },
      cb);
}

void App::Snapshot(std::string path, std::function<void(core::Status)> done) {
  struct Call {
    std::string path;
    std::function<void(core::Status)> done;
  };
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface == nullptr) {
          std::string why = error ? error->message : "the page gave no picture";
          g_clear_error(&error);
          call->done(core::Fail(why));
          return;
        }
        const cairo_status_t written = cairo_surface_write_to_png(surface, call->path.c_str());
        cairo_surface_destroy(surface);
        if (written != CAIRO_STATUS_SUCCESS) {
          call->done(core::Fail(cairo_status_to_string(written)));
          return;
        }
        call->done(core::Ok());
      },
      new Call{std::move(path), std::move(done)});
}

TrayState App::Tray() {
  TrayState t;
  if (tray_ == nullptr) return t;
  if (const char* icon = app_indicator_get_icon(tray_)) t.icon = icon;
  if (fs::path(t.icon).is_absolute()) t.icon_file = t.icon;
  if (const char* title = app_indicator_get_title(tray_)) t.title = title;
  t.status = app_indicator_get_status(tray_) == APP_INDICATOR_STATUS_PASSIVE ? "passive" : "active";
  if (GtkMenu* menu = app_indicator_get_menu(tray_)) {
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* i = items; i != nullptr; i = i->next) {
      if (!GTK_IS_MENU_ITEM(i->data)) continue;
      if (const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data))) {
        t.menu.emplace_back(label);
      }
    }
    g_list_free(items);
  }
  return t;
}

// ---- run --------------------------------------------------------------------------------------

int App::Run() {
  system_language_ = startup::SystemUILanguage(options_.getenv);
  std::tie(shell_ctx_, cancel_shell_) = core::WithCancel(core::Context::Background());

  // SIGINT, SIGTERM and SIGHUP quit the program through the loop: GLib's handlers take over from
  // the start-up's (no signal is blocked anywhere, so that the processes we and our libraries
  // start inherit no mask), and a signal that came before them quits at once. The handlers stay
  // for the rest of the process (removing the last one would put back the default action, which
  // ends the process, while a second signal may still come), and reach this application only
  // while it runs.
  running_app.store(this);
  struct Stopped {
    ~Stopped() { running_app.store(nullptr); }
  } stopped;
  static const bool handlers = [] {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      g_unix_signal_add(
          sig,
          +[](gpointer data) -> gboolean {
            const int64_t signo = reinterpret_cast<intptr_t>(data);
            core::LogInfo(kQuitting, {{"signal", signo}});
            if (App* app = running_app.load()) app->QuitApp();
            return G_SOURCE_CONTINUE;
          },
          reinterpret_cast<gpointer>(static_cast<intptr_t>(sig)));
    }
    return true;
  }();
  (void)handlers;
  const int early_signal = startup::QuitSignalReceived();

  auto provider = resources::NewTrayIconProvider();
  if (!provider) {
    const std::string text = startup::Wrapf(kFatalTraySymbolFormat, provider.error()).Text();
    core::LogError(text);
    ShowMessageBox(text);
    return 1;
  }
  provider_ = *provider;
  assets_ = PageAssets(provider_);

  if (auto st = BindService(bridge_, service_); !st) {
    core::LogError(st.error().Text());
    return 1;
  }
  if (auto st = BindShell(); !st) {
    core::LogError(st.error().Text());
    return 1;
  }
  if (options_.bind) {
    if (auto st = options_.bind(bridge_); !st) {
      core::LogError(st.error().Text());
      return 1;
    }
  }

  auto [chan, unsubscribe] = service_.SubscribeTrayActivity();
  tray_chan_ = chan;
  unsubscribe_ = unsubscribe;

  service_.SetEmit([this](std::string_view name, std::string_view payload) {
    loop_.Post([this, n = std::string(name), p = std::string(payload)]() mutable {
      SendEvent(std::move(n), std::move(p));
    });
  });

  BuildWindow();
  std::unique_ptr<PageDriver> driver;
  if (!options_.page_driver_file.empty()) {
    auto started = PageDriver::Start(*this, loop_, options_.page_driver_file);
    if (!started) {
      core::LogError(started.error().Text());
      QuitApp();
    } else {
      driver = std::move(*started);
    }
  }
  service_.SetShowMainWindow([this] { loop_.Post([this] { ShowMainWindow(); }); });
  // The Google sign-in's browser: opened on the main thread, its answer awaited briefly (the
  // caller holds no lock of the service).
  service_.SetOpenURL([this](const std::string& url) -> core::Status {
    // Shared: a launch that outlasts the wait still has somewhere to write.
    auto opened = std::make_shared<std::atomic<bool>>(false);
    auto st = loop_.PostAndWait([this, url, opened] { *opened = OpenExternally(url); },
                                std::chrono::seconds(5));
    if (!st) return st;
    if (!*opened) return core::Fail("no browser could be started");
    return core::Ok();
  });
  // The copy buttons: the service waits for the main thread's answer without holding its mutex;
  // the facade's writer is awaited the same way.
  service_.SetClipboard([this](const std::string& text, std::function<void(bool)> done) {
    auto held = std::make_shared<HeldText>(text);
    return loop_.Post(
        [this, held, done = std::move(done)] { done(!closed_ && WriteClipboard(held->text)); });
  });
  if (desktop_.facade != nullptr) {
    desktop_.facade->SetCopy([this](std::string_view text) {
      if (loop_.OnLoopThread()) return !closed_ && WriteClipboard(text);
      auto held = std::make_shared<HeldText>(text);
      auto ok = std::make_shared<std::atomic<bool>>(false);
      auto st = loop_.PostAndWait(
          [this, held, ok] { *ok = !closed_ && WriteClipboard(held->text); }, kClipboardWait);
      return st && ok->load();
    });
  }
  loop_.Post([this] { SetupMainThread(); });
  if (early_signal != 0) {
    core::LogInfo(kQuitting, {{"signal", early_signal}});
    QuitApp();
  }

  TrayPump pump_refresh(loop_, [this] { TrayRefresh(); });
  std::thread pump([this, &pump_refresh] {
    while (tray_chan_.Recv()) pump_refresh.Notify();
  });

  service_.SetApplySettings([this](const workspace::WorkspaceSettings& s) {
    if (auto level = core::ParseLevel(s.logLevel); level && desktop_.log_level) {
      desktop_.log_level->Set(*level);
    }
    loop_.Post([this, language = s.language, theme = s.theme] {
      if (closed_) return;
      const std::string lang = startup::DesktopLanguage(language, system_language_);
      gtk_window_set_title(window_, std::string(WindowTitle(lang)).c_str());
      ApplyTheme(theme);
    });
  });

  std::thread run([this] { service_.Run(); });
  std::thread update([this] { AutomaticUpdate(); });

  loop_.Run();
  driver.reset();

  running_app.store(nullptr);
  cancel_shell_();
  // However the loop ended, the service is stopped once and every task is joined.
  TrayCleanup();
  WorkspaceShutdown();
  run.join();
  update.join();
  pump.join();
  bridge_.Close();
  // The service outlives this application object: it keeps no way back into it.
  service_.SetEmit(nullptr);
  service_.SetShowMainWindow(nullptr);
  service_.SetOpenURL(nullptr);
  service_.SetClipboard(nullptr);
  if (desktop_.facade != nullptr) desktop_.facade->SetCopy(nullptr);
  service_.SetApplySettings(nullptr);
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
  window_ = nullptr;
  view_ = nullptr;
  if (tray_ != nullptr) g_object_unref(tray_);
  tray_ = nullptr;
  return 0;
}

}  // namespace

int Run(startup::Desktop& desktop, Options options) {
  g_set_prgname(std::string(kProgramName).c_str());
  // The session bus is held for the program's life. GLib shares one connection per bus and drops
  // it when its last user lets go; the toolkit, its accessibility bridge and the indicator each
  // take and drop it during start-up, and an indicator that asks while another thread finalises
  // the shared connection is handed a dead one and never shows its item.
  GError* bus_error = nullptr;
  GDBusConnection* session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
  if (session_bus == nullptr) {
    core::LogWarn(kSessionBusFailed, {{"error", bus_error != nullptr ? bus_error->message : ""}});
    g_clear_error(&bus_error);
  }
  struct BusHold {
    GDBusConnection* bus;
    ~BusHold() {
      if (bus != nullptr) g_object_unref(bus);
    }
  } hold{session_bus};
  if (!gtk_init_check(nullptr, nullptr)) {
    core::LogError(kNoDisplay);
    std::fprintf(stderr, "%s\n%s\n", std::string(kNoDisplay).c_str(),
                 std::string(kNoDisplayPlain).c_str());
    return 1;
  }
  // After the initialisation, which sets the class from the program name.
  gdk_set_program_class(std::string(kWindowClass).c_str());
  App app(desktop, std::move(options));
  return app.Run();
}

}  // namespace movra::desktop
