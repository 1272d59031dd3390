/*
 * Talks to a session directory over HTTP: it creates, joins, renews and deletes sessions, obtains
 * punch keys and submits relay authorizations. Every request goes through Call, which builds it,
 * maps the status to an error and, if asked, decodes the reply into an Access. Acquire and Punch
 * then check that reply against what was requested before the caller sees it. Maintain runs
 * renewals on a detached thread and returns a function that stops them and deletes the session.
 * The owner key held in an Access is the bearer token for the owner's punch requests, renewals and
 * deletion.
 */
#include "sessiondir/client.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/encoding.h"
#include "relaytransport/transport.h"

namespace movra::sessiondir {

namespace {

using http::EqualFold;

// A null value counts as absent: it succeeds and leaves out as it was. Errors carry the member's
// key.
core::Status ReadTime(const core::Json& value, std::string_view key, core::SysTime& out) {
  if (value.is_null()) return core::Ok();
  auto s = core::JsonString(value);
  if (!s) return core::Fail(core::JsonFieldError(key, s.error()));
  auto t = core::ParseRFC3339(*s);
  if (!t) return core::Fail(core::JsonFieldError(key, t.error()));
  out = *t;
  return core::Ok();
}

core::Result<Relay> RelayFromJson(const core::Json& value) {
  Relay relay;
  auto st = core::ForEachJsonMember(value, "Relay", [&](std::string_view key, const core::Json& v) {
    if (EqualFold(key, "address")) return core::ReadJsonString(v, "address", relay.Address);
    if (EqualFold(key, "punch_address"))
      return core::ReadJsonString(v, "punch_address", relay.PunchAddress);
    return core::Ok();
  });
  if (!st) return core::Fail(st.error());
  return relay;
}

// A time equal to now already counts as expired.
bool Expired(core::SysTime t) { return t <= std::chrono::system_clock::now(); }

}  // namespace

// This and the four functions below each return one shared error object per process. Maintain
// matches the first two with Is() to decide whether renewing is still worthwhile.
const core::Error& ErrSessionNotFound() {
  static const core::Error& e = core::Lasting(core::Error::New(std::string(kErrSessionNotFound)));
  return e;
}
const core::Error& ErrSessionDenied() {
  static const core::Error& e = core::Lasting(core::Error::New(std::string(kErrSessionDenied)));
  return e;
}
const core::Error& ErrInvalidURL() {
  static const core::Error& e = core::Lasting(core::Error::New(std::string(kErrInvalidURL)));
  return e;
}
const core::Error& ErrInvalidResponse() {
  static const core::Error& e = core::Lasting(core::Error::New(std::string(kErrInvalidResponse)));
  return e;
}
const core::Error& ErrInvalidPunchGrant() {
  static const core::Error& e = core::Lasting(core::Error::New(std::string(kErrInvalidPunchGrant)));
  return e;
}

// Accepts 16 to 128 ASCII letters, digits, '-' and '_'. IDs become path segments in request URLs,
// and this alphabet contains no slash, dot or percent sign that could change the path.
bool ValidSessionID(std::string_view id) {
  if (id.size() < 16 || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// The result includes the relay, punch and owner keys, so it needs the same care as the Access
// itself. Empty punch and owner keys are left out rather than written as empty strings.
core::Json AccessToJson(const Access& access) {
  core::Json relay = core::Json::object();
  relay["address"] = access.Relay.Address;
  core::PutIfNotEmpty(relay, "punch_address", access.Relay.PunchAddress);
  core::Json out = core::Json::object();
  out["session_id"] = access.SessionID;
  out["session_type"] = access.SessionType;
  out["relay"] = std::move(relay);
  out["relay_key"] = access.RelayKey;
  core::PutIfNotEmpty(out, "punch_key", access.PunchKey);
  core::PutIfNotEmpty(out, "owner_key", access.OwnerKey);
  out["expires_at"] = core::FormatRFC3339Nano(access.ExpiresAt);
  return out;
}

// Checks member types only: a missing member keeps its default and an unknown one is ignored.
// Whether the values make sense is for Acquire and Punch to decide.
core::Result<Access> AccessFromJson(const core::Json& value) {
  Access a;
  auto st =
      core::ForEachJsonMember(value, "Access", [&](std::string_view key, const core::Json& v) {
        if (EqualFold(key, "session_id")) return core::ReadJsonString(v, "session_id", a.SessionID);
        if (EqualFold(key, "session_type"))
          return core::ReadJsonString(v, "session_type", a.SessionType);
        if (EqualFold(key, "relay_key")) return core::ReadJsonString(v, "relay_key", a.RelayKey);
        if (EqualFold(key, "punch_key")) return core::ReadJsonString(v, "punch_key", a.PunchKey);
        if (EqualFold(key, "owner_key")) return core::ReadJsonString(v, "owner_key", a.OwnerKey);
        if (EqualFold(key, "expires_at")) return ReadTime(v, "expires_at", a.ExpiresAt);
        if (EqualFold(key, "relay")) {
          if (v.is_null()) return core::Ok();
          auto relay = RelayFromJson(v);
          // Wrapped in Status because every return in a lambda with a deduced type must have the
          // same type.
          if (!relay) return core::Status(core::Fail(relay.error()));
          a.Relay = std::move(*relay);
        }
        return core::Ok();
      });
  if (!st) return core::Fail(st.error());
  return a;
}

// The session, relay address and purpose members are written even when empty; the others are left
// out. The certificate and proof are raw bytes and travel as Base64.
core::Json AuthorizationToJson(const Authorization& z) {
  core::Json out = core::Json::object();
  core::PutIfNotEmpty(out, "key", z.Key);
  out["session_id"] = z.SessionID;
  out["session_type"] = z.SessionType;
  out["relay_address"] = z.RelayAddress;
  core::PutIfNotEmpty(out, "role", z.Role);
  out["purpose"] = z.Purpose;
  core::PutIfNotEmpty(out, "attempt_id", z.AttemptID);
  if (!z.Certificate.empty()) out["certificate"] = core::Base64Encode(z.Certificate);
  if (!z.Proof.empty()) out["proof"] = core::Base64Encode(z.Proof);
  return out;
}

// The reverse of AuthorizationToJson. Members left out there stay at their defaults here, so an
// omitted role and an empty one read the same.
core::Result<Authorization> AuthorizationFromJson(const core::Json& value) {
  Authorization z;
  auto st = core::ForEachJsonMember(
      value, "Authorization", [&](std::string_view key, const core::Json& v) {
        if (EqualFold(key, "key")) return core::ReadJsonString(v, "key", z.Key);
        if (EqualFold(key, "session_id")) return core::ReadJsonString(v, "session_id", z.SessionID);
        if (EqualFold(key, "session_type"))
          return core::ReadJsonString(v, "session_type", z.SessionType);
        if (EqualFold(key, "relay_address"))
          return core::ReadJsonString(v, "relay_address", z.RelayAddress);
        if (EqualFold(key, "role")) return core::ReadJsonString(v, "role", z.Role);
        if (EqualFold(key, "purpose")) return core::ReadJsonString(v, "purpose", z.Purpose);
        if (EqualFold(key, "attempt_id")) return core::ReadJsonString(v, "attempt_id", z.AttemptID);
        if (EqualFold(key, "certificate"))
          return core::ReadJsonBytes(v, "certificate", z.Certificate);
        if (EqualFold(key, "proof")) return core::ReadJsonBytes(v, "proof", z.Proof);
        return core::Ok();
      });
  if (!st) return core::Fail(st.error());
  return z;
}

// A third of the remaining life leaves room for further attempts before expiry if one fails. With
// 90 seconds left it gives 30, provided that lies within the bounds; an access already expired
// gives a negative third, which is raised to the minimum. The minimum must not exceed the maximum,
// as std::clamp requires.
Duration RenewInterval(std::chrono::system_clock::duration until_expiry, const Timings& timings) {
  Duration third = std::chrono::duration_cast<Duration>(until_expiry) / 3;
  return std::clamp(third, timings.min_renew_interval, timings.max_renew_interval);
}

core::Result<std::shared_ptr<Client>> NewClient(std::string_view base_url,
                                                std::shared_ptr<http::Client> http,
                                                Timings timings) {
  auto url = http::ParseURL(base_url);
  // Call appends path segments to this URL, so a query or fragment has no place in it.
  if (!url || url->Hostname().empty() || url->has_user_info || url->has_query ||
      url->has_fragment) {
    return core::Fail(ErrInvalidURL());
  }
  // Plain http is accepted for loopback hosts only, since Call sends bearer tokens that it would
  // carry unencrypted.
  if (url->scheme != "https" && !(url->scheme == "http" && http::IsLoopbackHost(url->Hostname()))) {
    return core::Fail(ErrInvalidURL());
  }
  // request_timeout applies only to a client made here; one passed in keeps its own settings.
  if (http == nullptr) {
    http::ClientOptions options;
    options.timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(timings.request_timeout);
    auto made = http::NewClient(options);
    if (!made) return core::Fail(made.error());
    http = std::move(*made);
  }
  return std::shared_ptr<Client>(new Client(std::move(*url), std::move(http), timings));
}

// Sends one request. A null body sends none, an empty token sends no Authorization header, and a
// null out means that the status alone decides. *out is assigned only after the whole reply has
// been decoded, so on failure it is unchanged.
core::Status Client::Call(const core::Context& ctx, std::string_view method,
                          std::initializer_list<std::string_view> path, std::string_view token,
                          const core::Json* body, Access* out) const {
  http::Request request;
  request.method = std::string(method);
  request.url = http::JoinPath(base_, path).String();
  request.max_body_bytes = kMaxResponseBytes;
  if (body != nullptr) {
    request.body = core::DumpJson(*body);
    request.headers.push_back({"Content-Type", "application/json"});
  }
  if (!token.empty()) request.headers.push_back({"Authorization", fmt::format("Bearer {}", token)});

  auto response = http_->Do(ctx, request);
  // Transport errors are passed on as they are, which lets Maintain tell them from a refusal and
  // try again.
  if (!response) return core::Fail(response.error());
  const int status = response->status;
  // These two groups are the answers that make Maintain give up. Any other status outside 200 to
  // 299 becomes a plain error holding the number, and renewal is retried after it.
  if (status == 401 || status == 403) return core::Fail(ErrSessionDenied());
  if (status == 404 || status == 410) return core::Fail(ErrSessionNotFound());
  if (status < 200 || status > 299) {
    return core::Fail(fmt::format("{}{}", kErrHTTPStatus, status));
  }
  if (out == nullptr) return core::Ok();
  // The body holds at most the first kMaxResponseBytes: a value running past them is cut and
  // fails to parse; whatever follows a complete value is ignored.
  auto json = core::ParseJson(response->body, {.allow_trailing = true});
  if (!json) return core::Fail(json.error());
  auto access = AccessFromJson(*json);
  if (!access) return core::Fail(access.error());
  *out = std::move(*access);
  return core::Ok();
}

// Creates a session when session_id is empty and joins that session otherwise. Both requests go
// out without a token.
core::Result<Access> Client::Acquire(const core::Context& ctx, std::string_view session_id,
                                     std::string_view session_type) const {
  const bool joining = !session_id.empty();
  // Checked before the ID is placed in the URL; a malformed ID is reported as not found without a
  // request.
  if (joining && !ValidSessionID(session_id)) return core::Fail(ErrSessionNotFound());
  core::Json body = core::Json::object();
  body["session_type"] = std::string(session_type);
  Access access;
  core::Status st =
      joining ? Call(ctx, "POST", {"v1", "sessions", session_id, "join"}, {}, &body, &access)
              : Call(ctx, "POST", {"v1", "sessions"}, {}, &body, &access);
  if (!st) return core::Fail(st.error());
  // A success status is not enough. A join must return the very ID asked for, and a create must
  // return an owner key, without which the session could be neither renewed nor deleted. The punch
  // address is optional but has to be well formed when present. The punch key is not required
  // here; Punch checks for it.
  const bool valid = ValidSessionID(access.SessionID) &&
                     (!joining || access.SessionID == session_id) &&
                     access.SessionType == session_type && !access.RelayKey.empty() &&
                     (joining || !access.OwnerKey.empty()) && !Expired(access.ExpiresAt) &&
                     relaytransport::ValidTLSAddress(access.Relay.Address) &&
                     (access.Relay.PunchAddress.empty() ||
                      relaytransport::ValidTLSAddress(access.Relay.PunchAddress));
  if (!valid) return core::Fail(ErrInvalidResponse());
  return access;
}

core::Result<Access> Client::Create(const core::Context& ctx, std::string_view session_type) const {
  return Acquire(ctx, {}, session_type);
}

core::Result<Access> Client::Join(const core::Context& ctx, std::string_view session_id,
                                  std::string_view session_type) const {
  // An empty ID would read as a create below.
  if (session_id.empty()) return core::Fail(ErrSessionNotFound());
  return Acquire(ctx, session_id, session_type);
}

// Returns a copy of access with a fresh punch key and expiry. An owner asks the punch endpoint
// using its owner key, while a member gets its grant by joining the same session again. An owner
// without an owner key, or any other role, is denied without a request.
core::Result<Access> Client::Punch(const core::Context& ctx, const Access& access,
                                   std::string_view role) const {
  if (!ValidSessionID(access.SessionID) || access.Relay.PunchAddress.empty()) {
    return core::Fail(ErrSessionNotFound());
  }
  Access grant;
  if (role == kRoleOwner && !access.OwnerKey.empty()) {
    auto st = Call(ctx, "POST", {"v1", "sessions", access.SessionID, "punch"}, access.OwnerKey,
                   nullptr, &grant);
    if (!st) return core::Fail(st.error());
  } else if (role == kRoleMember) {
    auto joined = Join(ctx, access.SessionID, access.SessionType);
    if (!joined) return core::Fail(joined.error());
    grant = std::move(*joined);
  } else {
    return core::Fail(ErrSessionDenied());
  }
  // The owner's grant comes straight from Call and has had no checks yet. For both roles it must
  // name the same session, type and relay addresses, otherwise the new key would be paired with a
  // relay it was not issued for.
  if (grant.SessionID != access.SessionID || grant.SessionType != access.SessionType ||
      grant.Relay.Address != access.Relay.Address ||
      grant.Relay.PunchAddress != access.Relay.PunchAddress || grant.PunchKey.empty() ||
      Expired(grant.ExpiresAt)) {
    return core::Fail(ErrInvalidPunchGrant());
  }
  // Starts from the caller's access because a member's grant need not hold everything in it; only
  // the key and expiry are replaced.
  Access out = access;
  out.PunchKey = std::move(grant.PunchKey);
  out.ExpiresAt = grant.ExpiresAt;
  return out;
}

// Shared by Renew and Delete. An access without an owner key, such as a member's, is denied here
// with no request sent. The reply's body is not read, so a renewal does not update ExpiresAt in
// the caller's access.
core::Status Client::Manage(const core::Context& ctx, const Access& access, bool renew) const {
  if (!ValidSessionID(access.SessionID) || access.OwnerKey.empty()) {
    return core::Fail(ErrSessionDenied());
  }
  if (renew) {
    return Call(ctx, "POST", {"v1", "sessions", access.SessionID, "renew"}, access.OwnerKey,
                nullptr, nullptr);
  }
  return Call(ctx, "DELETE", {"v1", "sessions", access.SessionID}, access.OwnerKey, nullptr,
              nullptr);
}

core::Status Client::Renew(const core::Context& ctx, const Access& access) const {
  return Manage(ctx, access, /*renew=*/true);
}

core::Status Client::Delete(const core::Context& ctx, const Access& access) const {
  return Manage(ctx, access, /*renew=*/false);
}

// The bearer token is the caller's own argument, separate from the key that may travel in the
// body. Any status from 200 to 299 means the authorization was accepted.
core::Status Client::Authorize(const core::Context& ctx, std::string_view token,
                               const Authorization& authorization) const {
  const core::Json body = AuthorizationToJson(authorization);
  return Call(ctx, "POST", {"v1", "relay", "authorize"}, token, &body, nullptr);
}

// Starts the renewals and returns the function that ends them. Cancelling ctx stops the renewals
// but does not delete the session; that happens only when the returned function is called.
StopFunc Client::Maintain(const core::Context& ctx, const Access& access) const {
  // Worked out once from the expiry in access; later renewals do not change it.
  const Duration interval =
      RenewInterval(access.ExpiresAt - std::chrono::system_clock::now(), timings_);
  auto [task_ctx, cancel] = core::WithCancel(ctx);
  core::Chan<std::monostate> finished(0);

  // The task owns copies of everything it uses, so it may outlive this Client object.
  std::thread([self = *this, access, interval, task_ctx = task_ctx, finished] {
    Duration wait = interval;
    // Waits before the first renewal too, and leaves the loop once WaitFor returns true, as it
    // does after cancel().
    while (!task_ctx.WaitFor(wait)) {
      auto [renew_ctx, renew_cancel] = core::WithTimeout(task_ctx, self.timings_.renew_timeout);
      core::Status st = self.Renew(renew_ctx, access);
      renew_cancel();
      if (st) {
        // Returns to the normal pace after a success, which undoes any shorter retry wait.
        wait = interval;
      } else if (st.error().Is(ErrSessionNotFound()) || st.error().Is(ErrSessionDenied())) {
        // The session is gone or the key is refused, so further renewals would fail alike. An
        // access without an owner key ends here on its first renewal.
        break;
      } else {
        // Taking the smaller value keeps a retry from waiting longer than a normal renewal would.
        wait = std::min(interval, self.timings_.renew_retry);
      }
    }
    // Both ways out of the loop reach this line; without it the stop function would wait forever.
    finished.Close();
  }).detach();

  struct StopState {
    std::atomic<bool> called{false};
  };
  // An atomic cannot be copied, so it sits behind a shared pointer, and all copies of the returned
  // function share one flag.
  auto state = std::make_shared<StopState>();
  return [self = *this, access, ctx, cancel = std::move(cancel), finished, state] {
    // Only the first call does the work. A later or concurrent call returns at once, possibly
    // before the deletion has finished.
    if (state->called.exchange(true)) return;
    cancel();
    // Waits for the task to end, so that no renewal is still running when the deletion is sent.
    finished.Recv();
    // The session is deleted whatever became of the caller's context; its values are kept.
    auto [delete_ctx, delete_cancel] =
        core::WithTimeout(core::WithoutCancel(ctx), self.timings_.delete_timeout);
    (void)self.Delete(delete_ctx, access);
    // The outcome of the deletion is dropped, as the stop function has no way to report it; a
    // session that could not be deleted is no longer renewed.
    delete_cancel();
  };
}

}  // namespace movra::sessiondir
