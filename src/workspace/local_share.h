// The local share's building blocks: the check of a start request, the published network of an
// adapter, the switchboard's channel ID, the running share's record, and the awaited clipboard
// copy of the shell. (The in-memory channels attached to the switchboard are
// WorkspaceService::LocalCreator.)
//
// All functions here are thread-safe and keep no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "net/conn.h"
#include "workspace/records.h"

namespace movra::relay {
class Server;
}

namespace movra::workspace {

inline constexpr std::string_view kShareAlreadyEnabled = "ShareAlreadyEnabled";
inline constexpr std::string_view kDeviceUnavailable = "DeviceUnavailable";
inline constexpr std::string_view kInvalidShareConfig = "InvalidShareConfig";
inline constexpr std::string_view kClipboardUnavailable = "ClipboardUnavailable";
inline constexpr uint32_t kMaxShareConnections = 128;
inline constexpr size_t kChannelIDLength = 26;

// Steps of a start request before anything is prepared: both IDs trimmed of white space; both
// empty gives "DeviceUnavailable"; a password that is not empty and not exactly six ASCII digits,
// or more than 128 connections, gives "InvalidShareConfig". Returns the request as accepted.
core::Result<ShareConfig> CheckShareRequest(ShareConfig config);

// The networks an adapter's IPv4 texts (each "a.b.c.d/len" or a bare "a.b.c.d") publish: every
// IPv4 address once, and every prefix of length 1 or more with its host bits cleared once, both
// in first-seen order. For a bare address the prefix comes from the system's interface addresses
// (`system_addresses`, texts "a.b.c.d/len"; empty function or list: none) that carry the same
// address. Texts that are not IPv4 are skipped.
struct ShareNetwork {
  std::vector<std::string> prefixes;
  std::vector<std::string> addresses;

  bool operator==(const ShareNetwork&) const = default;
};
ShareNetwork PhysicalShareNetwork(
    const std::vector<std::string>& ipv4,
    const std::function<std::vector<std::string>()>& system_addresses);
// The system's interface IPv4 addresses as "a.b.c.d/len" (getifaddrs); none on failure.
std::vector<std::string> SystemIPv4Addresses();

// A fresh switchboard channel ID: 26 characters of the RFC 4648 base32 alphabet (A-Z, 2-7), from
// the secure random source.
std::string NewChannelID();
// The same from 26 given random bytes (the low five bits of each pick its character).
std::string ChannelIDFromBytes(std::span<const uint8_t, kChannelIDLength> bytes);

// Opens one relay channel; the caller owns and closes the returned connection.
using LocalOpenChannel = std::function<core::Result<net::ConnPtr>(const core::Context& ctx)>;

// Opens one relay channel; the caller owns and closes the returned connection.
using LocalOpenChannel = std::function<core::Result<net::ConnPtr>(const core::Context& ctx)>;

// The running share (the service's `share`). Guarded by the service mutex.
struct LocalShare {
  ShareConfig config;                          // as accepted; the J2534 ID is the driver's own
  bool published = false;                      // an EnableShare answered online with a share ID
  std::shared_ptr<relay::Server> switchboard;  // the Ethernet switchboard, or none

  // The password while published, else empty.
  std::string PublishedPassword() const { return published ? config.password : std::string(); }
};

// The shell's clipboard copy: queues the copy of `text` on the main thread and returns true, or
// returns false at once when the main loop has ended (nothing is queued). `done` is called once,
// on the main thread, with whether the clipboard took the text.
using ClipboardFunc =
    std::function<bool(const std::string& text, std::function<void(bool ok)> done)>;

// Copies `text` through `copy` and waits at most `limit` for the main thread's answer. Empty
// text, no copy function, an ended main loop, a refusal or no answer in time:
// "ClipboardUnavailable". Must not be called with a lock the main thread may take.
core::Status CopyToClipboard(const ClipboardFunc& copy, const std::string& text,
                             std::chrono::milliseconds limit);

}  // namespace movra::workspace
