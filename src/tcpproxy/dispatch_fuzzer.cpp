// Feeds arbitrary frames to the terminator's dispatch (ARP answers and the TCP checks) with a
// member known and a fake stack that only counts what it is given.
#include <cstddef>
#include <cstdint>

#include "tcpproxy/tcpproxy.h"

namespace {

class CountingStack final : public movra::tcpproxy::Stack {
 public:
  void Inject(std::span<const uint8_t> packet) override {
    if (packet.size() < 40) __builtin_trap();  // the dispatch passes only whole TCP packets
  }
  void Run(std::function<void(std::span<const uint8_t>)>) override {}
  movra::tcpproxy::FinCounts Stop() override { return {}; }
};

movra::tcpproxy::Proxy& Fixture() {
  static auto* proxy = [] {
    movra::tcpproxy::Options options;
    options.stack = [](const movra::tcpproxy::StackRequest&)
        -> movra::core::Result<std::shared_ptr<movra::tcpproxy::Stack>> {
      return std::make_shared<CountingStack>();
    };
    auto* p = new movra::tcpproxy::Proxy(std::move(options));
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    p->SetInterface(std::vector<std::string>{"192.0.2.1"}, mac);
    p->UpdateMembers(std::vector<movra::protocol::Member>{
        {"m1", "192.0.2.7", "02:00:00:00:00:07", "online", {}}});
    return p;
  }();
  return *proxy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& proxy = Fixture();
  (void)proxy.HandleFrame(std::span(data, size));
  while (proxy.Frames().TryRecv()) {
  }
  return 0;
}
