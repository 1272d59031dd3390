// The tray feed: what the notification-area icon follows, and the wake-up of its listeners.
#include "workspace/tray.h"

#include "workspace/path.h"
#include "workspace/workspace.h"

namespace movra::workspace {

int SharedResourcesOnline(bool has_share, bool share_online,
                          std::optional<std::string_view> endpoint_status, bool j2534) {
  if (!has_share || !share_online) return 0;
  int n = 0;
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
    if (p->provider) {
      if (s.server_uuid() == me) ++out.served;
    } else if (s.client_uuid() == me) {
      ++out.outgoing;
    }
  }
  return out;
}

TrayActivity WorkspaceService::TrayActivityLocked() {
  TrayActivity a;
  // The share code supplies its endpoint's status and its J2534 device here once it keeps a
  // share record; until then no local share exists.
  a.sharedOnline = SharedResourcesOnline(HasLocalShareLocked(), shareOnline_, std::nullopt, false);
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
  return a;
}

TrayActivity WorkspaceService::GetTrayActivity() {
  MuLock lock(*this);
  return TrayActivityLocked();
}

void WorkspaceService::SignalTrayActivity() {
  MuLock lock(*this);
  WakeTrayListenersLocked();
}

}  // namespace movra::workspace
