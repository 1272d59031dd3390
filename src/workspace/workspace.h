// WorkspaceService: the page's one service and the owner of all running work. The desktop shell
// builds exactly one (New), installs its callbacks, starts Run on a task of its own and calls
// Shutdown once on quit.
//
// Construction reads the state file, loads (or creates) the device identity and the control TLS
// settings from the environment; it makes no network traffic. Run keeps one control connection to
// the control server at a time and retries a lost or failed one after 0.5 s, doubling up to 15 s
// (back to 0.5 s after a connection whose stream had opened). Shutdown signs the user out at the
// server within 2 s, cancels the service, and waits for Run and every session path to end.
//
// Thread safety: every public method may be called from any thread at the same time, except that
// Run is called at most once and Shutdown once. Lock order: shareMu, loginMu or j2534Client before
// mu; sendMu only with mu released. Page events are raised only with mu released (waking the
// tray listeners takes mu).
#pragma once

#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "controlauth/token.h"
#include "controlpb/control.grpc.pb.h"
#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/sync.h"
#include "deviceidentity/deviceidentity.h"
#include "net/socket_bridge.h"
#include "resources/tray_icon.h"
#include "usersecret/usersecret.h"
#include "workspace/account.h"
#include "workspace/devices.h"
#include "workspace/google_login.h"
#include "workspace/j2534_client.h"
#include "workspace/local_share.h"
#include "workspace/login_history.h"
#include "workspace/page_records.h"
#include "workspace/path_options.h"
#include "workspace/records.h"
#include "workspace/relay_diagnostic.h"
#include "workspace/remote_share_statuses.h"
#include "workspace/state_file.h"
#include "workspace/tray.h"
#include "workspace/updates.h"

namespace movra::session {
struct Options;
}

