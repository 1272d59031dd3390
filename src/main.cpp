// Movra's entry point.
#include <cstdio>
#include <cstring>

#include "version.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("Movra %s\n", MOVRA_VERSION);
    return 0;
  }
  std::printf("Movra %s\n", MOVRA_VERSION);
  return 0;
}
