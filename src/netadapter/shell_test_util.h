// Test helpers shared by the namespace tests: Shell runs a shell command (ip, sysctl) and returns
// its standard output, or nullopt when it exits non-zero (standard error is discarded); InNetns
// runs a function on a thread that joined a named network namespace.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace movra::netadapter {

inline std::optional<std::string> Shell(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof(buf), pipe)) out.append(buf, n);
  return ::pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

// Runs f on a fresh thread that has joined the named network namespace.
template <class F>
auto InNetns(const std::string& ns, F f) -> decltype(f()) {
  std::optional<decltype(f())> result;
  std::thread thread([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    result.emplace(f());
  });
  thread.join();
  if (!result) {
    ADD_FAILURE() << "setns into " << ns << " failed";
    std::abort();
  }
  return std::move(*result);
}

}  // namespace movra::netadapter
