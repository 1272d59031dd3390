// A TCP forwarder from a network namespace of the test's to the test's own loopback: it listens
// on a loopback address and port inside the namespace and copies every accepted connection to and
// from a loopback address and port where the test runs, so that programs in the namespace reach the
// test's servers at the addresses they have built in. The listening socket is made by a thread that
// enters the namespace for that one call; everything else runs in the test's namespace.
//
// Every connection ends when either side ends it; destroying the forwarder ends them all and
// joins its threads. Thread safety: one owner.
#pragma once

#include <netinet/in.h>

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
  // IPv4 addresses; Start fails for one that is not on loopback (127.0.0.0/8).
  struct Address {
    std::string ip = "127.0.0.1";
    uint16_t port = 0;
  };
  static core::Result<std::unique_ptr<Forwarder>> Start(const std::string& netns, Address listen,
                                                        Address target);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Connections accepted so far.
  int Accepted() const;

 private:
  Forwarder(platform::UniqueFd listener, sockaddr_in target);
  void AcceptLoop();
  void Pump(int a, int b);

  platform::UniqueFd listener_;
  platform::UniqueFd wake_read_, wake_write_;  // written once: the accept loop ends
  const sockaddr_in target_;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<platform::UniqueFd> open_;  // both ends of every connection, shut down at the end
  std::vector<std::thread> pumps_;
  int accepted_ = 0;
  bool closing_ = false;
};

}  // namespace movra::j2534_e2e
