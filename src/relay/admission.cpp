// Admission of a peer's first message, before any session state is touched.
//
// An in-process attachment is held to its LocalChannel. A listener's peer at an unmanaged relay
// is admitted unless it presents a relay key. A managed relay asks its session directory through
// the admission hook; until that question is wired to the directory client, a managed relay
// admits nobody ("session_directory_unavailable"), so no session can exist there that the
// directory has not confirmed.

#include <string_view>

#include "relay/switchboard.h"

namespace movra::relay::internal {
namespace {

// The local channel's rules: its resource, its session, no relay key, no peer-to-peer signalling,
// and the handshakes of its role.
bool FitsChannel(const LocalChannel& channel, const protocol::Message& first) {
  const std::string_view type =
      first.SessionType.empty() ? protocol::kSessionTypeEthernet : first.SessionType;
  if (type != channel.Resource || first.SessionID != channel.SessionID) return false;
  if (!first.RelayKey.empty() || first.P2P) return false;
  if (channel.Provider) {
    return first.Kind == protocol::kKindCreate || first.Kind == protocol::kKindResumeA;
  }
  return first.Kind == protocol::kKindJoin;
}

}  // namespace

std::optional<std::string_view> Switchboard::Admit(const Peer& peer,
                                                   const protocol::Message& first) {
  if (peer.local) {
    if (!FitsChannel(*peer.local, first)) return kCodeInvalidMessage;
    return std::nullopt;
  }
  if (!Managed()) {
    if (!first.RelayKey.empty()) return kCodeInvalidRelayKey;
    return std::nullopt;
  }
  return kCodeDirectoryUnavailable;
}

void Switchboard::MonitorSession(const core::Context& ctx, const PeerPtr& owner) {
  // No owner is admitted at a managed relay yet (see Admit), so there is nothing to check.
}

}  // namespace movra::relay::internal
