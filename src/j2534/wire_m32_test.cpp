// The call record's case tables in the 32-bit build (the host's -m32 code). A small harness of
// its own: GoogleTest is not built for i386 here. "--probe" only proves the binary runs.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "j2534/wire_cases.h"

namespace cases = ::movra::j2534::cases;

namespace {

int failures = 0;
int checks = 0;

void Report(const std::string& name, const std::vector<std::string>& problems) {
  ++checks;
  for (const std::string& p : problems) {
    ++failures;
    std::fprintf(stderr, "FAIL %s: %s\n", name.c_str(), p.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--probe") == 0) return 0;
  Report("pointer size", sizeof(void*) == 4 ? std::vector<std::string>{}
                                            : std::vector<std::string>{"not a 32-bit build"});
  for (const auto& c : cases::RequestCases())
    Report("request " + c.name, cases::CheckRequestCase(c));
  for (const auto& c : cases::ResponseCases())
    Report("response " + c.name, cases::CheckResponseCase(c));
  for (const auto& c : cases::PayloadCases())
    Report("payload " + c.name, cases::CheckPayloadCase(c));
  for (const auto& c : cases::FrameCases()) Report("frame " + c.name, cases::CheckFrameCase(c));
  Report("layout and streams", cases::CheckLayoutAndStreams());
  Report("random round trips", cases::CheckRandomRoundTrips(20240501, 300));
  std::printf("j2534 record (32-bit): %d cases checked, %d problems\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
