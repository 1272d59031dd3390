// Tests only: service options kept under one test folder, for a plain control server at address
// (keys, state file and autostart folder below root; no system roots; log output dropped).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "workspace/workspace.h"

namespace movra::workspace::testing {

inline Options LocalOptions(const std::filesystem::path& root, std::string address) {
  Options o;
  o.configured_path = (root / "cfg" / "workspace.yaml").string();
  o.control_address = std::move(address);
  o.getenv = [](const char* name) {
    return std::string_view(name) == "MOVRA_CONTROL_TLS" ? std::string("0") : std::string();
  };
  o.secret_scope = usersecret::Scope{root / "keys", 1000, "0123456789abcdef0123456789abcdef"};
  o.autostart_dir = (root / "autostart").string();
  o.system_roots = []() -> core::Result<std::string> { return std::string(); };
  o.logger = std::make_shared<core::Logger>(core::LoggerOptions{.sink = [](std::string_view) {}});
  return o;
}

}  // namespace movra::workspace::testing
