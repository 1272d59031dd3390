// The local share: start (check, prepare, publish), the republish after a reconnection, the
// watch of its Ethernet session, the stop that lets served sessions end, and the release of its
// switchboard and Ethernet session.
#include <algorithm>
#include <cctype>
#include <thread>
#include <vector>

#include "core/select.h"
#include "endpoint/manager.h"
#include "j2534/winbackend/profile_apply.h"
#include "netadapter/netadapter.h"
#include "relay/server.h"
#include "workspace/control_client.h"
#include "workspace/local_share.h"
#include "workspace/page.h"
#include "workspace/path.h"
#include "workspace/rpc_error.h"
#include "workspace/workspace.h"

namespace movra::workspace {

namespace {

// Takes one share at a time through its life: StartShare validates the request, PrepareShare
// builds a LocalShare from it without calling the control server, PublishShare announces it, and a
// WatchShare task then polls its Ethernet session. Start, restore and stop each hold shareMu_ for
// their whole run. The service mutex (MuLock) is taken only for short steps on fields such as
// share_ and paths_, and in the order shareMu_ first, then the service mutex. StartShare,
// RestoreShare and StopShare also run under a context that ends with shareCtx_. ClearShare is the
// only place here that drops share_.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed because a plain char above 0x7F may be negative, and passing a
           // negative value other than EOF to tolower is undefined.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Runs a release (or cancel) function when the scope ends.
class ScopedRelease {
 public:
  // The function must not be empty: the destructor calls it unconditionally, and an exception
  // thrown there would end the program. Copying is deleted so that each guard runs its function
  // once.
  explicit ScopedRelease(std::function<void()> f) : f_(std::move(f)) {}
  ~ScopedRelease() { f_(); }
  ScopedRelease(const ScopedRelease&) = delete;
  ScopedRelease& operator=(const ScopedRelease&) = delete;

 private:
  std::function<void()> f_;
};

// The vendor profile of a driver on this machine's registry.
core::Result<j2534::RegistryProfilePtr> ReadMachineRegistryProfile(const winbackend::Driver& d) {
  // Three outcomes stay apart: a failed read is an error, a driver without a profile gives success
  // with a null pointer, and a found profile moves into shared constant storage. PrepareShare
  // relies on the null to skip validation.
  auto read = winbackend::ReadRegistryProfile(winbackend::DefaultMachine(), d);
  if (!read) return core::Fail(read.error());
  if (!*read) return j2534::RegistryProfilePtr();
  return std::make_shared<const j2534::RegistryProfile>(std::move(**read));
}

}  // namespace

// Ends the state callback first, then the Ethernet session, then the switchboard that its channel
// is opened on. Either part may be null, as in a share with only a J2534 device. Results are
// dropped, so a shutdown that runs into its limit does not keep the switchboard open. Callers must
// not hold the service mutex: a running callback may be waiting for it in ShareTrayActivity while
// this waits for the gate.
void LocalShare::Close(std::chrono::milliseconds network_limit) {
  {
    // The event sink calls on_state under this same mutex. Taking it waits out a call in progress,
    // and later events find the callback empty, so the service pointer captured in it is not used
    // after this block.
    std::lock_guard lock(gate->mu);
    gate->on_state = nullptr;
  }
  if (network) {
    network->SetEventSink(nullptr);
    // Derived from Background so that the shutdown gets its full limit even when the operation
    // that led here was cancelled or ran out of time.
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), network_limit);
    (void)network->Shutdown(ctx);
    cancel();
  }
  if (switchboard) (void)switchboard->Close();
}

// Gives a context that ends with the caller's ctx or with shareCtx_, whichever comes first. The
// caller has to run the returned function, here through ScopedRelease, which unhooks the context
// from shareCtx_ and then cancels it.
std::pair<core::Context, std::function<void()>> WorkspaceService::ShareOperation(
    const core::Context& ctx) {
  auto [bound, cancel] = core::WithCancel(ctx);
  core::StopFunc stop = core::AfterFunc(shareCtx_, cancel);
  // The hook runs on the executor; an ended share context must already show in the result.
  if (shareCtx_.Err()) cancel();
  return {bound, [stop, cancel] {
            stop();
            cancel();
          }};
}