namespace movra::workspace {

namespace pb = ::movra::control::v1;

// The control server's endpoint, fixed when the program is built (MOVRA_CONTROL_ENDPOINT).
std::string_view ControlEndpoint();

inline constexpr std::string_view kControlTLSNotBool = "MOVRA_CONTROL_TLS 必须是布尔值（0 或 1）";
inline constexpr std::string_view kControlTLSNotLoopback =
    "MOVRA_CONTROL_TLS 只能在控制服务器为本机回环地址时关闭";
inline constexpr std::string_view kCAFileUnusable = "无法加载 MOVRA_CA_FILE 指定的证书颁发机构";
inline constexpr std::string_view kInvalidSettings = "InvalidSettings";
inline constexpr std::string_view kSettingsSaveFailed = "SettingsSaveFailed";
inline constexpr std::string_view kSessionExpired = "SessionExpired";
inline constexpr std::string_view kShareOffline = "ShareOffline";
inline constexpr std::string_view kInvalidSessionToken = "InvalidSessionToken";
inline constexpr std::string_view kConnectionRejected = "ConnectionRejected";

// The service's timings; the defaults are the product's.
struct Timings {
  std::chrono::milliseconds retry_initial{500};
  std::chrono::milliseconds retry_max{15000};
  std::chrono::milliseconds share_stop_budget{18000};
  std::chrono::milliseconds logout_budget{2000};
  std::chrono::milliseconds login_poll{40};
  // The identity calls of one connection share this deadline; the first event must come within
  // open_timeout of the open command.
  std::chrono::milliseconds auth_timeout{6000};
  std::chrono::milliseconds open_timeout{6000};
  // The reconciliation of the session table after a connection opened.
  std::chrono::milliseconds recover_budget{5000};
  // --- heartbeats, probes and updates ---
  std::chrono::milliseconds heartbeat_interval{5000};
  std::chrono::milliseconds address_interval{10000};
  std::chrono::milliseconds probe_busy{60000};
  std::chrono::milliseconds probe_idle{180000};
  std::chrono::milliseconds relay_nodes_budget{4000};
  std::chrono::milliseconds probe_budget{12000};
  std::chrono::milliseconds update_call_budget{8000};
  std::chrono::milliseconds update_download_budget{300000};
};

// One client connection to the control server: the channel, and under it (TLS only) the bridge
// that carries it over the program's own TLS connection. The channel is released first.
struct ControlConnection {
  std::unique_ptr<net::SocketBridge> bridge;
  std::shared_ptr<grpc::Channel> channel;
};

// How one control connection ended: whether its stream had opened, and the error that ended it.
struct ControlOutcome {
  bool opened = false;
  std::optional<core::Error> error;
};

// Runs one control connection until it ends or ctx (the service context) is done.
using ControlFunc = std::function<ControlOutcome(const core::Context& ctx)>;

// TLS settings of the control connection: TLS 1.3 at least, the system's roots plus the
// certificates of MOVRA_CA_FILE (root_pems empty: the library's default roots).
struct ControlTLSConfig {
  std::string min_version = "TLSv1.3";
  std::string root_pems;
};

// TLS settings for relay dials, rendezvous requests and relay probes: no chain or name check; the
// peer is authenticated by the device TLS layer pinned to its key.
struct RelayTLSConfig {
  std::string min_version = "TLSv1.3";
  bool verify_chain = false;
};

struct Options {
  // Full path of the running program file (empty when unknown).
  std::string executable;
  // MOVRA_CONFIG_FILE, or workspace.yaml in the program's settings folder; empty: nothing is
  // loaded or stored.
  std::string configured_path;
  // Tests point this at their control server; the program keeps ControlEndpoint().
  std::string control_address = std::string(ControlEndpoint());
  // Reads one environment variable ("" when unset); empty: the process environment.
  std::function<std::string(const char*)> getenv;
  // Whose user secrets protect the identity seed and the share password; empty: the user's.
  std::optional<usersecret::Scope> secret_scope;
  // The autostart folder; empty: the user's (XDG).
  std::string autostart_dir;
  // The system's trusted roots as PEM text; empty: OpenSSL's default certificate file.
  std::function<core::Result<std::string>()> system_roots;
  // One control connection; empty: the real one (gRPC to control_address).
  ControlFunc control;
  // Test seam: runs on the connection's task after the stream's first event was received and
  // before the open timer is stopped, with the connection context (so a test can let the timer
  // fire in that window).
  std::function<void(const core::Context& conn)> first_event_received;
  StateWriteHooks state_write_hooks;
  // Session data paths: their dial and channel bindings (tests supply their own).
  PathOptions paths;
  // The update check's platform, version, download file and release verification.
  UpdateHooks updates;
  // --- J2534 client mappings and the local share ---
  // The machine the J2534 client mappings change, and the start-up's registry sync.
  J2534ClientOptions j2534_client;
  // The shell's clipboard copy on the main thread, and how long a copy is awaited.
  ClipboardFunc clipboard;
  std::chrono::milliseconds clipboard_limit{2000};
  // What the local share uses of the machine, and its budgets.
  ShareOptions share;
  std::shared_ptr<const core::Logger> logger;  // empty: the default logger
  Timings timings;
  // --- app state and devices ---
  DeviceSources devices;
  // The older session facade's installation calls (its members empty: those calls fail with
  // kJ2534InstallerMissing).
  J2534Installer j2534_installer;
  DeviceWatchTimings device_watch;
  // --- Google sign-in ---
  // Opens an address in the system browser; empty: the shell's (SetOpenURL), and without a
  // shell Google sign-in fails.
  OpenURLFunc open_url;
  GoogleLoginTimings google_login;
};

struct ControlStream;  // the open Control stream (control.cpp)
class ControlClient;   // the Management client of one connection (control_client.h)
struct WorkspacePath;  // one session's data path
struct WorkspaceTraffic;

class WorkspaceService {
 public:
  using EmitFunc = std::function<void(std::string_view name, std::string_view payload)>;

  // newWorkspaceService. Errors: the state file's (naming the file), the identity's,
  // kControlTLSNotBool, kControlTLSNotLoopback, the system roots', kCAFileUnusable.
  static core::Result<std::unique_ptr<WorkspaceService>> New(Options options);
  // Shuts down when the shell did not.
  ~WorkspaceService();
  WorkspaceService(const WorkspaceService&) = delete;
  WorkspaceService& operator=(const WorkspaceService&) = delete;

  // Callbacks of the shell. emit must return promptly and not call back into the service.
  void SetEmit(EmitFunc emit);
  void SetApplySettings(std::function<void(const WorkspaceSettings&)> apply);
  void SetShowMainWindow(std::function<void()> show);

