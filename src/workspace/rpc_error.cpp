/*
 * Turns a failed gRPC call into an error that still carries its status, and later reduces that
 * error to one short text for display. StatusError stores the status as a typed payload, and the
 * translators read it back from there instead of parsing the text. ControlLinkError looks for
 * certificate failures first and leaves the rest to RpcError, which would otherwise report them as
 * a lost connection.
 */
#include "workspace/rpc_error.h"

#include <fmt/format.h>

#include <cctype>

#include "controlpb/status_codes.h"
#include "net/tls_config.h"

namespace movra::workspace {
namespace {

// The texts gRPC itself gives a cancelled call ("CANCELLED" for a call we cancelled, "Cancelled"
// elsewhere), which a server's code word must not be mistaken for.
bool LibraryMessage(const ControlStatus& s) {
  if (s.code != grpc::StatusCode::CANCELLED) return false;
  std::string m = s.message;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be.
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return m == "cancelled" || m == "canceled";
}

bool OneWord(std::string_view m) {
  // The length limit is exclusive: 71 bytes pass, 72 do not.
  return !m.empty() && m.size() < 72 && m.find_first_of(" \t\n") == std::string_view::npos;
}

}  // namespace

core::Error StatusError(const grpc::Status& status, bool local) {
  ControlStatus payload{status.error_code(), status.error_message(), local};
  std::string text =
      fmt::format("rpc error: code = {} desc = {}", controlpb::StatusCodeName(status.error_code()),
                  status.error_message());
  return core::Error::Make(std::move(payload), std::move(text));
}

core::Error RpcError(const core::Error& err) {
  const ControlStatus* s = err.As<ControlStatus>();
  if (s == nullptr) return err;
  // Must come before the switch: a server's UNAVAILABLE with "ShareOffline" gives "ShareOffline",
  // while "share is offline" contains blanks and falls through to "ControlDisconnected".
  if (!s->local && !LibraryMessage(*s) && OneWord(s->message)) return core::Error::New(s->message);
  switch (s->code) {
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::UNAVAILABLE:
      return core::Error::New(std::string(kControlDisconnected));
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return core::Error::New(std::string(kConnectionTimeout));
    default:
      return core::Error::New(
          fmt::format("ControlRequestFailed ({})", controlpb::StatusCodeName(s->code)));
  }
}

core::Error ControlLinkError(const core::Error& err) {
  if (err.Is(net::ErrCertificateVerification())) {
    return core::Error::New(std::string(kControlCertificateUntrusted));
  }
  const ControlStatus* s = err.As<ControlStatus>();
  // These messages contain blanks, so RpcError would find no code word in them and answer
  // "ControlDisconnected".
  if (s != nullptr && !s->local && s->code == grpc::StatusCode::UNAVAILABLE &&
      (s->message.find("certificate verify failed") != std::string::npos ||
       s->message.find("is not in peer certificate") != std::string::npos)) {
    return core::Error::New(std::string(kControlCertificateUntrusted));
  }
  return RpcError(err);
}

core::Status RpcError(const core::Status& status) {
  // Success passes through, as only a failed status has an error to read.
  if (status) return status;
  return core::Fail(RpcError(status.error()));
}

}  // namespace movra::workspace
