// The forwarding loop: the steady state of one link of a run, on both sides, and the releases of
// the run's lease.
//
// One call of the loop owns a transport reader task (messages of the link, through a queue of
// 32) and waits on every source at once with a Select, so that no source has precedence: the
// reader's queue, the direct links' events, the device's frames and failures, the TCP
// terminator's frames and the two tickers of the sharing side, the ping ticker of a connecting
// run over an in-process channel, the recovery task's hand-over and the end of the run. Frames
// pass between device and link only while the loop is active (the sharing side is online).
//
// A frame from the link that finds nothing of the link waiting before it in the queue, and the
// loop between two of its steps, is handled by the reader itself, under the lock the loop holds
// for each of its steps: one hand-over less per frame, and the messages still take effect in
// the order they came. The frames the link already holds behind it are read before the device
// is written to, so that they go to it in one write. The lock is only ever tried on a frame's
// way: a frame that finds it held is queued for the loop, never waited or polled for. The
// device's read task holds it only to gather its burst, and writes the burst to the link without
// it, so the two directions do not stand in each other's way.
//
// On the sharing side the loop also owns the TCP terminator (which takes the members' traffic to
// this PC's own addresses), the TCP-connection tracker and the publication of the members'
// traffic; on both sides it owns the direct paths, which carry unicast frames over a member's
// direct link when one is live.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/drops.h"
#include "core/select.h"
#include "core/thread_name.h"
#include "endpoint/ethernet_paths.h"
#include "endpoint/session_run.h"
#include "endpoint/tcp_tracker.h"
#include "protocol/message_pipe.h"
#include "relay/codes.h"
#include "relaytransport/transport.h"
#include "tcpproxy/tcpproxy.h"

namespace movra::endpoint {

namespace {

using Clock = std::chrono::steady_clock;
using protocol::Message;

constexpr size_t kReaderQueue = 32;
// The most frames, and about the most bytes, that one write to the link carries.
constexpr size_t kBurstFrames = DeviceFrames::kBurstFrames;
// The most frames of one hand-over that the writer of an in-process link writes to the device.
constexpr size_t kWriterFrames = 2;
constexpr size_t kBurstBytes = DeviceFrames::kBurstBytes;
// The sharing side's publication of TCP connections and member traffic.
constexpr core::Duration kTrafficPeriod = std::chrono::milliseconds(500);
// The sharing side re-arms the terminator with the adapter's addresses.
constexpr core::Duration kProxyPeriod = std::chrono::seconds(5);

// "stopped", or "error" with "invalid_session": the relay has let go of the lease.
bool Released(const Message& message) {
  return message.Kind == protocol::kKindStopped ||
         (message.Kind == protocol::kKindError && message.Code == relay::kCodeInvalidSession);
}

bool Online(const std::vector<protocol::Member>& members, std::string_view id) {
  for (const auto& m : members) {
    if (m.ID == id) return m.Status == protocol::kMemberOnline;
  }
  return false;
}

}  // namespace

// One item of the transport reader's queue.
struct Received {
  Message message;
  std::optional<core::Error> err;
};

class SessionRun::Loop {
 public:
  Loop(SessionRun& run, const Opened& link, bool active)
      : run_(run), manager_(*run.manager_), link_(link), active_(active) {}
  ~Loop() {
    if (paths_) paths_->Close();
    if (proxy_) proxy_->Close();
    StopReader();
  }

  Retry Run() {
    StartReader();
    paths_ = NewPaths();
    direct_events_ = paths_->Events();
    if (run_.Server()) {
      proxy_ = std::make_unique<tcpproxy::Proxy>(manager_.options_.TCPProxy);
      proxy_frames_ = proxy_->Frames();
      ConfigureProxy();
      proxy_tick_.emplace(kProxyPeriod);
      tcp_.emplace();
      traffic_tick_.emplace(kTrafficPeriod);
    }
    if (run_.frames_) run_.frames_->SetActive(active_);
    run_.Confirm(active_);
    if (!run_.Server() && manager_.options_.OpenChannel) ping_.emplace(manager_.timings_.ping);
    if (active_) manager_.Log(&run_, kLogRelayReady);

    Retry result = Forward();

    if (ping_) ping_->Stop();
    if (run_.Server()) {
      FlushMemberTraffic();
      UpdateTCPConnections({});
      traffic_tick_->Stop();
      proxy_tick_->Stop();
      proxy_->Close();
    }
    paths_->Close();
    if (run_.frames_) run_.frames_->SetActive(false);
    StopReader();
    return result;
  }

