// Stream throughput, each figure beside its baseline in the same run:
//  - the in-memory pipe (unbuffered and buffered) against a Unix socketpair (raw system calls,
//    and wrapped as a Conn), for relay-sized frames and large writes;
//  - TLS over loopback TCP against plain TCP;
//  - TLS over the in-memory pipe against the pipe itself.
// One writer thread pushes kBytesPerIteration in writes of range(0) bytes; the benchmark thread
// reads it into a 64 KiB buffer.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "bench/net/ratio_reporter.h"
#include "core/context.h"
#include "net/pipe.h"
#include "net/socket_conn.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "testca/testca.h"

namespace movra::net {
namespace {

// Counts as 16,777,216 bytes per iteration in the reported rate, whatever the write size; Pump
// rounds the bytes it really moves up to whole writes.
constexpr size_t kBytesPerIteration = 16 << 20;

// One connected stream: Pump writes into a and reads from b, and OverTLS makes a the client and b
// the server.
struct Pair {
  ConnPtr a, b;
};

// Moves kBytesPerIteration from a to b per iteration.
void Pump(benchmark::State& state, const Pair& p) {
  const size_t write_size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> out(write_size, 0x5a), in(64 * 1024);
  for (auto _ : state) {
    // Writing needs its own thread: an unbuffered pipe or a full socket buffer holds the writer
    // until the other end reads, so one thread doing both would hang.
    std::thread writer([&] {
      for (size_t sent = 0; sent < kBytesPerIteration; sent += write_size) {
        // Aborts rather than returns, since the reading loop would otherwise go on waiting for
        // bytes that never come.
        if (!p.a->Write(out)) std::abort();
      }
    });
    // The writer sends whole writes only, so the target is rounded up to match. At 1514 bytes that
    // is 11,082 writes or 16,778,148 bytes, 932 more than nominal; at 65536 it is exactly 256
    // writes. Stopping at the nominal size would leave bytes in the stream for the next iteration.
    size_t want = (kBytesPerIteration + write_size - 1) / write_size * write_size;
    for (size_t got = 0; got < want;) {
      auto n = p.b->Read(in);
      if (!n) std::abort();
      got += *n;
    }
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerIteration));
}

Pair SocketPairConns() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {*AdoptStreamSocket(fds[0], "unix"), *AdoptStreamSocket(fds[1], "unix")};
}

Pair TCPConns() {
  // Port 0 lets the kernel pick a free port, which the dial below reads back from the listener.
  auto l = TCPListener::Listen("127.0.0.1:0");
  // The lambda holds its own copy of the listener pointer while Accept waits on another thread.
  auto accepted = std::async(std::launch::async, [l = *l] { return l->Accept(); });
  auto a = DialTCP(core::Context::Background(), (*l)->Address().address);
  auto b = accepted.get();
  if (!a || !b) std::abort();
  return {*a, *b};
}

struct Certs {
  TLSConfig client, server;
};
const Certs& TestCerts() {
  // Built once, on first use, and never freed, so the certificate work is shared by the TLS
  // benchmarks.
  static const Certs* certs = [] {
    auto ca = testca::CA::Create();
    testca::LeafOptions o;
    o.dns_names = {"bench.test"};
    auto leaf = ca->Issue(o);
    auto* c = new Certs;
    c->client.use_system_roots = false;
    c->client.root_pems = {ca->CertPEM()};
    // The client trusts this CA alone and checks the name, so server_name has to equal the leaf's
    // DNS name.
    c->client.server_name = "bench.test";
    c->server.certificates = {*TLSCertificate::FromPEM(leaf->chain_pem, leaf->key_pem)};
    return c;
  }();
  return *certs;
}

Pair OverTLS(Pair inner) {
  auto c = TLSConn::Client(inner.a, TestCerts().client);
  auto s = TLSConn::Server(inner.b, TestCerts().server);
  // Each side of a handshake waits for the other's messages, so the server runs on a second thread
  // while the client runs here.
  auto hs = std::async(std::launch::async,
                       [s = *s] { return s->Handshake(core::Context::Background()); });
  if (!(*c)->Handshake(core::Context::Background()) || !hs.get()) std::abort();
  return {*c, *s};
}

