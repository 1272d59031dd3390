// The account and remote-connection records the page sends and reads, their JSON forms, and the
// share-ID rules of the remote connections.
//
// JSON rules: keys as written here; a missing or null key leaves the field empty (false); a key of
// the wrong type makes the whole record invalid, so that a page fault never reaches the server as
// an empty password. Plain values and pure functions; any thread.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace movra::workspace {

inline constexpr std::string_view kAlreadyLoggedIn = "AlreadyLoggedIn";
inline constexpr std::string_view kAccountAlreadyLoggedIn = "AccountAlreadyLoggedIn";
inline constexpr std::string_view kLoginReplacementRequiresTLS = "LoginReplacementRequiresTLS";
inline constexpr std::string_view kPasswordResetRequiresTLS = "PasswordResetRequiresTLS";
inline constexpr std::string_view kPasswordResetMailUnavailable = "PasswordResetMailUnavailable";
inline constexpr std::string_view kInvalidShareID = "InvalidShareID";
inline constexpr std::string_view kSelfConnection = "SelfConnection";
inline constexpr std::string_view kRemoteConnectionRenameUnavailable =
    "RemoteConnectionRenameUnavailable";
// The answer to a page record that is not an object or has a key of the wrong type.
inline constexpr std::string_view kInvalidRequest = "InvalidRequest";

struct LoginRequest {
  std::string username;  // e-mail or user name as typed
  std::string password;
  bool rememberPassword = false;
  bool replaceExisting = false;  // end the account's sign-in on another device
};

struct RegisterUserRequest {
  std::string username;  // may be empty
  std::string email;
  std::string password;
  std::string verificationCode;
};

struct ResetPasswordRequest {
  std::string email;
  std::string verificationCode;
  std::string newPassword;
};

// One saved remote connection of the signed-in account; JSON {shareId, name (omitted when empty)}.
struct SavedRemoteConnection {
  std::string shareId;
  std::string name;

  bool operator==(const SavedRemoteConnection&) const = default;
};

// Errors: kInvalidRequest.
core::Result<LoginRequest> LoginRequestFromJson(const core::Json& value);
core::Result<RegisterUserRequest> RegisterUserRequestFromJson(const core::Json& value);
core::Result<ResetPasswordRequest> ResetPasswordRequestFromJson(const core::Json& value);
// Always an array, [] when empty.
core::Json ToJson(const std::vector<SavedRemoteConnection>& connections);

// The text with every Unicode White_Space code point removed, wherever it stands. The text is
// decoded as UTF-8 here: a byte that does not start a well-formed sequence (overlong, surrogate,
// truncated, stray continuation) is kept as it is and never taken for white space.
std::string RemoveWhiteSpace(std::string_view text);
// The text without Unicode White_Space at either end, decoded as for RemoveWhiteSpace.
std::string TrimWhiteSpace(std::string_view text);
// The text with every code point lower-cased by Unicode simple case mapping (one code point for
// one: no text grows a character); bytes that are not well-formed UTF-8 are kept as they are.
std::string LowerCase(std::string_view text);
// A deadline laid on a call's context, released when the scope ends on any path.
class CallBudget {
 public:
  CallBudget(const core::Context& parent, std::chrono::milliseconds budget)
      : CallBudget(core::WithTimeout(parent, budget)) {}
  ~CallBudget() { cancel_(); }
  CallBudget(const CallBudget&) = delete;
  CallBudget& operator=(const CallBudget&) = delete;
  const core::Context& ctx() const { return ctx_; }

 private:
  explicit CallBudget(std::pair<core::Context, core::CancelFunc> made)
      : ctx_(std::move(made.first)), cancel_(std::move(made.second)) {}
  core::Context ctx_;
  core::CancelFunc cancel_;
};

// One unary call of a Management client (WorkspaceService's ManagementCall) under a deadline of
// its own laid on ctx; the call's status, untranslated.
template <class Call, class Method, class Req, class Resp>
core::Status CallWithin(const core::Context& ctx, std::chrono::milliseconds budget,
                        const Call& call, Method method, const Req& req, Resp* resp) {
  const CallBudget deadline(ctx, budget);
  return call.rpc->Call(deadline.ctx(), call.metadata, method, req, resp);
}

// True when err is a failed control call (StatusError) that ended with this status code.
bool ControlCode(const core::Error& err, grpc::StatusCode code);

// Exactly nine ASCII digits.
bool ValidShareID(std::string_view id);

}  // namespace movra::workspace
