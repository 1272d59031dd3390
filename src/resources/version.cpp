/*
 * Walks a JSON version record down to its product version and keeps the embedded record's value
 * for the whole run. An absent or null member gives an empty string, while a member of the wrong
 * type is an error. For the embedded record an error ends the process, but an empty version does
 * not.
 */
#include "resources/version.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "resources/embedded.h"

namespace movra::resources {

core::Result<std::string> ReadDesktopVersion(std::span<const uint8_t> record) {
  // The final false makes malformed input yield a discarded value instead of throwing.
  const auto doc = nlohmann::json::parse(record.begin(), record.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return core::Fail("version record is not a JSON object");
  }
  const nlohmann::json* node = &doc;
  for (const char* key : {"info", "0409"}) {
    auto it = node->find(key);
    if (it == node->end() || it->is_null()) return std::string();
    if (!it->is_object())
      return core::Fail(fmt::format("version record: {} is not an object", key));
    node = &*it;
  }
  auto it = node->find("ProductVersion");
  if (it == node->end() || it->is_null()) return std::string();
  if (!it->is_string()) return core::Fail("version record: ProductVersion is not a text");
  return it->get<std::string>();
}

const std::string& DesktopVersion() {
  // The lambda runs once, on the first call; later calls return the same string.
  static const std::string version = [] {
    auto v = ReadDesktopVersion(embedded::VersionJson());
    if (!v) {
      std::fprintf(stderr, "movra: embedded %s\n", v.error().Text().c_str());
      std::abort();
    }
    return *v;
  }();
  return version;
}

namespace {
// Read at start-up rather than on first use, so a broken record stops the program at once.
[[maybe_unused]] const std::string& kStartupVersion = DesktopVersion();
}  // namespace

}  // namespace movra::resources
