// Feeds arbitrary bytes to both decoders of the settings file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "endpoint/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)movra::endpoint::DecodeSettings(text, true);
  (void)movra::endpoint::DecodeSettings(text, false);
  return 0;
}
