// One member's stack with its native connections: every connection the stack accepts is dialled
// natively to the same address and port, from that address, and bridged with half-closes in both
// orders. Stopping drains the native side gracefully (FIN, then at most the drain time) and aborts
// the stack's own connections.
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/log.h"
#include "net/tcp.h"
#include "tcpproxy/user_stack.h"

namespace movra::tcpproxy::detail {
namespace {

// A native connection with its one-time half-close and drain.
class NativeSocket {
 public:
  explicit NativeSocket(net::ConnPtr conn) : conn_(std::move(conn)) {}
  net::Conn& Conn() { return *conn_; }

  FinCounts CloseWrite() {
    if (write_closed_.exchange(true)) return {};
    return conn_->CloseWrite() ? FinCounts{1, 0} : FinCounts{0, 1};
  }
  FinCounts StartDrain(std::chrono::milliseconds drain) {
    if (drain_started_.exchange(true)) return {};
    conn_->SetDeadline(net::Clock::now() + drain);
    return CloseWrite();
  }

 private:
  net::ConnPtr conn_;
  std::atomic<bool> write_closed_{false};
  std::atomic<bool> drain_started_{false};
};
using NativePtr = std::shared_ptr<NativeSocket>;

// Copies until the end or an error; true when the source ended cleanly.
bool Copy(net::Conn& from, net::Conn& to) {
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = from.Read(buf);
    if (!n) return n.error().Is(core::ErrEOF());
    if (!to.Write(std::span(buf.data(), *n))) return false;
  }
}

class Peer final : public Stack, public std::enable_shared_from_this<Peer> {
 public:
  Peer(const Options& options, std::shared_ptr<std::atomic<int>> bridged)
      : options_(options), bridged_(std::move(bridged)) {
    std::tie(ctx_, cancel_) = core::WithCancel(core::Context::Background());
    std::tie(dial_ctx_, cancel_dial_) = core::WithCancel(ctx_);
  }
  ~Peer() override {
    cancel_dial_();
    cancel_();
  }

  core::Status Start(const StackRequest& request) {
    // The handlers hold a weak reference: the stack may call them until it is destroyed.
    std::weak_ptr<Peer> weak = weak_from_this();
    StackHandlers handlers;
    handlers.admit = [weak](const Endpoint& ep, size_t attempts) {
      auto self = weak.lock();
      return self && self->Admit(ep, attempts);
    };
    handlers.accepted = [weak](net::ConnPtr conn, const Endpoint& ep) {
      auto self = weak.lock();
      return self && self->Accepted(std::move(conn), ep);
    };
    auto stack = UserStack::Create(request.member_ip, request.addresses, std::move(handlers));
    if (!stack) return core::Fail(stack.error());
    stack_ = std::move(*stack);
    return core::Ok();
  }

  void Inject(std::span<const uint8_t> packet) override {
    if (stack_) stack_->Inject(packet);
  }

  void Run(std::function<void(std::span<const uint8_t>)> emit) override {
    while (auto packet = stack_->ReadOutbound(ctx_)) emit(*packet);
    // The copies end through their bridges' hooks; what is left of the stack's connections is
    // aborted until the last handler returned.
    do {
      stack_->AbortAll();
    } while (!workers_.WaitFor(options_.timings.abort_interval));
    stack_.reset();
  }

  FinCounts Stop() override {
    FinCounts total;
    {
      std::lock_guard lock(mu_);
      if (closing_) return {};
      closing_ = true;
      closing_flag_ = true;
      cancel_dial_();
      total += CloseWritesLocked();
    }
    {
      std::unique_lock lock(mu_);
      dials_cv_.wait(lock, [&] { return dials_ == 0; });
      total += CloseWritesLocked();
    }
    cancel_();
    return total;
  }

 private:
  // Under the core lock: leaf state only.
  bool Admit(const Endpoint& ep, size_t attempts) {
    if (closing_flag_.load() || ep.local_port == 0 || ep.remote_port == 0) return false;
    const int pending = static_cast<int>(attempts);
    return connections_.load() + pending < options_.limits.per_member &&
           bridged_->load() + pending < options_.limits.total;
  }

