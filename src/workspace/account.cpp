// The account: sign-in, registration, password reset and the token renewal.
#include "workspace/page.h"
#include "workspace/workspace.h"

namespace movra::workspace {

void WorkspaceService::AcceptLoginLocked(const core::Context&, pb::LoginSession login) {
  {
    MuLock lock(*this);
    login_ = std::move(login);
    loginError_.clear();
  }
  Notify(kEventUserStatus);
  (void)probeWake_.TrySend(std::monostate{});
}

}  // namespace movra::workspace
