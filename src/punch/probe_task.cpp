/*
 * Runs one thread that alternates between sending a probe when it is due and reading until the
 * next one is due. The read deadline doubles as the send timer, and Stop pulls it forward to wake
 * a blocked read. Since both sides set that deadline, mu_ and stopping_ decide who has the last
 * word.
 */
#include "punch/probe_task.h"

#include <algorithm>
#include <vector>

#include "core/random.h"
#include "core/secure_zero.h"

namespace movra::punch {

namespace {
// Larger than the biggest possible UDP payload.
constexpr size_t kReceiveBufferSize = 65536;
}

ProbeTask::ProbeTask(const core::Context& ctx, std::shared_ptr<net::UDPConn> conn,
                     net::SockAddr candidate, const ProbeKey& key, char role, Timings timings)
    : conn_(std::move(conn)), candidate_(candidate), role_(role), timings_(timings) {
  core::RandomBytes(nonce_);
  probe_ = SignedProbe(kTypeProbe, role_, nonce_, key);
  std::tie(ctx_, cancel_) = core::WithCancel(ctx);
  // Started last, since Run uses the nonce, probe and context set above. The thread gets its own
  // copy of the key, which Run can wipe without touching the caller's.
  thread_ = std::thread([this, copy = ProbeKey(key)]() mutable { done_.TrySend(Run(copy)); });
}

ProbeTask::~ProbeTask() { Stop(); }

bool ProbeTask::ArmRead(net::Clock::time_point deadline) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  conn_->SetReadDeadline(deadline);
  return true;
}

void ProbeTask::Stop() {
  std::call_once(stop_once_, [this] {
    // Cancelled before the wake-up, so that the woken loop finds the context ended instead of
    // reading again.
    cancel_();
    {
      // Under mu_, so that the task cannot re-arm a later deadline after this wake-up.
      std::lock_guard lock(mu_);
      stopping_ = true;
      conn_->SetReadDeadline(net::Clock::now());
    }
    if (thread_.joinable()) thread_.join();
    // Cleared only after the join, when the thread can no longer set or depend on a deadline.
    conn_->SetReadDeadline(std::nullopt);
  });
}

core::Error ProbeTask::Run(ProbeKey& key) {
  std::vector<uint8_t> buf(kReceiveBufferSize);
  std::optional<net::Clock::time_point> last_echo;
  net::Clock::time_point next_send{};  // the first pass sends at once
  bool verified = false;
  auto finish = [&](core::Error e) {
    core::SecureZero(std::span<uint8_t>(key));
    return e;
  };
  for (;;) {
    if (auto err = ctx_.Err()) return finish(*err);
    const auto now = net::Clock::now();
    // A datagram that arrives early leads back here without a send. The deadline armed earlier
    // still stands, so incoming traffic does not postpone the next probe.
    if (now >= next_send) {
      if (auto sent = conn_->WriteTo(probe_, candidate_); !sent) return finish(sent.error());
      next_send = now + timings_.probe_interval;
      if (!ArmRead(next_send)) continue;  // stopping: the context says so next pass
    }
    auto got = conn_->ReadFrom(buf);
    if (!got) {
      if (got.error().Is(core::ErrTimeout())) continue;
      return finish(got.error());
    }
    if (got->truncated || !(got->from == candidate_)) continue;
    auto probe = OpenProbe(std::span<const uint8_t>(buf.data(), got->size), key, role_);
    if (!probe) continue;
    if (probe->type == kTypeProbe) {
      const auto at = net::Clock::now();
      // With a gap of 50 ms, a probe 30 ms after the last echo is dropped and one at exactly 50 ms
      // is answered. Dropped probes do not extend the gap, because last_echo moves only after a
      // successful send.
      if (last_echo && at - *last_echo < timings_.echo_gap) continue;
      ProbeDatagram echo = SignedProbe(kTypeEcho, role_, probe->nonce, key);
      if (auto sent = conn_->WriteTo(echo, candidate_); !sent) return finish(sent.error());
      last_echo = at;
    } else if (probe->type == kTypeEcho) {
      // The flag keeps a repeated echo from closing the channel a second time.
      if (!verified && probe->nonce == nonce_) {
        verified = true;
        verified_.Close();
      }
    }
  }
}

}  // namespace movra::punch
