// The host bridge: the switchboard of one relay connection (ServeHost) and the device's owner,
// queue and vendor calls (HostBridge).

#include "j2534/session/bridge_host.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

#include "core/select.h"
#include "j2534/session/run.h"
#include "j2534/session/transport.h"
#include "j2534/session/validate.h"
#include "relay/codes.h"

namespace movra::session {

namespace {

using Clock = std::chrono::steady_clock;
using protocol::Message;

Message OfKind(std::string_view kind, std::string peer) {
  Message m;
  m.Kind = std::string(kind);
  m.PeerID = std::move(peer);
  return m;
}

std::string DirectPeer(std::string_view attempt_id) {
  return std::string(kDirectPeerPrefix) + std::string(attempt_id);
}

// The serveHost loop of one relay connection: the relay link's other messages, the direct links
// and the bridge's output. The relay's client messages go from the link's reader straight to the
// bridge, which writes its answers for relay clients on the link itself; a failed write comes
// here through write_failed. Owns the direct-link map, the ping time and the traffic
// publication; runs on the run's task.
class Switchboard {
 public:
  Switchboard(SessionRun& run, RelayLink& link, const core::Ticker& traffic, direct::Peers& peers,
              HostBridge& bridge, const core::Chan<core::Status>& ended,
              const core::Chan<core::Status>& write_failed, const HostBridgeTimings& timings)
      : run_(run),
        link_(link),
        traffic_(traffic),
        peers_(peers),
        bridge_(bridge),
        ended_(ended),
        write_failed_(write_failed),
        timings_(timings) {}

  // Returns once the connection is over; bridge_result is set when the bridge's end was taken.
  core::Status Run(std::optional<core::Status>& bridge_result) {
    core::Ticker ping(timings_.ping);
    for (;;) {
      std::optional<core::Status> ret;
      const bool holding = waiting_.has_value();
      core::Select select;
      // At most one message waits for the bridge; until it is taken neither the relay nor the
      // direct links are read, so a busy bridge holds up its clients instead of dropping them.
      select.Send(bridge_.Input(), holding ? *waiting_ : Message{}, [&] { waiting_.reset(); })
          .If(holding);
      select
          .Recv(link_.In(),
                [&](std::optional<Message> m) {
                  if (!m) {
                    ret = core::Fail(core::ErrClosed());
                  } else if (auto handled = Relay(std::move(*m)); !handled) {
                    ret = handled;
                  }
                })
          .If(!holding);
      select
          .Recv(peers_.Events(),
                [&](std::optional<direct::Event> event) {
                  if (event) Direct(std::move(*event));
                })
          .If(!holding);
      select.Ticker(traffic_, [&] { run_.PublishTraffic(); });
      select.Ticker(ping, [&] {
        if (auto sent = Ping(); !sent) ret = sent;
      });
      select.Recv(bridge_.Output(), [&](std::optional<Message> m) {
        if (!m) return;
        if (auto sent = Answer(std::move(*m)); !sent) ret = sent;
      });
      select.Recv(write_failed_, [&](std::optional<core::Status> failed) {
        if (failed) ret = *failed;
      });
      select.Recv(ended_, [&](std::optional<core::Status> result) {
        bridge_result = result.value_or(core::Ok());
        link_.End();
        ret = *bridge_result;
      });
      select.Done(run_.Context(), [&] {
        link_.End();
        ret = core::Ok();
      });
      select.Run();
      if (ret) return *ret;
    }
  }

 private:
  core::Status Ping() {
    last_ping_ = Clock::now();
    return link_.Write(OfKind(protocol::kKindPing, {}));
  }

  core::Status Relay(Message m) {
    if (m.Kind == protocol::kKindP2PStop) {
      peers_.Stop(m);
      Forget(m.AttemptID);
      return core::Ok();
    }
    if (m.Kind == protocol::kKindP2PStart) {
      peers_.Start(m);
      return core::Ok();
    }
    if (IsClientKind(m.Kind)) {
      waiting_ = std::move(m);
      return core::Ok();
    }
    return run_.Control(link_, last_ping_, m);
  }

