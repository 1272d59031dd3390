// The control heartbeat: every few seconds the device and each working data path tell the server
// they are alive, and the account's and the sign-out queue's chores run.
#include <cmath>
#include <limits>

#include "core/select.h"
#include "core/timer.h"
#include "workspace/page.h"
#include "workspace/path.h"
#include "workspace/traffic_rate.h"
#include "workspace/workspace.h"

namespace movra::workspace {

namespace {

uint64_t PerSecond(uint64_t now, uint64_t before, double seconds) {
  if (now < before) return 0;
  const double rate = static_cast<double>(now - before) / seconds;
  // A double of 2^64 or more does not convert to uint64_t.
  if (!(rate < 18446744073709551616.0)) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(rate);
}

}  // namespace

void MeasureTraffic(TrafficRate& rate, uint64_t received, uint64_t sent,
                    std::chrono::steady_clock::time_point now) {
  if (rate.lastMeasure) {
    const double seconds = std::chrono::duration<double>(now - *rate.lastMeasure).count();
    // No time has passed: keep the base, so that these bytes count in the next interval.
    if (!(seconds > 0)) return;
    rate.uploadSpeed = PerSecond(sent, rate.lastTX, seconds);
    rate.downloadSpeed = PerSecond(received, rate.lastRX, seconds);
  }
  rate.lastRX = received;
  rate.lastTX = sent;
  rate.lastMeasure = now;
}

void WorkspaceService::MaintainControl(const core::Context& conn,
                                       const std::shared_ptr<ControlStream>& stream,
                                       const core::CancelFunc& cancel) {
  if (!HeartbeatPass(conn, stream, cancel)) return;
  core::Ticker ticker(options_.timings.heartbeat_interval);
  while (!conn.Err()) {
    bool tick = false;
    core::Select().Ticker(ticker, [&] { tick = true; }).Done(conn).Run();
    if (!tick) break;
    if (!HeartbeatPass(conn, stream, cancel)) break;
  }
  ticker.Stop();
}

bool WorkspaceService::HeartbeatPass(const core::Context& conn,
                                     const std::shared_ptr<ControlStream>& stream,
                                     const core::CancelFunc& cancel) {
  pb::DeviceCommand beat;
  beat.mutable_heartbeat();
  if (!Send(stream, beat)) {
    cancel();
    return false;
  }
  std::vector<pb::SessionHeartbeat> sessions;
  {
    MuLock lock(*this);
    sessions = PathHeartbeatsLocked();
  }
  for (const auto& s : sessions) {
    pb::DeviceCommand command;
    *command.mutable_session_heartbeat() = s;
    if (!Send(stream, command)) {
      cancel();
      return false;
    }
  }
  if (!sessions.empty()) Notify(kEventSessionTraffic);
  FlushLogoutDisconnects(conn, false);
  // A sign-in holds loginMu for up to 15 s; waiting for it here would leave the server without
  // heartbeats for three ticks, and it drops the sessions of devices it does not hear from. The
  // renewal waits for the next tick instead.
  std::unique_lock login(loginMu_, std::try_to_lock);
  if (login.owns_lock()) RefreshAccountLocked(conn);
  return true;
}

std::vector<pb::SessionHeartbeat> WorkspaceService::PathHeartbeatsLocked() {
  std::vector<pb::SessionHeartbeat> out;
  for (const auto& [id, path] : paths_) {
    if (!path) continue;
    if (path->ready.load() && !path->draining.load()) {
      pb::SessionHeartbeat& beat = out.emplace_back();
      beat.set_session_id(id);
      beat.set_relay_epoch(path->epoch);
    }
    MeasureLocked(*path);
  }
  return out;
}

}  // namespace movra::workspace
