/*
 * Reads links, IPv4 addresses and main-table routes from the kernel over rtnetlink, and changes
 * them, using libmnl. A query or change builds its request in a buffer of its own and hands it to
 * Exchange, which numbers it, sends it and feeds the answers to a callback until the kernel ends
 * the exchange. The message callbacks turn one kernel message into one row or skip it, while the
 * attribute callbacks fill in the fields. Calls on one object share its socket and sequence
 * counter without a lock, so they must not overlap.
 */
#include "netadapter/rtnetlink.h"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/sys_error.h"

namespace movra::netadapter {

namespace {

// Large enough for one link message with its attributes, its statistics included.
constexpr size_t kBufferSize = 32768;

// Runs for the attributes nested in IFLA_LINKINFO. A link without a kind, such as a plain network
// card, leaves LinkKind as it was.
int LinkInfoAttr(const nlattr* attr, void* data) {
  auto* row = static_cast<LinkRow*>(data);
  if (mnl_attr_get_type(attr) == IFLA_INFO_KIND && mnl_attr_validate(attr, MNL_TYPE_STRING) >= 0)
    row->LinkKind = mnl_attr_get_str(attr);
  return MNL_CB_OK;
}

// Fills one LinkRow, attribute by attribute, in whatever order the kernel sends them. A missing
// attribute, or a malformed one among those validated here, leaves the field at its initial value
// instead of failing the dump.
int LinkAttr(const nlattr* attr, void* data) {
  auto* row = static_cast<LinkRow*>(data);
  switch (mnl_attr_get_type(attr)) {
    case IFLA_IFNAME:
      if (mnl_attr_validate(attr, MNL_TYPE_STRING) >= 0) row->Name = mnl_attr_get_str(attr);
      break;
    case IFLA_IFALIAS:
      if (mnl_attr_validate(attr, MNL_TYPE_STRING) >= 0) row->Alias = mnl_attr_get_str(attr);
      break;
    case IFLA_OPERSTATE:
      if (mnl_attr_validate(attr, MNL_TYPE_U8) >= 0) {
        uint8_t oper = mnl_attr_get_u8(attr);
        // The range check keeps the enum to states up to kUp; a larger number from the kernel
        // becomes kUnknown.
        row->Oper = oper <= static_cast<uint8_t>(OperState::kUp) ? static_cast<OperState>(oper)
                                                                 : OperState::kUnknown;
      }
      break;
    case IFLA_CARRIER:
      if (mnl_attr_validate(attr, MNL_TYPE_U8) >= 0) row->Carrier = mnl_attr_get_u8(attr) != 0;
      break;
    case IFLA_ADDRESS: {
      // The length is taken as sent: 6 bytes for Ethernet, but other link types can differ, so
      // users of Address must check its size.
      const auto* bytes = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
      row->Address.assign(bytes, bytes + mnl_attr_get_payload_len(attr));
      break;
    }
    case IFLA_LINKINFO:
      mnl_attr_parse_nested(attr, LinkInfoAttr, row);
      break;
    // Only the attribute's presence counts: the kernel sends it for a link that sits on a parent
    // device. The name in it is not read.
    case IFLA_PARENT_DEV_NAME:
      row->Hardware = true;
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

// Appends one row for a link message. Links and Link share it, so data must point to a vector of
// LinkRow.
int LinkMessage(const nlmsghdr* nlh, void* data) {
  if (nlh->nlmsg_type != RTM_NEWLINK) return MNL_CB_OK;
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  LinkRow row;
  row.Index = ifi->ifi_index;
  row.Type = ifi->ifi_type;
  row.Flags = ifi->ifi_flags;
  // Parsing starts after the ifinfomsg header, whose size is the offset given here.
  mnl_attr_parse(nlh, sizeof(*ifi), LinkAttr, &row);
  static_cast<std::vector<LinkRow>*>(data)->push_back(std::move(row));
  return MNL_CB_OK;
}

// Holds an address message's attributes until all are parsed, because the choice between local and
// address can only be made once both had the chance to arrive.
struct AddrScratch {
  uint32_t flags = 0;
  uint32_t created = 0;
  bool has_local = false;
  bool has_address = false;
  std::array<uint8_t, 4> local{};
  std::array<uint8_t, 4> address{};
};

int AddrAttr(const nlattr* attr, void* data) {
  auto* scratch = static_cast<AddrScratch*>(data);
  int type = mnl_attr_get_type(attr);
  // The message header has just 8 bits for flags; this attribute carries all 32 and replaces them.
  // IFA_F_NOPREFIXROUTE (0x200), for one, does not fit the header.
  if (type == IFA_FLAGS && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) {
    scratch->flags = mnl_attr_get_u32(attr);
    return MNL_CB_OK;
  }
  if (type == IFA_CACHEINFO && mnl_attr_get_payload_len(attr) >= sizeof(ifa_cacheinfo)) {
    ifa_cacheinfo info;
    std::memcpy(&info, mnl_attr_get_payload(attr), sizeof(info));
    scratch->created = info.cstamp;
    return MNL_CB_OK;
  }
  // The length test guards the copy below, which writes exactly 4 bytes into a 4-byte array.
  if ((type != IFA_LOCAL && type != IFA_ADDRESS) || mnl_attr_get_payload_len(attr) != 4)
    return MNL_CB_OK;
  auto& target = type == IFA_LOCAL ? scratch->local : scratch->address;
  std::memcpy(target.data(), mnl_attr_get_payload(attr), 4);
  (type == IFA_LOCAL ? scratch->has_local : scratch->has_address) = true;
  return MNL_CB_OK;
}

// Turns one address message into a row. Other families, and prefix lengths that IPv4 cannot have,
// are skipped without failing the dump.
int AddrMessage(const nlmsghdr* nlh, void* data) {
  if (nlh->nlmsg_type != RTM_NEWADDR) return MNL_CB_OK;
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  if (ifa->ifa_family != AF_INET || ifa->ifa_prefixlen > 32) return MNL_CB_OK;
  AddrScratch scratch;
  scratch.flags = ifa->ifa_flags;
  mnl_attr_parse(nlh, sizeof(*ifa), AddrAttr, &scratch);
  // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer on point-to-point links.
  if (!scratch.has_local && !scratch.has_address) return MNL_CB_OK;
  AddrRow row{static_cast<int>(ifa->ifa_index), scratch.has_local ? scratch.local : scratch.address,
              ifa->ifa_prefixlen, scratch.flags, scratch.created};
  static_cast<std::vector<AddrRow>*>(data)->push_back(row);
  return MNL_CB_OK;
}

}  // namespace

// Opens and binds a route socket in the calling thread's network namespace, and it stays tied to
// that namespace. The kernel picks the port id.
core::Result<RtnlSocket> RtnlSocket::Open() {
  mnl_socket* socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (socket == nullptr) return core::Fail(platform::SysError("rtnetlink socket", errno));
  if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
    // Saved first, because closing the socket may change errno.
    int err = errno;
    mnl_socket_close(socket);
    return core::Fail(platform::SysError("rtnetlink bind", err));
  }
  // Strict checking makes the kernel honour the filters of dump requests.
  int one = 1;
  // The result is ignored, so a kernel that lacks the option still gives a usable socket;
  // AddrMessage and RouteMessage filter what arrives in any case.
  mnl_socket_setsockopt(socket, NETLINK_GET_STRICT_CHK, &one, sizeof(one));
  return RtnlSocket(socket);
}

RtnlSocket::RtnlSocket(mnl_socket* socket)
    : socket_(socket), port_(mnl_socket_get_portid(socket)) {}

// The source is left with a null socket, so its destructor closes nothing and it must not be used
// for another exchange. The sequence counter moves along, so numbering continues.
RtnlSocket::RtnlSocket(RtnlSocket&& other) noexcept
    : socket_(std::exchange(other.socket_, nullptr)), port_(other.port_), seq_(other.seq_) {}

RtnlSocket& RtnlSocket::operator=(RtnlSocket&& other) noexcept {
  // Without this test a self-assignment would close the socket it is meant to keep.
  if (this != &other) {
    if (socket_ != nullptr) mnl_socket_close(socket_);
    socket_ = std::exchange(other.socket_, nullptr);
    port_ = other.port_;
    seq_ = other.seq_;
  }
  return *this;
}

RtnlSocket::~RtnlSocket() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
}

// Sends one finished request and runs callback on the messages that answer it. The callback must
// return MNL_CB_OK to go on. After a failure, data may hold part of an answer, which is why the
// callers return the error and drop their rows.
core::Status RtnlSocket::Exchange(void* request, int (*callback)(const nlmsghdr*, void*),
                                  void* data) {
  auto* nlh = static_cast<nlmsghdr*>(request);
  // A new number for each request lets mnl_cb_run tell its answers from those to an earlier one; a
  // mismatch is reported as an error.
  nlh->nlmsg_seq = ++seq_;
  if (mnl_socket_sendto(socket_, nlh, nlh->nlmsg_len) < 0)
    return core::Fail(platform::SysError("rtnetlink send", errno));
  std::vector<char> buf(kBufferSize);
  // Every answer ends in NLMSG_DONE or an error message; the kernel never leaves a request open.
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(socket_, buf.data(), buf.size());
    if (n < 0) {
      // A signal only interrupted the wait; the request is already sent, so receiving again is
      // enough and sending again would be wrong.
      if (errno == EINTR) continue;
      return core::Fail(platform::SysError("rtnetlink receive", errno));
    }
    // For a kernel error message mnl_cb_run sets errno and returns MNL_CB_ERROR. An
    // acknowledgement or NLMSG_DONE gives MNL_CB_STOP. Any other result means more datagrams are
    // to come, so the loop receives again.
    int ret = mnl_cb_run(buf.data(), static_cast<size_t>(n), nlh->nlmsg_seq, port_, callback, data);
    if (ret == MNL_CB_ERROR) return core::Fail(platform::SysError("rtnetlink", errno));
    if (ret == MNL_CB_STOP) return core::Ok();
  }
}

