// The local pipe server: the program side of the PassThru library's socket.
//
// StartPipeServer accepts the library's connections on a pipe listener (winbackend
// ListenPipe/ListenSessionPipe), reads the framed Requests (j2534/wire_conn.h) that each client
// sends and hands them on as PipeEvents; the client bridge answers with PipePeer::Respond, and the
// responses reach the client in order: written at once by the answering task where the pipe
// takes them without waiting, else by the client's writing task. It knows nothing of the
// calls themselves; it bounds the number of clients, the queues and the time a write may take.
//
//  - At most kPipeMaxClients clients at once: one more is accepted and closed at once, without a
//    word. After one of them leaves, a new one is served.
//  - A client's bad frame, pipe error or end of pipe closes only that client; a write that does
//    not finish within kPipeWriteTimeout closes that client too. Whatever closes a client (also
//    PipePeer::Close or CloseClients), one {peer, closed} event follows while the server runs.
//  - Events (capacity kPipeEventQueue) give back-pressure: a client's reader waits while the
//    bridge is busy. Requests of one client arrive in the order sent. A server started with a
//    handler gives every event to it instead, on the client's reading task (a hand-over less
//    per call); the handler's own waiting is then the back-pressure, and Events() stays empty.
//  - An accept failure while the server runs is put into Failed() once; the accept task ends.
//  - Close cancels, closes the listener and every client, and waits for all tasks. After it
//    returns nothing more is reported: Events() and Failed() stay empty (what was still queued
//    is dropped). The destructor closes as a last resort.
//
// Thread safety: every method may be called from any thread. PipePeer::InFlight belongs to the
// bridge's task alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"
#include "j2534/wire.h"
#include "net/conn.h"
#include "net/listener.h"

namespace movra::session {

inline constexpr size_t kPipeMaxClients = 16;
inline constexpr size_t kPipeEventQueue = 32;
inline constexpr size_t kPipeOutputQueue = 32;
inline constexpr std::chrono::seconds kPipeWriteTimeout{3};

// One connected client.
class PipePeer {
 public:
  explicit PipePeer(net::ConnPtr conn);
  PipePeer(const PipePeer&) = delete;
  PipePeer& operator=(const PipePeer&) = delete;

  // Once: closes Done(), then the connection. Safe from any task.
  void Close();
  bool Closed() const { return done_.Closed(); }
  // Closed when the peer is closed.
  const core::Chan<std::monostate>& Done() const { return done_; }
  // Queues a response (at most kPipeOutputQueue wait) and, where the pipe takes it without
  // waiting, writes it on the calling task; what cannot go now the client's writing task writes.
  // Never waits; false when the queue is full.
  bool Respond(j2534::Response response);
  // The client's own IDs of its pending requests; kept by the bridge on its one task.
  std::unordered_set<uint64_t>& InFlight() { return in_flight_; }

 private:
  friend class PipeServer;
  const net::ConnPtr conn_;
  // Under write_mu_: writes what waits; with wait false only what the pipe takes at once, and
  // false when something is left for the writing task (or the write failed: Close follows).
  bool WriteLocked(bool wait);

  const core::Chan<std::monostate> done_{0};
  const core::Chan<j2534::Response> output_{kPipeOutputQueue};
  const core::Chan<std::monostate> kick_{1};  // wakes the writing task
  std::mutex write_mu_;                       // every write to conn_
  std::vector<uint8_t> left_;                 // under write_mu_: encoded, not taken by the pipe
  bool failed_ = false;                       // under write_mu_: a write failed
  core::Once once_;
  std::unordered_set<uint64_t> in_flight_;
};
using PipePeerPtr = std::shared_ptr<PipePeer>;

// One request of a client, or its going away (closed: the request is then empty).
struct PipeEvent {
  PipePeerPtr peer;
  j2534::Request request;
  bool closed = false;
};

class PipeServer {
 public:
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Read by the bridge.
  const core::Chan<PipeEvent>& Events() const { return events_; }
  // Capacity 1: why the accept task ended while the server ran.
  const core::Chan<core::Error>& Failed() const { return failed_; }

  // Disconnects every connected client; keeps accepting new ones.
  void CloseClients();
  // Stops everything and waits for every task. Idempotent.
  void Close();

 private:
  using Handler = std::function<void(PipeEvent)>;
  friend std::unique_ptr<PipeServer> StartPipeServer(const core::Context& ctx,
                                                     net::ListenerPtr listener, Handler handler);
  PipeServer(const core::Context& parent, net::ListenerPtr listener, Handler handler);

  void Accept();
  void Read(const PipePeerPtr& peer);
  void Write(const PipePeerPtr& peer);
  // Starts a task counted in workers_ (already added); false when no thread could be made.
  template <class F>
  bool Spawn(F f);
  // Hands event to the handler or the events; false when the peer closed or the server ended
  // first (only while waiting for room in the events).
  bool Report(PipeEvent event);

  const net::ListenerPtr listener_;
  const Handler handler_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  core::WaitGroup workers_;
  std::mutex mu_;
  std::unordered_set<PipePeerPtr> peers_;  // guarded by mu_
  const core::Chan<PipeEvent> events_{kPipeEventQueue};
  const core::Chan<core::Error> failed_{1};
};

// Builds the server on listener (which it owns from now on) and starts accepting. ctx is the
// session run's context; when it ends the clients are closed and no new ones are served. With a
// handler, events go to it (from several tasks at once) instead of Events().
std::unique_ptr<PipeServer> StartPipeServer(const core::Context& ctx, net::ListenerPtr listener,
                                            std::function<void(PipeEvent)> handler = nullptr);

}  // namespace movra::session
