// The user-space TCP/IP stack: the only file that sees the stack library.
//
// One process-wide instance (started once, its timer thread included) serves every member. The
// library keeps one IPv4 address per interface and refuses two listeners on one address and
// port, so a member's stack is laid out as:
//  - a member interface per stack: a placeholder address, and the member's address as its peer
//    (point to point), which makes it the route for every packet toward that member; the newest
//    stack of an address comes first. Packets of the member are injected here, and connections
//    of this stack are tied to it (its index), which is how they are found and aborted.
//  - an anchor interface per host address, shared by all stacks and counted: it only makes the
//    library accept packets to that address. Removing an interface aborts every connection on
//    its address, so anchors go only when no stack uses the address any more.
//  - a listener per (address, port), made for a new attempt and closed once no handshake waits
//    on it.
// Everything here runs under the core lock; callbacks of the library run under it as well and
// only touch leaf locks.
#include "tcpproxy/user_stack.h"

// The packaged options header declares the core-lock functions without C linkage for C++.
extern "C" {
#include <lwipopts.h>
}
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>

#include <fmt/core.h>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "core/chan.h"

namespace movra::tcpproxy::detail {
namespace {

// The library allows at most 255 interfaces in the process.
constexpr int kMaxInterfaces = 250;
// The member interfaces' placeholder address (never a usable address of a host).
constexpr uint32_t kPlaceholder = 0x00000001;  // 0.0.0.1, host order

uint32_t ToHost(const IPv4& ip) {
  return (uint32_t(ip[0]) << 24) | (uint32_t(ip[1]) << 16) | (uint32_t(ip[2]) << 8) | ip[3];
}
IPv4 FromAddr(const ip_addr_t& a) {
  uint32_t v = lwip_ntohl(ip_addr_get_ip4_u32(&a));
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
ip4_addr_t Ip4(uint32_t host_order) {
  ip4_addr_t a;
  ip4_addr_set_u32(&a, lwip_htonl(host_order));
  return a;
}
std::string Text(const IPv4& ip, uint16_t port) {
  return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
}

class CoreLock {
 public:
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

void StartOnce() {
  static std::once_flag once;
  std::call_once(once, [] { tcpip_init(nullptr, nullptr); });
}

class LwipStack;

// Process-wide tables, under the core lock.
struct Anchor {
  netif nif{};
  int refs = 0;
};
struct Global {
  int interfaces = 0;
  std::map<uint32_t, std::unique_ptr<Anchor>> anchors;          // host-order address
  std::map<std::pair<uint32_t, uint16_t>, tcp_pcb*> listeners;  // (address, port)
  std::set<LwipStack*> stacks;
};
Global& G() {
  static Global* g = new Global;  // never destroyed: stacks may outlive static destruction
  return *g;
}

err_t DropOutput(netif*, pbuf*, const ip4_addr_t*) { return ERR_OK; }
err_t DropOutput6(netif*, pbuf*, const ip6_addr_t*) { return ERR_OK; }
err_t AnchorInit(netif* n) {
  n->name[0] = 'm';
  n->name[1] = 'a';
  n->mtu = 1500;
  n->output = DropOutput;
  n->output_ip6 = DropOutput6;
  n->flags = 0;
  return ERR_OK;
}

bool AcquireAnchor(uint32_t address) {
  auto& g = G();
  if (auto it = g.anchors.find(address); it != g.anchors.end()) {
    ++it->second->refs;
    return true;
  }
  if (g.interfaces >= kMaxInterfaces) return false;
  auto anchor = std::make_unique<Anchor>();
  ip4_addr_t ip = Ip4(address), mask = Ip4(0xffffffff), gw = Ip4(0);
  if (netif_add(&anchor->nif, &ip, &mask, &gw, nullptr, AnchorInit, ip_input) == nullptr)
    return false;
  netif_set_up(&anchor->nif);
  netif_set_link_up(&anchor->nif);
  anchor->refs = 1;
  ++g.interfaces;
  g.anchors.emplace(address, std::move(anchor));
  return true;
}

void ReleaseAnchor(uint32_t address) {
  auto& g = G();
  auto it = g.anchors.find(address);
  if (it == g.anchors.end() || --it->second->refs > 0) return;
  netif_remove(&it->second->nif);
  --g.interfaces;
  g.anchors.erase(it);
}

// Closes the listeners on which no handshake waits, except keep.
void CollectListeners(std::pair<uint32_t, uint16_t> keep = {0, 0}) {
  auto& g = G();
  for (auto it = g.listeners.begin(); it != g.listeners.end();) {
    bool used = it->first == keep;
    for (tcp_pcb* p = tcp_active_pcbs; p != nullptr && !used; p = p->next)
      used = p->state == SYN_RCVD && reinterpret_cast<tcp_pcb*>(p->listener) == it->second;
    if (used) {
      ++it;
      continue;
    }
    tcp_close(it->second);
    it = g.listeners.erase(it);
  }
}

err_t Accept(void* arg, tcp_pcb* pcb, err_t err);

bool EnsureListener(uint32_t address, uint16_t port) {
  auto& g = G();
  std::pair key{address, port};
  CollectListeners(key);
  if (g.listeners.contains(key)) return true;
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (pcb == nullptr) return false;
  ip_set_option(pcb, SOF_REUSEADDR);
  ip_addr_t local;
  ip_addr_copy_from_ip4(local, Ip4(address));
  if (tcp_bind(pcb, &local, port) != ERR_OK) {
    tcp_close(pcb);
    return false;
  }
  err_t err = ERR_OK;
  tcp_pcb* listener = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &err);
  if (listener == nullptr) {
    tcp_close(pcb);
    return false;
  }
  tcp_accept(listener, Accept);
  g.listeners.emplace(key, listener);
  return true;
}

// A connection of the stack as a net::Conn. The library's callbacks fill the receive buffer and
// report sent data and the connection's end under the core lock; readers and writers wait on
// mu_ only, never holding the core lock. Lock order: core lock, then mu_.
class StackConn final : public net::Conn {
 public:
  static std::shared_ptr<StackConn> Attach(tcp_pcb* pcb, const Endpoint& ep) {
    auto conn = std::shared_ptr<StackConn>(new StackConn(pcb, ep));
    conn->self_ = conn;
    tcp_arg(pcb, conn.get());
    tcp_recv(pcb, OnRecv);
    tcp_sent(pcb, OnSent);
    tcp_err(pcb, OnErr);
    return conn;
  }
  // Under the core lock: lets go of the connection, which the caller then aborts.
  void Release() {
    if (pcb_ == nullptr) return;
    Detach();
    pcb_ = nullptr;
    Gone("connection aborted");
  }

  core::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return 0;
    size_t n = 0;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (closed_) return core::Fail(core::ErrClosed());
        if (rx_bytes_ > 0) break;
        if (eof_) return core::Fail(core::ErrEOF());
        if (gone_) return core::Fail(core::Error::New(gone_text_));
        if (!Wait(lock, read_deadline_)) return core::Fail(core::ErrTimeout());
      }
      while (n < buf.size() && !rx_.empty()) {
        auto& chunk = rx_.front();
        size_t take = std::min(buf.size() - n, chunk.size() - rx_offset_);
        std::memcpy(buf.data() + n, chunk.data() + rx_offset_, take);
        n += take;
        rx_offset_ += take;
        if (rx_offset_ == chunk.size()) {
          rx_.pop_front();
          rx_offset_ = 0;
        }
      }
      rx_bytes_ -= n;
    }
    CoreLock core;
    if (pcb_ != nullptr) {
      for (size_t left = n; left > 0;) {
        u16_t step = static_cast<u16_t>(std::min<size_t>(left, 0xffff));
        tcp_recved(pcb_, step);
        left -= step;
      }
    }
    return n;
  }

