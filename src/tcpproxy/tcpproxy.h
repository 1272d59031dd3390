// The TCP terminator of a sharing-side Ethernet run.
//
// Members address the sharing PC's own IPv4 addresses on the shared adapter; `Proxy` takes that
// traffic over instead of writing it to the adapter. It answers the members' ARP requests for
// those addresses with its own MAC, ends each member's TCP connections in a user-space TCP/IP
// stack of the member's own (created on the member's first SYN), and for every connection dials
// the same address and port natively on this PC, from that same address, copying bytes both ways
// with orderly half-closes. Loopback addresses are never taken. The segments that the stacks send
// back come out of `Frames()` as Ethernet frames addressed to the member.
//
// The forwarding loop owns one Proxy: it calls SetInterface, UpdateMembers, HandleFrame and Close
// from its own task and reads Frames(). Every method may also be called from any thread; each
// takes the terminator's mutex for short bookkeeping only. The stack tasks emit through the same
// mutex. Frames() never blocks a producer: a frame that does not fit is dropped. Close stops every
// member stack, waits until their tasks ended and then closes Frames(); afterwards every call is a
// no-op that takes nothing.
//
// Safe form: each bridged connection costs a native socket and two threads, so bridged
// connections are capped per member and in total (`Limits`); a SYN over a cap is dropped like an
// attempt over the stack's limit of attempts in progress, without a reset.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"
#include "net/conn.h"
#include "protocol/protocol.h"

namespace movra::tcpproxy {

using MAC = std::array<uint8_t, 6>;
using IPv4 = std::array<uint8_t, 4>;

// Outgoing frames: capacity of Frames().
inline constexpr size_t kFrameQueue = 256;
// A stack's outbound packet queue.
inline constexpr size_t kStackQueue = 256;
// Connection attempts (handshakes) in progress per member stack.
inline constexpr size_t kMaxAttempts = 64;

// Error texts of stack creation (followed by the stack's own error).
inline constexpr std::string_view kErrCreateInterface = "create TCP proxy interface";
inline constexpr std::string_view kErrAddAddress = "add TCP proxy address";

// FIN requests of native connections: sent successfully, and failed.
struct FinCounts {
  int sent = 0;
  int failed = 0;

  FinCounts& operator+=(const FinCounts& o) {
    sent += o.sent;
    failed += o.failed;
    return *this;
  }
  bool operator==(const FinCounts&) const = default;
};

struct Limits {
  // Bridged connections (and handshakes that may become one) of one member.
  int per_member = 64;
  // Bridged connections of all members together.
  int total = 256;
};

struct Timings {
  std::chrono::milliseconds dial{3000};          // native dial time-out
  std::chrono::milliseconds drain{2000};         // a stopped native connection's last reads
  std::chrono::milliseconds abort_interval{20};  // how often a stopping stack aborts its own
};

// The native dial: a TCP connection to ip:port whose local end is bound to ip.
using NativeDial = std::function<core::Result<net::ConnPtr>(
    const core::Context& ctx, const IPv4& ip, uint16_t port, std::chrono::milliseconds timeout)>;

// One member's stack as the terminator drives it. Inject and Stop are called under the
// terminator's mutex; Run is the stack's own task and may outlive Stop by the drain.
class Stack {
 public:
  virtual ~Stack() = default;
  // Hands one IPv4 packet (cut to its total length) to the stack.
  virtual void Inject(std::span<const uint8_t> packet) = 0;
  // Passes every outbound IPv4 packet to emit until stopped, then ends the stack's connections
  // and returns once the stack is gone.
  virtual void Run(std::function<void(std::span<const uint8_t>)> emit) = 0;
  // Half-closes the native connections (FIN) and stops the stack; later calls return {0, 0}.
  virtual FinCounts Stop() = 0;
};

struct StackRequest {
  std::string member_id;
  MAC member_mac{};
  IPv4 member_ip{};
  std::vector<IPv4> addresses;  // the terminator's usable addresses, at least one
};

using StackFactory = std::function<core::Result<std::shared_ptr<Stack>>(const StackRequest&)>;

struct Options {
  // Empty: one user-space TCP/IP stack per member (the real thing). Tests pass fakes.
  StackFactory stack;
  // Empty: a TCP dial bound to the dialled address.
  NativeDial dial;
  Limits limits;
  Timings timings;
};

// The default native dial.
core::Result<net::ConnPtr> DialNative(const core::Context& ctx, const IPv4& ip, uint16_t port,
                                      std::chrono::milliseconds timeout);

// Whether an address may be taken over: IPv4, neither unspecified, loopback, multicast nor the
// limited broadcast (global and private unicast, and link-local 169.254.0.0/16 qualify).
bool UsableIPv4(const IPv4& ip);
// A MAC that the terminator accepts for itself and for members: group bit clear, not all zero.
bool AcceptedMAC(const MAC& mac);

class Proxy {
 public:
  explicit Proxy(Options options = {});
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // The adapter's addresses (IPv4 texts; an IPv4-mapped IPv6 text counts as its IPv4 address;
  // others are ignored) and its MAC (taken only when it is 6 bytes and accepted). An unchanged
  // interface, in any order, keeps the member stacks; any change stops them all.
  void SetInterface(std::span<const std::string> addresses, std::span<const uint8_t> mac);
  // Records the online members; stops the stacks of members that left or changed.
  FinCounts UpdateMembers(std::span<const protocol::Member> members);
  // True when the terminator took the frame: the caller must neither write nor queue it.
  bool HandleFrame(std::span<const uint8_t> frame);
  // Stops everything; Frames() is closed when it returns.
  void Close();

  // Outgoing Ethernet frames, each toward the member whose MAC is its destination.
  core::Chan<protocol::FrameBuffer> Frames() const { return frames_; }

 private:
  struct Member {
    std::string id;
    MAC mac{};
    bool operator==(const Member&) const = default;
  };
  struct PeerEntry {
    Member member;
    std::shared_ptr<Stack> stack;
  };
  using Key = uint32_t;  // an IPv4 address in host order

  bool HandleARP(std::span<const uint8_t> frame);
  bool HandleIPv4(std::span<const uint8_t> frame);
  // Removes and stops every member stack; under mu_.
  FinCounts StopAllLocked();
  void Emit(Key member, const Stack* stack, const MAC& own_mac, const MAC& member_mac,
            std::span<const uint8_t> packet);
  void Enqueue(protocol::FrameBuffer frame);

  Options options_;
  std::shared_ptr<std::atomic<int>> bridged_;  // bridged connections of every member stack
  core::Chan<protocol::FrameBuffer> frames_;
  core::WaitGroup workers_;
  core::Once close_once_;

  std::mutex mu_;
  bool closing_ = false;
  std::optional<MAC> mac_;
  std::vector<Key> addresses_;  // sorted
  std::map<Key, Member> members_;
  std::map<Key, PeerEntry> peers_;
};

}  // namespace movra::tcpproxy