  void Direct(direct::Event event) {
    const auto known = links_.find(event.AttemptID);
    const bool remembered = known != links_.end() && known->second == event.Link;
    // A link replaced by a new attempt of its peer is no longer current, but its closed event is
    // still the end of a client that may own the device: that one is not ignored.
    if (!peers_.Current(event.PeerID, event.AttemptID) && !(event.Closed && remembered)) return;
    if (!event.Closed && event.Message.Kind.empty()) {
      if (event.Link) links_[event.AttemptID] = event.Link;
      return;
    }
    const std::string& kind = event.Message.Kind;
    if (!event.Closed &&
        (kind == protocol::kKindJ2534Request || kind == protocol::kKindJ2534Release)) {
      if (!remembered) return;
      Message m = std::move(event.Message);
      m.PeerID = DirectPeer(event.AttemptID);
      waiting_ = std::move(m);
      return;
    }
    // Closed, or a kind a client has no business sending on a direct link: the link is lost.
    Forget(event.AttemptID);
  }

  // Closes and forgets the link of attempt_id, if one is remembered; the bridge hears that its
  // client went away.
  void Forget(const std::string& attempt_id) {
    const auto it = links_.find(attempt_id);
    if (it == links_.end()) return;
    if (it->second) it->second->Close();
    links_.erase(it);
    waiting_ = OfKind(protocol::kKindJ2534PeerDown, DirectPeer(attempt_id));
  }

  core::Status Answer(Message m) {
    const size_t bytes = m.Payload.size();
    if (m.PeerID.starts_with(kDirectPeerPrefix)) {
      // An answer for a direct client goes on its link or nowhere: never to the relay.
      const auto it = links_.find(m.PeerID.substr(kDirectPeerPrefix.size()));
      if (it == links_.end() || !it->second) return core::Ok();
      m.PeerID.clear();
      if (it->second->Send(std::move(m))) run_.AddSent(bytes);
      return core::Ok();
    }
    if (auto written = link_.Write(m); !written) return written;
    run_.AddSent(bytes);
    return core::Ok();
  }

