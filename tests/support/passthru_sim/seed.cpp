/*
 * Registers simulator builds as J2534 vendors in a test registry and hands out the build paths
 * fixed at compile time. SeedVendor first clears the old key through RemoveVendor, then creates it
 * again and writes its values and device subkeys, mostly through WriteValues. The first failing
 * registry call ends the work and its status goes back to the caller; nothing is rolled back, so a
 * failed seeding can leave a partly written key.
 */
#include "tests/support/passthru_sim/seed.h"

namespace movra::passthru_sim {
namespace {

using platform::RegistryKey;

// DWORDs go before strings, so a name present in both maps is written last as a string.
core::Status WriteValues(const RegistryKey& key, const std::map<std::string, uint32_t>& dwords,
                         const std::map<std::string, std::string>& strings) {
  for (const auto& [name, value] : dwords)
    if (auto st = key.SetDword(name, value); !st) return st;
  for (const auto& [name, value] : strings)
    if (auto st = key.SetString(name, value); !st) return st;
  return core::Ok();
}

}  // namespace

const SimFiles& Files() {
  // The initialisers are positional and must follow the field order of SimFiles; every field is a
  // path, so a swapped pair would still compile.
  static const SimFiles kFiles{
      PTSIM_FILE_X64,           PTSIM_FILE_I386,
      PTSIM_FILE_NO_VOLTAGE,    PTSIM_FILE_NO_READ_VERSION,
      PTSIM_FILE_WRONG_MACHINE, PTSIM_FILE_EXECUTABLE,
      PTSIM_FILE_HARNESS,       PTSIM_FILE_HARNESS_I386,
  };
  return kFiles;
}

std::string PassThruSupportPath(std::string_view api) {
  return "SOFTWARE\\PassThruSupport." + std::string(api);
}

core::Status RemoveVendor(const platform::Registry& registry, platform::RegistryView view,
                          std::string_view api, std::string_view key) {
  auto st = registry.DeleteTree(view, PassThruSupportPath(api) + "\\" + std::string(key));
  // Not found counts as success, which lets SeedVendor call this for a key that was never written.
  if (!st && !st.error().Is(platform::ErrNotFound())) return st;
  return core::Ok();
}

core::Status SeedVendor(const platform::Registry& registry, const VendorEntry& entry) {
  if (auto st = RemoveVendor(registry, entry.view, entry.api, entry.key); !st) return st;
  auto created = registry.CreateKey(entry.view, PassThruSupportPath(entry.api) + "\\" + entry.key,
                                    platform::kKeyAllAccess);
  if (!created) return core::Fail(created.error());
  const RegistryKey& key = created->key;
  if (entry.vendor)
    if (auto st = key.SetString("Vendor", *entry.vendor); !st) return st;
  if (entry.name)
    if (auto st = key.SetString("Name", *entry.name); !st) return st;
  if (entry.function_library) {
    auto st = entry.expandable ? key.SetExpandString("FunctionLibrary", *entry.function_library)
                               : key.SetString("FunctionLibrary", *entry.function_library);
    if (!st) return st;
  }
  if (auto st = WriteValues(key, entry.protocols, {}); !st) return st;
  if (entry.dice)
    if (auto st = key.SetDword("DiCECompatible", *entry.dice); !st) return st;
  // Written after the protocols and DiCECompatible, so dwords can override them: protocols CAN=1
  // with dwords CAN=0 ends as 0.
  if (auto st = WriteValues(key, entry.dwords, entry.strings); !st) return st;
  for (const auto& device : entry.devices) {
    auto sub = key.CreateSubkey(device.key, platform::kKeyAllAccess);
    if (!sub) return core::Fail(sub.error());
    if (device.name)
      if (auto st = sub->key.SetString("Name", *device.name); !st) return st;
    if (auto st = WriteValues(sub->key, device.dwords, device.strings); !st) return st;
  }
  return core::Ok();
}

}  // namespace movra::passthru_sim
