#include "direct/peers.h"

#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "core/sync.h"
#include "net/tls.h"
#include "punch/quic.h"

namespace movra::direct {

namespace {

struct Entry {
  std::string id;
  core::CancelFunc cancel;
};

core::Result<net::ConnPtr> PunchAndConnect(const std::shared_ptr<const net::TLSConfig>& tls,
                                           const core::Context& ctx, std::string_view role,
                                           std::string_view attempt_id,
                                           const sessiondir::Access& grant) {
  auto conn = punch::Connect(ctx, tls, role, attempt_id, grant);
  if (!conn) return core::Fail(conn.error());
  return net::ConnPtr(std::move(*conn));
}

}  // namespace

struct Peers::State {
  core::Context ctx;
  core::CancelFunc cancel;
  std::shared_ptr<const sessiondir::Client> directory;
  std::string role;
  sessiondir::Access access;
  Timings timings;
  ConnectFunc connect;
  const core::Chan<Event> events{kEventCapacity};
  core::WaitGroup workers;

  mutable std::mutex mu;
  std::map<std::string, Entry, std::less<>> attempts;  // peer ID -> its attempt
};

namespace internal {

// The task of one attempt (grant, connect, serve, closed event) and its link's reader and writer.
struct AttemptTask {
  using State = Peers::State;

  static void Run(const std::shared_ptr<State>& state, const core::Context& ctx,
                  const core::CancelFunc& cancel, const Event& base) {
    LinkPtr link;
    auto [grant_ctx, grant_done] = core::WithTimeout(ctx, state->timings.grant);
    auto grant = state->directory->Punch(grant_ctx, state->access, state->role);
    grant_done();
    if (grant && !ctx.Err()) {
      auto conn = state->connect(ctx, state->role, base.AttemptID, *grant);
      if (conn && *conn != nullptr) {
        link = std::make_shared<Link>(ctx, cancel);
        Serve(*state, link, std::move(*conn), base);
      }
    }
    Event closed = base;
    closed.Link = link;
    closed.Closed = true;
    // Once Peers is closing nobody reads any more: the event is dropped.
    (void)state->events.Send(state->ctx, std::move(closed));
    cancel();
  }

  static void Serve(State& state, const LinkPtr& link, net::ConnPtr conn, const Event& base) {
    Event up = base;
    up.Link = link;
    if (!state.events.Send(link->ctx_, std::move(up))) {
      (void)conn->Close();
      return;
    }
    const protocol::ConnPtr codec = protocol::NewConn(std::move(conn));
    {
      std::lock_guard lock(link->write_mu_);
      link->codec_ = codec.get();
      link->write_timing_ = state.timings.write;
    }
    std::thread reader, writer;
    try {
      reader = std::thread([&] { Read(state, link, *codec, base); });
      writer = std::thread([&] { Write(state.timings, *link, *codec); });
    } catch (const std::system_error&) {
      link->cancel_();
    }
    link->ctx_.Wait();
    // Closed first: a write under way on a sender's thread ends with it.
    (void)codec->Close();
    {
      std::lock_guard lock(link->write_mu_);
      link->codec_ = nullptr;
    }
    if (reader.joinable()) reader.join();
    if (writer.joinable()) writer.join();
  }

  // Delivers every message read from the link, waiting for room in the event channel.
  static void Read(State& state, const LinkPtr& link, protocol::Conn& codec, const Event& base) {
    while (!link->ctx_.Err()) {
      // The peer is outside input: a control message is held to the relay's request limit.
      auto message = codec.ReadRequest();
      if (!message) break;
      Event event = base;
      event.Link = link;
      event.Message = std::move(*message);
      if (!state.events.Send(link->ctx_, std::move(event))) break;
    }
    link->cancel_();
  }

