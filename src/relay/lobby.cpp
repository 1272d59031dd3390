// The lobby: connections from a listener (or Attach) that have not sent anything yet.
//
// A connection costs its two threads only once it speaks. Until then it waits here with every
// other silent one, in a single task that watches their descriptors: the first bytes (or the end
// of the stream, or the connection's close) start the peer's reading task with the deadline its
// first message already had, and a connection still silent at that deadline is closed without a
// word, as a reading task would have done. So the threads driven by outside input are bounded
// by the handshaking cap, however many connections merely sit there.

#include <chrono>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/thread_name.h"
#include "net/readiness.h"
#include "relay/switchboard.h"

namespace movra::relay::internal {

using Clock = std::chrono::steady_clock;

struct Switchboard::Lobby {
  struct Seat {
    PeerPtr peer;
    Clock::time_point deadline;
  };

  std::unique_ptr<net::ReadinessSet> set;  // made with the first seat
  bool running = false;                    // its task has been started
  uint64_t next_key = 0;
  std::unordered_map<uint64_t, Seat> seats;
  // Seats by deadline. Every connection gets the same first-message limit, so they arrive in
  // order; entries of seats already left are skipped when they come up.
  std::deque<std::pair<Clock::time_point, uint64_t>> order;
};

bool Switchboard::SeatLocked(const PeerPtr& peer, Clock::time_point deadline) {
  if (peer->local) return false;
  std::unique_ptr<net::PollableFd> fd = peer->stream->Pollable();
  if (!fd) return false;
  if (!lobby_) lobby_ = std::make_shared<Lobby>();
  Lobby& lobby = *lobby_;
  if (!lobby.set) {
    // Without one (no descriptor to be had just now) the peer is served the old way.
    auto set = net::ReadinessSet::New();
    if (!set) return false;
    lobby.set = std::move(*set);
  }
  if (!lobby.running) {
    workers_.Add(1);
    if (!StartTask([this] { RunLobby(); })) {
      workers_.Done();
      return false;
    }
    lobby.running = true;
  }
  const uint64_t key = lobby.next_key++;
  if (!lobby.set->Add(key, std::move(fd))) return false;
  // The task sleeps without a limit while no one waits; a later seat never has an earlier
  // deadline than those already there.
  if (lobby.seats.empty()) lobby.set->Wake();
  lobby.seats.emplace(key, Lobby::Seat{peer, deadline});
  lobby.order.emplace_back(deadline, key);
  return true;
}

void Switchboard::WakeLobbyLocked() {
  if (lobby_ && lobby_->set) lobby_->set->Wake();
}

void Switchboard::RunLobby() {
  core::NameThread("relay-lobby");
  std::vector<PeerPtr> away;
  std::vector<Lobby::Seat> speaking;
  for (;;) {
    std::optional<Clock::time_point> until;
    bool leave = false;
    net::ReadinessSet* set = nullptr;
    {
      std::lock_guard lock(mu_);
      Lobby& lobby = *lobby_;
      set = lobby.set.get();
      const auto now = Clock::now();
      // A stopping relay lets everyone go.
      while (!lobby.order.empty()) {
        const auto [at, key] = lobby.order.front();
        auto it = lobby.seats.find(key);
        if (it != lobby.seats.end()) {
          if (at > now && !stopping_) {
            until = at;
            break;
          }
          set->Remove(key);
          it->second.peer->NoteEnd(stopping_ ? kEndRelayStopping : kEndNoFirstMessage);
          away.push_back(std::move(it->second.peer));
          lobby.seats.erase(it);
        }
        lobby.order.pop_front();
      }
      leave = stopping_;
    }
    for (PeerPtr& peer : away) TurnAway(std::move(peer), kEndEnded);
    away.clear();
    if (leave) break;

    const std::vector<uint64_t> ready = set->Wait(until);
    if (ready.empty()) continue;
    {
      std::lock_guard lock(mu_);
      for (uint64_t key : ready) {
        auto it = lobby_->seats.find(key);
        if (it == lobby_->seats.end()) continue;
        speaking.push_back(std::move(it->second));
        lobby_->seats.erase(it);
      }
    }
    for (Lobby::Seat& seat : speaking) {
      PeerPtr peer = std::move(seat.peer);
      const auto deadline = seat.deadline;
      if (peer->Stopped() ||
          !StartTask([this, peer, deadline]() mutable { Handle(std::move(peer), deadline); })) {
        TurnAway(std::move(peer), kEndNoThread);
      }
    }
    speaking.clear();
  }
  workers_.Done();
}

void Switchboard::TurnAway(PeerPtr peer, std::string_view reason) {
  peer->Abort(reason);
  peer->done.Close();  // no writing task to wait for
  Leave(std::move(peer));
}

}  // namespace movra::relay::internal
