/*
 * Classifies a network link from a LinkRow: what kind it is, how its state is labelled, whether it
 * can be bridged and whether the server may use it now. Most rules build on one Ethernet test,
 * split into physical and virtual by the Hardware flag, and callers pass that physical result on
 * to the status and kind rules. Wireless and DevType come from sysfs and must be filled in before
 * the row is classified, or a Wi-Fi card looks like a wired one. The rest derives stable GUIDs,
 * formats MAC addresses and wraps OS errors.
 */
#include "netadapter/link.h"

#include <linux/if.h>
#include <linux/if_arp.h>
#include <openssl/sha.h>

#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "endpoint/adapter.h"
#include "platform/sys_error.h"

namespace movra::netadapter {

namespace {

// Domain tag of the adapter GUID digest; changing it changes every adapter's identity.
constexpr std::string_view kGUIDTag = "movra adapter guid v1:";

constexpr uint16_t kArpRawIP = 519;  // ARPHRD_RAWIP, missing from older headers

bool IsRunning(OperState oper) { return oper == OperState::kUp || oper == OperState::kUnknown; }

// The ARPHRD_ETHER type is not enough by itself: Wi-Fi, mobile broadband and Bluetooth links can
// report it too, so the sysfs facts rule them out.
bool EthernetShape(const LinkRow& row) {
  return row.Type == ARPHRD_ETHER && row.Address.size() == 6 && !row.Wireless &&
         (row.Flags & IFF_LOOPBACK) == 0 && row.DevType != "wwan" && row.DevType != "bluetooth";
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Depends on the name alone, so the same name gives the same GUID on each run and a renamed
// interface gets a different one.
std::string InterfaceGUID(std::string_view name) {
  std::string input(kGUIDTag);
  input.append(name);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // Only the high four bits change: 0x3C becomes 0x8C, so the third group starts with 8.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x80);  // version 8
  // Only the top two bits change, to binary 10: 0xFF becomes 0xBF, so the fourth group starts with
  // 8, 9, A or B.
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const unsigned char* d = digest;
  // In the format string a doubled brace is a literal one; the third brace opens the first field.
  // Only 16 of the 32 digest bytes are used.
  return fmt::format(
      "{{{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-"
      "{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
      d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14],
      d[15]);
}

std::string MACText(const std::vector<uint8_t>& address) {
  if (address.size() > 32) return {};
  std::string text;
  for (uint8_t b : address) {
    if (!text.empty()) text += ':';
    text += fmt::format("{:02x}", b);
  }
  return text;
}

bool SameGUID(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// A wired adapter on a bus: Ethernet framing, 6-byte MAC, a parent device, not wireless.
bool PhysicalEthernet(const LinkRow& row) { return row.Hardware && EthernetShape(row); }

// A software Ethernet adapter (veth, bridge, dummy, tap, vlan, macvlan, bond, ...).
bool VirtualEthernet(const LinkRow& row) { return !row.Hardware && EthernetShape(row); }

// Looks at neither the carrier nor IFF_UP, so an adapter with its cable pulled can still be
// chosen; CheckServerEthernet is the stricter test.
bool CanBridge(const LinkRow& row) {
  if (row.Oper == OperState::kNotPresent) return false;
  return PhysicalEthernet(row) || VirtualEthernet(row);
}

// First matching rule wins. The administrative state is IFF_UP, the media state the carrier; a
// link counts as running in the operational states UP and UNKNOWN (what drivers without
// operational state report: dummy, loopback, tun/tap), as the kernel's IFF_RUNNING does. A veth
// whose peer is down, or a stacked link over a down link, has lost its carrier: "未连接".
LinkStatus ConnectionStatus(const LinkRow& row, bool physical) {
  if ((row.Flags & IFF_UP) == 0) return {false, kStatusDisabled};
  if (row.Oper == OperState::kNotPresent) return {false, kStatusNotPresent};
  // An empty optional does not equal false, so a link whose carrier was not reported goes on to
  // the rules below.
  if (row.Carrier == false) return {false, kStatusDisconnected};
  // Requires a carrier reported as true. A physical link in state UNKNOWN counts as connected,
  // while a virtual one, such as a dummy, falls to the next rule and is labelled enabled.
  if (IsRunning(row.Oper) && row.Carrier == true && (row.Oper == OperState::kUp || physical))
    return {true, kStatusConnected};
  if (IsRunning(row.Oper) && !physical) return {true, kStatusEnabled};
  switch (row.Oper) {
    case OperState::kDown:
      return {false, kStatusDown};
    case OperState::kTesting:
      return {false, kStatusTesting};
    case OperState::kDormant:
      return {false, kStatusDormant};
    case OperState::kLowerLayerDown:
      return {false, kStatusLowerLayerDown};
    // Also reached by a physical link that is UP or UNKNOWN but has no reported carrier, because
    // both running rules above pass it by.
    default:
      return {false, kStatusUnknown};
  }
}

// The order matters: Wi-Fi, Bluetooth and mobile broadband have to be recognised before the
// ARPHRD_ETHER rule near the end, which would label them plain Ethernet when they have hardware
// behind them.
std::string_view Kind(const LinkRow& row, bool physical) {
  if (physical) return kKindPhysicalEthernet;
  if (row.Wireless || row.DevType == "wlan" || row.Type == ARPHRD_IEEE80211 ||
      row.Type == ARPHRD_IEEE80211_RADIOTAP)
    return kKindWireless;
  if (row.DevType == "bluetooth" || row.Type == ARPHRD_6LOWPAN) return kKindBluetooth;
  if (row.Type == ARPHRD_LOOPBACK || (row.Flags & IFF_LOOPBACK) != 0) return kKindLoopback;
  switch (row.Type) {
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE:
    case ARPHRD_NONE:  // tun, wireguard
      return kKindTunnel;
    case ARPHRD_PPP:
      return kKindPPP;
    default:
      break;
  }
  if (row.DevType == "wwan" || row.Type == kArpRawIP) return kKindMobileBroadband;
  // With physical taken from PhysicalEthernet, what arrives here is hardware Ethernet whose
  // address is not 6 bytes long.
  if (row.Hardware && row.Type == ARPHRD_ETHER) return kKindEthernet;
  if (row.Hardware) return kKindOtherAdapter;
  return kKindVirtual;
}

core::Status CheckServerEthernet(const LinkRow& row, bool managed_tap) {
  if (managed_tap)
    return core::Fail(endpoint::NewError(endpoint::kCodeAdapterUnavailable, kMsgManagedTAP));
  bool physical = PhysicalEthernet(row);
  if (!physical && !VirtualEthernet(row))
    return core::Fail(endpoint::NewError(endpoint::kCodeAdapterUnavailable, kMsgNotEthernet));
  // Comes before the status check so that a missing device gives adapter_unavailable;
  // ConnectionStatus would also reject it, but as adapter_disconnected.
  if (row.Oper == OperState::kNotPresent)
    return core::Fail(endpoint::NewError(endpoint::kCodeAdapterUnavailable, kMsgAdapterNotPresent));
  LinkStatus status = ConnectionStatus(row, physical);
  if (!status.connected)
    return core::Fail(endpoint::NewError(endpoint::kCodeAdapterDisconnected,
                                         fmt::format("{}{}", kMsgAdapterPrefix, status.label)));
  return core::Ok();
}

core::Error OSError(std::string_view action, int err) {
  if (err == EPERM || err == EACCES)
    return endpoint::NewError(endpoint::kCodeAdminRequired, kMsgAdminRequired);
  return endpoint::NewError(endpoint::kCodeAdapterUnavailable,
                            fmt::format("{}失败（{}）", action, platform::ErrnoText(err)));
}

// Takes the errno from the error and keeps the error's own text in the message; an error without a
// permission errno ends as adapter_unavailable.
core::Error OSError(std::string_view action, const core::Error& err) {
  int code = platform::ErrnoOf(err);
  if (code == EPERM || code == EACCES)
    return endpoint::NewError(endpoint::kCodeAdminRequired, kMsgAdminRequired);
  return endpoint::NewError(endpoint::kCodeAdapterUnavailable,
                            fmt::format("{}失败（{}）", action, err.Text()));
}

void AddSysfsFacts(const std::filesystem::path& root, LinkRow& row) {
  // An empty name would make dir the root itself, and "." or ".." would not name an entry below
  // it.
  if (row.Name.empty() || row.Name == "." || row.Name == "..") return;
  std::error_code ec;
  std::filesystem::path dir = root / row.Name;
  // The overloads taking ec return false on failure where the others would throw, so an unreadable
  // entry counts as not wireless.
  row.Wireless = std::filesystem::exists(dir / "wireless", ec) ||
                 std::filesystem::exists(dir / "phy80211", ec);
  std::ifstream uevent(dir / "uevent");
  std::string line;
  constexpr std::string_view kDevType = "DEVTYPE=";
  // If the file did not open, the first getline fails and DevType keeps its value. "DEVTYPE=wlan"
  // stores "wlan".
  while (std::getline(uevent, line))
    if (line.starts_with(kDevType)) row.DevType = line.substr(kDevType.size());
}

}  // namespace movra::netadapter