// Polls check until it returns true, fails, or ctx ends. The check runs before the context test,
// so it runs at least once, and a condition already met succeeds even under an expired ctx. An
// ended context is reported as ConnectionTimeout, also when it was cancelled.
core::Status WorkspaceService::WaitShare(const core::Context& ctx,
                                         const std::function<core::Result<bool>()>& check) {
  for (;;) {
    auto done = check();
    if (!done) return core::Fail(done.error());
    if (*done) return core::Ok();
    if (auto err = ctx.Err()) return core::Fail(core::Error::Wrap("ConnectionTimeout", *err));
    // Wakes early when ctx ends; the next turn then runs check one last time before it reports the
    // timeout.
    core::Select().After(options_.share.timings.wait_poll, [] {}).Done(ctx, [] {}).Run();
  }
}

// Takes the service mutex itself, so callers must have let go of it.
void WorkspaceService::ShareTrayActivity() {
  MuLock lock(*this);
  WakeTrayListenersLocked();
}

// Keeps the new config as lastShare_ only after a successful publish, so a failed start leaves the
// earlier one in place. share_ is set before the publish because PublishShare stores the server's
// answer only while share_ is the share it was given.
core::Status WorkspaceService::StartShare(const core::Context& ctx, ShareConfig config) {
  auto [op, release] = ShareOperation(ctx);
  ScopedRelease released(release);
  std::lock_guard share_lock(shareMu_);
  // Tested after taking shareMu_, since the wait for another share operation can outlast the
  // context.
  if (auto err = op.Err()) return core::Fail(*err);
  {
    // The short lock is enough: shareMu_ keeps another start from setting share_ between this test
    // and the assignment further down.
    MuLock lock(*this);
    if (share_) return core::Fail(std::string(kShareAlreadyEnabled));
    if (!rpc_) return core::Fail(std::string(kControlDisconnected));
  }
  auto accepted = CheckShareRequest(std::move(config));
  if (!accepted) return core::Fail(accepted.error());

  // One limit for the rest of the start, the publish included.
  auto [start_ctx, cancel_start] = core::WithTimeout(op, options_.share.timings.start);
  ScopedRelease started(cancel_start);
  auto prepared = PrepareShare(start_ctx, *accepted, [this](std::string_view stage) {
    Notify(kEventShareNpcapProgress, stage);
  });
  // share_ is still unset here, and PrepareShare has closed any session it started, so there is no
  // share to clear.
  if (!prepared) {
    ShareTrayActivity();
    return core::Fail(prepared.error());
  }
  std::shared_ptr<LocalShare> share = std::move(*prepared);
  {
    MuLock lock(*this);
    share_ = share;
  }
  if (auto published = PublishShare(start_ctx, share); !published) {
    // A publish can fail on this side after the server has acted on it, for example by timeout, so
    // the share is withdrawn there too. The limit is a new one from shareCtx_ because start_ctx
    // may be what ran out.
    auto [disable_ctx, cancel_disable] =
        core::WithTimeout(shareCtx_, options_.share.timings.disable_after_failure);
    DisableShareAtServer(disable_ctx);
    cancel_disable();
    // With shareCtx_ ended, share_ stays set. StopShareWith can then still clear it when fast is
    // true; otherwise it returns early.
    if (!shareCtx_.Err()) ClearShare(share);
    return published;
  }
  {
    MuLock lock(*this);
    lastShare_ = share->config;
    // The password is taken out of the kept config before the state is saved and goes separately
    // to RememberSharePreferenceLocked.
    lastShare_.password.clear();
    RememberSharePreferenceLocked(share->config.password);
    SaveStateLocked();
  }
  Go([this, share] { WatchShare(share); });
  (void)probeWake_.TrySend(std::monostate{});
  return core::Ok();
}

