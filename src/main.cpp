// Movra's entry point.
#include <cstdio>
#include <cstring>

#include "resources/version.h"

int main(int argc, char** argv) {
  const std::string& version = movra::resources::DesktopVersion();
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("Movra %s\n", version.c_str());
    return 0;
  }
  std::printf("Movra %s\n", version.c_str());
  return 0;
}