  SessionRun& run_;
  RelayLink& link_;
  const core::Ticker& traffic_;
  direct::Peers& peers_;
  HostBridge& bridge_;
  const core::Chan<core::Status> ended_;
  const core::Chan<core::Status> write_failed_;
  const HostBridgeTimings timings_;
  std::map<std::string, direct::LinkPtr> links_;  // by attempt ID
  std::optional<Message> waiting_;
  std::optional<core::TimePoint> last_ping_;
};

}  // namespace

core::Duration CallLimit(const j2534::Request& request, const HostBridgeTimings& timings) {
  if (request.Op == j2534::kOpReadMsgs || request.Op == j2534::kOpWriteMsgs) {
    return timings.call + std::chrono::milliseconds(request.Timeout);
  }
  return timings.call;
}

// ---- ServeHost ----------------------------------------------------------------------------------

core::Status ServeHost(SessionRun& run, RelayLink& link, const core::Ticker& traffic) {
  return ServeHost(run, link, traffic, HostBridgeOptions{});
}

core::Status ServeHost(SessionRun& run, RelayLink& link, const core::Ticker& traffic,
                       const HostBridgeOptions& options) {
  auto [ctx, cancel] = core::WithCancel(run.Context());
  const Options& manager = run.ManagerOptions();
  direct::Peers peers;
  if (const auto& grant = run.DirectoryGrant()) {
    peers =
        direct::Peers::New(ctx, manager.Directory, manager.TLSConfig, "a", *grant, options.direct);
  }

  HostBridge bridge(run, std::exchange(link.Host(), nullptr), options.timings);
  // The first failed write on the relay link ends the connection (in the switchboard).
  const core::Chan<core::Status> write_failed(1);
  bridge.WriteToRelay([&link, &run, write_failed](const Message& m) {
    if (auto written = link.Write(m); !written) {
      (void)write_failed.TrySend(written);
    } else {
      run.AddSent(m.Payload.size());
    }
  });
  const core::Chan<core::Status> ended(1);
  // Once the bridge serves, the link's reader hands it the relay clients' messages itself.
  std::thread task([&bridge, &ended, &link, ctx = ctx] {
    ended.Send(bridge.Serve(
        ctx, [&] { link.SetHandler([&bridge](Message& m) { bridge.Take(std::move(m)); }); }));
  });

  run.Update([&run](Snapshot& s) {
    s.Status = std::string(kStatusSharing);
    s.SessionID = run.SessionID();
    s.LastError.clear();
    return true;
  });

  std::optional<core::Status> bridge_result;
  Switchboard board(run, link, traffic, peers, bridge, ended, write_failed, options.timings);
  core::Status result = board.Run(bridge_result);

  // The bridge shuts down (its call cancelled, its host closed) before anything it uses goes.
  cancel();
  if (!bridge_result) ended.Recv();
  task.join();
  link.SetHandler(nullptr);
  peers.Close();
  return result;
}

ServeFunc MakeServeHost(HostBridgeOptions options) {
  return [options = std::move(options)](SessionRun& run, RelayLink& link,
                                        const core::Ticker& traffic) {
    return ServeHost(run, link, traffic, options);
  };
}

// ---- HostBridge ---------------------------------------------------------------------------------

HostBridge::CallQueue::CallQueue() : kick_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HostBridge::CallQueue::~CallQueue() {
  if (kick_ >= 0) close(kick_);
}

void HostBridge::CallQueue::Put(std::function<void()> work, const HostProcess* posted_to) {
  bool kick = false;
  {
    std::lock_guard lock(mu_);
    work_.push_back(std::move(work));
    // The task waits on this very host's output, which the answer to the posted request ends.
    if (posted_to != nullptr && parked_ == posted_to) return;
    kick = parked_ != nullptr;
  }
  // The queue lives as long as the bridge, whose destructor joins the task that takes from it.
  if (kick) {
    Kick();
  } else {
    ready_.notify_one();
  }
}

std::optional<std::function<void()>> HostBridge::CallQueue::Take() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!work_.empty()) {
      std::function<void()> work = std::move(work_.front());
      work_.pop_front();
      return work;
    }
    if (closed_) return std::nullopt;
    if (!watch_ || kick_ < 0) {
      ready_.wait(lock);
      continue;
    }
    parked_ = watch_.get();
    lock.unlock();
    auto output = watch_->AwaitOutput(kick_);
    DrainKick();
    lock.lock();
    parked_ = nullptr;
    // Output with no call for it, or a host that cannot be watched: not waited on again.
    if (!output || (*output && work_.empty())) watch_.reset();
  }
}

void HostBridge::CallQueue::Kick() {
  if (kick_ < 0) return;
  const uint64_t one = 1;
  ssize_t ignored = write(kick_, &one, sizeof one);
  (void)ignored;
}

void HostBridge::CallQueue::DrainKick() {
  uint64_t count;
  ssize_t ignored = read(kick_, &count, sizeof count);
  (void)ignored;
}

void HostBridge::CallQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
  Kick();
}

void HostBridge::Call::Stop() {
  if (release_timer) release_timer->Stop();
  cancel();
}

HostBridge::HostBridge(SessionRun& run, std::shared_ptr<HostProcess> host,
                       HostBridgeTimings timings)
    : run_(run), timings_(timings), host_(std::move(host)) {}

void HostBridge::WriteToRelay(RelayWriter write) { relay_write_ = std::move(write); }

