// Frame dispatch, ARP answers and the member table of the TCP terminator.
#include <arpa/inet.h>
#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "net/ethernet.h"
#include "net/tcp.h"
#include "tcpproxy/tcpproxy.h"
#include "tcpproxy/user_stack.h"

namespace movra::tcpproxy {
namespace {

using net::Be16;
using net::Be32;
using net::kEthernetHeader;
using net::kEtherTypeARP;
using net::kEtherTypeIPv4;
constexpr MAC kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Inverse of ToKey: the most significant byte is the first octet, so 0xc0000207 becomes 192.0.2.7.
IPv4 FromKey(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
// Reads the octets big-endian, so keys sort in the same order as the dotted addresses.
uint32_t ToKey(const IPv4& ip) { return Be32(ip.data()); }
MAC MACAt(const uint8_t* p) {
  MAC m;
  std::memcpy(m.data(), p, 6);
  return m;
}

// An IPv4 address text, or an IPv4-mapped IPv6 text when mapped is allowed.
std::optional<IPv4> ParseIPv4(const std::string& text, bool mapped) {
  IPv4 v4;
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return v4;
  if (!mapped) return std::nullopt;
  uint8_t v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return std::nullopt;
  // An IPv4-mapped address is ten zero bytes, two 0xff bytes and then the four IPv4 octets; other
  // IPv6 addresses fail this comparison.
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kPrefix, 12) != 0) return std::nullopt;
  std::memcpy(v4.data(), v6 + 12, 4);
  return v4;
}

// "aa:bb:cc:dd:ee:ff" (either case), as members report their MAC.
std::optional<MAC> ParseMemberMAC(std::string_view text) {
  // Six digit pairs and five colons make 17 characters. The exact length also keeps each index
  // below in range: the last round reads positions 15 and 16.
  if (text.size() != 17) return std::nullopt;
  MAC mac;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 6; ++i) {
    int hi = hex(text[i * 3]), lo = hex(text[i * 3 + 1]);
    // The colon is checked after the first five pairs; after the sixth, position 17 would lie past
    // the end.
    if (hi < 0 || lo < 0 || (i < 5 && text[i * 3 + 2] != ':')) return std::nullopt;
    mac[i] = uint8_t(hi << 4 | lo);
  }
  return mac;
}

}  // namespace

bool UsableIPv4(const IPv4& ip) {
  const uint32_t v = ToKey(ip);
  if (v == 0 || v == 0xffffffff) return false;
  if (ip[0] == 127) return false;            // loopback
  // The top four bits 1110 cover first octets 224 to 239.
  if ((ip[0] & 0xf0) == 0xe0) return false;  // multicast
  return true;
}

// The lowest bit of the first octet marks a group address: 0x03 is refused, 0x02 passes. The
// all-zero MAC is refused as well.
bool AcceptedMAC(const MAC& mac) { return (mac[0] & 1) == 0 && mac != MAC{}; }

// Binds the outgoing socket to the very address it dials, so the service sees the connection come
// from its own host address.
core::Result<net::ConnPtr> DialNative(const core::Context& ctx, const IPv4& ip, uint16_t port,
                                      std::chrono::milliseconds timeout) {
  net::Dialer dialer;
  dialer.timeout = timeout;
  dialer.local_ip = fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
  return dialer.Dial(ctx, fmt::format("{}:{}", dialer.local_ip, port));
}

Proxy::Proxy(Options options)
    : options_(std::move(options)),
      bridged_(std::make_shared<std::atomic<int>>(0)),
      frames_(kFrameQueue) {
  // Must come before the stack default below, whose lambda copies options_: the copy has to hold a
  // usable dial function.
  if (!options_.dial) options_.dial = DialNative;
  if (!options_.stack) {
    options_.stack = [opts = options_, bridged = bridged_](const StackRequest& request) {
      return detail::NewPeer(request, opts, bridged);
    };
  }
}

Proxy::~Proxy() { Close(); }

void Proxy::SetInterface(std::span<const std::string> addresses, std::span<const uint8_t> mac) {
  std::vector<Key> usable;
  for (const auto& text : addresses) {
    if (auto ip = ParseIPv4(text, true); ip && UsableIPv4(*ip)) usable.push_back(ToKey(*ip));
  }
  // Sorted and free of duplicates, the list can be compared with the stored one whatever order the
  // caller used, and the frame handlers can search it with binary_search.
  std::sort(usable.begin(), usable.end());
  usable.erase(std::unique(usable.begin(), usable.end()), usable.end());
  std::optional<MAC> accepted;
  // The length is tested first because MACAt reads six bytes unconditionally.
  if (mac.size() == 6 && AcceptedMAC(MACAt(mac.data()))) accepted = MACAt(mac.data());

  std::lock_guard lock(mu_);
  if (closing_) return;
  // Stacks receive the address list when they are created and frames carry the MAC captured then,
  // so a real change has to stop them all, while a repeated report must not cut connections.
  if (accepted == mac_ && usable == addresses_) return;
  mac_ = accepted;
  addresses_ = std::move(usable);
  (void)StopAllLocked();
}