  // The service task: returns once Shutdown cancelled the service.
  void Run();
  // The orderly stop; returns at once for the parts that never started.
  void Shutdown();

  // The decision on an offer to this PC's share. Errors: "SessionExpired" (no such offer, or it
  // was answered or withdrawn), "ShareOffline" (accepting without a share), the send's.
  core::Status RespondToConnection(const std::string& session_id, bool accept);

  // Checks a session token against the open connection: signature and expiry under its signing
  // key, then session, this device, the role ("a" for the sharing side, else "b"), purpose
  // "session", relay epoch and the connection's epoch. Any failure: "InvalidSessionToken".
  core::Result<controlauth::Claims> ValidateSessionToken(const std::string& token,
                                                         const std::string& session_id,
                                                         uint64_t relay_epoch, bool provider);

  // Tray listeners: the channel gets a signal (room for one) when the tray state may have
  // changed; the returned function unregisters it.
  std::pair<core::Chan<std::monostate>, std::function<void()>> SubscribeTrayActivity();

  // --- Settings and state file ---
  WorkspaceSettings GetSettings();
  core::Status SaveSettings(WorkspaceSettings settings);
  SharePreference GetSharePreference();
  core::Status SetRemoteOnlyOnline(const std::string& account_id, bool enabled);

  const std::string& StatePath() const { return statePath_; }
  const std::string& ControlAddress() const { return controlAddress_; }
  bool ControlTLS() const { return controlTLS_; }

  // --- app state and devices ---
  // The read methods hold mu for their whole work and never call the server.
  AppState GetAppState();
  AppState GetShareState();  // the same answer
  std::vector<SessionInfo> GetOutgoingSessions();
  std::vector<SessionInfo> GetIncomingSessions();
  std::optional<UserInfo> GetUserInfo();  // nullopt: null
  // The finished connections the signed-in account made from this PC, newest first.
  std::vector<SessionInfo> GetConnectionHistory();
  // The live view of a session this PC shares or the signed-in account made, else its history
  // entry; kSessionExpired when neither exists.
  core::Result<SessionInfo> GetSessionDetail(const std::string& session_id);
  // The device lists take no lock of the service; each list comes with its error.
  std::pair<std::vector<endpoint::Interface>, core::Status> ListNetworkAdapters(
      const core::Context& ctx);
  std::pair<std::vector<winbackend::Driver>, core::Status> ListJ2534Devices();
  std::pair<DeviceLists, core::Status> RefreshDevices(const core::Context& ctx);
  // The installation calls hold j2534Client; while a J2534 client mapping exists, Prepare only
  // reports the state and Install and Uninstall fail with kJ2534MappingsActive.
  core::Result<Installations> GetJ2534Installation();
  core::Result<Installations> PrepareJ2534Installation();
  core::Result<Installations> InstallJ2534();
  core::Result<Installations> UninstallJ2534();
  // Errors: "AuthenticationRequired", "ControlDisconnected", the translated control errors
  // (within 5 s); nothing is asked when no ID is queryable.
  core::Result<RemoteShareStatuses> GetRemoteShareStatuses(const core::Context& ctx,
                                                           const std::vector<std::string>& ids);

 private:
  void WatchDeviceInventory();
  void SortSessionsLocked(std::vector<SessionInfo>* incoming,
                          std::vector<SessionInfo>* outgoing) const;
  // The signed-in user's account ID; empty when nobody (or no user) is signed in.
  std::string SignedInUserIDLocked() const;
  std::optional<UserInfo> UserInfoLocked() const;
  core::Result<Installations> GuardedInstallation(const InstallationFunc& op, bool refuse);

 private:
  friend struct WorkspaceServiceTestAccess;

  explicit WorkspaceService(Options options);

  // The service mutex, held through this guard so that Notify can tell it is not held.
  class MuLock {
   public:
    explicit MuLock(WorkspaceService& s);
    ~MuLock();
    MuLock(const MuLock&) = delete;
    MuLock& operator=(const MuLock&) = delete;
    void Unlock();

   private:
    std::unique_lock<std::mutex> lock_;
  };
  static bool HoldingMu();

  // --- core ---
  core::Status Build();
  core::Status LoadControlTLS();
  void StopShareFast(const core::Context& ctx);
  void LogoutOnShutdown();
  const core::Logger& Log() const { return *logger_; }

