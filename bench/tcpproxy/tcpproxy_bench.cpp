// Bulk TCP throughput: a member's connection through the terminator against a direct loopback
// TCP connection, side by side in one run. Both send 16 MiB per iteration to a sink that counts
// the bytes and answers one byte at the end, so an iteration ends when everything arrived.
// Compare bytes_per_second of the two; the terminator's needs root (namespaces, a TAP device).
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <thread>

#include "net/io.h"
#include "net/tcp.h"
#include "tcpproxy/tap_harness_for_test.h"

namespace {

using namespace movra;
constexpr size_t kBytes = 16 << 20;

// Reads kBytes, answers one byte; repeats until the connection ends.
void Sink(net::Conn& conn) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    size_t got = 0;
    while (got < kBytes) {
      auto n = conn.Read(std::span(buf.data(), std::min(buf.size(), kBytes - got)));
      if (!n) return;
      got += *n;
    }
    uint8_t done = 1;
    if (!net::WriteAll(conn, std::span(&done, 1))) return;
  }
}

// One iteration: kBytes out, one byte back.
bool Push(net::Conn& conn, std::vector<uint8_t>& chunk) {
  for (size_t sent = 0; sent < kBytes; sent += chunk.size())
    if (!net::WriteAll(conn, chunk)) return false;
  uint8_t done;
  return static_cast<bool>(net::ReadFull(conn, std::span(&done, 1)));
}

void Run(benchmark::State& state, net::Conn& conn) {
  std::vector<uint8_t> chunk(64 * 1024, 'b');
  for (auto _ : state) {
    if (!Push(conn, chunk)) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void BM_DirectLoopback(benchmark::State& state) {
  auto listener = net::ListenTCP("127.0.0.1:0");
  if (!listener) return state.SkipWithError("listen");
  std::thread server([l = *listener] {
    if (auto c = l->Accept()) Sink(**c);
  });
  auto conn =
      net::DialTCP(core::Context::Background(), fmt::format("127.0.0.1:{}", (*listener)->Port()));
  if (conn)
    Run(state, **conn);
  else
    state.SkipWithError("dial");
  if (conn) (void)(*conn)->Close();
  (void)(*listener)->Close();
  server.join();
}

void BM_ThroughTerminator(benchmark::State& state) {
  std::string why;
  bool rights = false;
  auto harness = tcpproxy::testing::TapHarness::Make("mvtb", &why, &rights);
  if (!harness) return state.SkipWithError(why.c_str());
  harness->Start();
  auto listener = harness->ListenHost(0);
  if (!listener) return state.SkipWithError("listen");
  std::thread server([l = *listener] {
    if (auto c = l->Accept()) Sink(**c);
  });
  // The client runs in the member namespace; the benchmark loop drives it from there.
  harness->RunInMember([&] {
    auto conn = tcpproxy::testing::TapHarness::DialHost((*listener)->Port());
    if (!conn) return state.SkipWithError("dial through the terminator");
    Run(state, **conn);
    (void)(*conn)->Close();
  });
  (void)(*listener)->Close();
  harness->Stop();
  server.join();
}

BENCHMARK(BM_DirectLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ThroughTerminator)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
