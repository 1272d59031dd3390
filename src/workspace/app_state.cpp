// The page's view of the service: the application state, one session as the page shows it, how
// live sessions are sorted into incoming and outgoing, and the history the signed-in account may
// see.
#include "workspace/app_state.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "core/timefmt.h"
#include "resources/version.h"
#include "workspace/path.h"
#include "workspace/tray.h"
#include "workspace/workspace.h"

namespace movra::workspace {

namespace {

// The two statuses that end a session. SortSessionsLocked drops such sessions from both lists, and
// SessionViewLocked shows them unchanged even while the control connection is down. The match is
// exact, letter case included.
bool FinalStatus(const std::string& status) { return status == "Closed" || status == "Failed"; }

}  // namespace

std::vector<std::string> SharedSegmentIPv4(const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& a : addresses) {
    in_addr parsed{};
    // inet_pton takes only the dotted-quad form (no leading zeros, no blanks).
    if (inet_pton(AF_INET, a.c_str(), &parsed) != 1 || parsed.s_addr == 0) continue;
    if (seen.insert(a).second) out.push_back(a);
  }
  return out;
}

WallTime ControlTime(int64_t unix_ms) {
  // Without this branch an unset time would turn into a real instant, the start of 1970, and would
  // no longer sort or show as unset.
  if (unix_ms == 0) return {};
  return WallTime{core::FromUnixMillis(unix_ms)};
}

void SortByCreation(std::vector<SessionInfo>& sessions) {
  std::stable_sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
    // Must come before the dereferences below, which need both times to be set. Two zero times
    // give false in both directions, so they count as equal, as the strict weak ordering of
    // std::stable_sort demands.
    if (a.createdAt.IsZero() || b.createdAt.IsZero()) {
      return a.createdAt.IsZero() && !b.createdAt.IsZero();
    }
    return *a.createdAt.time < *b.createdAt.time;
  });
}

void ApplyPathView(SessionInfo& v, uint64_t relay_epoch, const PathView& path) {
  // The relay name and the conflict describe one relay assignment. With relay_epoch 3 and a path
  // still running at 2, both are skipped, while the readiness, rates and round trip below still
  // apply.
  if (path.epoch == relay_epoch) {
    // all_of is true for an empty range, so an empty name counts as blank too. The unsigned char
    // parameter matters: std::isspace is undefined for negative values, which UTF-8 bytes can be
    // in a plain char.
    const bool blank = std::all_of(v.relayName.begin(), v.relayName.end(),
                                   [](unsigned char c) { return std::isspace(c) != 0; });
    if (blank) v.relayName = path.relayNodeName;
    if (v.reason == "RouteConflict") v.routeConflict = path.routeConflict;
  }
  // A false flag changes nothing, so the "pending" set earlier by SessionViewLocked stays until
  // the channel is ready.
  if (path.ethernetReady) v.network = "ready";
  if (path.j2534Ready) v.j2534 = "ready";
  v.uploadSpeed = path.uploadSpeed;
  v.downloadSpeed = path.downloadSpeed;
  v.rtt = path.rtt;
  // This tests whether a measurement exists, not its value: a measured loss of 0 still sets
  // packetLoss and replaces the round trip.
  if (path.directLoss) {
    v.rtt = path.directRtt;
    v.packetLoss = path.directLoss;
  }
}

