// The adapter service: inventory, the shared-adapter open, the capture preparation.
#include <linux/capability.h>
#include <pcap/pcap.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include "netadapter/netadapter.h"
#include "netadapter/pcap_device.h"
#include "netadapter/rtnetlink.h"
#include "netadapter/tap_slots.h"
#include "platform/sys_error.h"

namespace movra::netadapter {

namespace {

// Labels a failed socket open as well as a failed link dump, in both Interfaces and OpenEthernet.
constexpr std::string_view kActionLinks = "RTM_GETLINK";
constexpr std::string_view kActionAddresses = "读取网卡 IPv4 地址";

// Groups the address rows by interface index, as text. An interface with several addresses gets
// one entry holding them all; an index without addresses gets no entry, so the caller has to allow
// for a missing key.
std::map<int, std::vector<std::string>> AddressesByIndex(const std::vector<AddrRow>& rows) {
  std::map<int, std::vector<std::string>> by_index;
  for (const auto& row : rows)
    by_index[row.Index].push_back(endpoint::IPv4Prefix{row.Addr, row.Bits}.String());
  // The order is that of text, not of numbers: an address starting with 10 comes before one
  // starting with 9. It makes the list independent of the order in which the kernel reported the
  // addresses.
  for (auto& [index, list] : by_index) std::sort(list.begin(), list.end());
  return by_index;
}

// Expects a row that AddSysfsFacts has already completed, as Interfaces does. A link without a
// name is shown under its GUID.
endpoint::Interface ListedAdapter(const LinkRow& row, std::vector<std::string> ipv4) {
  endpoint::Interface entry;
  entry.GUID = InterfaceGUID(row.Name);
  entry.Name = row.Name.empty() ? entry.GUID : row.Name;
  // Worked out once and passed to both ConnectionStatus and Kind, so the two texts rest on the
  // same answer.
  bool physical = PhysicalEthernet(row);
  entry.CanBridge = CanBridge(row);
  LinkStatus status = ConnectionStatus(row, physical);
  entry.Connected = status.connected;
  entry.Status = std::string(status.label);
  entry.Kind = std::string(Kind(row, physical));
  entry.MAC = MACText(row.Address);
  entry.IPv4 = std::move(ipv4);
  return entry;
}

// Interfaces and OpenEthernet each work from a fresh link dump on a socket of their own, so no
// link state is kept between calls. The two extra interfaces are how the free functions
// PrepareNpcap and OpenSessionTAP below reach the richer calls, by dynamic_cast.
class PlatformAdapter final : public Adapter,
                              public NpcapProgressPreparer,
                              public SessionTAPOpener {
 public:
  explicit PlatformAdapter(Options options)
      : options_(std::move(options)), helpers_(options_.helper) {
    // Defaults fill only the hooks left empty, so a caller's own functions win. Later code calls
    // both without a check, so neither may stay empty.
    if (!options_.elevated) options_.elevated = Elevated;
    if (!options_.managed_tap) options_.managed_tap = IsManagedTAP;
  }

  core::Result<std::vector<endpoint::Interface>> Interfaces(const core::Context& ctx) override {
    if (auto err = ctx.Err()) return core::Fail(*err);
    auto rtnl = RtnlSocket::Open();
    if (!rtnl) return core::Fail(OSError(kActionLinks, rtnl.error()));
    auto links = rtnl->Links();
    if (!links) return core::Fail(OSError(kActionLinks, links.error()));
    auto addresses = rtnl->IPv4Addresses();
    if (!addresses) return core::Fail(OSError(kActionAddresses, addresses.error()));
    auto by_index = AddressesByIndex(*addresses);
    std::vector<endpoint::Interface> list;
    for (auto& row : *links) {
      if (auto err = ctx.Err()) return core::Fail(*err);
      // The sysfs facts go in before the managed-TAP test and the listing, so both work on the
      // completed row.
      AddSysfsFacts(options_.sysfs_net, row);
      if (options_.managed_tap(row)) continue;
      auto found = by_index.find(row.Index);
      list.push_back(ListedAdapter(
          row, found == by_index.end() ? std::vector<std::string>{} : std::move(found->second)));
    }
    // Sorting by name and then by GUID gives a fixed order even when two names are equal.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return a.Name != b.Name ? a.Name < b.Name : a.GUID < b.GUID;
    });
    return list;
  }

