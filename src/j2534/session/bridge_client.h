// The client bridge: the connecting side of a J2534 session run. It serves the diagnostic
// programs that reach the local pipe server and carries their calls to the one remote device
// on the sharing PC, over the relay link of the connection or over a direct peer link.
//
// The bridge decides locally which pipe client may use the device (the one whose Open was
// accepted, the owner), renumbers every call with its own request IDs (1, 2, ... per
// connection; a client's own IDs never leave this PC), matches the answers, turns relay
// rejections into J2534 statuses and keeps the snapshot's device fields (status, deviceOpened,
// occupied, direct, roundTripMs, vendorMs, lastError) current. Every local refusal carries a
// J2534 status and one of the texts below.
//
// Life: ServePipes builds one bridge per relay connection, with its pipe listener, pipe server
// and direct peers, and tears all of it down before it returns (pending calls get no answer;
// their clients see the pipe close). A reconnection starts from nothing: the programs must open
// the device again.
//
// Thread safety: a ClientBridge is used under one lock at a time: ServePipes' loop (the run's
// task), the relay link's reader and the pipe clients' readers take it to hand the bridge their
// messages; the direct peers reach it through their event channel, and it reaches the pipe
// clients only through their output queues, never blocking on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/chan.h"
#include "core/error.h"
#include "core/timer.h"
#include "direct/peers.h"
#include "j2534/session/manager.h"
#include "j2534/session/pipe_server.h"
#include "j2534/session/run.h"
#include "j2534/session/transport.h"
#include "j2534/wire.h"
#include "protocol/protocol.h"

namespace movra::session {

// ---- The system's texts -------------------------------------------------------------------------
// Local refusals of a pipe client's call.
inline constexpr std::string_view kErrSessionDraining = "会话正在安全关闭";
inline constexpr std::string_view kErrSharerOffline = "共享端离线";
inline constexpr std::string_view kErrReleasingDevice = "正在释放旧设备";
inline constexpr std::string_view kErrDeviceAlreadyOpen = "已有诊断程序打开设备";
inline constexpr std::string_view kErrOpenDeviceFirst = "请先打开设备";
inline constexpr std::string_view kErrCallQueueFull = "诊断请求队列已满";
// Rejections by the relay or the sharing side.
inline constexpr std::string_view kErrRemoteUnavailable = "远端设备不可用或未打开";
inline constexpr std::string_view kErrRemoteQueueFull = "远端调用队列已满";
inline constexpr std::string_view kErrRemoteBusy = "远端设备已被占用";
inline constexpr std::string_view kErrRelayRefusedCall = "中转拒绝了诊断请求";
// The answer of a call still pending when the device session ended.
inline constexpr std::string_view kErrDeviceClosed = "设备已关闭";
// Why every pipe client was disconnected (lastError).
inline constexpr std::string_view kMsgSharerWentOffline =
    "共享端已离线，诊断软件需要重新打开设备。";
inline constexpr std::string_view kMsgDirectLinkDropped = "直连已断开，诊断软件需要重新打开设备。";
// Terminal failures of the run.
inline constexpr std::string_view kErrEncodeRequest = "无法编码 J2534 请求。";
inline constexpr std::string_view kErrMismatchedOpcode = "中转返回了不匹配的 J2534 操作码。";
inline constexpr std::string_view kErrInvalidRelayResponse = "中转返回了无效的 J2534 响应。";
inline constexpr std::string_view kErrApplyRegistryFormat = "同步 J2534 设备注册表失败：%v";

// At most this many calls wait for their answers; Close is never refused for it.
inline constexpr size_t kMaxPendingCalls = 32;

// The bridge's timings. The default is the real value; tests pass shorter ones.
struct ClientBridgeTimings {
  core::Duration ping = std::chrono::seconds(5);  // "ping" to the relay
};

// What tests control beyond the timings.
struct ClientBridgeSeams {
  // The clock of the round trips; null: steady_clock.
  std::function<core::TimePoint()> now;
  // The direct peers' options (their punch and QUIC step can be replaced).
  direct::Options direct;
};

// The ServeFunc of connecting mode, with the real timings.
core::Status ServePipes(SessionRun& run, RelayLink& link, const core::Ticker& traffic);
// The same with other timings and seams.
core::Status ServePipes(SessionRun& run, RelayLink& link, const core::Ticker& traffic,
                        const ClientBridgeTimings& timings, const ClientBridgeSeams& seams);
// A ServeFunc (Bridges::Pipes) that serves with the given timings and seams.
ServeFunc MakeServePipes(ClientBridgeTimings timings, ClientBridgeSeams seams = {});

// The bridge of one relay connection. Made and driven by ServePipes; the methods are its steps
// and are public so the steps can be reasoned about one by one.
class ClientBridge {
 public:
  // run, link and peers outlive the bridge. The pipe server is added by StartServer.
  ClientBridge(SessionRun& run, RelayLink& link, direct::Peers& peers, ClientBridgeSeams seams);
  ClientBridge(const ClientBridge&) = delete;
  ClientBridge& operator=(const ClientBridge&) = delete;

