// The account: sign-in, registration, password reset and the token renewal. The sign-in lives in
// memory only; nothing of it is written to disk. Passwords, codes and tokens never reach the log.

#include "workspace/account.h"
#include "workspace/control_client.h"
#include "workspace/login_history.h"
#include "workspace/page.h"
#include "workspace/rpc_error.h"
#include "workspace/workspace.h"

namespace movra::workspace {

namespace {

constexpr std::chrono::seconds kRegistrationCodeBudget{15};
constexpr std::chrono::seconds kAccountCallBudget{10};
constexpr std::chrono::seconds kRenewalBudget{3};
// An access token with less than this left is renewed.
constexpr int64_t kRenewBeforeMillis = 60000;

// The page languages the control server writes its mails in; any other tag is not sent.
void AddLanguage(CallMetadata& metadata, const std::string& language) {
  if (language == "en-US" || language == "ru-RU" || language == "zh-CN") {
    metadata.emplace_back("accept-language", language);
  }
}

// A mailed code: the e-mail, and the page's language as metadata.
template <class Req, class Call, class Method>
core::Status MailCode(const core::Context& ctx, std::chrono::milliseconds budget, Call call,
                      Method method, const std::string& email, const std::string& language) {
  AddLanguage(call.metadata, language);
  Req req;
  req.set_email(email);
  pb::Empty resp;
  return CallWithin(ctx, budget, call, method, req, &resp);
}

core::Status PasswordResetRPCError(const core::Status& st) {
  if (!st && ControlCode(st.error(), grpc::StatusCode::UNIMPLEMENTED)) {
    return core::Fail(std::string(kPasswordResetMailUnavailable));
  }
  return RpcError(st);
}

// The e-mail under which a sign-in is recorded in the login history: the account's own when the
// server names one, else what was typed (the history normalises both).
// The returned user's e-mail in its normal form, else the typed name's; "" when neither is one.
std::string HistoryEmail(const pb::LoginSession& login, const std::string& typed) {
  std::string email = LoginHistoryEmail(login.user().email());
  return email.empty() ? LoginHistoryEmail(typed) : email;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

core::Status WorkspaceService::SendRegistrationCode(const core::Context& ctx,
                                                    const std::string& email,
                                                    const std::string& language) {
  auto call = Management(false);
  if (!call) return core::Fail(call.error());
  return RpcError(MailCode<pb::RegistrationCodeRequest>(ctx, kRegistrationCodeBudget, *call,
                                                        &ControlClient::Stub::SendRegistrationCode,
                                                        email, language));
}

core::Status WorkspaceService::RegisterUser(const core::Context& ctx,
                                            const RegisterUserRequest& request) {
  auto call = Management(false);
  if (!call) return core::Fail(call.error());
  pb::RegisterUserRequest req;
  req.set_username(request.username);
  req.set_email(request.email);
  req.set_password(request.password);
  req.set_verification_code(request.verificationCode);
  pb::User resp;
  return RpcError(
      CallWithin(ctx, kAccountCallBudget, *call, &ControlClient::Stub::RegisterUser, req, &resp));
}

core::Status WorkspaceService::SendPasswordResetCode(const core::Context& ctx,
                                                     const std::string& email,
                                                     const std::string& language) {
  if (!controlTLS_) return core::Fail(std::string(kPasswordResetRequiresTLS));
  auto call = Management(false);
  if (!call) return core::Fail(call.error());
  return PasswordResetRPCError(MailCode<pb::PasswordResetCodeRequest>(
      ctx, kAccountCallBudget, *call, &ControlClient::Stub::SendPasswordResetCode, email,
      language));
}

core::Status WorkspaceService::ResetPassword(const core::Context& ctx,
                                             const ResetPasswordRequest& request) {
  if (!controlTLS_) return core::Fail(std::string(kPasswordResetRequiresTLS));
  std::lock_guard login(loginMu_);
  auto call = Management(false);
  if (!call) return core::Fail(call.error());
  pb::ResetPasswordRequest req;
  req.set_email(request.email);
  req.set_verification_code(request.verificationCode);
  req.set_new_password(request.newPassword);
  pb::Empty resp;
  if (auto st = CallWithin(ctx, kAccountCallBudget, *call, &ControlClient::Stub::ResetPassword, req,
                           &resp);
      !st) {
    return PasswordResetRPCError(st);
  }
  // The old password is no use any more; the e-mail stays in the history.
  if (auto forgot = ForgetLoginPasswordLocked(request.email); !forgot) {
    ReportLoginHistoryError(forgot.error());
  }
  return core::Ok();
}

core::Status WorkspaceService::Login(const core::Context& ctx, const LoginRequest& request) {
  std::lock_guard login(loginMu_);
  {
    MuLock lock(*this);
    if (login_) return core::Fail(std::string(kAlreadyLoggedIn));
  }
  if (request.replaceExisting && !controlTLS_) {
    return core::Fail(std::string(kLoginReplacementRequiresTLS));
  }
  auto call = Management(false);
  if (!call) return core::Fail(call.error());
  pb::LoginRequest req;
  req.set_username(request.username);
  req.set_password(request.password);
  req.set_replace_existing(request.replaceExisting);
  pb::LoginSession session;
  if (auto st =
          CallWithin(ctx, kAccountCallBudget, *call, &ControlClient::Stub::Login, req, &session);
      !st) {
    return RpcError(st);
  }
  if (auto recorded = RecordLoginHistoryLocked(HistoryEmail(session, request.username),
                                               request.password, request.rememberPassword);
      !recorded) {
    ReportLoginHistoryError(recorded.error());
  }
  AcceptLoginLocked(ctx, std::move(session));
  return core::Ok();
}

void WorkspaceService::AcceptLoginLocked(const core::Context&, pb::LoginSession login) {
  {
    MuLock lock(*this);
    login_ = std::move(login);
    loginError_.clear();
  }
  Notify(kEventUserStatus);
  (void)probeWake_.TrySend(std::monostate{});
}

void WorkspaceService::ClearLogin(const std::string& reason) {
  {
    MuLock lock(*this);
    login_.reset();
    loginError_ = reason;
  }
  Notify(kEventUserStatus);
}

void WorkspaceService::RefreshAccountLocked(const core::Context& conn) {
  std::optional<pb::LoginSession> login;
  {
    MuLock lock(*this);
    login = login_;
  }
  if (!login) return;
  const CallBudget budget(conn, kRenewalBudget);
  // An expiry of 0 counts as passed. The refresh token's own expiry is the server's to judge.
  if (login->access_expires_at() - NowMillis() < kRenewBeforeMillis) {
    (void)RenewAccountLocked(budget.ctx(), *login);
  }
}

core::Status WorkspaceService::RenewAccountLocked(const core::Context& ctx,
                                                  const pb::LoginSession& login) {
  auto call = Management(false);
  if (!call) return core::Fail(call.error());
  pb::RefreshTokenRequest req;
  req.set_refresh_token(login.refresh_token());
  pb::LoginSession renewed;
  auto st = call->rpc->Call(ctx, call->metadata, &ControlClient::Stub::RefreshToken, req, &renewed);
  if (!st) {
    const core::Error& err = st.error();
    const ControlStatus* s = err.As<ControlStatus>();
    if (s != nullptr && s->code == grpc::StatusCode::ALREADY_EXISTS &&
        s->message == kAccountAlreadyLoggedIn) {
      ClearLogin(std::string(kAccountAlreadyLoggedIn));
    } else if (s != nullptr && (s->code == grpc::StatusCode::UNAUTHENTICATED ||
                                s->code == grpc::StatusCode::PERMISSION_DENIED)) {
      // A server that answers the share state is up: then the refresh token itself was refused.
      pb::Empty empty;
      pb::Share share;
      if (call->rpc->Call(ctx, call->metadata, &ControlClient::Stub::GetShareState, empty,
                          &share)) {
        ClearLogin("");
      }
    }
    return RpcError(st);
  }
  if (renewed.refresh_token().empty() || renewed.access_token().empty()) {
    return core::Fail(std::string(kAuthenticationRequired));
  }
  MuLock lock(*this);
  login_ = std::move(renewed);
  loginError_.clear();
  return core::Ok();
}

}  // namespace movra::workspace
