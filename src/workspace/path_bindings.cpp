// The product's channel bindings (see path_bindings.h).
#include "workspace/path_bindings.h"

#include <mutex>

#include "endpoint/manager.h"
#include "endpoint/messages.h"
#include "workspace/local_share.h"
#include "workspace/path.h"

namespace movra::workspace {

namespace {

// Shared by the Ethernet and J2534 sessions and by the relay server of a shared J2534 device.
constexpr auto kRecovery = std::chrono::seconds(1);

// The code comes first and the reason after it, because PathError looks only at the beginning of a
// text.
core::Error Unavailable(std::string_view why) {
  return core::Error::New(std::string(kDeviceUnavailable) + ": " + std::string(why));
}

// Waits until end closes or ctx ends.
void AwaitEnd(const core::Context& ctx, const relay::EndSignal& end) { (void)end.Recv(ctx); }

// The connecting side's Ethernet channel: a client-mode Ethernet session over the session TAP.
class EthernetMember : public BoundChannel {
 public:
  explicit EthernetMember(std::shared_ptr<endpoint::Manager> manager)
      : manager_(std::move(manager)) {}
  core::Result<bool> Usable() override {
    // Three outcomes, as a polling caller needs them: an error once the session has failed, false
    // while it is in some other state, true when it is connected.
    const auto snap = manager_->Snapshot();
    if (snap.Status == endpoint::kStatusFailed) {
      // A route conflict keeps its own code in front, so it is reported as "RouteConflict" instead
      // of the general unavailable code.
      if (snap.ErrorCode == endpoint::kCodeRouteConflict) {
        return core::Fail(std::string(kRouteConflict) + ": " + snap.ErrorMessage);
      }
      return core::Fail(Unavailable(snap.ErrorMessage));
    }
    return snap.Status == endpoint::kStatusConnected;
  }
  // Stricter than Usable: every status but connected is an error here, including those for which
  // Usable answers false. The round-trip time is stored before the status is judged, so it is
  // updated on failure too.
  core::Status Check(uint32_t* rtt_ms) override {
    const auto snap = manager_->Snapshot();
    *rtt_ms = snap.RTTMillis;
    if (snap.Status != endpoint::kStatusConnected) {
      return core::Fail("Ethernet session " + snap.Status);
    }
    return core::Ok();
  }
  void Stop(const core::Context& ctx) override {
    (void)manager_->Stop();
    (void)manager_->Shutdown(ctx);
  }

 private:
  std::shared_ptr<endpoint::Manager> manager_;
};

// The sharing side's Ethernet channel: a member of the share's switchboard.
class SwitchboardMember : public BoundChannel {
 public:
  SwitchboardMember(net::ConnPtr conn, relay::EndSignal end)
      : conn_(std::move(conn)), end_(std::move(end)) {}
  core::Chan<std::monostate> Ended() override { return end_; }
  // Closes the connection first and then waits for the switchboard's end signal, so on return the
  // member has left, unless ctx ended earlier.
  void Release(const core::Context& ctx) override {
    (void)conn_->Close();
    AwaitEnd(ctx, end_);
  }

 private:
  net::ConnPtr conn_;
  relay::EndSignal end_;
};

// A J2534 channel on either side.
class J2534Channel : public BoundChannel {
 public:
  J2534Channel(std::shared_ptr<session::Manager> manager, bool provider)
      : manager_(std::move(manager)), provider_(provider) {}
  core::Result<bool> Usable() override {
    // The sharing side has nothing left to wait for: Bindings::J2534 returns its channel only
    // after the session reached the sharing state.
    if (provider_) return true;
    const auto snap = manager_->Snapshot();
    if (snap.Status == session::kStatusFailed) return core::Fail(Unavailable(snap.LastError));
    // Waiting, opened and busy all count as usable. Any other status except failed gives false, so
    // the caller can ask again.
    return snap.Status == session::kStatusWaiting || snap.Status == session::kStatusOpened ||
           snap.Status == session::kStatusBusy;
  }
  // The sharing side leaves *rtt_ms untouched. Reconnecting and remote-offline are errors here
  // although Usable answers false for them: a channel in use that drops is lost, since OneStream
  // has no second connection to give.
  core::Status Check(uint32_t* rtt_ms) override {
    const auto snap = manager_->Snapshot();
    if (!provider_) *rtt_ms = snap.RelayMS;
    if (snap.Status == session::kStatusFailed || snap.Status == session::kStatusReconnecting ||
        snap.Status == session::kStatusRemoteOffline) {
      return core::Fail("J2534 session " + snap.Status);
    }
    return core::Ok();
  }
  core::Chan<std::monostate> Ended() override { return end_; }
  void Stop(const core::Context&) override { (void)manager_->Stop(); }
  // The session goes first because its channel runs over the relay; the relay is closed next and
  // the mapping undone last. The connecting side has no relay and the sharing side no mapping,
  // hence the two tests.
  void Release(const core::Context& ctx) override {
    (void)manager_->Shutdown(ctx);
    if (relay_) (void)relay_->Close();
    if (release_mapping_) release_mapping_();
  }