HostBridge::~HostBridge() {
  if (active_) {
    active_->Stop();
    (void)WaitCall();
  }
  calls_.Close();
  if (call_task_.joinable()) call_task_.join();
  CloseHost();
}

core::Status HostBridge::Serve(const core::Context& ctx, const std::function<void()>& started) {
  {
    std::lock_guard lock(mu_);
    ctx_ = ctx;
    serving_ = true;
  }
  if (started) started();
  core::Status result = Loop();
  Shutdown();
  // Whatever failed once the context had ended failed because of it.
  if (ctx_.Err()) return core::Ok();
  return result;
}

void HostBridge::Take(Message message) {
  {
    std::lock_guard lock(mu_);
    if (!serving_) return;
    core::Status taken = Add(std::move(message));
    if (taken) taken = Next();
    if (!taken) Fail(std::move(taken));
  }
  Launch();
}

void HostBridge::Fail(core::Status status) {
  serving_ = false;
  (void)failed_.TrySend(std::move(status));
}

core::Status HostBridge::Next() {
  if (active_ || queue_.empty()) return core::Ok();
  if (auto drained = Drain(); !drained) return drained;
  if (!queue_.empty()) StartCall();
  return core::Ok();
}

core::Status HostBridge::Loop() {
  {
    std::lock_guard lock(mu_);
    if (auto published = PublishState({}); !published) return published;
  }
  while (!ctx_.Err()) {
    std::optional<core::Status> out;
    core::Chan<std::monostate> exited;
    {
      std::lock_guard lock(mu_);
      if (auto next = Next(); !next) return next;
      if (!active_ && host_) exited = host_->Done();
      watched_ = exited;
    }
    Launch();
    core::Select()
        .Recv(failed_,
              [&](std::optional<core::Status> failure) {
                if (failure) out = std::move(*failure);
              })
        .Recv(input_,
              [&](std::optional<Message> m) {
                if (!m) return;
                std::lock_guard lock(mu_);
                out = Add(std::move(*m));
              })
        .Recv(changed_)
        .Recv(exited,
              [&] {
                // Only an idle host's exit is this; one that dies in a call fails the call,
                // whose failure may be here already.
                std::lock_guard lock(mu_);
                if (auto failure = failed_.TryRecv()) {
                  out = std::move(*failure);
                } else if (!active_ && host_ && host_->Done() == exited) {
                  out = core::Fail(Terminal(kErrHostExited));
                }
              })
        .Done(ctx_)
        .Run();
    if (out && !*out) return *out;
  }
  return core::Ok();
}

core::Status HostBridge::Drain() {
  for (size_t i = 0; i < kBridgeQueue; ++i) {
    auto m = input_.TryRecv();
    if (!m) break;
    if (auto added = Add(std::move(*m)); !added) return added;
  }
  return core::Ok();
}

