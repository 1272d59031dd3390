// The JSON bodies of the rendezvous requests and answers (snake_case keys).
//
// Requests are written with their keys in a fixed order, empty optional fields left out. Answers
// are read the way the rendezvous's own encoder is read everywhere in the program: the first JSON
// value of the body (anything after it ignored), keys matched without regard to ASCII letter
// case (a later duplicate wins), unknown keys ignored, null leaving a field empty. A field of the
// wrong JSON type, bytes that are not standard padded Base64, or a body that is not an object
// fail with "json: cannot decode ...".
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace movra::punch {

// POST <base>/v1/punch/register
struct RegisterRequest {
  std::string SessionID;             // "session_id"
  std::string SessionType;           // "session_type"
  std::string Key;                   // "key": the punch key of the grant
  std::string Role;                  // "role": "a" or "b"
  std::string AttemptID;             // "attempt_id", left out when empty
  std::vector<uint8_t> Certificate;  // "certificate", Base64, left out when empty
  std::vector<uint8_t> Proof;        // "proof", Base64, left out when empty
};

struct RegisterResponse {
  std::string Nonce;   // "nonce": a token; its bytes go into the registration datagram
  std::string Status;  // "status": a token; identifies the registration in status requests
};

// POST <base>/v1/punch/status
struct StatusRequest {
  std::string Token;      // "token": the registration's status text, as received
  bool Verified = false;  // "verified", left out while false
};

struct StatusResponse {
  std::string Peer;                  // "peer": "ip:port" / "[ip]:port"; empty while unknown
  std::string Key;                   // "key": the probe key token
  std::vector<uint8_t> Certificate;  // "certificate": the peer's certificate, DER
  bool Ready = false;                // "ready"
};

core::Json RegisterRequestToJson(const RegisterRequest& request);
core::Json StatusRequestToJson(const StatusRequest& request);
core::Result<RegisterResponse> ParseRegisterResponse(std::string_view body);
core::Result<StatusResponse> ParseStatusResponse(std::string_view body);

}  // namespace movra::punch
