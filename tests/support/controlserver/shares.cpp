// Shares: publishing, updating and withdrawing a device's share, and what other devices may learn
// of one (its state by share ID, the enabled and online flags of a batch of IDs).

#include "tests/support/controlserver/internal.h"

namespace movra::controlserver {

namespace {

constexpr uint32_t kMaxConnections = 128;
constexpr int kMaxAddressEntries = 64;

bool NineDigits(std::string_view id) {
  return id.size() == 9 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty, or exactly six ASCII digits (digits of other scripts are refused).
bool ValidSharePassword(std::string_view p) {
  return p.empty() || (p.size() == 6 && std::all_of(p.begin(), p.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; }));
}

bool ValidConfig(const pb::ShareConfig& c) {
  if (c.network_adapter_id().empty() && c.j2534_device_id().empty()) return false;
  for (const std::string* f :
       {&c.network_adapter_id(), &c.j2534_device_id(), &c.network_adapter_name(),
        &c.j2534_device_name(), &c.network_channel_id()}) {
    if (f->size() > kMaxShortText) return false;
  }
  if (c.network_prefixes_size() > kMaxAddressEntries ||
      c.network_addresses_size() > kMaxAddressEntries) {
    return false;
  }
  for (const auto& p : c.network_prefixes()) {
    if (p.size() > 64) return false;
  }
  for (const auto& a : c.network_addresses()) {
    if (a.size() > 64) return false;
  }
  return true;
}

}  // namespace

void ControlServer::Impl::FillShareLocked(const std::string& uuid, pb::Share* out) {
  const auto& d = devices.at(uuid);
  out->set_share_id(d.share_id);
  out->set_device_name(d.name);
  out->set_online(streams.contains(uuid));
  if (d.share) {
    *out->mutable_config() = d.share->config;
    out->set_requires_password(d.share->requires_password);
    out->set_manual_accept(d.share->manual_accept);
  }
}

// Publishing again with the same request is how a device restores its share after a
// reconnection, so EnableShare replaces an enabled share; UpdateShare needs one.
grpc::Status ControlServer::Impl::EnableShareLocked(const std::string& uuid,
                                                    const pb::EnableShareRequest& req, bool update,
                                                    pb::Share* resp, Outbox& out) {
  auto& d = devices.at(uuid);
  if (update && !d.share) return Fail(grpc::StatusCode::FAILED_PRECONDITION, "ShareOffline");
  if (!ValidSharePassword(req.password()) || req.max_connections() > kMaxConnections ||
      !ValidConfig(req.config())) {
    return Fail(grpc::StatusCode::INVALID_ARGUMENT, "InvalidShareConfig");
  }
  ShareRecord r;
  r.config = req.config();
  r.requires_password = !req.password().empty();
  if (r.requires_password) {
    r.password_salt.resize(16);
    core::RandomBytes(r.password_salt);
    r.password_hash = HashPassword(req.password(), r.password_salt);
  }
  r.manual_accept = req.manual_accept();
  r.max_connections = req.max_connections() == 0 ? kMaxConnections : req.max_connections();
  d.share = std::move(r);
  FillShareLocked(uuid, resp);
  pb::ControlEvent ev;
  *ev.mutable_share() = *resp;
  QueueLocked(out, uuid, std::move(ev));
  return grpc::Status::OK;
}

// Withdrawing a share ends the sessions it serves; withdrawing none is not an error.
void ControlServer::Impl::DisableShareLocked(const std::string& uuid, pb::Share* resp,
                                             Outbox& out) {
  auto& d = devices.at(uuid);
  bool had = d.share.has_value();
  d.share.reset();
  if (had) EndSessionsOfLocked(uuid, true, "ShareOffline", out);
  FillShareLocked(uuid, resp);
  if (had) {
    pb::ControlEvent ev;
    *ev.mutable_share() = *resp;
    QueueLocked(out, uuid, std::move(ev));
  }
}

void ControlServer::Impl::RemoteShareStatusesLocked(const pb::RemoteShareStatusRequest& req,
                                                    pb::RemoteShareStatuses* resp) {
  for (const auto& id : req.share_ids()) {
    (*resp->mutable_enabled())[id] = false;
    if (!NineDigits(id)) continue;
    for (const auto& [uuid, d] : devices) {
      if (d.share_id != id) continue;
      (*resp->mutable_enabled())[id] = d.share.has_value();
      (*resp->mutable_online())[id] = streams.contains(uuid);
      break;
    }
  }
}

std::string ControlServer::ShareIDOf(const std::string& device_uuid) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->devices.find(device_uuid);
  return it == impl_->devices.end() ? "" : it->second.share_id;
}

}  // namespace movra::controlserver
