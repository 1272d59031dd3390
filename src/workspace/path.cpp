// The pieces of a data path that stand on their own: byte counting, the readiness handshake,
// code words, the polling wait and the speed measurement.
#include "workspace/path.h"

#include <array>
#include <mutex>

#include "core/select.h"
#include "core/timer.h"

namespace movra::workspace {

namespace {

// Both words are put in front of the errors wrapped below and are also listed in kCodeWords, which
// lets PathError find them again.
constexpr std::string_view kTransportFailure = "TransportFailure";
constexpr std::string_view kConnectionTimeout = "ConnectionTimeout";

// In the order in which an error's text is matched.
constexpr std::array<std::string_view, 8> kCodeWords = {
    "ShareOffline",     "InvalidNetworkAssignment", "RouteConflict",
    "TransportFailure", "DeviceUnavailable",        "DeviceBusy",
    "SessionExpired",   "ConnectionTimeout",
};

}  // namespace

// The text is the bare code word, so PathError returns it as it stands; the interface and address
// travel only in the payload.
core::Error RouteConflictError(RouteConflictInfo info) {
  return core::Error::Make(std::move(info), std::string(kRouteConflict));
}

MeasuredConn::MeasuredConn(net::ConnPtr inner, std::shared_ptr<WorkspaceTraffic> traffic)
    : inner_(std::move(inner)), traffic_(std::move(traffic)) {}

core::Result<size_t> MeasuredConn::Read(std::span<uint8_t> buf) {
  auto n = inner_->Read(buf);
  // Relaxed order is enough, since the counter publishes no other data; readers just need a recent
  // total.
  if (n) traffic_->received.fetch_add(*n, std::memory_order_relaxed);
  return n;
}

core::Result<size_t> MeasuredConn::Write(std::span<const uint8_t> buf) {
  auto n = inner_->Write(buf);
  // A failed write reports no count of its own; what it wrote before failing is unknown here.
  if (n) traffic_->sent.fetch_add(*n, std::memory_order_relaxed);
  return n;
}

core::Result<bool> MeasuredConn::TryWrite(std::span<const uint8_t> buf) {
  auto took = inner_->TryWrite(buf);
  // Two answers are nested here: the result may be an error, and its value says whether the bytes
  // were taken. A true value counts as the whole buffer, false adds nothing.
  if (took && *took) traffic_->sent.fetch_add(buf.size(), std::memory_order_relaxed);
  return took;
}

// The state is shared because std::function copies its target: all copies must draw on the same
// single connection. The mutex lets just one of several simultaneous callers have it.
OpenChannelFunc OneStream(net::ConnPtr conn) {
  struct State {
    std::mutex mu;
    net::ConnPtr conn;
  };
  auto state = std::make_shared<State>();
  state->conn = std::move(conn);
  return [state](const core::Context& ctx) -> core::Result<net::ConnPtr> {
    // Checked before the connection is touched, so a call with an ended context does not use it
    // up.
    if (auto err = ctx.Err()) return core::Fail(*err);
    std::lock_guard lock(state->mu);
    if (!state->conn) return core::Fail(core::ErrEOF());
    return std::exchange(state->conn, nullptr);
  };
}

core::Status ChannelReady(const core::Context& ctx, const net::ConnPtr& conn, bool provider) {
  conn->SetDeadline(ctx.Deadline());
  bool fired = false;  // written by the hook, read after Disarm (which waits for it)
  // The deadline alone does not cover a cancelled context. The hook moves it to the present, which
  // makes a blocked Read or Write return.
  core::ArmedAfterFunc wake(ctx, [&] {
    fired = true;
    conn->SetDeadline(net::Clock::now());
  });
  core::Status st = core::Ok();
  if (provider) {
    const uint8_t byte = kReadyByte;
    if (auto n = conn->Write(std::span(&byte, 1)); !n) st = core::Fail(n.error());
  } else {
    uint8_t byte = 0;
    if (auto n = conn->Read(std::span(&byte, 1)); !n) {
      st = core::Fail(n.error());
    } else if (byte != kReadyByte) {
      st = core::Fail("unexpected readiness byte");
    }
  }
  // Disarm has to come before the next line: it waits for a running hook, so `fired` can be read
  // without a lock and the hook cannot set an expired deadline after it was cleared.
  wake.Disarm();
  if (!fired) conn->SetDeadline(std::nullopt);
  if (!st) return core::Fail(core::Error::Wrap(kTransportFailure, st.error()));
  return core::Ok();
}

std::string PathError(const core::Error& err, const core::Logger& log) {
  const std::string& text = err.Text();
  // Only the beginning of the text is compared: "DeviceUnavailable: no switchboard" gives
  // "DeviceUnavailable", but a code word further inside an error is not found.
  for (auto word : kCodeWords) {
    if (text.starts_with(word)) return std::string(word);
  }
  log.Warn("业务通道初始化失败", {{"error", text}});
  return "DeviceUnavailable";
}

core::Status WaitWorkspace(const core::Context& ctx, const WaitCheck& check,
                           std::chrono::milliseconds tick) {
  core::Ticker ticker(tick);
  for (;;) {
    // An ended context wins over a check that would pass only now.
    if (auto err = ctx.Err()) {
      return core::Fail(core::Error::Wrap(kConnectionTimeout, *err));
    }
    auto done = check();
    if (!done) return core::Fail(done.error());
    if (*done) return core::Ok();
    bool ended = false;
    // Sleeps until the next tick or the end of ctx, whichever comes first, so cancelling does not
    // have to wait for a long tick.
    core::Select().Ticker(ticker).Done(ctx, [&] { ended = true; }).Run();
    if (ended) return core::Fail(core::Error::Wrap(kConnectionTimeout, *ctx.Err()));
  }
}

void Measure(WorkspacePath& path, std::chrono::steady_clock::time_point now,
             const QualityFunc& quality) {
  MeasureTraffic(path.rate, path.traffic->received.load(std::memory_order_relaxed),
                 path.traffic->sent.load(std::memory_order_relaxed), now);
  if (path.qualityConn && quality) {
    const punch::Quality q = quality(path.qualityConn);
    // An invalid measurement leaves the previous figures in place. The cast below cuts off
    // fractions: 12.9 ms becomes 12.
    if (q.valid) {
      path.directRTT = std::chrono::duration_cast<std::chrono::milliseconds>(q.rtt);
      path.directLoss = q.loss;
    }
  }
}

}  // namespace movra::workspace
