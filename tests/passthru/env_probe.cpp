// A program that loads the PassThru library named by its one argument, as diagnostic software
// would, and makes two calls: an Open, then a traced Ioctl on the device it got (or none).
// Prints "secure=<AT_SECURE of this process> open=<Open's status>" on standard output. The tests
// run it as it is and as a set-group-ID copy, to see which of its environment the library heeds.
#include <dlfcn.h>
#include <sys/auxv.h>

#include <cstdio>

#include "j2534/passthru_api.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  auto open = reinterpret_cast<PTOPEN>(dlsym(library, "PassThruOpen"));
  auto ioctl = reinterpret_cast<PTIOCTL>(dlsym(library, "PassThruIoctl"));
  if (open == nullptr || ioctl == nullptr) return 4;
  uint32_t device = 0, vbatt = 0;
  const int32_t status = open(nullptr, &device);
  ioctl(device, READ_VBATT, nullptr, &vbatt);
  std::printf("secure=%lu open=%d\n", getauxval(AT_SECURE), static_cast<int>(status));
  return 0;
}
