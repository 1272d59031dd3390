// The forwarding loop: the steady state of one link of a run, on both sides, and the releases of
// the run's lease.
//
// One call of the loop owns a transport reader task (messages of the link, through a queue of
// 32) and waits on every source at once with a Select, so that no source has precedence: the
// reader's queue, the device's frames and failures, the ping ticker of a connecting run over an
// in-process channel, the recovery task's hand-over and the end of the run. Frames pass between
// device and link only while the loop is active (the sharing side is online).

#include <chrono>
#include <thread>
#include <unordered_map>

#include "core/select.h"
#include "endpoint/session_run.h"
#include "relay/codes.h"
#include "relay/switchboard.h"
#include "relaytransport/transport.h"

namespace movra::endpoint {

namespace {

using Clock = std::chrono::steady_clock;
using protocol::Message;

constexpr size_t kReaderQueue = 32;

// "stopped", or "error" with "invalid_session": the relay has let go of the lease.
bool Released(const Message& message) {
  return message.Kind == protocol::kKindStopped ||
         (message.Kind == protocol::kKindError && message.Code == relay::kCodeInvalidSession);
}

uint64_t MACKeyAt(const uint8_t* p) {
  uint64_t key = 0;
  for (int i = 0; i < 6; ++i) key = (key << 8) | p[i];
  return key;
}

// A member's MAC address as a key: six bytes, not a group address, not all zero.
std::optional<uint64_t> MemberMAC(std::string_view text) {
  auto mac = relay::internal::ParseMAC(text);
  if (!mac || ((*mac)[0] & 1) != 0) return std::nullopt;
  const uint64_t key = MACKeyAt(mac->data());
  if (key == 0) return std::nullopt;
  return key;
}

// What the sharing side knows of the members from the relay's last member list (other than a
// traffic report): which addresses are members' and who is online. A frame sent through the relay
// counts once for every member that it reaches.
class MemberTables {
 public:
  void Update(const std::vector<protocol::Member>& members) {
    online_by_mac_.clear();
    online_ids_.clear();
    for (const auto& member : members) {
      const auto mac = MemberMAC(member.MAC);
      if (!mac) continue;
      const bool online = member.Status == protocol::kMemberOnline;
      online_by_mac_[*mac] = online;
      if (online) online_ids_[member.ID] = *mac;
    }
  }
  // How many members a frame sent through the relay reaches.
  uint64_t Deliveries(std::span<const uint8_t> frame) const {
    if (frame.size() < kMinFrameSize) return 0;
    if (online_by_mac_.contains(MACKeyAt(frame.data() + 6))) return 0;  // a member's own frame
    if ((frame[0] & 1) != 0) return online_ids_.size();
    const auto it = online_by_mac_.find(MACKeyAt(frame.data()));
    return it != online_by_mac_.end() && it->second ? 1 : 0;
  }