 private:
  using Exit = std::optional<Retry>;

  std::unique_ptr<EthernetPaths> NewPaths() {
    const Options& options = manager_.options_;
    const bool sharing = run_.Server();
    const std::string role = sharing ? "a" : "b";
    const sessiondir::Access grant = run_.directory_ ? *run_.directory_ : sessiondir::Access{};
    std::unique_ptr<DirectPeers> peers =
        options.NewDirectPeers ? options.NewDirectPeers(run_.ctx_, role, grant)
                               : WrapPeers(direct::Peers::New(run_.ctx_, options.Directory,
                                                              options.TLSConfig, role, grant));
    std::optional<EthernetPaths::MAC> local;
    if (!sharing && run_.device_) local = run_.device_->MAC();
    return std::make_unique<EthernetPaths>(sharing, std::move(peers), local);
  }

  // Every step of the loop runs under step_mu_, so that the reader may handle a frame between two
  // of them.
  template <class F>
  auto Step(F f) {
    return [this, f = std::move(f)](auto&&... args) mutable {
      std::unique_lock lock(step_mu_);
      step_lock_ = &lock;
      f(std::forward<decltype(args)>(args)...);
      step_lock_ = nullptr;
    };
  }

  // A step's write to the device or the link: without step_mu_, so that the link reader and the
  // device's read task are not kept from their own frames meanwhile, but under `order` (the
  // device's or the link's), taken before step_mu_ is let go, so that a frame they pass on
  // after this one still goes after it. Outside a step it runs under step_mu_ as it is.
  template <class F>
  auto WithoutStepLock(std::mutex& order, F f) {
    if (step_lock_ == nullptr) return f();
    std::unique_lock<std::mutex>& step = *step_lock_;
    std::unique_lock held(order);
    step.unlock();
    auto result = f();
    held.unlock();  // before step_mu_: a reader holding it may be waiting for `order`
    step.lock();
    return result;
  }

  Retry Forward() {
    {
      std::lock_guard lock(step_mu_);
      reader_frames_ = true;
    }
    Retry result = ForwardSteps();
    {
      std::lock_guard lock(step_mu_);
      reader_frames_ = false;
    }
    // Outside the lock: the read task may be in the forwarder, which only tries it.
    if (run_.frames_) run_.frames_->SetForwarder({});
    return result;
  }

  Retry ForwardSteps() {
    std::unique_ptr<core::Select> select;
    Exit exit;
    while (true) {
      if (run_.ctx_.Err()) {
        std::lock_guard lock(step_mu_);
        ReleaseLive();
        return {};
      }
      // The sources change only with the device: the select is rebuilt then and reused otherwise.
      if (!select) {
        select = std::make_unique<core::Select>();
        select->Recv(queue_, Step([&](std::optional<Received> item) {
                       // Everything the reader queued meanwhile is handled in this step: one
                       // wake-up of the loop per burst of the link, not per message.
                       for (size_t n = 0; item; ++n) {
                         exit = OnTransport(std::move(*item));
                         queued_.fetch_sub(1, std::memory_order_relaxed);
                         if (exit || n + 1 >= kReaderQueue) break;
                         item = queue_.TryRecv();
                       }
                     }));
        if (paths_->HasPeers()) {
          select->Recv(direct_events_, Step([&](std::optional<direct::Event> event) {
                         if (event) OnDirect(std::move(*event));
                       }));
        }
        if (DeviceFrames* frames = run_.frames_.get()) {
          frames->SetForwarder([this, frames](std::span<QueuedFrame> burst) {
            return ForwardOnReader(*frames, burst);
          });
          select->Recv(frames->FromDevice(), Step([&, frames](std::optional<QueuedFrame> frame) {
                         if (!frame) return;
                         frames->Taken();
                         if (auto sent = OnDeviceFrames(*frames, std::move(*frame)); !sent)
                           exit = run_.NetworkFailure(sent.error());
                       }));
          select->Recv(reader_failed_, Step([&](std::optional<core::Error> failure) {
                         if (failure) exit = run_.NetworkFailure(std::move(*failure));
                       }));
          select->Recv(frames->Failure(), Step([&](std::optional<core::Error> failure) {
                         if (failure) exit = OnDeviceFailure(std::move(*failure));
                         select_stale_ = true;
                       }));
        }
        if (proxy_) {
          select->Recv(proxy_frames_, Step([&](std::optional<protocol::FrameBuffer> frame) {
                         if (frame) exit = OnProxyFrame(std::move(*frame));
                       }));
          select->Ticker(*traffic_tick_, Step([&](core::TimePoint t) { OnTrafficTick(t); }));
          select->Ticker(*proxy_tick_, Step([&](core::TimePoint) { ConfigureProxy(); }));
        }
        if (ping_) select->Ticker(*ping_, Step([&](core::TimePoint t) { exit = OnPing(t); }));
        if (run_.Recovering()) {
          select->Recv(run_.restored_device_,
                       Step([&](std::optional<std::shared_ptr<Device>> device) {
                         if (device) OnRestored(std::move(*device));
                         select_stale_ = true;
                       }));
        }
        select->Done(run_.ctx_);
      }
      select->Run();
      if (exit) return *std::exchange(exit, std::nullopt);
      if (std::exchange(select_stale_, false)) select.reset();
    }
  }

