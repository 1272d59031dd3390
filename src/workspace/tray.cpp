// The tray feed: what the notification-area icon follows, and the wake-up of its listeners.
#include "workspace/tray.h"

#include "endpoint/manager.h"
#include "workspace/local_share.h"
#include "workspace/path.h"
#include "workspace/workspace.h"

namespace movra::workspace {

int SharedResourcesOnline(bool has_share, bool share_online,
                          std::optional<std::string_view> endpoint_status, bool j2534) {
  if (!has_share || !share_online) return 0;
  int n = 0;
  // Without an endpoint, or with another status, the Ethernet part counts nothing, but the J2534
  // device still does: "connected" with a device gives 2, no endpoint with a device gives 1.
  if (endpoint_status &&
      (*endpoint_status == "connected" || *endpoint_status == "waiting_adapter")) {
    ++n;
  }
  if (j2534) ++n;
  return n;
}

TraySessions CountTraySessions(
    const std::map<std::string, pb::Session>& sessions,
    const std::function<std::optional<TrayPathView>(const std::string&)>& path,
    std::string_view me) {
  TraySessions out;
  for (const auto& [id, s] : sessions) {
    if (s.status() != "Connected") continue;
    const auto p = path(id);
    if (!p || p->relayEpoch != s.relay_epoch() || !p->ready || p->draining) continue;
    // A provider path never reaches the outgoing test: when its server is another device, the
    // session counts on neither side.
    if (p->provider) {
      if (s.server_uuid() == me) ++out.served;
    } else if (s.client_uuid() == me) {
      ++out.outgoing;
    }
  }
  return out;
}

resources::TrayIconState TrayIconStateOf(const TrayActivity& a) {
  using resources::TrayServerState;
  resources::TrayIconState state;
  state.server = a.served > 0         ? TrayServerState::kRemotelyConnected
                 : a.sharedOnline > 0 ? TrayServerState::kSharing
                                      : TrayServerState::kNotShared;
  state.outgoing = a.outgoing > 0;
  return state;
}

// Works in two steps: the network is taken from the share under the lock, then its Snapshot is
// read after the lock is released, so the service mutex is not held during that call. Without a
// share or network both parts of the result stay empty.
WorkspaceService::ShareNetworkStatus WorkspaceService::ReadShareNetworkStatus() {
  ShareNetworkStatus read;
  {
    MuLock lock(*this);
    if (share_) read.network = share_->network;
  }
  if (read.network) read.status = std::string(read.network->Snapshot().Status);
  return read;
}

TrayActivity WorkspaceService::TrayActivityLocked(const ShareNetworkStatus& read) {
  TrayActivity a;
  const auto counted = CountTraySessions(
      sessions_,
      [this](const std::string& id) -> std::optional<TrayPathView> {
        auto it = paths_.find(id);
        if (it == paths_.end() || !it->second) return std::nullopt;
        const WorkspacePath& p = *it->second;
        return TrayPathView{p.epoch, p.ready.load(), p.draining.load(), p.provider};
      },
      identity_->DeviceUUID());
  a.served = counted.served;
  a.outgoing = counted.outgoing;
  a.language = settings_.language;
  // The share can have been replaced between the read and this lock. The status is used only if it
  // belongs to the network the share has now; otherwise the endpoint counts as absent.
  const bool same = share_ && share_->network == read.network;
  a.sharedOnline =
      SharedResourcesOnline(HasLocalShareLocked(), shareOnline_, same ? read.status : std::nullopt,
                            share_ && !share_->config.j2534DeviceId.empty());
  return a;
}

TrayActivity WorkspaceService::GetTrayActivity() {
  // Must come before the lock: ReadShareNetworkStatus takes the same lock itself and reads the
  // snapshot outside it.
  const ShareNetworkStatus read = ReadShareNetworkStatus();
  MuLock lock(*this);
  return TrayActivityLocked(read);
}

void WorkspaceService::SignalTrayActivity() {
  MuLock lock(*this);
  WakeTrayListenersLocked();
}

}  // namespace movra::workspace