core::Status HostBridge::Add(Message m) {
  run_.AddReceived(m.Payload.size());
  if (m.PeerID.empty()) return core::Fail(Terminal(kErrMissingClientID));
  const std::string& peer = m.PeerID;
  if (m.Kind == protocol::kKindJ2534PeerUp) return PublishState(peer);
  if (m.Kind == protocol::kKindJ2534Release) return Release(peer, true);
  if (m.Kind == protocol::kKindJ2534PeerDown) return Release(peer, false);
  // The switchboard hands over nothing else; anything else is not a call.
  if (m.Kind != protocol::kKindJ2534Request) return core::Ok();
  if (m.RequestID == 0 || m.Opcode == 0) return core::Ok();

  const bool from_owner = owner_ && owner_->peer == peer;
  // A client that reuses an ID still in flight has lost track of its calls: its session ends.
  if (from_owner && owner_->pending.contains(m.RequestID)) return Release(peer, true);

  auto decoded = j2534::UnmarshalRequest(m.Payload);
  if (!decoded || decoded->ID != m.RequestID || decoded->Op != m.Opcode || !m.Code.empty() ||
      m.Result != 0) {
    return Reject(peer, m.RequestID, m.Opcode, relay::kCodeInvalidMessage);
  }
  j2534::Request request = std::move(*decoded);
  const auto& draining = run_.ManagerOptions().Draining;
  if (draining && draining() && request.Op != j2534::kOpClose) {
    return Reject(peer, request.ID, request.Op, kCodeDeviceNotOpen);
  }
  if (request.Op == j2534::kOpOpen) {
    if (owner_) return Reject(peer, request.ID, request.Op, kCodeDeviceBusy);
    owner_.emplace();
    owner_->peer = peer;
    if (auto published = PublishState({}); !published) return published;
  } else if (!from_owner || !owner_->opened || owner_->closing || owner_->releasing) {
    return Reject(peer, request.ID, request.Op, kCodeDeviceNotOpen);
  }
  if (owner_->pending.size() >= kMaxPending && request.Op != j2534::kOpClose) {
    return Reject(peer, request.ID, request.Op, kCodeQueueFull);
  }
  if (request.Op == j2534::kOpClose) owner_->closing = true;
  owner_->pending.insert(request.ID);
  queue_.push_back(Job{peer, std::move(request)});
  return core::Ok();
}

void HostBridge::StartCall() {
  auto call = std::make_unique<Call>();
  call->job = std::move(queue_.front());
  queue_.pop_front();
  auto [ctx, cancel] = core::WithCancel(ctx_);
  call->cancel = std::move(cancel);
  if (!call_task_.joinable()) {
    call_task_ = std::thread([this] {
      while (auto work = calls_.Take()) (*work)();
    });
  }
  launch_ = Pending{ctx, host_, call->job.request, call->done};
  active_ = std::move(call);
}

void HostBridge::Launch() {
  std::optional<Pending> pending;
  {
    std::lock_guard lock(mu_);
    pending.swap(launch_);
  }
  if (!pending) return;
  // Out of the lock: the host and the call task, woken here, often run on this very core at
  // once, and would otherwise find the lock still held and sleep on it a second time. Only this
  // call may use the host until its result is settled, so nothing else touches it meanwhile.
  // A running host gets the request from this task already, so that the call task only waits
  // for the answer (a hand-over less per call). The call task finishes the call itself while
  // the bridge serves; otherwise the result waits in done for WaitCall.
  const bool posted = pending->host && pending->host->Post(pending->request);
  core::Context ctx = std::move(pending->ctx);
  core::CancelFunc release;
  std::shared_ptr<core::ArmedAfterFunc> wake;
  if (posted) {
    // The call's time runs from its post: the task may wait on the host's output with this work
    // not yet taken, and the end of that time must still reach it.
    std::tie(ctx, release) = core::WithTimeout(ctx, CallLimit(pending->request, timings_));
    wake = std::make_shared<core::ArmedAfterFunc>(ctx, [this] { calls_.Kick(); });
  }
  const HostProcess* posted_to = posted ? pending->host.get() : nullptr;
  calls_.Put(
      [this, ctx = std::move(ctx), release = std::move(release), wake = std::move(wake),
       host = std::move(pending->host), request = std::move(pending->request), done = pending->done,
       posted] {
        if (wake) wake->Disarm();
        Result result = Exchange(ctx, host, request, posted);
        if (release) release();
        std::shared_ptr<HostProcess> watch;
        {
          std::lock_guard lock(mu_);
          if (!serving_) {
            (void)done.TrySend(std::move(result));
            calls_.Watch(nullptr);
            return;
          }
          core::Status finished = FinishCall(std::move(result));
          if (finished) finished = Next();
          if (!finished) {
            Fail(std::move(finished));
            calls_.Watch(nullptr);
            return;
          }
          // The loop watches an idle host for its exit: it looks again when that is not the one
          // it watches (a host started or gone, or it looked while the call ran).
          if (!active_ && (host_ ? host_->Done() : core::Chan<std::monostate>()) != watched_) {
            (void)changed_.TrySend({});
          }
          watch = host_;
        }
        calls_.Watch(std::move(watch));
        Launch();
      },
      posted_to);
}