  core::Result<size_t> Write(std::span<const uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      uint64_t generation = 0;
      {
        CoreLock core;
        {
          std::lock_guard lock(mu_);
          if (closed_) return core::Fail(core::ErrClosed());
          if (gone_) return core::Fail(core::Error::New(gone_text_));
          if (write_shut_) return core::Fail(core::Error::New("write after close of sending"));
          if (Passed(write_deadline_)) return core::Fail(core::ErrTimeout());
          generation = sent_generation_;
        }
        if (pcb_ == nullptr) return core::Fail(core::ErrClosed());
        size_t room = std::min<size_t>(tcp_sndbuf(pcb_), 0xffff);
        if (room > 0 && tcp_sndqueuelen(pcb_) < TCP_SND_QUEUELEN - 4) {
          size_t n = std::min(room, buf.size() - done);
          u8_t flags = TCP_WRITE_FLAG_COPY;
          if (done + n < buf.size()) flags |= TCP_WRITE_FLAG_MORE;
          err_t err = tcp_write(pcb_, buf.data() + done, static_cast<u16_t>(n), flags);
          if (err == ERR_OK) {
            done += n;
          } else if (err != ERR_MEM) {
            return core::Fail(core::Error::New(fmt::format("stack write: error {}", int(err))));
          }
          tcp_output(pcb_);
          if (err == ERR_OK) continue;
        }
      }
      std::unique_lock lock(mu_);
      while (sent_generation_ == generation && !gone_ && !closed_) {
        if (!Wait(lock, write_deadline_)) return core::Fail(core::ErrTimeout());
      }
    }
    return done;
  }

  core::Status Close() override {
    {
      CoreLock core;
      if (pcb_ != nullptr) {
        Detach();
        tcp_pcb* pcb = std::exchange(pcb_, nullptr);
        if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
      }
    }
    std::shared_ptr<StackConn> self;
    {
      std::lock_guard lock(mu_);
      if (closed_) return core::Fail(core::ErrClosed());
      closed_ = true;
      self = std::move(self_);
    }
    cv_.notify_all();
    return core::Ok();
  }

  core::Status CloseWrite() override {
    CoreLock core;
    std::lock_guard lock(mu_);
    if (closed_) return core::Fail(core::ErrClosed());
    if (write_shut_) return core::Ok();
    if (pcb_ == nullptr) return core::Fail(core::Error::New(gone_text_));
    err_t err = tcp_shutdown(pcb_, 0, 1);
    if (err != ERR_OK)
      return core::Fail(core::Error::New(fmt::format("stack shutdown: error {}", int(err))));
    write_shut_ = true;
    return core::Ok();
  }

  void SetReadDeadline(net::Deadline deadline) override {
    {
      std::lock_guard lock(mu_);
      read_deadline_ = deadline;
    }
    cv_.notify_all();
  }
  void SetWriteDeadline(net::Deadline deadline) override {
    {
      std::lock_guard lock(mu_);
      write_deadline_ = deadline;
    }
    cv_.notify_all();
  }
  net::Addr LocalAddr() const override { return {"tcp", Text(ep_.local_ip, ep_.local_port)}; }
  net::Addr RemoteAddr() const override { return {"tcp", Text(ep_.remote_ip, ep_.remote_port)}; }

 private:
  StackConn(tcp_pcb* pcb, const Endpoint& ep) : pcb_(pcb), ep_(ep) {}

  void Detach() {
    tcp_arg(pcb_, nullptr);
    tcp_recv(pcb_, nullptr);
    tcp_sent(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
  }
  // The connection ended under us (reset, abort, or the last ACK of both closes).
  void Gone(const char* why) {
    std::shared_ptr<StackConn> self;
    {
      std::lock_guard lock(mu_);
      gone_ = true;
      gone_text_ = why;
      self = std::move(self_);
    }
    cv_.notify_all();
  }
  static bool Passed(const net::Deadline& d) { return d && net::Clock::now() >= *d; }
  // Waits for a change; false when the deadline passed.
  bool Wait(std::unique_lock<std::mutex>& lock, const net::Deadline& d) {
    if (Passed(d)) return false;
    if (d)
      cv_.wait_until(lock, *d);
    else
      cv_.wait(lock);
    return true;
  }

  static err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
    auto* self = static_cast<StackConn*>(arg);
    if (self == nullptr) {
      if (p != nullptr) pbuf_free(p);
      return ERR_OK;
    }
    {
      std::lock_guard lock(self->mu_);
      if (p == nullptr) {
        self->eof_ = true;
        // Both directions are finished: what is left (the last ACKs, TIME_WAIT) is the library's,
        // and it frees a TIME_WAIT connection, on its timer or when the stack aborts everything,
        // without telling anyone. Let go of it now, so that Close never touches a freed one.
        if (self->write_shut_ && self->pcb_ != nullptr) {
          self->Detach();
          self->pcb_ = nullptr;
        }
      } else {
        std::vector<uint8_t> chunk(p->tot_len);
        pbuf_copy_partial(p, chunk.data(), p->tot_len, 0);
        self->rx_bytes_ += chunk.size();
        self->rx_.push_back(std::move(chunk));
      }
    }
    if (p != nullptr) pbuf_free(p);
    self->cv_.notify_all();
    return ERR_OK;
  }
  static err_t OnSent(void* arg, tcp_pcb*, u16_t) {
    auto* self = static_cast<StackConn*>(arg);
    if (self == nullptr) return ERR_OK;
    {
      std::lock_guard lock(self->mu_);
      ++self->sent_generation_;
    }
    self->cv_.notify_all();
    return ERR_OK;
  }
  static void OnErr(void* arg, err_t err) {
    auto* self = static_cast<StackConn*>(arg);
    if (self == nullptr) return;
    self->pcb_ = nullptr;  // already freed by the library
    self->Gone(err == ERR_RST    ? "connection reset by member"
               : err == ERR_CLSD ? "connection closed"
                                 : "connection aborted");
  }

  tcp_pcb* pcb_;  // under the core lock; null once gone or closed
  const Endpoint ep_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<StackConn> self_;  // keeps the object while the library may call it
  std::deque<std::vector<uint8_t>> rx_;
  size_t rx_offset_ = 0;
  size_t rx_bytes_ = 0;
  bool eof_ = false;
  bool gone_ = false;
  std::string gone_text_;
  bool closed_ = false;
  bool write_shut_ = false;
  uint64_t sent_generation_ = 0;
  net::Deadline read_deadline_;
  net::Deadline write_deadline_;
};

