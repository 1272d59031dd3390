/*
 * Runs the connecting side of one relay connection, from opening the pipe listener to closing the
 * last peer. ServePipes builds the peers, the bridge and the shared lock, and Serve then selects
 * over its event sources until a branch sets a result. A client call enters through Local, which
 * refuses it or passes it to Send; Send files it in pending_ under a new number, and Response
 * finds it again by that number and delivers the answer. Once the loop and the readers are
 * running, calls into the bridge are made with Shared::mu held, because the bridge takes no lock
 * itself. Reader threads also check serving under that lock, so that nothing enters the bridge
 * during teardown.
 */
#include "j2534/session/bridge_client.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/select.h"
#include "j2534/passthru_api.h"
#include "j2534/session/validate.h"
#include "relay/codes.h"

namespace movra::session {

namespace {

using protocol::Message;

// A wiring fault, never the user's: Manager::New always fills ListenPipe.
constexpr std::string_view kErrNoPipeListener = "no J2534 pipe listener";

// A local answer: the caller's ID and op, a status and a text; nothing else.
j2534::Response Reply(const j2534::Request& request, uint32_t status, std::string_view text) {
  j2534::Response r;
  // Callers pass the request as the client sent it, so the client gets its own ID back and not the
  // bridge's number.
  r.ID = request.ID;
  r.Op = request.Op;
  r.Status = status;
  r.Error = std::string(text);
  return r;
}

Message OfKind(std::string_view kind) {
  Message m;
  m.Kind = std::string(kind);
  return m;
}

// The registry-profile apply of one connection, on its own task. Its result arrives once on
// Result(); the destructor cancels the apply and waits for the task.
class RegistryApply {
 public:
  RegistryApply(const SessionRun& run,
                const std::function<core::Status(const core::Context&,
                                                 const j2534::RegistryProfilePtr&)>& apply) {
    // The context is a child of the run's, so the apply is cancelled either by the run ending or
    // by the destructor.
    std::tie(ctx_, cancel_) = core::WithCancel(run.Context());
    try {
      // The task holds its own copies of the function, the profile and the context, and reports
      // only through the channel.
      task_ = std::thread([ctx = ctx_, apply, profile = run.RegistryProfile(), out = result_] {
        (void)out.TrySend(apply(ctx, profile));
        out.Close();
      });
    } catch (const std::system_error&) {
      (void)result_.TrySend(core::Fail(std::string("cannot start the registry apply task")));
      result_.Close();
    }
  }
  ~RegistryApply() {
    // Cancel comes before the join; otherwise the destructor would sit out the whole apply.
    cancel_();
    // Not joinable when the thread could not be started.
    if (task_.joinable()) task_.join();
  }
  RegistryApply(const RegistryApply&) = delete;
  RegistryApply& operator=(const RegistryApply&) = delete;

  const core::Chan<core::Status>& Result() const { return result_; }

 private:
  core::Context ctx_;
  core::CancelFunc cancel_;
  // Room for one result lets the task leave it with TrySend before the loop gets round to
  // receiving.
  const core::Chan<core::Status> result_{1};
  std::thread task_;
};

// The bridge's lock and what goes with it. The relay link's reader and the pipe clients' readers
// call the bridge themselves under the lock (a hand-over less each way per call); the loop takes
// it for everything else it hands the bridge. Lives until the pipe server is closed.
struct Shared {
  std::mutex mu;
  bool serving = true;                       // guarded by mu; false once the loop is ending
  const core::Chan<core::Status> failed{1};  // why a reader's call ended the connection

