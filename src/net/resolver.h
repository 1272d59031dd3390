// Resolver: the name-resolution seam of every dial.
//
// LookupHost turns a host name into IP address literals, in the order to try them. It gives up
// when the context is done, returning the context's error (ErrCanceled / ErrDeadlineExceeded,
// wrapped as "lookup <host>: ..."), so a dial never outlives its deadline because of a slow
// name server. Host names holding NUL or other control bytes are refused (ErrInvalidHost) before
// any lookup. An unknown name fails with an error matching ErrNoSuchHost().
//
// Thread safety: implementations may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace movra::net {

// "no such host"
const core::Error& ErrNoSuchHost();

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual core::Result<std::vector<std::string>> LookupHost(const core::Context& ctx,
                                                            std::string_view host) = 0;
};

// The system's resolver (getaddrinfo). Each lookup runs on a helper thread so that the caller can
// leave at its deadline; a helper that is still waiting for the C library finishes on its own.
// At most kMaxSystemLookups helpers run at once; further lookups wait (within their context)
// for a free one.
inline constexpr int kMaxSystemLookups = 16;
std::shared_ptr<Resolver> SystemResolver();

// A fixed table for tests: names map to address lists; an optional delay is spent (or cut short
// by the context) before every answer. Lookups() counts the calls that reached the table.
class StaticResolver final : public Resolver {
 public:
  StaticResolver() = default;
  void Add(std::string host, std::vector<std::string> ips);
  void SetDelay(std::chrono::steady_clock::duration delay);
  int Lookups() const;

  core::Result<std::vector<std::string>> LookupHost(const core::Context& ctx,
                                                    std::string_view host) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>, std::less<>> table_;
  std::chrono::steady_clock::duration delay_{};
  int lookups_ = 0;
};

}  // namespace movra::net
