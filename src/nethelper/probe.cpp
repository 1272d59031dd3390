// The test's stand-in for the program: starts the network helper at argv[1] as the program does
// and prints "started" or the error, then for each further argument sends it as a request and
// prints the reply and whether a descriptor came with it ("+fd"). Also prints its own CapEff.
#include <cstdio>
#include <fstream>
#include <string>

#include "netadapter/helper_client.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("CapEff:")) std::printf("%s\n", line.c_str());
  movra::netadapter::HelperOptions options;
  options.executable = argv[1];
  auto helper = movra::netadapter::NetHelper::Start(options);
  if (!helper) {
    std::printf("error: %s\n", helper.error().Text().c_str());
    return 1;
  }
  std::printf("started\n");
  for (int i = 2; i < argc; ++i) {
    auto answer = (*helper)->Exchange(argv[i]);
    if (!answer) {
      std::printf("failed: %s\n", answer.error().Text().c_str());
      continue;
    }
    std::printf("%s%s\n", movra::netadapter::FormatHelperReply(answer->first).c_str(),
                answer->second ? " +fd" : "");
  }
  return 0;
}
