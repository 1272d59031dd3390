// The session run: its task, the sharing adapter's preparation, the directory step and one
// connection attempt up to the hand-over to the forwarding loop.

#include "endpoint/session_run.h"

#include <fmt/format.h>

#include <cctype>
#include <thread>

#include "core/drops.h"
#include "core/log.h"
#include "core/select.h"
#include "core/thread_name.h"
#include "core/timer.h"
#include "net/addr.h"
#include "net/tls_config.h"
#include "relay/codes.h"
#include "relaytransport/transport.h"

namespace movra::endpoint {

namespace {

using Clock = std::chrono::steady_clock;
using protocol::Message;

std::optional<uint32_t> ParseIPv4(std::string_view text) {
  auto parsed = ParseIPv4Prefix(std::string(text) + "/32");
  if (!parsed) return std::nullopt;
  const auto& a = parsed->Addr;
  return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
}

uint32_t Number(const IPv4Prefix& prefix) {
  const auto& a = prefix.Addr;
  return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
}

bool PrefixContains(const IPv4Prefix& prefix, uint32_t address) {
  // Shifting a 32-bit value by 32 is undefined, so a zero prefix length gets its own mask, which
  // matches every address. For /24 the shift is by 8 and the mask is 0xFFFFFF00.
  const uint32_t mask = prefix.Bits == 0 ? 0 : ~uint32_t{0} << (32 - prefix.Bits);
  return (Number(prefix) & mask) == (address & mask);
}

std::string Dotted(const IPv4Prefix& prefix) {
  const auto& a = prefix.Addr;
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

// The IPv4 address of a TCP peer ("a.b.c.d:port" or "[::ffff:a.b.c.d]:port").
std::optional<uint32_t> TCPPeerIPv4(const net::Addr& addr) {
  if (addr.network != "tcp") return std::nullopt;
  auto split = net::SplitHostPort(addr.address);
  if (!split) return std::nullopt;
  std::string_view host = split->first;
  constexpr std::string_view kMapped = "::ffff:";
  // The comparison is strict so that something is left to parse once the mapped prefix is removed.
  if (host.size() > kMapped.size()) {
    std::string head(host.substr(0, kMapped.size()));
    // Hex digits in an IPv6 address may be in either case, so the head is lowered before the
    // comparison and "::FFFF:" matches too.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head == kMapped) host.remove_prefix(kMapped.size());
  }
  return ParseIPv4(host);
}

// Builds an error that As<OperationError>() can find while keeping the cause attached.
// NetworkFailure treats such coded errors differently from uncoded ones, so wrapping an error here
// also affects whether it is retried.
core::Error Coded(std::string_view code, std::string_view message, const core::Error& cause) {
  return core::Error::Make(OperationError{std::string(code), std::string(message)},
                           std::string(message), cause);
}

}  // namespace

bool InEthernetPool(std::string_view address) {
  const auto ip = ParseIPv4(address);
  // Both ends of the pool are included, and unparsable text counts as outside. The two pool
  // constants are dereferenced unchecked, so they must stay valid dotted IPv4 addresses.
  return ip && *ip >= *ParseIPv4(kPoolStart) && *ip <= *ParseIPv4(kPoolEnd);
}

// The counters are loaded one after another, so frames and bytes can stem from slightly different
// moments while traffic is flowing.
Statistics FrameCounters::Load() const {
  return Statistics{rx_frames.load(), rx_bytes.load(), tx_frames.load(), tx_bytes.load()};
}

core::Error RemoteFailure(const Message& reply) {
  const std::string& code = reply.Code;
  // A stop notice means the session ended, whatever its code, except when the relay itself is
  // stopping; that code falls through to the table and becomes kCodeRelayStopping.
  if (reply.Kind == protocol::kKindStopped && code != relay::kCodeServerStopping) {
    return NewError(kCodeSessionEnded, kMsgSessionEnded);
  }
  struct Row {
    std::string_view relay_code, code, message;
  };
  // Maps relay codes to the codes and messages of this endpoint. NetworkFailure decides on the
  // mapped code whether to retry and whether to drop the lease, so a changed row can change
  // recovery as well as the text.
  static constexpr Row kRows[] = {
      {relay::kCodeAOffline, kCodeAOffline, kMsgAOffline},
      {"invalid_pool", kCodeInvalidPool, kMsgInvalidPool},
      {relay::kCodeInvalidResume, kCodeInvalidResume, kMsgInvalidResume},
      {relay::kCodePoolExhausted, kCodePoolExhausted, kMsgPoolExhausted},
      {relay::kCodeSessionExists, kCodeSessionExists, kMsgSessionExists},
      {relay::kCodeInvalidSession, kCodeInvalidSession, kMsgSessionNotFound},
      {relay::kCodeServerStopping, kCodeRelayStopping, kMsgRelayStopping},
      {relay::kCodeInvalidRelayKey, kCodeInvalidRelayKey, kMsgInvalidRelayKey},
      {relay::kCodeDirectoryUnavailable, kCodeSessionDirectoryUnavailable,
       kMsgSessionDirectoryUnavailable},
  };
  for (const Row& row : kRows) {
    if (code == row.relay_code) return NewError(row.code, row.message);
  }
  // A code without a row is reported as a protocol error, which NetworkFailure does not retry.
  return NewError(kCodeProtocolError, kMsgProtocolRefused);
}

// The address is read from the members because the parameters have already been moved from. It is
// only a starting value: Run replaces it when a directory is configured.
SessionRun::SessionRun(Manager* manager, std::string_view mode, ServerInput server, uint64_t id,
                       ClientInput client)
    : manager_(manager),
      id_(id),
      mode_(mode),
      server_(std::move(server)),
      client_(std::move(client)),
      address_(mode == kModeServer ? server_.RelayAddress : client_.RelayAddress),
      done_(0) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

// Runs the whole session and then takes it down in a fixed order: release the lease, stop the
// directory upkeep, cancel, join the helper threads, close the device, report to the manager. A
// failure to save the settings is only logged.
void SessionRun::Execute(std::string guid_to_save) {
  if (!SaveSettings(manager_->options_.SettingsPath, guid_to_save)) {
    manager_->Log(this, kLogSettingsUnsaved);
  }
  core::NameThread(Server() ? "eth-run-server" : "eth-run-client");
  std::thread statistics([this] {
    core::NameThread("eth-stats");
    RefreshStatistics();
  });

  std::optional<core::Error> error = Run();
  // Sampled before cancel_() below, after which the context is always cancelled and a stop could
  // no longer be told from a run that ended by itself. A stopped run drops the error from Run.
  const bool cancelled = ctx_.Err().has_value();
  if (cancelled) error.reset();
  if (HoldsLease() && (cancelled || error)) ReleaseAfterDisconnect();
  if (close_directory_) close_directory_();
  // Ends the loop in RefreshStatistics. Without it the join on the next line would wait forever
  // whenever the run ended without being stopped.
  cancel_();
  statistics.join();
  // The recovery tasks are joined before restored_device_ is cleared and device_ is taken over, so
  // none of them is still running when the device is closed.
  for (auto& task : recovery_tasks_) task.join();
  recovery_tasks_.clear();
  restored_device_ = {};

  std::shared_ptr<Device> device = std::move(device_);
  std::unique_ptr<DeviceFrames> frames = std::move(frames_);
  if (frames) frames->Stop();
  if (auto closed = CloseDevice(device, std::move(frames)); !closed) {
    // An error that already carries a code is kept as it is; any other is wrapped as a cleanup
    // failure with the original as its cause.
    core::Error cleanup =
        closed.error().As<OperationError>()
            ? closed.error()
            : Coded(kCodeDeviceCleanupFailed, kMsgDeviceCleanupFailed, closed.error());
    // The error that ended the run stays the reported one, and the cleanup failure goes to the
    // log. It becomes the result only when there was no other error.
    if (error) {
      manager_->Log(this, cleanup.Text());
    } else {
      error = cleanup;
    }
  }
  manager_->Finish(this, error);
  // Set last, once the manager has been told the outcome and the run's threads have been joined.
  exited_.store(true);
}

// Prepares what outlives a single connection, then enters the attempt loop. A server opens its
// adapter here, while a client opens its TAP device in PrepareTAP, once it has a leased address.
std::optional<core::Error> SessionRun::Run() {
  if (Server()) {
    auto addresses = AdapterIPv4();
    if (!addresses) return addresses.error();
    for (auto& address : *addresses) {
      // Pool addresses already present on the server's adapter are collected here; Request sends
      // them to the relay as HostIPs and the first one as IP.
      if (InEthernetPool(address)) reserved_ips_.push_back(std::move(address));
    }
    auto opened = manager_->adapter_->OpenEthernet(ctx_, server_.GUID);
    if (opened) {
      device_ = std::move(*opened);
      NewDeviceFrames();
    } else {
      const auto* coded = opened.error().As<OperationError>();
      // A disconnected adapter: the run becomes ready without it and waits for it.
      if (!coded || coded->Code != kCodeAdapterDisconnected) return opened.error();
    }
  }
  if (const auto& directory = manager_->options_.Directory) {
    auto grant = ResolveDirectory(*directory);
    if (!grant) return grant.error();
    // Must come before the move on the next line, which takes the contents out of the grant. Only
    // a server run maintains its directory entry; Execute calls the returned function at the end.
    if (Server()) close_directory_ = directory->Maintain(ctx_, *grant);
    directory_ = std::move(*grant);
    address_ = directory_->Relay.Address;
    manager_->Update(this, kEventState, [address = address_](Snapshot& s) {
      if (s.RelayAddress == address) return false;
      s.RelayAddress = address;
      return true;
    });
  }
  return AttemptLoop();
}

// Repeats Attempt until it gives a final result, the run is stopped or the recovery window closes.
// With a first backoff of 1 s and a maximum of 5 s the waits are 1, 2, 4, 5, 5 s, each cut to what
// is left of the window.
std::optional<core::Error> SessionRun::AttemptLoop() {
  const auto& timings = manager_->timings_;
  const core::Duration window = manager_->options_.RecoveryWindow > core::Duration::zero()
                                    ? manager_->options_.RecoveryWindow
                                    : timings.default_recovery;
  core::Duration backoff = timings.first_backoff;
  while (!ctx_.Err()) {
    Retry result = Attempt();
    if (!result.retry || ctx_.Err()) return result.error;
    // The window opens at the first failure of an outage and is not extended by further failures.
    // Attempt clears it at the hand-over, so the next outage gets a full window and starts again
    // at the shortest backoff.
    if (!recover_before_) {
      recover_before_ = Clock::now() + window;
      SetStatus(kStatusReconnecting);
      manager_->Log(this, kLogReconnecting);
      backoff = timings.first_backoff;
    }
    const auto left = *recover_before_ - Clock::now();
    if (left <= core::Duration::zero()) return NewError(kCodeRecoveryExpired, kMsgRecoveryExpired);
    if (auto waited = WaitReconnect(std::min(backoff, left))) return waited;
    // Checked again because the wait may have used up the rest of the window; otherwise one more
    // attempt would start with a dial deadline already past.
    if (Clock::now() >= *recover_before_) {
      return NewError(kCodeRecoveryExpired, kMsgRecoveryExpired);
    }
    backoff = std::min(2 * backoff, timings.max_backoff);
  }
  return std::nullopt;
}

core::Result<sessiondir::Access> SessionRun::ResolveDirectory(const sessiondir::Client& directory) {
  auto [ctx, cancel] = core::WithTimeout(ctx_, manager_->timings_.directory);
  core::Result<sessiondir::Access> grant =
      Server() ? directory.Create(ctx, protocol::kSessionTypeEthernet)
               : directory.Join(ctx, client_.SessionID, protocol::kSessionTypeEthernet);
  cancel();
  if (grant) return grant;
  // Only a joining client can name a session that does not exist, so only there does "not found"
  // become an invalid session. Other failures count as an unavailable directory.
  if (!Server() && grant.error().Is(sessiondir::ErrSessionNotFound())) {
    return core::Fail(Coded(kCodeInvalidSession, kMsgSessionNotFound, grant.error()));
  }
  return core::Fail(Coded(kCodeDirectoryUnavailable, kMsgDirectoryUnavailable, grant.error()));
}

core::Result<SessionRun::Opened> SessionRun::Open(const core::Context& ctx) {
  const Options& options = manager_->options_;
  net::ConnPtr stream;
  // A supplied channel opener takes the place of dialling, and address_ is then not used for the
  // connection.
  if (options.OpenChannel) {
    auto opened = options.OpenChannel(ctx);
    if (!opened) return core::Fail(opened.error());
    stream = std::move(*opened);
  } else {
    auto dialled =
        relaytransport::Dial(ctx, address_, options.TLSConfig.get(), options.Directory != nullptr);
    if (!dialled) {
      // Giving certificate failures a code makes them final: NetworkFailure does not retry them
      // even while a lease is held, whereas a plain dial error would then be retried.
      if (dialled.error().Is(net::ErrCertificateVerification()) ||
          dialled.error().As<net::CertificateVerificationError>()) {
        return core::Fail(
            Coded(kCodeCertificateVerification, kMsgCertificateVerification, dialled.error()));
      }
      return core::Fail(dialled.error());
    }
    stream = std::move(*dialled);
  }
  // The codec works on the same stream that is returned beside it, so deadlines set on the stream
  // bound the codec's reads and writes.
  return Opened{stream, protocol::NewConn(stream)};
}

// Returns the opening message together with the kind of reply that confirms it. A held lease turns
// the opening into a resume, which identifies itself by session ID and token and carries no relay
// key.
std::pair<Message, std::string_view> SessionRun::Request() const {
  Message m;
  m.P2P = directory_ && !directory_->Relay.PunchAddress.empty();
  if (HoldsLease()) {
    m.Kind = Server() ? protocol::kKindResumeA : protocol::kKindResumeB;
    m.SessionID = lease_.ID;
    m.ResumeToken = lease_.Token;
    return {std::move(m), protocol::kKindResumed};
  }
  const std::string relay_key = directory_ ? directory_->RelayKey : std::string();
  if (!Server()) {
    m.Kind = protocol::kKindJoin;
    m.SessionID = client_.SessionID;
    m.RelayKey = relay_key;
    return {std::move(m), protocol::kKindJoined};
  }
  m.Kind = protocol::kKindCreate;
  const std::string& channel = manager_->options_.ChannelID;
  // A configured channel ID wins over the directory's session ID. With neither, the ID is sent
  // empty.
  m.SessionID = !channel.empty() ? channel : directory_ ? directory_->SessionID : std::string();
  m.RelayKey = relay_key;
  m.Subnet = kPoolSubnet;
  m.PoolStart = kPoolStart;
  m.PoolEnd = kPoolEnd;
  m.HostIPs = reserved_ips_;
  if (!reserved_ips_.empty()) m.IP = reserved_ips_.front();
  return {std::move(m), protocol::kKindCreated};
}

// Makes one connection: dial, request, lease check, for a client also the TAP device and the ready
// exchange, then Live. The result tells AttemptLoop whether another try makes sense.
SessionRun::Retry SessionRun::Attempt() {
  const auto& timings = manager_->timings_;
  auto dial_deadline = Clock::now() + timings.dial;
  // Dialling must not outlast the recovery window: with a dial limit of 10 s and 3 s of window
  // left, the deadline is 3 s away.
  if (recover_before_ && *recover_before_ < dial_deadline) dial_deadline = *recover_before_;
  core::Result<Opened> opened = [&] {
    auto [ctx, cancel] = core::WithDeadline(ctx_, dial_deadline);
    auto result = Open(ctx);
    cancel();
    return result;
  }();
  if (!opened) return NetworkFailure(opened.error());
  const Opened link = std::move(*opened);

  // One deadline covers the request and the wait for its reply. AwaitControl has no limit of its
  // own and relies on this one.
  link.stream->SetDeadline(Clock::now() + timings.exchange);
  // A stop wakes a blocked read or write: the link gets a short deadline.
  core::ArmedAfterFunc hook(ctx_, [stream = link.stream, grace = timings.stop_grace] {
    stream->SetDeadline(Clock::now() + grace);
  });

  bool handed_over = false;
  bool answered = false;
  auto handshake = [&]() -> Retry {
    if (ctx_.Err()) return {};
    auto [request, expected] = Request();
    if (auto written = link.codec->Write(request); !written) return NetworkFailure(written.error());
    auto reply = AwaitControl(*link.codec, expected);
    if (!reply) return NetworkFailure(reply.error());
    // From here on the relay has confirmed the request, so a later failure may leave a lease that
    // has to be given back below.
    answered = true;
    if (auto accepted = AcceptLease(*reply); !accepted) return {false, accepted.error()};
    if (ctx_.Err()) return {};
    bool online = true;
    if (!Server()) {
      if (auto prepared = PrepareTAP(link.stream->RemoteAddr()); !prepared) {
        return {false, prepared.error()};
      }
      if (ctx_.Err()) return {};
      // Opening and configuring the device can take up much of the first deadline, so the ready
      // exchange gets a fresh one.
      link.stream->SetDeadline(Clock::now() + timings.exchange);
      Message ready;
      ready.Kind = protocol::kKindReady;
      ready.MAC = device_ ? FormatMAC(device_->MAC()) : std::string();
      if (auto written = link.codec->Write(ready); !written) return NetworkFailure(written.error());
      auto ack = AwaitControl(*link.codec, protocol::kKindReadyAck);
      if (!ack) return NetworkFailure(ack.error());
      if (ack->Code == relay::kCodeAOnline) {
        online = true;
      } else if (ack->Code == relay::kCodeAOffline) {
        // An offline A side is no failure: the link is kept and Live starts with online set to
        // false. Any other code in the acknowledgement ends the run.
        online = false;
      } else {
        return {false, NewError(kCodeProtocolError, kMsgReadyUnconfirmed)};
      }
    }
    // Hand-over to the forwarding loop.
    hook.Disarm();
    // The exchange limit must be lifted here, or it would cut off the forwarding loop after a
    // short time.
    link.stream->SetDeadline(std::nullopt);
    recover_before_.reset();
    // A server whose adapter was disconnected starts waiting for it only once the session is up,
    // and not again on a reconnect while that recovery is still going on.
    if (Server() && !device_ && !Recovering()) RecoverServerDevice();
    handed_over = true;
    return Live(link, online);
  };

  Retry result = handshake();
  if (!handed_over) {
    hook.Disarm();
    // The lease is given back over the open link only if the relay answered and the run is ending.
    // After a retryable failure it is kept, because the next attempt needs it to resume.
    if (answered && HoldsLease() && (ctx_.Err() || (result.error && !result.retry))) {
      ReleaseDirect(link);
    }
  }
  (void)relaytransport::Close(link.stream);
  return result;
}

// Waits for one kind of message, answering pings and skipping pongs on the way so that keep-alive
// traffic does not disturb the handshake. Errors and stop notices go through RemoteFailure; any
// other kind is a protocol error.
core::Result<Message> SessionRun::AwaitControl(protocol::Conn& codec, std::string_view kind) {
  while (true) {
    auto message = codec.Read();
    if (!message) return message;
    if (message->Kind == kind) return message;
    if (message->Kind == protocol::kKindPing) {
      Message pong;
      pong.Kind = protocol::kKindPong;
      if (auto written = codec.Write(pong); !written) return core::Fail(written.error());
      continue;
    }
    if (message->Kind == protocol::kKindPong) continue;
    if (message->Kind == protocol::kKindError || message->Kind == protocol::kKindStopped) {
      return core::Fail(RemoteFailure(*message));
    }
    return core::Fail(NewError(kCodeProtocolError, kMsgUnexpectedControl));
  }
}

core::Status SessionRun::AcceptLease(const Message& reply) {
  if (reply.SessionID.empty() || reply.ResumeToken.empty()) {
    return core::Fail(NewError(kCodeProtocolError, kMsgInvalidConfirmation));
  }
  // The confirmed ID must match the one already known, first of all that of a lease being resumed.
  // Only a server that knows no ID accepts whatever the relay assigned.
  std::string expected = lease_.ID;
  if (expected.empty() && directory_) expected = directory_->SessionID;
  if (expected.empty()) expected = manager_->options_.ChannelID;
  if (expected.empty() && !Server()) expected = client_.SessionID;
  if (!expected.empty() && reply.SessionID != expected) {
    return core::Fail(NewError(kCodeProtocolError, kMsgSessionMismatch));
  }
  // Stored before the address checks, so that if one of them fails Attempt still has the ID and
  // token to release the lease with. The old address is cleared so that it cannot survive a
  // rejected reply.
  lease_.ID = reply.SessionID;
  lease_.Token = reply.ResumeToken;
  lease_.IP.reset();
  if (Server()) return core::Ok();

  auto address = ParseIPv4Prefix(reply.IP + "/32");
  if (!address) return core::Fail(NewError(kCodeInvalidLeaseAddress, kMsgInvalidLeaseAddress));
  if (const auto& virtual_ip = manager_->options_.VirtualIP) {
    // With a fixed virtual address the relay must confirm exactly that address and prefix length;
    // the pool limits are not applied.
    if (address->Addr != virtual_ip->Addr || reply.Prefix != virtual_ip->Bits) {
      return core::Fail(NewError(kCodeLeasePoolMismatch, kMsgLeaseNotAssigned));
    }
    lease_.IP = *virtual_ip;
    return core::Ok();
  }
  if (!InEthernetPool(reply.IP) || reply.Prefix != kPoolPrefix) {
    return core::Fail(NewError(kCodeLeasePoolMismatch,
                               fmt::format(fmt::runtime(kFmtLeaseOutsidePool), reply.IP,
                                           reply.Prefix, kPoolStart, kPoolEnd, kPoolPrefix)));
  }
  // The address was parsed as a /32. Widening it to the pool's prefix gives the device the whole
  // subnet and lets PrefixContains test against all of it.
  address->Bits = kPoolPrefix;
  lease_.IP = *address;
  return core::Ok();
}

// Brings the client's device to the leased address. lease_.IP must be set, which holds after
// AcceptLease has succeeded for a client.
core::Status SessionRun::PrepareTAP(const net::Addr& relay) {
  const IPv4Prefix& leased = *lease_.IP;
  // After a reconnect with the same address the device is left as it is. A different address ends
  // the run instead of reconfiguring a device in use.
  if (configured_ && *configured_ == leased) return core::Ok();
  if (configured_) return core::Fail(NewError(kCodeLeaseChanged, kMsgLeaseChanged));
  if (!manager_->options_.VirtualIP) {
    if (auto relay_ip = TCPPeerIPv4(relay); relay_ip && PrefixContains(leased, *relay_ip)) {
      return core::Fail(NewError(kCodeRouteConflict, kMsgRouteConflict));
    }
  }
  SetStatus(kStatusConfiguring);
  if (!device_) {
    auto opened = manager_->adapter_->OpenTAP(ctx_);
    if (!opened) return core::Fail(opened.error());
    device_ = std::move(*opened);
  }
  if (auto set = device_->Configure(ctx_, leased); !set) return set;
  // Recorded only after Configure succeeded, since the check at the top takes this value as proof
  // that the device is set up.
  configured_ = leased;
  NewDeviceFrames();
  return core::Ok();
}

// Decides between retrying and giving up. Uncoded errors are retried only while a lease is held,
// so a failed first connection is final. Coded errors are final, except an unavailable directory
// during a held lease.
SessionRun::Retry SessionRun::NetworkFailure(const core::Error& error) {
  if (const auto* coded = error.As<OperationError>()) {
    if (coded->Code == kCodeSessionDirectoryUnavailable && HoldsLease()) return {true, error};
    if (coded->Code == kCodeSessionEnded || coded->Code == kCodeInvalidSession ||
        coded->Code == kCodeInvalidResume || coded->Code == kCodeRelayStopping) {
      // These codes mean the relay no longer keeps the session, so the lease is forgotten and
      // there is nothing left to resume or release.
      lease_ = Lease{};
    }
    return {false, error};
  }
  if (HoldsLease()) return {true, error};
  const bool plain = address_.starts_with(relaytransport::kPlainPrefix);
  return {false, Coded(kCodeRelayUnavailable,
                       plain ? kMsgRelayUnavailableTCP : kMsgRelayUnavailable, error)};
}

core::Result<std::vector<std::string>> SessionRun::AdapterIPv4() {
  auto interfaces = manager_->adapter_->Interfaces(ctx_);
  if (!interfaces) return core::Fail(interfaces.error());
  std::vector<std::string> addresses;
  for (const Interface& candidate : *interfaces) {
    // Only the first interface with the chosen GUID is read. If none matches the list is empty,
    // not an error, and entries that do not parse are skipped.
    if (!SameGUID(candidate.GUID, server_.GUID)) continue;
    for (const auto& entry : candidate.IPv4) {
      if (auto parsed = ParseIPv4Prefix(entry)) addresses.push_back(Dotted(*parsed));
    }
    break;
  }
  return addresses;
}

core::Status SessionRun::CloseDevice(const std::shared_ptr<Device>& device,
                                     std::unique_ptr<DeviceFrames> frames) {
  // A missing device counts as closed. The frames are waited for after the close, even if it
  // failed, and the close result is what the caller gets.
  core::Status closed = device ? device->Close() : core::Ok();
  if (frames) frames->Wait();
  return closed;
}

void SessionRun::NewDeviceFrames() {
  // Does nothing without a device or when frames exist already, so callers need not check either.
  if (device_ && !frames_) frames_ = std::make_unique<DeviceFrames>(device_);
}

void SessionRun::InstallDevice(std::shared_ptr<Device> device) {
  // Only a run under recovery is handed a device, and such a run has neither device nor frames.
  restored_device_ = {};
  device_ = std::move(device);
  NewDeviceFrames();
}

void SessionRun::SetStatus(std::string_view status) {
  manager_->Update(this, kEventState, [status](Snapshot& s) {
    // Returning false tells the manager that the snapshot did not change.
    if (s.Status == status) return false;
    s.Status = std::string(status);
    return true;
  });
}

// Publishes the state of an established link. An offline peer outranks a missing device: the
// status is reconnecting even if there is no adapter, and waiting for the adapter shows only while
// online.
void SessionRun::Confirm(bool online) {
  const std::string name = device_ ? device_->Name() : std::string();
  const bool has_device = device_ != nullptr;
  manager_->Update(this, kEventState, [&](Snapshot& s) {
    s.DeviceName = name;
    if (Server()) {
      s.SessionID = lease_.ID;
    } else if (lease_.IP) {
      s.AssignedIP = Dotted(*lease_.IP);
      s.Prefix = lease_.IP->Bits;
    }
    s.Status = std::string(!online      ? kStatusReconnecting
                           : has_device ? kStatusConnected
                                        : kStatusWaitingAdapter);
    return true;
  });
}

void SessionRun::UpdateMembers(const std::vector<protocol::Member>& members) {
  // The traffic records must be updated first, because PublishMembers builds the published list
  // from them.
  member_traffic_.Update(members);
  PublishMembers(members);
}

void SessionRun::PublishMembers(const std::vector<protocol::Member>& members) {
  manager_->Update(this, kEventMembers, [list = member_traffic_.Publish(members)](Snapshot& s) {
    s.Members = list;
    return true;
  });
}

// Runs on its own thread until ctx_ is done. On each tick it publishes the counters if they
// changed and then considers the log line for dropped frames.
void SessionRun::RefreshStatistics() {
  core::Ticker ticker(manager_->timings_.statistics);
  bool running = true;
  // The dropped-frames line: at most one per drop_log, only when something was dropped since the
  // last one, with what each place dropped meanwhile and the process total.
  core::DropCounts logged = core::Drops();
  auto next_log = Clock::now();
  auto log_drops = [&](const core::DropCounts& drops) {
    // When the line is held back, logged stays as it was, so nothing is lost: with 10 logged, 14
    // seen too early and 17 at the next permitted tick, the line reports 7.
    if (drops == logged || Clock::now() < next_log) return;
    next_log = Clock::now() + manager_->timings_.drop_log;
    core::Json grew = core::Json::object();
    for (size_t i = 0; i < core::kDropPoints; ++i) {
      if (drops.at[i] == logged.at[i]) continue;
      grew[std::string(core::DropPointName(static_cast<core::DropPoint>(i)))] =
          drops.at[i] - logged.at[i];
    }
    core::LogWarn("以太网帧被丢弃",
                  {{"mode", mode_}, {"dropped", std::move(grew)}, {"total", drops.Total()}});
    logged = drops;
  };
  while (running) {
    core::Select()
        .Ticker(ticker,
                [&] {
                  const Statistics now = counters_.Load();
                  const core::DropCounts drops = core::Drops();
                  manager_->Update(this, kEventStatistics, [&](Snapshot& s) {
                    if (s.Stats == now && s.Drops == drops) return false;
                    s.Stats = now;
                    s.Drops = drops;
                    return true;
                  });
                  log_drops(drops);
                })
        .Done(ctx_, [&] { running = false; })
        .Run();
  }
  ticker.Stop();
}

}  // namespace movra::endpoint
