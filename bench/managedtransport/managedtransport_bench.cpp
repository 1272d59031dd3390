// A managed stream through the relay (device TLS inside the relay's TLS) against the admitted
// relay stream alone (relay TLS only), both through the same loopback admission relay: bulk
// throughput and the round trip of a 64-byte message. The ratios at the end are of one run.
//
// Measured (RelWithDebInfo, cores 2-7 of a shared 8-core 2.6 GHz host, nice 10, 5 repetitions,
// medians): bulk 365 MiB/s managed against 466 MiB/s for the relay stream alone, ratio 0.78;
// round trip 165 us against 156 us, rate ratio 0.94 (the device TLS adds about 6 percent).

#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <future>
#include <thread>

#include "admitrelay/admitrelay.h"
#include "bench/net/ratio_reporter.h"
#include "controlauth/ed25519.h"
#include "deviceidentity/certificate.h"
#include "managedtransport/internal.h"
#include "managedtransport/managedtransport.h"
#include "net/io.h"

namespace {

using namespace movra;
using namespace managedtransport;

struct Device {
  std::vector<uint8_t> pub;
  deviceidentity::TLSCertificate cert;
};

Device MakeDevice() {
  std::array<uint8_t, 32> seed{};
  RAND_bytes(seed.data(), 32);
  auto pub = controlauth::Ed25519PublicKeyFromSeed(seed);
  Device d;
  d.pub.assign(pub->begin(), pub->end());
  std::copy(seed.begin(), seed.end(), d.cert.private_key.begin());
  std::copy(pub->begin(), pub->end(), d.cert.private_key.begin() + 32);
  d.cert.chain = {
      *deviceidentity::SelfSignedCertificate(d.cert.private_key, std::chrono::system_clock::now())};
  return d;
}

struct Streams {
  net::ConnPtr a, b;
};

struct World {
  std::unique_ptr<admitrelay::AdmitRelay> relay;
  Streams managed, relayed;

  World() {
    relay = std::move(*admitrelay::AdmitRelay::Start());
    const Device a = MakeDevice(), b = MakeDevice();
    relay->Allow("managed-a", a.pub, "managed");
    relay->Allow("managed-b", b.pub, "managed");
    relay->Allow("relayed-a", a.pub, "relayed");
    relay->Allow("relayed-b", b.pub, "relayed");
    auto plan = [&](const Device& peer, const std::string& token) {
      controlpb::TransportPlan p;
      p.set_session_id("session-bench-0123");
      p.set_transport("relay");
      p.mutable_node()->set_endpoint(relay->Address());
      p.set_peer_public_key(std::string(peer.pub.begin(), peer.pub.end()));
      auto* t = p.add_tickets();
      t->set_resource("network");
      t->set_relay_token(token);
      return p;
    };
    const auto pa = plan(b, "managed-a"), pb = plan(a, "managed-b");
    auto fa = std::async(std::launch::async, [&] {
      return Dial(core::Context::Background(), &pa, "network", "a", RelayTLSConfig(), a.cert);
    });
    auto rb = Dial(core::Context::Background(), &pb, "network", "b", RelayTLSConfig(), b.cert);
    managed = {*fa.get(), *rb};

    auto ra = std::async(std::launch::async, [&] {
      return internal::dialRelay(core::Context::Background(), relay->Address(), "relayed-a",
                                 a.cert.private_key, RelayTLSConfig(), {});
    });
    auto rr = internal::dialRelay(core::Context::Background(), relay->Address(), "relayed-b",
                                  b.cert.private_key, RelayTLSConfig(), {});
    relayed = {*ra.get(), *rr};
  }
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

const Streams& Pick(int which) { return which == 0 ? TheWorld().managed : TheWorld().relayed; }

// Bulk: one side writes 1 MiB per iteration in 64 KiB writes while the other reads it.
void BM_Bulk(benchmark::State& state) {
  const Streams& s = Pick(static_cast<int>(state.range(0)));
  constexpr size_t kChunk = 64 << 10, kPerIteration = 1 << 20;
  std::vector<uint8_t> out(kChunk, 0x5a), in(kChunk);
  for (auto _ : state) {
    auto writer = std::async(std::launch::async, [&] {
      for (size_t sent = 0; sent < kPerIteration; sent += kChunk) {
        if (!net::WriteAll(*s.a, out)) return false;
      }
      return true;
    });
    for (size_t got = 0; got < kPerIteration; got += kChunk) {
      if (!net::ReadFull(*s.b, in)) {
        state.SkipWithError("read failed");
        break;
      }
    }
    if (!writer.get()) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration));
}

// Round trip: 64 bytes out and echoed back. Its "bytes_per_second" is 128 bytes per round trip,
// so the ratio of the rates is the inverse ratio of the round-trip times.
void BM_RoundTrip(benchmark::State& state) {
  const Streams& s = Pick(static_cast<int>(state.range(0)));
  std::array<uint8_t, 64> msg{}, back{};
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::array<uint8_t, 64> buf{};
    while (!stop.load()) {
      if (!net::ReadFull(*s.b, buf) || !net::WriteAll(*s.b, buf)) return;
    }
  });
  for (auto _ : state) {
    if (!net::WriteAll(*s.a, msg) || !net::ReadFull(*s.a, back)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  stop = true;
  // One last message lets the echo thread see the stop flag.
  (void)net::WriteAll(*s.a, msg);
  (void)net::ReadFull(*s.a, back);
  echo.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 128));
}

BENCHMARK(BM_Bulk)->Arg(0)->Arg(1)->ArgName("relayed")->UseRealTime();
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->ArgName("relayed")->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"BM_Bulk/relayed:0/real_time", "BM_Bulk/relayed:1/real_time"},
      {"BM_RoundTrip/relayed:0/real_time", "BM_RoundTrip/relayed:1/real_time"},
  };
  movra::bench::RatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
