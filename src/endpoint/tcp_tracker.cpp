/*
 * Turns passing Ethernet frames into a table of TCP connections. ReadObservedTCP parses and checks
 * a frame; Observe then orients the segment so that the member is the client, matches address and
 * MAC against member_by_ip_, and moves the flow in flows_ through its states. UpdateMembers has to
 * fill member_by_ip_ before Observe can create a flow, and it drops the flows of members that
 * changed. Time comes in only as the now argument. Expired flows leave through Expire, which
 * Snapshot runs first, or through Observe when a segment hits one.
 */
#include "endpoint/tcp_tracker.h"

#include <algorithm>
#include <tuple>

#include "endpoint/mac.h"
#include "net/ethernet.h"
#include "relay/switchboard.h"

namespace movra::endpoint {

namespace {

using net::Be16;
using net::Be32;
using net::kIPv4MinHeader;

constexpr size_t kTCPMinHeader = 20;
constexpr uint8_t kProtocolTCP = 6;
constexpr uint16_t kFragmentMask = 0x3FFF;  // MF and the offset; DF is allowed

std::string Endpoint(uint32_t ip, uint16_t port) {
  std::string text = relay::internal::IPAddress(ip);
  text += ':';
  text += std::to_string(port);
  return text;
}

}  // namespace

bool ValidTCPAddress(uint32_t a) noexcept {
  if (a == 0 || a == 0xFFFFFFFF) return false;
  if ((a >> 24) == 127) return false;  // loopback
  if ((a >> 28) == 0xE) return false;  // multicast
  return true;
}

bool ValidTCPAddress(std::string_view text) noexcept {
  const auto ip = relay::internal::IPNumber(text);
  return ip && ValidTCPAddress(*ip);
}

std::optional<ObservedTCP> ReadObservedTCP(std::span<const uint8_t> frame) noexcept {
  const auto payload = net::SkipVLANTags(frame);
  if (!payload) return std::nullopt;
  const uint8_t* const data = frame.data();
  const size_t size = frame.size();
  const size_t pos = payload->offset;
  // The subtraction is unsigned, so it relies on SkipVLANTags giving an offset within the frame.
  if (payload->type != net::kEtherTypeIPv4 || size - pos < kIPv4MinHeader) return std::nullopt;

  const uint8_t* const ip = data + pos;
  const size_t remaining = size - pos;
  if ((ip[0] >> 4) != 4 || ip[9] != kProtocolTCP) return std::nullopt;
  // DF alone passes (0x4000 & 0x3FFF is 0). Later fragments carry no TCP header, and a first
  // fragment would give a wrong payload length.
  if ((Be16(ip + 6) & kFragmentMask) != 0) return std::nullopt;
  const size_t ihl = size_t{ip[0] & 0x0Fu} * 4;
  const size_t total = Be16(ip + 2);
  // The IPv4 total length bounds the segment, not the frame size, so Ethernet padding is not
  // counted: 2 data bytes with 6 of padding give total 42, remaining 48 and payload 2.
  if (ihl < kIPv4MinHeader || total > remaining || total < ihl + kTCPMinHeader) {
    return std::nullopt;
  }
  const uint8_t* const tcp = ip + ihl;
  const size_t tcp_length = total - ihl;
  const size_t data_offset = static_cast<size_t>(tcp[12] >> 4) * 4;
  if (data_offset < kTCPMinHeader || data_offset > tcp_length) return std::nullopt;

  ObservedTCP out{};
  out.src_ip = Be32(ip + 12);
  out.dst_ip = Be32(ip + 16);
  if (!ValidTCPAddress(out.src_ip) || !ValidTCPAddress(out.dst_ip) || out.src_ip == out.dst_ip) {
    return std::nullopt;
  }
  out.src_port = Be16(tcp);
  out.dst_port = Be16(tcp + 2);
  if (out.src_port == 0 || out.dst_port == 0) return std::nullopt;
  out.flags = tcp[13];
  if ((out.flags & kTCPSyn) != 0 && (out.flags & (kTCPFin | kTCPRst)) != 0) return std::nullopt;
  out.seq = Be32(tcp + 4);
  out.ack = Be32(tcp + 8);
  out.payload = static_cast<uint32_t>(tcp_length - data_offset);
  return out;
}

size_t TCPConnectionTracker::KeyHash::operator()(const Key& k) const noexcept {
  // The addresses fill all 64 bits of a and the ports the low 48 of b, so no part of the key is
  // lost before mixing.
  uint64_t a = (uint64_t{k.client_ip} << 32) | k.remote_ip;
  uint64_t b = (uint64_t{k.client_port} << 16) | k.remote_port;
  // A 64-bit mix of both halves (splitmix finaliser).
  uint64_t h = a ^ (b * 0x9E3779B97F4A7C15ull);
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 31;
  return static_cast<size_t>(h);
}

// Builds the new address map beside the old one, because the flow clean-up compares the two. If
// two members share an address, the later one wins.
void TCPConnectionTracker::UpdateMembers(const std::vector<protocol::Member>& members) {
  std::unordered_map<uint32_t, MemberEntry> next;
  for (const auto& member : members) {
    if (member.ID.empty() || member.Status != protocol::kMemberOnline) continue;
    const auto ip = relay::internal::IPNumber(member.IP);
    if (!ip || !ValidTCPAddress(*ip)) continue;
    const auto mac = EthernetMAC(member.MAC);
    if (!mac) continue;
    next[*ip] = MemberEntry{member.ID, MACKey(mac->data())};
  }
  std::erase_if(flows_, [&](const auto& entry) {
    const uint32_t client = entry.first.client_ip;
    const auto before = member_by_ip_.find(client);
    const auto after = next.find(client);
    const bool had = before != member_by_ip_.end();
    const bool has = after != next.end();
    if (had != has) return true;
    if (!had) return false;
    return before->second.id != after->second.id || before->second.mac != after->second.mac;
  });
  // Replaced only now: the predicate above still reads the old entries.
  member_by_ip_ = std::move(next);
}

// Keeps the flow in the table but hidden. A repeated RST comes here again and extends the expiry;
// other late segments do not.
void TCPConnectionTracker::Finish(Flow& flow, core::TimePoint now) {
  flow.status = Status::kFinished;
  flow.expires = now + kClosingExpiry;
}

void TCPConnectionTracker::Observe(std::span<const uint8_t> frame, bool from_member, bool managed,
                                   core::TimePoint now) {
  const auto segment = ReadObservedTCP(frame);
  if (!segment) return;

  // Orientation: the client is always the member's end; direction 0 runs from the member.
  Key key;
  size_t dir;
  uint64_t member_mac;
  if (from_member) {
    key = {segment->src_ip, segment->dst_ip, segment->src_port, segment->dst_port};
    dir = 0;
    // A parsed segment implies a whole Ethernet header, so bytes 0 to 11 exist: destination MAC
    // first, then source.
    member_mac = MACKey(frame.data() + 6);
  } else {
    key = {segment->dst_ip, segment->src_ip, segment->dst_port, segment->src_port};
    dir = 1;
    member_mac = MACKey(frame.data());
  }
  const size_t other = 1 - dir;
  const auto member = member_by_ip_.find(key.client_ip);
  if (member == member_by_ip_.end() || member->second.mac != member_mac) return;

  const uint8_t flags = segment->flags;
  const bool syn = (flags & kTCPSyn) != 0;
  const bool ack = (flags & kTCPAck) != 0;
  const bool fin = (flags & kTCPFin) != 0;
  const bool pure_syn = syn && !ack;

  auto it = flows_.find(key);
  // Expire may not have run since the deadline, and a stale flow would otherwise absorb this
  // segment.
  if (it != flows_.end() && it->second.expires && *it->second.expires <= now) {
    flows_.erase(it);
    it = flows_.end();
  }

  // Handled before the creation step, so a RST never opens a flow.
  if ((flags & kTCPRst) != 0) {
    if (it != flows_.end()) Finish(it->second, now);
    return;
  }

  if (pure_syn && it != flows_.end()) {
    const Flow& f = it->second;
    // A repeated SYN with the same number keeps the flow. A new number, an ended or closing flow,
    // or a connected one whose opening SYN was not seen means a new connection on the same ports.
    const bool replace = f.status == Status::kFinished || f.status == Status::kClosing ||
                         (f.syn[dir].seen && f.syn[dir].value != segment->seq) ||
                         (f.status == Status::kConnected && !f.syn[0].seen && !f.syn[1].seen);
    if (replace) {
      flows_.erase(it);
      it = flows_.end();
    }
  }

  if (it == flows_.end()) {
    Status status;
    // A SYN or SYN-ACK opens a flow as connecting, and data with ACK opens one already under way.
    // A bare ACK or a FIN opens none, as it may be the tail of a closed connection.
    if (syn) {
      status = Status::kConnecting;
    } else if (ack && !fin && segment->payload > 0) {
      status = Status::kConnected;
    } else {
      return;
    }
    // Checked after the erasures above, so a replaced flow gets its place back in a full table.
    if (flows_.size() >= kMaxFlows) return;
    Flow flow;
    flow.status = status;
    it = flows_.emplace(key, flow).first;
  }

  Flow& f = it->second;
  if (f.status == Status::kFinished) return;
  if (managed) f.managed = true;
  if (pure_syn) f.syn[dir] = {true, segment->seq};
  if (syn && ack) f.syn_ack = true;
  // A bare ACK after a lone SYN proves nothing; a seen SYN-ACK or payload is needed. Connected
  // flows then have no expiry.
  if (f.status == Status::kConnecting && !syn && ack && (f.syn_ack || segment->payload > 0)) {
    f.status = Status::kConnected;
    f.expires.reset();
  }
  // Only the first FIN per direction counts. It takes one sequence number after its data: 1001
  // with 10 bytes is acknowledged by 1012.
  if (fin && !f.fin[dir].seen) {
    f.status = Status::kClosing;
    f.fin[dir] = {true, segment->seq + segment->payload + 1};
  }
  // The signed difference survives wrap-around: for an expected 0, ack 0xFFFFFFFF gives -1 and
  // does not count, while ack 0 does.
  if (ack && f.fin[other].seen && static_cast<int32_t>(segment->ack - f.fin[other].value) >= 0) {
    f.fin_acked[other] = true;
  }
  if (f.fin_acked[0] && f.fin_acked[1]) {
    Finish(f, now);
    return;
  }
  switch (f.status) {
    case Status::kClosing:
      f.expires = now + kClosingExpiry;
      break;
    case Status::kConnecting:
      f.expires = now + kConnectingExpiry;
      break;
    default:
      break;
  }
}

// The deadline itself counts as expired.
void TCPConnectionTracker::Expire(core::TimePoint now) {
  std::erase_if(flows_, [now](const auto& entry) {
    return entry.second.expires && *entry.second.expires <= now;
  });
}

std::vector<TCPConnection> TCPConnectionTracker::Snapshot(core::TimePoint now) {
  Expire(now);
  // Pointers into flows_ stay valid because the table is not changed again before the return.
  std::vector<const std::pair<const Key, Flow>*> live;
  live.reserve(flows_.size());
  for (const auto& entry : flows_) {
    if (entry.second.status != Status::kFinished) live.push_back(&entry);
  }
  // The hash table has no useful order. Comparing all four key fields leaves no ties, so equal
  // tables list alike.
  std::sort(live.begin(), live.end(), [](const auto* a, const auto* b) {
    const Key& x = a->first;
    const Key& y = b->first;
    return std::tie(x.client_ip, x.client_port, x.remote_ip, x.remote_port) <
           std::tie(y.client_ip, y.client_port, y.remote_ip, y.remote_port);
  });
  std::vector<TCPConnection> out;
  out.reserve(live.size());
  for (const auto* entry : live) {
    const Key& k = entry->first;
    std::string status;
    switch (entry->second.status) {
      case Status::kConnecting:
        status = "connecting";
        break;
      case Status::kConnected:
        status = "connected";
        break;
      case Status::kClosing:
        status = "closing";
        break;
      case Status::kFinished:
        break;
    }
    out.push_back(TCPConnection{Endpoint(k.client_ip, k.client_port),
                                Endpoint(k.remote_ip, k.remote_port), std::move(status),
                                entry->second.managed});
  }
  return out;
}

}  // namespace movra::endpoint
