// The workspace service's page methods on the bridge, with their records as the page's JSON
// (camelCase keys). A method of the allow-list that is not bound answers "NotImplemented".
#pragma once

#include <vector>

#include "core/json.h"
#include "desktop/bridge.h"
#include "workspace/records.h"
#include "workspace/workspace.h"

namespace movra::desktop {

core::Json SettingsJson(const workspace::WorkspaceSettings& s);
// Overlays the page's settings object on `base`; a member of the wrong type fails with
// workspace::kInvalidSettings. Unknown members are ignored.
core::Result<workspace::WorkspaceSettings> SettingsFromJson(const core::Json& value,
                                                            workspace::WorkspaceSettings base);
core::Json SharePreferenceJson(const workspace::SharePreference& p);
core::Json RelayDiagnosticsJson(const std::vector<workspace::RelayDiagnostic>& list);
// The page's share request; a member of the wrong type fails with workspace::kInvalidShareConfig.
core::Result<workspace::ShareConfig> ShareConfigFromJson(const core::Json& value);

// Binds what the service offers. The service must outlive the bridge's calls.
core::Status BindService(Bridge& bridge, workspace::WorkspaceService& service);

}  // namespace movra::desktop
