// Google sign-in: the browser round trip and the exchange of its code at the control server.
#include "workspace/google_login.h"

#include "core/secure_zero.h"
#include "core/select.h"
#include "http/url.h"
#include "workspace/control_client.h"
#include "workspace/page.h"
#include "workspace/rpc_error.h"
#include "workspace/workspace.h"

namespace movra::workspace {

namespace {

// Takes the user through the system browser and trades the resulting code for a login at the
// control server. Signing in, replacing and linking share GoogleLogin and differ only in request
// flags: it obtains a challenge, checks its address, waits on a loopback listener and hands the
// code over. One lock spans the whole attempt and loginMu_ is taken only after the browser wait,
// while mu_ is held for short looks at shared state and never across a wait or control call. Many
// failures are reduced to fixed words, with the context's end taking precedence over a call's
// error.
core::Error Word(std::string_view word) { return core::Error::New(std::string(word)); }

}  // namespace

bool ValidGoogleAuthorizationURL(std::string_view text, std::string_view state,
                                 std::string_view redirect_uri) {
  auto url = http::ParseURL(text);
  if (!url) return false;
  // The host is compared as a whole, so "accounts.google.com:443" is refused although it names the
  // default port.
  if (url->scheme != "https" || url->host != kGoogleAuthorizationHost || url->has_user_info ||
      url->path != kGoogleAuthorizationPath || url->has_fragment || state.empty()) {
    return false;
  }
  auto query = ParseCallbackQuery(url->query);
  if (!query) return false;
  // These point into query, which outlives them.
  const std::string* first_state = nullptr;
  const std::string* first_redirect = nullptr;
  // The first of repeated keys decides: with "state=a&state=b" an expected "a" passes and an
  // expected "b" does not.
  for (const auto& [k, v] : *query) {
    if (k == "state" && first_state == nullptr) first_state = &v;
    if (k == "redirect_uri" && first_redirect == nullptr) first_redirect = &v;
  }
  return first_state && *first_state == state && first_redirect && *first_redirect == redirect_uri;
}

core::Error GoogleLoginError(const core::Context& ctx, const core::Error& err) {
  // Asked first, because once the context has ended the call's own error is merely a consequence
  // of that.
  if (auto done = ctx.Err()) {
    return Word(done->Is(core::ErrDeadlineExceeded()) ? kGoogleAuthExpired : kGoogleAuthCanceled);
  }
  if (const auto* status = err.As<ControlStatus>();
      status && status->code == grpc::StatusCode::UNIMPLEMENTED) {
    return Word(kGoogleAuthUnavailable);
  }
  return RpcError(err);
}

core::Result<std::string> WaitForGoogleCallback(const core::Context& ctx,
                                                std::shared_ptr<net::TCPListener> listener,
                                                const std::string& state, const std::string& url,
                                                const OpenURLFunc& open,
                                                const CallbackServerTimings& timings) {
  // As a local object the server is torn down on every way out, including a browser that fails to
  // open.
  GoogleCallbackServer server(std::move(listener), state, timings);
  // An attempt that is already over must not open a browser.
  if (auto err = ctx.Err()) return core::Fail(GoogleLoginError(ctx, *err));
  // Started before the browser opens, so that even an immediate redirect finds someone answering.
  server.Start();
  if (!open || !open(url)) return core::Fail(Word(kGoogleAuthFailed));
  // Exactly one of the three arms below runs and fills this, which makes the dereference after Run
  // valid.
  std::optional<core::Result<std::string>> outcome;
  core::Select()
      .Recv(server.Ended(), [&] { outcome = core::Fail(Word(kGoogleAuthFailed)); })
      .Done(ctx, [&] { outcome = core::Fail(GoogleLoginError(ctx, *ctx.Err())); })
      .Recv(server.Results(),
            [&](std::optional<core::Result<std::string>> r) {
              // An empty receive carries no outcome and counts as a failure.
              outcome = r ? std::move(*r) : core::Fail(Word(kGoogleAuthFailed));
            })
      .Run();
  return std::move(*outcome);
}

void WorkspaceService::SetOpenURL(OpenURLFunc open) {
  // GoogleLogin copies the function under the same lock, so a change affects later attempts, not
  // one already past that point. An opener given in the options takes precedence.
  MuLock lock(*this);
  openURL_ = std::move(open);
}

core::Status WorkspaceService::LoginWithGoogle(const core::Context& ctx) {
  return GoogleLogin(ctx, pb::GoogleLoginStartRequest());
}

core::Status WorkspaceService::ReplaceGoogleLogin(const core::Context& ctx) {
  pb::GoogleLoginStartRequest request;
  // On the device the flag only picks the word for missing TLS; replacing is up to the server, and
  // an existing local login is still refused.
  request.set_replace_existing(true);
  return GoogleLogin(ctx, std::move(request));
}

core::Status WorkspaceService::LinkGoogleAccount(const core::Context& ctx) {
  pb::GoogleLoginStartRequest request;
  request.set_link_account(true);
  return GoogleLogin(ctx, std::move(request));
}

core::Status WorkspaceService::GoogleLogin(const core::Context& page_ctx,
                                           pb::GoogleLoginStartRequest request) {
  const bool linking = request.link_account();
  // 1. Codes and tokens cross the control connection.
  if (!controlTLS_) {
    return core::Fail(
        Word(request.replace_existing() ? kLoginReplacementRequiresTLS : kGoogleAuthRequiresTLS));
  }
  // 2. One attempt at a time; a second one never waits for the first.
  std::unique_lock attempt(googleLoginMu_, std::try_to_lock);
  if (!attempt.owns_lock()) return core::Fail(Word(kGoogleAuthInProgress));
  // 3. Without the shell there is no browser to send the user to.
  OpenURLFunc open = options_.open_url;
  if (!open) {
    // Copied under the lock but called without it, so the opener may itself use the service.
    MuLock lock(*this);
    open = openURL_;
  }
  if (!open) return core::Fail(Word(kGoogleAuthFailed));
  // 4. The attempt ends with the page's call or with the service.
  auto [ctx, cancel] = core::WithCancel(page_ctx);
  // The caller's context may never end, so the service's own context is tied to the same cancel.
  core::ArmedAfterFunc on_shutdown(ctx_, [cancel = cancel] { cancel(); });
  // Runs on each return, so the derived context never outlives the attempt.
  struct CancelAtEnd {
    core::CancelFunc f;
    ~CancelAtEnd() { f(); }
  } cancel_at_end{cancel};
  // 5. The one-shot listener, on the loopback address only.
  auto listener = net::TCPListener::Listen("127.0.0.1:0");
  if (!listener) return core::Fail(GoogleLoginError(ctx, Word(kGoogleAuthFailed)));
  // Covers the early returns; after a completed wait the listener is closed a second time, so the
  // result is ignored.
  struct CloseAtEnd {
    std::shared_ptr<net::TCPListener> l;
    ~CloseAtEnd() { (void)l->Close(); }
  } close_at_end{*listener};
  // 6.
  const std::string redirect_uri =
      "http://127.0.0.1:" + std::to_string((*listener)->Port()) + std::string(kGoogleCallbackPath);
  request.set_redirect_uri(redirect_uri);
  // 7.
  std::string login_id;
  std::string user_id;
  {
    MuLock lock(*this);
    // Without a login both ids stay empty; the session id is compared after the wait, the user id
    // only when linking.
    if (login_) {
      login_id = login_->login_session_id();
      user_id = login_->user().id();
    }
  }
  if (!linking && !login_id.empty()) return core::Fail(Word(kAlreadyLoggedIn));
  // One Management call under a budget of the sign-in context (bearer token only when linking).
  const auto call_control = [&](std::chrono::milliseconds budget, auto method, const auto& req,
                                auto* resp) -> core::Status {
    auto call = Management(linking);
    if (!call) return core::Fail(call.error());
    // The call ends at its budget or with the attempt, whichever comes first.
    auto [call_ctx, done] = core::WithTimeout(ctx, budget);
    auto st = call->rpc->Call(call_ctx, call->metadata, method, req, resp);
    done();
    // Judged by ctx, not call_ctx: with a 10 second budget used up while the attempt lives on, the
    // error goes to RpcError instead of becoming kGoogleAuthExpired.
    if (!st) return core::Fail(GoogleLoginError(ctx, st.error()));
    return core::Ok();
  };
  // 8.
  pb::GoogleLoginChallenge challenge;
  if (auto st = call_control(options_.google_login.begin, &ControlClient::Stub::BeginGoogleLogin,
                             request, &challenge);
      !st) {
    return st;
  }
  // 9. The browser goes only to Google, and Google only sends it back to this listener.
  if (!ValidGoogleAuthorizationURL(challenge.authorization_url(), challenge.state(),
                                   redirect_uri)) {
    return core::Fail(Word(kGoogleAuthFailed));
  }
  // 10.
  auto [wait_ctx, wait_done] = core::WithTimeout(ctx, options_.google_login.callback);
  // wait_ctx tells the two endings apart: its timeout yields the expired word, a cancelled page or
  // service the canceled one.
  auto code =
      WaitForGoogleCallback(wait_ctx, *listener, challenge.state(), challenge.authorization_url(),
                            open, options_.google_login.server);
  wait_done();
  (void)close_at_end.l->Close();
  if (!code) return core::Fail(code.error());
  // 11. The user comes back from the browser, whatever happens next.
  struct ShowAtEnd {
    WorkspaceService* s;
    ~ShowAtEnd() {
      std::function<void()> show;
      {
        // The function is copied under mu_ and called after its release. This object is built
        // before login_lock and so destroyed after it, which means loginMu_ is free too when the
        // window is shown.
        MuLock lock(*s);
        show = s->showMainWindow_;
      }
      if (show) show();
    }
  } show_at_end{this};
  // 12. Sign-ins and sign-outs went on during the wait; this code belongs to the one seen then.
  std::lock_guard login_lock(loginMu_);
  {
    MuLock lock(*this);
    // No login counts as an empty id, so a sign-in, a sign-out and a switch to another session all
    // show up as a difference.
    const std::string now = login_ ? login_->login_session_id() : std::string();
    if (now != login_id) {
      core::SecureZero(*code);
      return core::Fail(Word(kGoogleAuthExpired));
    }
  }
  // 13.
  pb::GoogleLoginFinishRequest finish;
  finish.set_state(challenge.state());
  // This copies the code, so there are two strings to wipe: the received one right away and the
  // request's own after the call.
  finish.set_code(*code);
  core::SecureZero(*code);
  pb::GoogleLoginResult result;
  auto finished = call_control(options_.google_login.finish,
                               &ControlClient::Stub::FinishGoogleLogin, finish, &result);
  // Wiped before the result is looked at, so a failed call leaves no code behind either.
  core::SecureZero(*finish.mutable_code());
  if (!finished) return finished;
  // 14. Linking keeps the sign-in and takes the account's new state.
  if (linking) {
    {
      MuLock lock(*this);
      // Three ids must agree: the user at the start, the one signed in now and the one the server
      // answers for. Otherwise one account's state would overwrite another's.
      if (!result.has_user() || !result.user().google_linked() || !login_ ||
          result.user().id() != user_id || login_->user().id() != user_id) {
        return core::Fail(Word(kGoogleAuthFailed));
      }
      *login_->mutable_user() = result.user();
    }
    // Sent after mu_ is released, so a handler can call back into the service.
    Notify(kEventUserStatus);
    return core::Ok();
  }
  // 15. A Google sign-in is a new sign-in; it leaves the login history alone.
  const auto& login = result.login();
  // On an unset field the accessor returns a default message, so the reference above is valid even
  // before has_login is checked.
  if (!result.has_login() || login.access_token().empty() || login.refresh_token().empty() ||
      !login.has_user() || !login.user().google_linked()) {
    return core::Fail(Word(kGoogleAuthFailed));
  }
  // loginMu_ has been held since the comparison of ids, so no other holder of that lock can slip a
  // login in between.
  AcceptLoginLocked(ctx, result.login());
  return core::Ok();
}

}  // namespace movra::workspace