  Exit OnTransport(Received item) {
    if (item.err) return run_.NetworkFailure(*item.err);
    Message& message = item.message;
    const std::string& kind = message.Kind;
    if (kind == protocol::kKindFrame) {
      ReceiveFrame(std::move(message.Frame));
    } else if (kind == protocol::kKindPing) {
      Message pong;
      pong.Kind = protocol::kKindPong;
      if (auto written = Write(pong); !written) return run_.NetworkFailure(written.error());
    } else if (kind == protocol::kKindPong) {
      if (ping_sent_) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            Clock::now() - *std::exchange(ping_sent_, std::nullopt));
        const auto rtt = static_cast<uint32_t>(std::max<int64_t>(1, elapsed.count()));
        manager_.Update(&run_, kEventStatistics, [rtt](Snapshot& s) {
          s.RTTMillis = rtt;
          return true;
        });
      }
    } else if (kind == protocol::kKindMembers) {
      if (run_.Server()) OnMembers(message);
    } else if (kind == protocol::kKindPeerStatus) {
      if (!run_.Server()) {
        UpdatePeer(message.Code);
        if (!active_) {
          const Message offer = paths_->Offer();
          if (paths_->Stop(offer)) manager_.LogPath(&run_, kLogDirectDown);
        }
      }
    } else if (kind == protocol::kKindP2PStart) {
      paths_->Start(active_, message);
    } else if (kind == protocol::kKindP2PStop) {
      if (paths_->Stop(message)) manager_.LogPath(&run_, kLogDirectDown);
    } else if (kind == protocol::kKindError || kind == protocol::kKindStopped) {
      return run_.NetworkFailure(RemoteFailure(message));
    } else {
      ReleaseLive();
      return Retry{false, NewError(kCodeProtocolError, kMsgUnexpectedControl)};
    }
    return std::nullopt;
  }

  // A members list on the sharing side. A traffic report changes only the members' traffic.
  void OnMembers(const Message& message) {
    if (message.MembersEvent != protocol::kMembersTraffic) {
      tcp_->UpdateMembers(message.Members);
      const tcpproxy::FinCounts fin = proxy_->UpdateMembers(message.Members);
      ReportClientFIN(fin.sent, fin.failed, message);
      if (paths_->UpdateMembers(message.Members)) manager_.LogPath(&run_, kLogDirectDown);
    }
    run_.UpdateMembers(message.Members);
  }

  // Called before the run's member traffic takes the new list: its list is the previous one.
  void ReportClientFIN(int sent, int failed, const Message& message) {
    if (sent != 0 || failed != 0) {
      manager_.LogPath(&run_, fmt::format(fmt::runtime(kFmtClientFIN), sent, failed));
      return;
    }
    if (message.MembersEvent != protocol::kMembersOffline &&
        message.MembersEvent != protocol::kMembersLeft) {
      return;
    }
    for (const auto& before : run_.member_traffic_.Members()) {
      if (before.Status == protocol::kMemberOnline && !Online(message.Members, before.ID)) {
        manager_.LogPath(&run_, kLogClientNoFIN);
        return;
      }
    }
  }

  void OnDirect(direct::Event event) {
    if (event.Closed) {
      Message stop;
      stop.PeerID = event.PeerID;
      stop.AttemptID = event.AttemptID;
      if (paths_->Stop(stop)) manager_.LogPath(&run_, kLogDirectDown);
      return;
    }
    auto accepted = paths_->Accept(active_, event);
    if (accepted.new_link) manager_.LogPath(&run_, kLogDirectUp);
    if (!accepted.frame) return;
    if (run_.Server() && !run_.member_traffic_.CountedLocally(event.PeerID)) {
      run_.member_traffic_.AddDirect(event.PeerID, 0, accepted.frame->size());
    }
    ReceiveFrame(std::move(*accepted.frame));
  }

  void ReceiveFrame(protocol::FrameBuffer frame) {
    if (!ObserveReceived(frame)) return;
    const protocol::FrameBuffer held = frame;  // shares the bytes with the queued frame
    DeviceFrames& frames = *run_.frames_;
    // A full queue drops it.
    if (!WithoutStepLock(device_mu_, [&] { return frames.ToDevice(std::move(frame)); })) return;
    if (tcp_) tcp_->Observe(held.Span(), true, false, Clock::now());
  }

  // What a frame from the link does before it goes to the device: the statistics, the members'
  // traffic and the TCP terminator. True when it is for the device.
  bool ObserveReceived(const protocol::FrameBuffer& frame) {
    run_.counters_.rx_frames.fetch_add(1, std::memory_order_relaxed);
    run_.counters_.rx_bytes.fetch_add(frame.size(), std::memory_order_relaxed);
    if (run_.member_traffic_.CountsReceived()) run_.member_traffic_.ObserveFromClient(frame.Span());
    if (!active_ || !run_.frames_) return false;
    if (proxy_ && proxy_->HandleFrame(frame.Span())) {
      if (tcp_) tcp_->Observe(frame.Span(), true, true, Clock::now());
      return false;
    }
    return true;
  }

  // The frame and those behind it (up to kBurstFrames or kBurstBytes), from the queue: the ones
  // for the relay go out in one write to the link, not in one each.
  core::Status OnDeviceFrames(DeviceFrames& frames, QueuedFrame first) {
    core::Status sent = GatherDeviceFrames(frames, std::move(first));
    if (!sent) {
      ClearBatch();
      return sent;
    }
    return FlushBatch();
  }

  // Takes the frame and those queued behind it; those for the relay are left in batch_ for one
  // write. Under step_mu_.
  core::Status GatherDeviceFrames(DeviceFrames& frames, QueuedFrame first) {
    batching_ = true;
    core::Status sent = OnDeviceFrame(frames, std::move(first));
    for (size_t n = 1; sent && n < kBurstFrames && batch_bytes_ < kBurstBytes; ++n) {
      auto more = frames.FromDevice().TryRecv();
      if (!more) break;
      frames.Taken();
      sent = OnDeviceFrame(frames, std::move(*more));
    }
    batching_ = false;
    if (!sent) ClearBatch();
    return sent;
  }

  // The same for a burst the device's read task has read.
  core::Status GatherBurst(DeviceFrames& frames, std::span<QueuedFrame> burst) {
    batching_ = true;
    core::Status sent = core::Ok();
    for (size_t i = 0; sent && i < burst.size(); ++i) {
      sent = OnDeviceFrame(frames, std::move(burst[i]));
    }
    batching_ = false;
    if (!sent) ClearBatch();
    return sent;
  }

  // The device's read task forwards its frame (and the device's burst behind it) itself when the
  // loop is between two steps (the lock is free) and nothing of the device waits in the queue
  // before it: a hand-over less per burst. The burst is gathered under the loop's lock and written
  // without it (under link_write_mu_, taken before the loop's lock is let go, so that the release
  // waits for it). A failed write reaches the loop through reader_failed_, and no frame is
  // forwarded here after it.
  bool ForwardOnReader(DeviceFrames& frames, std::span<QueuedFrame> burst) {
    std::unique_lock lock(step_mu_, std::try_to_lock);
    if (!lock || !reader_frames_ || link_failed_.load(std::memory_order_acquire) ||
        frames.Queued() != 0 || run_.frames_.get() != &frames) {
      return false;
    }
    core::Status sent = GatherBurst(frames, burst);
    if (sent && !batch_.empty()) {
      reader_batch_.swap(batch_);
      reader_deliveries_.swap(batch_deliveries_);
      ClearBatch();
      // The members' traffic belongs to the loop: counted now, while the lock is held. Should the
      // write fail, the link ends with it.
      if (run_.member_traffic_.CountsSent()) {
        for (const auto& f : reader_batch_) run_.member_traffic_.ObserveToClients(f.Span());
      }
      std::unique_lock write(link_write_mu_);
      lock.unlock();
      sent = WriteBurst(reader_batch_, reader_deliveries_);
      reader_batch_.clear();
      reader_deliveries_.clear();
    }
    if (!sent) {
      link_failed_.store(true, std::memory_order_release);
      (void)reader_failed_.TrySend(sent.error());
    }
    return true;
  }

  // The burst's one write; its frames count only once it has gone out.
  core::Status FlushBatch() {
    if (batch_.empty()) return core::Ok();
    // The device's read task may gather its own burst in batch_ while this one is written.
    loop_batch_.swap(batch_);
    loop_deliveries_.swap(batch_deliveries_);
    ClearBatch();
    core::Status written =
        WithoutStepLock(link_write_mu_, [&] { return WriteBurst(loop_batch_, loop_deliveries_); });
    if (written && run_.member_traffic_.CountsSent()) {
      for (const auto& f : loop_batch_) run_.member_traffic_.ObserveToClients(f.Span());
    }
    loop_batch_.clear();
    loop_deliveries_.clear();
    return written;
  }

  // One write of frames to the link; the statistics count them once it has gone out. Touches
  // nothing of the loop's own state: it may run without the loop's lock.
  core::Status WriteBurst(const std::vector<protocol::FrameBuffer>& frames,
                          const std::vector<uint64_t>& deliveries) {
    link_.stream->SetWriteDeadline(Clock::now() + manager_.timings_.link_write);
    core::Status written = link_.codec->WriteFrames(frames);
    if (written) {
      for (size_t i = 0; i < frames.size(); ++i) CountStatistics(frames[i], deliveries[i]);
    }
    return written;
  }

  void ClearBatch() {
    batch_.clear();
    batch_deliveries_.clear();
    batch_bytes_ = 0;
  }

  core::Status OnDeviceFrame(const DeviceFrames& frames, QueuedFrame frame) {
    if (!active_ || frame.generation != frames.Generation()) return core::Ok();
    if (auto sent = SendFrame(frame.data); !sent) return sent;
    if (tcp_) tcp_->Observe(frame.data.Span(), false, false, Clock::now());
    return core::Ok();
  }

  // The terminator's frames go out whether or not the loop is active.
  Exit OnProxyFrame(protocol::FrameBuffer frame) {
    if (auto sent = SendFrame(frame); !sent) return run_.NetworkFailure(sent.error());
    if (tcp_) tcp_->Observe(frame.Span(), false, true, Clock::now());
    return std::nullopt;
  }

  // Over the member's direct link when one takes the frame, else to the link: at once, or in a
  // burst's write (FlushBatch). A frame counts only once it has gone out.
  core::Status SendFrame(const protocol::FrameBuffer& frame) {
    std::optional<std::string> direct;
    if (paths_->HasPeers()) {
      Message message;
      message.Kind = protocol::kKindFrame;
      message.Frame = frame;
      direct = paths_->Send(message);
    }
    if (direct) {
      if (run_.Server() && !run_.member_traffic_.CountedLocally(*direct)) {
        run_.member_traffic_.AddDirect(*direct, frame.size(), 0);
      }
      CountSent(frame, 1);
      return core::Ok();
    }
    // The members it reaches through the relay; the tables do not change during a burst.
    const uint64_t deliveries = run_.Server() ? paths_->Deliveries(frame.Span()) : 1;
    if (batching_) {
      // Refused at once, as a write of its own would be.
      if (!protocol::ValidFrameLength(frame.size())) {
        return core::Fail(std::string(protocol::kErrInvalidFrameLength));
      }
      batch_.push_back(frame);
      batch_deliveries_.push_back(deliveries);
      batch_bytes_ += frame.size();
      return core::Ok();
    }
    link_.stream->SetWriteDeadline(Clock::now() + manager_.timings_.link_write);
    if (auto written = link_.codec->WriteFrame(frame); !written) return written;
    CountSent(frame, deliveries);
    return core::Ok();
  }

  // A frame that went out: `deliveries` times in the statistics, once in the members' traffic.
  void CountSent(const protocol::FrameBuffer& frame, uint64_t deliveries) {
    CountStatistics(frame, deliveries);
    if (run_.member_traffic_.CountsSent()) run_.member_traffic_.ObserveToClients(frame.Span());
  }

  // The statistics are atomic counters: any thread may count.
  void CountStatistics(const protocol::FrameBuffer& frame, uint64_t deliveries) {
    run_.counters_.tx_frames.fetch_add(deliveries, std::memory_order_relaxed);
    run_.counters_.tx_bytes.fetch_add(deliveries * frame.size(), std::memory_order_relaxed);
  }

  void OnTrafficTick(core::TimePoint tick) {
    UpdateTCPConnections(tcp_->Snapshot(tick));
    PublishChangedMemberTraffic();
  }

  void PublishChangedMemberTraffic() {
    if (!run_.member_traffic_.Changed()) return;
    run_.member_traffic_.ClearChanged();
    run_.PublishMembers(run_.member_traffic_.Members());
  }

  // The last publication of the members' traffic of this link, then the per-frame tables go.
  void FlushMemberTraffic() {
    PublishChangedMemberTraffic();
    run_.member_traffic_.ClearRoutes();
  }

  void UpdateTCPConnections(std::vector<TCPConnection> list) {
    manager_.Update(&run_, kEventConnections, [&list](Snapshot& s) {
      if (s.TCPConnections == list) return false;
      s.TCPConnections = std::move(list);
      return true;
    });
  }

  // Gives the terminator the adapter's current addresses and MAC; a failed look-up keeps the
  // previous ones.
  void ConfigureProxy() {
    if (!run_.device_) return;
    auto addresses = run_.AdapterIPv4();
    if (!addresses) return;
    const auto mac = run_.device_->MAC();
    proxy_->SetInterface(*addresses, mac);
  }

  Exit OnDeviceFailure(core::Error failure) {
    // The read task has ended; the frames may outlive this loop (the recovery task closes them).
    if (run_.frames_) run_.frames_->SetForwarder({});
    if (!run_.Server()) {
      ReleaseLive();
      return Retry{false, std::move(failure)};
    }
    // The link stays up while the adapter is reopened; frames from the link are dropped meanwhile.
    run_.SetStatus(kStatusWaitingAdapter);
    tcp_->Clear();
    UpdateTCPConnections({});
    proxy_->SetInterface({}, {});
    {
      std::lock_guard device(device_mu_);  // the link reader may be writing to the old one
      run_.RecoverServerDevice();
    }
    return std::nullopt;
  }

  void OnRestored(std::shared_ptr<Device> device) {
    {
      std::lock_guard lock(device_mu_);
      run_.InstallDevice(std::move(device));
    }
    if (proxy_) ConfigureProxy();
    run_.frames_->SetActive(active_);
    run_.Confirm(active_);
    manager_.Log(&run_, kLogAdapterRestored);
  }
  Exit OnPing(core::TimePoint tick) {
    ping_sent_ = tick;  // replaces a ping that had no answer
    Message ping;
    ping.Kind = protocol::kKindPing;
    if (auto written = Write(ping); !written) return run_.NetworkFailure(written.error());
    return std::nullopt;
  }

  void UpdatePeer(std::string_view code) {
    if (code == relay::kCodeAOnline) {
      if (active_) return;
      if (run_.frames_) run_.frames_->SetActive(true);
      run_.SetStatus(kStatusConnected);
      manager_.Log(&run_, kLogPeerOnline);
      active_ = true;
    } else if (code == relay::kCodeAOffline) {
      if (!active_) return;
      if (run_.frames_) run_.frames_->SetActive(false);
      run_.SetStatus(kStatusReconnecting);
      manager_.Log(&run_, kLogPeerOffline);
      active_ = false;
    }
  }

  core::Status Write(const Message& message) {
    link_.stream->SetWriteDeadline(Clock::now() + manager_.timings_.link_write);
    return link_.codec->Write(message);
  }

  // The orderly release on a link whose reader runs: "end" or "leave", then the relay's answer
  // until the release deadline. Frames that arrive meanwhile are dropped.
  void ReleaseLive() {
    reader_frames_ = false;  // frames that arrive meanwhile are dropped
    if (run_.frames_) run_.frames_->SetActive(false);
    const auto deadline = Clock::now() + manager_.timings_.release;
    Message bye;
    bye.Kind = run_.Server() ? protocol::kKindEnd : protocol::kKindLeave;
    {
      // After a burst the device's read task is writing, never before it.
      std::lock_guard write(link_write_mu_);
      link_.stream->SetWriteDeadline(deadline);
      if (!link_.codec->Write(bye)) return;
    }
    bool waiting = true;
    while (waiting) {
      core::Select()
          .Recv(queue_,
                [&](std::optional<Received> item) {
                  if (!item || item->err) {
                    waiting = false;  // the lease remains
                  } else if (Released(item->message)) {
                    run_.lease_ = Lease{};
                    waiting = false;
                  }
                })
          .Deadline(deadline, [&] { waiting = false; })
          .Run();
    }
  }

  // The transport reader: reads the link with the live read deadline and hands every message
  // (and the error that ends it) to the loop, waiting while the queue is full; a frame it may
  // handle itself (ReaderFrame) is not queued.
  void StartReader() {
    reader_ = std::thread([this, stream = link_.stream, codec = link_.codec, queue = queue_,
                           stop = stop_reader_, read = manager_.timings_.link_read] {
      core::NameThread("eth-link-read");
      // Over an in-process link, frames that find this task waiting are taken on the writer's
      // thread (the relay's): one hand-over less per burst. Switched off before the task ends.
      const bool inline_frames = protocol::SetFrameReceiver(
          *stream, [this, stream = stream.get(), read](std::span<const protocol::FrameBuffer> f) {
            return WriterFrames(*stream, read, f);
          });
      ReaderBurst burst;
      bool reading = true;
      while (reading) {
        stream->SetReadDeadline(Clock::now() + read);
        auto message = codec->Read();
        Received item;
        if (message) {
          if (message->Kind == protocol::kKindFrame && ReaderFrame(*message, burst)) {
            // The frames that came with it are read first, for a device that takes them in one
            // call; a device that takes one frame a call gets it at once.
            if (!burst.gather || burst.frames.size() >= kBurstFrames || !stream->Readable())
              FlushReader(burst);
            continue;
          }
          item.message = std::move(*message);
        } else {
          item.err = message.error();
          reading = false;
        }
        FlushReader(burst);  // before anything is queued behind it
        queued_.fetch_add(1, std::memory_order_relaxed);
        core::Select().Send(queue, std::move(item)).Recv(stop, [&] { reading = false; }).Run();
      }
      if (inline_frames) protocol::SetFrameReceiver(*stream, {});
    });
  }

  // The link's frames handed over on the writer's thread while the reader waits: each taken as
  // the reader would (ReaderFrame) and written to the device together. Stops at the first the
  // reader would have queued for the loop: that one and those behind it go to the reader.
  size_t WriterFrames(net::Conn& stream, core::Duration read,
                      std::span<const protocol::FrameBuffer> frames) {
    // A burst goes to the reader: its write to the device then runs beside the relay's next read
    // instead of after it (written here, the relay stopped reading meanwhile, and TCP toward the
    // device lost about a fifth of its rate). A frame on its own gains the hand-over.
    if (frames.size() > kWriterFrames) return 0;
    stream.SetReadDeadline(Clock::now() + read);  // they count as the link's traffic
    ReaderBurst& burst = writer_burst_;
    Message message;
    message.Kind = protocol::kKindFrame;
    size_t taken = 0;
    for (; taken < frames.size(); ++taken) {
      message.Frame = frames[taken];
      if (!ReaderFrame(message, burst)) break;
      if (!burst.gather || burst.frames.size() >= kBurstFrames) FlushReader(burst);
    }
    FlushReader(burst);
    return taken;
  }

  // Frames of the link the reader took itself and has not yet written to the device, with the
  // frame queues they were taken for. Owned by the reader.
  struct ReaderBurst {
    std::vector<protocol::FrameBuffer> frames;
    DeviceFrames* to = nullptr;
    bool gather = false;  // to's device writes bursts
  };

  // On the reader: takes a frame of the link at once when the loop is between two steps and
  // nothing the reader queued before it is still waiting or in hand. The lock is only tried: the
  // loop may hold it for long (a write to the link, the release's wait for the relay's answer),
  // and a frame that finds it held is queued behind the step (after the burst is written).
  bool ReaderFrame(Message& message, ReaderBurst& burst) {
    std::unique_lock lock(step_mu_, std::try_to_lock);
    if (!lock || !reader_frames_ || queued_.load(std::memory_order_relaxed) != 0) return false;
    protocol::FrameBuffer& frame = message.Frame;
    if (!ObserveReceived(frame)) return true;
    // The TCP tracker is shown the frame now, while the lock is held: should the device's full
    // queue drop it, the member sends it again.
    if (tcp_) tcp_->Observe(frame.Span(), true, false, Clock::now());
    // Asked while the loop's lock keeps the device: once it is let go, the loop may replace it.
    DeviceFrames* to = run_.frames_.get();
    const bool gather = to->WritesBursts();
    lock.unlock();
    if (burst.to != to) {
      FlushReader(burst);
      burst.gather = gather;
    }
    burst.to = to;
    burst.frames.push_back(std::move(frame));
    return true;
  }

  // Writes the reader's burst to the device without the loop's lock, so that the device's read
  // task is not kept from it meanwhile; device_mu_ keeps the device from being replaced under it.
  // A burst taken for a device that has been replaced since is dropped.
  void FlushReader(ReaderBurst& burst) {
    if (burst.frames.empty()) return;
    {
      std::lock_guard device(device_mu_);
      if (run_.frames_.get() == burst.to) {
        (void)burst.to->ToDevice(std::span<protocol::FrameBuffer>(burst.frames));
      } else {
        core::CountDrop(core::DropPoint::kToDevice, burst.frames.size());
      }
    }
    burst.frames.clear();
  }

  // Tells the reader to stop and closes the link (a TLS link by its network connection).
  void StopReader() {
    if (!reader_.joinable()) return;
    stop_reader_.Close();
    (void)relaytransport::Close(link_.stream);
    reader_.join();
  }

  SessionRun& run_;
  Manager& manager_;
  const Opened& link_;
  bool active_;
  core::Chan<Received> queue_{kReaderQueue};
  // Held by the loop for each step, and by the reader for a frame it handles itself.
  std::mutex step_mu_;
  // The running step's hold of step_mu_ (on the loop's thread), for WithoutStepLock.
  std::unique_lock<std::mutex>* step_lock_ = nullptr;
  // Under step_mu_: the reader may handle frames (the loop forwards and is not releasing).
  bool reader_frames_ = false;
  // Items the reader queued that the loop has not finished with.
  std::atomic<int> queued_{0};
  // A write of the device's read task failed; the loop ends with reader_failed_.
  std::atomic<bool> link_failed_{false};
  // Held for a burst's write without step_mu_ (taken under it), and by the release's write, which
  // must not overtake such a burst.
  std::mutex link_write_mu_;
  // Held for a write to the device without step_mu_ (taken under it), and by the loop while it
  // replaces the device.
  std::mutex device_mu_;
  // The device's read task's burst while it is written (its own, outside step_mu_).
  std::vector<protocol::FrameBuffer> reader_batch_;
  std::vector<uint64_t> reader_deliveries_;
  // The loop's burst while it is written.
  std::vector<protocol::FrameBuffer> loop_batch_;
  std::vector<uint64_t> loop_deliveries_;
  core::Chan<core::Error> reader_failed_{1};
  core::Chan<std::monostate> stop_reader_{0};
  std::thread reader_;
  // WriterFrames' burst; only a call of it touches it.
  ReaderBurst writer_burst_;
  std::unique_ptr<EthernetPaths> paths_;
  core::Chan<direct::Event> direct_events_;
  std::unique_ptr<tcpproxy::Proxy> proxy_;
  core::Chan<protocol::FrameBuffer> proxy_frames_;
  std::optional<TCPConnectionTracker> tcp_;
  std::optional<core::Ticker> traffic_tick_;
  std::optional<core::Ticker> proxy_tick_;
  std::optional<core::Ticker> ping_;
  std::optional<core::TimePoint> ping_sent_;
  bool select_stale_ = false;
  // Frames for the relay gathered while the device's frames are taken in a burst, with the
  // members each reaches (counted once the burst's write has gone out).
  bool batching_ = false;
  std::vector<protocol::FrameBuffer> batch_;
  std::vector<uint64_t> batch_deliveries_;
  size_t batch_bytes_ = 0;
};