HostBridge::Result HostBridge::Exchange(const core::Context& ctx, std::shared_ptr<HostProcess> host,
                                        const j2534::Request& request, bool posted) const {
  Result result;
  result.host = std::move(host);
  if (!result.host) {
    const Options& options = run_.ManagerOptions();
    const HostOptions host_options{options.HostExecutable, options.HostExecutableX86,
                                   options.Launcher, run_.ManagerTimings().host};
    const auto& profile = run_.RegistryProfile();
    auto started = StartHost(ctx, profile && profile->IsDiCE(), host_options, run_.Driver());
    if (!started) {
      result.err = core::Fail(Terminal(started.error().Text(), started.error()));
      return result;
    }
    result.host = std::move(*started);
  }
  core::Result<j2534::Response> response;
  if (posted) {
    response = result.host->Exchange(ctx, nullptr);  // ctx carries the call's time already
  } else {
    auto [limited, release] = core::WithTimeout(ctx, CallLimit(request, timings_));
    response = result.host->Exchange(limited, &request);
    release();
  }
  if (!response) {
    // An overrun has killed the host already; a broken or dead one is no use either.
    result.err = core::Fail(Terminal(kErrHostCallFailed, response.error()));
    return result;
  }
  result.response = std::move(*response);
  result.err = ValidateHostResponse(request, result.response);
  return result;
}

HostBridge::Job HostBridge::EndCall() {
  std::unique_ptr<Call> call = std::move(active_);
  call->Stop();
  return std::move(call->job);
}

HostBridge::Result HostBridge::WaitCall() {
  Result result = active_->done.Recv().value_or(Result{});
  EndCall();
  return result;
}

core::Status HostBridge::FinishCall(Result result) {
  // The result is here: this stops the release timer.
  const Job job = EndCall();
  host_ = std::move(result.host);
  if (!owner_) return result.err;
  if (owner_->releasing) {
    // The call's own answer, error included, is dropped; with an acknowledgement it is refused
    // with the rest.
    if (owner_->acknowledge) queue_.push_back(job);
    return FinishOwner(nullptr);
  }
  if (!result.err) return result.err;
  owner_->pending.erase(job.request.ID);
  const j2534::Response& response = result.response;
  switch (job.request.Op) {
    case j2534::kOpOpen:
      owner_->opened = response.Status == 0;
      if (!owner_->opened) return FinishOwner(&response);
      break;
    case j2534::kOpClose:
      return FinishOwner(&response);
    default:
      if (response.Status == kStatusDeviceNotConnected) return FinishOwner(&response);
      break;
  }
  return Reply(owner_->peer, response);
}

core::Status HostBridge::Release(const std::string& peer, bool acknowledge) {
  if (!owner_ || owner_->peer != peer) {
    // The client is told it holds nothing.
    if (acknowledge) return Send(OfKind(protocol::kKindJ2534Released, peer));
    return core::Ok();
  }
  owner_->releasing = true;
  owner_->acknowledge = owner_->acknowledge || acknowledge;
  if (!active_) return FinishOwner(nullptr);
  if (!active_->release_timer) {
    // A call that has not answered by then is cancelled, which kills its host.
    active_->release_timer.emplace(
        core::Timer::AfterFunc(timings_.release_cancel, [cancel = active_->cancel] { cancel(); }));
  }
  return core::Ok();
}