namespace {

// The tx_dropped count of a link message's 64-bit statistics, when it has them.
int TxDroppedMessage(const nlmsghdr* nlh, void* data) {
  if (nlh->nlmsg_type != RTM_NEWLINK) return MNL_CB_OK;
  mnl_attr_parse(
      nlh, sizeof(ifinfomsg),
      [](const nlattr* attr, void* out) {
        if (mnl_attr_get_type(attr) == IFLA_STATS64 &&
            mnl_attr_get_payload_len(attr) >= sizeof(rtnl_link_stats64)) {
          // Copied out because netlink aligns payloads to 4 bytes while this struct holds 64-bit
          // counters. The size test above accepts a longer struct from a newer kernel and skips a
          // shorter one.
          rtnl_link_stats64 stats;
          std::memcpy(&stats, mnl_attr_get_payload(attr), sizeof(stats));
          *static_cast<std::optional<uint64_t>*>(out) = stats.tx_dropped;
        }
        return MNL_CB_OK;
      },
      data);
  return MNL_CB_OK;
}

// A link request: a dump of every link (index 0) or one link by index, without statistics.
nlmsghdr* PutLinkRequest(std::vector<char>& buf, int index, bool stats = false) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETLINK;
  // A single link is answered by the link and then, as asked, an acknowledgement that ends the
  // exchange; a dump ends in NLMSG_DONE.
  nlh->nlmsg_flags = NLM_F_REQUEST | (index == 0 ? NLM_F_DUMP : NLM_F_ACK);
  // libmnl zeroes the extra header, so fields not set here are sent as 0.
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  // Leaving the statistics out keeps the answers small; TxDropped passes stats as true because it
  // needs them.
  if (!stats) mnl_attr_put_u32(nlh, IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
  return nlh;
}

}  // namespace

