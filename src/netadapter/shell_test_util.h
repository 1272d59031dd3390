// Test helper shared by the namespace tests: runs a shell command (ip, sysctl) and returns its
// standard output, or nullopt when it exits non-zero. Standard error is discarded.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace movra::netadapter {

inline std::optional<std::string> Shell(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof(buf), pipe)) out.append(buf, n);
  return ::pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

}  // namespace movra::netadapter
