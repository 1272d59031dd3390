// The state record of a Manager's latest run, the events that carry it, and the inputs of a start.
// Plain values: a copy is a deep copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/drops.h"
#include "core/json.h"

namespace movra::endpoint {

// Start of a server run. JSON keys: relayAddress, guid.
struct ServerInput {
  std::string RelayAddress;
  std::string GUID;  // the adapter to share, as Interface::GUID gives it
};
// Start of a client run. JSON keys: relayAddress, sessionId.
struct ClientInput {
  std::string RelayAddress;
  std::string SessionID;  // the relay session to join
};

struct MemberTraffic {
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  bool operator==(const MemberTraffic&) const = default;
};

// One member as the sharing side sees it.
struct Member {
  std::string ID;
  std::string IP;
  std::string MAC;
  std::string Status;
  std::optional<MemberTraffic> Traffic;  // JSON null when nothing is known
  bool operator==(const Member&) const = default;
};

struct TCPConnection {
  std::string ClientAddress;
  std::string RemoteAddress;
  std::string Status;
  bool Managed = false;
  bool operator==(const TCPConnection&) const = default;
};

struct Statistics {
  uint64_t RxFrames = 0;
  uint64_t RxBytes = 0;
  uint64_t TxFrames = 0;
  uint64_t TxBytes = 0;
  bool operator==(const Statistics&) const = default;
};

struct LogEntry {
  std::string Time;  // RFC 3339, local time with seconds and zone offset
  std::string Message;
  bool operator==(const LogEntry&) const = default;
};

// Values of Snapshot::Status.
inline constexpr std::string_view kStatusIdle = "idle";
inline constexpr std::string_view kStatusConnecting = "connecting";
inline constexpr std::string_view kStatusConfiguring = "configuring";
inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusWaitingAdapter = "waiting_adapter";
inline constexpr std::string_view kStatusReconnecting = "reconnecting";
inline constexpr std::string_view kStatusStopping = "stopping";
inline constexpr std::string_view kStatusFailed = "failed";

// Values of Snapshot::Mode.
inline constexpr std::string_view kModeServer = "server";
inline constexpr std::string_view kModeClient = "client";

struct Snapshot {
  uint64_t RunID = 0;     // 1 for the first run, 0 before any
  uint64_t Revision = 0;  // +1 at every change, across runs
  std::string Mode;
  std::string Status;
  std::string DeviceName;
  std::string RelayAddress;
  std::string SessionID;   // server runs, once ready
  std::string AssignedIP;  // client runs, once ready
  int Prefix = 0;          // client runs, once ready
  std::string ErrorCode;
  std::string ErrorMessage;
  uint32_t RTTMillis = 0;
  std::vector<Member> Members;
  std::vector<TCPConnection> TCPConnections;
  Statistics Stats;
  // Frames dropped so far in this process, at each place that can drop one (core/drops.h);
  // refreshed with Stats. JSON key drops: one count per place, under its DropPointName.
  core::DropCounts Drops;
  std::vector<LogEntry> Logs;  // oldest first, at most 100

  bool operator==(const Snapshot&) const = default;
};

// Kinds of Event.
inline constexpr std::string_view kEventState = "state";
inline constexpr std::string_view kEventLog = "log";
inline constexpr std::string_view kEventMembers = "members";
inline constexpr std::string_view kEventStatistics = "statistics";
inline constexpr std::string_view kEventConnections = "connections";

struct Event {
  std::string Kind;
  endpoint::Snapshot Snapshot;
};

// JSON with the page's keys; every key always present, the lists always arrays.
core::Json SnapshotToJson(const Snapshot& snapshot);
core::Json EventToJson(const Event& event);
core::Json ServerInputToJson(const ServerInput& input);
core::Json ClientInputToJson(const ClientInput& input);

}  // namespace movra::endpoint