class LwipStack final : public UserStack {
 public:
  LwipStack(const IPv4& member_ip, StackHandlers handlers)
      : member_ip_(ToHost(member_ip)), handlers_(std::move(handlers)), out_(kStackQueue) {}

  core::Status Start(std::span<const IPv4> addresses) {
    CoreLock core;
    auto& g = G();
    if (g.interfaces >= kMaxInterfaces)
      return core::Fail(
          core::Error::Wrap(kErrCreateInterface, core::Error::New("too many interfaces")));
    ip4_addr_t ip = Ip4(kPlaceholder), mask = Ip4(0xffffffff), gw = Ip4(member_ip_);
    if (netif_add(&nif_, &ip, &mask, &gw, this, MemberInit, ip_input) == nullptr)
      return core::Fail(
          core::Error::Wrap(kErrCreateInterface, core::Error::New("interface not added")));
    ++g.interfaces;
    added_ = true;
    netif_set_up(&nif_);
    netif_set_link_up(&nif_);
    g.stacks.insert(this);
    for (const auto& a : addresses) {
      uint32_t address = ToHost(a);
      if (!AcquireAnchor(address))
        return core::Fail(
            core::Error::Wrap(fmt::format("{} {}.{}.{}.{}", kErrAddAddress, a[0], a[1], a[2], a[3]),
                              core::Error::New("too many interfaces")));
      anchors_.push_back(address);
    }
    return core::Ok();
  }

