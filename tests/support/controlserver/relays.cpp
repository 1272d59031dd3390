// Relays: the RelayControl service of the relay servers, the relay list devices measure, and the
// directory hook managed relays admit through.

#include "tests/support/controlserver/internal.h"

namespace movra::controlserver {

namespace {

// Keeps the table of relays, picks one for a session plan and decides whether a ticket shown to a
// relay still holds. A relay enters the table by registering, after which its heartbeats keep it
// online, or through AddRelay, where the test owns the record and its online flag. Planning picks
// and describes a relay from that table, while each accepted beat reads back the leases of the
// sessions planned on it. Helpers ending in Locked read the shared maps without locking, so their
// caller holds the mutex; the entry points that touch those maps take it themselves.
constexpr size_t kMaxRelays = 64;

// Borrows the server state, which has to outlive the service. The mutex is taken inside the
// callback given to Serve.
class RelayControlService final : public pb::RelayControl::Service {
 public:
  explicit RelayControlService(ControlServer::Impl* impl) : impl_(impl) {}

  grpc::Status RegisterRelay(grpc::ServerContext* ctx, const pb::RelayNode* req,
                             pb::RelayState* resp) override {
    return Beat(ctx, "RegisterRelay", *req, resp, true);
  }
  grpc::Status RelayHeartbeat(grpc::ServerContext* ctx, const pb::RelayNode* req,
                              pb::RelayState* resp) override {
    return Beat(ctx, "RelayHeartbeat", *req, resp, false);
  }

  // Only the node ID is read here: the answer tells whether the key and the relay are known, and
  // the figures are not kept.
  grpc::Status ReportTraffic(grpc::ServerContext* ctx, const pb::TrafficReport* req,
                             pb::Empty*) override {
    return impl_->Serve(ctx, "ReportTraffic", *req, [&] {
      std::lock_guard lock(impl_->mu);
      if (auto st = impl_->RelayCallLocked(ctx); !st.ok()) return st;
      if (!impl_->relays.contains(req->node_id())) {
        return Fail(grpc::StatusCode::NOT_FOUND, "RelayNotFound");
      }
      return grpc::Status::OK;
    });
  }

 private:
  // A relay announces itself (or, for a heartbeat, must have done so) and learns the leases of
  // the sessions planned through it, so that it can drop the others.
  grpc::Status Beat(grpc::ServerContext* ctx, const std::string& method, const pb::RelayNode& req,
                    pb::RelayState* resp, bool registering) {
    return impl_->Serve(ctx, method, req, [&] {
      std::lock_guard lock(impl_->mu);
      // The key comes first, so a caller without it does not learn which node IDs exist.
      if (auto st = impl_->RelayCallLocked(ctx); !st.ok()) return st;
      if (req.node_id().empty() || req.node_id().size() > kMaxShortText ||
          req.endpoint().size() > kMaxShortText || req.name().size() > kMaxShortText) {
        return Fail(grpc::StatusCode::INVALID_ARGUMENT, "InvalidRelay");
      }
      auto it = impl_->relays.find(req.node_id());
      if (it == impl_->relays.end()) {
        if (!registering) return Fail(grpc::StatusCode::NOT_FOUND, "RelayNotFound");
        // The limit counts new IDs only: with 64 relays known, a 65th is refused while a known one
        // can still register again.
        if (impl_->relays.size() >= kMaxRelays) {
          return Fail(grpc::StatusCode::RESOURCE_EXHAUSTED, "RateLimited");
        }
        it = impl_->relays.emplace(req.node_id(), RelayRecord{}).first;
      }
      // A record from AddRelay belongs to the test, so a beat under its ID is refused before it
      // can overwrite the node.
      if (it->second.managed_by_test) {
        return Fail(grpc::StatusCode::ALREADY_EXISTS, "RelayAlreadyExists");
      }
      // The whole node is replaced, so a field left out of a heartbeat is cleared; each beat has
      // to carry the full description.
      it->second.node = req;
      it->second.last_heartbeat = impl_->Now();
      impl_->RelayStateLocked(req.node_id(), resp);
      return grpc::Status::OK;
    });
  }

