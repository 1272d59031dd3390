// J2534 client mappings: how a connecting-side J2534 session reaches the diagnostic software.
//
// The first live session on this PC is the primary mapping: it serves the default socket and the
// sharer's registry profile goes onto the installed PassThru registration. Every further
// concurrent session is a secondary mapping with a random 16-hex-digit mapping ID, its own
// socket, and its own volatile registration naming a hard-linked "Movra-<ID>.so" (the library
// reads its mapping back from that file name). At most 16 mappings live at a time.
//
// J2534ClientOptions carries what the mappings touch of the machine. Every function left empty
// is filled with the real one (winbackend on `install` and `pipes`; the operating system's random
// source); tests replace them with recording fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "j2534/winbackend/install.h"
#include "j2534/winbackend/pipe_listener.h"
#include "j2534/winbackend/session_mapping.h"
#include "net/listener.h"
#include "protocol/registry_profile.h"

namespace movra::workspace {

inline constexpr std::string_view kDeviceBusy = "DeviceBusy";
inline constexpr int64_t kMaxJ2534Mappings = 16;

// The two clean-up log texts.
inline constexpr std::string_view kLogPrimaryCleanupFailed = "清理 J2534 兼容注册信息失败";
inline constexpr std::string_view kLogSecondaryCleanupFailed = "清理 J2534 会话注册信息失败";

struct J2534ClientOptions {
  // The machine the mappings change and the run folder of their sockets.
  winbackend::InstallEnv install;
  winbackend::PipeOptions pipes;

  // Makes sure the program's PassThru library is installed and current; run before the first
  // mapping only. Empty: nothing to prepare.
  std::function<core::Status()> prepare_installation;
  // Writes the sharer's profile (nullptr: none) onto the installed registration, through the
  // elevated helper when needed. Empty: nothing is applied.
  std::function<core::Status(const core::Context&, const j2534::RegistryProfile*)>
      sync_client_registry;
  // The program's own x64 PassThru library image, byte for byte the installed one.
  std::function<core::Result<std::vector<uint8_t>>()> library;

  // Seams; empty: the real ones.
  // Secure random bytes for the mapping ID.
  std::function<core::Status(std::span<uint8_t>)> random;
  // Listens on the default socket (empty ID) or on a mapping's socket.
  std::function<core::Result<net::ListenerPtr>(std::string_view mapping_id)> listen;
  // RegisterSessionMapping of winbackend.
  std::function<core::Result<winbackend::MappingRemover>(
      std::string_view mapping_id, std::string_view share_id, std::span<const uint8_t> library,
      const j2534::RegistryProfile* profile)>
      register_mapping;
  // Returns the installed registration to the program's own values (ApplyRegistryProfile of
  // winbackend with no profile).
  std::function<core::Status()> restore_registration;
};

// Fills every empty seam of `options` with the real function.
void FillJ2534ClientDefaults(J2534ClientOptions& options);

// The mapping ID of 8 random bytes: 16 lower-case hexadecimal digits, first byte first.
std::string MappingIDFromBytes(std::span<const uint8_t, 8> bytes);

}  // namespace movra::workspace