core::Result<std::vector<LinkRow>> RtnlSocket::Links() {
  std::vector<char> request(MNL_SOCKET_BUFFER_SIZE);
  std::vector<LinkRow> rows;
  if (auto status = Exchange(PutLinkRequest(request, 0), LinkMessage, &rows); !status)
    return core::Fail(status.error());
  return rows;
}

// The index must not be 0: PutLinkRequest would then ask for a dump, and the first link of it
// would be returned.
core::Result<LinkRow> RtnlSocket::Link(int index) {
  std::vector<char> request(MNL_SOCKET_BUFFER_SIZE);
  std::vector<LinkRow> rows;
  if (auto status = Exchange(PutLinkRequest(request, index), LinkMessage, &rows); !status)
    return core::Fail(status.error());
  // An exchange that succeeds without a link message is reported as a missing device, so front()
  // below has a row to take.
  if (rows.empty()) return core::Fail(platform::SysError("rtnetlink", ENODEV));
  return std::move(rows.front());
}

// Reads the counter afresh from the kernel on each call. An answer without usable 64-bit
// statistics fails with ENODATA rather than counting as 0.
core::Result<uint64_t> RtnlSocket::TxDropped(int index) {
  std::vector<char> request(MNL_SOCKET_BUFFER_SIZE);
  std::optional<uint64_t> dropped;
  if (auto status = Exchange(PutLinkRequest(request, index, true), TxDroppedMessage, &dropped);
      !status)
    return core::Fail(status.error());
  if (!dropped) return core::Fail(platform::SysError("rtnetlink", ENODATA));
  return *dropped;
}

