// The sharing side of the end-to-end test, run inside the share namespace:
//
//   eth_e2e_share NETNS CERT KEY LISTEN ADAPTER RECOVERY_MS
//
// An in-process relay serves TLS on LISTEN (certificate CERT, key KEY) with RECOVERY_MS as its
// recovery window; an endpoint::Manager in server mode shares the link named ADAPTER through the
// platform adapter, attached to the relay in-process as the session's provider.
//
// Standard output: {"event":"listening"} once the relay listens, then a line per Manager event
// (driver_common.h). Standard input: "counts" prints {"event":"counts", "segmented",
// "completed", "dropped", "dropped_writes"} (what the capture mended and could not inject) and
// "drops" (the process's dropped frames by place);
// "quit" or the end of input stops the share and exits 0.
#include <unistd.h>

#include <iostream>
#include <mutex>

#include "driver_common.h"
#include "endpoint/manager.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "netadapter/netadapter.h"
#include "netadapter/pcap_device.h"
#include "protocol/message_pipe.h"
#include "relay/server.h"
#include "segment.h"

namespace {

using namespace movra;
using namespace std::chrono_literals;

// The platform adapter with the capture devices it opened kept in sight, for their counts.
class CountingAdapter final : public endpoint::Adapter {
 public:
  explicit CountingAdapter(std::shared_ptr<netadapter::Adapter> inner) : inner_(std::move(inner)) {}

  core::Result<std::vector<endpoint::Interface>> Interfaces(const core::Context& ctx) override {
    return inner_->Interfaces(ctx);
  }
  core::Result<std::unique_ptr<endpoint::Device>> OpenEthernet(const core::Context& ctx,
                                                               std::string_view guid) override {
    auto device = inner_->OpenEthernet(ctx, guid);
    if (!device) return device;
    return std::unique_ptr<endpoint::Device>(new Counted(this, std::move(*device)));
  }
  core::Result<std::unique_ptr<endpoint::Device>> OpenTAP(const core::Context& ctx) override {
    return inner_->OpenTAP(ctx);
  }

  core::Json Counts() {
    std::lock_guard lock(mu_);
    netadapter::WireFrameCounts sum = closed_;
    uint64_t dropped_writes = closed_dropped_writes_;
    if (open_ != nullptr) {
      auto now = open_->WireCounts();
      sum.segmented += now.segmented;
      sum.completed += now.completed;
      sum.dropped += now.dropped;
      dropped_writes += open_->DroppedWrites();
    }
    return {{"event", "counts"},
            {"segmented", sum.segmented},
            {"completed", sum.completed},
            {"dropped", sum.dropped},
            {"dropped_writes", dropped_writes},
            {"drops", ethe2e::DropsJson(core::Drops())}};
  }

 private:
  // Forwards every call; the counts of a closed device are added to the totals.
  class Counted final : public endpoint::Device {
   public:
    Counted(CountingAdapter* owner, std::unique_ptr<endpoint::Device> inner)
        : owner_(owner), inner_(std::move(inner)) {
      pcap_ = dynamic_cast<netadapter::PcapDevice*>(inner_.get());
      std::lock_guard lock(owner_->mu_);
      owner_->open_ = pcap_;
    }
    ~Counted() override {
      std::lock_guard lock(owner_->mu_);
      if (pcap_ != nullptr) {
        auto counts = pcap_->WireCounts();
        owner_->closed_.segmented += counts.segmented;
        owner_->closed_.completed += counts.completed;
        owner_->closed_.dropped += counts.dropped;
        owner_->closed_dropped_writes_ += pcap_->DroppedWrites();
      }
      if (owner_->open_ == pcap_) owner_->open_ = nullptr;
    }
    core::Status Close() override { return inner_->Close(); }
    core::Status Configure(const core::Context& ctx, const endpoint::IPv4Prefix& p) override {
      return inner_->Configure(ctx, p);
    }
    std::array<uint8_t, 6> MAC() const override { return inner_->MAC(); }
    std::string Name() const override { return inner_->Name(); }
    core::Result<std::vector<uint8_t>> ReadFrame() override { return inner_->ReadFrame(); }
    core::Status WriteFrame(std::span<const uint8_t> frame) override {
      return inner_->WriteFrame(frame);
    }
    core::Status WriteFrames(std::span<const std::span<const uint8_t>> frames) override {
      return inner_->WriteFrames(frames);  // the device's own burst write, not one per frame
    }
    bool WritesBursts() const override { return inner_->WritesBursts(); }

