/*
 * Keeps byte counts for the members of an Ethernet share from three sources: relay figures in the
 * members list, totals counted here frame by frame, and direct-link bytes. Update rebuilds two
 * tables of pointers into the local totals, one by MAC and one of online members, and the Observe
 * methods add frame sizes through them without looking up ids. Publish joins the sources when
 * read, so direct bytes stay out of the stored totals.
 */
#include "endpoint/member_traffic.h"

#include <algorithm>

#include "endpoint/adapter.h"
#include "endpoint/mac.h"

namespace movra::endpoint {

void MemberTrafficTracker::Update(const std::vector<protocol::Member>& members) {
  if (!direct_.empty()) {
    std::erase_if(direct_, [&](const auto& entry) {
      return std::none_of(members.begin(), members.end(),
                          [&](const protocol::Member& m) { return m.ID == entry.first; });
    });
  }
  members_ = members;
  // Both tables point into totals_, which is cleared or replaced below, so they are emptied first.
  by_mac_.clear();
  online_.clear();
  changed_ = false;

  // Also true for an empty list, which therefore drops the local totals too.
  const bool all_relay = std::all_of(members.begin(), members.end(), [](const protocol::Member& m) {
    return m.Traffic.has_value();
  });
  if (all_relay) {
    // The relay counts everyone: local totals are forgotten.
    totals_.clear();
    counting_ = false;
    return;
  }

  ByID<MemberTraffic> totals;
  for (const auto& member : members) {
    MemberTraffic* total = nullptr;
    if (!member.Traffic) {
      auto it = totals.find(member.ID);
      if (it == totals.end()) {
        // Carry on from the earlier total, or from zero for a member new to local counting.
        const auto previous = totals_.find(member.ID);
        it = totals
                 .emplace(member.ID, previous != totals_.end() ? previous->second : MemberTraffic{})
                 .first;
      }
      total = &it->second;
    }
    const bool online = member.Status == protocol::kMemberOnline;
    if (online && total != nullptr) online_.push_back(total);
    // A member whose MAC is not accepted gets no entry, yet stays in online_ and still counts
    // group frames.
    if (const auto mac = EthernetMAC(member.MAC)) {
      // The null entry still marks the MAC as a member's, which the source check in
      // ObserveToClients relies on.
      by_mac_[MACKey(mac->data())] = online ? total : nullptr;
    }
  }
  // Moving the map keeps its nodes, so the pointers in by_mac_ and online_ stay valid.
  totals_ = std::move(totals);
  counting_ = true;
}

std::vector<Member> MemberTrafficTracker::Publish(
    const std::vector<protocol::Member>& members) const {
  std::vector<Member> out;
  out.reserve(members.size());
  for (const auto& m : members) {
    Member entry{m.ID, m.IP, m.MAC, m.Status, std::nullopt};
    if (m.Traffic) {
      entry.Traffic = MemberTraffic{m.Traffic->RxBytes, m.Traffic->TxBytes};
    } else if (const auto it = totals_.find(m.ID); it != totals_.end()) {
      entry.Traffic = it->second;
    }
    if (entry.Traffic) {
      if (const auto it = direct_.find(m.ID); it != direct_.end()) {
        entry.Traffic->RxBytes += it->second.RxBytes;
        entry.Traffic->TxBytes += it->second.TxBytes;
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

void MemberTrafficTracker::ObserveToClients(std::span<const uint8_t> frame) {
  if (online_.empty() || frame.size() < kMinFrameSize) return;
  if (by_mac_.contains(MACKey(frame.data() + 6))) return;  // a member's own frame
  const uint64_t length = frame.size();
  // The lowest bit of the first destination byte marks a group address: set in 0xff and 0x01,
  // clear in 0x02.
  if ((frame[0] & 1) != 0) {
    for (MemberTraffic* total : online_) total->RxBytes += length;
    changed_ = true;
    return;
  }
  const auto it = by_mac_.find(MACKey(frame.data()));
  if (it == by_mac_.end() || it->second == nullptr) return;
  it->second->RxBytes += length;
  changed_ = true;
}

void MemberTrafficTracker::ObserveFromClient(std::span<const uint8_t> frame) {
  if (!counting_ || frame.size() < kMinFrameSize) return;
  const auto it = by_mac_.find(MACKey(frame.data() + 6));
  if (it == by_mac_.end() || it->second == nullptr) return;
  it->second->TxBytes += frame.size();
  changed_ = true;
}

bool MemberTrafficTracker::CountedLocally(std::string_view member_id) const {
  return totals_.find(member_id) != totals_.end();
}

void MemberTrafficTracker::AddDirect(std::string_view member_id, uint64_t rx, uint64_t tx) {
  auto it = direct_.find(member_id);
  if (it == direct_.end()) it = direct_.emplace(std::string(member_id), MemberTraffic{}).first;
  it->second.RxBytes += rx;
  it->second.TxBytes += tx;
  changed_ = true;
}

void MemberTrafficTracker::ClearRoutes() {
  members_.clear();
  by_mac_.clear();
  online_.clear();
  counting_ = false;
}

}  // namespace movra::endpoint