  // Under the core lock: starts the handler of a completed handshake.
  bool Accepted(net::ConnPtr conn, const Endpoint& ep) {
    if (closing_flag_.load() || connections_.load() >= options_.limits.per_member ||
        bridged_->load() >= options_.limits.total)
      return false;
    ++connections_;
    ++*bridged_;
    workers_.Add(1);
    try {
      std::thread([self = shared_from_this(), conn = std::move(conn), ep] {
        self->Handle(conn, ep);
        --self->connections_;
        --*self->bridged_;
        self->workers_.Done();
      }).detach();
    } catch (const std::system_error&) {
      --connections_;
      --*bridged_;
      workers_.Done();
      return false;
    }
    return true;
  }

  void Handle(const net::ConnPtr& stack_conn, const Endpoint& ep) {
    NativePtr native = DialLocal(ep);
    if (!native) {
      (void)stack_conn->Close();
      return;
    }
    Bridge(stack_conn, native);
    {
      std::lock_guard lock(mu_);
      sockets_.erase(native);
    }
    (void)native->Conn().Close();
    (void)stack_conn->Close();
  }

  NativePtr DialLocal(const Endpoint& ep) {
    {
      std::lock_guard lock(mu_);
      if (closing_) return nullptr;
      ++dials_;
    }
    auto conn = options_.dial(dial_ctx_, ep.local_ip, ep.local_port, options_.timings.dial);
    std::lock_guard lock(mu_);
    NativePtr native;
    if (conn) {
      native = std::make_shared<NativeSocket>(std::move(*conn));
      sockets_.insert(native);
    }
    if (--dials_ == 0) dials_cv_.notify_all();
    return native;
  }

  void Bridge(const net::ConnPtr& stack_ptr, const NativePtr& native) {
    net::Conn& stack_conn = *stack_ptr;
    auto [ctx, cancel] = core::WithCancel(ctx_);
    const auto drain = options_.timings.drain;
    // The hook may still be running when the bridge returns: it holds its own references.
    core::StopFunc unhook = core::AfterFunc(ctx, [native, stack_ptr, drain] {
      native->StartDrain(drain);
      stack_ptr->SetDeadline(net::Clock::now());
    });
    auto upstream = [&] {
      bool clean = Copy(stack_conn, native->Conn());
      native->CloseWrite();
      if (!clean) cancel();
    };
    std::thread second;
    try {
      second = std::thread(upstream);
    } catch (const std::system_error&) {
      cancel();
    }
    bool clean = Copy(native->Conn(), stack_conn);
    (void)stack_conn.CloseWrite();
    if (!clean) cancel();
    if (ctx.Err()) {
      // Stopped: read the service out until it ends or the drain deadline passes.
      std::vector<uint8_t> sink(16 * 1024);
      while (native->Conn().Read(sink)) {
      }
    }
    if (second.joinable()) second.join();
    unhook();
    cancel();
  }

  FinCounts CloseWritesLocked() {
    FinCounts sum;
    for (const auto& s : sockets_) sum += s->StartDrain(options_.timings.drain);
    return sum;
  }

  const Options options_;
  std::shared_ptr<std::atomic<int>> bridged_;
  std::unique_ptr<UserStack> stack_;
  core::Context ctx_, dial_ctx_;
  core::CancelFunc cancel_, cancel_dial_;
  core::WaitGroup workers_;
  std::atomic<int> connections_{0};
  std::atomic<bool> closing_flag_{false};  // closing_, for the stack's handlers

  std::mutex mu_;
  std::condition_variable dials_cv_;
  bool closing_ = false;
  int dials_ = 0;
  std::set<NativePtr> sockets_;
};

}  // namespace

core::Result<std::shared_ptr<Stack>> NewPeer(const StackRequest& request, const Options& options,
                                             std::shared_ptr<std::atomic<int>> bridged) {
  auto peer = std::make_shared<Peer>(options, std::move(bridged));
  if (auto st = peer->Start(request); !st) return core::Fail(st.error());
  return std::shared_ptr<Stack>(std::move(peer));
}

}  // namespace movra::tcpproxy::detail
