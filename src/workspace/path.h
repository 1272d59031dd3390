// The data path of one session: its record in the service, the byte counting of its channels, the
// one-byte readiness handshake, the code words its failures are reported with, and the pieces the
// path, the share and the service's shutdown share (oneStream, waitWorkspace, measure).
//
// Thread safety: the atomics of WorkspacePath and WorkspaceTraffic are read and written from any
// thread; the fields marked "mu" only under the service mutex; the rest is fixed at start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "net/conn.h"
#include "punch/quic.h"
#include "workspace/records.h"
#include "workspace/traffic_rate.h"

namespace movra::workspace {

// The byte counters of one session; a newer path of the same session counts on into them.
struct WorkspaceTraffic {
  std::atomic<uint64_t> received{0};  // bytes read from the session's channels
  std::atomic<uint64_t> sent{0};      // bytes written to them
};

// A route conflict as an error: the text "RouteConflict", the record as its payload.
inline constexpr std::string_view kRouteConflict = "RouteConflict";
core::Error RouteConflictError(RouteConflictInfo info);

// One session's running data path (the service's map `paths`).
struct WorkspacePath {
  uint64_t epoch = 0;     // relay epoch of the plan that started it
  std::string nodeName;   // the relay node's display name
  bool provider = false;  // the sharing side
  core::CancelFunc cancel;
  core::Chan<std::monostate> done{0};  // closed when the runner has finished

  std::atomic<int64_t> expires{0};  // token expiry, Unix ms; renewed by leases
  std::atomic<bool> ready{false};
  std::atomic<bool> draining{false};
  std::atomic<bool> networkReady{false};
  std::atomic<bool> j2534Ready{false};
  std::shared_ptr<WorkspaceTraffic> traffic;
  std::atomic<uint32_t> rtt{0};  // ms, as the bound session last reported it

  // mu:
  TrafficRate rate;          // speeds from the traffic counters
  net::ConnPtr qualityConn;  // the raw managed connection of a peer-to-peer path
  std::chrono::milliseconds directRTT{0};
  std::optional<double> directLoss;
  std::optional<RouteConflictInfo> routeConflict;
};

// A connection that counts what passes through it into a session's traffic: Read adds what the
// inner read returned, Write (and TryWrite) what was written, also when the call fails. Nothing
// else changes.
class MeasuredConn : public net::Conn {
 public:
  MeasuredConn(net::ConnPtr inner, std::shared_ptr<WorkspaceTraffic> traffic);
  core::Result<size_t> Read(std::span<uint8_t> buf) override;
  core::Result<size_t> Write(std::span<const uint8_t> buf) override;
  core::Status Close() override { return inner_->Close(); }
  core::Status CloseWrite() override { return inner_->CloseWrite(); }
  core::Result<bool> TryWrite(std::span<const uint8_t> buf) override;
  bool Unsent() const override { return inner_->Unsent(); }
  bool Readable() override { return inner_->Readable(); }
  core::Status Flush() override { return inner_->Flush(); }
  void SetReadDeadline(net::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { inner_->SetWriteDeadline(d); }
  void SetDeadline(net::Deadline d) override { inner_->SetDeadline(d); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::unique_ptr<net::PollableFd> Pollable() override { return inner_->Pollable(); }

  const net::ConnPtr& Inner() const { return inner_; }

 private:
  net::ConnPtr inner_;
  std::shared_ptr<WorkspaceTraffic> traffic_;
};

// What a session manager calls to get its channel.
using OpenChannelFunc = std::function<core::Result<net::ConnPtr>(const core::Context& ctx)>;

// Hands out conn once: the first call returns it, every later one core::ErrEOF(); an ended ctx
// gives its error. A session that loses its channel cannot reconnect inside the path.
OpenChannelFunc OneStream(net::ConnPtr conn);

// The readiness handshake: the sharing side writes the byte 0x01, the connecting side reads one
// byte that must be 0x01. Bound by ctx (its deadline, and its end breaks a blocked call); conn's
// deadline is clear again afterwards. Any failure: "TransportFailure".
inline constexpr uint8_t kReadyByte = 0x01;
core::Status ChannelReady(const core::Context& ctx, const net::ConnPtr& conn, bool provider);

// The code word of a path failure: the first of the known words the error's text begins with;
// any other error is logged as a warning and becomes "DeviceUnavailable".
std::string PathError(const core::Error& err, const core::Logger& log);

// Runs check at once and every tick until it is done (no error) or fails (its error, unchanged).
// The end of ctx first: "ConnectionTimeout: <ctx's error>", wrapping it.
using WaitCheck = std::function<core::Result<bool>()>;
core::Status WaitWorkspace(const core::Context& ctx, const WaitCheck& check,
                           std::chrono::milliseconds tick = std::chrono::milliseconds(40));

// Refreshes the path's speeds from its traffic (the first call only records the base) and, with a
// qualityConn, its direct-link figures through quality. Speeds change only over a positive
// interval. Service mutex held.
using QualityFunc = std::function<punch::Quality(const net::ConnPtr&)>;
void Measure(WorkspacePath& path, std::chrono::steady_clock::time_point now,
             const QualityFunc& quality);

}  // namespace movra::workspace