core::Status HostBridge::FinishOwner(const j2534::Response* response) {
  CloseHost();
  const Owner owner = std::move(*owner_);
  owner_.reset();
  std::deque<Job> jobs;
  jobs.swap(queue_);
  if (response) {
    if (auto replied = Reply(owner.peer, *response); !replied) return replied;
  }
  if (response || owner.acknowledge) {
    for (const Job& job : jobs) {
      if (auto refused = Reject(owner.peer, job.request.ID, job.request.Op, kCodeDeviceNotOpen);
          !refused) {
        return refused;
      }
    }
  }
  if (owner.acknowledge) {
    if (auto sent = Send(OfKind(protocol::kKindJ2534Released, owner.peer)); !sent) return sent;
  }
  return PublishState({});
}

void HostBridge::CloseHost() {
  if (!host_) return;
  host_->Close();
  host_.reset();
}

core::Status HostBridge::Reject(const std::string& peer, uint64_t request_id, uint32_t op,
                                std::string_view code) {
  Message m = OfKind(protocol::kKindJ2534Response, peer);
  m.RequestID = request_id;
  m.Opcode = op;
  m.Code = std::string(code);
  return Send(std::move(m));
}

bool HostBridge::OwnerDirect() const {
  return OwnerOpened() && owner_->peer.starts_with(kDirectPeerPrefix);
}

core::Status HostBridge::PublishState(const std::string& peer) {
  if (peer.empty()) {
    run_.Update([occupied = owner_.has_value(), opened = OwnerOpened(),
                 direct = OwnerDirect()](Snapshot& s) {
      if (s.Occupied == occupied && s.DeviceOpened == opened && s.Direct == direct) return false;
      s.Occupied = occupied;
      s.DeviceOpened = opened;
      s.Direct = direct;
      return true;
    });
  }
  Message m = OfKind(protocol::kKindJ2534State, peer);
  m.Code = std::string(owner_ ? kStateOccupied : kStateAvailable);
  return Send(std::move(m));
}

core::Status HostBridge::Reply(const std::string& peer, const j2534::Response& response) {
  auto payload = j2534::MarshalResponse(response);
  if (!payload) return core::Fail(Terminal(kErrResponseTooLarge));
  Message m = OfKind(protocol::kKindJ2534Response, peer);
  m.RequestID = response.ID;
  m.Opcode = response.Op;
  m.Result = response.Status;
  m.Payload = std::move(*payload);
  // The answer goes before the snapshot, which changes only when one of its fields does.
  core::Status sent = Send(std::move(m));
  run_.Update([opened = OwnerOpened(), direct = OwnerDirect(), &response](Snapshot& s) {
    if (s.DeviceOpened == opened && s.VendorMS == response.VendorMS && s.Direct == direct &&
        s.LastError == response.Error) {
      return false;
    }
    s.DeviceOpened = opened;
    s.VendorMS = response.VendorMS;
    s.Direct = direct;
    s.LastError = response.Error;
    return true;
  });
  return sent;
}

core::Status HostBridge::Send(Message message) {
  if (relay_write_ && !message.PeerID.starts_with(kDirectPeerPrefix)) {
    relay_write_(message);
    return core::Ok();
  }
  return output_.Send(ctx_, std::move(message));
}

void HostBridge::Shutdown() {
  std::unique_lock lock(mu_);
  serving_ = false;
  if (active_ && launch_) {
    // Never handed to the call task: nothing of it ran.
    launch_.reset();
    EndCall();
  }
  if (active_) {
    // The call task leaves the result in done now that the bridge no longer serves.
    active_->Stop();
    const core::Chan<Result> done = active_->done;
    lock.unlock();
    Result result = done.Recv().value_or(Result{});
    lock.lock();
    EndCall();
    host_ = std::move(result.host);
  }
  CloseHost();
  owner_.reset();
  queue_.clear();
  run_.Update([](Snapshot& s) {
    if (!s.DeviceOpened && !s.Occupied && !s.Direct) return false;
    s.DeviceOpened = false;
    s.Occupied = false;
    s.Direct = false;
    return true;
  });
}

}  // namespace movra::session