  // Looks for the link whose GUID, derived from its name, matches guid, then checks it, obtains
  // the rights and only then opens it. A cancelled ctx is noticed at the start, at each row and
  // after the open, not inside these steps.
  core::Result<std::unique_ptr<endpoint::Device>> OpenEthernet(const core::Context& ctx,
                                                               std::string_view guid) override {
    if (auto err = ctx.Err()) return core::Fail(*err);
    auto rtnl = RtnlSocket::Open();
    if (!rtnl) return core::Fail(OSError(kActionLinks, rtnl.error()));
    auto links = rtnl->Links();
    if (!links) return core::Fail(OSError(kActionLinks, links.error()));
    for (auto& row : *links) {
      if (auto err = ctx.Err()) return core::Fail(*err);
      if (!SameGUID(InterfaceGUID(row.Name), guid)) continue;
      AddSysfsFacts(options_.sysfs_net, row);
      // An unsuitable adapter is refused before Rights runs, so no helper is started for it.
      if (auto status = CheckServerEthernet(row, options_.managed_tap(row)); !status)
        return core::Fail(status.error());
      auto helper = Rights("打开 Npcap 网卡");
      if (!helper) return core::Fail(helper.error());
      // The closed error is only a starting value; both branches below overwrite it.
      core::Result<std::unique_ptr<PcapDevice>> device = core::Fail(core::ErrClosed());
      if (*helper) {
        auto socket = (*helper)->OpenCapture(row.Name);
        if (!socket) return core::Fail(socket.error());
        device = PcapDevice::OpenSocket(row, options_.timings, std::move(socket->fd));
      } else {
        device = PcapDevice::Open(row, options_.timings);
      }
      if (!device) return core::Fail(device.error());
      // A cancel that came during the open must not hand out a device: it is closed here and the
      // caller gets the ctx error.
      if (auto err = ctx.Err()) {
        (void)(*device)->Close();
        return core::Fail(*err);
      }
      return std::unique_ptr<endpoint::Device>(std::move(*device));
    }
    // Reached only when no link in the dump had the wanted GUID.
    return core::Fail(endpoint::NewError(endpoint::kCodeAdapterUnavailable, kMsgAdapterNotFound));
  }

  core::Result<std::unique_ptr<endpoint::Device>> OpenTAP(const core::Context& ctx) override {
    // A given open_tap replaces the whole routine, the ctx and rights checks included.
    if (options_.open_tap) return options_.open_tap(ctx);
    if (auto err = ctx.Err()) return core::Fail(*err);
    auto tap = TAPRights();
    if (!tap) return core::Fail(tap.error());
    auto device = OpenTAPDevice(ctx, *tap);
    if (!device) return core::Fail(device.error());
    return std::unique_ptr<endpoint::Device>(std::move(*device));
  }

  // Takes the same steps as OpenTAP, the open_tap hook included, but ends in OpenSessionTAPDevice.
  core::Result<std::unique_ptr<endpoint::Device>> OpenSessionTAP(
      const core::Context& ctx) override {
    if (options_.open_tap) return options_.open_tap(ctx);
    if (auto err = ctx.Err()) return core::Fail(*err);
    auto tap = TAPRights();
    if (!tap) return core::Fail(tap.error());
    return OpenSessionTAPDevice(ctx, *tap);
  }

  // No driver is carried: preparing means the tun device can be opened by this process.
  core::Status PrepareTAP(const core::Context& ctx) override {
    if (options_.prepare_tap) return options_.prepare_tap(ctx);
    if (auto err = ctx.Err()) return core::Fail(*err);
    auto tap = TAPRights();
    if (!tap) return core::Fail(tap.error());
    // With the helper, it opens the tun device; its start was the check.
    if (!tap->helper) {
      if (auto status = CheckTUN(options_.tap); !status) return status;
    }
    // A cancel during the steps above turns a passed check into the ctx error.
    if (auto err = ctx.Err()) return core::Fail(*err);
    return core::Ok();
  }