// Fills the share and its EnableShare request side by side. The J2534 and the Ethernet part are
// each skipped when their id is empty, and otherwise publish the ids and names found on this
// machine. The request stays in the share so that RestoreShare can send the same one again.
core::Result<std::shared_ptr<LocalShare>> WorkspaceService::PrepareShare(
    const core::Context& ctx, const ShareConfig& accepted,
    const std::function<void(std::string_view)>& progress) {
  const ShareOptions& o = options_.share;
  auto share = std::make_shared<LocalShare>();
  share->config = accepted;
  pb::ShareConfig& control = *share->request.mutable_config();
  share->request.set_password(accepted.password);
  share->request.set_manual_accept(accepted.manualAccept);
  share->request.set_max_connections(accepted.maxConnections);

  if (!accepted.j2534DeviceId.empty()) {
    if (!o.list_drivers) return core::Fail(std::string(kDeviceUnavailable));
    auto drivers = o.list_drivers();
    if (!drivers) return core::Fail(drivers.error());
    // Points into drivers, so the list must stay unchanged while found is in use.
    const winbackend::Driver* found = nullptr;
    for (const auto& d : *drivers) {
      if (d.ID == accepted.j2534DeviceId || std::find(d.AliasIDs.begin(), d.AliasIDs.end(),
                                                      accepted.j2534DeviceId) != d.AliasIDs.end()) {
        found = &d;
        break;
      }
    }
    if (found == nullptr) return core::Fail(std::string(kDeviceUnavailable));
    auto profile = o.read_registry_profile ? o.read_registry_profile(*found)
                                           : ReadMachineRegistryProfile(*found);
    if (!profile) return core::Fail(profile.error());
    // No profile is acceptable, but one that exists must pass validation before the share can go
    // on.
    if (*profile) {
      if (auto valid = j2534::Validate(profile->get()); !valid) return core::Fail(valid.error());
    }
    if (found->Architecture == "x86") {
      // Staged during preparation, so a failure ends the start before the server hears of the
      // share. Other architectures skip this step.
      if (!o.prepare_j2534_host_x86) {
        return core::Fail(std::string("the 32-bit J2534 host is not part of this build"));
      }
      auto staged = o.prepare_j2534_host_x86();
      if (!staged) return core::Fail(staged.error());
    }
    // Replaces a matched alias by the driver's own id in both config and request. If driver "a"
    // has the alias "b" and "b" was asked for, both carry "a".
    share->config.j2534DeviceId = found->ID;
    control.set_j2534_device_id(found->ID);
    control.set_j2534_device_name(found->Name);
  }

  if (!accepted.networkAdapterId.empty()) {
    if (!o.adapter || !o.list_adapters) return core::Fail(std::string(kDeviceUnavailable));
    if (auto ready = netadapter::PrepareNpcap(ctx, *o.adapter, progress); !ready) {
      return core::Fail(ready.error());
    }
    auto adapters = o.list_adapters(ctx);
    if (!adapters) return core::Fail(adapters.error());
    const endpoint::Interface* found = nullptr;
    for (const auto& a : *adapters) {
      // Letter case is ignored, so "{0A1B}" finds "{0a1b}"; the request then carries the adapter's
      // own spelling.
      if (EqualFold(a.GUID, accepted.networkAdapterId)) {
        found = &a;
        break;
      }
    }
    if (found == nullptr) return core::Fail(std::string(kDeviceUnavailable));
    control.set_network_adapter_id(found->GUID);
    control.set_network_adapter_name(found->Name);
    const ShareNetwork network = PhysicalShareNetwork(
        found->IPv4, o.system_addresses ? o.system_addresses : SystemIPv4Addresses);
    for (const auto& p : network.prefixes) control.add_network_prefixes(p);
    for (const auto& a : network.addresses) control.add_network_addresses(a);
    // The same id goes into the request, the local channel creator and the session options. They
    // must agree, or the server would announce a channel that this session does not serve.
    const std::string channel = NewChannelID();
    control.set_network_channel_id(channel);

    // The program's log gets why each member's connection ended.
    auto switchboard =
        relay::Server::New(o.timings.switchboard_recovery, logger_, "", nullptr, false);
    if (!switchboard) return core::Fail(switchboard.error());
    share->switchboard = *switchboard;

    endpoint::Options eo;
    eo.RecoveryWindow = o.timings.network_recovery;
    eo.OpenChannel = LocalCreator(share->switchboard, channel, "ethernet");
    eo.ChannelID = channel;
    share->network = endpoint::Manager::New(o.adapter, std::move(eo), o.endpoint_timings);
    // Callback and sink are in place before StartServer, so early state changes are not missed.
    // The sink holds the gate and not the share: the share owns the manager, and a reference back
    // would keep both alive.
    share->gate->on_state = [this] { ShareTrayActivity(); };
    share->network->SetEventSink([gate = share->gate](endpoint::Event e) {
      if (e.Kind != "state") return;
      std::lock_guard lock(gate->mu);
      if (gate->on_state) gate->on_state();
    });
    auto started = share->network->StartServer({"", found->GUID});
    core::Status serving = started.Status;
    if (serving) {
      // Waiting for the adapter counts as serving, just like connected. Failed ends the wait at
      // once, and other states are polled until ctx ends.
      serving = WaitShare(ctx, [&]() -> core::Result<bool> {
        const endpoint::Snapshot s = share->network->Snapshot();
        if (s.Status == endpoint::kStatusFailed) return core::Fail(std::string(kDeviceUnavailable));
        return s.Status == endpoint::kStatusConnected ||
               s.Status == endpoint::kStatusWaitingAdapter;
      });
    }
    // Covers a refused StartServer as well as a failed wait. The share must be closed here because
    // share_ does not refer to it yet, so ClearShare could not do it.
    if (!serving) {
      share->Close(o.timings.network_shutdown);
      return core::Fail(serving.error());
    }
  }
  return share;
}

