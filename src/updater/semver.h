// Semantic versions as release texts carry them: "v" MAJOR "." MINOR "." PATCH, optionally
// "-" pre-release identifiers and "+" build metadata (ignored in comparisons). Numbers have no
// leading zeros; a version with a pre-release part orders before the same version without one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movra::updater {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

// The version of a text with its leading "v"; nullopt when the text is not a valid one.
std::optional<SemVer> ParseSemVer(std::string_view text);

// <0, 0 or >0 as a orders before, with or after b.
int CompareSemVer(const SemVer& a, const SemVer& b);

}  // namespace movra::updater
