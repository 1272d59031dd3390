// Test support for the J2534 host and session tests: where the simulator builds are, and vendor
// registrations of them in a test registry (either view, API 04.04 or 05.00).
//
// Link movra_passthru_sim_support. Thread-safe (the registry serialises the writes).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/registry.h"

namespace movra::passthru_sim {

// The simulator's files. A build that this machine cannot make (no -m32 toolchain) is an empty
// path: the caller skips.
struct SimFiles {
  std::filesystem::path x64;                              // the full library
  std::filesystem::path i386;                             // the same source built -m32
  std::filesystem::path without_set_programming_voltage;  // loads; the optional export is missing
  std::filesystem::path without_read_version;             // must be refused
  std::filesystem::path wrong_machine;  // the x86-64 library with e_machine 0xB7 (AArch64)
  std::filesystem::path executable;     // a PIE program exporting all 14 functions
  std::filesystem::path harness;        // the C harness (x86-64)
  std::filesystem::path harness_i386;   // the C harness built -m32
};
const SimFiles& Files();

// One device subkey of a vendor key.
struct SimDevice {
  std::string key;                  // the subkey's name
  std::optional<std::string> name;  // its Name value
  std::map<std::string, uint32_t> dwords;
  std::map<std::string, std::string> strings;
};

// One vendor key under SOFTWARE\PassThruSupport.<api>.
struct VendorEntry {
  platform::RegistryView view = platform::RegistryView::k64;
  std::string api = "04.04";
  std::string key = "PTSIM";
  std::optional<std::string> vendor = "PTSIM Vendor";
  std::optional<std::string> name;              // the key's Name value; none: not written
  std::optional<std::string> function_library;  // none: not written
  bool expandable = false;                      // FunctionLibrary as REG_EXPAND_SZ
  std::optional<uint32_t> dice;                 // DiCECompatible as a DWORD
  // The protocol values written (DWORD 1 each unless changed).
  std::map<std::string, uint32_t> protocols = {{"CAN", 1},      {"ISO15765", 1}, {"ISO9141", 1},
                                               {"ISO14230", 1}, {"J1850VPW", 1}, {"J1850PWM", 1}};
  std::map<std::string, uint32_t> dwords;      // further DWORD values
  std::map<std::string, std::string> strings;  // further string values
  std::vector<SimDevice> devices;
};

// "SOFTWARE\PassThruSupport.04.04" for "04.04".
std::string PassThruSupportPath(std::string_view api);

// Writes the entry afresh: a key of that name is first deleted with everything below it.
core::Status SeedVendor(const platform::Registry& registry, const VendorEntry& entry);
// Deletes a vendor key with everything below it; a missing key is fine.
core::Status RemoveVendor(const platform::Registry& registry, platform::RegistryView view,
                          std::string_view api, std::string_view key);

}  // namespace movra::passthru_sim
