// The host bridge of a sharing run: the switchboard of one relay connection (ServeHost) and the
// rules of the shared device (HostBridge).
//
// ServeHost serves the relay link and the direct peer links: the relay's client messages go from
// the link's reader straight into the bridge, those of direct links through the switchboard; the
// bridge writes its answers for relay clients on the link itself (a hand-over less each way), the
// switchboard those for direct clients. The switchboard also pings the relay, answers its pings
// and publishes the traffic. HostBridge lets one client own the device at a time,
// queues the owner's calls (at most kMaxPending), runs exactly one vendor call at a time on the
// host process within its time limit, checks every answer against its request, and discards the
// host process whenever the owner's device session ends, telling every client that the device
// is free.
//
// Clients are named by the peer ID the relay gives them, or by kDirectPeerPrefix followed by the
// attempt ID for calls that came over a direct link.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/timer.h"
#include "direct/peers.h"
#include "j2534/session/host.h"
#include "j2534/session/manager.h"
#include "j2534/wire.h"
#include "protocol/protocol.h"

namespace movra::session {

// The system's texts (terminal errors of the run).
inline constexpr std::string_view kErrMissingClientID = "中转缺少 J2534 客户端标识。";
inline constexpr std::string_view kErrHostExited = "厂商 J2534 Host 已退出。";
inline constexpr std::string_view kErrHostCallFailed =
    "厂商 J2534 Host 退出或超时，设备会话已回收。";
inline constexpr std::string_view kErrResponseTooLarge = "厂商 Host 响应超出协议限制。";

// The peer ID of a client on a direct link: this prefix and the link's attempt ID.
inline constexpr std::string_view kDirectPeerPrefix = "direct/";

// Calls of one owner that may be queued or running; PassThruClose is always taken.
inline constexpr size_t kMaxPending = 16;
// Capacity of the bridge's input and output, and the messages taken before each vendor call.
inline constexpr size_t kBridgeQueue = 32;
// J2534 status ERR_DEVICE_NOT_CONNECTED: the device is gone, the owner's session ends.
inline constexpr uint32_t kStatusDeviceNotConnected = 8;

// The bridge's timings. The defaults are the real values; tests pass shorter ones.
struct HostBridgeTimings {
  core::Duration ping = std::chrono::seconds(5);                   // "ping" to the relay
  core::Duration release_cancel = std::chrono::milliseconds(100);  // release, then cancel
  core::Duration call = std::chrono::seconds(5);  // a vendor call; reads and writes add Timeout
};

struct HostBridgeOptions {
  HostBridgeTimings timings;
  // Options of the direct peers (their timings and the stream of an attempt); the defaults punch.
  direct::Options direct;
};

// The time a vendor call may take: timings.call, plus the request's Timeout (milliseconds) for
// PassThruReadMsgs and PassThruWriteMsgs.
core::Duration CallLimit(const j2534::Request& request, const HostBridgeTimings& timings = {});

// Serves one relay connection of a sharing run (a ServeFunc). It returns no error when the run's
// context ends (after RelayLink::End), the bridge's error when the bridge ends (after End), and
// an ordinary error when the relay link fails. It takes over the connection's host process and
// closes it before returning.
core::Status ServeHost(SessionRun& run, RelayLink& link, const core::Ticker& traffic);
core::Status ServeHost(SessionRun& run, RelayLink& link, const core::Ticker& traffic,
                       const HostBridgeOptions& options);
// A ServeFunc running ServeHost with options.
ServeFunc MakeServeHost(HostBridgeOptions options);

// The rules of the shared device for one relay connection.
//
// Serve runs the bridge task; it, the call task and Take's callers touch the owner, the queue and
// the host under the bridge's lock, each in turn: a finished call is settled, answered and the
// next one started by the call task itself. The others meet it only through Take and Input
// (messages of the kinds "j2534_peer_up", "j2534_peer_down", "j2534_request" and
// "j2534_release", peer_id set) and Output (the answers, peer_id naming the client, or empty for
// every client) or the relay writer. One call task at a time runs the vendor call. The snapshot
// changes through SessionRun::Update.
//
// Life: construct, run Serve once on one task; when Serve returns no call runs and the host
// process is closed. The destructor expects Serve to have returned (or never to have run).
class HostBridge {
 public:
  // Writes one answer on the relay link; a failure is the writer's to report.
  using RelayWriter = std::function<void(const protocol::Message&)>;

  // host: the connection's host process, or null (the first call starts one).
  HostBridge(SessionRun& run, std::shared_ptr<HostProcess> host, HostBridgeTimings timings = {});
  ~HostBridge();
  HostBridge(const HostBridge&) = delete;
  HostBridge& operator=(const HostBridge&) = delete;

  const core::Chan<protocol::Message>& Input() const { return input_; }
  const core::Chan<protocol::Message>& Output() const { return output_; }
  // From now on the answers for relay clients (and those for every client) are written with
  // write instead of going to Output; direct clients' answers still go there. Before Serve.
  void WriteToRelay(RelayWriter write);

  // The bridge task's loop until ctx ends (no error) or a terminal error. started runs on the
  // bridge task once Take is served.
  core::Status Serve(const core::Context& ctx, const std::function<void()>& started = nullptr);
  // Hands one message to the bridge on the caller's task, as Input does (for the relay link's
  // reader); nothing before Serve has begun or once it is ending. Any task.
  void Take(protocol::Message message);