bool RelayTransport(std::string_view transport) {
  constexpr std::string_view kRelay = "relay";
  // The size test has to come first, because std::equal reads as many characters of kRelay as
  // transport has. Only ASCII letters are folded, so the result does not depend on the locale.
  return transport.size() == kRelay.size() &&
         std::equal(transport.begin(), transport.end(), kRelay.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

// Builds the view in layers: the server's record, then "pending" for the configured channels, then
// the values of the local data path, and last the status and relay quality. Later layers overwrite
// earlier ones, so their order matters. The caller holds the service lock.
SessionInfo WorkspaceService::SessionViewLocked(const pb::Session& s) const {
  const std::string& me = identity_->DeviceUUID();
  const bool sharing = s.server_uuid() == me;
  SessionInfo v;
  v.id = s.session_id();
  v.accountId = s.billing_user_id();
  // deviceId always names the other device.
  v.shareId = sharing ? s.client_share_id() : s.share_id();
  v.deviceId = sharing ? s.client_uuid() : s.server_uuid();
  v.deviceName = sharing ? s.client_name() : s.server_name();
  v.clientId = s.client_uuid();
  v.clientName = s.client_name();
  v.transport = s.transport();
  v.relayName = s.relay_name();
  v.createdAt = ControlTime(s.created_at());
  v.connectedAt = ControlTime(s.connected_at());
  v.closedAt = ControlTime(s.closed_at());
  v.status = s.status();
  v.reason = s.reason();
  v.assignedAddress = s.virtual_network_prefix();
  if (auto it = offers_.find(s.session_id()); it != offers_.end()) v.manualAccept = it->second;

  const bool names_adapter = s.has_config() && !s.config().network_adapter_id().empty();
  if (names_adapter) {
    v.network = "pending";
    v.networkAdapterName = s.config().network_adapter_name();
  }
  if (s.has_config() && !s.config().j2534_device_id().empty()) {
    v.j2534 = "pending";
    v.j2534DeviceName = s.config().j2534_device_name();
  }
  const bool control_open = rpc_ != nullptr;
  // The addresses are those of the sharing PC, so they are shown only on the connecting side, and
  // only while the session is connected, an adapter is configured and the control connection is
  // open.
  if (!sharing && s.client_uuid() == me && s.status() == "Connected" && control_open &&
      names_adapter) {
    const auto& addresses = s.config().network_addresses();
    v.networkAdapterIPv4 =
        SharedSegmentIPv4(std::vector<std::string>(addresses.begin(), addresses.end()));
  }
  if (auto it = sessionTraffic_.find(s.session_id()); it != sessionTraffic_.end() && it->second) {
    v.uploadBytes = it->second->sent.load();
    v.downloadBytes = it->second->received.load();
  }
  if (auto it = paths_.find(s.session_id()); it != paths_.end() && it->second) {
    const WorkspacePath& p = *it->second;
    PathView path;
    path.epoch = p.epoch;
    path.relayNodeName = p.nodeName;
    path.routeConflict = p.routeConflict;
    path.ethernetReady = p.networkReady.load();
    path.j2534Ready = p.j2534Ready.load();
    path.uploadSpeed = p.rate.uploadSpeed;
    path.downloadSpeed = p.rate.downloadSpeed;
    path.rtt = p.rtt.load();
    path.directLoss = p.directLoss;
    path.directRtt = static_cast<double>(p.directRTT.count());
    ApplyPathView(v, s.relay_epoch(), path);
  }
  // Only the view is changed. The record in sessions_ keeps the server's status, which shows again
  // once the control connection is back.
  if (!FinalStatus(v.status) && !control_open) v.status = "Reconnecting";
  // Has to follow ApplyPathView, because a diagnostic's round trip is taken only while rtt is 0: a
  // path's 12 ms stays, a 0 is replaced.
  ApplyRelayQuality(v, s.relay_node_id(), quality_);
  return v;
}

// Empty when nobody is signed in or the login carries no user. Callers must rule out the empty
// value before matching it against a record, whose account may be empty too.
std::string WorkspaceService::SignedInUserIDLocked() const {
  if (!login_ || !login_->has_user()) return {};
  return login_->user().id();
}

std::optional<UserInfo> WorkspaceService::UserInfoLocked() const {
  if (!login_ || !login_->has_user()) return std::nullopt;
  const auto& u = login_->user();
  return UserInfo{u.id(), u.username(), u.email(), u.google_linked()};
}

// Either list may be null and is then not built. Being the client decides the side, and every
// other live session counts as incoming. The caller holds the service lock.
void WorkspaceService::SortSessionsLocked(std::vector<SessionInfo>* incoming,
                                          std::vector<SessionInfo>* outgoing) const {
  const std::string& me = identity_->DeviceUUID();
  const std::string user = SignedInUserIDLocked();
  for (const auto& [id, s] : sessions_) {
    if (FinalStatus(s.status())) continue;
    if (s.client_uuid() == me) {
      // A connection made from this PC by another account, or by nobody signed in now, is not
      // shown at all.
      if (s.billing_user_id().empty() || s.billing_user_id() != user) continue;
      if (outgoing) outgoing->push_back(SessionViewLocked(s));
    } else if (incoming) {
      incoming->push_back(SessionViewLocked(s));
    }
  }
  if (incoming) SortByCreation(*incoming);
  if (outgoing) SortByCreation(*outgoing);
}

AppState WorkspaceService::GetAppState() {
  // Read before the lock is taken, so that the service lock is not held during this call.
  const ShareNetworkStatus network = ReadShareNetworkStatus();
  MuLock lock(*this);
  AppState a;
  // The tray's own rule, so that the page's icon and the tray's never differ.
  a.iconUrl = TrayIconStateOf(TrayActivityLocked(network)).AssetURL();
  a.controlConnected = rpc_ != nullptr;
  a.controlError = controlError_;
  a.shareEnabled = HasLocalShareLocked();
  a.shareOnline = shareOnline_;
  // The share's password is shown only once the share is published.
  if (share_) a.sharePassword = share_->PublishedPassword();
  a.shareRequiresPassword = !a.sharePassword.empty();
  a.shareId = shareID_;
  a.shareConfig = lastShare_;
  // lastShare_ is copied whole, password included. The page gets a password through sharePassword
  // alone.
  a.shareConfig.password.clear();
  // This can be true while user is empty, when the login carries no user.
  a.userLoggedIn = login_.has_value();
  a.loginError = loginError_;
  a.user = UserInfoLocked();
  if (const std::string user = SignedInUserIDLocked(); !user.empty()) {
    auto it = remoteOnlyOnline_.find(user);
    a.remoteOnlyOnline = it != remoteOnlyOnline_.end() && it->second;
  }
  SortSessionsLocked(&a.incomingSessions, &a.outgoingSessions);
  a.version = resources::DesktopVersion();
  return a;
}

AppState WorkspaceService::GetShareState() { return GetAppState(); }

std::vector<SessionInfo> WorkspaceService::GetOutgoingSessions() {
  MuLock lock(*this);
  std::vector<SessionInfo> out;
  SortSessionsLocked(nullptr, &out);
  return out;
}

std::vector<SessionInfo> WorkspaceService::GetIncomingSessions() {
  MuLock lock(*this);
  std::vector<SessionInfo> in;
  SortSessionsLocked(&in, nullptr);
  return in;
}

std::optional<UserInfo> WorkspaceService::GetUserInfo() {
  MuLock lock(*this);
  return UserInfoLocked();
}

// Lists what the signed-in account connected to from this PC, in the order of history_. Sessions
// this PC shared have another device as clientId and are left out.
std::vector<SessionInfo> WorkspaceService::GetConnectionHistory() {
  MuLock lock(*this);
  const std::string& me = identity_->DeviceUUID();
  const std::string user = SignedInUserIDLocked();
  std::vector<SessionInfo> out;
  if (user.empty()) return out;
  for (const auto& h : history_) {
    if (h.accountId == user && h.clientId == me) out.push_back(h);
  }
  return out;
}

// Looks among the live sessions first, then in the history. A session the caller may not see ends
// in the same error as an unknown ID.
core::Result<SessionInfo> WorkspaceService::GetSessionDetail(const std::string& session_id) {
  MuLock lock(*this);
  const std::string& me = identity_->DeviceUUID();
  const std::string user = SignedInUserIDLocked();
  if (auto it = sessions_.find(session_id); it != sessions_.end()) {
    const pb::Session& s = it->second;
    const bool made_here =
        s.client_uuid() == me && !s.billing_user_id().empty() && s.billing_user_id() == user;
    if (s.server_uuid() == me || made_here) return SessionViewLocked(s);
  }
  for (const auto& h : history_) {
    // An entry with no clientId could have an empty deviceId as well, and the comparison below
    // would then take it for a session served here.
    if (h.id != session_id || h.clientId.empty()) continue;
    // The view records a session this PC shared with deviceId = clientId.
    const bool served_here = h.deviceId == h.clientId;
    const bool made_here = h.clientId == me && !user.empty() && h.accountId == user;
    if (served_here || made_here) return h;
  }
  return core::Fail(std::string(kSessionExpired));
}

}  // namespace movra::workspace