FinCounts Proxy::UpdateMembers(std::span<const protocol::Member> members) {
  std::map<Key, Member> next;
  for (const auto& m : members) {
    if (m.Status != protocol::kMemberOnline || m.ID.empty()) continue;
    auto ip = ParseIPv4(m.IP, false);
    auto mac = ParseMemberMAC(m.MAC);
    if (!ip || !UsableIPv4(*ip) || !mac || !AcceptedMAC(*mac)) continue;
    // Keyed by address: when two qualifying members report the same one, the later entry wins.
    next[ToKey(*ip)] = Member{m.ID, *mac};
  }
  std::lock_guard lock(mu_);
  if (closing_) return {};
  FinCounts total;
  for (auto it = peers_.begin(); it != peers_.end();) {
    auto found = next.find(it->first);
    if (found != next.end() && found->second == it->second.member) {
      ++it;
      continue;
    }
    // The reference is moved out first because erase destroys the entry. Stop runs with mu_ held,
    // so an implementation must not wait there for a running emit, which needs the same lock.
    auto stack = std::move(it->second.stack);
    it = peers_.erase(it);
    total += stack->Stop();
  }
  members_ = std::move(next);
  return total;
}

bool Proxy::HandleFrame(std::span<const uint8_t> frame) {
  if (frame.size() < kEthernetHeader) return false;
  switch (Be16(frame.data() + 12)) {
    case kEtherTypeIPv4:
      return HandleIPv4(frame);
    case kEtherTypeARP:
      return HandleARP(frame);
    default:
      return false;  // VLAN-tagged frames included
  }
}

bool Proxy::HandleARP(std::span<const uint8_t> frame) {
  const uint8_t* arp = frame.data() + kEthernetHeader;
  // An Ethernet/IPv4 ARP body is 8 bytes of header plus two pairs of MAC and IPv4 address: 8 + 2 *
  // (6 + 4) = 28.
  if (frame.size() - kEthernetHeader < 28) return false;
  if (Be16(arp) != 1 || Be16(arp + 2) != kEtherTypeIPv4 || arp[4] != 6 || arp[5] != 4 ||
      Be16(arp + 6) != 1)
    return false;
  const MAC eth_src = MACAt(frame.data() + 6);
  const MAC eth_dst = MACAt(frame.data());
  if (eth_src != MACAt(arp + 8)) return false;
  const Key sender = Be32(arp + 14), target = Be32(arp + 24);

  std::lock_guard lock(mu_);
  if (closing_ || !mac_) return false;
  if (!std::binary_search(addresses_.begin(), addresses_.end(), target)) return false;
  auto member = members_.find(sender);
  if (member == members_.end() || member->second.mac != eth_src || target == sender) return false;
  if (eth_dst != *mac_ && eth_dst != kBroadcast) return false;

  // 14 bytes of Ethernet header and 28 of ARP. The reply swaps the roles: the asked address
  // becomes the sender, and the requester becomes the target.
  std::vector<uint8_t> reply(42);
  std::memcpy(reply.data(), eth_src.data(), 6);
  std::memcpy(reply.data() + 6, mac_->data(), 6);
  reply[12] = 0x08, reply[13] = 0x06;
  reply[14] = 0, reply[15] = 1;
  reply[16] = 0x08, reply[17] = 0x00;
  reply[18] = 6, reply[19] = 4;
  reply[20] = 0, reply[21] = 2;
  std::memcpy(reply.data() + 22, mac_->data(), 6);
  std::memcpy(reply.data() + 28, arp + 24, 4);
  std::memcpy(reply.data() + 32, arp + 8, 6);
  std::memcpy(reply.data() + 38, arp + 14, 4);
  Enqueue(protocol::FrameBuffer::Copy(reply));
  return true;
}

