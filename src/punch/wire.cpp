/*
 * Converts between the punch request and answer structs and their JSON bodies. Requests are built
 * key by key into an object, with byte fields turned into Base64 text. Both answers share one
 * reader, which parses the body and hands each member to a callback that picks the target field by
 * key. A failed status replaces the result, so callers do not see a half-filled struct.
 */
#include "punch/wire.h"

#include <fmt/core.h>

#include "core/encoding.h"
#include "http/client.h"

namespace movra::punch {

namespace {

// Parses the first JSON value of body and hands every member of the object to field(key,
// value), in order. null is an empty answer.
template <class F>
core::Status ReadObject(std::string_view body, std::string_view what, F field) {
  auto json = core::ParseJson(body, {.allow_trailing = true});
  if (!json) return core::Fail(json.error());
  return core::ForEachJsonMember(*json, what, field);
}

}  // namespace

core::Json RegisterRequestToJson(const RegisterRequest& request) {
  core::Json out = core::Json::object();
  // These four keys are written even when their values are empty, unlike the three after them.
  out["session_id"] = request.SessionID;
  out["session_type"] = request.SessionType;
  out["key"] = request.Key;
  out["role"] = request.Role;
  core::PutIfNotEmpty(out, "attempt_id", request.AttemptID);
  if (!request.Certificate.empty()) out["certificate"] = core::Base64Encode(request.Certificate);
  if (!request.Proof.empty()) out["proof"] = core::Base64Encode(request.Proof);
  return out;
}

core::Json StatusRequestToJson(const StatusRequest& request) {
  core::Json out = core::Json::object();
  out["token"] = request.Token;
  core::PutIfNotEmpty(out, "verified", request.Verified);
  return out;
}

core::Result<RegisterResponse> ParseRegisterResponse(std::string_view body) {
  RegisterResponse out;
  auto st = ReadObject(body, "registerResponse", [&](std::string_view key, const core::Json& v) {
    if (http::EqualFold(key, "nonce")) return core::ReadJsonString(v, "nonce", out.Nonce);
    if (http::EqualFold(key, "status")) return core::ReadJsonString(v, "status", out.Status);
    // An unmatched key must report success, or one new member in the answer would fail the whole
    // parse.
    return core::Ok();
  });
  if (!st) return core::Fail(st.error());
  return out;
}

core::Result<StatusResponse> ParseStatusResponse(std::string_view body) {
  StatusResponse out;
  auto st = ReadObject(body, "statusResponse", [&](std::string_view key, const core::Json& v) {
    if (http::EqualFold(key, "peer")) return core::ReadJsonString(v, "peer", out.Peer);
    if (http::EqualFold(key, "key")) return core::ReadJsonString(v, "key", out.Key);
    if (http::EqualFold(key, "certificate"))
      return core::ReadJsonBytes(v, "certificate", out.Certificate);
    if (http::EqualFold(key, "ready")) return core::ReadJsonBool(v, "ready", out.Ready);
    return core::Ok();
  });
  // For {"key":"k","ready":"yes"} the key is read first, then ready fails on its type, and the key
  // already stored is discarded along with out.
  if (!st) return core::Fail(st.error());
  return out;
}

}  // namespace movra::punch