   private:
    CountingAdapter* owner_;
    std::unique_ptr<endpoint::Device> inner_;
    netadapter::PcapDevice* pcap_ = nullptr;
  };

  std::shared_ptr<netadapter::Adapter> inner_;
  std::mutex mu_;
  netadapter::PcapDevice* open_ = nullptr;
  netadapter::WireFrameCounts closed_;
  uint64_t closed_dropped_writes_ = 0;
};

int Fail(const std::string& why) {
  std::cerr << "eth_e2e_share: " << why << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return Fail("usage: eth_e2e_share NETNS CERT KEY LISTEN ADAPTER RECOVERY_MS");
  // First, while the process has one thread: setns moves only the calling thread.
  if (auto joined = ethe2e::EnterNetns(argv[1]); !joined) return Fail(joined.error().Text());
  const std::string adapter_name = argv[5];
  const auto recovery = std::chrono::milliseconds(std::atoi(argv[6]));

  auto cert = net::TLSCertificate::FromPEM(ethe2e::ReadFile(argv[2]), ethe2e::ReadFile(argv[3]));
  if (!cert) return Fail(cert.error().Text());
  auto tls = std::make_shared<net::TLSConfig>();
  tls->certificates = {*cert};
  tls->timings.close_notify_timeout = 200ms;

  // Short keep-alives, so that a cut link shows within a few seconds.
  relay::Timings relay_timings;
  relay_timings.ping = 500ms;
  relay_timings.idle_limit = 2s;
  auto relay = relay::Server::New(recovery, nullptr, "", nullptr, false, relay_timings);
  if (!relay) return Fail(relay.error().Text());
  auto tcp = net::TCPListener::Listen(argv[4]);
  if (!tcp) return Fail(tcp.error().Text());
  std::thread serving([relay = *relay, listener = std::make_shared<net::TLSListener>(
                                           *tcp, std::shared_ptr<const net::TLSConfig>(tls))] {
    (void)relay->Serve(listener);
  });

  ethe2e::Printer printer;
  printer.Print(ethe2e::StartLine());
  printer.Print({{"event", "listening"}});

  auto adapter = std::make_shared<CountingAdapter>(netadapter::New(ethe2e::AdapterOptions()));
  endpoint::Options options;
  options.ChannelID = ethe2e::kSession;
  options.RecoveryWindow = recovery;
  const relay::LocalChannel channel{ethe2e::kSession, "ethernet", true, ""};
  options.OpenChannel = [relay = *relay,
                         channel](const core::Context& ctx) -> core::Result<net::ConnPtr> {
    if (auto err = ctx.Err()) return core::Fail(*err);
    // As the program attaches its Ethernet share: frames cross as messages, not bytes.
    auto [mine, theirs] = protocol::MessagePipe(protocol::kLocalEthernetChannelBytes);
    if (auto attached = relay->AttachLocal(theirs, channel); !attached) {
      (void)mine->Close();
      (void)theirs->Close();
      return core::Fail(attached.error());
    }
    return mine;
  };
  endpoint::Timings timings;
  timings.adapter_retry = 200ms;
  timings.link_read = 3s;
  auto manager = endpoint::Manager::New(adapter, options, timings);
  manager->SetEventSink(
      [&printer](endpoint::Event event) { printer.Print(ethe2e::EventLine(event)); });

  int code = 0;
  auto interfaces = manager->Interfaces(core::Context::Background());
  std::string guid;
  if (interfaces) {
    for (const auto& entry : *interfaces)
      if (entry.Name == adapter_name) guid = entry.GUID;
  }
  if (guid.empty()) {
    printer.Print({{"event", "error"}, {"message", "adapter not listed: " + adapter_name}});
    code = 1;
  } else if (auto started = manager->StartServer({"", guid}); !started.Status) {
    printer.Print({{"event", "error"}, {"message", started.Status.error().Text()}});
    code = 1;
  }

  std::string line;
  while (code == 0 && std::getline(std::cin, line)) {
    if (line == "counts") printer.Print(adapter->Counts());
    if (line == "quit") break;
  }
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
  (void)manager->Shutdown(ctx);
  cancel();
  manager.reset();
  (void)(*relay)->Close();
  serving.join();
  return code;
}
