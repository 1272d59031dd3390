// A QUIC stream against TLS over TCP on loopback, side by side in one run.
//
//   bulk  one side writes 4 MiB per iteration, the other reads it all (throughput; cpu_ms: the
//         processor time of the whole process per iteration, both ends and every thread)
//   echo  64 bytes there and back per iteration (round trip)
//   first the first 64-byte echo on a new connection, each iteration a new one (the time of
//         that echo alone; max: the slowest)
//   lossy bulk of 1 MiB with 10 ms of delay each way (a 20 ms round trip) and, for QUIC, 1% of
//         the datagrams dropped in each direction; both injected in the program (the socket's
//         impairment hook; for TLS over TCP a relay that holds each piece back, since a TCP
//         stream has no datagrams to drop)
//
// QUIC runs twice: as the path decides (on loopback, datagrams of up to 16 KiB) and held to the
// 1452-byte datagrams a path through a network carries.
//
// Both use the same pinned TLS 1.3 settings of a peer link (self-signed certificates, client
// certificates required); each kind keeps one connection for the whole benchmark. After the
// usual table the run prints each QUIC row's time as a multiple of the TLS over TCP row (with
// --benchmark_repetitions=N, of the medians).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <span>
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

// Processor time of the whole process so far, in milliseconds.
double ProcessCPUms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

constexpr size_t kBulk = 4 << 20;
constexpr size_t kEcho = 64;
constexpr size_t kLossyBulk = 1 << 20;
constexpr auto kOneWayDelay = 10ms;
constexpr double kLoss = 0.01;

// One connected pair of byte streams and what keeps it alive.
struct Pair {
  net::ConnPtr a, b;
  std::vector<std::shared_ptr<void>> keep;
  // QUIC: the sending side's figures (packets sent and declared lost).
  std::function<Stats()> stats;
};

struct Identities {
  testing::Identity server, client;
};
const Identities& Ids() {
  static const Identities ids{*testing::NewIdentity(), *testing::NewIdentity()};
  return ids;
}

// Drops a share of the datagrams and delays the rest, on one socket in both directions' sends.
net::ImpairFn Impair(uint64_t seed) {
  auto rng = std::make_shared<std::mt19937_64>(seed);
  auto mu = std::make_shared<std::mutex>();
  return [rng, mu](net::Direction dir, std::span<const uint8_t>, const net::SockAddr&) {
    net::Impairment verdict;
    if (dir != net::Direction::kOutgoing) return verdict;
    std::lock_guard lock(*mu);
    verdict.drop = std::uniform_real_distribution<double>(0, 1)(*rng) < kLoss;
    verdict.delay = kOneWayDelay;
    return verdict;
  };
}

// max_udp_payload: 0 lets the path decide (on loopback, large datagrams); 1452 is what a path
// through a network carries.
core::Result<Pair> QUICPair(bool impaired, size_t max_udp_payload) {
  auto server = testing::NewEndpoint();
  auto client = testing::NewEndpoint();
  if (!server || !client) return core::Fail("quic endpoints");
  if (impaired) {
    server->socket->SetImpairment(Impair(1));
    client->socket->SetImpairment(Impair(2));
  }
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
  Config server_config = testing::PinnedConfig(Ids().server, Ids().client, true);
  Config client_config = testing::PinnedConfig(Ids().client, Ids().server, false);
  server_config.max_udp_payload = client_config.max_udp_payload = max_udp_payload;
  auto l = testing::Link(ctx, *server, server_config, *client, client_config);
  cancel();
  if (!l) return core::Fail(l.error());
  return Pair{l->client_stream,
              l->server_stream,
              {l->client, l->server, l->listener, server->transport, client->transport,
               server->socket, client->socket},
              [c = l->client] { return c->GetStats(); }};
}

// Copies one direction of a TCP relay, each piece held back by the one-way delay.
void DelayLine(net::ConnPtr from, net::ConnPtr to) {
  struct Piece {
    std::chrono::steady_clock::time_point due;
    std::vector<uint8_t> bytes;
  };
  core::Chan<Piece> line(4096);
  std::thread writer([&] {
    while (auto p = line.Recv()) {
      std::this_thread::sleep_until(p->due);
      if (!net::WriteAll(*to, p->bytes)) break;
    }
    (void)to->CloseWrite();
  });
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    auto n = from->Read(buf);
    if (!n) break;
    if (!line.Send({std::chrono::steady_clock::now() + kOneWayDelay,
                    std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(*n))})) {
      break;
    }
  }
  line.Close();
  writer.join();
}

