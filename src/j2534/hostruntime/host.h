// The J2534 host process: a separate process that loads one vendor PassThru library and executes
// the call records (j2534/wire.h) its parent writes on standard input, one at a time, answering
// each on standard output, until standard input ends.
//
// The exchange, as the parent sees it:
//  1. Exactly one start-up response (ID 0, Op 0): status 0 when the library is loaded and the host
//     is ready; status ERR_FAILED with the reason in Error when loading failed, after which the
//     process ends with code 1. When the flags are refused or the standard streams cannot be
//     re-pointed, nothing is written (code 1).
//  2. Per request frame, exactly one response frame with the request's ID and Op, in order; the
//     next request is read only after the previous response was written.
//  3. The end of standard input ends the process with code 0; a request the codec refuses, or
//     anything the host cannot read or write, ends it with code 1 and no response.
//
// Standard output belongs to the exchange alone: before the vendor library is loaded, the
// descriptors 0 and 1 are pointed at /dev/null and the host keeps the pipes it was started with
// on private close-on-exec descriptors, so a vendor that prints, or a child it starts, never
// reaches them. Standard error carries only the flag parser's messages and the final error line.
//
// The same code serves both builds: the program itself (x86-64, for 64-bit vendor libraries) and
// the 32-bit host program (-m32, for 32-bit ones). It depends on the C++ standard library, the
// C library and the call record only; what differs between the builds comes in a HostSystem.
//
// Single-threaded by design: the library is loaded, called and unloaded on the thread that calls
// Run, and the vendor is never entered twice at once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace movra::hostruntime {

// An outcome: nothing, or the error's text.
using HostStatus = std::expected<void, std::string>;

// The architecture of the vendor libraries this build serves ("x64" or "x86"), and the name the
// mismatch message gives the host ("amd64" or "386").
inline constexpr std::string_view kHostArchitecture = sizeof(void*) == 8 ? "x64" : "x86";
inline constexpr std::string_view kHostName = sizeof(void*) == 8 ? "amd64" : "386";

// What the host needs of the system it runs on.
struct HostSystem {
  // "x86" or "x64" for a shared library of those machines, else the error's text.
  std::function<std::expected<std::string, std::string>(const std::string& path)> dll_architecture;
  // Bytes in the system code set as UTF-8. Never fails: what cannot be decoded becomes U+FFFD.
  std::function<std::string(std::string_view bytes)> to_utf8;
  // UTF-8 in the system code set; none when a character has no form there.
  std::function<std::optional<std::string>(std::string_view text)> from_utf8;
  // Moves standard input and output to new close-on-exec descriptors (returned: input, output,
  // owned by the caller) and points 0 and 1 at /dev/null.
  std::function<std::expected<std::pair<int, int>, std::string>()> take_std_streams;
  // When the parent started this process to die with it (the parent-pidfd variable of
  // platform/process.h is set): makes this process group end as soon as the parent does.
  // Nothing when the variable is not set.
  std::function<HostStatus()> die_with_parent;
};

// The prefixes of the failures before loading, which end the host without a response: taking
// over the standard streams, and following the parent.
inline constexpr std::string_view kErrStdHandles = "无法重定向 Host 的标准句柄: ";
inline constexpr std::string_view kErrFollowParent = "无法让 J2534 Host 随父进程结束: ";

// The command line (flag set "j2534host"; one dash or two).
struct HostFlags {
  std::string dll;                    // -dll: absolute path of the vendor library
  std::string device_name;            // -device-name: the name for PassThruOpen; empty: none
  bool compact_ioctl_arrays = false;  // -compact-ioctl-arrays: the packed IOCTL array layout
  bool help = false;                  // -h / -help was given (usage already printed)
};

// Parses the arguments (those after the mode word). Messages and the usage go to `diagnostics`
// as the flag parser writes them; a refusal returns the error's text.
std::expected<HostFlags, std::string> ParseHostFlags(
    std::span<const std::string> args, const std::function<void(std::string_view)>& diagnostics);

// The whole host: parses the flags, then serves on the process's standard streams. Success when
// the flags asked for help or standard input ended; any other outcome is the error to print.
HostStatus Run(std::span<const std::string> args, const HostSystem& system);

// Cuts a text for a response: invalid UTF-8 decoded through to_utf8 (so nothing is refused),
// then at most 1,024 bytes, ending on a character boundary.
std::string ResponseText(std::string_view text, const HostSystem& system);

}  // namespace movra::hostruntime