// True means the frame was taken, even if nothing came of it; false leaves it to the caller. The
// lengths are checked from the outside in, so each later read stays within the frame.
bool Proxy::HandleIPv4(std::span<const uint8_t> frame) {
  const auto ip = frame.subspan(kEthernetHeader);
  if (ip.size() < 20 || (ip[0] >> 4) != 4) return false;
  // The header length counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
  const size_t ihl = (ip[0] & 0x0f) * 4u;
  const size_t total = Be16(ip.data() + 2);
  if (ihl < 20 || total < ihl || total > ip.size() || ip[9] != 6) return false;
  if ((ip[6] & 0x20) != 0 || (Be16(ip.data() + 6) & 0x1fff) != 0) return false;  // a fragment
  // Bounded by the IP total length rather than the frame, which may end in Ethernet padding.
  const auto tcp = ip.subspan(ihl, total - ihl);
  if (tcp.size() < 20) return false;
  const size_t data_offset = (tcp[12] >> 4) * 4u;
  if (data_offset < 20 || data_offset > tcp.size()) return false;
  if (Be16(tcp.data()) == 0 || Be16(tcp.data() + 2) == 0) return false;
  const uint8_t flags = tcp[13];
  const bool syn = flags & 0x02, ack = flags & 0x10;
  if (syn && (flags & 0x05)) return false;  // SYN with FIN or RST

  const Key src = Be32(ip.data() + 12), dst = Be32(ip.data() + 16);
  const MAC eth_src = MACAt(frame.data() + 6);
  const MAC eth_dst = MACAt(frame.data());

  std::lock_guard lock(mu_);
  if (closing_ || !mac_) return false;
  if (!std::binary_search(addresses_.begin(), addresses_.end(), dst)) return false;
  auto member = members_.find(src);
  if (member == members_.end() || member->second.mac != eth_src || src == dst) return false;
  if (eth_dst != *mac_) return false;

  auto peer = peers_.find(src);
  // A stack is opened by a plain SYN. Other segments without a stack are still taken, but dropped.
  if (peer == peers_.end() && syn && !ack) {
    StackRequest request;
    request.member_id = member->second.id;
    request.member_mac = member->second.mac;
    request.member_ip = FromKey(src);
    for (Key a : addresses_) request.addresses.push_back(FromKey(a));
    auto stack = options_.stack(request);
    // On failure no entry is made and the SYN is dropped, so the member's next SYN tries again.
    if (stack) {
      peer = peers_.emplace(src, PeerEntry{member->second, *stack}).first;
      const MAC own = *mac_, member_mac = member->second.mac;
      std::shared_ptr<Stack> s = *stack;
      // Counted before the thread starts, so that Close cannot finish waiting while this Run is
      // still about to begin.
      workers_.Add(1);
      try {
        std::thread([this, s, src, own, member_mac] {
          // The raw pointer serves as an identity for Emit to compare; the captured s keeps the
          // stack alive.
          s->Run([this, raw = s.get(), src, own, member_mac](std::span<const uint8_t> packet) {
            Emit(src, raw, own, member_mac, packet);
          });
          workers_.Done();
        }).detach();
      } catch (const std::system_error&) {
        workers_.Done();
        peers_.erase(peer);
        (void)s->Stop();
        return true;
      }
    }
  }
  if (peer != peers_.end()) peer->second.stack->Inject(ip.subspan(0, total));
  return true;
}

// The pointer comparison drops late packets of a stack that was removed or replaced under the same
// member address.
void Proxy::Emit(Key member, const Stack* stack, const MAC& own_mac, const MAC& member_mac,
                 std::span<const uint8_t> packet) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(member);
  if (it == peers_.end() || it->second.stack.get() != stack) return;
  std::vector<uint8_t> frame(kEthernetHeader + packet.size());
  std::memcpy(frame.data(), member_mac.data(), 6);
  std::memcpy(frame.data() + 6, own_mac.data(), 6);
  frame[12] = 0x08, frame[13] = 0x00;
  std::memcpy(frame.data() + kEthernetHeader, packet.data(), packet.size());
  Enqueue(protocol::FrameBuffer::Copy(frame));
}

// Does not wait for room: callers hold mu_, so a full queue loses the frame instead of stalling
// dispatch.
void Proxy::Enqueue(protocol::FrameBuffer frame) { (void)frames_.TrySend(std::move(frame)); }

FinCounts Proxy::StopAllLocked() {
  FinCounts total;
  auto peers = std::move(peers_);
  peers_.clear();
  for (auto& [key, entry] : peers) total += entry.stack->Stop();
  return total;
}

void Proxy::Close() {
  close_once_.Do([&] {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      (void)StopAllLocked();
    }
    // Waits without mu_, since a Run that is still emitting needs it to finish. The queue closes
    // last, once no worker can add to it.
    workers_.Wait();
    frames_.Close();
  });
}

}  // namespace movra::tcpproxy
