// The session run: its task, the sharing side's preparation, the directory step, the connection
// loop and one connection attempt up to the hand-over to a bridge.

#include "j2534/session/run.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/select.h"
#include "core/timer.h"
#include "net/tls_config.h"
#include "relay/codes.h"
#include "relaytransport/transport.h"

namespace movra::session {

namespace {

using Clock = std::chrono::steady_clock;
using protocol::Message;

// Runs its function when the scope ends.
class Deferred {
 public:
  Deferred() = default;
  ~Deferred() { Run(); }
  // A copy would run the same function a second time.
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  void Set(std::function<void()> f) { f_ = std::move(f); }
  void Run() {
    // The function is taken out before it is called, so it runs at most once, even when Run is
    // called by hand before the destructor. With nothing set, this does nothing.
    if (auto f = std::exchange(f_, nullptr)) f();
  }

 private:
  std::function<void()> f_;
};

}  // namespace

SessionRun::SessionRun(Manager* manager, std::string_view mode, std::string address,
                       ServerInput server, std::string session_id, uint64_t id)
    : manager_(manager),
      id_(id),
      mode_(mode),
      sharing_(mode == kModeServer),
      server_(std::move(server)),
      address_(std::move(address)),
      session_id_(std::move(session_id)) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

void SessionRun::Execute() {
  const core::Status result = Run();
  // Finish gets the result first; the cancel after it ends the context also for a run that
  // finished by itself.
  manager_->Finish(this, result);
  cancel_();
  // Must stay last: after this store the task touches no member, so whoever sees Exited and joins
  // waits only for the thread to return.
  exited_.store(true);
}

void SessionRun::PublishTraffic() {
  const uint64_t rx = RxBytes(), tx = TxBytes();
  // Unchanged totals leave the snapshot alone, so an idle link causes no updates.
  if (rx == published_rx_ && tx == published_tx_) return;
  published_rx_ = rx;
  published_tx_ = tx;
  Update([rx, tx](Snapshot& s) {
    s.RxBytes = rx;
    s.TxBytes = tx;
    return true;
  });
}

core::Status SessionRun::Control(RelayLink& link, std::optional<core::TimePoint> last_ping,
                                 const Message& message) {
  if (message.Kind == protocol::kKindPing) {
    Message pong;
    pong.Kind = std::string(protocol::kKindPong);
    return link.Write(pong);
  }
  if (message.Kind == protocol::kKindPong) {
    // Without a ping sent on this connection there is no start time, and the pong is dropped.
    if (last_ping) {
      const uint32_t ms = ElapsedMS(Clock::now() - *last_ping);
      Update([ms](Snapshot& s) {
        s.RelayMS = ms;
        return true;
      });
    }
    return core::Ok();
  }
  // The error is terminal, so once a bridge returns it, ConnectionLoop gives up instead of
  // reconnecting.
  if (message.Kind == protocol::kKindError || message.Kind == protocol::kKindStopped) {
    return core::Fail(RelayError(message));
  }
  return core::Ok();
}

// Does the steps that happen once for a run, then stays in the connection loop. The driver, the
// device and the directory grant are therefore kept over all reconnects.
core::Status SessionRun::Run() {
  const Options& options = manager_->options_;
  // Declared first so they run last, in reverse: the directory session goes, then the device.
  Deferred release_device;
  Deferred stop_directory;
  if (sharing_) {
    if (auto chosen = ChooseDriver(); !chosen) return chosen;
    auto reserved = options.AcquireDevice();
    if (!reserved) return core::Fail(reserved.error());
    // From here on each return path releases the device, a failed directory step included.
    release_device.Set(std::move(*reserved));
  }
  if (const auto& directory = options.Directory) {
    auto grant = ResolveDirectory(*directory);
    if (!grant) return core::Fail(grant.error());
    // Has to come before the next line, which moves the grant away. Only the sharing side
    // maintains the session, as it is the one that created it.
    if (sharing_) stop_directory.Set(directory->Maintain(ctx_, *grant));
    directory_ = std::move(*grant);
    // The grant's relay address and session ID replace the ones given at the start, before the
    // first handshake uses them.
    address_ = directory_->Relay.Address;
    session_id_ = directory_->SessionID;
    Update([address = address_](Snapshot& s) {
      s.RelayAddress = address;
      return true;
    });
  }
  return ConnectionLoop();
}

core::Status SessionRun::ChooseDriver() {
  const Options& options = manager_->options_;
  auto drivers = options.Drivers();
  if (!drivers) return core::Fail(drivers.error());
  // Points into the list above, so the driver is copied into driver_ before the list goes.
  const winbackend::Driver* chosen = nullptr;
  for (const auto& driver : *drivers) {
    if (driver.MatchesID(server_.DriverID)) {
      chosen = &driver;
      break;
    }
  }
  // The first driver with the ID decides. If it has another API or no path the run fails, and
  // later entries are not tried.
  if (chosen == nullptr || chosen->API != winbackend::kAPI0404 || chosen->Path.empty()) {
    return core::Fail(Terminal(kErrDriverMissing));
  }
  driver_ = *chosen;
  auto profile = options.ReadRegistryProfile(driver_);
  if (!profile) {
    return core::Fail(
        Terminal(FillValue(kErrReadRegistryFormat, profile.error().Text()), profile.error()));
  }
  // A null profile is no error: there is nothing to validate and registry_profile_ stays null.
  if (*profile) {
    if (auto valid = (*profile)->Validate(); !valid) {
      return core::Fail(
          Terminal(FillValue(kErrInvalidRegistryFormat, valid.error().Text()), valid.error()));
    }
  }
  registry_profile_ = std::move(*profile);
  return core::Ok();
}

// Alternates between connecting and serving until the run is cancelled, a terminal error comes or
// the recovery window closes. An empty token_ means that no handshake has succeeded yet: such a
// failure ends the run, since there is no session to resume.
core::Status SessionRun::ConnectionLoop() {
  const Timings& timings = manager_->timings_;
  // Zero or a negative option selects the default window.
  const core::Duration window = manager_->options_.RecoveryWindow > core::Duration::zero()
                                    ? manager_->options_.RecoveryWindow
                                    : timings.default_recovery;
  core::Duration backoff = timings.first_backoff;
  std::optional<core::TimePoint> recover_before;
  while (!ctx_.Err()) {
    if (recover_before && Clock::now() >= *recover_before) {
      return core::Fail(Terminal(kErrReconnectTimeout));
    }
    core::Status result = core::Ok();
    if (auto link = Connect(recover_before)) {
      result = Serve(**link);
      // A connection that was made and served, however briefly, starts both the backoff and the
      // recovery window afresh.
      backoff = timings.first_backoff;
      recover_before.reset();
    } else {
      result = core::Fail(link.error());
    }
    // Checked before the result, so an error caused by stopping the run is not reported and the
    // run ends with Ok.
    if (ctx_.Err()) break;
    if (!result && IsTerminal(result.error())) return result;
    if (token_.empty()) {
      return core::Fail(result ? Terminal(kErrRelayUnreachable)
                               : Terminal(kErrRelayUnreachable, result.error()));
    }
    // Set at the first loss and kept over the failed attempts that follow, so retrying does not
    // extend the window.
    if (!recover_before) recover_before = Clock::now() + window;
    Update([](Snapshot& s) {
      s.Status = std::string(kStatusReconnecting);
      s.DriverReady = false;
      s.DeviceOpened = false;
      s.Occupied = false;
      s.Direct = false;
      s.LastError = std::string(kMsgReconnecting);
      return true;
    });
    // The wait never goes past the window: with a backoff of 4 s and 1 s left it lasts 1 s, and
    // the check at the top of the loop then reports the timeout.
    const core::Duration left = std::max(core::Duration::zero(), *recover_before - Clock::now());
    bool stopped = false;
    core::Select().After(std::min(backoff, left)).Done(ctx_, [&] { stopped = true; }).Run();
    if (stopped) break;
    // Doubles up to the limit: starting at 1 s with a limit of 5 s, the waits would be 1, 2, 4, 5
    // and 5 s.
    backoff = std::min(2 * backoff, timings.max_backoff);
  }
  return core::Ok();
}

core::Result<sessiondir::Access> SessionRun::ResolveDirectory(const sessiondir::Client& directory) {
  auto [ctx, cancel] = core::WithTimeout(ctx_, manager_->timings_.directory);
  core::Result<sessiondir::Access> grant =
      sharing_ ? directory.Create(ctx, protocol::kSessionTypeJ2534)
               : directory.Join(ctx, session_id_, protocol::kSessionTypeJ2534);
  cancel();
  if (grant) return grant;
  // Only the joining side names an existing session, so only there does "not found" get its own
  // text. Both errors are terminal: the directory step is not repeated.
  if (!sharing_ && grant.error().Is(sessiondir::ErrSessionNotFound())) {
    return core::Fail(Terminal(kErrSessionNotFound, grant.error()));
  }
  return core::Fail(Terminal(kErrDirectoryFailed, grant.error()));
}

core::Result<net::ConnPtr> SessionRun::OpenStream(const core::Context& ctx) {
  const Options& options = manager_->options_;
  // A channel opener in the options replaces dialling altogether, and its errors are passed on as
  // they are.
  if (options.OpenChannel) return options.OpenChannel(ctx);
  auto dialled =
      relaytransport::Dial(ctx, address_, options.TLSConfig.get(), options.Directory != nullptr);
  // A certificate failure is made terminal, whether it comes as the general error or as the
  // detailed type. Other dial errors stay plain, so the loop may retry them once there is a token.
  if (!dialled && (dialled.error().Is(net::ErrCertificateVerification()) ||
                   dialled.error().As<net::CertificateVerificationError>())) {
    return core::Fail(Terminal(kErrTLSVerification, dialled.error()));
  }
  return dialled;
}

std::pair<Message, std::string_view> SessionRun::InitialMessage() const {
  Message m;
  m.SessionType = std::string(protocol::kSessionTypeJ2534);
  m.SessionID = session_id_;
  // Offered only when the directory's relay entry names a punch address; without a directory it is
  // false.
  m.P2P = directory_ && !directory_->Relay.PunchAddress.empty();
  // The token tells a resume from a first handshake. A resume proves itself with the token, so the
  // relay key and registry profile are sent only the first time.
  if (!token_.empty()) {
    m.Kind = std::string(sharing_ ? protocol::kKindResumeA : protocol::kKindResumeB);
    m.ResumeToken = token_;
    m.J2534HostOwned = sharing_;
    return {std::move(m), protocol::kKindResumed};
  }
  m.RelayKey = directory_ ? directory_->RelayKey : std::string();
  if (!sharing_) {
    m.Kind = std::string(protocol::kKindJoin);
    return {std::move(m), protocol::kKindJoined};
  }
  m.Kind = std::string(protocol::kKindCreate);
  m.J2534HostOwned = true;
  m.J2534Registry = registry_profile_;
  return {std::move(m), protocol::kKindCreated};
}

// Changes no member until all checks have passed, so a refused reply leaves the old session ID and
// token in place for the next resume.
core::Status SessionRun::CheckReply(const Message& reply, std::string_view expected) {
  const bool error = reply.Kind == protocol::kKindError;
  if (error || reply.Kind == protocol::kKindStopped) {
    if (error && reply.Code == relay::kCodeTLSRequired &&
        address_.starts_with(relaytransport::kPlainPrefix)) {
      return core::Fail(Terminal(kErrPlainTCPUnsupported));
    }
    if (error && sharing_ && reply.Code == relay::kCodeInvalidMessage) {
      return core::Fail(Terminal(kErrProtocolMismatch));
    }
    // While resuming, this code gives a plain error and the loop tries again. On a first handshake
    // it falls through to RelayError, which makes it terminal.
    if (error && reply.Code == relay::kCodeDirectoryUnavailable && !token_.empty()) {
      return core::Fail(std::string(kErrDirectoryUnavailable));
    }
    return core::Fail(RelayError(reply));
  }
  // With no session ID known yet, the one in the reply is accepted; later replies must repeat it.
  if (reply.Kind != expected || reply.SessionID.empty() || reply.ResumeToken.empty() ||
      reply.SessionType != protocol::kSessionTypeJ2534 ||
      (!session_id_.empty() && reply.SessionID != session_id_)) {
    return core::Fail(Terminal(kErrInvalidConfirmation));
  }
  if (sharing_) {
    if (!reply.J2534HostOwned) return core::Fail(Terminal(kErrProtocolMismatch));
  } else {
    if (reply.J2534Registry && !reply.J2534Registry->Validate()) {
      return core::Fail(Terminal(kErrInvalidRemoteRegistry));
    }
    registry_profile_ = reply.J2534Registry;
  }
  session_id_ = reply.SessionID;
  token_ = reply.ResumeToken;
  return core::Ok();
}

// Makes one attempt: the sharing side starts a new host first, then the stream is opened and one
// message is exchanged. Either everything ends up in the returned link or it is closed again here.
core::Result<std::unique_ptr<RelayLink>> SessionRun::Connect(
    std::optional<core::TimePoint> recover_before) {
  const Options& options = manager_->options_;
  const Timings& timings = manager_->timings_;
  std::shared_ptr<HostProcess> host;
  if (sharing_) {
    HostOptions host_options{options.HostExecutable, options.HostExecutableX86, options.Launcher,
                             timings.host};
    auto started =
        StartHost(ctx_, registry_profile_ && registry_profile_->IsDiCE(), host_options, driver_);
    // Terminal, so a host that does not start ends the run, even in the middle of a recovery.
    if (!started) return core::Fail(Terminal(started.error().Text(), started.error()));
    host = std::move(*started);
    Update([name = driver_.Name](Snapshot& s) {
      s.DriverName = name;
      s.DriverReady = true;
      return true;
    });
  }
  Deferred close_host;
  // Captures the variable by reference, so it sees whether the host is still here or was handed to
  // the link.
  close_host.Set([&host] {
    if (host) host->Close();
  });

  auto deadline = Clock::now() + timings.handshake;
  // The handshake may not outlast the recovery window: with 10 s allowed but 3 s left, it gets 3
  // s.
  if (recover_before && *recover_before < deadline) deadline = *recover_before;
  auto [hctx, release] = core::WithDeadline(ctx_, deadline);
  Deferred release_ctx;
  release_ctx.Set(release);

  auto opened = OpenStream(hctx);
  if (!opened) return core::Fail(opened.error());
  const net::ConnPtr raw = std::move(*opened);
  raw->SetDeadline(deadline);
  // The deadline alone would not notice a cancelled run. This sets it to now, which ends a read or
  // write that is blocked.
  core::ArmedAfterFunc watch(hctx, [raw] { raw->SetDeadline(Clock::now()); });
  const protocol::ConnPtr wire = protocol::NewConn(raw);

  core::Status handshake = [&]() -> core::Status {
    auto [request, expected] = InitialMessage();
    if (auto written = wire->Write(request); !written) return written;
    auto reply = wire->Read();
    if (!reply) return core::Fail(reply.error());
    return CheckReply(*reply, expected);
  }();
  // Comes before the deadline is cleared below and before hctx is released on return; a watch
  // still armed would then expire the stream of a live link.
  watch.Disarm();
  if (!handshake) {
    (void)relaytransport::Close(raw);
    return core::Fail(handshake.error());
  }
  raw->SetDeadline(std::nullopt);
  // Leaves host null, so close_host has nothing to close and the link alone decides when the host
  // ends.
  auto link = std::make_unique<RelayLink>(raw, wire, sharing_, std::exchange(host, nullptr),
                                          timings.link_read, timings.link_write, timings.end_wait);
  return link;
}

core::Status SessionRun::Serve(RelayLink& link) {
  const Bridges& bridges = manager_->bridges_;
  const ServeFunc& bridge = sharing_ ? bridges.Host : bridges.Pipes;
  core::Ticker traffic(manager_->timings_.traffic);
  core::Status result = bridge(*this, link, traffic);
  // Catches the bytes counted since the last tick.
  PublishTraffic();
  traffic.Stop();
  // Joins the reader and closes the host, so the next attempt starts without them.
  link.Close();
  return result;
}

}  // namespace movra::session
