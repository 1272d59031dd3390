// ProbeTask: the probing side of a hole punch against one candidate with one probe key.
//
// Its thread owns the socket's reads, read deadline and probe writes while it runs. It sends
// its probe (a nonce drawn once) to the candidate every probe_interval, answers the peer's probes
// with echoes (at most one per echo_gap), and closes Verified() the first time the peer echoes
// its own nonce. Datagrams from anyone but the candidate's address and port, of another size,
// with this side's own role or a wrong tag are dropped silently. It keeps probing and echoing
// after verification, so that the peer can verify too, until Stop.
//
// The task ends on Stop, or on a send, deadline or read failure (a read time-out only starts
// the next pass); its error arrives on Done() (capacity 1, so ending never blocks).
//
// Stop cancels the task, waits for its thread and leaves the socket without a read deadline: the
// socket then has no other user. The destructor stops.
//
// Thread safety: Verified, Done and Stop may be used from any thread; Stop runs once.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "net/sockaddr.h"
#include "net/udp.h"
#include "punch/probe.h"
#include "punch/timings.h"

namespace movra::punch {

class ProbeTask {
 public:
  // Starts the thread. ctx ending ends the task with ctx's error (within a probe interval).
  ProbeTask(const core::Context& ctx, std::shared_ptr<net::UDPConn> conn, net::SockAddr candidate,
            const ProbeKey& key, char role, Timings timings);
  ~ProbeTask();
  ProbeTask(const ProbeTask&) = delete;
  ProbeTask& operator=(const ProbeTask&) = delete;

  // Closed once, when the peer echoed this task's nonce.
  core::Chan<std::monostate> Verified() const { return verified_; }
  // The task's final error, sent once.
  core::Chan<core::Error> Done() const { return done_; }
  // The probe datagram this task sends (for tests).
  const ProbeDatagram& ProbeBytes() const { return probe_; }

  void Stop();

 private:
  // Zeroes key on the way out: the probe key lives only as long as the task.
  core::Error Run(ProbeKey& key);
  // Sets the read deadline unless stopping; false when stopping.
  bool ArmRead(net::Clock::time_point deadline);

  const std::shared_ptr<net::UDPConn> conn_;
  const net::SockAddr candidate_;
  const char role_;
  const Timings timings_;
  ProbeNonce nonce_{};
  ProbeDatagram probe_{};
  core::Context ctx_;
  core::CancelFunc cancel_;
  core::Chan<std::monostate> verified_{0};
  core::Chan<core::Error> done_{1};

  std::mutex mu_;
  bool stopping_ = false;  // under mu_
  std::once_flag stop_once_;
  std::thread thread_;
};

}  // namespace movra::punch