// Sends the request stored in the share, for a first start and for a republish alike. Success
// needs an answer that is online and has an id. Callers hold shareMu_ but not the service mutex,
// which is taken below.
core::Status WorkspaceService::PublishShare(const core::Context& ctx,
                                            const std::shared_ptr<LocalShare>& share) {
  auto [call_ctx, cancel] = core::WithTimeout(ctx, options_.share.timings.publish);
  ScopedRelease cancelled(cancel);
  auto call = Management(false);
  if (!call) return core::Fail(call.error());
  pb::Share answer;
  if (auto st = call->rpc->Call(call_ctx, call->metadata, &ControlClient::Stub::EnableShare,
                                share->request, &answer);
      !st) {
    return RpcError(st);
  }
  if (!answer.online() || answer.share_id().empty()) return core::Fail(std::string(kShareOffline));
  {
    MuLock lock(*this);
    share->published = true;
    // The call ran without the service mutex, so the share or the connection may have changed
    // meanwhile. An answer from an earlier connection must not overwrite the current id and online
    // flag.
    if (share_ == share && rpc_ == call->rpc) {
      shareID_ = answer.share_id();
      shareOnline_ = answer.online();
      SaveStateLocked();
    }
  }
  Notify(kEventShareStatus);
  Notify(kEventShareResources);
  return core::Ok();
}

// Best effort: a missing connection or a failed call is ignored, and both callers carry on the
// same way.
void WorkspaceService::DisableShareAtServer(const core::Context& ctx) {
  auto call = Management(false);
  if (!call) return;
  pb::Share answer;
  (void)call->rpc->Call(ctx, call->metadata, &ControlClient::Stub::DisableShare, pb::Empty(),
                        &answer);
}

// Brings the server into line with the local state: an existing share is published again, and
// without one a share that the server has enabled is withdrawn. Holding shareMu_ keeps this from
// crossing a start or stop.
void WorkspaceService::RestoreShare(const core::Context& ctx, bool server_enabled) {
  auto [op, release] = ShareOperation(ctx);
  ScopedRelease released(release);
  std::lock_guard share_lock(shareMu_);
  if (op.Err()) return;
  std::shared_ptr<LocalShare> share;
  {
    MuLock lock(*this);
    share = share_;
  }
  if (share) {
    // A failed republish keeps the local share, so a later restore can try again. If op has ended,
    // the failure is not reported.
    if (auto published = PublishShare(op, share); !published && !op.Err()) {
      ShareTrayActivity();
      Notify(kEventAppError, "");
    }
    return;
  }
  if (server_enabled) {
    auto [disable_ctx, cancel] = core::WithTimeout(op, options_.share.timings.restore_disable);
    DisableShareAtServer(disable_ctx);
    cancel();
  }
}

// Withdraws the share when its Ethernet session fails. A share without such a session has nothing
// to watch, so the task returns at once. The pointer is held by value, which keeps the session
// object alive for Snapshot even after ClearShare.
void WorkspaceService::WatchShare(std::shared_ptr<LocalShare> share) {
  if (!share->network) return;
  bool failed = false;
  while (!shareCtx_.Err()) {
    bool stopped = false;
    core::Select()
        .After(options_.share.timings.watch, [] {})
        .Done(shareCtx_, [&] { stopped = true; })
        .Run();
    if (stopped) return;
    {
      MuLock lock(*this);
      // Ends the watch once the share was cleared or replaced; a new share gets a watcher of its
      // own.
      if (share_ != share) return;
    }
    if (share->network->Snapshot().Status == endpoint::kStatusFailed) {
      failed = true;
      break;
    }
  }
  if (!failed) return;
  // No lock may be held here, as StopShareWith takes shareMu_ and then the service mutex.
  auto [stop_ctx, cancel] = core::WithTimeout(ctx_, options_.share.timings.watch_stop);
  (void)StopShare(stop_ctx);
  cancel();
  Notify(kEventAppError, "");
}

