/*
 * Maps relay refusals to the session's terminal errors and runs one relay connection as a
 * RelayLink. The link's reader thread takes messages off the wire and passes them to a channel, or
 * to a handler while one is set. On the sharing side client messages use a channel of their own,
 * so control messages do not queue behind them. Writes go to the wire on the caller's thread, and
 * Close ends the thread before it closes the host.
 */
#include "j2534/session/transport.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/select.h"
#include "j2534/session/manager.h"
#include "relay/codes.h"
#include "relaytransport/transport.h"

namespace movra::session {

using Clock = std::chrono::steady_clock;
using protocol::Message;

core::Error Terminal(std::string_view message) {
  // The TerminalError inside is the mark IsTerminal looks for; the text alone would not stop the
  // reconnecting.
  return core::Error::Make(TerminalError{std::string(message)}, std::string(message));
}

core::Error Terminal(std::string_view message, const core::Error& cause) {
  return core::Error::Make(TerminalError{std::string(message)}, std::string(message), cause);
}

bool IsTerminal(const core::Error& error) { return error.As<TerminalError>() != nullptr; }

core::Error RelayError(const Message& message) {
  if (message.Kind == protocol::kKindStopped) return Terminal(kErrSessionEnded);
  struct Row {
    std::string_view code, text;
  };
  static constexpr Row kRows[] = {
      {relay::kCodeAOffline, kErrAOffline},
      {relay::kCodeTLSRequired, kErrTLSRequired},
      {relay::kCodeInvalidResume, kErrSessionExpired},
      {relay::kCodeInvalidSession, kErrSessionExpired},
      {relay::kCodeSessionExists, kErrSessionExists},
      {relay::kCodeInvalidRelayKey, kErrRelayKeyRefused},
      {relay::kCodeSessionTypeMismatch, kErrSessionTypeMismatch},
      {relay::kCodeHostOwnershipRequired, kErrProtocolMismatch},
      {relay::kCodeDirectoryUnavailable, kErrDirectoryUnavailable},
  };
  for (const Row& row : kRows) {
    if (message.Code == row.code) return Terminal(row.text);
  }
  // A code without a row still gives a terminal error, just with the general text.
  return Terminal(kErrRequestRefused);
}

bool IsClientKind(std::string_view kind) {
  return kind == protocol::kKindJ2534PeerUp || kind == protocol::kKindJ2534PeerDown ||
         kind == protocol::kKindJ2534Request || kind == protocol::kKindJ2534Release;
}

uint32_t ElapsedMS(core::Duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Negative spans become 0, fractions are cut (1.9 ms gives 1), and the top is held at 4294967295
  // ms, about 49.7 days, instead of wrapping round.
  if (ms <= 0) return 0;
  constexpr auto kMax = std::numeric_limits<uint32_t>::max();
  return static_cast<uint64_t>(ms) >= kMax ? kMax : static_cast<uint32_t>(ms);
}

std::string FillValue(std::string_view format, std::string_view text) {
  std::string out(format);
  // Replaces the first %v only and does not look inside the inserted text; a format without one
  // comes back unchanged.
  if (const size_t at = out.find("%v"); at != std::string::npos) out.replace(at, 2, text);
  return out;
}

RelayLink::RelayLink(net::ConnPtr raw, protocol::ConnPtr wire, bool sharing,
                     std::shared_ptr<HostProcess> host, core::Duration read_timeout,
                     core::Duration write_timeout, core::Duration end_wait)
    : raw_(std::move(raw)),
      wire_(std::move(wire)),
      sharing_(sharing),
      read_timeout_(read_timeout),
      write_timeout_(write_timeout),
      end_wait_(end_wait),
      host_(std::move(host)) {
  // Started in the body, when all members the thread uses have been built.
  reader_ = std::thread([this] { ReadLoop(); });
}

RelayLink::~RelayLink() { Close(); }

void RelayLink::ReadLoop() {
  const core::Chan<Message>& bridge_bound = sharing_ ? clients_ : in_;
  for (;;) {
    // Set anew for each message, so the link ends after a silence of read_timeout_, not after a
    // total time.
    raw_->SetReadDeadline(Clock::now() + read_timeout_);
    auto message = wire_->Read();
    if (!message) break;
    bool delivered = false;
    if (sharing_ && !IsClientKind(message->Kind)) {
      // Control messages of the sharing side bypass the handler and wait here for room or for the
      // stop.
      core::Select().Send(in_, std::move(*message), [&] { delivered = true; }).Recv(stop_).Run();
    } else {
      // Under the lock, so that SetHandler sees every message either waiting in the channel (a
      // send still waiting for room included: a receive moves it in) or not yet read. This task
      // alone sends on the channel: room seen is room kept.
      std::unique_lock handing(handler_mu_);
      for (;;) {
        if (handler_) {
          handler_(*message);
          delivered = true;
        } else if (bridge_bound.Len() < bridge_bound.Cap()) {
          delivered = bridge_bound.TrySend(std::move(*message));
        } else if (!stop_.Closed()) {
          // Full: wait out of the lock until the bridge takes one, a handler comes (whose drain
          // takes this message too, after those ahead of it) or the link stops.
          const core::Chan<std::monostate> handler_set = handler_set_;
          handing.unlock();
          // Sends a copy, because the message is still needed if the handler wins the wait.
          core::Select()
              .Send(bridge_bound, *message, [&] { delivered = true; })
              .Recv(stop_)
              .Recv(handler_set)
              .Run();
          handing.lock();
          if (!delivered && !stop_.Closed()) continue;
        }
        break;
      }
    }
    if (!delivered) break;
  }
  // A closed in_ tells its receivers that nothing more will come; End stops waiting on it.
  in_.Close();
  done_.Close();
}

void RelayLink::SetHandler(std::function<void(Message&)> handler) {
  std::lock_guard handing(handler_mu_);
  if (handler) {
    const core::Chan<Message>& bridge_bound = sharing_ ? clients_ : in_;
    while (auto m = bridge_bound.TryRecv()) handler(*m);
  }
  // Set after the drain, so the handler gets the queued messages before newer ones. An empty
  // handler sends later messages to the channel again.
  handler_ = std::move(handler);
  if (handler_) {
    // Closing wakes a reader that waits on its copy of this channel; the new one serves the next
    // wait.
    handler_set_.Close();
    handler_set_ = core::Chan<std::monostate>(0);
  }
}

core::Status RelayLink::Write(const Message& message) {
  raw_->SetWriteDeadline(Clock::now() + write_timeout_);
  return wire_->Write(message);
}

void RelayLink::End() {
  Message bye;
  bye.Kind = std::string(sharing_ ? protocol::kKindEnd : protocol::kKindLeave);
  if (!Write(bye)) return;
  // One fixed end time, so other messages, which are dropped here, cannot prolong the wait.
  const auto until = Clock::now() + end_wait_;
  bool waiting = true;
  while (waiting) {
    core::Select()
        .Recv(in_,
              [&](std::optional<Message> m) {
                if (!m || m->Kind == protocol::kKindStopped) waiting = false;
              })
        .Deadline(until, [&] { waiting = false; })
        .Run();
  }
}

void RelayLink::Close() {
  close_.Do([this] {
    // Frees a reader waiting for room, while closing the stream frees one blocked in Read; the
    // join needs both. A handler must not call Close from the reader thread, which would then join
    // itself.
    stop_.Close();
    (void)relaytransport::Close(raw_);
    if (reader_.joinable()) reader_.join();
    if (host_) {
      host_->Close();
      host_.reset();
    }
  });
}

}  // namespace movra::session
