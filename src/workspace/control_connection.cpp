// The client connection to the control server (newControlConnection). Plain transport is
// gRPC's own; TLS is the program's, because gRPC's credentials cannot hold a floor of TLS 1.3:
// the TLS connection is made here and carried to a gRPC channel over a local socket pair.
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include "net/addr.h"
#include "net/socket_bridge.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "workspace/rpc_error.h"
#include "workspace/workspace.h"

namespace movra::workspace {

namespace {

// A context's end as the status gRPC would have given for it (ours, not the server's).
core::Error EndedStatus(const core::Error& ended, const core::Error& cause) {
  const auto code = ended.Is(core::ErrDeadlineExceeded()) ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                          : grpc::StatusCode::CANCELLED;
  return StatusError(grpc::Status(code, cause.Text()), true);
}

// The control connection's TLS: the configured floor, the configured roots, the name checked,
// and HTTP/2 offered as gRPC servers expect.
core::Result<net::TLSConfig> ControlTLSSettings(const ControlTLSConfig& config) {
  net::TLSConfig tls;
  if (config.min_version == "TLSv1.3") {
    tls.min_version = net::TLSVersion::kTLS13;
  } else if (config.min_version == "TLSv1.2") {
    tls.min_version = net::TLSVersion::kTLS12;
  } else {
    return core::Fail("unknown TLS version " + config.min_version);
  }
  if (!config.root_pems.empty()) {
    // The system's roots are already part of the text, with MOVRA_CA_FILE's.
    tls.use_system_roots = false;
    tls.root_pems = {config.root_pems};
  }
  tls.alpn = {"h2"};
  return tls;
}

}  // namespace

core::Result<ControlConnection> WorkspaceService::NewControlConnection(
    const core::Context& ctx, grpc::ChannelArguments args) const {
  args.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
  ControlConnection c;
  if (!controlTLS_) {
    // gRPC dials on the first call.
    c.channel =
        grpc::CreateCustomChannel(controlAddress_, grpc::InsecureChannelCredentials(), args);
    return c;
  }
  auto tls = ControlTLSSettings(controlTLSConfig_);
  if (!tls) return core::Fail(tls.error());
  auto host = net::SplitHostPort(controlAddress_);
  if (!host) return core::Fail(host.error());
  auto tcp = net::DialTCP(ctx, controlAddress_);
  if (!tcp) {
    if (auto ended = ctx.Err()) return core::Fail(EndedStatus(*ended, tcp.error()));
    // As gRPC reports a server it cannot reach.
    return core::Fail(
        StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, tcp.error().Text()), true));
  }
  auto conn = net::TLSConn::Client(*tcp, *tls, host->first);
  if (!conn) {
    (void)(*tcp)->Close();
    return core::Fail(conn.error());
  }
  if (auto shaken = (*conn)->Handshake(ctx); !shaken) {
    (void)(*conn)->Abort();
    if (auto ended = ctx.Err()) return core::Fail(EndedStatus(*ended, shaken.error()));
    // A refused version, chain or name: the TLS error itself.
    return core::Fail(shaken.error());
  }
  int fd = -1;
  auto bridge = net::SocketBridge::Open(*conn, &fd);
  if (!bridge) return core::Fail(bridge.error());
  c.bridge = std::move(*bridge);
  // The channel owns fd from here on.
  c.channel = grpc::CreateCustomInsecureChannelFromFd(controlAddress_, fd, args);
  return c;
}

}  // namespace movra::workspace