  ControlServer::Impl* impl_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewRelayControlService(ControlServer::Impl* impl) {
  return std::make_unique<RelayControlService>(impl);
}

// A relay of the test is online as its flag says. For the others a beat exactly as old as the
// timeout is too old: with 10 s, a beat 9 s ago counts and one 10 s ago does not.
bool ControlServer::Impl::RelayOnlineLocked(const RelayRecord& r) const {
  if (r.managed_by_test) return r.node.online();
  return Now() - r.last_heartbeat < options.relay_heartbeat_timeout && !r.node.draining();
}

void ControlServer::Impl::FillRelayLocked(const RelayRecord& r, pb::RelayNode* out) const {
  *out = r.node;
  // The flag the relay sent about itself is replaced by the computed one.
  out->set_online(RelayOnlineLocked(r));
  if (out->protocol().empty()) out->set_protocol("tcp");
  if (!r.managed_by_test) out->set_last_heartbeat(core::UnixMillis(r.last_heartbeat));
  // Counted from the sessions, offers without a plan having no relay yet, so the relay's own
  // figure does not matter.
  uint32_t active = 0;
  for (const auto& [id, rec] : sessions) {
    if (!rec.Final() && rec.session.relay_node_id() == r.node.node_id()) ++active;
  }
  out->set_active_sessions(active);
}

// The first online relay that is not draining and can carry the transport (a rendezvous for
// "p2p"), in node ID order.
const RelayRecord* ControlServer::Impl::PickRelayLocked(std::string_view transport) const {
  for (const auto& [id, r] : relays) {
    // Draining is tested again because the online check ignores it for relays of the test.
    if (!RelayOnlineLocked(r) || r.node.draining()) continue;
    if (transport == "p2p" ? r.node.punch_address().empty() : r.node.endpoint().empty()) continue;
    // Points into the map, so it is good only while the mutex is held and the entry stays.
    return &r;
  }
  return nullptr;
}

// A missing key and a wrong one get the same answer.
grpc::Status ControlServer::Impl::RelayCallLocked(grpc::ServerContext* ctx) const {
  auto key = OneValue(ctx->client_metadata(), "relay-key");
  if (!key || !SameText(*key, relay_key)) {
    return Fail(grpc::StatusCode::UNAUTHENTICATED, "InvalidRelayKey");
  }
  return grpc::Status::OK;
}

// Appends to the list without clearing it. An ended session yields no lease, which is how the
// relay notices that it is over.
void ControlServer::Impl::RelayStateLocked(const std::string& node_id, pb::RelayState* out) const {
  for (const auto& [id, rec] : sessions) {
    if (rec.Final() || rec.session.relay_node_id() != node_id) continue;
    auto* l = out->add_leases();
    l->set_session_id(id);
    l->set_relay_epoch(rec.session.relay_epoch());
    l->set_expires_at(core::UnixMillis(rec.lease_expires));
  }
}

// Replaces an earlier record with the same ID, even one that registered itself, and sets the relay
// online whatever the node says.
void ControlServer::AddRelay(const pb::RelayNode& node) {
  std::lock_guard lock(impl_->mu);
  RelayRecord r;
  r.node = node;
  r.node.set_online(true);
  r.managed_by_test = true;
  impl_->relays[node.node_id()] = std::move(r);
}

// Sessions already planned on the relay are not ended; it is just not picked again.
void ControlServer::RemoveRelay(const std::string& node_id) {
  std::lock_guard lock(impl_->mu);
  impl_->relays.erase(node_id);
}

std::string ControlServer::RelayKey() const { return impl_->relay_key; }

// The hook holds a pointer to this server, which must outlive it. Binding the node ID makes a
// ticket good only at the relay it was issued for.
ControlServer::RelayDirectory ControlServer::DirectoryFor(std::string node_id) const {
  return
      [this, node_id = std::move(node_id)](
          const std::string& token) -> std::optional<std::pair<std::vector<uint8_t>, std::string>> {
        auto admitted = CheckRelayTicket(token, node_id);
        if (!admitted) return std::nullopt;
        return std::pair{admitted->public_key, admitted->pair};
      };
}

core::Result<RelayAdmission> ControlServer::CheckRelayTicket(std::string_view token,
                                                             std::string_view node_id) const {
  std::lock_guard lock(impl_->mu);
  // Every refusal reads the same, so the relay cannot tell an unknown ticket from an expired one.
  auto refused = [] { return std::unexpected(core::Error::New("relay ticket refused")); };
  if (token.empty() || token.size() > kMaxShortText) return refused();
  // Found by the digest of the text, so the lookup tells nothing about the tickets' bytes.
  auto tit = impl_->tickets.find(core::HexEncode(Digest(token)));
  if (tit == impl_->tickets.end()) return refused();
  const TicketRecord& t = tit->second;
  // The ticket is not used up by a check: it works again until it expires, its session ends or a
  // new plan drops it.
  if (t.node_id != node_id || impl_->Now() >= t.expires) return refused();
  auto it = impl_->sessions.find(t.session_id);
  if (it == impl_->sessions.end() || it->second.Final()) return refused();
  const pb::Session& s = it->second.session;
  // Only the epoch planned last (tickets of earlier plans are dropped, this guards the rest).
  if (s.relay_epoch() != t.relay_epoch || s.relay_node_id() != node_id) return refused();
  if (s.status() != kConnecting && s.status() != kConnected) return refused();
  // The device is looked up at each check, so disabling it also stops tickets issued before.
  auto dev = impl_->devices.find(t.device_uuid);
  if (dev == impl_->devices.end() || dev->second.disabled) return refused();
  RelayAdmission a;
  a.public_key = dev->second.public_key;
  // The role is left out so that both sides produce the same text and can be matched: session
  // "ab", epoch 2 and "network" give "ab/2/network" for "a" and "b" alike.
  a.pair = t.session_id + "/" + std::to_string(t.relay_epoch) + "/" + t.resource;
  a.session_id = t.session_id;
  a.role = t.role;
  a.resource = t.resource;
  a.relay_epoch = t.relay_epoch;
  return a;
}

// An empty list asks for all known relays, offline ones included, with their computed fields;
// given nodes are sent as they are.
core::Status ControlServer::RequestProbe(const std::string& device_uuid,
                                         const std::vector<pb::RelayNode>& nodes) {
  Outbox out;
  {
    std::lock_guard lock(impl_->mu);
    pb::ControlEvent ev;
    auto* probe = ev.mutable_probe();
    if (nodes.empty()) {
      for (const auto& [id, r] : impl_->relays) impl_->FillRelayLocked(r, probe->add_nodes());
    } else {
      for (const auto& n : nodes) *probe->add_nodes() = n;
    }
    if (!impl_->QueueLocked(out, device_uuid, std::move(ev))) {
      return std::unexpected(core::Error::New("no control stream"));
    }
  }
  ControlServer::Impl::Deliver(out);
  return core::Ok();
}

}  // namespace movra::controlserver
