// Page records of the workspace service that the state file keeps: settings, the last share's
// configuration, the share-password preference and the finished-session entries of the history.
//
// Plain values; copy freely. Times are wall-clock times where "unset" is a value of its own
// (written 0001-01-01T00:00:00Z), since the year 1 lies outside what a system_clock time point
// holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace movra::workspace {

// A wall-clock time or the zero time (unset).
struct WallTime {
  std::optional<core::SysTime> time;  // nullopt: the zero time

  bool IsZero() const { return !time.has_value(); }
  bool operator==(const WallTime&) const = default;
};

inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// RFC 3339 in UTC with as many fractional digits as needed; the zero time as kZeroTimeText.
std::string FormatWallTime(const WallTime& t);
// The inverse; the zero time is read back from kZeroTimeText (also with a zero fraction).
core::Result<WallTime> ParseWallTime(std::string_view text);

// Settings that the page edits.
struct WorkspaceSettings {
  std::string serverAddress;  // always the control endpoint; never stored
  std::string transportPolicy = "auto";
  std::string theme = "dark";
  std::string language = "auto";
  bool manualAccept = false;
  uint32_t maxConnections = 8;
  bool autoStart = false;
  std::string logLevel = "info";

  bool operator==(const WorkspaceSettings&) const = default;
};

// A share's configuration; stored as the last share without its password.
struct ShareConfig {
  std::string networkAdapterId;
  std::string j2534DeviceId;
  std::string password;  // empty or six ASCII digits; never stored
  bool manualAccept = false;
  uint32_t maxConnections = 0;

  bool operator==(const ShareConfig&) const = default;
};

// The remembered share-password choice as the page sees it.
struct SharePreference {
  bool requiresPassword = false;
  std::string password;  // six digits or empty

  bool operator==(const SharePreference&) const = default;
};

// A local interface that already holds the address assigned to a session's TAP or one of the
// sharing PC's addresses.
struct RouteConflictInfo {
  std::string interfaceName;
  std::string address;  // IPv4, without prefix length

  bool operator==(const RouteConflictInfo&) const = default;
};

// One session as the page shows it; the stored history keeps the fields marked "stored".
struct SessionInfo {
  std::string id;         // stored
  std::string accountId;  // stored (YAML only)
  std::string shareId;
  std::string deviceId;
  std::string deviceName;
  std::string clientId;
  std::string clientName;
  std::string network;
  std::string j2534;
  std::string networkAdapterName;
  std::vector<std::string> networkAdapterIPv4;  // not stored
  std::string j2534DeviceName;
  std::string transport;
  std::string relayName;
  double rtt = 0;
  std::optional<double> packetLoss;
  uint64_t uploadSpeed = 0;
  uint64_t downloadSpeed = 0;
  std::optional<uint64_t> uploadBytes;
  std::optional<uint64_t> downloadBytes;
  WallTime createdAt;
  WallTime connectedAt;
  WallTime closedAt;
  std::string status;
  std::string reason;
  bool manualAccept = false;
  std::string assignedAddress;
  std::optional<RouteConflictInfo> routeConflict;  // not stored

  bool operator==(const SessionInfo&) const = default;
};

}  // namespace movra::workspace
