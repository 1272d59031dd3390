#include "workspace/rpc_error.h"

#include <gtest/gtest.h>

#include "net/tls_config.h"

namespace movra::workspace {
namespace {

TEST(RpcError, StatusesBecomeCodeWords) {
  struct Case {
    grpc::StatusCode code;
    std::string message;
    bool local;
    std::string want;
  };
  const std::string word71(71, 'X');
  const std::string word72(72, 'X');
  const Case cases[] = {
      // The server's own code word passes through, whatever the code.
      {grpc::StatusCode::FAILED_PRECONDITION, "ShareOffline", false, "ShareOffline"},
      {grpc::StatusCode::UNAVAILABLE, "ServerStopping", false, "ServerStopping"},
      {grpc::StatusCode::NOT_FOUND, word71, false, word71},
      // Not one word, or too long: by code.
      {grpc::StatusCode::NOT_FOUND, word72, false, "ControlRequestFailed (NotFound)"},
      {grpc::StatusCode::UNAVAILABLE, "failed to connect to all addresses", false,
       "ControlDisconnected"},
      {grpc::StatusCode::NOT_FOUND, "no such share", false, "ControlRequestFailed (NotFound)"},
      {grpc::StatusCode::PERMISSION_DENIED, "", false, "ControlRequestFailed (PermissionDenied)"},
      {grpc::StatusCode::INTERNAL, "a\tb", false, "ControlRequestFailed (Internal)"},
      {grpc::StatusCode::INTERNAL, "a\nb", false, "ControlRequestFailed (Internal)"},
      {grpc::StatusCode::CANCELLED, "", false, "ControlDisconnected"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded", false, "ConnectionTimeout"},
      {static_cast<grpc::StatusCode>(17), "", false, "ControlRequestFailed (Code(17))"},
      // gRPC's own text for a cancelled call is no code word of the server.
      {grpc::StatusCode::CANCELLED, "Cancelled", false, "ControlDisconnected"},
      {grpc::StatusCode::CANCELLED, "CANCELLED", false, "ControlDisconnected"},
      // Made by our side (our context ended, our deadline passed): by code only.
      {grpc::StatusCode::CANCELLED, "Cancelled", true, "ControlDisconnected"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "Timeout", true, "ConnectionTimeout"},
      {grpc::StatusCode::UNAVAILABLE, "Unavailable", true, "ControlDisconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " " + std::to_string(static_cast<int>(c.code)));
    const core::Error e = StatusError(grpc::Status(c.code, c.message), c.local);
    EXPECT_EQ(RpcError(e).Text(), c.want);
    // Wrapped, the status is still found.
    EXPECT_EQ(RpcError(core::Error::Wrap("open stream", e)).Text(), c.want);
  }
}

// The control link says when the server's certificate was refused, by our own TLS handshake or
// as a gRPC channel words it; every other failure reads as RpcError reads it.
TEST(RpcError, ControlLinkNamesARefusedCertificate) {
  const std::string verify =
      "failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:47443: Ssl "
      "handshake failed: SSL_ERROR_SSL: error:0A000086:SSL routines::certificate verify failed";
  const std::string name =
      "failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:47443: Peer name "
      "127.0.0.1 is not in peer certificate";
  struct Case {
    grpc::StatusCode code;
    std::string message;
    bool local;
    std::string want;
  } cases[] = {
      {grpc::StatusCode::UNAVAILABLE, verify, false, "ControlCertificateUntrusted"},
      {grpc::StatusCode::UNAVAILABLE, name, false, "ControlCertificateUntrusted"},
      {grpc::StatusCode::UNAVAILABLE, "failed to connect to all addresses", false,
       "ControlDisconnected"},
      {grpc::StatusCode::UNAVAILABLE, verify, true, "ControlDisconnected"},
      {grpc::StatusCode::INTERNAL, verify, false, "ControlRequestFailed (Internal)"},
      {grpc::StatusCode::UNAVAILABLE, "ServerStopping", false, "ServerStopping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const core::Error e = StatusError(grpc::Status(c.code, c.message), c.local);
    EXPECT_EQ(ControlLinkError(e).Text(), c.want);
    EXPECT_EQ(ControlLinkError(core::Error::Wrap("open stream", e)).Text(), c.want);
  }
  EXPECT_EQ(ControlLinkError(core::Error::New("ControlProtocol")).Text(), "ControlProtocol");

  // Our handshake's refusal carries no status: it is known by its sentinel, however wrapped.
  const core::Error refused = core::Error::Make(
      net::CertificateVerificationError{19, "self-signed certificate in certificate chain"},
      "certificate verification failed: self-signed certificate in certificate chain",
      net::ErrCertificateVerification());
  EXPECT_EQ(ControlLinkError(core::Error::Wrap("tls handshake", refused)).Text(),
            "ControlCertificateUntrusted");
  EXPECT_EQ(ControlLinkError(net::ErrCertificateVerification()).Text(),
            "ControlCertificateUntrusted");
  // Another handshake failure is shown as it is.
  const core::Error version = core::Error::New("tls handshake: unsupported protocol version");
  EXPECT_EQ(ControlLinkError(version).Text(), version.Text());
}

TEST(RpcError, ErrorsWithoutAStatusAndSuccessPassUnchanged) {
  const core::Error protocol = core::Error::New("ControlProtocol");
  EXPECT_EQ(RpcError(protocol), protocol);
  EXPECT_EQ(RpcError(core::ErrCanceled()), core::ErrCanceled());
  EXPECT_TRUE(RpcError(core::Status(core::Ok())).has_value());
  auto failed = RpcError(core::Status(
      core::Fail(StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "x y"), false))));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "ControlDisconnected");
}

}  // namespace
}  // namespace movra::workspace