core::Result<std::vector<AddrRow>> RtnlSocket::IPv4Addresses() {
  std::vector<char> request(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(request.data());
  nlh->nlmsg_type = RTM_GETADDR;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  // Limits the dump to IPv4; AddrMessage tests the family again.
  ifa->ifa_family = AF_INET;
  std::vector<AddrRow> rows;
  if (auto status = Exchange(nlh, AddrMessage, &rows); !status) return core::Fail(status.error());
  return rows;
}

namespace {

// For changes, whose only expected answer is the acknowledgement that Exchange handles itself.
int Ignore(const nlmsghdr*, void*) { return MNL_CB_OK; }

// Builds the request that adding and deleting an address share; they differ in type and flags.
// NLM_F_ACK is needed, since without an acknowledgement a successful change would get no answer
// and Exchange would keep waiting.
nlmsghdr* PutAddrRequest(std::vector<char>& buf, uint16_t type, uint16_t flags, int index,
                         const std::array<uint8_t, 4>& addr, int bits) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = static_cast<uint8_t>(bits);
  ifa->ifa_flags = IFA_F_PERMANENT;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = static_cast<uint32_t>(index);
  // Local and peer address are the same, which describes an ordinary address with no
  // point-to-point peer.
  mnl_attr_put(nlh, IFA_LOCAL, 4, addr.data());
  mnl_attr_put(nlh, IFA_ADDRESS, 4, addr.data());
  return nlh;
}

// The table is kept beside the row because it only decides whether the route is wanted and is not
// passed on.
struct RouteScratch {
  RouteRow row;
  uint32_t table = 0;
};

// Attributes of another size are ignored. The kernel sends no RTA_DST for a default route, so Dst
// then keeps its initial value and Bits, set by RouteMessage, is 0.
int RouteAttr(const nlattr* attr, void* data) {
  auto* scratch = static_cast<RouteScratch*>(data);
  switch (mnl_attr_get_type(attr)) {
    case RTA_DST:
      if (mnl_attr_get_payload_len(attr) == 4)
        std::memcpy(scratch->row.Dst.data(), mnl_attr_get_payload(attr), 4);
      break;
    case RTA_GATEWAY:
      if (mnl_attr_get_payload_len(attr) == 4)
        std::memcpy(scratch->row.Gateway.data(), mnl_attr_get_payload(attr), 4);
      break;
    case RTA_OIF:
      if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0)
        scratch->row.Oif = static_cast<int>(mnl_attr_get_u32(attr));
      break;
    case RTA_PRIORITY:
      if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0)
        scratch->row.Priority = mnl_attr_get_u32(attr);
      break;
    case RTA_TABLE:
      // Overrides the header's table number, which has 8 bits: a route in table 1000 can be
      // identified only by this attribute.
      if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) scratch->table = mnl_attr_get_u32(attr);
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

// Keeps the unicast routes of the main table; local, broadcast and blackhole routes and those of
// other tables are skipped.
int RouteMessage(const nlmsghdr* nlh, void* data) {
  if (nlh->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_family != AF_INET || rtm->rtm_dst_len > 32) return MNL_CB_OK;
  RouteScratch scratch;
  scratch.table = rtm->rtm_table;
  scratch.row.Bits = rtm->rtm_dst_len;
  scratch.row.Protocol = rtm->rtm_protocol;
  scratch.row.Scope = rtm->rtm_scope;
  scratch.row.Type = rtm->rtm_type;
  mnl_attr_parse(nlh, sizeof(*rtm), RouteAttr, &scratch);
  // Must come after the attributes are parsed, since RTA_TABLE may have replaced the table number.
  if (scratch.table != RT_TABLE_MAIN || scratch.row.Type != RTN_UNICAST) return MNL_CB_OK;
  static_cast<std::vector<RouteRow>*>(data)->push_back(scratch.row);
  return MNL_CB_OK;
}

