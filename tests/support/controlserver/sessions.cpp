// Sessions: a connecting device's request, the offer and the sharing device's decision, transport
// plans with session tokens and relay tickets, results, heartbeats and leases, closing and expiry.

#include "tests/support/controlserver/internal.h"

namespace movra::controlserver {

namespace {

// Takes a session from the connect request through waiting, connecting and connected to its end.
// ConnectLocked stores the record and queues the offer; HandleCommand then applies the sharing
// device's decision, the results of both sides and their heartbeats, using PlanLocked for every
// new plan and EndSessionLocked for every end. Each plan raises the relay epoch, and results or
// heartbeats with another epoch are ignored. Events gather in an Outbox while the server mutex is
// held and are delivered after its release. Methods ending in Locked expect that mutex to be held,
// and a sweeper thread ends whatever ran out of time.
constexpr size_t kMaxSavedConnections = 256;
constexpr size_t kMaxReasonWord = 64;
constexpr size_t kMaxQualityResults = 64;
constexpr uint32_t kFirstVirtualAddress = (169u << 24) | (254u << 16) | (100u << 8) | 100u;

// An empty ID fails too, so it cannot match a device record whose share ID is empty.
bool NineDigits(std::string_view id) {
  return id.size() == 9 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A reason the devices pass on as a code word: one short word of letters and digits.
std::string CodeWord(std::string_view reason, std::string_view fallback) {
  // The character is taken as unsigned because isalnum is undefined for negative values.
  // "user_busy" passes; "not now" has a space and gives the fallback.
  bool word = !reason.empty() && reason.size() <= kMaxReasonWord &&
              std::all_of(reason.begin(), reason.end(),
                          [](unsigned char c) { return std::isalnum(c) || c == '_'; });
  return std::string(word ? reason : fallback);
}

std::string IPv4Text(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// "a.b.c.d" or "a.b.c.d/n" as a number and a length (32 without one); nothing when it is neither.
std::optional<std::pair<uint32_t, int>> ParseIPv4(std::string_view text) {
  int bits = 32;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    std::string_view n = text.substr(slash + 1);
    // Two digits at most keep stoi from throwing or overflowing; 33 to 99 are refused by the range
    // check below.
    if (n.empty() || n.size() > 2 || n.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    bits = std::stoi(std::string(n));
    if (bits > 32) return std::nullopt;
    text = text.substr(0, slash);
  }
  in_addr a{};
  if (inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return std::nullopt;
  // Converted to host order, so masks and steps to the next address work as plain arithmetic.
  return std::pair{ntohl(a.s_addr), bits};
}

// Zero is handled apart because shifting a 32-bit value by 32 is undefined. 24 gives
// 255.255.255.0.
uint32_t MaskOf(int bits) { return bits == 0 ? 0 : ~uint32_t{0} << (32 - bits); }

// 0 for the sharing device, 1 for the connecting one, -1 for a stranger. The result indexes the
// per-side arrays of a record, so -1 must be ruled out first.
int SideOf(const pb::Session& s, const std::string& uuid) {
  if (s.server_uuid() == uuid) return 0;
  if (s.client_uuid() == uuid) return 1;
  return -1;
}

const char* RoleOf(int side) { return side == 0 ? "a" : "b"; }

}  // namespace

std::string LeaseAddress(const pb::ShareConfig& config, const std::set<std::string>& leased) {
  // Only the address part is compared, whatever the prefix length. Text that does not parse, such
  // as the empty prefix of a session without a network adapter, is skipped.
  std::set<uint32_t> taken;
  for (const std::string& text : leased)
    if (auto a = ParseIPv4(text)) taken.insert(a->first);
  for (const std::string& text : config.network_addresses())
    if (auto a = ParseIPv4(text)) taken.insert(a->first);
  constexpr uint32_t kLinkLocal = (169u << 24) | (254u << 16);
  for (const std::string& text : config.network_prefixes()) {
    auto p = ParseIPv4(text);
    // A /31 or /32 has no host address between network and broadcast, and prefixes wider than /8
    // are not used.
    if (!p || p->second < 8 || p->second > 30) continue;
    const uint32_t net = p->first & MaskOf(p->second);
    if ((net & MaskOf(16)) == kLinkLocal || (net >> 24) == 127 || (net >> 28) >= 14) continue;
    const uint32_t broadcast = net | ~MaskOf(p->second);
    // Bounded: a large subnet is not walked further than this many used addresses.
    for (uint32_t a = broadcast - 1, tries = 0; a > net && tries < 4096; --a, ++tries) {
      if (!taken.contains(a)) return IPv4Text(a) + "/" + std::to_string(p->second);
    }
  }
  // Needs no limit: the set of taken addresses is finite, so at most one more step than it has
  // entries finds a free one.
  for (uint32_t i = 0;; ++i) {
    if (!taken.contains(kFirstVirtualAddress + i))
      return IPv4Text(kFirstVirtualAddress + i) + "/16";
  }
}

// Checks the request, the share, its password and the limits in turn; nothing of the new session
// is stored or queued before all have passed. The caller delivers the outbox after releasing the
// mutex.
grpc::Status ControlServer::Impl::ConnectLocked(const std::string& uuid, const LoginSession& login,
                                                const pb::ConnectRequest& req, pb::Session* resp,
                                                Outbox& out) {
  if (!NineDigits(req.share_id())) {
    return Fail(grpc::StatusCode::INVALID_ARGUMENT, "InvalidShareID");
  }
  const std::string& policy = req.transport_policy();
  if (req.password().size() > kMaxShortText ||
      (!policy.empty() && policy != "auto" && policy != "relay_only" && policy != "p2p_only")) {
    return Fail(grpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument");
  }
  auto sharer = std::find_if(devices.begin(), devices.end(),
                             [&](const auto& d) { return d.second.share_id == req.share_id(); });
  if (sharer == devices.end()) return Fail(grpc::StatusCode::NOT_FOUND, "ShareNotFound");
  const std::string& server_uuid = sharer->first;
  const auto& a = sharer->second;
  if (server_uuid == uuid) return Fail(grpc::StatusCode::FAILED_PRECONDITION, "SelfConnection");
  // The offer travels over the sharing device's control stream, so without one there is nobody to
  // ask. No share, a disabled device and no stream give the same answer.
  if (!a.share || a.disabled || !streams.contains(server_uuid)) {
    return Fail(grpc::StatusCode::FAILED_PRECONDITION, "ShareOffline");
  }
  const ShareRecord& share = *a.share;
  if (share.requires_password) {
    // The digest is worked out for an empty password too, so both refusals cost the same.
    auto hash = HashPassword(req.password(), share.password_salt);
    if (req.password().empty()) {
      return Fail(grpc::StatusCode::PERMISSION_DENIED, "SharePasswordRequired");
    }
    if (!SameBytes(hash, share.password_hash)) {
      return Fail(grpc::StatusCode::PERMISSION_DENIED, "InvalidSharePassword");
    }
  }
  uint32_t open = 0;
  std::set<std::string> addresses;
  for (const auto& [id, rec] : sessions) {
    if (rec.Final() || rec.session.server_uuid() != server_uuid) continue;
    // A connecting device may have one open session per sharing device; ended ones do not block a
    // new attempt.
    if (rec.session.client_uuid() == uuid) {
      return Fail(grpc::StatusCode::ALREADY_EXISTS, "SessionAlreadyExists");
    }
    // Offers still waiting count as well: with a limit of 1, a single undecided offer makes the
    // share busy for others.
    ++open;
    addresses.insert(rec.session.virtual_network_prefix());
  }
  if (open >= share.max_connections) {
    return Fail(grpc::StatusCode::RESOURCE_EXHAUSTED, "DeviceBusy");
  }
  ForgetOldSessionsLocked();
  if (sessions.size() >= options.max_sessions) {
    return Fail(grpc::StatusCode::RESOURCE_EXHAUSTED, "RateLimited");
  }

  auto now = Now();
  SessionRecord rec;
  // Refers into the record, which is moved into the map at the very end; the offer and the reply
  // are copied from it before that.
  pb::Session& s = rec.session;
  s.set_session_id(RandomHex(16));
  s.set_client_uuid(uuid);
  s.set_server_uuid(server_uuid);
  s.set_client_login_session_id(login.id);
  s.set_billing_user_id(login.user_id);
  s.set_share_id(req.share_id());
  *s.mutable_config() = share.config;
  s.set_status(std::string(kWaitingAccept));
  s.set_created_at(core::UnixMillis(now));
  s.set_client_name(devices.at(uuid).name);
  s.set_server_name(a.name);
  s.set_client_share_id(devices.at(uuid).share_id);
  s.set_transport_policy(policy.empty() ? "auto" : policy);
  if (!share.config.network_adapter_id().empty()) {
    // Each session of a share gets its own address.
    s.set_virtual_network_prefix(LeaseAddress(share.config, addresses));
  }
  // With auto_tries_p2p set, an empty or "auto" policy starts direct and may fall back to the
  // relay. "p2p_only" starts direct too but is not automatic, so it never falls back. Everything
  // else starts on the relay.
  rec.automatic = options.auto_tries_p2p && (policy.empty() || policy == "auto");
  rec.transport = policy == "p2p_only" || rec.automatic ? "p2p" : "relay";
  rec.offer_expires = now + options.offer_lifetime;
  // Session IDs are random and say nothing about age; this number gives the order for listing and
  // forgetting.
  rec.order = next_session_order++;

  // A session opened by the test's hook has no account to save the connection for.
  if (!login.user_id.empty()) {
    // A share is saved once per account. When the list is full the connection is not saved, but
    // the session goes on.
    auto& saved = remote_connections[login.user_id];
    if (std::none_of(saved.begin(), saved.end(),
                     [&](const auto& c) { return c.first == req.share_id(); }) &&
        saved.size() < kMaxSavedConnections) {
      saved.emplace_back(req.share_id(), "");
    }
  }

  pb::ControlEvent offer;
  *offer.mutable_offer() = s;
  QueueLocked(out, server_uuid, std::move(offer));
  *resp = s;
  sessions.emplace(s.session_id(), std::move(rec));
  changed.notify_all();
  return grpc::Status::OK;
}

// Either side may close. A stranger gets the same answer as for an unknown ID, and closing an
// ended session succeeds without changing it.
grpc::Status ControlServer::Impl::CloseSessionLocked(const std::string& uuid,
                                                     const std::string& session_id, Outbox& out) {
  auto it = sessions.find(session_id);
  if (it == sessions.end() || SideOf(it->second.session, uuid) < 0) {
    return Fail(grpc::StatusCode::NOT_FOUND, "SessionNotFound");
  }
  if (!it->second.Final()) EndSessionLocked(it->second, kClosed, "", out);
  return grpc::Status::OK;
}

// Ended sessions are listed too, as long as they have not been forgotten.
void ControlServer::Impl::ListSessionsLocked(const std::string& uuid, pb::SessionList* resp) {
  std::vector<const SessionRecord*> mine;
  for (const auto& [id, rec] : sessions) {
    if (SideOf(rec.session, uuid) >= 0) mine.push_back(&rec);
  }
  std::sort(mine.begin(), mine.end(), [](auto* x, auto* y) { return x->order < y->order; });
  for (const auto* rec : mine) *resp->add_sessions() = rec->session;
}

// Applies one command from a device's control stream. A command that does not fit the state of its
// session, or comes from the wrong device, is dropped without an answer.
void ControlServer::Impl::HandleCommand(const std::string& uuid, uint64_t epoch,
                                        const pb::DeviceCommand& command) {
  Outbox out;
  {
    std::lock_guard lock(mu);
    // Commands of a stream that a newer one replaced no longer count.
    auto sit = streams.find(uuid);
    if (sit == streams.end() || sit->second->epoch != epoch) return;
    auto now = Now();
    switch (command.command_case()) {
      case pb::DeviceCommand::kDecision: {
        const auto& d = command.decision();
        auto it = sessions.find(d.session_id());
        if (it == sessions.end()) break;
        SessionRecord& rec = it->second;
        // Only the sharing device decides, and only once: after an accept the status has moved on,
        // so a repeated accept does not plan again.
        if (rec.session.server_uuid() != uuid || rec.session.status() != kWaitingAccept) break;
        if (d.accept()) {
          PlanLocked(rec, out);
        } else {
          EndSessionLocked(rec, kFailed, CodeWord(d.reason(), "ConnectionRejected"), out);
        }
        break;
      }
      case pb::DeviceCommand::kResult: {
        const auto& r = command.result();
        auto it = sessions.find(r.session_id());
        if (it == sessions.end()) break;
        SessionRecord& rec = it->second;
        int side = SideOf(rec.session, uuid);
        // A result about an earlier plan is stale: the session has moved on.
        if (side < 0 || rec.Final() || r.relay_epoch() != rec.session.relay_epoch() ||
            (rec.session.status() != kConnecting && rec.session.status() != kConnected)) {
          break;
        }
        if (!r.success()) {
          std::string reason = CodeWord(r.reason(), "TransportFailure");
          // With max_replans at 2, the first two transport failures bring a new plan and the third
          // ends the session; other reasons end it at once. When both sides report the same failed
          // attempt, the second report carries the old epoch and is ignored, so an attempt costs
          // one replan.
          if (reason == "TransportFailure" && rec.replans < options.max_replans) {
            ++rec.replans;
            // An automatic session that could not go direct goes through the relay.
            if (rec.automatic) rec.transport = "relay";
            PlanLocked(rec, out);
          } else {
            EndSessionLocked(rec, kFailed, reason, out);
          }
          break;
        }
        // A ready transport is only a step on the way: it is noted, but the status waits for the
        // full success of both sides.
        if (r.transport_ready()) {
          rec.transported[side] = true;
        } else {
          rec.ready[side] = true;
        }
        // The status test keeps a repeated success from setting the connection time again.
        if (rec.ready[0] && rec.ready[1] && rec.session.status() == kConnecting) {
          rec.session.set_status(std::string(kConnected));
          rec.session.set_connected_at(core::UnixMillis(now));
          rec.lease_expires = now + options.session_lease;
          rec.session.set_lease_expires_at(core::UnixMillis(rec.lease_expires));
          PushSessionLocked(rec, out);
        }
        break;
      }
      case pb::DeviceCommand::kSessionHeartbeat: {
        const auto& h = command.session_heartbeat();
        auto it = sessions.find(h.session_id());
        if (it == sessions.end()) break;
        SessionRecord& rec = it->second;
        int side = SideOf(rec.session, uuid);
        if (side < 0 || rec.Final() || h.relay_epoch() != rec.session.relay_epoch()) break;
        // A beat from either side extends the lease for both. With a lease of 30 s, a beat at
        // second 100 moves the end to second 130.
        rec.lease_expires = now + options.session_lease;
        rec.session.set_lease_expires_at(core::UnixMillis(rec.lease_expires));
        // A token with less than half its life left is renewed.
        if (rec.token_expires[side] - now < options.session_token_lifetime / 2) {
          controlauth::Claims c;
          c.SessionID = rec.session.session_id();
          c.NodeID = rec.session.relay_node_id();
          c.DeviceUUID = uuid;
          c.Role = RoleOf(side);
          c.Purpose = std::string(kPurposeSession);
          c.RelayEpoch = rec.session.relay_epoch();
          // The epoch of the stream the beat came on, so after a reconnect the renewed token
          // follows the new stream.
          c.ConnectionEpoch = epoch;
          c.ExpiresAt = now + options.session_token_lifetime;
          // Noted so that the next beats do not renew again until half of the new life is gone.
          rec.token_expires[side] = c.ExpiresAt;
          pb::ControlEvent ev;
          auto* lease = ev.mutable_lease();
          lease->set_session_id(c.SessionID);
          lease->set_relay_epoch(c.RelayEpoch);
          // This is the end of the token, not of the session lease extended above. The event goes
          // only to the device that sent the beat.
          lease->set_expires_at(core::UnixMillis(c.ExpiresAt));
          lease->set_session_token(signer->SignToken(c));
          QueueLocked(out, uuid, std::move(ev));
        }
        break;
      }
      case pb::DeviceCommand::kQuality: {
        // The last report of each device, answering a probe request or its own pass.
        auto& kept = quality[uuid];
        // Each report replaces the last one whole; results past the limit are dropped.
        kept.clear();
        for (const auto& q : command.quality().results()) {
          if (kept.size() >= kMaxQualityResults) break;
          kept.push_back(q);
        }
        break;
      }
      default:
        break;
    }
    // Waiters test their condition again, so waking them after an ignored command does no harm.
    changed.notify_all();
  }
  Deliver(out);
}

// Gives the session a new epoch and sends both devices a plan, for the first accept and for each
// replan alike. If a device has no control stream or no relay fits, the session ends instead, so
// callers must not assume it is still open afterwards.
void ControlServer::Impl::PlanLocked(SessionRecord& rec, Outbox& out) {
  pb::Session& s = rec.session;
  const std::string uuids[2] = {s.server_uuid(), s.client_uuid()};
  uint64_t conn_epochs[2] = {0, 0};
  // Both streams are checked before anything changes, so a missing one leaves no half-made plan.
  for (int side = 0; side < 2; ++side) {
    auto it = streams.find(uuids[side]);
    if (it == streams.end()) {
      EndSessionLocked(rec, kFailed, "ControlDisconnected", out);
      return;
    }
    conn_epochs[side] = it->second->epoch;
  }
  // An automatic session without a rendezvous goes straight to the relay. A "p2p_only" session
  // keeps its transport and ends below when none is found.
  if (rec.automatic && rec.transport == "p2p" && PickRelayLocked("p2p") == nullptr) {
    rec.transport = "relay";
  }
  const RelayRecord* relay = PickRelayLocked(rec.transport);
  if (!relay) {
    EndSessionLocked(rec, kFailed, "NoRelayAvailable", out);
    return;
  }
  auto now = Now();
  const auto expires = now + options.session_token_lifetime;
  // Must come before the new tickets are stored, because it removes all tickets of the session.
  DropTicketsLocked(s.session_id());
  // The epoch starts at 0, so the first plan has 1. After a replan to 2, anything the devices
  // still report about 1 is ignored.
  s.set_relay_epoch(s.relay_epoch() + 1);
  s.set_transport(rec.transport);
  s.set_relay_node_id(relay->node.node_id());
  s.set_relay_name(relay->node.name());
  s.set_status(std::string(kConnecting));
  s.set_reason("");
  // A success reported for the old plan must not count towards the new one.
  rec.transported[0] = rec.transported[1] = false;
  rec.ready[0] = rec.ready[1] = false;
  rec.lease_expires = now + options.session_lease;
  s.set_lease_expires_at(core::UnixMillis(rec.lease_expires));
  // Queued ahead of the plans, so each device is told of the new epoch before it gets the plan for
  // it.
  PushSessionLocked(rec, out);

  // One ticket is made per resource and side: a share with both resources gives four. With
  // neither, the plans go out without tickets.
  std::vector<std::string> resources;
  if (!s.config().network_adapter_id().empty()) resources.emplace_back("network");
  if (!s.config().j2534_device_id().empty()) resources.emplace_back("j2534");
  // Both sides of one resource share the punching attempt and its key.
  std::vector<std::pair<std::string, std::string>> punch;
  for (size_t i = 0; i < resources.size(); ++i) punch.emplace_back(RandomHex(16), RandomHex(32));

  for (int side = 0; side < 2; ++side) {
    // Each side gets the key of the other one: side 0 that of the connecting device, side 1 that
    // of the sharing device.
    const auto& peer_key = devices.at(uuids[1 - side]).public_key;
    pb::ControlEvent ev;
    auto* plan = ev.mutable_plan();
    plan->set_session_id(s.session_id());
    plan->set_transport(rec.transport);
    plan->set_relay_epoch(s.relay_epoch());
    // The relay is already set on the session, so the count of active sessions in the plan
    // includes this one.
    FillRelayLocked(*relay, plan->mutable_node());
    plan->set_peer_public_key(std::string(peer_key.begin(), peer_key.end()));
    for (size_t i = 0; i < resources.size(); ++i) {
      std::string ticket_text = RandomHex(32);
      TicketRecord t;
      t.session_id = s.session_id();
      t.relay_epoch = s.relay_epoch();
      t.role = RoleOf(side);
      t.resource = resources[i];
      t.device_uuid = uuids[side];
      t.node_id = relay->node.node_id();
      t.expires = expires;
      // Stored under the digest of its text; CheckRelayTicket digests what it is shown to find the
      // record. The text itself goes only into the plan.
      tickets[core::HexEncode(Digest(ticket_text))] = std::move(t);
      auto* ticket = plan->add_tickets();
      ticket->set_resource(resources[i]);
      ticket->set_relay_token(ticket_text);
      ticket->set_attempt_id(punch[i].first);
      ticket->set_punch_token(punch[i].second);
      // Wipes the local text after its last use; the plan has its own copy by now.
      core::SecureZero(ticket_text);
    }
    controlauth::Claims c;
    c.SessionID = s.session_id();
    c.NodeID = relay->node.node_id();
    c.DeviceUUID = uuids[side];
    c.Role = RoleOf(side);
    c.Purpose = std::string(kPurposeSession);
    c.RelayEpoch = s.relay_epoch();
    c.ConnectionEpoch = conn_epochs[side];
    c.ExpiresAt = expires;
    // Kept so that heartbeats can tell when the token is due for renewal.
    rec.token_expires[side] = expires;
    plan->set_session_token(signer->SignToken(c));
    plan->set_expires_at(core::UnixMillis(expires));
    QueueLocked(out, uuids[side], std::move(ev));
  }
}

void ControlServer::Impl::DropTicketsLocked(const std::string& session_id) {
  std::erase_if(tickets, [&](const auto& t) { return t.second.session_id == session_id; });
}

// Does not test whether the session has ended already; callers do, since a second call would
// overwrite the reason and the closing time. The tickets go at once, so relays stop admitting,
// while the record stays readable until it is forgotten.
void ControlServer::Impl::EndSessionLocked(SessionRecord& rec, std::string_view status,
                                           std::string_view reason, Outbox& out) {
  DropTicketsLocked(rec.session.session_id());
  rec.session.set_status(std::string(status));
  rec.session.set_reason(std::string(reason));
  rec.session.set_closed_at(core::UnixMillis(Now()));
  PushSessionLocked(rec, out);
}

// Sends the whole session to both devices; one without a control stream simply misses it.
void ControlServer::Impl::PushSessionLocked(const SessionRecord& rec, Outbox& out) {
  for (const std::string& uuid : {rec.session.server_uuid(), rec.session.client_uuid()}) {
    pb::ControlEvent ev;
    *ev.mutable_session() = rec.session;
    QueueLocked(out, uuid, std::move(ev));
  }
  changed.notify_all();
}

// An undecided offer is judged by its own deadline and fails; a planned session is judged by its
// lease and closes. Ending a session does not erase it, so the loop stays valid; forgetting waits
// until after it.
void ControlServer::Impl::SweepLocked(Outbox& out) {
  auto now = Now();
  for (auto& [id, rec] : sessions) {
    if (rec.Final()) continue;
    if (rec.session.status() == kWaitingAccept) {
      if (now >= rec.offer_expires) EndSessionLocked(rec, kFailed, "SessionExpired", out);
    } else if (now >= rec.lease_expires) {
      EndSessionLocked(rec, kClosed, "SessionExpired", out);
    }
  }
  ForgetOldSessionsLocked();
}

// Removes the oldest ended sessions until the limit is met. Open ones are never removed: with a
// limit of 3 and five sessions of which one has ended, that one goes and four remain.
void ControlServer::Impl::ForgetOldSessionsLocked() {
  while (sessions.size() > options.max_sessions) {
    auto oldest = sessions.end();
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
      if (it->second.Final() &&
          (oldest == sessions.end() || it->second.order < oldest->second.order))
        oldest = it;
    }
    if (oldest == sessions.end()) return;
    sessions.erase(oldest);
  }
}

// With served_only, sessions in which the device is the connecting side are left open.
void ControlServer::Impl::EndSessionsOfLocked(const std::string& uuid, bool served_only,
                                              std::string_view reason, Outbox& out) {
  for (auto& [id, rec] : sessions) {
    if (rec.Final()) continue;
    int side = SideOf(rec.session, uuid);
    if (side == 0 || (side == 1 && !served_only)) EndSessionLocked(rec, kClosed, reason, out);
  }
}

// Returns false for an unknown device. Enabling only clears the flag; sessions ended before stay
// ended.
bool ControlServer::Impl::DisableDevice(const std::string& uuid, bool disabled) {
  Outbox out;
  std::shared_ptr<StreamState> stream;
  {
    std::lock_guard lock(mu);
    auto it = devices.find(uuid);
    if (it == devices.end()) return false;
    it->second.disabled = disabled;
    if (disabled) {
      EndSessionsOfLocked(uuid, false, "DeviceDisabled", out);
      // The shared pointer keeps the stream alive after the server mutex is released.
      if (auto sit = streams.find(uuid); sit != streams.end()) stream = sit->second;
    }
  }
  // The session endings are delivered before the stream is told to finish, so they come ahead of
  // its end.
  Deliver(out);
  if (stream) {
    {
      std::lock_guard lock(stream->mu);
      // A stream that is already finishing keeps its first status.
      if (!stream->finish)
        stream->finish = Fail(grpc::StatusCode::PERMISSION_DENIED, "DeviceDisabled");
    }
    PumpStream(stream);
  }
  return true;
}

// Sweeps after each interval or when woken early. The mutex is released while events are delivered
// and state is saved, so other calls can go on meanwhile.
void ControlServer::Impl::RunSweeper() {
  std::unique_lock lock(mu);
  while (!sweeper_stop) {
    sweeper_wake.wait_for(lock, options.sweep_interval);
    // Tested again after the wait, so a stop does not start another sweep.
    if (sweeper_stop) break;
    Outbox out;
    SweepLocked(out);
    lock.unlock();
    Deliver(out);
    SaveStateIfChanged();
    lock.lock();
  }
}

// Empty both for a device that has not reported and for one whose last report held no results.
std::vector<pb::NetworkQuality> ControlServer::QualityOf(const std::string& device_uuid) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->quality.find(device_uuid);
  if (it == impl_->quality.end()) return {};
  return it->second;
}

std::optional<pb::Session> ControlServer::SessionOf(const std::string& session_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->sessions.find(session_id);
  if (it == impl_->sessions.end()) return std::nullopt;
  return it->second.session;
}

// An unknown session counts as not there yet, so the wait may start early. Only the status at the
// moment of a check counts: one that is passed through quickly can be missed.
core::Result<pb::Session> ControlServer::WaitForSessionStatus(const std::string& session_id,
                                                              const std::string& status,
                                                              milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  pb::Session found;
  bool ok = impl_->changed.wait_for(lock, timeout, [&] {
    auto it = impl_->sessions.find(session_id);
    if (it == impl_->sessions.end() || it->second.session.status() != status) return false;
    found = it->second.session;
    return true;
  });
  if (!ok) return std::unexpected(core::Error::New("session " + session_id + " not " + status));
  return found;
}

// Does not count against max_replans and keeps the transport of the session. Success means that
// planning ran; without a relay or a stream the session has ended, which its status shows.
core::Status ControlServer::Replan(const std::string& session_id) {
  Outbox out;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->sessions.find(session_id);
    if (it == impl_->sessions.end() ||
        (it->second.session.status() != kConnecting && it->second.session.status() != kConnected)) {
      return std::unexpected(core::Error::New("no planned session " + session_id));
    }
    impl_->PlanLocked(it->second, out);
  }
  ControlServer::Impl::Deliver(out);
  return core::Ok();
}

// Takes the same path as a device's own request, with the same refusals. The connecting device's
// stream is not checked here; if it is missing, the session ends with "ControlDisconnected" once
// it is planned.
core::Result<pb::Session> ControlServer::OpenSession(const std::string& client_share_id,
                                                     const std::string& share_id,
                                                     const std::string& policy,
                                                     const std::string& password) {
  Outbox out;
  pb::Session session;
  grpc::Status st;
  {
    std::lock_guard lock(impl_->mu);
    auto client = std::find_if(impl_->devices.begin(), impl_->devices.end(),
                               [&](const auto& d) { return d.second.share_id == client_share_id; });
    if (client == impl_->devices.end()) {
      return std::unexpected(core::Error::New("DeviceNotFound"));
    }
    pb::ConnectRequest req;
    req.set_share_id(share_id);
    req.set_transport_policy(policy);
    req.set_password(password);
    // An empty login has no user ID, so no connection is saved.
    const LoginSession nobody;
    st = impl_->ConnectLocked(client->first, nobody, req, &session, out);
  }
  ControlServer::Impl::Deliver(out);
  if (!st.ok()) return std::unexpected(core::Error::New(st.error_message()));
  return session;
}

// Needs no device, unlike CloseSessionLocked. A session that has ended already is a success and
// keeps its reason.
core::Status ControlServer::CloseSession(const std::string& session_id) {
  Outbox out;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->sessions.find(session_id);
    if (it == impl_->sessions.end()) {
      return std::unexpected(core::Error::New("SessionNotFound"));
    }
    if (!it->second.Final()) impl_->EndSessionLocked(it->second, kClosed, "", out);
  }
  ControlServer::Impl::Deliver(out);
  return core::Ok();
}

}  // namespace movra::controlserver