 private:
  struct Owner {
    std::string peer;
    std::set<uint64_t> pending;
    bool opened = false;
    bool closing = false;
    bool releasing = false;
    bool acknowledge = false;
  };
  struct Job {
    std::string peer;
    j2534::Request request;
  };
  struct Result {
    std::shared_ptr<HostProcess> host;
    j2534::Response response;
    core::Status err;
  };
  struct Call {
    Job job;
    core::CancelFunc cancel;
    core::Chan<Result> done{1};
    std::optional<core::Timer> release_timer;
    // Stops the release timer and cancels the call's context.
    void Stop();
  };

  core::Status Loop();
  // With mu_ held: starts the next queued call when none runs.
  core::Status Next();
  // With mu_ held: a terminal failure on another task than the loop's ends the loop.
  void Fail(core::Status status);
  core::Status Drain();
  core::Status Add(protocol::Message message);
  // With mu_ held: makes the next queued call the active one; Launch starts it.
  void StartCall();
  // Without mu_: starts the call that StartCall made active, if one waits (posts its request to
  // a running host and hands the call task its work). Every task that may have started a call
  // calls it once it has let go of mu_.
  void Launch();
  // The call task's work; reads only what does not change while the run lives. posted: the
  // host has the request already (HostProcess::Post), and ctx carries the call's time limit.
  Result Exchange(const core::Context& ctx, std::shared_ptr<HostProcess> host,
                  const j2534::Request& request, bool posted) const;
  core::Status FinishCall(Result result);
  core::Status Release(const std::string& peer, bool acknowledge);
  core::Status FinishOwner(const j2534::Response* response);
  void CloseHost();
  core::Status Reject(const std::string& peer, uint64_t request_id, uint32_t op,
                      std::string_view code);
  core::Status PublishState(const std::string& peer);
  core::Status Reply(const std::string& peer, const j2534::Response& response);
  core::Status Send(protocol::Message message);
  void Shutdown();
  // Stops the active call (whose result has arrived); no call is active afterwards.
  Job EndCall();
  // Waits for the active call's result, then EndCall.
  Result WaitCall();
  bool OwnerOpened() const { return owner_ && owner_->opened; }
  bool OwnerDirect() const;

  SessionRun& run_;
  const HostBridgeTimings timings_;
  // Guards everything below but the channels and the call task: the loop, the call task and
  // Take's callers each hold it while they touch the device's state.
  std::mutex mu_;
  bool serving_ = false;  // Serve's loop takes messages and results
  const core::Chan<core::Status> failed_{1};
  const core::Chan<std::monostate> changed_{1};  // an idle host to watch, or none any more
  core::Chan<std::monostate> watched_;           // the host exit the loop watches (or none)
  const core::Chan<protocol::Message> input_{kBridgeQueue};
  const core::Chan<protocol::Message> output_{kBridgeQueue};
  RelayWriter relay_write_;
  core::Context ctx_;  // the bridge's, while Serve runs

  std::shared_ptr<HostProcess> host_;
  std::optional<Owner> owner_;
  std::deque<Job> queue_;
  std::unique_ptr<Call> active_;
  // The active call, made by StartCall and not yet handed to the call task.
  struct Pending {
    core::Context ctx;
    std::shared_ptr<HostProcess> host;
    j2534::Request request;
    core::Chan<Result> done;
  };
  std::optional<Pending> launch_;
  // The call task's work, taken in turn. The waker lets go of the queue's lock before it wakes
  // the call task: woken, the task often runs at once on the waker's own core, and would find
  // the lock still held there and sleep on it a second time.
  //
  // Between calls the task waits on the output of the host it used last (Watch) as well as on
  // the queue: a call posted to that host is then put in without waking the task, whose wait the
  // host's answer ends (a wake-up less per call). Output that comes with no call queued (the
  // host's end, or an answer ahead of its call) ends that watch, so the task never waits twice
  // on output it left unread. Kick wakes the task whatever it waits on.
  class CallQueue {
   public:
    CallQueue();
    ~CallQueue();
    CallQueue(const CallQueue&) = delete;
    CallQueue& operator=(const CallQueue&) = delete;
    // posted_to: the host that has this call's request already, or null.
    void Put(std::function<void()> work, const HostProcess* posted_to);
    // The next work; nullopt once closed and empty. Only the call task takes.
    std::optional<std::function<void()>> Take();
    // Only the call task: the host whose output its next wait also watches (null: none).
    void Watch(std::shared_ptr<HostProcess> host) { watch_ = std::move(host); }
    void Kick();
    void Close();

   private:
    void DrainKick();

    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> work_;  // guarded by mu_
    bool closed_ = false;                     // guarded by mu_
    // The host whose output (and the kick descriptor) the task waits on now, or null (guarded
    // by mu_).
    const HostProcess* parked_ = nullptr;
    std::shared_ptr<HostProcess> watch_;  // the call task's own
    const int kick_;                      // an eventfd, or -1 (then the task never watches)
  };

  // The call task: one thread for the bridge's life, started with the first call, that runs each
  // call's work in turn (a thread started per call would add its start-up to every call). The
  // destructor joins it before the queue goes.
  CallQueue calls_;
  std::thread call_task_;
};

}  // namespace movra::session
