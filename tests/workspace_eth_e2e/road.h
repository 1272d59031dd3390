// Two whole workspaces sharing an Ethernet segment, each a process of its own in a network
// namespace of its own, for the end-to-end test and its benchmark. The namespaces are those of
// tests/eth_e2e's segment (segment.h):
//
//   lan    169.254.100.1/16 (web server, iperf3 server) on veth lan0
//            | veth
//   share  share0, 169.254.100.2/16: the adapter the sharing workspace shares; wan0 192.0.2.1/24
//          with the managed relay and the rendezvous (both served by this process, their sockets
//          made in this namespace)
//            | veth
//   conn   wan0 192.0.2.2/24; the connecting workspace's session TAP (169.254.100.100/16, the
//          control server's first session address)
//
// With RoadOptions::nat conn sits behind a home router of its own (tests/punch_nat/nat.h):
//
//   share  wan0 192.0.2.1/24
//            | veth
//   connnat wan0 192.0.2.2/24 (masquerades what leaves; drops unsolicited datagrams) and
//          lan0 198.51.100.1/24
//            | veth
//   conn   wan0 198.51.100.2/24, default route through connnat
//
// so the relay and the rendezvous see conn at the router's outside address, as a server on the
// internet would, and a direct link must punch through the router.
//
// The control server runs in this process on its loopback; each namespace reaches it on its own
// loopback through a forwarder, so both workspaces use the plain control connection that the
// service allows only for a loopback address. Sessions come from the control server's hooks: the
// connecting device opens one to the share with a transport policy, the sharing workspace
// accepts it, both get plans and report their results.
//
// Tear-down order: the workspaces quit first (the share stops, the paths release), then the
// relay, the rendezvous, the forwarders, the control server and the namespaces.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admitrelay/admitrelay.h"
#include "core/error.h"
#include "core/json.h"
#include "nat.h"
#include "rendezvous/rendezvous.h"
#include "segment.h"
#include "tests/support/controlserver/controlserver.h"
#include "workspace_node/node.h"

namespace movra::wse2e {

using ethe2e::Role;
using ethe2e::Segment;
using workspacenode::Node;
using workspacenode::Text;

inline constexpr char kShareHostIP[] = "169.254.100.2";
inline constexpr char kMemberIP[] = "169.254.100.100";
inline constexpr char kRelayNode[] = "relay-ns";
// RoadOptions::test_net: the segment on 192.0.2.0/24, the wan moved to 203.0.113.0/24.
inline constexpr char kTestNetLanIP[] = "192.0.2.1";
inline constexpr char kTestNetShareHostIP[] = "192.0.2.2";
inline constexpr char kTestNetShareWanIP[] = "203.0.113.1";
inline constexpr char kTestNetConnWanIP[] = "203.0.113.2";
inline constexpr char kNatInsideIP[] = "198.51.100.1";
inline constexpr char kConnBehindNatIP[] = "198.51.100.2";

// Runs fn on a thread of its own that joined the namespace ns first; every thread fn starts
// begins in that namespace too, and sockets made there stay there.
core::Status InNetns(const std::string& ns, const std::function<void()>& fn);

// A TCP listener on 127.0.0.1 inside a namespace whose connections are carried, byte for byte, to
// target (host:port) as this process's own namespace reaches it.
class Forwarder {
 public:
  static core::Result<std::unique_ptr<Forwarder>> Start(const std::string& ns,
                                                        const std::string& target);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;
  // "127.0.0.1:port" as seen from inside the namespace.
  std::string Address() const;

 private:
  Forwarder() = default;
  void Accept();
  void Pump(int a, int b);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::string target_;
  std::thread acceptor_;
  std::mutex mu_;
  bool closing_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

// iperf3 for `seconds` from the role's namespace to the lan host's server (reverse: from the lan
// host to it); the bits per second received.
core::Result<double> Iperf(const Segment& net, Role from, int seconds, bool reverse);

struct RoadOptions {
  std::string node_executable;
  // The control server's options (its address and TLS mode are the road's own).
  controlserver::Options server;
  // The share's limit of sessions at once.
  uint32_t max_connections = 4;
  // The share's password (OpenSession gives it too); empty: none.
  std::string share_password;
  // conn behind a masquerading router namespace (NATRouter) instead of on the wan segment.
  bool nat = false;
  // The shared segment on TEST-NET-1 instead of link-local: share0 192.0.2.2/24 and the lan host
  // 192.0.2.1/24 (besides its link-local address); the wan moves to 203.0.113.0/24 (sharing host
  // .1, conn .2) so that it stays apart from the segment. Not with `nat`.
  bool test_net = false;
  // Not empty: both workspace nodes run as an ordinary user (tests/punch_nat/unprivileged.h)
  // with this network helper doing the privileged acts.
  std::string unprivileged_helper;
};

// The router in front of conn that RoadOptions::nat puts there (its outside link is wan0).
punchnat::Router NATRouter(const Segment& net);

// Whether the page's session list (GetIncomingSessions, GetOutgoingSessions) holds this ID.
bool HasSession(const core::Json& list, const std::string& id);
// The page's record of that session in the list, null when it has none.
core::Json SessionIn(const core::Json& list, const std::string& id);

class Road {
 public:
  // A null road (and the reason in *skip_reason) where namespaces cannot be made here.
  static core::Result<std::unique_ptr<Road>> Make(const RoadOptions& options,
                                                  std::string* skip_reason);
  ~Road();
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  Segment& Net() { return *segment_; }
  controlserver::ControlServer& Server() { return *server_; }
  Node& Sharing() { return *share_; }
  Node& Connecting() { return *conn_; }
  const std::string& SharingID() const { return share_id_; }
  const std::string& ConnectingID() const { return conn_id_; }