  // With mu held: the first failure ends the connection, nothing after it is handed on.
  void Fail(core::Status status) {
    serving = false;
    (void)failed.TrySend(std::move(status));
  }
  // Takes mu itself, and the mutex is not recursive, so it must be called without mu held.
  void Stop() {
    std::lock_guard lock(mu);
    serving = false;
  }
};

// The loop of one connection, after the listener is open and the peers exist.
core::Status Serve(SessionRun& run, RelayLink& link, const core::Ticker& traffic,
                   const ClientBridgeTimings& timings, ClientBridge& bridge,
                   const direct::Peers& peers, const net::ListenerPtr& listener, Shared& shared) {
  const Options& options = run.ManagerOptions();
  // The handler runs on the link's reader and cannot return an error to the loop, so a failure
  // travels through shared.failed. It refers to bridge and shared, so it must be cleared before
  // they go out of scope.
  link.SetHandler([&bridge, &shared](Message& m) {
    std::lock_guard lock(shared.mu);
    // The loop may have ended while this reader waited for mu, so the flag is tested only after
    // the lock is taken.
    if (!shared.serving) return;
    if (auto handled = bridge.Relay(m); !handled) shared.Fail(std::move(handled));
  });
  // mu is held during the start, so a client event that arrives at once waits until server_ is
  // stored and the first snapshot is written.
  const auto start_server = [&] {
    std::lock_guard lock(shared.mu);
    bridge.StartServer(listener, [&bridge, &shared](PipeEvent e) {
      std::lock_guard lock(shared.mu);
      if (!shared.serving) return;
      if (auto handled = bridge.Local(e.peer, e.request, e.closed); !handled) {
        shared.Fail(std::move(handled));
      }
    });
  };
  // The reader hands nothing more to the bridge; End reads the link itself.
  const auto end = [&] {
    shared.Stop();
    link.SetHandler(nullptr);
    link.End();
  };
  // Declared in the reverse order of their teardown: the ping ticker stops first, then the
  // apply is cancelled and awaited; the pipe server and the peers go in ServePipes.
  std::optional<RegistryApply> apply;
  // With an apply configured, the pipe server starts only after the apply has succeeded; until
  // then the listener is open but no server runs on it.
  if (options.ApplyRegistryProfile) {
    apply.emplace(run, options.ApplyRegistryProfile);
  } else {
    start_server();
  }
  core::Ticker ping(timings.ping);
  struct StopTicker {
    core::Ticker& t;
    ~StopTicker() { t.Stop(); }
  } stop_ping{ping};

  // Lets the applied branch fire once. The task closes its channel after the result, and a closed
  // channel would be ready again on the next pass and start a second server.
  bool applying = apply.has_value();
  const core::Chan<direct::Event> direct_events = peers.Events();
  for (;;) {
    // A branch ends the loop by setting this; while it stays empty the loop goes round again.
    std::optional<core::Status> out;
    PipeServer* server = nullptr;
    {
      std::lock_guard lock(shared.mu);
      // Looked up on each pass because the server can appear in the middle of the loop, when the
      // apply finishes.
      server = bridge.Server();
    }
    const core::Chan<PipeEvent> pipe_events = server ? server->Events() : core::Chan<PipeEvent>();
    const core::Chan<core::Error> pipe_failed =
        server ? server->Failed() : core::Chan<core::Error>();
    const core::Chan<core::Status> applied = apply ? apply->Result() : core::Chan<core::Status>();
    core::Select()
        .Recv(link.In(),
              [&](std::optional<Message> m) {
                if (!m) {
                  // The link is closed. This error is not wrapped in Terminal, unlike the pipe and
                  // registry failures below.
                  out = core::Fail(core::ErrClosed());
                  return;
                }
                std::lock_guard lock(shared.mu);
                if (auto handled = bridge.Relay(*m); !handled) out = std::move(handled);
              })
        .Recv(shared.failed,
              [&](std::optional<core::Status> failure) {
                if (failure) out = std::move(*failure);
              })
        .Recv(direct_events,
              [&](std::optional<direct::Event> e) {
                std::lock_guard lock(shared.mu);
                // An event may have waited in the channel while its attempt was replaced, so stale
                // ones are dropped here.
                if (e && peers.Current(e->PeerID, e->AttemptID)) bridge.ReceiveDirect(*e);
              })
        .Recv(pipe_events,
              [&](std::optional<PipeEvent> e) {
                if (!e) return;
                std::lock_guard lock(shared.mu);
                if (auto handled = bridge.Local(e->peer, e->request, e->closed); !handled) {
                  out = std::move(handled);
                }
              })
        .Ticker(traffic, [&] { run.PublishTraffic(); })
        .Ticker(ping,
                [&] {
                  std::lock_guard lock(shared.mu);
                  if (auto written = bridge.Ping(); !written) out = std::move(written);
                })
        .Recv(pipe_failed,
              [&](std::optional<core::Error> failure) {
                // A channel closed without an error still ends the connection, with a general
                // text.
                const core::Error error =
                    failure ? *failure : core::Error::New("pipe server stopped");
                // Called with mu free, since end takes it through Stop.
                end();
                out = core::Fail(Terminal(error.Text(), error));
              })
        .Recv(applied,
              [&](std::optional<core::Status> result) {
                applying = false;
                // Tested before the result, because a cancelled apply may return an error that
                // would otherwise be reported as a registry failure.
                if (run.Context().Err()) {
                  // Cancelled with the run: a stop, not a failure.
                  end();
                  out = core::Ok();
                } else if (result && !*result) {
                  const core::Error& error = result->error();
                  end();
                  out =
                      core::Fail(Terminal(FillValue(kErrApplyRegistryFormat, error.Text()), error));
                } else {
                  start_server();
                }
              })
        .If(applying)
        .Done(run.Context(),
              [&] {
                end();
                out = core::Ok();
              })
        .Run();
    if (out) return *out;
  }
}

}  // namespace

// ---- ServePipes ---------------------------------------------------------------------------------

core::Status ServePipes(SessionRun& run, RelayLink& link, const core::Ticker& traffic) {
  return ServePipes(run, link, traffic, ClientBridgeTimings{}, ClientBridgeSeams{});
}

ServeFunc MakeServePipes(ClientBridgeTimings timings, ClientBridgeSeams seams) {
  // The returned function keeps its own copies of the timings and seams, so it can serve one
  // connection after another.
  return [timings, seams = std::move(seams)](SessionRun& run, RelayLink& link,
                                             const core::Ticker& traffic) {
    return ServePipes(run, link, traffic, timings, seams);
  };
}

core::Status ServePipes(SessionRun& run, RelayLink& link, const core::Ticker& traffic,
                        const ClientBridgeTimings& timings, const ClientBridgeSeams& seams) {
  const Options& options = run.ManagerOptions();
  auto listened = options.ListenPipe
                      ? options.ListenPipe()
                      : core::Result<net::ListenerPtr>(core::Fail(std::string(kErrNoPipeListener)));
  // A missing ListenPipe and a null listener both end with the same text; a failed call keeps its
  // own error.
  if (!listened || *listened == nullptr) {
    const core::Error error =
        listened ? core::Error::New(std::string(kErrNoPipeListener)) : listened.error();
    link.End();
    return core::Fail(Terminal(error.Text(), error));
  }
  // This handle is kept so that the listener can still be closed below if the pipe server never
  // starts.
  const net::ListenerPtr listener = std::move(*listened);

  direct::Peers peers =
      direct::Peers::New(run.Context(), options.Directory, options.TLSConfig, "b",
                         run.DirectoryGrant().value_or(sessiondir::Access{}), seams.direct);
  // The bridge holds references to run, link and peers, so peers is declared first and destroyed
  // after it.
  ClientBridge bridge(run, link, peers, seams);
  Shared shared;
  const core::Status result = Serve(run, link, traffic, timings, bridge, peers, listener, shared);
  // Nothing reaches the bridge any more: the readers stop handing over before the pipe server
  // and the link's reader go.
  shared.Stop();
  link.SetHandler(nullptr);
  // A started server owns the listener and closes it. There is none when the apply failed or the
  // run stopped first, and then the listener is closed directly.
  if (PipeServer* server = bridge.Server()) {
    server->Close();
  } else {
    (void)listener->Close();
  }
  peers.Close();
  return result;
}

// ---- ClientBridge -------------------------------------------------------------------------------

ClientBridge::ClientBridge(SessionRun& run, RelayLink& link, direct::Peers& peers,
                           ClientBridgeSeams seams)
    : run_(run), link_(link), peers_(peers), seams_(std::move(seams)) {}

core::TimePoint ClientBridge::Now() const {
  return seams_.now ? seams_.now() : std::chrono::steady_clock::now();
}

void ClientBridge::StartServer(net::ListenerPtr listener, std::function<void(PipeEvent)> handler) {
  server_ = StartPipeServer(run_.Context(), std::move(listener), std::move(handler));
  const j2534::RegistryProfilePtr& profile = run_.RegistryProfile();
  // Without a registry profile the driver shows an empty name and is not ready.
  run_.Update([name = profile ? profile->Name : std::string(), ready = profile != nullptr,
               clear = remote_online_](Snapshot& s) {
    s.DriverName = name;
    s.DriverReady = ready;
    // If the sharing side went offline during the apply, LastError already says so and must
    // survive the start.
    if (clear) s.LastError.clear();
    return true;
  });
  Publish();
}

core::Status ClientBridge::Ping() {
  if (auto written = link_.Write(OfKind(protocol::kKindPing)); !written) return written;
  // Reached only after a successful write. It uses the steady clock directly, so the seam for
  // round trips does not affect it. Relay passes this time to Control.
  last_ping_ = std::chrono::steady_clock::now();
  return core::Ok();
}

core::Status ClientBridge::Relay(const Message& message) {
  const std::string& kind = message.Kind;
  if (kind == protocol::kKindP2PStop) {
    peers_.Stop(message);
    StopDirect(message.AttemptID);
  } else if (kind == protocol::kKindP2PStart) {
    // A repeated start of the same attempt leaves the link alone. For a new one, StopDirect must
    // run while attempt_id_ still holds the old value, since it ignores any other ID.
    if (message.AttemptID != attempt_id_) {
      StopDirect(attempt_id_);
      attempt_id_ = message.AttemptID;
    }
    peers_.Start(message);
  } else if (kind == protocol::kKindJ2534State) {
    occupied_ = message.Code == kStateOccupied;
    Publish();
  } else if (kind == protocol::kKindPeerStatus) {
    // Any code other than kCodeAOnline counts as offline.
    remote_online_ = message.Code == relay::kCodeAOnline;
    if (!remote_online_) {
      // Reset comes first because it clears active_link_. StopDirect then sees a link no session
      // uses and leaves this text in LastError instead of writing its own.
      Reset(true, kMsgSharerWentOffline);
      StopDirect(attempt_id_);
    }
    Publish();
  } else if (kind == protocol::kKindJ2534Released) {
    // While a session runs on a direct link, releases and responses from the relay are ignored.
    // Otherwise this clears releasing_, so a new Open can pass, and disconnects the remaining
    // clients.
    if (!active_link_) Reset(true, "");
  } else if (kind == protocol::kKindJ2534Response) {
    if (!active_link_) return Response(message);
  } else {
    return run_.Control(link_, last_ping_, message);
  }
  return core::Ok();
}

// The checks run in order and the first one that applies settles the request; only a request that
// passes them all reaches Send. A refusal returns Ok, because it concerns one client and must not
// end the connection.
core::Status ClientBridge::Local(const PipePeerPtr& peer, const j2534::Request& request,
                                 bool closed) {
  if (closed) {
    // A client that is not the owner has no device session, so its leaving changes nothing.
    if (peer == nullptr || peer != owner_) return core::Ok();
    // EndDeviceSession clears both active_link_ and releasing_. The path is saved here and put
    // back afterwards, so the release travels the way the session's calls did.
    const direct::LinkPtr path = active_link_;
    EndDeviceSession(false, "");
    releasing_ = remote_online_;
    if (remote_online_) active_link_ = path;
    Publish();  // "busy" until the sharing side confirms the release
    if (!remote_online_) return core::Ok();
    const Message release = OfKind(protocol::kKindJ2534Release);
    if (!active_link_) return link_.Write(release);
    // If the failed link is still the current one, StopDirect resets the session and clears
    // releasing_, so no confirmation is waited for.
    if (!active_link_->Send(release)) StopDirect(attempt_id_);
    return core::Ok();
  }
  if (peer == nullptr || peer->Closed()) return core::Ok();

  const uint32_t op = request.Op;
  const Options& options = run_.ManagerOptions();
  // Close still passes while draining, so an open device can be given back.
  if (options.Draining && options.Draining() && op != j2534::kOpClose) {
    Deliver(peer, Reply(request, ERR_DEVICE_NOT_CONNECTED, kErrSessionDraining));
    return core::Ok();
  }
  if (peer->InFlight().contains(request.ID)) {
    // The client reused the ID of its own pending call: its answers could not be told apart.
    peer->Close();
    return core::Ok();
  }
  if (!remote_online_) {
    Deliver(peer, Reply(request, ERR_DEVICE_NOT_CONNECTED, kErrSharerOffline));
    return core::Ok();
  }
  if (releasing_) {
    Deliver(peer, Reply(request, ERR_DEVICE_IN_USE, kErrReleasingDevice));
    return core::Ok();
  }
  if (op == j2534::kOpOpen) {
    // Also refuses a second Open from the owner itself, and any Open while an earlier one is
    // unanswered.
    if (owner_) {
      Deliver(peer, Reply(request, ERR_DEVICE_IN_USE, kErrDeviceAlreadyOpen));
      return core::Ok();
    }
  } else if (peer != owner_ || !opened_) {
    Deliver(peer, Reply(request, ERR_DEVICE_NOT_CONNECTED, kErrOpenDeviceFirst));
    return core::Ok();
  }
  // Tested before Send adds the call: with 31 pending a call goes out and makes 32; with 32 the
  // next is refused, unless it is a Close, which makes 33.
  if (pending_.size() >= kMaxPendingCalls && op != j2534::kOpClose) {
    Deliver(peer, Reply(request, ERR_EXCEEDED_LIMIT, kErrCallQueueFull));
    return core::Ok();
  }
  if (op == j2534::kOpOpen) {
    // The device session keeps the path that is up now.
    owner_ = peer;
    // Null means the relay. A direct link that comes up later does not move a session already
    // open.
    active_link_ = direct_link_;
  }
  return Send(peer, request);
}

core::Status ClientBridge::Send(const PipePeerPtr& peer, const j2534::Request& request) {
  // Example: with next_id_ at 4, a client's call 7 goes out as 5; pending_[5] keeps the request
  // with ID 7, and Response puts the 7 back.
  ++next_id_;
  j2534::Request numbered = request;
  numbered.ID = next_id_;
  auto encoded = j2534::MarshalRequest(numbered);
  if (!encoded) return core::Fail(Terminal(kErrEncodeRequest));
  // Registered before sending, so that if the direct link fails, the reset in StopDirect finds
  // this call too and removes it.
  peer->InFlight().insert(request.ID);
  pending_[next_id_] = PendingCall{peer, request, Now()};

  Message message = OfKind(protocol::kKindJ2534Request);
  message.RequestID = next_id_;
  message.Opcode = request.Op;
  message.Payload = std::move(*encoded);
  const uint64_t size = message.Payload.size();

  if (active_link_) {
    if (active_link_->Send(message)) {
      run_.AddSent(size);
      return core::Ok();
    }
    if (request.Op != j2534::kOpOpen) {
      // The device session was bound to the direct link: it ends, and every client (this one
      // included) is disconnected and must open the device again.
      StopDirect(attempt_id_);
      return core::Ok();
    }
    // An Open may still take the relay.
    active_link_.reset();
    StopDirect(attempt_id_);
  }
  if (auto written = link_.Write(message); !written) return written;
  run_.AddSent(size);
  return core::Ok();
}

core::Status ClientBridge::Response(const Message& message) {
  run_.AddReceived(message.Payload.size());
  auto it = pending_.find(message.RequestID);
  // The session may have ended while the answer was on its way, which removes the call; such a
  // late answer is ignored, not an error.
  if (it == pending_.end()) return core::Ok();
  PendingCall call = std::move(it->second);
  pending_.erase(it);
  call.peer->InFlight().erase(call.request.ID);
  const j2534::Request& request = call.request;
  if (message.Opcode != request.Op) return core::Fail(Terminal(kErrMismatchedOpcode));

  // A non-empty code marks a rejection, and the payload is then not decoded.
  const bool rejected = !message.Code.empty();
  j2534::Response response;
  if (rejected) {
    response = Rejected(message.Code, request);
  } else {
    auto decoded = j2534::UnmarshalResponse(message.Payload);
    // The ID, op and status inside the payload must agree with those of the message around it.
    // This compares the bridge's number, so it comes before the client's ID is restored.
    if (!decoded || decoded->ID != message.RequestID || decoded->Op != message.Opcode ||
        decoded->Status != message.Result) {
      return core::Fail(Terminal(kErrInvalidRelayResponse));
    }
    response = std::move(*decoded);
    response.ID = request.ID;
    if (auto valid = ValidateHostResponse(request, response); !valid) return valid;
  }
  // Copied now because Deliver takes the response by move.
  const uint32_t status = response.Status;
  const uint32_t vendor_ms = response.VendorMS;
  const std::string text = response.Error;
  Deliver(call.peer, std::move(response));

  if (request.Op == j2534::kOpOpen) {
    opened_ = status == STATUS_NOERROR;
    if (!opened_) {
      // A failed Open frees the device for the next client's attempt.
      owner_.reset();
      active_link_.reset();
    }
  } else if (request.Op == j2534::kOpClose) {
    // Close ends the session whatever its status. Clients stay connected, and calls still pending
    // are answered as closed.
    Reset(false, "");
  } else if (!rejected && status == ERR_DEVICE_NOT_CONNECTED) {
    // Only an answer from the host ends the session here; a rejection such as kCodeDeviceNotOpen
    // maps to the same status but leaves the session standing.
    Reset(false, text);
  }
  const uint32_t round_trip = ElapsedMS(Now() - call.start);
  // Runs after any reset above, so LastError ends up as this answer's text, and an empty text
  // clears an older one.
  run_.Update([round_trip, vendor_ms, text](Snapshot& s) {
    if (s.RoundTripMS == round_trip && s.VendorMS == vendor_ms && s.LastError == text) {
      return false;
    }
    s.RoundTripMS = round_trip;
    s.VendorMS = vendor_ms;
    s.LastError = text;
    return true;
  });
  Publish();
  return core::Ok();
}

j2534::Response ClientBridge::Rejected(std::string_view code, const j2534::Request& request) {
  if (code == relay::kCodeAOffline || code == kCodeDeviceNotOpen) {
    return Reply(request, ERR_DEVICE_NOT_CONNECTED, kErrRemoteUnavailable);
  }
  if (code == kCodeQueueFull) return Reply(request, ERR_EXCEEDED_LIMIT, kErrRemoteQueueFull);
  if (code == kCodeDeviceBusy) {
    // Only a rejection on the relay path sets the flag; later kKindJ2534State messages set or
    // clear it.
    if (!active_link_) occupied_ = true;
    return Reply(request, ERR_DEVICE_IN_USE, kErrRemoteBusy);
  }
  return Reply(request, ERR_FAILED, kErrRelayRefusedCall);
}

void ClientBridge::Reset(bool close_clients, std::string_view text) {
  EndDeviceSession(close_clients, text);
  Publish();
}

void ClientBridge::EndDeviceSession(bool close_clients, std::string_view text) {
  for (auto& [id, call] : pending_) {
    call.peer->InFlight().erase(call.request.ID);
    // Clients about to be disconnected get no answer, only the closed pipe.
    if (!close_clients) {
      Deliver(call.peer, Reply(call.request, ERR_DEVICE_NOT_CONNECTED, kErrDeviceClosed));
    }
  }
  pending_.clear();
  if (close_clients && server_) server_->CloseClients();
  // The close events of disconnected clients then find no owner in Local, so they send no release.
  owner_.reset();
  opened_ = false;
  releasing_ = false;
  active_link_.reset();
  run_.Update([text = std::string(text)](Snapshot& s) {
    if (s.LastError == text) return false;
    s.LastError = text;
    return true;
  });
}

void ClientBridge::StopDirect(const std::string& attempt_id) {
  if (attempt_id.empty() || attempt_id != attempt_id_) return;
  // Clearing the ID makes ReceiveDirect ignore a later closed event of this attempt. Callers often
  // pass attempt_id_ itself, so the parameter may be empty from here on and must not be read
  // again.
  attempt_id_.clear();
  const direct::LinkPtr link = std::exchange(direct_link_, nullptr);
  if (link) {
    link->Close();
    // A session running over the relay survives the loss of an unused direct link.
    if (link == active_link_) {
      Reset(true, kMsgDirectLinkDropped);
      return;
    }
  }
  Publish();
}

void ClientBridge::ReceiveDirect(const direct::Event& event) {
  if (event.AttemptID.empty() || event.AttemptID != attempt_id_) return;
  if (event.Closed) {
    StopDirect(event.AttemptID);
    return;
  }
  if (event.Message.Kind.empty()) {
    // An event that is not closed and has no message kind brings the link up; the next Open will
    // take it.
    direct_link_ = event.Link;
    Publish();
    return;
  }
  if (!active_link_ || event.Link != active_link_) return;
  const std::string& kind = event.Message.Kind;
  if (kind == protocol::kKindJ2534Released) {
    Reset(true, "");
  } else if (kind == protocol::kKindJ2534Response) {
    // A bad answer on the direct link costs the link, not the connection.
    if (!Response(event.Message)) StopDirect(attempt_id_);
  } else {
    // Any other kind of message on the session's link costs that link.
    StopDirect(attempt_id_);
  }
}

void ClientBridge::Publish() {
  // StartServer calls this itself once the server exists, so state gathered earlier is shown then.
  if (!server_) return;
  // With a session, the path it is bound to decides; when idle, the link the next Open would take.
  // A session on the relay therefore shows false even while a direct link is up.
  const bool direct = remote_online_ && (active_link_ || (!owner_ && !releasing_ && direct_link_));
  std::string_view status = kStatusWaiting;
  // The order sets the precedence: offline hides everything else, and an open device is shown as
  // opened even when occupied_ is set.
  if (!remote_online_) {
    status = kStatusRemoteOffline;
  } else if (opened_) {
    status = kStatusOpened;
  } else if (occupied_ || releasing_) {
    status = kStatusBusy;
  }
  run_.Update([opened = opened_, occupied = occupied_, direct, status](Snapshot& s) {
    if (s.DeviceOpened == opened && s.Occupied == occupied && s.Direct == direct &&
        s.Status == status) {
      return false;
    }
    s.DeviceOpened = opened;
    s.Occupied = occupied;
    s.Direct = direct;
    s.Status = std::string(status);
    return true;
  });
}

void ClientBridge::Deliver(const PipePeerPtr& peer, j2534::Response response) {
  if (peer->Closed()) return;
  // A client that cannot take its answer is closed, not waited for, since this runs under the
  // shared lock.
  if (!peer->Respond(std::move(response))) peer->Close();
}

}  // namespace movra::session
