// A QUIC stream against TLS over TCP on loopback, side by side in one run.
//
//   bulk  one side writes 4 MiB per iteration, the other reads it all (throughput)
//   echo  64 bytes there and back per iteration (round trip)
//
// Both use the same pinned TLS 1.3 settings of a peer link (self-signed certificates, client
// certificates required); each kind keeps one connection for the whole benchmark. After the
// usual table the run prints each QUIC row's time as a multiple of the TLS over TCP row (with
// --benchmark_repetitions=N, of the medians).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "net/io.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "quic/peers_for_test.h"

namespace movra::quic {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBulk = 4 << 20;
constexpr size_t kEcho = 64;

// One connected pair of byte streams and what keeps it alive.
struct Pair {
  net::ConnPtr a, b;
  std::vector<std::shared_ptr<void>> keep;
};

struct Identities {
  testing::Identity server, client;
};
const Identities& Ids() {
  static const Identities ids{*testing::NewIdentity(), *testing::NewIdentity()};
  return ids;
}

core::Result<Pair> QUICPair() {
  auto server = testing::NewEndpoint();
  auto client = testing::NewEndpoint();
  if (!server || !client) return core::Fail("quic endpoints");
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
  auto l = testing::Link(ctx, *server, testing::PinnedConfig(Ids().server, Ids().client, true),
                         *client, testing::PinnedConfig(Ids().client, Ids().server, false));
  cancel();
  if (!l) return core::Fail(l.error());
  return Pair{l->client_stream,
              l->server_stream,
              {l->client, l->server, l->listener, server->transport, client->transport,
               server->socket, client->socket}};
}

core::Result<Pair> TLSOverTCPPair() {
  auto listener = net::TCPListener::Listen("127.0.0.1:0");
  if (!listener) return core::Fail(listener.error());
  auto accepted = std::async(std::launch::async, [&]() -> core::Result<net::ConnPtr> {
    auto raw = (*listener)->Accept();
    if (!raw) return core::Fail(raw.error());
    auto tls =
        net::TLSConn::Server(*raw, testing::PinnedConfig(Ids().server, Ids().client, true).tls);
    if (!tls) return core::Fail(tls.error());
    if (auto st = (*tls)->Handshake(core::Context::Background()); !st)
      return core::Fail(st.error());
    return net::ConnPtr(*tls);
  });
  auto raw = net::DialTCP(core::Context::Background(), (*listener)->Address().address);
  if (!raw) return core::Fail(raw.error());
  auto tls =
      net::TLSConn::Client(*raw, testing::PinnedConfig(Ids().client, Ids().server, false).tls);
  if (!tls) return core::Fail(tls.error());
  if (auto st = (*tls)->Handshake(core::Context::Background()); !st) return core::Fail(st.error());
  auto server = accepted.get();
  if (!server) return core::Fail(server.error());
  return Pair{*tls, *server, {*listener}};
}

using MakePair = core::Result<Pair> (*)();

void Bulk(benchmark::State& state, MakePair make) {
  auto pair = make();
  if (!pair) {
    state.SkipWithError(pair.error().Text().c_str());
    return;
  }
  std::vector<uint8_t> data(kBulk, 0x42);
  // The reader drains one iteration's worth, then says so.
  core::Chan<bool> drained(1);
  std::thread reader([&] {
    std::vector<uint8_t> buf(kBulk);
    while (net::ReadFull(*pair->b, buf)) drained.Send(true);
    drained.Close();
  });
  for (auto _ : state) {
    if (!pair->a->Write(data) || !drained.Recv()) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  (void)pair->a->Close();
  (void)pair->b->Close();
  reader.join();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBulk));
}

void Echo(benchmark::State& state, MakePair make) {
  auto pair = make();
  if (!pair) {
    state.SkipWithError(pair.error().Text().c_str());
    return;
  }
  std::thread echo([&] {
    std::vector<uint8_t> buf(kEcho);
    while (net::ReadFull(*pair->b, buf) && net::WriteAll(*pair->b, buf)) {
    }
  });
  std::vector<uint8_t> msg(kEcho, 0x17), back(kEcho);
  for (auto _ : state) {
    if (!net::WriteAll(*pair->a, msg) || !net::ReadFull(*pair->a, back)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  (void)pair->a->Close();
  (void)pair->b->Close();
  echo.join();
}

// The usual table, then every quic row against the tls_tcp row of the same test.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) Keep(r);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nquic / tls_tcp (time per iteration; > 1 means QUIC is slower)\n");
    for (const char* test : {"bulk", "echo"}) {
      const Row& q = rows_[std::string(test) + "/quic"];
      const Row& t = rows_[std::string(test) + "/tls_tcp"];
      if (q.ns > 0 && t.ns > 0) std::printf("  %-5s %6.2f\n", test, q.ns / t.ns);
    }
  }

 private:
  struct Row {
    double ns = 0;
    bool median = false;
  };
  // A row's time: its median when the run has repetitions, else its single run.
  void Keep(const Run& r) {
    bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
    if (r.error_occurred || (!median && r.run_type != Run::RT_Iteration)) return;
    Row& row = rows_[r.run_name.function_name];
    if (median || !row.median) row = {r.GetAdjustedRealTime(), median};
  }
  std::map<std::string, Row> rows_;
};

void Register() {
  for (auto [kind, make] : {std::pair{"quic", &QUICPair}, std::pair{"tls_tcp", &TLSOverTCPPair}}) {
    benchmark::RegisterBenchmark((std::string("bulk/") + kind).c_str(), Bulk, make)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("echo/") + kind).c_str(), Echo, make)->UseRealTime();
  }
}

}  // namespace
}  // namespace movra::quic

int main(int argc, char** argv) {
  movra::quic::Register();
  benchmark::Initialize(&argc, argv);
  movra::quic::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
