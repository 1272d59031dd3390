// ReadinessSet: one thread waits for input on many connections at once.
//
// A connection is added under a key, with the descriptor it lends (Conn::Pollable), and is
// watched once: Wait reports the keys of those that turned readable (input, end of stream, an
// error, or their own Close) and gives their descriptors back; Remove gives one back unreported.
// A server can so keep connections that have not spoken yet without a blocked thread each.
//
// Keys are the caller's; a key must not be added again while it is watched, and the largest
// uint64_t is reserved. The set costs two descriptors (an epoll instance and a wake eventfd).
//
// Thread safety: Add, Remove, Wake and Size may be called from any thread, also while Wait runs;
// one thread waits at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/error.h"
#include "net/conn.h"

namespace movra::net {

class ReadinessSet {
 public:
  static core::Result<std::unique_ptr<ReadinessSet>> New();
  ~ReadinessSet();
  ReadinessSet(const ReadinessSet&) = delete;
  ReadinessSet& operator=(const ReadinessSet&) = delete;

  // Watches fd under key. On failure fd is given back at once.
  core::Status Add(uint64_t key, std::unique_ptr<PollableFd> fd);
  // Stops watching key, if it is watched, and gives its descriptor back.
  void Remove(uint64_t key);
  // Waits until a watched descriptor is readable, until passes (nullopt: no limit) or Wake is
  // called. Out: the keys found readable, possibly none; they are no longer watched.
  std::vector<uint64_t> Wait(std::optional<Clock::time_point> until);
  // Makes a Wait in progress, or the next one, return.
  void Wake();
  // The number of keys watched.
  size_t Size() const;

 private:
  struct State;
  explicit ReadinessSet(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace movra::net
