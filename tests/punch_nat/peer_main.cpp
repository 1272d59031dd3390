// One side of a direct link, run inside a lan namespace by the NAT test and the benchmark.
//
//   punch_nat_peer NETNS ROLE PUNCH_ADDRESS CA_FILE ATTEMPT MODE [BULK_BYTES [IDLE_MS]]
//
// It connects through the rendezvous and prints one line per step on standard output:
//   connected setup_ms=N             the link is up
//   failed setup_ms=N fds=K error=T  the attempt failed; K: sockets left open beyond those
//                                    before the attempt
//   bulk bytes=N / echo rtt_us=N / quality valid=V rtt_us=N loss=L / ended after_ms=N error=T
// MODE: "transfer" (b sends BULK_BYTES, a acknowledges; echo round trips; an idle pause of IDLE_MS;
// one more echo; quality; close), "hold" (waits for a line "go" on standard input, then reads
// until the link ends), "fail" (the attempt is expected to fail), "setup" (connect, report, close).
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "harness.h"
#include "net/io.h"
#include "punch/quic.h"

namespace {

using namespace movra;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Open sockets (the punch socket, connections to the rendezvous); process-wide helpers that
// start on first use (timer and executor wake-ups) are not counted.
int OpenSockets() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[128] = {};
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      ssize_t len = ::readlink(path.c_str(), target, sizeof(target) - 1);
      if (len > 0 && std::string_view(target, static_cast<size_t>(len)).starts_with("socket:")) ++n;
    }
    ::closedir(d);
  }
  return n;
}

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n') c = '|';
  return text;
}

long Ms(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void SayQuality(const punch::DirectConn& conn) {
  punch::Quality q = conn.DirectQuality();
  Say(fmt::format("quality valid={} rtt_us={} loss={:.4f}", q.valid ? 1 : 0,
                  std::chrono::duration_cast<std::chrono::microseconds>(q.rtt).count(), q.loss));
}

int Transfer(punch::DirectConn& conn, bool opener, uint64_t bulk, int idle_ms) {
  std::vector<uint8_t> buf(64 << 10);
  if (opener) {
    uint64_t sent = 0;
    while (sent < bulk) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bulk - sent));
      for (size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(sent + i);
      if (auto st = movra::net::WriteAll(conn, {buf.data(), n}); !st) {
        Say("error bulk write " + OneLine(st.error().Text()));
        return 1;
      }
      sent += n;
    }
    uint8_t ack[8];
    if (auto st = movra::net::ReadFull(conn, ack); !st) {
      Say("error ack " + OneLine(st.error().Text()));
      return 1;
    }
  } else {
    uint64_t got = 0;
    bool intact = true;
    while (got < bulk) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bulk - got));
      if (auto st = movra::net::ReadFull(conn, {buf.data(), n}); !st) {
        Say("error bulk read " + OneLine(st.error().Text()));
        return 1;
      }
      for (size_t i = 0; i < n; ++i) intact = intact && buf[i] == static_cast<uint8_t>(got + i);
      got += n;
    }
    Say(fmt::format("bulk bytes={} intact={}", got, intact ? 1 : 0));
    uint8_t ack[8] = {};
    if (auto st = movra::net::WriteAll(conn, ack); !st) return 1;
  }

  // Echo: the opener sends, the other side answers, until the opener ends its half.
  if (opener) {
    auto echo = [&](int rounds) -> bool {
      std::array<uint8_t, 64> msg{}, back{};
      const auto start = Clock::now();
      for (int i = 0; i < rounds; ++i) {
        msg.fill(static_cast<uint8_t>(i));
        if (!movra::net::WriteAll(conn, msg) || !movra::net::ReadFull(conn, back) || back != msg)
          return false;
      }
      Say(fmt::format(
          "echo rtt_us={}",
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count() /
              rounds));
      return true;
    };
    if (!echo(100)) {
      Say("error echo");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
    if (!echo(10)) {
      Say("error echo after idle");
      return 1;
    }
    SayQuality(conn);
    (void)conn.CloseWrite();
    std::array<uint8_t, 64> rest{};
    conn.SetReadDeadline(Clock::now() + 5s);
    (void)movra::net::ReadFull(conn, rest);  // EOF (or the close) from the other side
  } else {
    std::array<uint8_t, 64> msg{};
    for (;;) {
      auto st = movra::net::ReadFull(conn, msg);
      if (!st) {
        if (!st.error().Is(core::ErrEOF())) Say("error echo read " + OneLine(st.error().Text()));
        break;
      }
      if (!movra::net::WriteAll(conn, msg)) break;
    }
    SayQuality(conn);
    (void)conn.CloseWrite();
    std::this_thread::sleep_for(200ms);  // let the FIN go out before the connection closes
  }
  auto closed = conn.Close();
  Say(closed ? "closed" : "closed error=" + OneLine(closed.error().Text()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: %s NETNS ROLE PUNCH_ADDRESS CA_FILE ATTEMPT MODE [BULK [IDLE_MS]]\n",
                 argv[0]);
    return 2;
  }
  if (auto st = punchnat::JoinNetns(argv[1]); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 2;
  }
  const std::string role = argv[2], punch_address = argv[3], ca_file = argv[4], attempt = argv[5],
                    mode = argv[6];
  const uint64_t bulk = argc > 7 ? std::stoull(argv[7]) : 4 << 20;
  const int idle_ms = argc > 8 ? std::stoi(argv[8]) : 10000;

  std::ifstream ca_in(ca_file);
  std::stringstream ca;
  ca << ca_in.rdbuf();
  auto tls = std::make_shared<net::TLSConfig>();
  tls->use_system_roots = false;
  tls->root_pems = {ca.str()};

  sessiondir::Access access;
  access.SessionID = "session-nat-0123456789";
  access.SessionType = "ethernet";
  access.PunchKey = "punch-key-" + role;
  access.Relay.Address = "relay.test:9443";
  access.Relay.PunchAddress = punch_address;

  const int fds_before = OpenSockets();
  const auto start = Clock::now();
  auto conn = punch::Connect(core::Context::Background(), tls, role, attempt, access);
  const long setup_ms = Ms(Clock::now() - start);
  if (!conn) {
    Say(fmt::format("failed setup_ms={} fds={} error={}", setup_ms, OpenSockets() - fds_before,
                    OneLine(conn.error().Text())));
    return mode == "fail" ? 0 : 1;
  }
  Say(fmt::format("connected setup_ms={}", setup_ms));
  if (mode == "fail") return 1;
  if (mode == "setup") {
    // Let the peer's markers land before closing.
    std::this_thread::sleep_for(300ms);
    (void)(*conn)->Close();
    return 0;
  }
  if (mode == "hold") {
    char line[16];
    if (std::fgets(line, sizeof(line), stdin) == nullptr) return 1;
    const auto since = Clock::now();
    std::vector<uint8_t> buf(1024);
    core::Error why = core::ErrEOF();
    for (;;) {
      auto got = (*conn)->Read(buf);
      if (!got) {
        why = got.error();
        break;
      }
    }
    Say(fmt::format("ended after_ms={} error={}", Ms(Clock::now() - since), OneLine(why.Text())));
    (void)(*conn)->Close();
    return 0;
  }
  return Transfer(**conn, role == "b", bulk, idle_ms);
}
