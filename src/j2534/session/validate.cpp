/*
 * Compares a host's answer with its request, first by ID and Op and then by the sizes that matter
 * for the operation, and returns the first mismatch as a Terminal error, so the run ends without
 * reconnecting.
 */
#include "j2534/session/validate.h"

#include "j2534/session/transport.h"

namespace movra::session {

core::Status ValidateHostResponse(const j2534::Request& request, const j2534::Response& response) {
  if (response.ID != request.ID || response.Op != request.Op) {
    return core::Fail(Terminal(kErrMismatchedResponse));
  }
  switch (request.Op) {
    case j2534::kOpReadMsgs:
      // With 8 messages asked for, Count 3 with 3 messages passes, while Count 3 with 2 messages
      // or Count 9 fails.
      if (response.Count > request.Count || response.Count != response.Messages.size()) {
        return core::Fail(Terminal(kErrInvalidReadCount));
      }
      break;
    case j2534::kOpWriteMsgs:
      if (response.Count > request.Count) return core::Fail(Terminal(kErrInvalidWriteCount));
      break;
    case j2534::kOpIoctl:
      if (request.Ioctl == j2534::kIoctlGetConfig &&
          response.Configs.size() > request.Configs.size()) {
        return core::Fail(Terminal(kErrInvalidConfigCount));
      }
      break;
    default:
      break;
  }
  return core::Ok();
}

}  // namespace movra::session