  core::Status PrepareNpcap(const core::Context& ctx) override {
    return PrepareNpcapWithProgress(ctx, nullptr);
  }

  // The capture library is linked in, so preparing means: the library works and the process
  // holds the capabilities that capturing needs. Nothing is downloaded or started; the progress
  // function is never called.
  core::Status PrepareNpcapWithProgress(const core::Context& ctx, const ProgressFunc&) override {
    if (auto err = ctx.Err()) return core::Fail(*err);
    const char* version = pcap_lib_version();
    // The null test must come first, since a string_view cannot be built from a null pointer.
    if (version == nullptr || std::string_view(version).find("libpcap") == std::string_view::npos)
      return core::Fail(endpoint::NewError(kCodeNpcapMissing, kMsgNpcapMissing));
    if (auto helper = Rights("检查 Npcap 权限"); !helper) return core::Fail(helper.error());
    return core::Ok();
  }

 private:
  // Null when this process holds the rights itself; else the network helper of the calling
  // thread's namespace (started when there is none), or why it cannot be had.
  core::Result<std::shared_ptr<NetHelper>> Rights(std::string_view action) {
    // A failed capability query is returned as an error, not taken as missing rights, so it never
    // leads to the helper.
    auto elevated = options_.elevated();
    if (!elevated) return core::Fail(OSError(action, elevated.error()));
    if (*elevated) return std::shared_ptr<NetHelper>();
    return helpers_.ForThisNamespace();
  }

  core::Result<TAPOptions> TAPRights() {
    auto helper = Rights("检查 TAP 权限");
    if (!helper) return core::Fail(helper.error());
    // Works on a copy, so the helper put into it serves this one call and options_ stays
    // unchanged.
    TAPOptions tap = options_.tap;
    tap.helper = std::move(*helper);
    return tap;
  }

  // Must stay declared before helpers_: members are built in declaration order, and helpers_ is
  // built from options_.helper.
  Options options_;
  HelperPool helpers_;
};

}  // namespace

std::shared_ptr<Adapter> New(Options options) {
  return std::make_shared<PlatformAdapter>(std::move(options));
}

// An adapter that implements NpcapProgressPreparer is handed a non-empty progress function; in the
// other cases the plain PrepareNpcap runs and progress is not used.
core::Status PrepareNpcap(const core::Context& ctx, Adapter& adapter,
                          const ProgressFunc& progress) {
  if (progress) {
    if (auto* with_progress = dynamic_cast<NpcapProgressPreparer*>(&adapter))
      return with_progress->PrepareNpcapWithProgress(ctx, progress);
  }
  return adapter.PrepareNpcap(ctx);
}

// An adapter that is not a SessionTAPOpener falls back to its ordinary OpenTAP.
core::Result<std::unique_ptr<endpoint::Device>> OpenSessionTAP(const core::Context& ctx,
                                                               endpoint::Adapter& adapter) {
  if (auto* opener = dynamic_cast<SessionTAPOpener*>(&adapter)) return opener->OpenSessionTAP(ctx);
  return adapter.OpenTAP(ctx);
}

// Asks the kernel for the calling thread's capabilities (pid 0). The version 3 layout splits each
// set into 32-bit words, hence the array.
core::Result<bool> Elevated() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0)
    return core::Fail(platform::SysError("capget", errno));
  // Word cap / 32, bit cap % 32: CAP_NET_ADMIN is 12 and CAP_NET_RAW is 13, so both sit in word 0,
  // and the result is true only when both bits of 0x3000 are set.
  auto effective = [&](int cap) { return (data[cap / 32].effective & (1u << (cap % 32))) != 0; };
  return effective(CAP_NET_ADMIN) && effective(CAP_NET_RAW);
}

// The kernel reports the kind tun for tap devices too, so the alias is what tells the managed one
// from other tun and tap links.
bool IsManagedTAP(const LinkRow& row) {
  return row.LinkKind == "tun" && SameGUID(row.Alias, kManagedTAPAlias);
}

}  // namespace movra::netadapter
