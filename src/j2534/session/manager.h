// The J2534 session of one side.
//
// A Manager runs at most one J2534 session run at a time over one relay link: in mode "server"
// (sharing) it picks the vendor driver, reserves the device, starts a host process per connection
// and hands the link to the host bridge; in mode "client" (connecting) it hands the link to the
// client bridge, which serves the local PassThru library through the pipe server. It performs the
// relay handshake (with the sharer's registry profile), reconnects within the recovery window
// after a lost link, maps relay refusals to the user's sentences, and reports its state
// (Snapshot) to one sink.
//
// Refused starts return the current snapshot with the refusal and change nothing. A run's failure
// shows as status "failed" with lastError; a stopped run ends "idle" without error text.
//
// Thread safety: every method may be called from any thread. One mutex guards the state; it is
// never held while the sink or any option function is called, nor while waiting. The sink is
// called on the task that made the change after the mutex is released: calls may overlap and
// arrive out of order; each carries its own copy, and Snapshot::Revision tells the newer.
//
// Life: New makes a Manager that runs nothing. Destroying it stops the run and waits for its task.
// Resume tokens and relay keys never reach the snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/run_threads.h"
#include "core/timer.h"
#include "j2534/session/host.h"
#include "j2534/winbackend/device_mutex.h"
#include "j2534/winbackend/drivers.h"
#include "net/conn.h"
#include "net/listener.h"
#include "net/tls_config.h"
#include "protocol/registry_profile.h"
#include "sessiondir/client.h"

namespace movra::session {

// ---- The system's texts -------------------------------------------------------------------------
inline constexpr std::string_view kErrInvalidRelayAddress =
    "中转地址格式无效。请输入主机和端口，例如 relay.example.com:9443；"
    "无证书测试可使用 tcp://127.0.0.1:9443。";
inline constexpr std::string_view kErrSelectDriver = "请选择 J2534 04.04 厂商驱动。";
inline constexpr std::string_view kErrInvalidSessionID = "请输入有效的 J2534 会话 ID。";
inline constexpr std::string_view kErrBusy = "请先停止当前 J2534 连接。";
inline constexpr std::string_view kErrDriverMissing = "选择的驱动缺失或没有提供 J2534 04.04 DLL。";
inline constexpr std::string_view kErrReadRegistryFormat =
    "读取选中设备的 J2534 注册表信息失败：%v";
inline constexpr std::string_view kErrInvalidRegistryFormat = "选中设备的 J2534 注册表信息无效：%v";
inline constexpr std::string_view kErrReconnectTimeout = "J2534 重连超时。";
inline constexpr std::string_view kErrRelayUnreachable =
    "无法建立 J2534 中转连接，请检查中转配置和网络。";
inline constexpr std::string_view kMsgReconnecting = "中转连接中断，诊断软件需要重新打开设备。";
inline constexpr std::string_view kErrSessionNotFound = "J2534 会话无效或已过期，请核对会话 ID。";
inline constexpr std::string_view kErrDirectoryFailed =
    "会话服务无法分配 J2534 中转，请检查会话 ID 或会话服务配置。";
inline constexpr std::string_view kErrTLSVerification = "中转 TLS 证书验证失败。";
inline constexpr std::string_view kErrPlainTCPUnsupported =
    "当前中转版本不支持 J2534 普通 TCP，请更新 MovraServer。";
inline constexpr std::string_view kErrProtocolMismatch =
    "A 端与 MovraServer 的 J2534 协议不兼容，请一起升级。";
inline constexpr std::string_view kErrDirectoryUnavailable =
    "中转暂时无法访问会话服务，请稍后重试。";
inline constexpr std::string_view kErrInvalidConfirmation = "中转返回了无效的 J2534 会话确认。";
inline constexpr std::string_view kErrInvalidRemoteRegistry =
    "中转返回了无效的 J2534 设备注册表信息。";
// Refusals and ends of a relay session (RelayError).
inline constexpr std::string_view kErrSessionEnded = "J2534 会话已结束。";
inline constexpr std::string_view kErrAOffline = "共享设备的一端当前离线。";
inline constexpr std::string_view kErrTLSRequired = "J2534 会话要求 TLS 中转。";
inline constexpr std::string_view kErrSessionExpired = "J2534 会话无效或已过期。";
inline constexpr std::string_view kErrSessionExists = "此 J2534 会话已在中转开启，请重新创建会话。";
inline constexpr std::string_view kErrRelayKeyRefused =
    "中转拒绝了 J2534 会话凭证，请重新发起连接。";
inline constexpr std::string_view kErrSessionTypeMismatch = "此会话的连接类型与 J2534 不匹配。";
inline constexpr std::string_view kErrRequestRefused = "中转拒绝了 J2534 会话请求。";

// ---- Snapshot -----------------------------------------------------------------------------------
inline constexpr std::string_view kModeServer = "server";
inline constexpr std::string_view kModeClient = "client";

inline constexpr std::string_view kStatusIdle = "idle";
inline constexpr std::string_view kStatusConnecting = "connecting";
inline constexpr std::string_view kStatusSharing = "sharing";
inline constexpr std::string_view kStatusWaiting = "waiting";
inline constexpr std::string_view kStatusOpened = "opened";
inline constexpr std::string_view kStatusBusy = "busy";
inline constexpr std::string_view kStatusRemoteOffline = "remote_offline";
inline constexpr std::string_view kStatusReconnecting = "reconnecting";
inline constexpr std::string_view kStatusStopping = "stopping";
inline constexpr std::string_view kStatusFailed = "failed";

// The state of the latest run. A plain value: a copy is a deep copy.
struct Snapshot {
  uint64_t RunID = 0;         // "runId": 1 for the first run, 0 before any
  uint64_t Revision = 0;      // "revision": +1 at every change, across runs
  std::string Mode;           // "mode"
  std::string Status;         // "status"
  std::string RelayAddress;   // "relayAddress": empty for a caller-opened channel
  std::string SessionID;      // "sessionId": sharing mode, once serving
  std::string DriverName;     // "driverName"
  bool DriverReady = false;   // "driverReady"
  bool DeviceOpened = false;  // "deviceOpened"
  bool Occupied = false;      // "occupied"
  bool Direct = false;        // "direct"
  uint32_t RelayMS = 0;       // "relayMs": last ping/pong round trip with the relay
  uint32_t RoundTripMS = 0;   // "roundTripMs"
  uint32_t VendorMS = 0;      // "vendorMs"
  uint64_t RxBytes = 0;       // "rxBytes"
  uint64_t TxBytes = 0;       // "txBytes"
  std::string LastError;      // "lastError"

