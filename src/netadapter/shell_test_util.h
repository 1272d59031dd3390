// Test helpers shared by the namespace tests: Shell runs a shell command (ip, sysctl) and returns
// its standard output, or nullopt when it exits non-zero (standard error is discarded); InNetns
// runs a function on a thread that joined a named network namespace; SendNumberedBurst and
// ReadNumbered carry a burst of numbered frames through a device.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/adapter.h"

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

// The EtherType of the numbered frames (local experimental).
inline constexpr uint16_t kNumberedType = 0x88b5;

// Sends count broadcast frames of kNumberedType, numbered 0.. in bytes 14-15 and padded to size,
// on link (in the calling thread's namespace) as fast as the kernel takes them. False when the
// link or a send fails.
inline bool SendNumberedBurst(const std::string& link, int count, size_t size = 60) {
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = static_cast<int>(::if_nametoindex(link.c_str()));
  to.sll_halen = 6;
  std::vector<uint8_t> frame(size, 0);
  std::fill_n(frame.begin(), 6, 0xff);
  frame[6] = 0x02;
  frame[12] = kNumberedType >> 8;
  frame[13] = kNumberedType & 0xff;
  bool sent = to.sll_ifindex != 0;
  for (int i = 0; sent && i < count; ++i) {
    frame[14] = static_cast<uint8_t>(i >> 8);
    frame[15] = static_cast<uint8_t>(i);
    sent = ::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof(to)) == static_cast<ssize_t>(frame.size());
  }
  ::close(fd);
  return sent;
}

// Reads as a device's read task does (a waiting read, then the frames already there without
// waiting) until count numbered frames came or within passed; their numbers, in the order read.
// Other frames are skipped. Call only while frames are coming (a waiting read blocks).
inline std::vector<int> ReadNumbered(endpoint::Device& device, size_t count,
                                     std::chrono::steady_clock::duration within) {
  std::vector<int> numbers;
  auto take = [&](const std::vector<uint8_t>& f) {
    if (f.size() >= 16 && f[12] == (kNumberedType >> 8) && f[13] == (kNumberedType & 0xff))
      numbers.push_back(f[14] << 8 | f[15]);
  };
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (numbers.size() < count && std::chrono::steady_clock::now() < deadline) {
    auto frame = device.ReadFrame();
    if (!frame) {
      ADD_FAILURE() << "read failed: " << frame.error().Text();
      break;
    }
    take(*frame);
    while (auto more = device.TryReadFrame()) take(*more);
  }
  return numbers;
}

}  // namespace movra::netadapter
