// Names of gRPC status codes, as the control plane's code words print them.
//
// "ControlRequestFailed (%s)" carries the name of the failed call's status code:
// "PermissionDenied", "NotFound", ... A code outside the known range prints as "Code(17)".
// Stateless; any thread.
#pragma once

#include <grpcpp/support/status.h>

#include <string>

namespace movra::controlpb {

std::string StatusCodeName(int code);
inline std::string StatusCodeName(grpc::StatusCode code) {
  return StatusCodeName(static_cast<int>(code));
}

}  // namespace movra::controlpb
