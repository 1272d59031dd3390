// The ELF header reader on arbitrary bytes: any input is parsed or refused, never more.
#include <cstdint>
#include <cstdlib>

#include "j2534/winbackend/elf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto info = movra::winbackend::ParseElfBytes(std::span<const uint8_t>(data, size));
  if (info && size < 52) std::abort();  // no ELF header fits in fewer bytes
  if (info) (void)info->IsSharedLibrary();
  return 0;
}