  bool operator==(const Snapshot&) const = default;
};

// JSON keys: relayAddress, driverId.
struct ServerInput {
  std::string RelayAddress;
  std::string DriverID;
};
// JSON keys: relayAddress, sessionId.
struct ClientInput {
  std::string RelayAddress;
  std::string SessionID;
};

// Every key always present.
core::Json SnapshotToJson(const Snapshot& snapshot);
core::Json ServerInputToJson(const ServerInput& input);
core::Json ClientInputToJson(const ClientInput& input);

// ---- Options ------------------------------------------------------------------------------------
// Opens the relay link in place of a dial; called once per connection attempt with the handshake
// context. The run owns and closes the stream.
using OpenChannelFunc = std::function<core::Result<net::ConnPtr>(const core::Context& ctx)>;

struct Options {
  // Absolute path of the program's own executable, run with "--j2534-host" for x64 drivers.
  std::filesystem::path HostExecutable;
  // Stages and names the 32-bit host program; unset: x86 drivers fail.
  std::function<core::Result<std::filesystem::path>()> HostExecutableX86;
  // TLS settings for dialling the relay (and the direct links); null: the dialler's defaults.
  std::shared_ptr<const net::TLSConfig> TLSConfig;
  // With a directory the grant comes from it and relays are dialled as managed ones.
  std::shared_ptr<const sessiondir::Client> Directory;
  // The installed drivers; unset: winbackend::ListDrivers.
  std::function<core::Result<std::vector<winbackend::Driver>>()> Drivers;
  // The vendor entry's profile of a driver (null: none); unset: winbackend::ReadRegistryProfile.
  std::function<core::Result<j2534::RegistryProfilePtr>(const winbackend::Driver&)>
      ReadRegistryProfile;
  // Writes the sharer's profile (null: none) onto the local entry; unset: nothing is applied.
  std::function<core::Status(const core::Context&, const j2534::RegistryProfilePtr&)>
      ApplyRegistryProfile;
  // Opens the pipe of the PassThru library; unset: winbackend::ListenPipe.
  std::function<core::Result<net::ListenerPtr>()> ListenPipe;
  // Reserves the vehicle interface for a sharing run; unset: winbackend::AcquireDevice.
  std::function<core::Result<winbackend::ReleaseFunc>()> AcquireDevice;
  // How long after a lost link reconnection is tried; zero or negative: 120 s.
  core::Duration RecoveryWindow{};
  // Every relay connection comes from this function instead of a dial.
  OpenChannelFunc OpenChannel;
  // Session ID of a sharing run.
  std::string ChannelID;
  // True while the session is being closed safely (read by the bridges).
  std::function<bool()> Draining;
  // Starts host processes; unset: platform::Process::Spawn. A test seam.
  HostLauncher Launcher;
};

// The timings of the runs. The defaults are the real values; tests pass shorter ones.
struct Timings {
  core::Duration handshake = std::chrono::seconds(8);   // one attempt: open, request, reply
  core::Duration directory = std::chrono::seconds(8);   // the directory step
  core::Duration link_read = std::chrono::seconds(36);  // each read of a live link
  core::Duration link_write = std::chrono::seconds(2);  // each write of a live link
  core::Duration end_wait = std::chrono::seconds(2);    // waiting for "stopped" after end/leave
  core::Duration first_backoff = std::chrono::milliseconds(250);
  core::Duration max_backoff = std::chrono::seconds(4);
  core::Duration default_recovery = std::chrono::seconds(120);
  core::Duration traffic = std::chrono::seconds(1);  // traffic totals into the snapshot
  HostTimings host;
};

class SessionRun;
class RelayLink;

// The bridge that serves one relay connection: the host bridge (sharing) or the client bridge
// (connecting). It runs on the run's task, reads the link's messages, hands the link's own kinds
// to SessionRun::Control and counts traffic; on every tick of `traffic` it calls
// SessionRun::PublishTraffic. It returns no error when the run's context ended (after
// RelayLink::End), a TerminalError for failures that must not be retried, and any other error for
// a lost link (the run then reconnects). The link is closed by the run afterwards.
using ServeFunc =
    std::function<core::Status(SessionRun& run, RelayLink& link, const core::Ticker& traffic)>;
struct Bridges {
  ServeFunc Host;   // sharing mode
  ServeFunc Pipes;  // connecting mode
};

// The outcome of a start: the snapshot after it, and the refusal if there was one.
struct StartResult {
  session::Snapshot Snapshot;
  core::Status Status;
};

using SnapshotSink = std::function<void(Snapshot snapshot)>;

// The invalid-address error unless relaytransport::ValidAddress accepts the address.
core::Status ValidateRelayAddress(std::string_view address);

class Manager {
 public:
  // Missing Drivers, ReadRegistryProfile, ListenPipe and AcquireDevice get the machine's; a
  // missing bridge gets the host bridge (ServeHost) or the client bridge (ServePipes).
  static std::shared_ptr<Manager> New(Options options, Timings timings = {}, Bridges bridges = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Replaces the sink; an empty function removes it. Earlier changes are not replayed.
  void SetSink(SnapshotSink sink);
  session::Snapshot Snapshot() const;
  // True while a run exists.
  bool Active() const;

  StartResult StartServer(ServerInput input);
  StartResult StartClient(ClientInput input);
  // Asks the current run to end and returns at once.
  session::Snapshot Stop();
  // Refuses every later start, stops the run and waits for its end or for ctx (whose error then
  // comes back; the run still ends later).
  core::Status Shutdown(const core::Context& ctx);

 private:
  friend class SessionRun;
  using Change = std::function<bool(session::Snapshot&)>;
  using SinkPtr = std::shared_ptr<const SnapshotSink>;

  Manager(Options options, Timings timings, Bridges bridges);

  StartResult Start(std::string_view mode, std::string address, ServerInput server,
                    std::string session_id);
  bool AddressIgnored() const;
  // For the run: apply change while run is current and not stopping.
  void Update(const SessionRun* run, const Change& change);
  // The run's last step.
  void Finish(SessionRun* run, const core::Status& result);
  static void Emit(const SinkPtr& sink, session::Snapshot snapshot);
  // Joins the tasks of runs that have ended.
  void ReapTasks();

  const Options options_;
  const Timings timings_;
  const Bridges bridges_;

  mutable std::mutex mu_;
  std::shared_ptr<SessionRun> current_;
  session::Snapshot state_;
  SinkPtr sink_;
  bool closing_ = false;
  core::RunThreads<SessionRun> tasks_;
};

}  // namespace movra::session
