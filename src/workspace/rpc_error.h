// Failed control-server calls as errors, and their translation into the code words the page
// shows.
//
// StatusError keeps the call's gRPC status as a ControlStatus payload, marking whether our own
// side made it (our context ended, our deadline passed, we cancelled the call). RpcError then maps:
// - an error without a status: unchanged (context errors, TLS errors, "ControlProtocol");
// - a status the server sent with a one-word message (not empty, no blank, tab or newline, under
//   72 bytes): that word (the server's own code word, such as "ShareOffline");
// - otherwise by code: Canceled and Unavailable "ControlDisconnected", DeadlineExceeded
//   "ConnectionTimeout", any other "ControlRequestFailed (<code name>)".
// A status our side made, or one whose message is the gRPC library's own ("CANCELLED"), is mapped
// by code only: its message is no code word of the server. Stateless; any thread.
#pragma once

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace movra::workspace {

inline constexpr std::string_view kControlDisconnected = "ControlDisconnected";
inline constexpr std::string_view kConnectionTimeout = "ConnectionTimeout";
inline constexpr std::string_view kControlProtocol = "ControlProtocol";
inline constexpr std::string_view kAuthenticationRequired = "AuthenticationRequired";
inline constexpr std::string_view kControlCertificateUntrusted = "ControlCertificateUntrusted";

struct ControlStatus {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  bool local = false;  // made by our side: cancellation or deadline of ours
};

// "rpc error: code = <name> desc = <message>", carrying ControlStatus.
core::Error StatusError(const grpc::Status& status, bool local);

core::Error RpcError(const core::Error& err);
core::Status RpcError(const core::Status& status);

// What the control link's failure shows: RpcError's word, except that a refused server
// certificate gives "ControlCertificateUntrusted", so that the page can say why it stays offline.
// Refused is our TLS handshake's failed chain or name check (net::ErrCertificateVerification),
// or Unavailable from a gRPC channel doing its own TLS (naming the TLS library's "certificate
// verify failed", or a peer name the certificate does not hold).
core::Error ControlLinkError(const core::Error& err);

}  // namespace movra::workspace
