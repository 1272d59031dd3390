// Page events and the tray feed.
#include <cassert>

#include "workspace/page.h"
#include "workspace/workspace.h"

namespace movra::workspace {

void WorkspaceService::Notify(std::string_view name, std::string_view payload) {
  // Waking the tray listeners takes mu, and the shell's emit may queue work that reads the
  // service: an event raised under mu would deadlock or run ahead of the state it announces.
  assert(!HoldingMu());
  EmitFunc emit;
  {
    MuLock lock(*this);
    if (WakesTray(name)) WakeTrayListenersLocked();
    emit = emit_;
  }
  if (emit) emit(name, payload);
}

void WorkspaceService::WakeTrayListenersLocked() {
  for (const auto& [id, ch] : trayListeners_) (void)ch.TrySend(std::monostate{});
}

std::pair<core::Chan<std::monostate>, std::function<void()>>
WorkspaceService::SubscribeTrayActivity() {
  core::Chan<std::monostate> ch(1);
  MuLock lock(*this);
  const uint64_t id = nextTrayListener_++;
  trayListeners_.emplace(id, ch);
  // The subscriber draws the current state at once.
  (void)ch.TrySend(std::monostate{});
  return {ch, [this, id] {
            MuLock l(*this);
            // Closed once, when it is still registered: a second call does nothing.
            auto it = trayListeners_.find(id);
            if (it == trayListeners_.end()) return;
            it->second.Close();
            trayListeners_.erase(it);
          }};
}

}  // namespace movra::workspace