  // Opens a session from the connecting workspace with this transport policy ("relay_only",
  // "p2p_only") and waits until the server has it "Connected"; its session ID.
  core::Result<std::string> OpenSession(const std::string& policy,
                                        std::chrono::milliseconds timeout);
  // The address the control server leases the connecting side: kMemberIP on the link-local
  // segment; with RoadOptions::test_net the segment's highest host address, 192.0.2.254.
  std::string MemberIP() const { return options_.test_net ? "192.0.2.254" : kMemberIP; }
  // The lan host's address on the shared segment.
  std::string LanIP() const { return options_.test_net ? kTestNetLanIP : ethe2e::kLanIP; }
  // The name of the link in conn that holds MemberIP(), empty when none does.
  std::string MemberTAP() const;
  // Pings the lan host (LanIP()) from conn through the member TAP until one answer comes, at
  // most `tries` pings of a second each; whether one came.
  bool PingLan(int tries = 10) const;
  // Waits until conn has no member TAP any more, at most timeout; whether it went.
  bool WaitTAPGone(std::chrono::milliseconds timeout) const;
  // Ends the nodes (each must exit with 0); the first failure.
  core::Status QuitNodes();
  // Starts the nodes that do not run (after QuitNodes or KillConnecting) on their files of
  // before and waits until both are connected to the control server with their share IDs (a
  // restarted sharing node's share is what it restores itself).
  core::Status StartNodes();
  // Ends the connecting node abruptly; the node is gone afterwards.
  void KillConnecting();
  // Starts a new managed relay under the same node ID, published to the control server at its
  // new address, then closes the old one (every relayed connection through it breaks).
  core::Status RestartRelay();
  // Every file under the nodes' folders, with its path.
  std::vector<std::filesystem::path> NodeFiles() const;

 private:
  Road() = default;
  core::Status Build();
  core::Status StartRelay();
  core::Status StartShare();
  std::string ShareWanIP() const {
    return options_.test_net ? kTestNetShareWanIP : ethe2e::kShareWanIP;
  }

  RoadOptions options_;
  std::unique_ptr<Segment> segment_;
  std::unique_ptr<punchnat::UnprivilegedUser> user_;  // RoadOptions::unprivileged_helper
  std::unique_ptr<controlserver::ControlServer> server_;
  std::unique_ptr<Forwarder> share_control_, conn_control_;
  std::unique_ptr<admitrelay::AdmitRelay> relay_;
  std::unique_ptr<rendezvous::FakeRendezvous> rendezvous_;
  std::unique_ptr<Node> share_, conn_;
  std::string share_id_, conn_id_;
};

// ---- Shared with other roads (tests/workspace_j2534_e2e) ----
// A managed relay listening on `host` inside the namespace ns, admitting the control server's
// relay tickets for node_id, and published to that server under node_id (with the punching
// address when not empty).
core::Result<std::unique_ptr<admitrelay::AdmitRelay>> StartManagedRelay(
    controlserver::ControlServer& server, const std::string& ns, const std::string& host,
    const std::string& node_id, const std::string& punch_address = "");
// ---- end of the shared block ----

// --- Signed-in connections through the pages (account_test.cpp) ---

// Ends the sharing node's share through its page (StopShare) and starts it again on the road's
// adapter with `config`'s other fields (password, manualAccept, maxConnections), as its user
// would; waits until the page shows it online. The share ID is the device's and stays.
core::Status Reshare(Road& road, core::Json config);
// Whether the page's share state shows the share online.
bool ShareOnline(Node& node);

}  // namespace movra::wse2e
