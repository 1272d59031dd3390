// One network link of the host and the rules that classify it.
//
// A LinkRow holds what rtnetlink reports about a link (plus the two facts only sysfs knows:
// wireless and the udev device type). The functions below are pure: they turn a row into the
// kind and status labels, the shareable flag and the shared-adapter check. Linux operational
// states (RFC 2863 numbering, IF_OPER_*) and carrier replace the Windows interface table's
// OperStatus and MediaConnectState; the labels are the texts the page translates, unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace movra::netadapter {

// Kind labels.
inline constexpr std::string_view kKindPhysicalEthernet = "有线物理网卡";
inline constexpr std::string_view kKindWireless = "无线网卡";
inline constexpr std::string_view kKindBluetooth = "蓝牙";
inline constexpr std::string_view kKindLoopback = "回环接口";
inline constexpr std::string_view kKindTunnel = "隧道接口";
inline constexpr std::string_view kKindPPP = "PPP 接口";
inline constexpr std::string_view kKindMobileBroadband = "移动宽带";
inline constexpr std::string_view kKindEthernet = "以太网";
inline constexpr std::string_view kKindOtherAdapter = "其他适配器";
inline constexpr std::string_view kKindVirtual = "虚拟网卡";

// Status labels.
inline constexpr std::string_view kStatusDisabled = "已禁用";
inline constexpr std::string_view kStatusNotPresent = "设备不可用";
inline constexpr std::string_view kStatusDisconnected = "未连接";
inline constexpr std::string_view kStatusConnected = "已连接";
inline constexpr std::string_view kStatusEnabled = "已启用";
inline constexpr std::string_view kStatusDown = "未运行";
inline constexpr std::string_view kStatusTesting = "测试中";
inline constexpr std::string_view kStatusDormant = "等待连接";
inline constexpr std::string_view kStatusLowerLayerDown = "底层链路未连接";
inline constexpr std::string_view kStatusUnknown = "状态未知";

// Messages of the adapter checks and the capture device.
inline constexpr std::string_view kMsgAdminRequired = "请以管理员身份运行 Movra";
inline constexpr std::string_view kMsgAdapterNotFound = "找不到所选以太网适配器";
inline constexpr std::string_view kMsgManagedTAP =
    "Movra TAP 由 Client 模式使用，请为 Server 选择其他网卡";
inline constexpr std::string_view kMsgNotEthernet = "请选择有线网卡或兼容的虚拟以太网适配器";
inline constexpr std::string_view kMsgAdapterNotPresent = "所选以太网适配器不可用";
inline constexpr std::string_view kMsgAdapterPrefix = "所选以太网适配器";

// Linux operational states (IF_OPER_*).
enum class OperState : uint8_t {
  kUnknown = 0,
  kNotPresent = 1,
  kDown = 2,
  kLowerLayerDown = 3,
  kTesting = 4,
  kDormant = 5,
  kUp = 6,
};

struct LinkRow {
  int Index = 0;
  std::string Name;    // IFLA_IFNAME
  std::string Alias;   // IFLA_IFALIAS (empty when unset)
  uint16_t Type = 0;   // ARPHRD_* (ifi_type)
  uint32_t Flags = 0;  // IFF_* (ifi_flags)
  OperState Oper = OperState::kUnknown;
  std::optional<bool> Carrier;   // IFLA_CARRIER; none when the kernel did not say
  std::vector<uint8_t> Address;  // IFLA_ADDRESS (hardware address)
  std::string LinkKind;          // IFLA_INFO_KIND ("veth", "bridge", "tun", ...), may be empty
  bool Hardware = false;         // backed by a bus device (IFLA_PARENT_DEV_NAME, else sysfs)
  bool Wireless = false;         // sysfs: wireless/ or phy80211
  std::string DevType;           // sysfs uevent DEVTYPE ("wlan", "wwan", "bluetooth", ...)
};

// The adapter GUID of an interface name: the first 16 bytes of SHA-256 over a fixed tag and the
// name, laid out as a version-8 UUID, in braces with upper-case hexadecimal digits.
std::string InterfaceGUID(std::string_view name);
// Lower-case hexadecimal pairs joined by ":"; empty for no bytes or more than 32.
std::string MACText(const std::vector<uint8_t>& address);
// Case-insensitive comparison of GUID texts (ASCII).
bool SameGUID(std::string_view a, std::string_view b);

bool PhysicalEthernet(const LinkRow& row);
bool VirtualEthernet(const LinkRow& row);
bool CanBridge(const LinkRow& row);

struct LinkStatus {
  bool connected = false;
  std::string_view label;
};
LinkStatus ConnectionStatus(const LinkRow& row, bool physical);
std::string_view Kind(const LinkRow& row, bool physical);

// The shared-adapter check, rules in order: a managed TAP, not Ethernet, not present,
// not connected (`adapter_disconnected`). Ok when the adapter may be shared.
core::Status CheckServerEthernet(const LinkRow& row, bool managed_tap);

// Fills the facts that only sysfs (under root, e.g. /sys/class/net) has: Wireless and DevType. A
// missing entry leaves them empty: sysfs shows the namespace it was mounted in, which need not be
// the caller's.
void AddSysfsFacts(const std::filesystem::path& root, LinkRow& row);

// An OS failure as an OperationError: EPERM and EACCES give `admin_required`; anything else
// `adapter_unavailable` "<action>失败（<text>）".
core::Error OSError(std::string_view action, int err);
core::Error OSError(std::string_view action, const core::Error& err);

}  // namespace movra::netadapter
