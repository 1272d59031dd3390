/*
 * Turns a numeric gRPC status code into its printed name by indexing a fixed table, with a
 * numbered form for codes that the table does not hold.
 */
#include "controlpb/status_codes.h"

#include <array>
#include <string_view>

namespace movra::controlpb {
namespace {

// Indexed by the numeric code (0 to 16).
constexpr std::array<std::string_view, 17> kStatusCodeNames = {
    "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated",
};

}  // namespace

std::string StatusCodeName(int code) {
  // Negative codes take the fallback too, so -1 prints as "Code(-1)".
  if (code >= 0 && static_cast<size_t>(code) < kStatusCodeNames.size()) {
    return std::string(kStatusCodeNames[static_cast<size_t>(code)]);
  }
  return "Code(" + std::to_string(code) + ")";
}

}  // namespace movra::controlpb