  // --- events ---
  void Notify(std::string_view name, std::string_view payload = {});
  void WakeTrayListenersLocked();

  // --- control connection ---
  ControlOutcome Control(const core::Context& ctx);
  void ControlLost(const std::shared_ptr<ControlStream>& stream);
  core::Status Send(const std::shared_ptr<ControlStream>& stream, const pb::DeviceCommand& command);
  // A Management client of the current connection with the call metadata: "device-token", and
  // with account also "authorization: Bearer <access token>". Errors: "ControlDisconnected"
  // without an open stream, then "AuthenticationRequired" for account calls nobody signed in for.
  struct ManagementCall {
    std::shared_ptr<ControlClient> rpc;
    std::vector<std::pair<std::string, std::string>> metadata;
  };
  core::Result<ManagementCall> Management(bool account);
  core::Result<ManagementCall> ManagementLocked(bool account);
  // The account call with the login session ID it was made for (empty when nobody is signed in;
  // set even with an error), taken under one hold of mu.
  std::pair<core::Result<ManagementCall>, std::string> AccountManagement();
  // True when id is not empty and is the current sign-in's login session ID.
  bool SameLoginSession(const std::string& id);

  // --- control events ---
  void ReceiveControl(const core::Context& conn, const pb::ControlEvent& event);
  void UpdateSession(const pb::Session& session, bool only_new);
  void HandleOffer(const core::Context& conn, const pb::Session& session);
  void RecoverSessions(const core::Context& conn, const std::shared_ptr<ControlStream>& stream);
  void RenewPath(const pb::SessionLease& lease);
  void QueueLogoutDisconnectLocked(const std::string& session_id);
  SessionInfo SessionViewLocked(const pb::Session& session) const;
  bool HasLocalShareLocked() const;
  bool ManualAcceptLocked() const;
  bool PathReadyLocked(const std::string& session_id) const;
  // Starts a task of the service; Shutdown waits for it.
  void Go(std::function<void()> task);

  // --- session data paths ---
  using PathProgressFunc =
      std::function<void(bool success, bool transport_ready, std::string_view reason)>;
  // Starts (or, with a higher relay epoch, replaces) the session's path; every outcome is
  // reported to the control server. Called on the control connection's receive task.
  void StartPath(const pb::TransportPlan& plan);
  void RunPathTask(const std::string& id, std::shared_ptr<WorkspacePath> path,
                   std::shared_ptr<WorkspacePath> replaced, core::Context ctx,
                   pb::TransportPlan plan);
  // The set-up and supervision; no error when ctx ends, otherwise the failure.
  core::Status RunPath(const core::Context& ctx, const std::shared_ptr<WorkspacePath>& path,
                       const pb::Session& session, const pb::TransportPlan& plan, bool local_share,
                       const PathProgressFunc& progress);
  // One SessionResult on stream; a failed send is only logged.
  void ReportResult(const std::shared_ptr<ControlStream>& stream, const pb::TransportPlan& plan,
                    bool success, bool transport_ready, std::string_view reason);
  void SetPathReady(const std::string& session_id, const std::shared_ptr<WorkspacePath>& path,
                    bool ready);
  bool CurrentPathLocked(const std::string& session_id,
                         const std::shared_ptr<WorkspacePath>& path) const;
  void MeasureLocked(WorkspacePath& path);
  // The bindings' hooks into the local share, the PassThru mappings and the 32-bit host
  // staging: the options' when set, else this service's own.
  LocalShareHooks ShareHooks();
  ConfigureJ2534ClientFunc J2534ClientHook();
  std::function<core::Result<std::filesystem::path>()> HostX86Hook();
  // Cancels the session's path and forgets it (the session ended or the connection went before
  // the path served).
  void EndPathLocked(const std::string& session_id);

  // --- state file and settings ---
  core::Status LoadState(const std::string& configured);
  void LoadSharePreference(bool requires_password, const std::string& protected_text);
  void RememberSharePreferenceLocked(const std::string& password);
  core::Status WriteStateLocked();
  void SaveStateLocked();
  void RecordHistoryLocked(SessionInfo info);
  core::Status SetAutoStart(bool enabled);
  const usersecret::Scope* SecretScope() const;

