// Client of a session directory: the HTTPS service that hands out relay sessions, lets another
// device join them, grants keys for UDP hole punching, renews and deletes sessions, and answers a
// relay's question whether a member may be admitted.
//
// Requests (paths appended to the base URL's own path; {id} is the session ID as one segment):
//   Create          POST   v1/sessions            no token     {"session_type":...}  -> Access
//   Join            POST   v1/sessions/{id}/join  no token     {"session_type":...}  -> Access
//   Punch, role a   POST   v1/sessions/{id}/punch owner key    no body               -> Access
//   Punch, role b   the Join request
//   Renew           POST   v1/sessions/{id}/renew owner key    no body               (dropped)
//   Delete          DELETE v1/sessions/{id}       owner key    no body               (dropped)
//   Authorize       POST   v1/relay/authorize     given token  Authorization         (dropped)
// A token travels as "Authorization: Bearer <token>"; tokens and keys never appear in an error.
//
// Answers: 2xx is success, and an expected record is decoded from the first JSON value within the
// first 16,384 bytes of the body (keys matched without regard to ASCII letter case, unknown keys
// ignored, anything after the value ignored; a value that does not end within the limit, and an
// empty body, fail to decode); 401 and 403 give ErrSessionDenied(); 404 and 410 give
// ErrSessionNotFound(); any other status, a redirect included (redirects are never followed),
// gives "session service returned HTTP <status>". Transport and decoding errors come back
// unchanged.
//
// Thread safety: a Client is immutable; any number of threads may use it at once. Each Maintain
// call owns one renewal task; its stop function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "http/client.h"
#include "http/url.h"

namespace movra::sessiondir {

// Error texts.
inline constexpr std::string_view kErrSessionNotFound = "session does not exist or has expired";
inline constexpr std::string_view kErrSessionDenied = "session authorization was denied";
inline constexpr std::string_view kErrInvalidURL =
    "session service URL must use HTTPS or loopback HTTP";
inline constexpr std::string_view kErrInvalidResponse = "invalid session service response";
inline constexpr std::string_view kErrInvalidPunchGrant = "invalid session service punch grant";
// Followed by the status code in decimal.
inline constexpr std::string_view kErrHTTPStatus = "session service returned HTTP ";

// Matched by identity (also through wrapping) by the renewal task, the session runs and the relay.
const core::Error& ErrSessionNotFound();
const core::Error& ErrSessionDenied();
// The other fixed failures, matchable the same way.
const core::Error& ErrInvalidURL();
const core::Error& ErrInvalidResponse();
const core::Error& ErrInvalidPunchGrant();

// Roles and purposes.
inline constexpr std::string_view kRoleOwner = "a";
inline constexpr std::string_view kRoleMember = "b";
inline constexpr std::string_view kPurposeRelay = "relay";
inline constexpr std::string_view kPurposeActive = "active";

// The most of an answer's body that is read.
inline constexpr size_t kMaxResponseBytes = 16384;

struct Relay {
  std::string Address;       // "address": the relay in the TLS address form
  std::string PunchAddress;  // "punch_address", left out when empty: its hole-punching rendezvous

  bool operator==(const Relay&) const = default;
};

// The grant for one relay session. JSON keys in this order.
struct Access {
  std::string SessionID;    // "session_id": 16 to 128 of A-Z a-z 0-9 "-" "_"
  std::string SessionType;  // "session_type": "ethernet" or "j2534"
  sessiondir::Relay Relay;  // "relay": where the session lives
  std::string RelayKey;     // "relay_key": what a member presents to the relay
  std::string PunchKey;     // "punch_key", left out when empty
  std::string OwnerKey;     // "owner_key", left out when empty: the creator's bearer token
  core::SysTime ExpiresAt;  // "expires_at": RFC 3339

  bool operator==(const Access&) const = default;
};

// The body of a relay's admission question.
struct Authorization {
  std::string Key;                   // "key", left out when empty
  std::string SessionID;             // "session_id"
  std::string SessionType;           // "session_type"
  std::string RelayAddress;          // "relay_address"
  std::string Role;                  // "role", left out when empty
  std::string Purpose;               // "purpose": kPurposeRelay or kPurposeActive
  std::string AttemptID;             // "attempt_id", left out when empty
  std::vector<uint8_t> Certificate;  // "certificate", standard Base64, left out when empty
  std::vector<uint8_t> Proof;        // "proof", standard Base64, left out when empty

