// The errors of the hole punch. Fixed failures are sentinels (matched with Is); failures of a
// step wrap their cause ("register UDP rendezvous: HTTP 500"), which stays matchable.
#pragma once

#include <string_view>

#include "core/error.h"

namespace movra::punch {

inline constexpr std::string_view kErrInvalidAccess = "invalid UDP rendezvous access";
inline constexpr std::string_view kErrInvalidRendezvousAddress = "invalid HTTPS rendezvous address";
inline constexpr std::string_view kErrInvalidRendezvousPort = "invalid UDP rendezvous port";
inline constexpr std::string_view kErrNoUsableRendezvousAddress =
    "UDP rendezvous has no usable address";
inline constexpr std::string_view kErrInvalidRegistration = "invalid UDP rendezvous registration";
inline constexpr std::string_view kErrInvalidCandidate = "invalid UDP peer candidate";

// Contexts of wrapped failures.
inline constexpr std::string_view kCtxResolve = "resolve UDP rendezvous";
inline constexpr std::string_view kCtxRegister = "register UDP rendezvous";
inline constexpr std::string_view kCtxRegisterSocket = "register UDP socket";
inline constexpr std::string_view kCtxCheck = "check UDP rendezvous";

const core::Error& ErrInvalidAccess();
const core::Error& ErrInvalidRendezvousAddress();
const core::Error& ErrInvalidRendezvousPort();
const core::Error& ErrNoUsableRendezvousAddress();
const core::Error& ErrInvalidRegistration();
const core::Error& ErrInvalidCandidate();

// The payload (As<HTTPStatusError>()) of "HTTP %d": the rendezvous answered another status than
// 200 (a redirect included: redirects are never followed).
struct HTTPStatusError {
  int status = 0;
};
core::Error HTTPStatus(int status);

}  // namespace movra::punch