  Options options_;
  std::shared_ptr<const core::Logger> logger_;

  // Locks.
  std::mutex mu_;
  std::mutex shareMu_;
  std::mutex loginMu_;
  // One flush of the queued closings at a time (the sign-out's, the heartbeat's, a connection's),
  // so that a closing is sent once; taken before mu.
  std::mutex logoutFlushMu_;
  std::mutex googleLoginMu_;
  std::mutex j2534Client_;
  std::mutex sendMu_;
  int64_t j2534Mappings_ = 0;  // j2534Client
  bool j2534Primary_ = false;  // j2534Client

  // Lifetimes.
  core::Context ctx_;
  core::CancelFunc cancel_;
  core::Context shareCtx_;
  core::CancelFunc cancelShare_;
  core::Chan<std::monostate> done_{0};
  core::Chan<std::monostate> probeWake_{1};
  bool runStarted_ = false;
  bool shutdownStarted_ = false;
  core::Once shutdownOnce_;

  // Configuration.
  WorkspaceSettings settings_;
  std::map<std::string, bool> remoteOnlyOnline_;
  std::string statePath_;
  std::string controlAddress_;
  bool controlTLS_ = true;
  std::string executable_;
  std::optional<deviceidentity::Identity> identity_;
  ControlTLSConfig controlTLSConfig_;
  RelayTLSConfig relayTLSConfig_;

  // Callbacks of the shell.
  EmitFunc emit_;
  std::function<void(const WorkspaceSettings&)> applySettings_;
  std::function<void()> showMainWindow_;

  // Tray feed.
  std::map<uint64_t, core::Chan<std::monostate>> trayListeners_;
  uint64_t nextTrayListener_ = 0;

  // Control connection (cleared when it is lost).
  std::shared_ptr<ControlClient> rpc_;
  std::shared_ptr<ControlStream> stream_;
  std::vector<uint8_t> signingPublicKey_;
  uint64_t connectionEpoch_ = 0;
  std::string controlError_;
  std::string deviceToken_;

  // Account.
  std::optional<pb::LoginSession> login_;
  std::string loginError_;
  bool loggingOut_ = false;
  std::string loggedOutLoginID_;
  std::map<std::string, bool> logoutDisconnects_;
  std::vector<std::string> logoutCloseOrder_;

  // Share.
  ClipboardFunc clipboard_;  // mu
  std::string shareID_;
  bool shareOnline_ = false;
  ShareConfig lastShare_;
  SharePreference sharePreference_;
  std::string shareCiphertext_;

  // Sessions.
  std::map<std::string, pb::Session> sessions_;
  std::map<std::string, std::shared_ptr<WorkspaceTraffic>> sessionTraffic_;
  std::map<std::string, bool> offers_;
  std::map<std::string, std::shared_ptr<WorkspacePath>> paths_;
  core::WaitGroup pathRuns_;
  core::WaitGroup tasks_;  // Go
  std::vector<SessionInfo> history_;
  std::vector<pb::RelayNode> requestedNodes_;

  // --- heartbeats, probes, tray activity and updates ---
 public:
  // The latest reported relay measurements (a copy; empty, never null, before any).
  std::vector<RelayDiagnostic> GetRelayDiagnostics();
  std::vector<RelayDiagnostic> GetNetworkStatus();
  // The tray feed (trayActivity): shared resources online, served and outgoing sessions, the
  // language setting.
  TrayActivity GetTrayActivity();
  // Wakes every tray listener without waiting; a listener already holding a signal keeps one.
  void SignalTrayActivity();
  // The Npcap installer's address from the control server, on a connection of its own. Errors:
  // endpoint-style OperationError npcap_download_unavailable with one of its two sentences, or
  // the context's error.
  core::Result<std::string> NpcapDownloadURL(const core::Context& ctx);
  // Whether the control server offers a newer release. Errors: the raw GetUpdate status,
  // kUpdateVersionInvalid, kUpdateInfoInvalid.
  core::Result<UpdateStatus> CheckForUpdates(const core::Context& ctx);
  // Downloads and verifies the offered release: the verified file's path, or "" without an
  // update. A failed step removes the download; nothing unverified is ever returned.
  core::Result<std::string> PrepareAutomaticUpdate(const core::Context& ctx);

