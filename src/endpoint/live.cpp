// The live link of a run and the release of its lease.
//
// Live keeps a ready link open until the run is stopped or the link fails: it answers the relay's
// pings, ends on "error" and "stopped", and ends the session on an unexpected kind. Frames are not
// carried yet; the forwarding loop between device and link takes this place.

#include <chrono>

#include "endpoint/session_run.h"
#include "relay/codes.h"
#include "relaytransport/transport.h"

namespace movra::endpoint {

namespace {

using Clock = std::chrono::steady_clock;
using protocol::Message;

// "stopped", or "error" with "invalid_session": the relay has let go of the lease.
bool Released(const Message& message) {
  return message.Kind == protocol::kKindStopped ||
         (message.Kind == protocol::kKindError && message.Code == relay::kCodeInvalidSession);
}

}  // namespace

SessionRun::Retry SessionRun::Live(const Opened& link, bool online) {
  const auto& timings = manager_->timings_;
  Confirm(online);
  if (online) manager_->Log(this, kLogRelayReady);

  // A stop wakes the blocked read at once; the release below sets its own deadlines.
  LinkHook hook(ctx_, [stream = link.stream] { stream->SetReadDeadline(Clock::now()); });
  Retry result;
  while (true) {
    if (ctx_.Err()) {
      hook.Disarm();
      ReleaseDirect(link);
      break;
    }
    link.stream->SetReadDeadline(Clock::now() + timings.link_read);
    if (ctx_.Err()) continue;  // the hook may have run before the deadline was moved
    auto message = link.codec->Read();
    if (!message) {
      if (ctx_.Err()) continue;
      result = NetworkFailure(message.error());
      break;
    }
    const std::string& kind = message->Kind;
    if (kind == protocol::kKindPing) {
      Message pong;
      pong.Kind = protocol::kKindPong;
      link.stream->SetWriteDeadline(Clock::now() + timings.link_write);
      if (auto written = link.codec->Write(pong); !written) {
        result = NetworkFailure(written.error());
        break;
      }
    } else if (kind == protocol::kKindError || kind == protocol::kKindStopped) {
      result = NetworkFailure(RemoteFailure(*message));
      break;
    } else if (kind == protocol::kKindPong || kind == protocol::kKindFrame ||
               kind == protocol::kKindMembers || kind == protocol::kKindPeerStatus ||
               kind == protocol::kKindP2PStart || kind == protocol::kKindP2PStop) {
      // Carried by the forwarding loop.
    } else {
      hook.Disarm();
      ReleaseDirect(link);
      result = {false, NewError(kCodeProtocolError, kMsgUnexpectedControl)};
      break;
    }
  }
  return result;
}

void SessionRun::ReleaseDirect(const Opened& link) {
  link.stream->SetDeadline(Clock::now() + manager_->timings_.release);
  Message bye;
  bye.Kind = Server() ? protocol::kKindEnd : protocol::kKindLeave;
  if (!link.codec->Write(bye)) return;
  while (true) {
    auto message = link.codec->Read();
    if (!message) return;  // the lease remains
    if (Released(*message)) {
      lease_ = Lease{};
      return;
    }
  }
}

void SessionRun::ReleaseAfterDisconnect() {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), manager_->timings_.release);
  if (auto opened = Open(ctx)) {
    opened->stream->SetDeadline(ctx.Deadline());
    auto [request, expected] = Request();
    core::Result<Message> reply = [&]() -> core::Result<Message> {
      if (auto written = opened->codec->Write(request); !written)
        return core::Fail(written.error());
      return AwaitControl(*opened->codec, expected);
    }();
    if (reply) {
      ReleaseDirect(*opened);
    } else {
      (void)NetworkFailure(reply.error());  // only for what it does to the lease
    }
    (void)relaytransport::Close(opened->stream);
  }
  cancel();
  if (HoldsLease()) manager_->Log(this, kLogReleaseUnconfirmed);
}

}  // namespace movra::endpoint
