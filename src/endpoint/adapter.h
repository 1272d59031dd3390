// The seam between the Ethernet sessions and the platform's network hardware.
//
// A session reaches an adapter only through these interfaces: `Adapter` lists the host's adapters
// and opens one as a frame `Device`; the sharing side opens the shared adapter with OpenEthernet,
// the connecting side its own TAP device with OpenTAP. Coded failures are `OperationError`
// payloads inside a core::Error: find one with err.As<OperationError>() and compare `Code`; the
// error's text is `Message`, a Chinese sentence that the page shows (or translates) as it stands.
//
// Thread safety: an `Adapter` may be used from any thread at the same time. A `Device` is read on
// one thread and written on another at the same time, and may be closed from a third; `Close`
// makes a blocked ReadFrame return. The caller that opened a device owns it and closes it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace movra::endpoint {

// Ethernet frames are 14 to 65,535 bytes everywhere in the system.
inline constexpr size_t kMinFrameSize = 14;
inline constexpr size_t kMaxFrameSize = 65535;

// The coded error of the Ethernet sessions and of the adapter code. `Code` is a snake_case word
// (`adapter_unavailable`, `admin_required`, ...), `Message` the sentence for the user.
struct OperationError {
  std::string Code;
  std::string Message;

  bool operator==(const OperationError&) const = default;
};

// An error whose text is message and whose payload is OperationError{code, message}.
core::Error NewError(std::string_view code, std::string_view message);
// The same constructor under a name that says what it makes.
inline core::Error NewOperationError(std::string_view code, std::string_view message) {
  return NewError(code, message);
}

// An IPv4 address with a prefix length, as leased to a member ("169.254.100.7/16").
struct IPv4Prefix {
  std::array<uint8_t, 4> Addr{};
  int Bits = 0;  // 0..32

  bool operator==(const IPv4Prefix&) const = default;
  // "a.b.c.d/n".
  std::string String() const;
};
// Parses "a.b.c.d/n" (dotted decimal without leading zeros, n 0..32); nothing else.
core::Result<IPv4Prefix> ParseIPv4Prefix(std::string_view text);

// One network adapter of the host as listed for the page and the sessions. JSON keys (in this
// order): guid, name, mac, connected, ipv4, canBridge, kind, status; `IPv4` is always written as a
// list, `[]` when empty.
struct Interface {
  std::string GUID;               // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case
  std::string Name;               // the adapter's name
  std::string MAC;                // lower-case hexadecimal pairs joined by ":"; may be empty
  bool Connected = false;         // the link is up
  std::vector<std::string> IPv4;  // "a.b.c.d/n", sorted as text
  bool CanBridge = false;         // the adapter can be the shared adapter
  std::string Kind;               // kind label (Chinese)
  std::string Status;             // status label (Chinese)

  bool operator==(const Interface&) const = default;
};
core::Json InterfaceToJson(const Interface& value);

// One opened frame device.
class Device {
 public:
  virtual ~Device() = default;
  // Releases the device. Runs its work once; every call returns the first call's result. A
  // ReadFrame or WriteFrame in progress returns with an error (core::ErrClosed()).
  virtual core::Status Close() = 0;
  // Puts the IPv4 address and prefix on the device (TAP only; a shared adapter refuses).
  virtual core::Status Configure(const core::Context& ctx, const IPv4Prefix& prefix) = 0;
  // The 6-byte hardware address, fixed when the device was opened.
  virtual std::array<uint8_t, 6> MAC() const = 0;
  // A display name, fixed when the device was opened.
  virtual std::string Name() const = 0;
  // Blocks until one whole frame (14..65,535 bytes) arrives, the device fails or it is closed.
  virtual core::Result<std::vector<uint8_t>> ReadFrame() = 0;
  // A frame that is already there, without waiting: nullopt when none is (or when the device
  // cannot tell). A failure is left to the next ReadFrame to report. Called by the reader only.
  virtual std::optional<std::vector<uint8_t>> TryReadFrame() { return std::nullopt; }
  // Writes one frame.
  virtual core::Status WriteFrame(std::span<const uint8_t> frame) = 0;
  // Writes the frames in order, as WriteFrame would one by one (the first failure ends it).
  virtual core::Status WriteFrames(std::span<const std::span<const uint8_t>> frames) {
    for (const auto& frame : frames) {
      if (auto written = WriteFrame(frame); !written) return written;
    }
    return core::Ok();
  }
  // True when WriteFrames hands frames to the system together (one call for a burst), so that a
  // writer gains by gathering the frames that came together before writing them.
  virtual bool WritesBursts() const { return false; }
};

// The platform's adapter service.
class Adapter {
 public:
  virtual ~Adapter() = default;
  // The host's adapters, sorted by Name then GUID (byte order). The context's own error when it
  // ends.
  virtual core::Result<std::vector<Interface>> Interfaces(const core::Context& ctx) = 0;
  // Opens the adapter whose GUID equals guid ignoring case for capture and injection. An
  // OperationError with Code `adapter_disconnected` means the adapter exists but its link is
  // down, so the caller may wait and try again.
  virtual core::Result<std::unique_ptr<Device>> OpenEthernet(const core::Context& ctx,
                                                             std::string_view guid) = 0;
  // Opens the program's TAP device.
  virtual core::Result<std::unique_ptr<Device>> OpenTAP(const core::Context& ctx) = 0;
};

// Codes of the adapter code that the sessions compare.
inline constexpr std::string_view kCodeAdapterUnavailable = "adapter_unavailable";
inline constexpr std::string_view kCodeAdapterDisconnected = "adapter_disconnected";
inline constexpr std::string_view kCodeAdminRequired = "admin_required";

}  // namespace movra::endpoint

namespace movra::endpoint {

// True when two adapter GUIDs are equal ignoring the letter case, as OpenEthernet compares them.
bool SameGUID(std::string_view a, std::string_view b);

// A hardware address as lower-case hexadecimal pairs joined by colons ("02:00:5e:10:00:01").
std::string FormatMAC(const std::array<uint8_t, 6>& mac);

}  // namespace movra::endpoint