  // Starts the pipe server on listener (which it then owns) and shows the device fields. With a
  // handler the server gives its events to it instead of its Events().
  void StartServer(net::ListenerPtr listener, std::function<void(PipeEvent)> handler = nullptr);
  PipeServer* Server() const { return server_.get(); }

  // The time of the last "ping" written on this connection.
  std::optional<core::TimePoint> LastPing() const { return last_ping_; }
  // Writes a "ping" to the relay; a write error is returned.
  core::Status Ping();

  // One message of the relay link; an error ends the connection.
  core::Status Relay(const protocol::Message& message);
  // One event of the pipe server: a request of peer, or its going away (closed). An error ends
  // the connection.
  core::Status Local(const PipePeerPtr& peer, const j2534::Request& request, bool closed);
  // One current event of the direct peers.
  void ReceiveDirect(const direct::Event& event);
  // Drops the direct link of attempt_id (nothing when it is not the current attempt).
  void StopDirect(const std::string& attempt_id);
  // One "j2534_response" (relay or direct link). An error ends the connection (relay) or drops
  // the direct link.
  core::Status Response(const protocol::Message& message);
  // The answer to a call that the relay or the sharing side rejected with code.
  j2534::Response Rejected(std::string_view code, const j2534::Request& request);
  // Ends the device session: pending calls get "设备已关闭" unless close_clients, which
  // disconnects every pipe client instead; text becomes lastError (empty clears it).
  void Reset(bool close_clients, std::string_view text);
  // Writes the device fields into the snapshot (once the pipe server exists).
  void Publish();

 private:
  struct PendingCall {
    PipePeerPtr peer;
    j2534::Request request;  // as the client sent it, with the client's own ID
    core::TimePoint start;
  };

  core::TimePoint Now() const;
  // Reset without Publish.
  void EndDeviceSession(bool close_clients, std::string_view text);
  // Sends one accepted call on the active path.
  core::Status Send(const PipePeerPtr& peer, const j2534::Request& request);
  // Hands response to peer without waiting; a client that cannot take it is closed.
  static void Deliver(const PipePeerPtr& peer, j2534::Response response);

  SessionRun& run_;
  RelayLink& link_;
  direct::Peers& peers_;
  const ClientBridgeSeams seams_;
  std::unique_ptr<PipeServer> server_;

  bool remote_online_ = true;
  bool occupied_ = false;
  bool opened_ = false;
  bool releasing_ = false;
  PipePeerPtr owner_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, PendingCall> pending_;
  std::string attempt_id_;
  direct::LinkPtr direct_link_;
  direct::LinkPtr active_link_;
  std::optional<core::TimePoint> last_ping_;
};

}  // namespace movra::session
