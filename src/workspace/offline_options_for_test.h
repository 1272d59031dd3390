// Tests only: service options on temporary roots, with a control connection that never connects
// (OfflineOptions: a test drives the service's own methods without any network) or with the
// plain connection to a test control server (ServerOptions).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "workspace/workspace.h"

namespace movra::workspace::testing {

inline Options OfflineOptions(const std::filesystem::path& root, core::LogSink log) {
  Options o;
  o.configured_path = (root / "cfg" / "workspace.yaml").string();
  o.control_address = "control.test:443";
  o.getenv = [](const char*) { return std::string(); };
  o.secret_scope = usersecret::Scope{root / "keys", ::getuid(), "0123456789abcdef0123456789abcdef"};
  o.autostart_dir = (root / "autostart").string();
  o.system_roots = []() -> core::Result<std::string> { return std::string(); };
  o.control = [](const core::Context& ctx) {
    ctx.Wait();
    return ControlOutcome{};
  };
  o.logger = std::make_shared<core::Logger>(
      core::LoggerOptions{.sink = log ? std::move(log) : [](std::string_view) {}});
  return o;
}

// The real control connection, without TLS, to a control server at `address`; the first retry
// after 50 ms.
inline Options ServerOptions(const std::filesystem::path& root, const std::string& address) {
  Options o = OfflineOptions(root, nullptr);
  o.control = nullptr;
  o.control_address = address;
  o.getenv = [](const char* name) {
    return std::string_view(name) == "MOVRA_CONTROL_TLS" ? std::string("0") : std::string();
  };
  o.timings.retry_initial = std::chrono::milliseconds(50);
  return o;
}

}  // namespace movra::workspace::testing
