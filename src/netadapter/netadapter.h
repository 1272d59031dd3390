// Implements endpoint/adapter.h's Adapter and Device; the sessions never include netadapter/.
//
// The Linux adapter service: the host's network adapters for the page and the Ethernet sessions,
// the shared adapter opened for capture and injection (libpcap), and the capture preparation.
//
// `New` builds the service. It keeps no state between calls: every operation reads the kernel
// afresh (rtnetlink for links, carrier, operational state and IPv4 addresses; sysfs only for what
// netlink lacks: wireless and the udev device type). Links and sockets belong to the network
// namespace of the calling thread; an opened device stays in the namespace it was opened in.
//
// Every failure is an endpoint::OperationError (`adapter_unavailable`, `adapter_disconnected`,
// `admin_required`, ...) except a done context, which is returned as the context's own error, and
// the device's plain frame-length and closed-device errors.
//
// Thread safety: the service may be used from any number of threads at the same time.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "endpoint/adapter.h"
#include "netadapter/helper_client.h"
#include "netadapter/link.h"
#include "netadapter/tap_device.h"

namespace movra::netadapter {

// Stages of a capture preparation reported to the page. On Linux the capture library is a
// package dependency, so neither is ever reported; the values stay part of the vocabulary.
inline constexpr std::string_view kProgressDownloading = "downloading";
inline constexpr std::string_view kProgressInstalling = "installing";
using NpcapProgress = std::string_view;
using ProgressFunc = std::function<void(NpcapProgress)>;

// Codes and messages of the capture preparation that the page knows.
inline constexpr std::string_view kCodeNpcapMissing = "npcap_missing";
inline constexpr std::string_view kMsgNpcapMissing = "找不到 Npcap x64 运行库，请安装或修复 Npcap";
inline constexpr std::string_view kCodeNpcapInstallBusy = "npcap_install_busy";
inline constexpr std::string_view kCodeNpcapDownloadUnavailable = "npcap_download_unavailable";
inline constexpr std::string_view kCodeNpcapDownloadFailed = "npcap_download_failed";
inline constexpr std::string_view kCodeNpcapInstallCancelled = "npcap_install_cancelled";
inline constexpr std::string_view kCodeNpcapRebootRequired = "npcap_reboot_required";
inline constexpr std::string_view kCodeNpcapInstallFailed = "npcap_install_failed";
inline constexpr std::string_view kCodeNpcapServiceUnavailable = "npcap_service_unavailable";
inline constexpr std::string_view kCodeTAPMissing = "tap_missing";
inline constexpr std::string_view kMsgTAPMissing =
    "找不到 Movra TAP 设备，请检查 TAP-Windows6 驱动和网卡状态";

// The capture device's timings.
struct DeviceTimings {
  // Longest wait for data before the reader looks at the stop signal and the link again.
  std::chrono::milliseconds wait = std::chrono::milliseconds(250);
  // The adapter's link is re-read at most this often while reading.
  std::chrono::milliseconds link_check = std::chrono::seconds(1);
};

struct Options {
  // Where sysfs lists the network devices (tests pass a temporary tree).
  std::filesystem::path sysfs_net = "/sys/class/net";
  // "Elevated": CAP_NET_ADMIN and CAP_NET_RAW in the effective set. Empty: Elevated(). A process
  // without them has the network helper (helper_client.h) open adapters and change TAP links.
  std::function<core::Result<bool>()> elevated;
  HelperOptions helper;
  // Whether a link is one of the program's own TAP adapters (left out of the list, refused as the
  // shared adapter). Empty: IsManagedTAP().
  std::function<bool(const LinkRow&)> managed_tap;
  // Overrides of the TAP side (OpenTAP, PrepareTAP) for tests. Empty: the tun device below.
  std::function<core::Result<std::unique_ptr<endpoint::Device>>(const core::Context&)> open_tap;
  std::function<core::Status(const core::Context&)> prepare_tap;
  // The tun device, the set-up lock's run folder and the address timings of the TAP devices.
  TAPOptions tap;
  DeviceTimings timings;
};

// The adapter service: exactly endpoint::Adapter plus the two preparations.
class Adapter : public endpoint::Adapter {
 public:
  // Makes capturing possible: Ok when the capture library is usable and the process is
  // elevated; `admin_required` otherwise. Never downloads or runs anything.
  virtual core::Status PrepareNpcap(const core::Context& ctx) = 0;
  virtual core::Status PrepareTAP(const core::Context& ctx) = 0;
};

// The optional per-session TAP open (slots 1..16), found with dynamic_cast.
class SessionTAPOpener {
 public:
  virtual ~SessionTAPOpener() = default;
  virtual core::Result<std::unique_ptr<endpoint::Device>> OpenSessionTAP(
      const core::Context& ctx) = 0;
};

// The optional preparation with progress, found with dynamic_cast.
class NpcapProgressPreparer {
 public:
  virtual ~NpcapProgressPreparer() = default;
  virtual core::Status PrepareNpcapWithProgress(const core::Context& ctx,
                                                const ProgressFunc& progress) = 0;
};

std::shared_ptr<Adapter> New(Options options = {});

// The workspace's entry: the adapter's preparation with progress when it offers one and a
// progress function is given, else its PrepareNpcap.
core::Status PrepareNpcap(const core::Context& ctx, Adapter& adapter, const ProgressFunc& progress);

// The session paths' entry: the adapter's OpenSessionTAP when it offers one, else its OpenTAP.
core::Result<std::unique_ptr<endpoint::Device>> OpenSessionTAP(const core::Context& ctx,
                                                               endpoint::Adapter& adapter);

// CAP_NET_ADMIN and CAP_NET_RAW are both in the calling thread's effective set.
core::Result<bool> Elevated();
// The default TAP rule: a tun/tap link whose alias is "Movra TAP" (ignoring case).
bool IsManagedTAP(const LinkRow& row);

}  // namespace movra::netadapter
