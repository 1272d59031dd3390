/*
 * Turns host names into IP address lists, either through the C library or from a fixed table.
 * getaddrinfo cannot be interrupted, so the system resolver runs it on a detached helper thread
 * and lets the caller wait for the result or the end of its context, whichever comes first. Caller
 * and helper share a reference-counted job, so either may finish first. A counter of running
 * helpers bounds how many lookups can pile up behind a slow name server.
 */
#include "net/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <fmt/core.h>
#include <condition_variable>
#include <optional>
#include <thread>

#include "core/quote.h"
#include "net/addr.h"
#include "net/sockaddr.h"

namespace movra::net {
namespace {

core::Error LookupError(std::string_view host, const core::Error& cause) {
  return core::Error::Wrap(fmt::format("lookup {}", host), cause);
}

// Blocking getaddrinfo; runs on a helper thread.
core::Result<std::vector<std::string>> GetAddrInfo(const std::string& host) {
  addrinfo hints{};
  // Asks for IPv4 and IPv6 alike; fixing the socket type keeps getaddrinfo from listing an address
  // once per type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc == EAI_NONAME || rc == EAI_NODATA || (rc == 0 && res == nullptr)) {
    if (res) freeaddrinfo(res);
    return core::Fail(LookupError(host, ErrNoSuchHost()));
  }
  if (rc != 0) {
    // Other failures, such as a temporary one of the name server, deliberately do not match
    // ErrNoSuchHost.
    return core::Fail(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  }
  std::vector<std::string> ips;
  // Drops repeats but keeps the order of first appearance: A, B, A becomes A, B.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::string ip = SockAddr::FromRaw(ai->ai_addr, ai->ai_addrlen).IP();
    if (!ip.empty() && std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
  }
  freeaddrinfo(res);
  if (ips.empty()) return core::Fail(LookupError(host, ErrNoSuchHost()));
  return ips;
}

class SystemResolverImpl final : public Resolver {
 public:
  core::Result<std::vector<std::string>> LookupHost(const core::Context& ctx,
                                                    std::string_view host) override {
    if (auto st = ValidateHost(host); !st) return core::Fail(LookupError(host, st.error()));
    // A literal needs no helper or slot, and succeeds even when ctx is already done.
    if (IsIPLiteral(host)) return std::vector<std::string>{std::string(host)};
    if (auto err = ctx.Err()) return core::Fail(LookupError(host, *err));

    // Shared with the helper thread, which may outlive this call.
    struct Job {
      // Guards result; cv signals that it was set or that ctx ended.
      std::mutex mu;
      std::condition_variable cv;
      std::optional<core::Result<std::vector<std::string>>> result;
    };
    auto job = std::make_shared<Job>();
    // Wake this caller when ctx ends, wherever it waits. The hook keeps the job alive itself;
    // the resolver is never destroyed.
    core::StopFunc stop = core::AfterFunc(ctx, [this, job] {
      {
        // Notifying under the mutex keeps the end of ctx from slipping in between a waiter's check
        // and its sleep. The two mutexes are taken in turn, never nested.
        std::lock_guard lock(job->mu);
        job->cv.notify_all();
      }
      std::lock_guard lock(slots_mu_);
      slots_cv_.notify_all();
    });
    // A free helper slot, or the end of ctx.
    {
      std::unique_lock lock(slots_mu_);
      slots_cv_.wait(lock, [&] { return running_ < kMaxSystemLookups || ctx.Err().has_value(); });
      // Still no slot means the wait ended because of ctx. If a slot is free, the lookup goes
      // ahead even though ctx may have ended too.
      if (running_ >= kMaxSystemLookups) {
        lock.unlock();
        stop();
        return core::Fail(LookupError(host, *ctx.Err()));
      }
      // Counted before the thread starts, so two callers cannot take the last slot. The helper
      // gives it back when getaddrinfo returns, even if its caller left long ago.
      ++running_;
    }
    std::thread([this, job, name = std::string(host)] {
      auto r = GetAddrInfo(name);
      {
        std::lock_guard lock(job->mu);
        job->result = std::move(r);
        job->cv.notify_all();
      }
      std::lock_guard lock(slots_mu_);
      --running_;
      slots_cv_.notify_one();
    }).detach();

    std::unique_lock lock(job->mu);
    job->cv.wait(lock, [&] { return job->result.has_value() || ctx.Err().has_value(); });
    stop();
    // A result that is ready wins over a context that ended at the same time.
    if (job->result) return std::move(*job->result);
    return core::Fail(LookupError(host, *ctx.Err()));
  }

 private:
  std::mutex slots_mu_;
  std::condition_variable slots_cv_;
  int running_ = 0;
};

}  // namespace

const core::Error& ErrNoSuchHost() {
  static const core::Error& e = core::Lasting(core::Error::New("no such host"));
  return e;
}

// All callers share one object, so the helper limit holds for the whole process.
std::shared_ptr<Resolver> SystemResolver() {
  // Never destroyed: helper threads may still finish after static destruction began.
  static auto* resolver = new std::shared_ptr<Resolver>(std::make_shared<SystemResolverImpl>());
  return *resolver;
}

// Replaces any earlier list for host; an empty list makes the lookup fail as an unknown name.
void StaticResolver::Add(std::string host, std::vector<std::string> ips) {
  std::lock_guard lock(mu_);
  table_[std::move(host)] = std::move(ips);
}

void StaticResolver::SetDelay(std::chrono::steady_clock::duration delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

int StaticResolver::Lookups() const {
  std::lock_guard lock(mu_);
  return lookups_;
}

// IP literals get no shortcut here and must be in the table too. A call counts before its delay,
// so one cut short by ctx is included, but a refused host name is not.
core::Result<std::vector<std::string>> StaticResolver::LookupHost(const core::Context& ctx,
                                                                  std::string_view host) {
  if (auto st = ValidateHost(host); !st) return core::Fail(LookupError(host, st.error()));
  std::chrono::steady_clock::duration delay;
  {
    std::lock_guard lock(mu_);
    ++lookups_;
    delay = delay_;
  }
  if (delay > delay.zero() && ctx.WaitFor(delay)) {
    return core::Fail(LookupError(host, *ctx.Err()));
  }
  if (auto err = ctx.Err()) return core::Fail(LookupError(host, *err));
  // The lock is not held during the delay, so an Add made meanwhile is seen by this lookup.
  std::lock_guard lock(mu_);
  auto it = table_.find(host);
  if (it == table_.end() || it->second.empty()) {
    return core::Fail(LookupError(host, ErrNoSuchHost()));
  }
  return it->second;
}

}  // namespace movra::net