  // These three are filled in by Bindings::J2534 as they come into being, after the constructor.
  // The relay and its end signal belong to the sharing side, the mapping to the connecting side.
  std::shared_ptr<relay::Server> relay_;
  relay::EndSignal end_;
  std::function<void()> release_mapping_;

 private:
  std::shared_ptr<session::Manager> manager_;
  bool provider_;
};

// State common to all channels bound through one function. The configuration is set before that
// function is handed out and not changed here afterwards, so only the adapter, created on first
// use, needs the mutex.
struct Bindings {
  BindingConfig config;
  std::mutex mu;
  std::shared_ptr<netadapter::Adapter> adapter;  // mu

  // Holding the lock during creation ensures that two sessions starting together get the same
  // adapter. One given in the configuration takes precedence over a new one.
  std::shared_ptr<netadapter::Adapter> Adapter() {
    std::lock_guard lock(mu);
    if (!adapter) adapter = config.adapter ? config.adapter : netadapter::New();
    return adapter;
  }

  session::Options J2534Options(const ChannelBinding& b) {
    session::Options o;
    o.HostExecutable = config.executable;
    o.HostExecutableX86 = config.host_x86;
    o.RecoveryWindow = kRecovery;
    o.ChannelID = b.session->session_id();
    // Copies b.path rather than referring to b, which is only borrowed for the call. The flag is
    // read each time the session asks, so draining that begins later is noticed.
    o.Draining = [path = b.path] { return path->draining.load(); };
    return o;
  }

  // The sharing side joins the share's existing Ethernet session, while the connecting side starts
  // one of its own. The latter is returned before it is connected; EthernetMember::Usable tells
  // when it is.
  core::Result<std::unique_ptr<BoundChannel>> Network(const core::Context&,
                                                      const ChannelBinding& b) {
    const auto& config_pb = b.session->config();
    if (b.provider) {
      const auto status =
          config.share.ethernet_status ? config.share.ethernet_status() : std::nullopt;
      // A share without a status callback and one without a running session both arrive here as an
      // empty status and are refused.
      if (!status) return core::Fail(Unavailable("the share has no Ethernet session"));
      // Waiting for its adapter is accepted as well as connected; any other status is refused and
      // named in the error.
      if (*status != endpoint::kStatusConnected && *status != endpoint::kStatusWaitingAdapter) {
        return core::Fail(Unavailable("the share's Ethernet session is " + *status));
      }
      // Called only after the share's session was found fit, and before attach receives the
      // connection: from then on the switchboard uses it.
      if (auto st = b.ready(); !st) return core::Fail(st.error());
      if (!config.share.attach) return core::Fail(Unavailable("no switchboard"));
      relay::LocalChannel channel{config_pb.network_channel_id(), "ethernet", false,
                                  b.session->virtual_network_prefix()};
      auto end = config.share.attach(b.conn, channel);
      if (!end) return core::Fail(end.error());
      return std::unique_ptr<BoundChannel>(std::make_unique<SwitchboardMember>(b.conn, *end));
    }
    endpoint::Options o;
    o.RecoveryWindow = kRecovery;
    // The connection can be handed out once, so a session that loses it gets an end-of-stream
    // error instead of a new channel.
    o.OpenChannel = OneStream(b.conn);
    o.ChannelID = config_pb.network_channel_id();
    auto prefix = endpoint::ParseIPv4Prefix(b.session->virtual_network_prefix());
    // A prefix that does not parse leaves VirtualIP at its default; the start is not refused for
    // it.
    if (prefix) o.VirtualIP = *prefix;
    auto manager =
        endpoint::Manager::New(std::make_shared<WorkspaceAdapter>(Adapter(), b.routes), o);
    auto started = manager->StartClient({"", config_pb.network_channel_id()});
    // No channel object owns the manager yet, so a failed start has to shut it down here.
    if (!started.Status) {
      (void)manager->Shutdown(core::Context::Background());
      return core::Fail(Unavailable(started.Status.error().Text()));
    }
    return std::unique_ptr<BoundChannel>(std::make_unique<EthernetMember>(std::move(manager)));
  }

