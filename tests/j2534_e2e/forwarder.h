// A TCP forwarder from a network namespace of the test's to the test's own loopback: it listens
// on 127.0.0.1:<port> inside the namespace and copies every accepted connection to and from
// 127.0.0.1:<target> where the test runs, so that programs in the namespace reach the test's
// servers at the addresses they have built in. The listening socket is made by a thread that
// enters the namespace for that one call; everything else runs in the test's namespace.
//
// Every connection ends when either side ends it; destroying the forwarder ends them all and
// joins its threads. Thread safety: one owner.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "platform/unique_fd.h"

namespace movra::j2534_e2e {

class Forwarder {
 public:
  static core::Result<std::unique_ptr<Forwarder>> Start(const std::string& netns, uint16_t port,
                                                        uint16_t target);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Connections accepted so far.
  int Accepted() const;

 private:
  Forwarder(platform::UniqueFd listener, uint16_t target);
  void AcceptLoop();
  void Pump(int a, int b);

  platform::UniqueFd listener_;
  platform::UniqueFd wake_read_, wake_write_;  // written once: the accept loop ends
  const uint16_t target_;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<platform::UniqueFd> open_;  // both ends of every connection, shut down at the end
  std::vector<std::thread> pumps_;
  int accepted_ = 0;
  bool closing_ = false;
};

}  // namespace movra::j2534_e2e
