// Test and benchmark helper: a terminator in front of the kernel.
//
// A member namespace holds a TAP device (the member's adapter, 169.254.10.2/16) and runs the
// kernel's TCP clients; a host namespace holds the terminator's address (169.254.10.1 on its
// loopback link) and the native services. The harness relays the TAP's frames into the
// terminator on a host-namespace thread (so native dials start there) and writes the terminator's
// frames back. Both namespaces are made by Make and removed by the destructor.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "net/tcp.h"
#include "netadapter/tap_device.h"
#include "tcpproxy/tcpproxy.h"

namespace movra::tcpproxy::testing {

inline constexpr MAC kHarnessMAC = {0x02, 0, 0, 0, 0, 0x01};
inline const std::string kHarnessHostIP = "169.254.10.1";
inline const std::string kHarnessMemberIP = "169.254.10.2";

class TapHarness {
 public:
  // nullptr with *why set when it cannot be made; *rights tells a lack of rights (skip) from a
  // failure.
  static std::unique_ptr<TapHarness> Make(const std::string& tag, std::string* why, bool* rights);
  ~TapHarness();

  // Creates the terminator (interface and the one member set) and starts the relay.
  void Start(Options options = {});
  Proxy& proxy() { return *proxy_; }
  // Closes the terminator and the TAP device and waits for the relay.
  void Stop();

  std::thread InHost(std::function<void()> f) const { return InNetns(host_, std::move(f)); }
  std::thread InMember(std::function<void()> f) const { return InNetns(member_, std::move(f)); }
  void RunInHost(std::function<void()> f) const { InHost(std::move(f)).join(); }
  void RunInMember(std::function<void()> f) const { InMember(std::move(f)).join(); }

  // A listener on the host address (port 0: any).
  core::Result<std::shared_ptr<net::TCPListener>> ListenHost(uint16_t port) const;
  // Dials the host address from the calling thread (run it in the member namespace).
  static core::Result<net::ConnPtr> DialHost(
      uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  TapHarness() = default;
  static std::thread InNetns(const std::string& ns, std::function<void()> f);

  std::string host_, member_;
  bool made_host_ = false, made_member_ = false;
  std::string run_root_;
  std::unique_ptr<netadapter::TapDevice> tap_;
  std::unique_ptr<Proxy> proxy_;
  std::thread reader_, writer_;
};

}  // namespace movra::tcpproxy::testing
