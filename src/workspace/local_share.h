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
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "controlpb/control.pb.h"
#include "core/context.h"
#include "core/error.h"
#include "endpoint/manager.h"
#include "j2534/winbackend/drivers.h"
#include "net/conn.h"
#include "protocol/registry_profile.h"
#include "workspace/records.h"

namespace movra::netadapter {
class Adapter;
}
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

// The running share (the service's `share`). `published` is guarded by the service mutex; the
// rest is fixed once the share is prepared.
struct LocalShare {
  ShareConfig config;  // as accepted; the J2534 ID is the driver's own
  // What EnableShare is sent, built once and sent again on every republish.
  ::movra::control::v1::EnableShareRequest request;
  std::shared_ptr<relay::Server> switchboard;  // the Ethernet switchboard, or none
  std::shared_ptr<endpoint::Manager> network;  // the server-mode Ethernet session, or none
  bool published = false;                      // an EnableShare answered online with a share ID
  // The Ethernet session's state events reach the service through this gate; Close shuts it
  // first, so that a late event never reaches a service that is gone.
  struct SinkGate {
    std::mutex mu;
    std::function<void()> on_state;
  };
  std::shared_ptr<SinkGate> gate = std::make_shared<SinkGate>();

  // The password while published, else empty.
  std::string PublishedPassword() const { return published ? config.password : std::string(); }
  // Removes the Ethernet session's sink and shuts it down within network_limit, then closes the
  // switchboard (which ends every channel attached to it). Errors are ignored.
  void Close(std::chrono::milliseconds network_limit);
};

// The share's budgets; the defaults are the product's.
struct ShareTimings {
  std::chrono::milliseconds start{70000};                 // a start's preparation and publish
  std::chrono::milliseconds publish{10000};               // one EnableShare
  std::chrono::milliseconds disable_after_failure{3000};  // the disable after a failed publish
  std::chrono::milliseconds restore_disable{5000};   // disabling a stale share after reconnecting
  std::chrono::milliseconds watch{1000};             // the Ethernet session's watch interval
  std::chrono::milliseconds watch_stop{10000};       // the stop after the session failed
  std::chrono::milliseconds stop{25000};             // the whole stop, served sessions included
  std::chrono::milliseconds disable{8000};           // DisableShare of a page stop
  std::chrono::milliseconds disable_fast{2000};      // DisableShare at shutdown
  std::chrono::milliseconds network_shutdown{8000};  // the Ethernet session's shutdown
  std::chrono::milliseconds wait_poll{40};           // the checks of a wait
  std::chrono::milliseconds switchboard_recovery{3000};
  std::chrono::milliseconds network_recovery{3000};
};

// What the share reaches of the machine, handed over by the start-up.
struct ShareOptions {
  // The platform network adapter the Ethernet session captures and injects on.
  std::shared_ptr<netadapter::Adapter> adapter;
  // The shareable adapters, as the page lists them.
  std::function<core::Result<std::vector<endpoint::Interface>>(const core::Context&)> list_adapters;
  // The installed J2534 drivers, as the page lists them.
  std::function<core::Result<std::vector<winbackend::Driver>>()> list_drivers;
  // The vendor profile of a driver (null: none); empty: winbackend's on this machine.
  std::function<core::Result<j2534::RegistryProfilePtr>(const winbackend::Driver&)>
      read_registry_profile;
  // Stages the embedded 32-bit J2534 host (for "x86" drivers) and names it.
  std::function<core::Result<std::string>()> prepare_j2534_host_x86;
  // The system's interface addresses for bare adapter addresses; empty: SystemIPv4Addresses.
  std::function<std::vector<std::string>()> system_addresses;
  ShareTimings timings;
  endpoint::Timings endpoint_timings;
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