// Two ends of one loopback TCP connection.
core::Result<std::pair<net::ConnPtr, net::ConnPtr>> RawTCPPair() {
  auto listener = net::TCPListener::Listen("127.0.0.1:0");
  if (!listener) return core::Fail(listener.error());
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->Accept(); });
  auto dialed = net::DialTCP(core::Context::Background(), (*listener)->Address().address);
  auto got = accepted.get();
  (void)(*listener)->Close();
  if (!dialed) return core::Fail(dialed.error());
  if (!got) return core::Fail(got.error());
  return std::pair{*dialed, *got};
}

// Between two TCP connections: copies each direction, holding every piece back by the one-way
// delay. Closing stops it.
struct DelayRelay {
  net::ConnPtr left, right;
  std::thread there, back;
  ~DelayRelay() {
    (void)left->Close();
    (void)right->Close();
    there.join();
    back.join();
  }
};

core::Result<Pair> TLSOverTCPPair(bool delayed) {
  // client_raw - server_raw, or with the relay: client_raw - left == right - server_raw.
  auto first = RawTCPPair();
  if (!first) return core::Fail(first.error());
  net::ConnPtr client_raw = first->first, server_raw = first->second;
  std::shared_ptr<DelayRelay> relay;
  if (delayed) {
    auto second = RawTCPPair();
    if (!second) return core::Fail(second.error());
    relay = std::make_shared<DelayRelay>();
    relay->left = first->second;
    relay->right = second->first;
    server_raw = second->second;
    relay->there = std::thread(DelayLine, relay->left, relay->right);
    relay->back = std::thread(DelayLine, relay->right, relay->left);
  }
  auto accepted = std::async(std::launch::async, [&]() -> core::Result<net::ConnPtr> {
    auto tls = net::TLSConn::Server(server_raw,
                                    testing::PinnedConfig(Ids().server, Ids().client, true).tls);
    if (!tls) return core::Fail(tls.error());
    if (auto st = (*tls)->Handshake(core::Context::Background()); !st)
      return core::Fail(st.error());
    return net::ConnPtr(*tls);
  });
  auto tls = net::TLSConn::Client(client_raw,
                                  testing::PinnedConfig(Ids().client, Ids().server, false).tls);
  if (!tls) return core::Fail(tls.error());
  if (auto st = (*tls)->Handshake(core::Context::Background()); !st) return core::Fail(st.error());
  auto server = accepted.get();
  if (!server) return core::Fail(server.error());
  Pair p{*tls, *server, {}, {}};
  if (relay) p.keep.push_back(relay);
  return p;
}

using MakePair = std::function<core::Result<Pair>()>;