 private:
  std::unordered_map<uint64_t, bool> online_by_mac_;      // every member with a valid MAC
  std::unordered_map<std::string, uint64_t> online_ids_;  // online members with a valid MAC
};

std::vector<Member> SnapshotMembers(const std::vector<protocol::Member>& members) {
  std::vector<Member> out;
  out.reserve(members.size());
  for (const auto& m : members) {
    Member entry{m.ID, m.IP, m.MAC, m.Status, std::nullopt};
    if (m.Traffic) entry.Traffic = MemberTraffic{m.Traffic->RxBytes, m.Traffic->TxBytes};
    out.push_back(std::move(entry));
  }
  return out;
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
  ~Loop() { StopReader(); }

  Retry Run() {
    StartReader();
    if (run_.frames_) run_.frames_->SetActive(active_);
    run_.Confirm(active_);
    std::optional<core::Ticker> ping;
    if (!run_.Server() && manager_.options_.OpenChannel) ping.emplace(manager_.timings_.ping);
    if (active_) manager_.Log(&run_, kLogRelayReady);

    Retry result = Forward(ping ? &*ping : nullptr);

    if (ping) ping->Stop();
    if (run_.frames_) run_.frames_->SetActive(false);
    StopReader();
    return result;
  }

 private:
  using Exit = std::optional<Retry>;

  Retry Forward(core::Ticker* ping) {
    std::unique_ptr<core::Select> select;
    Exit exit;
    while (true) {
      if (run_.ctx_.Err()) {
        ReleaseLive();
        return {};
      }
      // The sources change only with the device: the select is rebuilt then and reused otherwise.
      if (!select) {
        select = std::make_unique<core::Select>();
        select->Recv(queue_, [&](std::optional<Received> item) {
          if (item) exit = OnTransport(std::move(*item));
        });
        if (DeviceFrames* frames = run_.frames_.get()) {
          select->Recv(frames->FromDevice(), [&, frames](std::optional<QueuedFrame> frame) {
            if (frame) exit = OnDeviceFrame(*frames, std::move(*frame));
          });
          select->Recv(frames->Failure(), [&](std::optional<core::Error> failure) {
            if (failure) exit = OnDeviceFailure(std::move(*failure));
            select_stale_ = true;
          });
        }
        if (ping) select->Ticker(*ping, [&](core::TimePoint t) { exit = OnPing(t); });
        if (run_.Recovering()) {
          select->Recv(run_.restored_device_, [&](std::optional<std::shared_ptr<Device>> device) {
            if (device) OnRestored(std::move(*device));
            select_stale_ = true;
          });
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
      if (run_.Server()) {
        if (message.MembersEvent != protocol::kMembersTraffic) members_.Update(message.Members);
        manager_.Update(&run_, kEventMembers,
                        [list = SnapshotMembers(message.Members)](Snapshot& s) {
                          s.Members = list;
                          return true;
                        });
      }
    } else if (kind == protocol::kKindPeerStatus) {
      if (!run_.Server()) UpdatePeer(message.Code);
    } else if (kind == protocol::kKindP2PStart || kind == protocol::kKindP2PStop) {
      // This side keeps no direct links: every frame goes through the relay.
    } else if (kind == protocol::kKindError || kind == protocol::kKindStopped) {
      return run_.NetworkFailure(RemoteFailure(message));
    } else {
      ReleaseLive();
      return Retry{false, NewError(kCodeProtocolError, kMsgUnexpectedControl)};
    }
    return std::nullopt;
  }

  void ReceiveFrame(protocol::FrameBuffer frame) {
    run_.counters_.rx_frames.fetch_add(1, std::memory_order_relaxed);
    run_.counters_.rx_bytes.fetch_add(frame.size(), std::memory_order_relaxed);
    if (!active_ || !run_.frames_) return;
    (void)run_.frames_->ToDevice(std::move(frame));  // a full queue drops it
  }

  Exit OnDeviceFrame(const DeviceFrames& frames, QueuedFrame frame) {
    if (!active_ || frame.generation != frames.Generation()) return std::nullopt;
    if (auto sent = SendFrame(frame.data); !sent) return run_.NetworkFailure(sent.error());
    return std::nullopt;
  }

  core::Status SendFrame(const protocol::FrameBuffer& frame) {
    link_.stream->SetWriteDeadline(Clock::now() + manager_.timings_.link_write);
    if (auto written = link_.codec->WriteFrame(frame); !written) return written;
    const uint64_t count = run_.Server() ? members_.Deliveries(frame.Span()) : 1;
    run_.counters_.tx_frames.fetch_add(count, std::memory_order_relaxed);
    run_.counters_.tx_bytes.fetch_add(count * frame.size(), std::memory_order_relaxed);
    return core::Ok();
  }

  Exit OnDeviceFailure(core::Error failure) {
    if (!run_.Server()) {
      ReleaseLive();
      return Retry{false, std::move(failure)};
    }
    // The link stays up while the adapter is reopened; frames from the link are dropped meanwhile.
    run_.SetStatus(kStatusWaitingAdapter);
    run_.RecoverServerDevice();
    return std::nullopt;
  }

  void OnRestored(std::shared_ptr<Device> device) {
    run_.InstallDevice(std::move(device));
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
    if (run_.frames_) run_.frames_->SetActive(false);
    const auto deadline = Clock::now() + manager_.timings_.release;
    link_.stream->SetWriteDeadline(deadline);
    Message bye;
    bye.Kind = run_.Server() ? protocol::kKindEnd : protocol::kKindLeave;
    if (!link_.codec->Write(bye)) return;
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
  // (and the error that ends it) to the loop, waiting while the queue is full.
  void StartReader() {
    reader_ = std::thread([stream = link_.stream, codec = link_.codec, queue = queue_,
                           stop = stop_reader_, read = manager_.timings_.link_read] {
      bool reading = true;
      while (reading) {
        stream->SetReadDeadline(Clock::now() + read);
        auto message = codec->Read();
        Received item;
        if (message) {
          item.message = std::move(*message);
        } else {
          item.err = message.error();
          reading = false;
        }
        core::Select().Send(queue, std::move(item)).Recv(stop, [&] { reading = false; }).Run();
      }
    });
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
  core::Chan<std::monostate> stop_reader_{0};
  std::thread reader_;
  MemberTables members_;
  std::optional<core::TimePoint> ping_sent_;
  bool select_stale_ = false;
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