 private:
  // The heartbeat task of one connection: a pass at once, then every heartbeat_interval.
  void MaintainControl(const core::Context& conn, const std::shared_ptr<ControlStream>& stream,
                       const core::CancelFunc& cancel);
  // One heartbeat pass; false when a send failed (the connection is then cancelled).
  bool HeartbeatPass(const core::Context& conn, const std::shared_ptr<ControlStream>& stream,
                     const core::CancelFunc& cancel);
  // The session heartbeats of the ready, non-draining paths, with every path's traffic rates
  // refreshed; mu held.
  std::vector<pb::SessionHeartbeat> PathHeartbeatsLocked();
  // --- sign-in and login history ---
  // Takes login as the current sign-in: clears the sign-in error, raises "user:status" and wakes
  // the relay prober without waiting. loginMu held.
  void AcceptLoginLocked(const core::Context& ctx, pb::LoginSession login);
  // Puts email first in the login history, with the password protected when remember is set.
  // loginMu held.
  core::Status RecordLoginHistoryLocked(const std::string& email, const std::string& password,
                                        bool remember);
  // Clears the remembered password of email (the e-mail stays listed). loginMu held.
  core::Status ForgetLoginPasswordLocked(const std::string& email);
  // Logs a failed history write and raises "app:error" with "LoginHistorySaveFailed".
  void ReportLoginHistoryError(const core::Error& error);
  // The account's token renewal when due; loginMu held.
  void RefreshAccountLocked(const core::Context& conn);
  // The sign-out queue's closes sent again. With `wait` false a flush that is already running is
  // left to send them (the heartbeat must not wait for it).
  void FlushLogoutDisconnects(const core::Context& conn, bool wait = true);
  // The prober task of one connection, and one probe pass.
  void MaintainProbes(const core::Context& conn, const std::shared_ptr<ControlStream>& stream);
  void Probe(const core::Context& conn, const std::shared_ptr<ControlStream>& stream);
  bool ProbeBusyLocked() const;
  // The status of the share's Ethernet session, read without mu (its state events take mu),
  // with the session it was read from.
  struct ShareNetworkStatus {
    std::shared_ptr<endpoint::Manager> network;
    std::optional<std::string> status;
  };
  ShareNetworkStatus ReadShareNetworkStatus();
  // The tray activity; the shared resources count the Ethernet session only when `read` was
  // taken from the current share (a share replaced meanwhile is counted at the next wake-up,
  // which its start sends). mu held.
  TrayActivity TrayActivityLocked(const ShareNetworkStatus& read);
  // A client connection to controlAddress_ (newControlConnection) with these channel arguments;
  // lookups of a service configuration are off. Plain: gRPC dials on the first call. TLS: dialled
  // and handshaken here under ctx, at least TLS 1.3 with the configured roots and the host name
  // checked. Errors: an unreachable server or ctx's end as a local gRPC status
  // (ControlDisconnected, ConnectionTimeout), a TLS failure as it is.
  core::Result<ControlConnection> NewControlConnection(const core::Context& ctx,
                                                       grpc::ChannelArguments args = {}) const;
  // The connection of an update or Npcap request (no device authentication, no metadata), made
  // within the request's budget; *left is what remains of it for the call.
  core::Result<ControlConnection> UpdateConnection(const core::Context& ctx,
                                                   std::chrono::milliseconds* left) const;
  core::Result<std::optional<pb::DesktopUpdateInfo>> DesktopUpdateInfo(const core::Context& ctx);

  std::vector<RelayDiagnostic> quality_;  // mu

