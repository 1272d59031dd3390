// Internal: one member's user-space TCP/IP stack, and the per-member stack (`Stack`) built on it.
//
// The stack library is one process-wide instance behind a global core lock; its headers stay in
// user_stack.cpp. A UserStack owns the member's addresses (/32), routes everything to the member,
// and answers a SYN to any port of those addresses through a forwarder: `admit` decides, before
// the handshake, whether an attempt may start (a refused attempt is dropped without a reset);
// `accepted` receives each connection whose handshake completed.
//
// Locking: both handlers run under the core lock and must not wait or take any lock but leaf
// locks. Callers of Inject, AbortAll and the connections may hold their own locks (they take the
// core lock after them, never before). The stack's output only pushes into its own queue of
// kStackQueue packets, dropping when it is full.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "net/conn.h"
#include "tcpproxy/tcpproxy.h"

namespace movra::tcpproxy::detail {

struct Endpoint {
  IPv4 local_ip{};
  uint16_t local_port = 0;
  IPv4 remote_ip{};
  uint16_t remote_port = 0;
};

struct StackHandlers {
  // A SYN that would start a new attempt; `attempts` is the number in progress (< kMaxAttempts).
  std::function<bool(const Endpoint&, size_t attempts)> admit;
  // A completed handshake: true takes the connection, false has the stack abort it.
  std::function<bool(net::ConnPtr, const Endpoint&)> accepted;
};

class UserStack {
 public:
  // Errors: kErrCreateInterface / kErrAddAddress wrapping the stack's error.
  static core::Result<std::unique_ptr<UserStack>> Create(const IPv4& member_ip,
                                                         std::span<const IPv4> addresses,
                                                         StackHandlers handlers);
  // Aborts what is left and destroys the stack.
  virtual ~UserStack() = default;
  virtual void Inject(std::span<const uint8_t> packet) = 0;
  // The next outbound IPv4 packet; nullopt once ctx ended.
  virtual std::optional<std::vector<uint8_t>> ReadOutbound(const core::Context& ctx) = 0;
  // Aborts every connection of this stack (the member gets a reset).
  virtual void AbortAll() = 0;
};

// The per-member stack (Stack) over a UserStack, with the native connections.
core::Result<std::shared_ptr<Stack>> NewPeer(const StackRequest& request, const Options& options,
                                             std::shared_ptr<std::atomic<int>> bridged);

}  // namespace movra::tcpproxy::detail
