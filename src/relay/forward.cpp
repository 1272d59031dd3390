// Ethernet frames and "ready" from bound peers.
//
// Frames in a J2534 session are ignored. In an Ethernet session they are not yet passed on: a
// member's "ready" is refused, so no member becomes ready and no frame has anywhere to go.

#include "relay/switchboard.h"

namespace movra::relay::internal {

bool Switchboard::OnFrameLocked(Session& session, const PeerPtr& peer, protocol::Message& message) {
  return true;
}

bool Switchboard::OnReadyLocked(Session& session, const PeerPtr& peer, protocol::Message& message) {
  return false;
}

}  // namespace movra::relay::internal