  // --- J2534 client mappings and the local share ---
 public:
  // The page's copy buttons: the share ID last reported by the control server, and the password
  // of the published share. Awaited on the main thread with options.clipboard_limit, never under
  // mu. Errors: "ClipboardUnavailable" when there is nothing to copy, the main loop has ended,
  // the clipboard refused or did not answer in time.
  core::Status CopyShareID();
  core::Status CopySharePassword();
  // The shell's clipboard copy, used when the options bring none; nullptr once the shell ends.
  void SetClipboard(ClipboardFunc copy);
  // Checks, prepares and publishes the share. Errors, in this order: the context's,
  // "ShareAlreadyEnabled", "ControlDisconnected", "DeviceUnavailable" (nothing to share, the
  // driver or adapter not found, the Ethernet session failed to start), "InvalidShareConfig",
  // the preparation's ("ConnectionTimeout: ..." when the Ethernet session did not serve within
  // the budget), the publish's (the translated control error, "ShareOffline"). A failed start
  // leaves no share.
  core::Status StartShare(const core::Context& ctx, ShareConfig config);
  // Withdraws the share at the server, waits for the served sessions to close (at most 25 s)
  // and releases it; a failed withdrawal still releases it locally. After shutdown began: the
  // share context's error and nothing changes.
  core::Status StopShare(const core::Context& ctx);

 private:
  friend struct ShareTestAccess;
  // configureJ2534Client: makes `options` (of a connecting-side J2534 session, before its
  // Manager is made) the primary or a secondary mapping and returns its release, which the path
  // calls once after the Manager has been shut down (a second call does nothing). Errors:
  // "DeviceBusy" with 16 mappings live, the installation preparation's, the random source's;
  // none of them changes the count.
  core::Result<std::function<void()>> ConfigureJ2534Client(session::Options& options,
                                                           const std::string& share_id);
  // localCreator: the OpenChannel function of the share's Ethernet session, and of the sharing
  // side of a J2534 path. Each call makes a new in-memory connected pair (Conns with real
  // deadlines), attaches one end to `relay` as the provider of `session_id` with `resource`
  // ("ethernet" or "j2534") and returns the other end, which the caller owns. An ended context
  // gives its error; a refused attach closes both ends and gives the attach's error.
  static LocalOpenChannel LocalCreator(std::shared_ptr<relay::Server> relay, std::string session_id,
                                       std::string resource);

  // shareOperation: a context of ctx that the end of shareCtx also cancels, and its release.
  std::pair<core::Context, std::function<void()>> ShareOperation(const core::Context& ctx);
  core::Result<std::shared_ptr<LocalShare>> PrepareShare(
      const core::Context& ctx, const ShareConfig& accepted,
      const std::function<void(std::string_view)>& progress);
  core::Status PublishShare(const core::Context& ctx, const std::shared_ptr<LocalShare>& share);
  // restoreShare: after every open of the control connection, on a task of its own.
  void RestoreShare(const core::Context& ctx, bool server_enabled);
  void WatchShare(std::shared_ptr<LocalShare> share);
  // stopShare; the shutdown calls it with fast set after ending shareCtx.
  core::Status StopShareWith(const core::Context& ctx, bool fast);
  void ClearShare(const std::shared_ptr<LocalShare>& share);
  // DisableShare with the device token; the result is not needed.
  void DisableShareAtServer(const core::Context& ctx);
  // Checks at once, then every wait_poll, until done, failed or ctx ends
  // ("ConnectionTimeout: " and the context's error).
  core::Status WaitShare(const core::Context& ctx,
                         const std::function<core::Result<bool>()>& check);
  void ShareTrayActivity();

  std::shared_ptr<LocalShare> share_;  // mu; the running share, or none

  // --- login history and Google sign-in ---
 public:
  // The login history, newest first ([] when empty).
  std::vector<LoginHistoryEntry> GetLoginHistory();
  // The remembered password of email; "" without one. Errors: kRememberedPasswordUnavailable
  // when the blob does not open for this user or belongs to another e-mail or scope.
  core::Result<std::string> GetRememberedPassword(const std::string& email);
  // Errors: kInvalidLoginHistoryEmail, kLoginHistorySaveFailed (the old list stays).
  core::Result<std::vector<LoginHistoryEntry>> RemoveLoginHistoryEmail(const std::string& email);
  core::Result<std::vector<LoginHistoryEntry>> ClearLoginHistory();
  // Google sign-in through the system browser and a one-shot loopback callback (google_login.h
  // lists the errors). One attempt at a time; cancelling ctx abandons it.
  core::Status LoginWithGoogle(const core::Context& ctx);
  core::Status ReplaceGoogleLogin(const core::Context& ctx);
  core::Status LinkGoogleAccount(const core::Context& ctx);
  // The shell's browser opener, used when the options bring none; nullptr once the shell ends.
  void SetOpenURL(OpenURLFunc open);