  bool operator==(const Authorization&) const = default;
};

core::Json AccessToJson(const Access& access);
// Decodes leniently as the directory's answers are read: keys in any letter case, unknown keys
// ignored, null leaves a field empty. Validates nothing.
core::Result<Access> AccessFromJson(const core::Json& value);
core::Json AuthorizationToJson(const Authorization& authorization);
core::Result<Authorization> AuthorizationFromJson(const core::Json& value);

// True for 16 to 128 characters, each of A-Z, a-z, 0-9, "-" or "_".
bool ValidSessionID(std::string_view id);

using Duration = std::chrono::steady_clock::duration;

struct Timings {
  // Overall limit of each request of the client that NewClient makes when given none.
  Duration request_timeout = std::chrono::seconds(5);
  // Each renewal request.
  Duration renew_timeout = std::chrono::seconds(5);
  // The longest wait before another try after a failed renewal.
  Duration renew_retry = std::chrono::seconds(5);
  // The bounds of the renewal interval (a third of the time left when Maintain starts).
  Duration min_renew_interval = std::chrono::seconds(1);
  Duration max_renew_interval = std::chrono::seconds(60);
  // The final delete request of a stop function.
  Duration delete_timeout = std::chrono::seconds(3);
};

// A third of until_expiry, within [min_renew_interval, max_renew_interval].
Duration RenewInterval(std::chrono::system_clock::duration until_expiry, const Timings& timings);

// Ends a Maintain renewal task, waits for it, then sends one delete request (under its own
// timeout, whatever the caller's context) and ignores the result. Runs at most once; later calls
// return at once.
using StopFunc = std::function<void()>;

class Client {
 public:
  core::Result<Access> Create(const core::Context& ctx, std::string_view session_type) const;
  // An ill-formed session ID gives ErrSessionNotFound() without a request.
  core::Result<Access> Join(const core::Context& ctx, std::string_view session_id,
                            std::string_view session_type) const;
  // A fresh punch grant for role "a" (the owner key is required) or "b" (a join). The result is
  // access with only its punch key and expiry replaced.
  core::Result<Access> Punch(const core::Context& ctx, const Access& access,
                             std::string_view role) const;
  core::Status Renew(const core::Context& ctx, const Access& access) const;
  core::Status Delete(const core::Context& ctx, const Access& access) const;
  core::Status Authorize(const core::Context& ctx, std::string_view token,
                         const Authorization& authorization) const;
  // Keeps an owned session alive: renews it every RenewInterval (computed once, now) until the
  // directory reports it gone or refused, ctx ends, or the stop function is called. Failed
  // renewals are tried again after the interval or renew_retry, whichever is shorter.
  StopFunc Maintain(const core::Context& ctx, const Access& access) const;

  const http::URL& Base() const { return base_; }

 private:
  friend core::Result<std::shared_ptr<Client>> NewClient(std::string_view,
                                                         std::shared_ptr<http::Client>, Timings);
  Client(http::URL base, std::shared_ptr<http::Client> http, Timings timings)
      : base_(std::move(base)), http_(std::move(http)), timings_(timings) {}

  // One request; decodes the answer into *out when out is not null.
  core::Status Call(const core::Context& ctx, std::string_view method,
                    std::initializer_list<std::string_view> path, std::string_view token,
                    const core::Json* body, Access* out) const;
  core::Result<Access> Acquire(const core::Context& ctx, std::string_view session_id,
                               std::string_view session_type) const;
  // Renew (renew set) or Delete.
  core::Status Manage(const core::Context& ctx, const Access& access, bool renew) const;

  const http::URL base_;
  const std::shared_ptr<http::Client> http_;
  const Timings timings_;
};

// Refuses (ErrInvalidURL()) a base URL that does not parse, has no host, carries user
// information, a query or a fragment, or whose scheme is neither https nor (for a loopback host:
// localhost, or a loopback IP literal) http; the scheme's letter case does not matter and the
// base's path is kept as it is. http: the client for every request (our clients never follow
// redirects); null: one with an overall timeout of timings.request_timeout and default TLS
// settings. Sends nothing.
core::Result<std::shared_ptr<Client>> NewClient(std::string_view base_url,
                                                std::shared_ptr<http::Client> http = nullptr,
                                                Timings timings = {});

}  // namespace movra::sessiondir
