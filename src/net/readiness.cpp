#include "net/readiness.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <unordered_map>

#include "net/errors.h"

namespace movra::net {
namespace {

constexpr uint64_t kWakeKey = UINT64_MAX;
constexpr int kEventsPerWait = 64;

// The wait in whole milliseconds, rounded up so that a deadline is never reported early.
int TimeoutMs(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  const auto left = *until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

struct ReadinessSet::State {
  int epoll = -1;
  int wake = -1;
  mutable std::mutex mu;  // guards watched; epoll_ctl runs under it so Wait sees a settled set
  std::unordered_map<uint64_t, std::unique_ptr<PollableFd>> watched;

  ~State() {
    watched.clear();
    if (epoll >= 0) close(epoll);
    if (wake >= 0) close(wake);
  }
};

core::Result<std::unique_ptr<ReadinessSet>> ReadinessSet::New() {
  auto state = std::make_unique<State>();
  state->epoll = epoll_create1(EPOLL_CLOEXEC);
  if (state->epoll < 0) return core::Fail(ErrnoError("epoll_create1", errno));
  state->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->wake < 0) return core::Fail(ErrnoError("eventfd", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (epoll_ctl(state->epoll, EPOLL_CTL_ADD, state->wake, &ev) != 0) {
    return core::Fail(ErrnoError("epoll_ctl", errno));
  }
  return std::unique_ptr<ReadinessSet>(new ReadinessSet(std::move(state)));
}

ReadinessSet::ReadinessSet(std::unique_ptr<State> state) : state_(std::move(state)) {}

ReadinessSet::~ReadinessSet() = default;

core::Status ReadinessSet::Add(uint64_t key, std::unique_ptr<PollableFd> fd) {
  if (key == kWakeKey || fd == nullptr) return core::Fail("readiness: invalid key or descriptor");
  std::lock_guard lock(state_->mu);
  if (state_->watched.contains(key)) return core::Fail("readiness: key already watched");
  epoll_event ev{};
  // Once: a descriptor reported is taken out by Wait before anything else can see it again.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = key;
  if (epoll_ctl(state_->epoll, EPOLL_CTL_ADD, fd->Fd(), &ev) != 0) {
    return core::Fail(ErrnoError("epoll_ctl", errno));
  }
  state_->watched.emplace(key, std::move(fd));
  return core::Ok();
}

void ReadinessSet::Remove(uint64_t key) {
  std::unique_ptr<PollableFd> fd;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->watched.find(key);
    if (it == state_->watched.end()) return;
    // Out of the set before the descriptor can be given back (and perhaps closed).
    epoll_ctl(state_->epoll, EPOLL_CTL_DEL, it->second->Fd(), nullptr);
    fd = std::move(it->second);
    state_->watched.erase(it);
  }
}

std::vector<uint64_t> ReadinessSet::Wait(std::optional<Clock::time_point> until) {
  epoll_event events[kEventsPerWait];
  const int n = epoll_wait(state_->epoll, events, kEventsPerWait, TimeoutMs(until));
  std::vector<uint64_t> ready;
  if (n <= 0) return ready;  // timed out, or interrupted: the caller looks again
  std::vector<std::unique_ptr<PollableFd>> given_back;
  std::lock_guard lock(state_->mu);
  for (int i = 0; i < n; ++i) {
    const uint64_t key = events[i].data.u64;
    if (key == kWakeKey) {
      uint64_t count;
      ssize_t ignored = read(state_->wake, &count, sizeof(count));
      (void)ignored;
      continue;
    }
    // A key removed meanwhile is not reported.
    auto it = state_->watched.find(key);
    if (it == state_->watched.end()) continue;
    epoll_ctl(state_->epoll, EPOLL_CTL_DEL, it->second->Fd(), nullptr);
    given_back.push_back(std::move(it->second));
    state_->watched.erase(it);
    ready.push_back(key);
  }
  return ready;
}

void ReadinessSet::Wake() {
  uint64_t one = 1;
  ssize_t ignored = write(state_->wake, &one, sizeof(one));
  (void)ignored;
}

size_t ReadinessSet::Size() const {
  std::lock_guard lock(state_->mu);
  return state_->watched.size();
}

}  // namespace movra::net
