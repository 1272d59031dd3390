// The Ethernet sessions' frame path against the relay's own, side by side in one run.
//
//  - BM_RelayAlone: an in-process relay (a share's switchboard) with its owner and one ready
//    member attached over buffered in-memory pipes; the member sends the owner 1,514-byte frames
//    and the owner reads them, both speaking the link codec directly.
//  - BM_Managers: the same relay with a sharing Manager attached as its provider and a connecting
//    Manager attached as its member, each on a fake device: frames injected into the connecting
//    side's TAP device come out of the sharing side's adapter. This adds what the sessions add:
//    both device tasks and queues, both forwarding loops and their transport readers.
//
// Both keep at most "window" frames in flight (the device queues hold 128, the relay's 32), so
// nothing is dropped and the rate is the path's own. frames/s is reported as items per second;
// the ratio at the end divides the managers' rate by the relay's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/net/ratio_reporter.h"
#include "core/select.h"
#include "core/sync.h"
#include "endpoint/manager.h"
#include "fakedevices/fakedevices.h"
#include "net/pipe.h"
#include "protocol/protocol.h"
#include "relay/server.h"

namespace movra::endpoint {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using MAC = std::array<uint8_t, 6>;

constexpr size_t kFrameBytes = 1514;
constexpr size_t kPipeBytes = 1 << 20;
constexpr int kBatch = 5000;
constexpr uint64_t kWindow = 24;
constexpr auto kStall = 5s;
constexpr std::string_view kSession = "bench-session-0001";
constexpr std::string_view kGUID = "{0A0B0C0D-1111-2222-3333-444455556666}";
constexpr MAC kHostMAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "endpoint_bench: %s\n", why.c_str());
  std::abort();
}

std::vector<uint8_t> Frame(const MAC& dst, const MAC& src) {
  std::vector<uint8_t> f(kFrameBytes, 0x5a);
  std::copy(dst.begin(), dst.end(), f.begin());
  std::copy(src.begin(), src.end(), f.begin() + 6);
  f[12] = 0x88;  // a local experimental EtherType: not IPv4, so no address filter applies
  f[13] = 0xb5;
  return f;
}

// Sends count frames with send(), keeping at most kWindow beyond received(); the seconds taken.
template <class Send, class Received>
double Pump(int count, Send send, Received received) {
  const uint64_t base = received();
  const auto start = Clock::now();
  auto progress = start;
  uint64_t last = base;
  for (int sent = 0; sent < count;) {
    const uint64_t now = received();
    if (now != last) {
      last = now;
      progress = Clock::now();
    }
    if (static_cast<uint64_t>(sent) - (now - base) < kWindow) {
      send();
      ++sent;
      continue;
    }
    if (Clock::now() - progress > kStall) Die("frames stopped arriving");
    core::CpuRelax();
  }
  while (received() - base < static_cast<uint64_t>(count)) {
    const uint64_t now = received();
    if (now != last) {
      last = now;
      progress = Clock::now();
    } else if (Clock::now() - progress > kStall) {
      Die("frames were lost");
    }
    core::CpuRelax();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::shared_ptr<relay::Server> NewRelay() {
  auto server = relay::Server::New(3s, nullptr, "", nullptr, false);
  if (!server) Die(server.error().Text());
  return *server;
}

protocol::Message Expect(protocol::Conn& wire, std::string_view kind) {
  for (;;) {
    auto m = wire.Read();
    if (!m) Die("read: " + m.error().Text());
    if (m->Kind == kind) return std::move(*m);
    if (m->Kind != protocol::kKindMembers && m->Kind != protocol::kKindPing) {
      Die("want " + std::string(kind) + ", got " + m->Kind);
    }
  }
}

void BM_RelayAlone(benchmark::State& state) {
  auto relay = NewRelay();
  auto [owner_end, owner_relay] = net::BufferedPipe(kPipeBytes);
  if (!relay->AttachLocal(owner_relay, {std::string(kSession), "ethernet", true, ""})) {
    Die("attach the owner");
  }
  protocol::Conn owner(owner_end);
  protocol::Message create;
  create.Kind = protocol::kKindCreate;
  create.SessionID = kSession;
  if (!owner.Write(create)) Die("create");
  Expect(owner, protocol::kKindCreated);

  const MAC member_mac = fakedevices::TestMAC(1);
  auto [member_end, member_relay] = net::BufferedPipe(kPipeBytes);
  if (!relay->AttachLocal(member_relay,
                          {std::string(kSession), "ethernet", false, "169.254.100.7/16"})) {
    Die("attach the member");
  }
  protocol::Conn member(member_end);
  protocol::Message join;
  join.Kind = protocol::kKindJoin;
  join.SessionID = kSession;
  if (!member.Write(join)) Die("join");
  Expect(member, protocol::kKindJoined);
  protocol::Message ready;
  ready.Kind = protocol::kKindReady;
  ready.MAC = FormatMAC(member_mac);
  if (!member.Write(ready)) Die("ready");
  Expect(member, protocol::kKindReadyAck);

  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    for (;;) {
      auto m = owner.Read();
      if (!m) return;
      if (m->Kind == protocol::kKindFrame) received.fetch_add(1, std::memory_order_release);
    }
  });
  const auto frame = Frame(kHostMAC, member_mac);
  for (auto _ : state) {
    state.SetIterationTime(Pump(
        kBatch, [&] { (void)member.WriteFrame(protocol::FrameBuffer::Copy(frame)); },
        [&] { return received.load(std::memory_order_acquire); }));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(kFrameBytes));
  (void)relay->Close();
  (void)owner_end->Close();
  reader.join();
}

