#pragma once

// Traffic of the members of an Ethernet share, as the sharing side publishes it.
//
// The relay reports a member's traffic in its "members" messages when it counts it; for those
// members the sharing side only adds what the relay cannot see (frames on direct links). Members
// that the relay reports without traffic are counted here, frame by frame: every frame sent to
// the member's MAC, every group frame while it is online, every frame received from its MAC.
// Local totals are kept by member id for the life of the run, so that they survive a member going
// offline and a reconnection of the link.
//
// Touched only by the run's forwarding loop, on its task; no lock.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "endpoint/snapshot.h"
#include "protocol/protocol.h"

namespace movra::endpoint {

class MemberTrafficTracker {
 public:
  // Takes a new members list from the relay ("traffic" messages included). Keeps local totals of
  // the members still counted locally, drops direct entries of members no longer listed, forgets
  // every local total when every member carries relay traffic. Clears Changed().
  void Update(const std::vector<protocol::Member>& members);

  // The snapshot's member list for `members`, in its order: the relay's traffic, or the local
  // total, or none; plus the member's direct-link bytes when the entry has traffic.
  std::vector<Member> Publish(const std::vector<protocol::Member>& members) const;

  // Whether frames sent to the link must be passed to ObserveToClients (some online member is
  // counted locally).
  bool CountsSent() const noexcept { return !online_.empty(); }
  // Whether frames received from the link must be passed to ObserveFromClient (some member is
  // counted locally).
  bool CountsReceived() const noexcept { return counting_; }

  // A frame sent to the link: counted for the member it goes to, or for every online member
  // counted locally when it is a group frame; a frame with a member's source MAC counts for nobody.
  void ObserveToClients(std::span<const uint8_t> frame);
  // A frame received from the link: counted for the member whose MAC is its source.
  void ObserveFromClient(std::span<const uint8_t> frame);

  // Whether the member's traffic is counted here (the last list has it without relay traffic).
  bool CountedLocally(std::string_view member_id) const;
  // Bytes carried on the member's direct link while the relay counts its traffic: rx sent to the
  // member, tx received from it. Sets Changed().
  void AddDirect(std::string_view member_id, uint64_t rx, uint64_t tx);

  // Whether counts changed since the last Update or ClearChanged.
  bool Changed() const noexcept { return changed_; }
  void ClearChanged() noexcept { changed_ = false; }

  // The last members list.
  const std::vector<protocol::Member>& Members() const noexcept { return members_; }

  // The link ended: forget the list and the per-frame tables; local totals and direct entries
  // stay for the next list.
  void ClearRoutes();

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  template <typename V>
  using ByID = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

  std::vector<protocol::Member> members_;
  // Local totals by member id: exactly the members of the list without relay traffic. The
  // values never move once built (node-based map), so the per-frame tables point into it.
  ByID<MemberTraffic> totals_;
  ByID<MemberTraffic> direct_;
  // Every member with a valid MAC: its local total while it is online and counted locally, else
  // null. Only meaningful while counting_.
  std::unordered_map<uint64_t, MemberTraffic*> by_mac_;
  bool counting_ = false;
  std::vector<MemberTraffic*> online_;  // local totals of online members, in list order
  bool changed_ = false;
};

}  // namespace movra::endpoint
