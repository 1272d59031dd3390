// The records the page reads from the workspace service and their JSON form: the application
// state, one session's view, the device lists and the remote share statuses.
//
// JSON rules the page relies on: keys come in the order written here; fields marked "omitted"
// are left out when empty (or absent); lists the page iterates are written as [] when empty, never
// null; `user` is null while nobody is signed in. Times are RFC 3339 text in the local time zone
// with as many fractional digits as needed, and the zero time is 0001-01-01T00:00:00Z (the page
// takes a 1970 time as a real one). Texts that came from the system or a peer may hold invalid
// UTF-8; every invalid sequence is written as U+FFFD, never refused.
//
// Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "endpoint/adapter.h"
#include "j2534/winbackend/drivers.h"
#include "j2534/winbackend/install.h"
#include "workspace/records.h"

namespace movra::workspace {

// The signed-in user.
struct UserInfo {
  std::string id;
  std::string username;
  std::string email;
  bool googleLinked = false;

  bool operator==(const UserInfo&) const = default;
};

// The whole answer of GetAppState.
struct AppState {
  bool controlConnected = false;
  std::string controlError;  // omitted
  bool shareEnabled = false;
  bool shareOnline = false;
  bool shareRequiresPassword = false;
  std::string sharePassword;  // omitted
  std::string shareId;
  ShareConfig shareConfig;  // its password is never filled
  bool userLoggedIn = false;
  std::string loginError;        // omitted
  std::optional<UserInfo> user;  // null when absent
  bool remoteOnlyOnline = false;
  std::vector<SessionInfo> incomingSessions;
  std::vector<SessionInfo> outgoingSessions;
  std::string iconUrl;
  std::string version;

  bool operator==(const AppState&) const = default;
};

// The shareable adapters and the J2534 04.04 drivers.
struct DeviceLists {
  std::vector<endpoint::Interface> networkAdapters;
  std::vector<winbackend::Driver> j2534Devices;

  bool operator==(const DeviceLists&) const = default;
};

// Per share ID: whether the share is enabled, and (only where the server said) whether its PC is
// online.
struct RemoteShareStatuses {
  std::map<std::string, bool> enabled;
  std::map<std::string, bool> online;  // omitted when empty

  bool operator==(const RemoteShareStatuses&) const = default;
};

// Text with every invalid UTF-8 sequence replaced by U+FFFD (valid text is returned unchanged).
std::string ValidUTF8(std::string_view text);

// A time as the page reads it (see above).
std::string PageTime(const WallTime& t);

core::Json ToJson(const UserInfo& user);
core::Json ToJson(const ShareConfig& config);
core::Json ToJson(const SessionInfo& session);
core::Json ToJson(const std::vector<SessionInfo>& sessions);
core::Json ToJson(const AppState& state);
core::Json ToJson(const std::vector<endpoint::Interface>& adapters);
core::Json ToJson(const std::vector<winbackend::Driver>& drivers);
core::Json ToJson(const std::vector<winbackend::Installation>& installations);
core::Json ToJson(const DeviceLists& lists);
core::Json ToJson(const RemoteShareStatuses& statuses);

}  // namespace movra::workspace