OpenChannelFunc Local(std::shared_ptr<relay::Server> relay, relay::LocalChannel channel) {
  return [relay, channel](const core::Context& ctx) -> core::Result<net::ConnPtr> {
    if (auto err = ctx.Err()) return core::Fail(*err);
    auto [mine, theirs] = net::BufferedPipe(kPipeBytes);
    if (auto attached = relay->AttachLocal(theirs, channel); !attached) {
      (void)mine->Close();
      (void)theirs->Close();
      return core::Fail(attached.error());
    }
    return mine;
  };
}

// Waits (at most 10 s) for a manager's status.
void WaitStatus(Manager& manager, std::string_view status) {
  const auto end = Clock::now() + 10s;
  while (manager.Snapshot().Status != status) {
    if (Clock::now() > end)
      Die("no status " + std::string(status) + ": " + manager.Snapshot().ErrorCode);
    std::this_thread::sleep_for(1ms);
  }
}

void BM_Managers(benchmark::State& state) {
  auto relay = NewRelay();
  auto adapter = std::make_shared<fakedevices::FakeAdapter>();
  Interface eth;
  eth.GUID = std::string(kGUID);
  eth.Name = "eth-bench";
  eth.Connected = true;
  eth.CanBridge = true;
  eth.IPv4 = {"192.168.1.5/24"};
  adapter->SetInterfaces({eth});

  Options sharing_options;
  sharing_options.ChannelID = kSession;
  sharing_options.RecoveryWindow = 3s;
  sharing_options.OpenChannel = Local(relay, {std::string(kSession), "ethernet", true, ""});
  auto sharing = Manager::New(adapter, sharing_options);
  if (!sharing->StartServer({"", std::string(kGUID)}).Status) Die("start the sharing side");
  WaitStatus(*sharing, kStatusConnected);

  Options member_options;
  member_options.ChannelID = kSession;
  member_options.RecoveryWindow = 1s;
  member_options.VirtualIP = *ParseIPv4Prefix("169.254.100.7/16");
  member_options.OpenChannel =
      Local(relay, {std::string(kSession), "ethernet", false, "169.254.100.7/16"});
  auto member = Manager::New(adapter, member_options);
  if (!member->StartClient({"", std::string(kSession)}).Status) Die("start the member");
  WaitStatus(*member, kStatusConnected);

  const auto opened = adapter->Opened();
  if (opened.size() != 2) Die("two devices expected");
  const auto adapter_device = opened[0];
  const auto tap = opened[1];

  std::atomic<uint64_t> received{0};
  std::atomic<bool> draining{true};
  std::thread drain([&] {
    while (draining.load(std::memory_order_acquire)) {
      core::Select()
          .Recv(adapter_device->Written(),
                [&](std::optional<std::vector<uint8_t>> f) {
                  if (f) received.fetch_add(1, std::memory_order_release);
                })
          .After(50ms)
          .Run();
    }
  });
  const auto frame = Frame(kHostMAC, tap->MAC());
  for (auto _ : state) {
    state.SetIterationTime(Pump(
        kBatch, [&] { tap->Inject(frame); },
        [&] { return received.load(std::memory_order_acquire); }));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(kFrameBytes));

  (void)member->Shutdown(core::Context::Background());
  (void)sharing->Shutdown(core::Context::Background());
  draining.store(false, std::memory_order_release);
  drain.join();
  (void)relay->Close();
}

BENCHMARK(BM_RelayAlone)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Managers)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace movra::endpoint

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  movra::bench::RatioReporter reporter(std::vector<std::pair<std::string, std::string>>{
      {"BM_Managers/manual_time", "BM_RelayAlone/manual_time"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
