// The page's interface to the workspace service: the 14 named page events and the methods bound
// for the page. Constant tables; any thread.
#pragma once

#include <array>
#include <string_view>

namespace movra::workspace {

inline constexpr std::string_view kEventControlStatus = "control:status";
inline constexpr std::string_view kEventShareStatus = "share:status";
inline constexpr std::string_view kEventShareResources = "share:resources";
inline constexpr std::string_view kEventShareRequest = "share:request";
inline constexpr std::string_view kEventShareNpcapProgress = "share:npcap-progress";
inline constexpr std::string_view kEventUserStatus = "user:status";
inline constexpr std::string_view kEventSessionCreated = "session:created";
inline constexpr std::string_view kEventSessionUpdated = "session:updated";
inline constexpr std::string_view kEventSessionClosed = "session:closed";
inline constexpr std::string_view kEventSessionTraffic = "session:traffic";
inline constexpr std::string_view kEventNetworkQuality = "network:quality";
inline constexpr std::string_view kEventDeviceChanged = "device:changed";
inline constexpr std::string_view kEventAppIcon = "app:icon";  // raised by the shell
inline constexpr std::string_view kEventAppError = "app:error";

struct PageEvent {
  std::string_view name;
  bool wakes_tray;  // the tray state may follow it
};

inline constexpr std::array<PageEvent, 14> kPageEvents = {{
    {kEventControlStatus, true},
    {kEventShareStatus, true},
    {kEventShareResources, false},
    {kEventShareRequest, false},
    {kEventShareNpcapProgress, false},
    {kEventUserStatus, false},
    {kEventSessionCreated, true},
    {kEventSessionUpdated, true},
    {kEventSessionClosed, true},
    {kEventSessionTraffic, false},
    {kEventNetworkQuality, false},
    {kEventDeviceChanged, false},
    {kEventAppIcon, false},
    {kEventAppError, false},
}};

// True for the events after which the tray listeners are woken.
constexpr bool WakesTray(std::string_view name) {
  for (const auto& e : kPageEvents) {
    if (e.name == name) return e.wakes_tray;
  }
  return false;
}

// One method bound for the page: its name and whether the page calls it (the others are bound
// but used only by the shell or kept for older pages).
struct PageMethod {
  std::string_view name;
  bool called_by_page;
};

inline constexpr std::array<PageMethod, 46> kPageMethods = {{
    {"GetAppState", true},
    {"GetShareState", false},
    {"GetOutgoingSessions", false},
    {"GetIncomingSessions", false},
    {"GetUserInfo", false},
    {"GetConnectionHistory", true},
    {"GetSessionDetail", false},
    {"RespondToConnection", true},
    {"GetRelayDiagnostics", true},
    {"GetNetworkStatus", false},
    {"ListNetworkAdapters", true},
    {"ListJ2534Devices", true},
    {"RefreshDevices", true},
    {"GetJ2534Installation", true},
    {"PrepareJ2534Installation", true},
    {"InstallJ2534", true},
    {"UninstallJ2534", true},
    {"CheckForUpdates", false},
    {"StartShare", true},
    {"StopShare", true},
    {"CopyShareID", true},
    {"CopySharePassword", true},
    {"GetRemoteShareStatuses", true},
    {"Login", true},
    {"RegisterUser", true},
    {"SendRegistrationCode", true},
    {"SendPasswordResetCode", true},
    {"ResetPassword", true},
    {"Connect", true},
    {"Disconnect", true},
    {"GetSavedRemoteConnectionRecords", true},
    {"GetSavedRemoteConnections", false},
    {"RenameSavedRemoteConnection", true},
    {"RemoveSavedRemoteConnection", true},
    {"Logout", true},
    {"LoginWithGoogle", true},
    {"ReplaceGoogleLogin", true},
    {"LinkGoogleAccount", false},
    {"GetLoginHistory", true},
    {"RemoveLoginHistoryEmail", true},
    {"ClearLoginHistory", true},
    {"GetRememberedPassword", true},
    {"GetSettings", true},
    {"SaveSettings", true},
    {"GetSharePreference", true},
    {"SetRemoteOnlyOnline", true},
}};

}  // namespace movra::workspace
