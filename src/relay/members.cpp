// Members reports, the owner's presence, departures within the recovery window, and the end of a
// session.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "relay/switchboard.h"

namespace movra::relay::internal {
namespace {

using protocol::Message;

Message Stopped(std::string_view code) {
  Message m;
  m.Kind = protocol::kKindStopped;
  m.Code = code;
  return m;
}

// The event of one report that stands for several: a snapshot's over any other, a departure's
// over other changes (the owner looks for members gone), a change's over traffic; else the latest.
std::string_view MergedEvent(std::string_view before, std::string_view now) {
  const auto rank = [](std::string_view e) {
    if (e == protocol::kMembersSnapshot) return 3;
    if (e == protocol::kMembersLeft || e == protocol::kMembersOffline) return 2;
    if (e.empty() || e == protocol::kMembersTraffic) return 0;
    return 1;
  };
  return rank(now) >= rank(before) ? now : before;
}

std::string_view MemberStatus(const Member& member) {
  if (!member.peer || member.peer->finishing) return protocol::kMemberOffline;
  return member.ready ? protocol::kMemberOnline : protocol::kMemberConnecting;
}

}  // namespace

std::string FormatMAC(const std::array<uint8_t, 6>& mac) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3],
                     mac[4], mac[5]);
}

void PendingTimer::Start(core::Duration d, std::function<void(uint64_t)> fn) {
  Stop();
  const uint64_t generation = ++generation_;
  armed_ = true;
  timer_.emplace(core::Timer::AfterFunc(d, [fn = std::move(fn), generation] { fn(generation); }));
}

void PendingTimer::Stop() {
  if (timer_) timer_->Stop();
  timer_.reset();
  // A firing already on its way finds another generation and does nothing.
  ++generation_;
  armed_ = false;
}

bool PendingTimer::Claim(uint64_t generation) {
  if (!armed_ || generation != generation_) return false;
  armed_ = false;
  return true;
}

bool Switchboard::OwnerAway(const Session& session) { return !session.a || session.a->finishing; }

std::string_view Switchboard::AStatus(const Session& session) {
  return OwnerAway(session) ? kCodeAOffline : kCodeAOnline;
}

void Switchboard::NotifyAStatusLocked(Session& session) {
  const std::string_view status = AStatus(session);
  for (const auto& [token, member] : session.members) {
    if (!member->ready || !member->peer) continue;
    Message m;
    m.Kind = protocol::kKindPeerStatus;
    m.Code = status;
    EnqueueLocked(*member->peer, std::move(m));
  }
}

void Switchboard::PublishMembersLocked(Session& session, std::string_view event) {
  // Every report carries the byte counts, so a pending traffic report is no longer needed.
  session.traffic_update.Stop();
  if (session.IsJ2534() || OwnerAway(session)) return;
  // Every report is the whole list, which the next one supersedes. An owner this far behind
  // would be cut off for a crowd's reports (many members leaving at once) that it does not need
  // one by one: it gets one, with the list as it is then, once it has caught up.
  if (session.a->waiting.load(std::memory_order_relaxed) >= kReportsBehind) {
    session.deferred_event = MergedEvent(session.deferred_event, event);
    if (!session.deferred_report.Pending()) DeferReportLocked(session);
    return;
  }
  if (!session.deferred_event.empty()) {
    event = MergedEvent(session.deferred_event, event);
    session.deferred_event = {};
    session.deferred_report.Stop();
  }
  std::vector<const Member*> sorted;
  sorted.reserve(session.members.size());
  for (const auto& [token, member] : session.members) sorted.push_back(member.get());
  std::sort(sorted.begin(), sorted.end(),
            [](const Member* x, const Member* y) { return x->ip < y->ip; });
  Message m;
  m.Kind = protocol::kKindMembers;
  m.MembersEvent = event;
  m.Members.reserve(sorted.size());
  for (const Member* member : sorted) {
    protocol::Member entry;
    entry.ID = member->id;
    entry.IP = IPAddress(member->ip);
    if (member->mac != std::array<uint8_t, 6>{}) entry.MAC = FormatMAC(member->mac);
    entry.Status = MemberStatus(*member);
    entry.Traffic = member->traffic;
    m.Members.push_back(std::move(entry));
  }
  EnqueueLocked(*session.a, std::move(m));
}

void Switchboard::ScheduleTrafficUpdateLocked(const SessionPtr& session) {
  if (session->traffic_update.Pending()) return;
  session->traffic_update.Start(
      timings_.traffic_report,
      [board = weak_from_this(), weak_session = std::weak_ptr(session)](uint64_t generation) {
        auto self = board.lock();
        auto s = weak_session.lock();
        if (!self || !s) return;
        std::lock_guard lock(self->mu_);
        // A report made meanwhile, or the end of the session, stopped this one.
        if (!s->traffic_update.Claim(generation)) return;
        self->PublishMembersLocked(*s, protocol::kMembersTraffic);
      });
}

