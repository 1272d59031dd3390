/*
 * Defines the package's sentinel errors and the error for an unexpected HTTP status.
 */
#include "punch/errors.h"

#include <fmt/core.h>

namespace movra::punch {

// The local static is initialised once, even when threads race on the first call, so each accessor
// keeps returning the same object.
#define MOVRA_PUNCH_SENTINEL(name, text)                                              \
  const core::Error& name() {                                                         \
    static const core::Error& e = core::Lasting(core::Error::New(std::string(text))); \
    return e;                                                                         \
  }

MOVRA_PUNCH_SENTINEL(ErrInvalidAccess, kErrInvalidAccess)
MOVRA_PUNCH_SENTINEL(ErrInvalidRendezvousAddress, kErrInvalidRendezvousAddress)
MOVRA_PUNCH_SENTINEL(ErrInvalidRendezvousPort, kErrInvalidRendezvousPort)
MOVRA_PUNCH_SENTINEL(ErrNoUsableRendezvousAddress, kErrNoUsableRendezvousAddress)
MOVRA_PUNCH_SENTINEL(ErrInvalidRegistration, kErrInvalidRegistration)
MOVRA_PUNCH_SENTINEL(ErrInvalidCandidate, kErrInvalidCandidate)

#undef MOVRA_PUNCH_SENTINEL

core::Error HTTPStatus(int status) {
  // Carries the number beside the text, so callers can read 302 without parsing "HTTP 302".
  return core::Error::Make(HTTPStatusError{status}, fmt::format("HTTP {}", status));
}

}  // namespace movra::punch