// Builds the request that AddRoute and DeleteRoute share. It names the main table, in line with
// what IPv4Routes returns.
nlmsghdr* PutRouteRequest(std::vector<char>& buf, uint16_t type, uint16_t flags,
                          const RouteRow& route) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = static_cast<uint8_t>(route.Bits);
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = route.Protocol;
  rtm->rtm_scope = route.Scope;
  // Type 0 stands for not set and is sent as unicast, so a caller may leave it at 0.
  rtm->rtm_type = route.Type == 0 ? uint8_t{RTN_UNICAST} : route.Type;
  mnl_attr_put(nlh, RTA_DST, 4, route.Dst.data());
  // Index 0 is no interface, so the attribute is left out and the kernel is not tied to one.
  if (route.Oif != 0) mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(route.Oif));
  mnl_attr_put_u32(nlh, RTA_PRIORITY, route.Priority);
  // An all-zero gateway means the destination is reached directly on the link, so no next hop is
  // sent.
  if (route.Gateway != std::array<uint8_t, 4>{})
    mnl_attr_put(nlh, RTA_GATEWAY, 4, route.Gateway.data());
  return nlh;
}

}  // namespace

// Brings the link up or down and, when alias is not null, sets its alias in the same request.
// Without NLM_F_CREATE an unknown index is an error and makes no new link.
core::Status RtnlSocket::SetLink(int index, bool up, const std::string* alias) {
  std::vector<char> request(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(request.data());
  nlh->nlmsg_type = RTM_NEWLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  // The change mask limits the request to IFF_UP, so the link's other flags keep their values even
  // though ifi_flags carries none of them.
  ifi->ifi_change = IFF_UP;
  ifi->ifi_flags = up ? IFF_UP : 0;
  if (alias != nullptr) mnl_attr_put_strz(nlh, IFLA_IFALIAS, alias->c_str());
  return Exchange(nlh, Ignore, nullptr);
}

// NLM_F_EXCL makes the call fail when the interface already has this address, instead of changing
// the existing entry.
core::Status RtnlSocket::AddIPv4Address(int index, const std::array<uint8_t, 4>& addr, int bits) {
  std::vector<char> request(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh =
      PutAddrRequest(request, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, index, addr, bits);
  // Prefixes of 31 and 32 bits have no room for a broadcast address, so none is sent for them.
  if (bits < 31) {
    uint32_t host =
        (uint32_t{addr[0]} << 24) | (uint32_t{addr[1]} << 16) | (uint32_t{addr[2]} << 8) | addr[3];
    // Zero bits needs its own case because shifting a 32-bit value by 32 is undefined in C++.
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    uint32_t broadcast = host | ~mask;
    std::array<uint8_t, 4> bytes{
        static_cast<uint8_t>(broadcast >> 24), static_cast<uint8_t>(broadcast >> 16),
        static_cast<uint8_t>(broadcast >> 8), static_cast<uint8_t>(broadcast)};
    mnl_attr_put(nlh, IFA_BROADCAST, 4, bytes.data());
  }
  return Exchange(nlh, Ignore, nullptr);
}

// The index, address and prefix length must match those the address was added with; when nothing
// matches, the kernel's error is returned.
core::Status RtnlSocket::DeleteIPv4Address(int index, const std::array<uint8_t, 4>& addr,
                                           int bits) {
  std::vector<char> request(MNL_SOCKET_BUFFER_SIZE);
  return Exchange(PutAddrRequest(request, RTM_DELADDR, 0, index, addr, bits), Ignore, nullptr);
}

core::Result<std::vector<RouteRow>> RtnlSocket::IPv4Routes() {
  std::vector<char> request(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(request.data());
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  rtm->rtm_table = RT_TABLE_MAIN;
  // Names the table as an attribute too, as a kernel filter. RouteMessage checks the table again,
  // so the result does not depend on that filter.
  mnl_attr_put_u32(nlh, RTA_TABLE, RT_TABLE_MAIN);
  std::vector<RouteRow> rows;
  if (auto status = Exchange(nlh, RouteMessage, &rows); !status) return core::Fail(status.error());
  return rows;
}

// Fails when the main table already has a route to the same destination with the same priority,
// rather than replacing it.
core::Status RtnlSocket::AddRoute(const RouteRow& route) {
  std::vector<char> request(MNL_SOCKET_BUFFER_SIZE);
  return Exchange(PutRouteRequest(request, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route), Ignore,
                  nullptr);
}

// The kernel looks for a route that fits the fields sent, so a row from IPv4Routes can be passed
// back to remove that route. No match is an error.
core::Status RtnlSocket::DeleteRoute(const RouteRow& route) {
  std::vector<char> request(MNL_SOCKET_BUFFER_SIZE);
  return Exchange(PutRouteRequest(request, RTM_DELROUTE, 0, route), Ignore, nullptr);
}

}  // namespace movra::netadapter