  // Writes the queued messages, each within the write timing.
  static void Write(const Timings& timings, Link& link, protocol::Conn& codec) {
    for (;;) {
      auto next = link.output_.Recv(link.ctx_);
      if (!next || !next->has_value()) break;
      std::lock_guard lock(link.write_mu_);
      codec.Stream()->SetWriteDeadline(net::Clock::now() + timings.write);
      const bool written = codec.Write(**next).has_value();
      link.unwritten_.fetch_sub(1, std::memory_order_acq_rel);
      if (!written) break;
    }
    link.cancel_();
  }
};

}  // namespace internal

// ---- Link --------------------------------------------------------------------------------------

Link::Link(core::Context ctx, core::CancelFunc cancel)
    : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

bool Link::Send(protocol::Message message) {
  if (ctx_.Err()) return false;
  if (unwritten_.load(std::memory_order_acquire) == 0) {
    // Only tried: a write under way means the stream is busy, so the message waits its turn.
    std::unique_lock lock(write_mu_, std::try_to_lock);
    if (lock && codec_ != nullptr && unwritten_.load(std::memory_order_acquire) == 0) {
      const net::ConnPtr& stream = codec_->Stream();
      auto ready = stream->TryWrite({});
      if (ready && *ready) {
        stream->SetWriteDeadline(net::Clock::now() + write_timing_);
        if (codec_->Write(message)) return true;
        lock.unlock();
        cancel_();
        return false;
      }
    }
  }
  unwritten_.fetch_add(1, std::memory_order_acq_rel);
  if (output_.TrySend(std::move(message))) return true;
  unwritten_.fetch_sub(1, std::memory_order_acq_rel);
  if (ctx_.Err()) return false;
  // A peer that cannot keep up loses its link rather than holding up the sender.
  cancel_();
  return false;
}

void Link::Close() { cancel_(); }

// ---- Peers -------------------------------------------------------------------------------------

Peers Peers::New(const core::Context& ctx, std::shared_ptr<const sessiondir::Client> directory,
                 std::shared_ptr<const net::TLSConfig> tls, std::string role,
                 sessiondir::Access access, Options options) {
  if (directory == nullptr || access.SessionID.empty() || access.Relay.PunchAddress.empty()) {
    return Peers();
  }
  auto state = std::make_shared<State>();
  std::tie(state->ctx, state->cancel) = core::WithCancel(ctx);
  state->directory = std::move(directory);
  state->role = std::move(role);
  state->access = std::move(access);
  state->timings = options.timings;
  state->connect = std::move(options.connect);
  if (!state->connect) {
    state->connect = [tls = std::move(tls)](const core::Context& c, std::string_view r,
                                            std::string_view a, const sessiondir::Access& g) {
      return PunchAndConnect(tls, c, r, a, g);
    };
  }
  return Peers(std::move(state));
}

Peers::~Peers() { Close(); }

Peers& Peers::operator=(Peers&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Peers::Start(const protocol::Message& message) {
  if (!state_ || message.PeerID.empty() || message.AttemptID.empty()) return;
  std::lock_guard lock(state_->mu);
  if (state_->ctx.Err()) return;
  auto it = state_->attempts.find(message.PeerID);
  if (it != state_->attempts.end()) {
    if (it->second.id == message.AttemptID) return;
    // The replaced attempt ends on its own and still reports its closed event.
    it->second.cancel();
  }
  auto [ctx, cancel] = core::WithCancel(state_->ctx);
  state_->attempts.insert_or_assign(message.PeerID, Entry{message.AttemptID, cancel});
  Event base;
  base.PeerID = message.PeerID;
  base.AttemptID = message.AttemptID;
  base.MAC = message.MAC;
  state_->workers.Add(1);
  try {
    std::thread([state = state_, ctx, cancel, base = std::move(base)] {
      internal::AttemptTask::Run(state, ctx, cancel, base);
      // The TLS library's per-thread state goes before the attempt reports itself done, so a
      // process that exits right after leaves nothing behind.
      net::ReleaseThreadState();
      state->workers.Done();
    }).detach();
  } catch (const std::system_error&) {
    // No task, so the attempt ends here; its closed event must not wait under the lock.
    cancel();
    Event closed;
    closed.PeerID = message.PeerID;
    closed.AttemptID = message.AttemptID;
    closed.MAC = message.MAC;
    closed.Closed = true;
    (void)state_->events.TrySend(std::move(closed));
    state_->workers.Done();
  }
}

void Peers::Stop(const protocol::Message& message) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  auto it = state_->attempts.find(message.PeerID);
  if (it == state_->attempts.end() || it->second.id != message.AttemptID) return;
  it->second.cancel();
  state_->attempts.erase(it);
}

void Peers::Close() {
  if (!state_) return;
  {
    // Under the lock, so a Start either counts its task before the wait or sees the end.
    std::lock_guard lock(state_->mu);
    state_->cancel();
  }
  state_->workers.Wait();
  while (state_->events.TryRecv()) {
  }
}

core::Chan<Event> Peers::Events() const { return state_ ? state_->events : core::Chan<Event>(); }

bool Peers::Current(std::string_view peer_id, std::string_view attempt_id) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  auto it = state_->attempts.find(peer_id);
  return it != state_->attempts.end() && it->second.id == attempt_id;
}

}  // namespace movra::direct