void Switchboard::DeferReportLocked(Session& session) {
  auto current = sessions_.find(session.id);
  if (current == sessions_.end() || current->second.get() != &session) return;
  session.deferred_report.Start(
      timings_.traffic_report,
      [board = weak_from_this(),
       weak_session = std::weak_ptr(current->second)](uint64_t generation) {
        auto self = board.lock();
        auto s = weak_session.lock();
        if (!self || !s) return;
        std::lock_guard lock(self->mu_);
        if (!s->deferred_report.Claim(generation) || s->deferred_event.empty()) return;
        // Still behind, it waits again.
        self->PublishMembersLocked(*s, s->deferred_event);
      });
}

void Switchboard::DetachedLocked(const PeerPtr& peer) {
  const SessionPtr session = peer->session;
  if (!session) return;
  auto it = sessions_.find(session->id);
  if (it == sessions_.end() || it->second != session) return;

  if (const MemberPtr member = peer->member) {
    if (member->peer != peer) return;  // replaced by a resume
    if (peer->local) {
      // An in-process member has no connection to come back on.
      RemoveMemberLocked(session, member);
      return;
    }
    StopP2PLocked(*peer, session->a.get());
    member->peer = nullptr;
    member->ready = false;
    if (session->IsJ2534()) RemoveJ2534PeerLocked(*session, *peer);
    PublishMembersLocked(*session, protocol::kMembersOffline);
    member->expiry.Start(recovery_,
                         [board = weak_from_this(), weak_session = std::weak_ptr(session),
                          weak_member = std::weak_ptr(member)](uint64_t generation) {
                           auto self = board.lock();
                           auto s = weak_session.lock();
                           auto m = weak_member.lock();
                           if (!self || !s || !m) return;
                           std::lock_guard lock(self->mu_);
                           if (!m->expiry.Claim(generation)) return;
                           auto current = self->sessions_.find(s->id);
                           if (current == self->sessions_.end() || current->second != s) return;
                           self->RemoveMemberLocked(s, m);
                         });
    return;
  }

  if (session->a != peer) return;  // replaced by a resume
  StopP2PForMembersLocked(*session);
  session->a = nullptr;
  session->traffic_update.Stop();
  // A returning owner gets a snapshot.
  session->deferred_report.Stop();
  session->deferred_event = {};
  NotifyAStatusLocked(*session);
  session->a_expiry.Start(recovery_, [board = weak_from_this(),
                                      weak_session = std::weak_ptr(session)](uint64_t generation) {
    auto self = board.lock();
    auto s = weak_session.lock();
    if (!self || !s) return;
    std::lock_guard lock(self->mu_);
    if (!s->a_expiry.Claim(generation)) return;
    auto current = self->sessions_.find(s->id);
    if (current == self->sessions_.end() || current->second != s) return;
    self->EndSessionLocked(s, kCodeSessionEnded);
  });
}

void Switchboard::RemoveMemberLocked(const SessionPtr& session, const MemberPtr& member) {
  member->expiry.Stop();
  session->members.erase(TokenKey(member->token));
  if (member->ip != 0) session->used_ips.erase(member->ip);
  if (member->mac != std::array<uint8_t, 6>{}) {
    if (auto it = session->by_mac.find(KeyOfMAC(member->mac));
        it != session->by_mac.end() && it->second == member) {
      session->by_mac.erase(it);
    }
  }
  if (const PeerPtr peer = member->peer) {
    StopP2PLocked(*peer, session->a.get());
    if (session->IsJ2534()) RemoveJ2534PeerLocked(*session, *peer);
  }
  member->peer = nullptr;
  member->ready = false;
  PublishMembersLocked(*session, protocol::kMembersLeft);
}

void Switchboard::EndSessionLocked(const SessionPtr& session, std::string_view code) {
  if (auto it = sessions_.find(session->id); it != sessions_.end() && it->second == session) {
    sessions_.erase(it);
  }
  StopP2PForMembersLocked(*session);
  session->a_expiry.Stop();
  session->traffic_update.Stop();
  session->deferred_report.Stop();
  if (session->a) FinishLocked(*session->a, Stopped(code));
  for (const auto& [token, member] : session->members) {
    member->expiry.Stop();
    if (member->peer) FinishLocked(*member->peer, Stopped(code));
  }
}

}  // namespace movra::relay::internal