Pair FromPipe(std::pair<ConnPtr, ConnPtr> p) { return {p.first, p.second}; }

// The connections are built before Pump enters its timed loop, so setup and handshakes stay out of
// the figures.
void BM_Pipe(benchmark::State& s) { Pump(s, FromPipe(Pipe())); }
void BM_BufferedPipe(benchmark::State& s) { Pump(s, FromPipe(BufferedPipe(256 * 1024))); }
void BM_SocketPairConn(benchmark::State& s) { Pump(s, SocketPairConns()); }
void BM_TCP(benchmark::State& s) { Pump(s, TCPConns()); }
void BM_TLSOverTCP(benchmark::State& s) { Pump(s, OverTLS(TCPConns())); }
void BM_TLSOverPipe(benchmark::State& s) { Pump(s, OverTLS(FromPipe(Pipe()))); }
void BM_TLSOverBufferedPipe(benchmark::State& s) {
  Pump(s, OverTLS(FromPipe(BufferedPipe(256 * 1024))));
}

// The baseline: a raw socketpair with plain read/write, no Conn around it.
void BM_SocketPairRaw(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  const size_t write_size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> out(write_size, 0x5a), in(64 * 1024);
  for (auto _ : state) {
    std::thread writer([&] {
      for (size_t sent = 0; sent < kBytesPerIteration; sent += write_size) {
        // A stream socket may take only part of a write, so the rest is sent from off onwards.
        for (size_t off = 0; off < write_size;) {
          ssize_t n = write(fds[0], out.data() + off, write_size - off);
          if (n <= 0) std::abort();
          off += static_cast<size_t>(n);
        }
      }
    });
    size_t want = (kBytesPerIteration + write_size - 1) / write_size * write_size;
    for (size_t got = 0; got < want;) {
      ssize_t n = read(fds[1], in.data(), in.size());
      if (n <= 0) std::abort();
      got += static_cast<size_t>(n);
    }
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerIteration));
  // No Conn owns these descriptors, so they are closed here, once the last writer has joined.
  close(fds[0]);
  close(fds[1]);
}

// 1514: an Ethernet frame as the relay carries it; 65536: bulk writes.
#define MOVRA_SIZES ->Arg(1514)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond)
// Wall time is the measure because the work is split over two threads, and the benchmark thread's
// CPU time would miss the writer's share.
BENCHMARK(BM_Pipe) MOVRA_SIZES;
BENCHMARK(BM_BufferedPipe) MOVRA_SIZES;
BENCHMARK(BM_SocketPairRaw) MOVRA_SIZES;
BENCHMARK(BM_SocketPairConn) MOVRA_SIZES;
BENCHMARK(BM_TCP) MOVRA_SIZES;
BENCHMARK(BM_TLSOverTCP) MOVRA_SIZES;
BENCHMARK(BM_TLSOverPipe) MOVRA_SIZES;
BENCHMARK(BM_TLSOverBufferedPipe) MOVRA_SIZES;

}  // namespace
}  // namespace movra::net

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char* size : {"1514", "65536"}) {
    // Rebuilds the name the library gives a run, such as "BM_Pipe/1514/real_time"; the sizes here
    // must therefore match those in MOVRA_SIZES, and the suffix comes from UseRealTime.
    auto name = [&](const char* bm) { return std::string(bm) + "/" + size + "/real_time"; };
    pairs.push_back({name("BM_Pipe"), name("BM_SocketPairRaw")});
    pairs.push_back({name("BM_BufferedPipe"), name("BM_SocketPairRaw")});
    pairs.push_back({name("BM_SocketPairConn"), name("BM_SocketPairRaw")});
    // For TLS the baseline is the same transport without it, so the ratio shows the cost of TLS
    // alone.
    pairs.push_back({name("BM_TLSOverTCP"), name("BM_TCP")});
    pairs.push_back({name("BM_TLSOverPipe"), name("BM_Pipe")});
    pairs.push_back({name("BM_TLSOverBufferedPipe"), name("BM_BufferedPipe")});
  }
  movra::bench::RatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
