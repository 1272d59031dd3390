// The product's bindings of a session's channels: the connecting side's Ethernet channel feeds a
// client-mode Ethernet session over a per-session TAP; the sharing side's joins the share's
// switchboard as a member; a J2534 channel runs a J2534 session manager (server mode behind a
// per-path relay on the sharing side, client mode behind a PassThru mapping on the connecting
// side).
#pragma once

#include <string>

#include "workspace/path_options.h"

namespace movra::workspace {

struct BindingConfig {
  PathTimings timings;
  std::shared_ptr<netadapter::Adapter> adapter;  // made on first use when empty
  LocalShareHooks share;
  ConfigureJ2534ClientFunc configure_j2534_client;
  std::function<core::Result<std::filesystem::path>()> host_x86;
  std::filesystem::path executable;
};

BindChannelFunc ProductBindings(BindingConfig config);

}  // namespace movra::workspace
