// Google sign-in, the device's side: the checks and waits around the system browser.
//
// The control server runs the exchange with Google. The device opens the authorization address
// the server handed out in the system browser, receives Google's redirect on a one-shot loopback
// listener (google_callback.h) and hands the code back to the server. Pure helpers here; the
// road itself is WorkspaceService::GoogleLogin. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "net/tcp.h"
#include "workspace/account.h"
#include "workspace/google_callback.h"

namespace movra::workspace {

inline constexpr std::string_view kGoogleAuthRequiresTLS = "GoogleAuthRequiresTLS";
inline constexpr std::string_view kGoogleAuthInProgress = "GoogleAuthInProgress";
inline constexpr std::string_view kGoogleAuthFailed = "GoogleAuthFailed";
inline constexpr std::string_view kGoogleAuthCanceled = "GoogleAuthCanceled";
inline constexpr std::string_view kGoogleAuthExpired = "GoogleAuthExpired";
inline constexpr std::string_view kGoogleAuthUnavailable = "GoogleAuthUnavailable";

// Google's OAuth authorization endpoint, the only one a challenge may send the browser to.
inline constexpr std::string_view kGoogleAuthorizationHost = "accounts.google.com";
inline constexpr std::string_view kGoogleAuthorizationPath = "/o/oauth2/v2/auth";

// Opens an address in the system browser, handing it over as one argument (never through a
// shell). An error when no browser could be started.
using OpenURLFunc = std::function<core::Status(const std::string& url)>;

struct GoogleLoginTimings {
  std::chrono::milliseconds begin{10000};      // BeginGoogleLogin
  std::chrono::milliseconds callback{300000};  // the user in the browser
  std::chrono::milliseconds finish{15000};     // FinishGoogleLogin
  CallbackServerTimings server;
};

// True when url is an https address on exactly kGoogleAuthorizationHost (no port, no user
// information) with exactly kGoogleAuthorizationPath, no fragment, and a query whose first
// "state" is state (not empty) and whose first "redirect_uri" is redirect_uri.
bool ValidGoogleAuthorizationURL(std::string_view url, std::string_view state,
                                 std::string_view redirect_uri);

// googleLoginError: kGoogleAuthCanceled when ctx was cancelled, kGoogleAuthExpired when its
// deadline passed, kGoogleAuthUnavailable for a call the server does not implement, else the
// shared translation of control errors (RpcError).
core::Error GoogleLoginError(const core::Context& ctx, const core::Error& err);

// Serves the callback on listener, opens url with open and waits for the first of: a callback
// outcome (the code, or its refusal), the end of ctx (its GoogleLoginError), the server failing
// or the browser not opening (kGoogleAuthFailed). The server is closed on return.
core::Result<std::string> WaitForGoogleCallback(const core::Context& ctx,
                                                std::shared_ptr<net::TCPListener> listener,
                                                const std::string& state, const std::string& url,
                                                const OpenURLFunc& open,
                                                const CallbackServerTimings& timings);

}  // namespace movra::workspace