  ~LwipStack() override {
    CoreLock core;
    AbortLocked();
    auto& g = G();
    g.stacks.erase(this);
    if (added_) {
      netif_remove(&nif_);
      --g.interfaces;
    }
    for (uint32_t a : anchors_) ReleaseAnchor(a);
    CollectListeners();
  }

  void Inject(std::span<const uint8_t> packet) override {
    if (packet.size() < 20 || packet.size() > 0xffff) return;
    const size_t ihl = (packet[0] & 0x0f) * 4u;
    if ((packet[0] >> 4) != 4 || ihl < 20 || packet[9] != 6 || packet.size() < ihl + 20) return;
    const uint8_t* tcp = packet.data() + ihl;
    Endpoint ep;
    std::memcpy(ep.remote_ip.data(), packet.data() + 12, 4);
    std::memcpy(ep.local_ip.data(), packet.data() + 16, 4);
    ep.remote_port = uint16_t(tcp[0] << 8 | tcp[1]);
    ep.local_port = uint16_t(tcp[2] << 8 | tcp[3]);
    const bool syn = (tcp[13] & TCP_SYN) != 0, ack = (tcp[13] & TCP_ACK) != 0;

    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
    if (p == nullptr) return;
    pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));

    CoreLock core;
    bool attempt = false;
    if (syn && !ack && Find(ep) == nullptr) {
      size_t attempts = Attempts();
      if (attempts >= kMaxAttempts || !handlers_.admit(ep, attempts) ||
          !EnsureListener(ToHost(ep.local_ip), ep.local_port)) {
        pbuf_free(p);  // dropped: no reset for a refused attempt
        return;
      }
      attempt = true;
    }
    nif_.input(p, &nif_);
    if (attempt) {
      if (tcp_pcb* pcb = Find(ep); pcb != nullptr && pcb->netif_idx == NETIF_NO_INDEX)
        tcp_bind_netif(pcb, &nif_);
    }
  }

  std::optional<std::vector<uint8_t>> ReadOutbound(const core::Context& ctx) override {
    auto r = out_.Recv(ctx);
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }

  void AbortAll() override {
    CoreLock core;
    AbortLocked();
  }

  // Under the core lock: the accept handler of every listener.
  static err_t OnAccept(tcp_pcb* pcb) {
    netif* in = ip_current_input_netif();
    auto* self = in != nullptr ? static_cast<LwipStack*>(in->state) : nullptr;
    if (self == nullptr || !G().stacks.contains(self)) {
      tcp_abort(pcb);
      return ERR_ABRT;
    }
    if (pcb->netif_idx == NETIF_NO_INDEX) tcp_bind_netif(pcb, &self->nif_);
    Endpoint ep;
    ep.local_ip = FromAddr(pcb->local_ip);
    ep.local_port = pcb->local_port;
    ep.remote_ip = FromAddr(pcb->remote_ip);
    ep.remote_port = pcb->remote_port;
    auto conn = StackConn::Attach(pcb, ep);
    if (!self->handlers_.accepted(conn, ep)) {
      // The handshake is complete: the member's side is told by a reset.
      conn->Release();
      tcp_abort(pcb);
      return ERR_ABRT;
    }
    return ERR_OK;
  }

 private:
  static err_t MemberInit(netif* n) {
    n->name[0] = 'm';
    n->name[1] = 'm';
    n->mtu = 1500;
    n->output = MemberOutput;
    n->output_ip6 = DropOutput6;
    n->flags = 0;  // point to point, no link-layer address
    return ERR_OK;
  }
  static err_t MemberOutput(netif* n, pbuf* p, const ip4_addr_t*) {
    auto* self = static_cast<LwipStack*>(n->state);
    std::vector<uint8_t> packet(p->tot_len);
    pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
    (void)self->out_.TrySend(std::move(packet));  // a full queue drops
    return ERR_OK;
  }

  u8_t Index() { return netif_get_index(&nif_); }

  tcp_pcb* Find(const Endpoint& ep) {
    auto match = [&](tcp_pcb* p) {
      return p->local_port == ep.local_port && p->remote_port == ep.remote_port &&
             FromAddr(p->local_ip) == ep.local_ip && FromAddr(p->remote_ip) == ep.remote_ip;
    };
    for (tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next)
      if (match(p)) return p;
    for (tcp_pcb* p = tcp_tw_pcbs; p != nullptr; p = p->next)
      if (match(p)) return p;
    return nullptr;
  }

  size_t Attempts() {
    size_t n = 0;
    for (tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next)
      if (p->state == SYN_RCVD && p->netif_idx == Index()) ++n;
    return n;
  }

  void AbortLocked() {
    if (!added_) return;
    const u8_t index = Index();
    for (tcp_pcb** list : {&tcp_active_pcbs, &tcp_tw_pcbs}) {
      for (bool again = true; again;) {
        again = false;
        for (tcp_pcb* p = *list; p != nullptr; p = p->next) {
          if (p->netif_idx != index) continue;
          tcp_abort(p);  // changes the list: scan again
          again = true;
          break;
        }
      }
    }
  }

  const uint32_t member_ip_;
  StackHandlers handlers_;
  core::Chan<std::vector<uint8_t>> out_;
  netif nif_{};
  bool added_ = false;
  std::vector<uint32_t> anchors_;
};

err_t Accept(void*, tcp_pcb* pcb, err_t err) {
  if (pcb == nullptr || err != ERR_OK) return ERR_VAL;
  return LwipStack::OnAccept(pcb);
}

}  // namespace

core::Result<std::unique_ptr<UserStack>> UserStack::Create(const IPv4& member_ip,
                                                           std::span<const IPv4> addresses,
                                                           StackHandlers handlers) {
  StartOnce();
  auto stack = std::make_unique<LwipStack>(member_ip, std::move(handlers));
  if (auto st = stack->Start(addresses); !st) return core::Fail(st.error());
  return std::unique_ptr<UserStack>(std::move(stack));
}

}  // namespace movra::tcpproxy::detail
