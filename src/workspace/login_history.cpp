// The login history: the e-mails signed in with on this PC and their remembered passwords.
#include "workspace/workspace.h"

namespace movra::workspace {

// The history file comes with the login history code; until then nothing is recorded.
core::Status WorkspaceService::RecordLoginHistoryLocked(const std::string&, const std::string&,
                                                        bool) {
  return core::Ok();
}

core::Status WorkspaceService::ForgetLoginPasswordLocked(const std::string&) { return core::Ok(); }

void WorkspaceService::ReportLoginHistoryError(const core::Error&) {}

}  // namespace movra::workspace
