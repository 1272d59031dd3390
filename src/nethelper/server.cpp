/*
 * Carries out privileged network requests, one at a time, for the program at the other end of a
 * Unix socket. Serve checks the socket, the peer and its own rights, sends a first reply to say it
 * is ready, then answers each message with one reply. Handle parses a message and either opens a
 * TAP or capture socket, whose descriptor goes back with the reply, or changes a link. OpenTAP
 * records each link in opened_, and Change works only on links found there, so a TAP must be
 * opened before it can be configured.
 */
#include "nethelper/server.h"

#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "endpoint/adapter.h"
#include "netadapter/link.h"
#include "netadapter/netadapter.h"
#include "netadapter/rtnetlink.h"
#include "netadapter/tap_address.h"
#include "netadapter/tap_slots.h"
#include "platform/sys_error.h"

namespace movra::nethelper {

namespace {

using netadapter::HelperOp;
using netadapter::HelperReply;
using netadapter::HelperRequest;

// What the capture needs for a TCP window of merged packets (libpcap's default is 2 MiB).
constexpr int kCaptureBufferBytes = 16 << 20;

core::Error Coded(std::string_view code, std::string_view message) {
  return endpoint::NewError(code, message);
}

core::Error Sys(std::string_view op, int err) { return platform::SysError(op, err); }

// A number in a sysfs file ("-1" included); nullopt when it cannot be read.
std::optional<int64_t> ReadNumber(const std::filesystem::path& path) {
  std::ifstream in(path);
  int64_t value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

}  // namespace

// The descriptor in the result is set only after a successful open. Every failure becomes an error
// reply, so a bad request does not end the loop in Serve.
std::pair<HelperReply, platform::UniqueFd> Server::Handle(std::string_view message) {
  auto fail = [](const core::Error& err) {
    return std::pair<HelperReply, platform::UniqueFd>(netadapter::HelperErrorReply(err),
                                                      platform::UniqueFd());
  };
  auto request = netadapter::ParseHelperRequest(message);
  if (!request) return fail(request.error());
  if (request->op == HelperOp::kTAP || request->op == HelperOp::kCapture) {
    auto opened = request->op == HelperOp::kTAP ? OpenTAP(*request) : OpenCapture(*request);
    if (!opened) return fail(opened.error());
    HelperReply reply;
    reply.value = opened->first;
    return {reply, std::move(opened->second)};
  }
  if (auto status = Change(*request); !status) return fail(status.error());
  return {HelperReply{}, platform::UniqueFd()};
}

// The request's flag picks the mode: set, a new link is created; clear, an existing marked link is
// attached. On any failure the descriptor closes on return, and a new link, not being persistent,
// goes with it.
core::Result<std::pair<int, platform::UniqueFd>> Server::OpenTAP(const HelperRequest& r) {
  if (!netadapter::SlotOfName(r.name))
    return core::Fail(Coded(endpoint::kCodeAdapterUnavailable, kMsgNotSlotName));
  auto rtnl = netadapter::RtnlSocket::Open();
  if (!rtnl) return core::Fail(rtnl.error());
  if (!r.flag) {
    // Only a link that bears the program's mark is attached; anything else under a slot name
    // belongs to someone else.
    auto links = rtnl->Links();
    if (!links) return core::Fail(links.error());
    const netadapter::LinkRow* found = nullptr;
    for (const auto& link : *links)
      if (link.Name == r.name) found = &link;
    if (found == nullptr || !netadapter::IsManagedTAP(*found))
      return core::Fail(Coded(endpoint::kCodeAdapterUnavailable, kMsgNotMarked));
    // A persistent link that another user owns stays theirs. sysfs must show this very link
    // (it may show another namespace); root passes.
    if (caller_ != 0) {
      // The kernel lets a holder of CAP_NET_ADMIN attach whoever owns the link, so the owner is
      // compared here. An owner of -1 means none is set. For caller 1000, owners -1 and 1000 pass
      // and 1001 is refused, as is a link whose files cannot be read.
      const auto dir = options_.sysfs_net / r.name;
      auto index = ReadNumber(dir / "ifindex");
      auto owner = ReadNumber(dir / "owner");
      if (!index || *index != found->Index || !owner ||
          (*owner != -1 && *owner != static_cast<int64_t>(caller_)))
        return core::Fail(Coded(endpoint::kCodeAdapterUnavailable, kMsgNotMarked));
    }
  }
  // Non-blocking mode belongs to the open file, so it stays in force for the program that receives
  // the descriptor. Close-on-exec belongs to this descriptor alone and does not travel.
  platform::UniqueFd fd(::open(options_.tun_path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return core::Fail(Sys("open tun", errno));
  ifreq ifr{};
  // The slot check above bounds the length: the longest slot name has nine characters and ifr_name
  // holds 16 bytes. The zeroed struct supplies the terminator.
  std::memcpy(ifr.ifr_name, r.name.data(), r.name.size());
  // IFF_NO_PI leaves out the four-byte packet header, so reads and writes carry bare Ethernet
  // frames. IFF_TUN_EXCL makes creation fail when the name already exists, instead of attaching to
  // that link.
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI | (r.flag ? IFF_TUN_EXCL : 0);
  if (::ioctl(fd.Get(), TUNSETIFF, &ifr) != 0) return core::Fail(Sys("TUNSETIFF", errno));
  // A new link is the caller's: only the caller (or a holder of the right) may attach to it. An
  // attached one keeps its owner.
  if (r.flag && ::ioctl(fd.Get(), TUNSETOWNER, static_cast<unsigned long>(caller_)) != 0)
    return core::Fail(Sys("TUNSETOWNER", errno));
  int index = static_cast<int>(::if_nametoindex(r.name.c_str()));
  if (index == 0) return core::Fail(Sys("if_nametoindex", errno));
  int on = 1;
  if (::ioctl(fd.Get(), TUNSETCARRIER, &on) != 0) return core::Fail(Sys("TUNSETCARRIER", errno));
  const std::string alias(netadapter::kManagedTAPAlias);
  // Brings the link up and writes the alias in one step. A new link counts as managed only from
  // here on, and a later attach depends on that mark.
  if (auto status = rtnl->SetLink(index, true, &alias); !status) return core::Fail(status.error());
  // Recorded last, so a failed open leaves no entry. If the kernel has reused the index, the new
  // name replaces the old one.
  opened_[index] = r.name;
  return std::pair<int, platform::UniqueFd>(index, std::move(fd));
}

core::Result<std::pair<int, platform::UniqueFd>> Server::OpenCapture(const HelperRequest& r) {
  auto rtnl = netadapter::RtnlSocket::Open();
  if (!rtnl) return core::Fail(rtnl.error());
  auto links = rtnl->Links();
  if (!links) return core::Fail(links.error());
  const netadapter::LinkRow* row = nullptr;
  for (auto& link : *links) {
    if (link.Name != r.name) continue;
    // Only the matching link gets its sysfs facts, and it needs them before CheckServerEthernet
    // judges the row.
    netadapter::AddSysfsFacts(options_.sysfs_net, link);
    row = &link;
  }
  if (row == nullptr)
    return core::Fail(Coded(endpoint::kCodeAdapterUnavailable, netadapter::kMsgAdapterNotFound));
  if (auto status = netadapter::CheckServerEthernet(*row, netadapter::IsManagedTAP(*row)); !status)
    return core::Fail(status.error());
  // Protocol 0 until bound: no frame of another adapter gets in before the bind.
  platform::UniqueFd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return core::Fail(Sys("socket AF_PACKET", errno));
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  // The field is in network byte order. Binding with ETH_P_ALL is what starts the flow of frames,
  // of every protocol and from this interface only.
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = row->Index;
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    return core::Fail(Sys("bind AF_PACKET", errno));
  // The membership belongs to the socket, so promiscuous mode lasts while the program holds the
  // descriptor and ends by itself when the last copy closes.
  packet_mreq promisc{};
  promisc.mr_ifindex = row->Index;
  promisc.mr_type = PACKET_MR_PROMISC;
  if (::setsockopt(fd.Get(), SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promisc, sizeof(promisc)) != 0)
    return core::Fail(Sys("PACKET_ADD_MEMBERSHIP", errno));
  int one = 1;
  // The VLAN tag that the adapter took off comes with each frame, to be put back.
  if (::setsockopt(fd.Get(), SOL_PACKET, PACKET_AUXDATA, &one, sizeof(one)) != 0)
    return core::Fail(Sys("PACKET_AUXDATA", errno));
  int size = kCaptureBufferBytes;
  // The forced form may exceed the system's limit for receive buffers but needs CAP_NET_ADMIN. The
  // plain form is cut to that limit. A smaller buffer is accepted, so neither result fails the
  // open.
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
    (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  return std::pair<int, platform::UniqueFd>(row->Index, std::move(fd));
}

// Confirms that an index still means the TAP opened through this server. The kernel is asked each
// time, because a link can vanish between requests without the helper being told.
core::Status Server::CheckOpened(int index) {
  auto found = opened_.find(index);
  if (found == opened_.end())
    return core::Fail(Coded(endpoint::kCodeAdapterUnavailable, kMsgNotOpened));
  auto rtnl = netadapter::RtnlSocket::Open();
  if (!rtnl) return core::Fail(rtnl.error());
  auto link = rtnl->Link(index);
  // Gone (its descriptor closed), or the index now names another link.
  if (!link || link->Name != found->second || link->LinkKind != "tun") {
    // Dropping the entry makes later requests for this index fail at the lookup above until the
    // TAP is opened again. A failed query counts as a vanished link too.
    opened_.erase(found);
    return core::Fail(Coded(endpoint::kCodeAdapterUnavailable, kMsgNotOpened));
  }
  return core::Ok();
}

core::Status Server::Change(const HelperRequest& r) {
  if (auto status = CheckOpened(r.index); !status) return status;
  auto rtnl = netadapter::RtnlSocket::Open();
  if (!rtnl) return core::Fail(rtnl.error());
  // An address brings its subnet's route: the same rule as for routes.
  if (!netadapter::AllowedSessionRoute(r.prefix) && r.op != HelperOp::kLink)
    return core::Fail(Coded(netadapter::kCodeRouteConflict, netadapter::kMsgRouteRefused));
  netadapter::RouteRow route;
  route.Dst = netadapter::NetworkOf(r.prefix);
  route.Bits = r.prefix.Bits;
  route.Oif = r.index;
  route.Priority = r.metric;
  route.Protocol = netadapter::kRouteProtocol;
  // Link scope marks destinations reached directly over the TAP, which fits a route with no
  // gateway.
  route.Scope = RT_SCOPE_LINK;
  route.Type = RTN_UNICAST;
  switch (r.op) {
    case HelperOp::kLink: {
      const std::string alias(netadapter::kManagedTAPAlias);
      return rtnl->SetLink(r.index, r.flag, &alias);
    }
    case HelperOp::kAddrAdd:
      // The address goes in with its host bits, unlike a route: it is the interface's own address,
      // and the prefix length only sets its subnet.
      return rtnl->AddIPv4Address(r.index, r.prefix.Addr, r.prefix.Bits);
    case HelperOp::kAddrDel:
      return rtnl->DeleteIPv4Address(r.index, r.prefix.Addr, r.prefix.Bits);
    case HelperOp::kRouteAdd:
      return rtnl->AddRoute(route);
    case HelperOp::kRouteDel:
      // The kernel matches the protocol too: only a route with the program's mark goes.
      return rtnl->DeleteRoute(route);
    // The open operations are dealt with in Handle and have no case here; one that got this far
    // would end as EINVAL.
    default:
      break;
  }
  return core::Fail(Sys("network helper", EINVAL));
}

namespace {

// Sends one reply as one message. The descriptor is only lent: the kernel puts its own reference
// into the message, so the caller may close its copy as soon as this returns. False means the
// reply could not be delivered.
bool SendReply(int fd, const HelperReply& reply, const platform::UniqueFd& handed) {
  const std::string text = netadapter::FormatHelperReply(reply);
  iovec iov{const_cast<char*>(text.data()), text.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // The buffer is sized with CMSG_SPACE, which counts the padding, while cmsg_len below uses
  // CMSG_LEN, which does not. Without a descriptor the message carries no control data at all.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (handed) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    const int number = handed.Get();
    std::memcpy(CMSG_DATA(c), &number, sizeof(number));
  }
  for (;;) {
    // With MSG_NOSIGNAL a closed peer shows up as an error rather than SIGPIPE. Only an
    // interrupted call is repeated.
    if (::sendmsg(fd, &msg, MSG_NOSIGNAL) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

// Returns 2 when the socket or its peer is not acceptable, 3 when the rights are missing, and 0
// once the program has gone.
int Serve(int fd, const ServerOptions& options) {
  int domain = 0, type = 0;
  socklen_t len = sizeof(domain);
  // On something that is not a socket, such as a terminal, getsockopt fails, so a start by hand
  // ends here. SOCK_SEQPACKET matters because it keeps message boundaries, and the loop below
  // takes each receive as one whole request.
  bool socket_ok = ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
  len = sizeof(type);
  socket_ok = socket_ok && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 &&
              type == SOCK_SEQPACKET;
  if (!socket_ok) {
    std::fputs(
        "movra-nethelper: not started by movra (its standard input must be the program's socket "
        "pair)\n",
        stderr);
    return 2;
  }
  ucred peer{};
  len = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return 2;
  // The caller is the user who started the helper (root passes).
  if (peer.uid != ::getuid() && peer.uid != 0) {
    std::fputs("movra-nethelper: the socket's peer is another user\n", stderr);
    return 2;
  }
  auto elevated = netadapter::Elevated();
  if (!elevated || !*elevated) {
    // The refusal goes out as a reply, so the program can read the reason instead of only finding
    // the socket closed.
    HelperReply refusal =
        netadapter::HelperErrorReply(Coded(endpoint::kCodeAdminRequired, kMsgNoRights));
    (void)SendReply(fd, refusal, platform::UniqueFd());
    return 3;
  }
  // This reply answers no request. The program has to read it first, or it would take it for the
  // answer to its first request.
  if (!SendReply(fd, HelperReply{}, platform::UniqueFd())) return 0;
  Server server(peer.uid, options);
  // The spare byte exposes messages that are too long: one byte over the limit still fits and
  // fails the length check, and anything longer sets MSG_TRUNC.
  char buf[netadapter::kMaxHelperMessage + 1];
  for (;;) {
    iovec iov{buf, sizeof(buf)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // No room is given for control data, so a descriptor sent with a request is discarded by the
    // kernel and sets MSG_CTRUNC, which makes the request malformed.
    ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;  // the program closed its end (or is gone)
    // Made anew on each pass, so a descriptor handed back is closed here before the next message
    // is read.
    std::pair<HelperReply, platform::UniqueFd> answer;
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
        static_cast<size_t>(n) > netadapter::kMaxHelperMessage) {
      answer.first =
          netadapter::HelperErrorReply(core::Error::New("malformed helper message: length"));
    } else {
      answer = server.Handle(std::string_view(buf, static_cast<size_t>(n)));
    }
    if (!SendReply(fd, answer.first, answer.second)) return 0;
    // answer.second closes here: the helper keeps none of the descriptors it handed back.
  }
}

}  // namespace movra::nethelper