void Bulk(benchmark::State& state, MakePair make, size_t size) {
  auto pair = make();
  if (!pair) {
    state.SkipWithError(pair.error().Text().c_str());
    return;
  }
  std::vector<uint8_t> data(size, 0x42);
  // The reader drains one iteration's worth, then says so.
  core::Chan<bool> drained(1);
  std::thread reader([&] {
    std::vector<uint8_t> buf(size);
    while (net::ReadFull(*pair->b, buf)) drained.Send(true);
    drained.Close();
  });
  Stats before = pair->stats ? pair->stats() : Stats{};
  const double cpu_before = ProcessCPUms();
  for (auto _ : state) {
    if (!pair->a->Write(data) || !drained.Recv()) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  if (state.iterations() > 0) {
    state.counters["cpu_ms"] =
        (ProcessCPUms() - cpu_before) / static_cast<double>(state.iterations());
  }
  if (pair->stats) {
    // What loss detection saw, and what a loss-based congestion controller (Reno, Cubic) allows
    // at that loss rate and round trip: about 1.22 * (the stream bytes of a packet, here what
    // moved over the packets sent) / (rtt * sqrt(loss)) bytes a second. The connections run BBR,
    // which does not back off on every loss: the lossy row should stay well above this floor, and
    // never stall.
    Stats after = pair->stats();
    double sent = static_cast<double>(after.packets_sent - before.packets_sent);
    double lost = static_cast<double>(after.packets_lost - before.packets_lost);
    state.counters["sent"] = sent;
    state.counters["lost%"] = sent > 0 ? 100 * lost / sent : 0;
    double rtt = std::chrono::duration<double>(after.smoothed_rtt).count();
    if (lost > 0 && rtt > 0) {
      double per_packet =
          static_cast<double>(state.iterations()) * static_cast<double>(size) / sent;
      state.counters["expect/s"] =
          benchmark::Counter(1.22 * per_packet / (rtt * std::sqrt(lost / sent)),
                             benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
    }
  }
  (void)pair->a->Close();
  (void)pair->b->Close();
  reader.join();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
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
  Stats before = pair->stats ? pair->stats() : Stats{};
  for (auto _ : state) {
    if (!net::WriteAll(*pair->a, msg) || !net::ReadFull(*pair->a, back)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  if (pair->stats && state.iterations() > 0) {
    // Datagrams the asking side sent per round trip: one carries the question (and the
    // acknowledgement of the last answer); any more are acknowledgements or probes of their own.
    Stats after = pair->stats();
    state.counters["sent/rt"] = static_cast<double>(after.packets_sent - before.packets_sent) /
                                static_cast<double>(state.iterations());
  }
  (void)pair->a->Close();
  (void)pair->b->Close();
  echo.join();
}

// The first echo on a connection just set up: what the link does right after its handshake, apart
// from the steady round trips of the echo row.
void FirstEcho(benchmark::State& state, MakePair make) {
  std::vector<uint8_t> msg(kEcho, 0x17), back(kEcho);
  double slowest = 0;
  for (auto _ : state) {
    auto pair = make();
    if (!pair) {
      state.SkipWithError(pair.error().Text().c_str());
      break;
    }
    // The answering thread is running before the clock starts: on loaded cores a new thread's
    // first run can wait milliseconds, which is no part of the link.
    std::atomic<bool> up{false};
    std::thread echo([&] {
      std::vector<uint8_t> buf(kEcho);
      up = true;
      if (net::ReadFull(*pair->b, buf)) (void)net::WriteAll(*pair->b, buf);
    });
    while (!up) std::this_thread::yield();
    auto start = std::chrono::steady_clock::now();
    bool ok = net::WriteAll(*pair->a, msg) && net::ReadFull(*pair->a, back);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)pair->a->Close();
    (void)pair->b->Close();
    echo.join();
    if (!ok) {
      state.SkipWithError("echo failed");
      break;
    }
    state.SetIterationTime(took);
    slowest = std::max(slowest, took);
  }
  state.counters["max_us"] = slowest * 1e6;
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
    std::printf(
        "\nquic / tls_tcp (time per iteration, and for bulk the processor time of an iteration; "
        "> 1 means QUIC is slower)\n");
    for (const char* kind : {"quic", "quic_1452"}) {
      for (const char* test : {"bulk", "echo", "first", "lossy"}) {
        const Row& q = rows_[std::string(test) + "/" + kind];
        const Row& t = rows_[std::string(test) + "/tls_tcp"];
        if (q.ns <= 0 || t.ns <= 0) continue;
        std::printf("  %-5s %-9s %6.2f", test, kind, q.ns / t.ns);
        if (q.cpu_ms > 0 && t.cpu_ms > 0) std::printf("   cpu %6.2f", q.cpu_ms / t.cpu_ms);
        std::printf("\n");
      }
    }
  }

 private:
  struct Row {
    double ns = 0;
    double cpu_ms = 0;
    bool median = false;
  };
  // A row's time: its median when the run has repetitions, else its single run.
  void Keep(const Run& r) {
    bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
    if (r.error_occurred || (!median && r.run_type != Run::RT_Iteration)) return;
    Row& row = rows_[r.run_name.function_name];
    auto cpu = r.counters.find("cpu_ms");
    double cpu_ms = cpu == r.counters.end() ? 0 : static_cast<double>(cpu->second);
    if (median || !row.median) row = {r.GetAdjustedRealTime(), cpu_ms, median};
  }
  std::map<std::string, Row> rows_;
};

void Register() {
  struct Kind {
    const char* name;
    std::function<core::Result<Pair>(bool impaired)> make;
  };
  const Kind kinds[] = {
      {"quic", [](bool impaired) { return QUICPair(impaired, 0); }},
      {"quic_1452", [](bool impaired) { return QUICPair(impaired, 1452); }},
      {"tls_tcp", TLSOverTCPPair},
  };
  for (const Kind& kind : kinds) {
    std::string k = kind.name;
    auto plain = [make = kind.make] { return make(false); };
    auto impaired = [make = kind.make] { return make(true); };
    benchmark::RegisterBenchmark(("bulk/" + k).c_str(), Bulk, plain, kBulk)->UseRealTime();
    benchmark::RegisterBenchmark(("echo/" + k).c_str(), Echo, plain)->UseRealTime();
    benchmark::RegisterBenchmark(("first/" + k).c_str(), FirstEcho, plain)
        ->UseManualTime()
        ->Iterations(30);
    // Each iteration takes about a second here; a few of them are enough.
    benchmark::RegisterBenchmark(("lossy/" + k).c_str(), Bulk, impaired, kLossyBulk)
        ->UseRealTime()
        ->Iterations(4);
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