core::Status WorkspaceService::StopShare(const core::Context& ctx) {
  auto [op, release] = ShareOperation(ctx);
  ScopedRelease released(release);
  return StopShareWith(op, false);
}

// Withdraws the share at the server, waits for the sessions served from here, then clears the
// local side. With fast set it goes on although shareCtx_ has ended, uses the disable_fast limit,
// and gives up the wait when the connection changes. Having no share is success, so a second stop
// returns Ok.
core::Status WorkspaceService::StopShareWith(const core::Context& ctx, bool fast) {
  const ShareTimings& t = options_.share.timings;
  std::lock_guard share_lock(shareMu_);
  if (!fast) {
    if (auto err = shareCtx_.Err()) return core::Fail(*err);
  }
  std::shared_ptr<LocalShare> share;
  bool connected = false;
  {
    MuLock lock(*this);
    share = share_;
    connected = rpc_ != nullptr;
  }
  if (!share) return core::Ok();
  // Without a connection there is no server call to make and no session end to wait for, so only
  // the local side is ended.
  if (!connected) {
    ClearShare(share);
    return core::Ok();
  }
  // One limit spans the disable call and the wait for sessions. If it were 10 s, a call taking 3 s
  // would leave 7 s for the sessions.
  auto [stop_ctx, cancel_stop] = core::WithTimeout(ctx, t.stop);
  ScopedRelease cancelled(cancel_stop);
  core::Status disabled = core::Ok();
  std::shared_ptr<ControlClient> used;
  if (auto call = Management(false); !call) {
    disabled = core::Fail(call.error());
  } else {
    used = call->rpc;
    auto [call_ctx, cancel_call] = core::WithTimeout(stop_ctx, fast ? t.disable_fast : t.disable);
    pb::Share answer;
    disabled = call->rpc->Call(call_ctx, call->metadata, &ControlClient::Stub::DisableShare,
                               pb::Empty(), &answer);
    cancel_call();
  }
  // Sessions are waited for only after the server confirmed the withdrawal. After a failed call
  // the local share is still cleared, and the error is returned at the end.
  if (disabled) {
    {
      MuLock lock(*this);
      share->published = false;
      shareOnline_ = false;
      // The sharing side's paths take no new work while the served sessions close.
      for (const auto& [id, path] : paths_) {
        if (path && path->provider) path->draining = true;
      }
    }
    Notify(kEventShareStatus);
    const std::string& me = identity_->DeviceUUID();
    (void)WaitShare(stop_ctx, [&]() -> core::Result<bool> {
      MuLock lock(*this);
      if (fast && rpc_ != used) return true;
      // Done when no session names this device as its server; an empty table counts as done too.
      return std::none_of(sessions_.begin(), sessions_.end(),
                          [&](const auto& s) { return s.second.server_uuid() == me; });
    });
  }
  if (!fast) {
    if (auto err = shareCtx_.Err()) return core::Fail(*err);
  }
  ClearShare(share);
  return RpcError(disabled);
}

// Does nothing unless share is still the current one, so a repeated call cannot close it twice.
// Must be called without the service mutex.
void WorkspaceService::ClearShare(const std::shared_ptr<LocalShare>& share) {
  std::vector<std::shared_ptr<WorkspacePath>> ended;
  {
    MuLock lock(*this);
    if (share_ != share) return;
    share_.reset();
    shareOnline_ = false;
    for (auto it = paths_.begin(); it != paths_.end();) {
      if (it->second && it->second->provider) {
        it->second->cancel();
        // Erasing drops the table's reference, so the path is kept here until its done signal has
        // been received.
        ended.push_back(it->second);
        it = paths_.erase(it);
      } else {
        ++it;
      }
    }
  }
  ShareTrayActivity();
  // Outside mu: a path's release takes it.
  for (const auto& path : ended) (void)path->done.Recv();
  // Comes after the collected paths have reported done, so the session and switchboard outlive
  // them.
  share->Close(options_.share.timings.network_shutdown);
  Notify(kEventShareStatus);
  Notify(kEventShareResources);
}

}  // namespace movra::workspace
