/*
 * Converts the endpoint's state, its events and the two kinds of start input into JSON objects.
 * The conversion goes one way and keeps no state: each function reads its argument and builds a
 * new value. An event wraps a complete snapshot, which in turn gathers its members, connections,
 * drop counters and log entries. The key names are spelled out here apart from the struct fields,
 * so renaming a field leaves the output unchanged, while changing a key affects whoever reads it.
 */
#include "endpoint/snapshot.h"

namespace movra::endpoint {

namespace {

core::Json MemberToJson(const Member& member) {
  // Traffic stays null when the member has no counts, so a reader can tell "not counted" from zero
  // bytes; the key is present either way.
  core::Json traffic = nullptr;
  if (member.Traffic) {
    traffic =
        core::Json{{"rxBytes", member.Traffic->RxBytes}, {"txBytes", member.Traffic->TxBytes}};
  }
  return core::Json{{"id", member.ID},
                    {"ip", member.IP},
                    {"mac", member.MAC},
                    {"status", member.Status},
                    {"traffic", std::move(traffic)}};
}

}  // namespace

core::Json SnapshotToJson(const Snapshot& s) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  core::Json members = core::Json::array();
  for (const auto& member : s.Members) members.push_back(MemberToJson(member));
  core::Json connections = core::Json::array();
  for (const auto& c : s.TCPConnections) {
    connections.push_back(core::Json{{"clientAddress", c.ClientAddress},
                                     {"remoteAddress", c.RemoteAddress},
                                     {"status", c.Status},
                                     {"managed", c.Managed}});
  }
  core::Json drops = core::Json::object();
  // Every drop point is written, zero counts included. The names serve as keys, so they must be
  // distinct: a repeated name would overwrite the earlier count.
  for (size_t i = 0; i < core::kDropPoints; ++i) {
    drops[std::string(core::DropPointName(static_cast<core::DropPoint>(i)))] = s.Drops.at[i];
  }
  core::Json logs = core::Json::array();
  for (const auto& entry : s.Logs) {
    logs.push_back(core::Json{{"time", entry.Time}, {"message", entry.Message}});
  }
  return core::Json{{"runId", s.RunID},
                    {"revision", s.Revision},
                    {"mode", s.Mode},
                    {"status", s.Status},
                    {"deviceName", s.DeviceName},
                    {"relayAddress", s.RelayAddress},
                    {"sessionId", s.SessionID},
                    {"assignedIp", s.AssignedIP},
                    {"prefix", s.Prefix},
                    {"errorCode", s.ErrorCode},
                    {"errorMessage", s.ErrorMessage},
                    {"rttMillis", s.RTTMillis},
                    {"members", std::move(members)},
                    {"tcpConnections", std::move(connections)},
                    {"statistics", core::Json{{"rxFrames", s.Stats.RxFrames},
                                              {"rxBytes", s.Stats.RxBytes},
                                              {"txFrames", s.Stats.TxFrames},
                                              {"txBytes", s.Stats.TxBytes}}},
                    {"drops", std::move(drops)},
                    {"logs", std::move(logs)}};
}

// The snapshot is embedded whole, not as a difference, so an event can be understood without the
// ones before it.
core::Json EventToJson(const Event& event) {
  return core::Json{{"kind", event.Kind}, {"snapshot", SnapshotToJson(event.Snapshot)}};
}

core::Json ServerInputToJson(const ServerInput& input) {
  return core::Json{{"relayAddress", input.RelayAddress}, {"guid", input.GUID}};
}

core::Json ClientInputToJson(const ClientInput& input) {
  return core::Json{{"relayAddress", input.RelayAddress}, {"sessionId", input.SessionID}};
}

}  // namespace movra::endpoint
