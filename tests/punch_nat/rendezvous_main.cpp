// The fake rendezvous, run inside the wan namespace by the NAT test and the benchmark.
//
//   punch_nat_rendezvous NETNS HOST CA_FILE [wrong-certificate]
//
// Serves HTTPS and UDP on one port of HOST, writes its CA certificate to CA_FILE, prints
// "serving port=N" once it serves, and runs until its standard input ends. With
// "wrong-certificate" every certificate it delivers has its last byte changed.
#include <cstdio>
#include <fstream>
#include <string>

#include "harness.h"
#include "rendezvous/rendezvous.h"

int main(int argc, char** argv) {
  using namespace movra;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s NETNS HOST CA_FILE [wrong-certificate]\n", argv[0]);
    return 2;
  }
  if (auto st = punchnat::JoinNetns(argv[1]); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 2;
  }
  const bool wrong = argc > 4 && std::string(argv[4]) == "wrong-certificate";
  auto fake = rendezvous::FakeRendezvous::Start({.host = argv[2]});
  if (!fake) {
    std::fprintf(stderr, "%s\n", fake.error().Text().c_str());
    return 1;
  }
  if (wrong) {
    (*fake)->SetStatusHook([](const rendezvous::Registration&, int, rendezvous::StatusAnswer& a) {
      if (!a.certificate.empty()) a.certificate.back() ^= 0x01;
    });
  }
  {
    std::ofstream out(argv[3]);
    out << (*fake)->CACertPEM();
  }
  std::printf("serving port=%d\n", (*fake)->Port());
  std::fflush(stdout);
  char buf[256];
  while (std::fgets(buf, sizeof(buf), stdin) != nullptr) {
  }
  (*fake)->Stop();
  return 0;
}
