// Fuzzes the registry profile decoder: any input decodes or fails cleanly; a decoded profile
// validates without crashing, and its JSON form is a fixed point (encode, decode, encode gives
// the same bytes and the same profile). A valid profile is within the size limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/registry_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using movra::j2534::RegistryProfile;
  auto profile = RegistryProfile::DecodeJson({reinterpret_cast<const char*>(data), size});
  if (!profile) return 0;
  const bool valid = profile->Validate().has_value();
  (void)profile->IsDiCE();
  const std::string encoded = profile->EncodeJson();
  if (valid && encoded.size() > movra::j2534::kMaxRegistryProfileBytes) std::abort();
  auto again = RegistryProfile::DecodeJson(encoded);
  if (!again || !(*again == *profile) || again->EncodeJson() != encoded) std::abort();
  if (again->Validate().has_value() != valid) std::abort();
  return 0;
}