SessionRun::Retry SessionRun::Live(const Opened& link, bool online) {
  Loop loop(*this, link, online);
  return loop.Run();
}

void SessionRun::ReleaseDirect(const Opened& link) {
  link.stream->SetDeadline(Clock::now() + manager_->timings_.release);
  Message bye;
  bye.Kind = Server() ? protocol::kKindEnd : protocol::kKindLeave;
  if (!link.codec->Write(bye)) return;
  while (true) {
    auto message = link.codec->Read();
    if (!message) return;  // the lease remains
    if (Released(*message)) {
      lease_ = Lease{};
      return;
    }
  }
}

void SessionRun::ReleaseAfterDisconnect() {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), manager_->timings_.release);
  if (auto opened = Open(ctx)) {
    opened->stream->SetDeadline(ctx.Deadline());
    auto [request, expected] = Request();
    core::Result<Message> reply = [&]() -> core::Result<Message> {
      if (auto written = opened->codec->Write(request); !written)
        return core::Fail(written.error());
      return AwaitControl(*opened->codec, expected);
    }();
    if (reply) {
      ReleaseDirect(*opened);
    } else {
      (void)NetworkFailure(reply.error());  // only for what it does to the lease
    }
    (void)relaytransport::Close(opened->stream);
  }
  cancel();
  if (HoldsLease()) manager_->Log(this, kLogReleaseUnconfirmed);
}

}  // namespace movra::endpoint
