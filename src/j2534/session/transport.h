// The relay link of a J2534 session run: one connection to a relay (or a caller-opened channel)
// after its handshake, with its reader task, and the errors that end a run for good.
//
// A RelayLink is made by the run once its handshake succeeded and is served by one bridge on the
// run's task. Its reader task reads every message (each within the link-read time: the relay
// pings every 10 s, so a silent link is dead) into In(); In() closes when the reader ends. On the
// sharing side the clients' messages go into Clients() instead, in the order they came; a
// bridge can take its messages straight from the reader with SetHandler. Write may be called
// from any task (writes are serialised). Close is idempotent and belongs to the run's task (it
// also closes a host process still held here); the destructor closes.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "core/chan.h"
#include "core/error.h"
#include "core/sync.h"
#include "core/timer.h"
#include "j2534/session/host.h"
#include "net/conn.h"
#include "protocol/protocol.h"

namespace movra::session {

// The payload of an error after which a run ends without reconnecting. Its text is the message.
struct TerminalError {
  std::string message;
};

// A terminal error with `message` as its text; `cause` stays matchable.
core::Error Terminal(std::string_view message);
core::Error Terminal(std::string_view message, const core::Error& cause);
bool IsTerminal(const core::Error& error);

// The terminal error of a relay's "error" or "stopped" message.
core::Error RelayError(const protocol::Message& message);

// Milliseconds in [0, 4294967295].
uint32_t ElapsedMS(core::Duration elapsed);

// A template with one "%v" filled with text.
std::string FillValue(std::string_view format, std::string_view text);

// Refusal codes of "j2534_response" (the sharing side's) and the codes of "j2534_state".
inline constexpr std::string_view kCodeDeviceNotOpen = "device_not_open";
inline constexpr std::string_view kCodeDeviceBusy = "device_busy";
inline constexpr std::string_view kCodeQueueFull = "queue_full";
inline constexpr std::string_view kStateOccupied = "occupied";
inline constexpr std::string_view kStateAvailable = "available";

// The kinds a client sends to the sharing side's device (peer_id set by the relay).
bool IsClientKind(std::string_view kind);

class RelayLink {
 public:
  // Wraps a stream whose handshake is done and starts the reader. `sharing` chooses the end
  // message ("end" for the sharing side, "leave" for the connecting side). `host` is the host
  // process started for this connection (sharing), or null.
  RelayLink(net::ConnPtr raw, protocol::ConnPtr wire, bool sharing,
            std::shared_ptr<HostProcess> host, core::Duration read_timeout,
            core::Duration write_timeout, core::Duration end_wait);
  ~RelayLink();
  RelayLink(const RelayLink&) = delete;
  RelayLink& operator=(const RelayLink&) = delete;

  // Received messages (capacity 32); closed when the reader has ended.
  const core::Chan<protocol::Message>& In() const { return in_; }
  // Sharing side: the received messages of IsClientKind (capacity 32), never closed; the
  // reader waits while it is full.
  const core::Chan<protocol::Message>& Clients() const { return clients_; }
  // From now on the bridge's messages (those of Clients() on the sharing side, every message on
  // the connecting side) go to handler, called on the reader task, instead of their channel
  // (In() still closes at the end); those already waiting there go to it first, on the calling
  // task, so the order holds. Null sends them to their channel again; it returns once no call
  // of the previous handler runs. The handler's waiting holds up the reader. The caller must not
  // hold a lock that the handler takes.
  void SetHandler(std::function<void(protocol::Message&)> handler);
  // Writes one message within the write time.
  core::Status Write(const protocol::Message& message);
  // Sends "end" or "leave", then waits (at most the end-wait time) for "stopped" or the end of
  // In(); other messages are dropped. A write error returns at once.
  void End();
  // Stops the reader, closes the stream (a TLS stream at its transport), waits for the reader and
  // closes a host process still held here.
  void Close();

  // The host process of this connection; the host bridge takes it over (sets it to null) or
  // replaces it. Only the run's task touches it.
  std::shared_ptr<HostProcess>& Host() { return host_; }
  const net::ConnPtr& Stream() const { return raw_; }

 private:
  void ReadLoop();

  const net::ConnPtr raw_;
  const protocol::ConnPtr wire_;
  const bool sharing_;
  const core::Duration read_timeout_;
  const core::Duration write_timeout_;
  const core::Duration end_wait_;
  std::shared_ptr<HostProcess> host_;
  const core::Chan<protocol::Message> in_{32};
  const core::Chan<protocol::Message> clients_{32};
  const core::Chan<std::monostate> done_{0};
  const core::Chan<std::monostate> stop_{0};
  std::thread reader_;
  core::Once close_;
  // Held by the reader while it hands a bridge message over.
  std::mutex handler_mu_;
  core::Chan<std::monostate> handler_set_{0};        // guarded by handler_mu_; closed as one is set
  std::function<void(protocol::Message&)> handler_;  // guarded by handler_mu_
};

}  // namespace movra::session
