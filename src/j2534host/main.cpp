// The 32-bit J2534 host program: every argument goes to the host runtime (there is no mode word).
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "j2534/hostruntime/host.h"
#include "j2534host/system.h"

int main(int argc, char** argv) {
  // A write to a pipe whose reader is gone (the bridge, or whoever reads standard error) must fail
  // with EPIPE and be reported, not end the host before it can say why.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto outcome = movra::hostruntime::Run(args, movra::j2534host::StandardHostSystem());
  if (!outcome) {
    std::fprintf(stderr, "%s\n", outcome.error().c_str());
    return 1;
  }
  return 0;
}