 private:
  friend struct LoginHistoryTestAccess;
  struct SavedLoginEntry {
    std::string email;
    std::vector<uint8_t> protected_password;  // empty: none remembered
  };
  // Reads the history file once at construction (no lock: nothing else runs yet).
  void LoadLoginHistory();
  core::Json LoginHistoryScopeJson() const;
  std::vector<LoginHistoryEntry> LoginHistoryPageLocked() const;
  core::Result<std::vector<uint8_t>> ProtectLoginPassword(const std::string& email,
                                                          const std::string& password);
  // Writes list, then adopts it; a failed write keeps the old list (kLoginHistorySaveFailed).
  core::Result<std::vector<LoginHistoryEntry>> ReplaceLoginHistoryLocked(
      std::vector<SavedLoginEntry> list);
  core::Status WriteLoginHistoryLocked(const std::vector<SavedLoginEntry>& list);
  core::Status GoogleLogin(const core::Context& ctx, pb::GoogleLoginStartRequest request);

  std::vector<SavedLoginEntry> loginHistory_;  // loginMu
  OpenURLFunc openURL_;                        // mu

  // --- account, remote connections and sign-out ---
 public:
  // The account calls carry the device token alone; errors are the translated control errors
  // and the code words of account.h. Registering does not sign in.
  core::Status SendRegistrationCode(const core::Context& ctx, const std::string& email,
                                    const std::string& language);
  core::Status RegisterUser(const core::Context& ctx, const RegisterUserRequest& request);
  // Both need TLS on the control connection (kPasswordResetRequiresTLS); a server without the
  // calls gives kPasswordResetMailUnavailable.
  core::Status SendPasswordResetCode(const core::Context& ctx, const std::string& email,
                                     const std::string& language);
  core::Status ResetPassword(const core::Context& ctx, const ResetPasswordRequest& request);
  // Signs in (in memory only). Errors: kAlreadyLoggedIn, kLoginReplacementRequiresTLS, the
  // translated control errors ("AccountAlreadyLoggedIn" when the account is signed in elsewhere).
  core::Status Login(const core::Context& ctx, const LoginRequest& request);
  // Asks for a session to the share. Errors: kInvalidShareID, kSelfConnection (before any call),
  // "AuthenticationRequired" (also when the sign-in ended while the request was under way; the
  // server's session is then closed again), "ControlDisconnected", the translated control errors.
  core::Status Connect(const core::Context& ctx, const std::string& share_id,
                       const std::string& password);
  // Asks the server to close the session (device token alone); the local record ends with the
  // server's event.
  core::Status Disconnect(const core::Context& ctx, const std::string& session_id);
  // The signed-in account's saved connections, in the server's order (never null).
  core::Result<std::vector<SavedRemoteConnection>> GetSavedRemoteConnectionRecords(
      const core::Context& ctx);
  core::Result<std::vector<std::string>> GetSavedRemoteConnections(const core::Context& ctx);
  // Errors: kInvalidShareID (not nine digits, or a leading zero),
  // kRemoteConnectionRenameUnavailable, the translated control errors.
  core::Status RenameSavedRemoteConnection(const core::Context& ctx, const std::string& share_id,
                                           const std::string& name);
  core::Status RemoveSavedRemoteConnection(const core::Context& ctx, const std::string& share_id);
  // Signs out and ends every session of this PC; never fails. The server's calls get 3 s of
  // their own, whatever becomes of ctx; a failure to reach the server is raised as "app:error".
  void Logout(const core::Context& ctx);

 private:
  // Drops the sign-in, keeping reason as the login error; raises "user:status".
  void ClearLogin(const std::string& reason);
  core::Status RenewAccountLocked(const core::Context& ctx, const pb::LoginSession& login);
  core::Result<pb::RemoteConnectionList> ListSavedRemoteConnections(const core::Context& ctx);
  // A rename or removal of the saved connection share_id (set into req); the raw status.
  template <class Req, class Method>
  core::Status SavedConnectionCall(const core::Context& ctx, const std::string& share_id,
                                   Method method, Req req);
  // Queues every open session the server lists for this device that the history does not hold.
  void CollectLogoutDisconnects(const core::Context& ctx);
};

}  // namespace movra::workspace