  // The sharing side runs a small relay inside the process with two members: its own J2534 session
  // and the peer's connection. The connecting side runs a client session directly on the
  // connection.
  core::Result<std::unique_ptr<BoundChannel>> J2534(const core::Context& setup,
                                                    const ChannelBinding& b) {
    session::Options o = J2534Options(b);
    const std::string& id = b.session->session_id();
    if (b.provider) {
      // Only the device the share offers is served, whatever a session names.
      const std::string& named = b.session->config().j2534_device_id();
      const std::string shared = config.share.j2534_device ? config.share.j2534_device() : "";
      // The test for empty comes first because a session naming no device would otherwise match a
      // share offering none.
      if (shared.empty() || named != shared) {
        return core::Fail(Unavailable("the share does not offer this J2534 device"));
      }
      if (!config.share.local_creator) return core::Fail(Unavailable("no local channel"));
      auto relay = relay::Server::New(kRecovery, core::DefaultLogger(), "", {}, false);
      if (!relay) return core::Fail(relay.error());
      o.OpenChannel = config.share.local_creator(*relay, id, "j2534");
      auto manager = session::Manager::New(std::move(o));
      auto channel = std::make_unique<J2534Channel>(manager, true);
      // Stored before the start, so that Release closes the relay on the failure paths below.
      channel->relay_ = *relay;
      auto started = manager->StartServer({"", b.session->config().j2534_device_id()});
      if (!started.Status) {
        channel->Release(core::Context::Background());
        return core::Fail(Unavailable(started.Status.error().Text()));
      }
      // Blocks until the session is sharing, so the peer is attached only to a device that is
      // being served. A failed session ends the wait with its own error, and the end of `setup`
      // with "ConnectionTimeout".
      auto serving = WaitWorkspace(
          setup,
          [&]() -> core::Result<bool> {
            const auto snap = manager->Snapshot();
            if (snap.Status == session::kStatusFailed) {
              return core::Fail(Unavailable(snap.LastError));
            }
            return snap.Status == session::kStatusSharing;
          },
          config.timings.wait_tick);
      if (!serving) {
        channel->Stop(core::Context::Background());
        channel->Release(core::Context::Background());
        return core::Fail(serving.error());
      }
      if (auto st = b.ready(); !st) return core::Fail(st.error());
      auto end = (*relay)->AttachLocal(b.conn, {id, "j2534", false, ""});
      if (!end) return core::Fail(end.error());
      // Available only after the attachment; from here on Ended reports when the peer's member
      // leaves the relay.
      channel->end_ = *end;
      return std::unique_ptr<BoundChannel>(std::move(channel));
    }
    o.OpenChannel = OneStream(b.conn);
    std::function<void()> release;
    if (config.configure_j2534_client) {
      // Has to run before the options are moved into the manager. What it returns undoes the
      // mapping and must be called when the channel ends.
      auto mapped = config.configure_j2534_client(o, b.session->share_id());
      if (!mapped) return core::Fail(mapped.error());
      release = std::move(*mapped);
    }
    auto manager = session::Manager::New(std::move(o));
    auto channel = std::make_unique<J2534Channel>(manager, false);
    // Handed to the channel before the start, so a failed start also undoes the mapping, through
    // Release.
    channel->release_mapping_ = std::move(release);
    auto started = manager->StartClient({"", id});
    if (!started.Status) {
      channel->Release(core::Context::Background());
      return core::Fail(Unavailable(started.Status.error().Text()));
    }
    return std::unique_ptr<BoundChannel>(std::move(channel));
  }
};

}  // namespace

// The returned function shares ownership of the bindings, so its copies use the same adapter and
// keep it alive. Every kind other than "network" is treated as J2534.
BindChannelFunc ProductBindings(BindingConfig config) {
  auto bindings = std::make_shared<Bindings>();
  bindings->config = std::move(config);
  return [bindings](const core::Context& setup,
                    const ChannelBinding& b) -> core::Result<std::unique_ptr<BoundChannel>> {
    if (b.kind == "network") return bindings->Network(setup, b);
    return bindings->J2534(setup, b);
  };
}

}  // namespace movra::workspace
