// The J2534 peer table of a J2534 session, and J2534 routing between its owner and clients.
//
// Every client connection gets a fresh peer ID when it joins or resumes; the owner learns the IDs
// from "j2534_peer_up" and "j2534_peer_down". Requests and releases go from a client to the owner
// stamped with the client's real ID (whatever the client wrote there); responses, releases'
// answers and state messages go from the owner to the one client they name, with the ID taken
// out, and a state message that names none goes to every client. A client whose owner is away is
// answered at once instead of waiting for a time-out. A request that the stamp would make too
// large for its link frame is refused to its client: left to the owner's writing task, it could
// not be encoded there and would cut the owner off.

#include <memory>
#include <utility>
#include <vector>

#include "relay/switchboard.h"

namespace movra::relay::internal {
namespace {

protocol::Message PeerEvent(std::string_view kind, const std::string& id) {
  protocol::Message m;
  m.Kind = kind;
  m.PeerID = id;
  return m;
}

// A stream that only counts what is written to it.
class CountingSink final : public net::Conn {
 public:
  size_t written = 0;

  core::Result<size_t> Read(std::span<uint8_t>) override { return core::Fail(core::ErrClosed()); }
  core::Result<size_t> Write(std::span<const uint8_t> buf) override {
    written += buf.size();
    return buf.size();
  }
  core::Status Close() override { return core::Ok(); }
  core::Status CloseWrite() override { return core::Ok(); }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  net::Addr LocalAddr() const override { return {"pipe", "count"}; }
  net::Addr RemoteAddr() const override { return {"pipe", "count"}; }
};

// True when a link frame can carry message, a "j2534_request" without a registry profile (the
// relay refuses those before routing). Only the message without its payload is encoded: the
// payload is the last member of the JSON object, `,"payload":"<Base64>"` before the closing
// brace, so its length follows from the payload's: a payload of up to a quarter of a megabyte is
// not encoded a second time under the relay's mutex.
bool FitsLinkFrame(protocol::Message& message) {
  constexpr size_t kPayloadMember = sizeof(R"(,"payload":"")") - 1;
  std::vector<uint8_t> payload = std::move(message.Payload);
  message.Payload.clear();
  auto sink = std::make_shared<CountingSink>();
  const bool encoded = protocol::Conn(sink).Write(message).has_value();
  message.Payload = std::move(payload);
  if (!encoded) return false;
  size_t body = sink->written - protocol::kHeaderBytes;
  if (!message.Payload.empty()) body += kPayloadMember + 4 * ((message.Payload.size() + 2) / 3);
  return body <= protocol::kMaxJ2534PacketBytes;
}

}  // namespace

void Switchboard::AddJ2534PeerLocked(Session& session, const PeerPtr& peer) {
  std::string id;
  do {
    id = NewID();
  } while (session.j2534_peers->contains(id));
  session.j2534_peers->emplace(id, peer);
  peer->j2534_id = id;
  if (!OwnerAway(session)) {
    EnqueueLocked(*session.a, PeerEvent(protocol::kKindJ2534PeerUp, id));
  }
}

void Switchboard::RemoveJ2534PeerLocked(Session& session, Peer& peer) {
  if (peer.j2534_id.empty()) return;
  auto it = session.j2534_peers->find(peer.j2534_id);
  if (it == session.j2534_peers->end() || it->second.get() != &peer) return;
  session.j2534_peers->erase(it);
  if (!OwnerAway(session)) {
    EnqueueLocked(*session.a, PeerEvent(protocol::kKindJ2534PeerDown, peer.j2534_id));
  }
}

bool Switchboard::OnJ2534Locked(Session& session, const PeerPtr& peer, protocol::Message& message) {
  const bool from_owner = peer->member == nullptr;
  if (message.Kind == protocol::kKindJ2534Request || message.Kind == protocol::kKindJ2534Release) {
    if (from_owner) return false;
    const bool request = message.Kind == protocol::kKindJ2534Request;
    const uint64_t request_id = message.RequestID;
    const uint32_t opcode = message.Opcode;
    message.PeerID = peer->j2534_id;
    if (request && !FitsLinkFrame(message)) return false;
    if (!OwnerAway(session) && EnqueueLocked(*session.a, std::move(message))) return true;
    protocol::Message refused;
    refused.Code = kCodeAOffline;
    if (request) {
      refused.Kind = protocol::kKindJ2534Response;
      refused.RequestID = request_id;
      refused.Opcode = opcode;
    } else {
      refused.Kind = protocol::kKindPeerStatus;
    }
    EnqueueLocked(*peer, std::move(refused));
    return true;
  }

  // "j2534_response", "j2534_released", "j2534_state": the owner's.
  if (!from_owner) return false;
  if (!message.PeerID.empty()) {
    auto it = session.j2534_peers->find(message.PeerID);
    // A client that has just gone: nothing to deliver and nothing to say.
    if (it == session.j2534_peers->end()) return true;
    const PeerPtr client = it->second;
    message.PeerID.clear();
    EnqueueLocked(*client, std::move(message));
    return true;
  }
  if (message.Kind != protocol::kKindJ2534State) return false;
  for (const auto& [id, client] : *session.j2534_peers) EnqueueLocked(*client, message);
  return true;
}

}  // namespace movra::relay::internal
