/*
 * Sets up the namespace network for two workspaces, starts what serves them, and gives tests the
 * means to open sessions, measure traffic and restart parts. Road::Make obtains the segment, then
 * Build brings up addresses, control server, rendezvous, relay, forwarders, nodes and share in
 * that order, because the later parts are given addresses or IDs from the earlier ones. InNetns
 * places listening sockets inside a namespace while this process goes on serving them. Control
 * traffic runs from a node to its Forwarder and on to the control server; session traffic is
 * tested with pings and iperf3. The destructor also copes with a road that Build left half
 * finished.
 */
#include "road.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "netadapter/link.h"

namespace movra::wse2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// setns moves just the calling thread, so a short-lived thread joins the namespace and the
// caller's own never changes. The join before returning lets fn capture the caller's locals by
// reference. The returned status tells whether the namespace was joined; fn has to report its own
// failures through a captured variable, as Forwarder::Start does with error.
core::Status InNetns(const std::string& ns, const std::function<void()>& fn) {
  std::string error;
  std::thread thread([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      error = fmt::format("cannot join {}: {}", ns, std::strerror(errno));
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    // The thread's membership does not depend on the descriptor, which can therefore be closed
    // before fn runs.
    fn();
  });
  thread.join();
  if (!error.empty()) return core::Fail(error);
  return core::Ok();
}

// --- Forwarder ---

namespace {

core::Result<sockaddr_in> IPv4Address(const std::string& host_port) {
  const size_t colon = host_port.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (colon == std::string::npos ||
      ::inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    return core::Fail("not an IPv4 address and port: " + host_port);
  }
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(host_port.substr(colon + 1))));
  return sa;
}

// send may take just part of the data, so the loop advances by what was accepted until nothing is
// left; n of 0 succeeds at once. MSG_NOSIGNAL turns a write to a closed peer into an error return
// instead of a SIGPIPE, which would by default end the whole test process.
bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

core::Result<std::unique_ptr<Forwarder>> Forwarder::Start(const std::string& ns,
                                                          const std::string& target) {
  // Parsed here although the result is not kept: a bad target fails before any socket exists, and
  // Accept can later dereference its own parse of the same string unchecked.
  auto to = IPv4Address(target);
  if (!to) return core::Fail(to.error());
  std::unique_ptr<Forwarder> f(new Forwarder());
  f->target_ = target;
  std::string error;
  auto joined = InNetns(ns, [&] {
    f->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one; getsockname then reads it back for
    // Address().
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (f->listen_fd_ < 0 || ::bind(f->listen_fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        ::listen(f->listen_fd_, 16) != 0 ||
        ::getsockname(f->listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      error = fmt::format("listen in {}: {}", ns, std::strerror(errno));
      return;
    }
    f->port_ = ntohs(sa.sin_port);
  });
  if (!joined) return core::Fail(joined.error());
  if (!error.empty()) return core::Fail(error);
  // Started last, once listen_fd_, port_ and target_ are set. It is also started outside InNetns
  // on purpose: the acceptor keeps the caller's namespace, so its outgoing sockets reach the
  // target from there while the listener stays in ns. The raw pointer stays valid when f is moved
  // to the caller, and the destructor joins the thread before the object goes.
  Forwarder* self = f.get();
  f->acceptor_ = std::thread([self] { self->Accept(); });
  return f;
}

// The shutdowns wake threads blocked in accept, poll, recv or send, without which the joins could
// wait forever. The acceptor is joined before the pumps because it is the thread that adds to
// pumps_; after that the list no longer changes. The descriptors are closed last, when no thread
// uses them, so the lock is not needed there.
Forwarder::~Forwarder() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : pumps_) t.join();
  for (int fd : fds_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string Forwarder::Address() const { return fmt::format("127.0.0.1:{}", port_); }

void Forwarder::Accept() {
  const auto to = *IPv4Address(target_);
  for (;;) {
    const int in = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (in < 0) {
      // An interrupted call or a client that gave up while queued concerns one attempt, not the
      // listener, so accepting goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    // When the target cannot be reached, the client's accepted connection is closed and the
    // forwarder keeps serving later clients.
    const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (out < 0 || ::connect(out, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      if (out >= 0) ::close(out);
      ::close(in);
      continue;
    }
    // One lock covers both the registration and the check of closing_. If the destructor took the
    // lock first, its pass over fds_ missed this pair, so the pair is shut down here and gets no
    // pump. If this thread took it first, the destructor finds both descriptors. Either way they
    // are in fds_ and are closed there.
    std::lock_guard lock(mu_);
    fds_.push_back(in);
    fds_.push_back(out);
    if (closing_) {
      ::shutdown(in, SHUT_RDWR);
      ::shutdown(out, SHUT_RDWR);
      return;
    }
    pumps_.emplace_back([this, in, out] { Pump(in, out); });
  }
}

// Copies both ways until either side ends; then both are shut down (the descriptors are closed
// by the destructor, so none is reused while another thread may still name it).
void Forwarder::Pump(int a, int b) {
  char buffer[64 * 1024];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      // poll also reports hang-ups and errors that were not asked for. Any event leads to recv,
      // whose 0 or error then ends the copying.
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      // 1 - i names the other end: data read from a (index 0) goes to b (index 1), and the
      // reverse. The send blocks, so a slow reader on one side also holds up the opposite
      // direction for that time.
      done = n <= 0 || !SendAll(fds[1 - i].fd, buffer, static_cast<size_t>(n));
    }
    if (done) break;
  }
  ::shutdown(a, SHUT_RDWR);
  ::shutdown(b, SHUT_RDWR);
}

// --- Road ---

core::Result<double> Iperf(const Segment& net, Role from, int seconds, bool reverse) {
  const std::string command = fmt::format("iperf3 -c {} -p {} -t {} -J {}", ethe2e::kLanIP,
                                          ethe2e::kIperfPort, seconds, reverse ? "-R" : "");
  // Between two tests the lan host's iperf3 server closes its listening socket and opens a new
  // one: a client that comes straight after the last test can meet that moment and is reset or
  // refused ("unable to connect to server"), or finds the last test not yet wound up ("the
  // server is busy"). It tries again, a few times.
  auto out = net.In(from, command);
  // At most six runs in all, with a 300 ms pause before each of the five repeats. An error with
  // any other text ends the loop at once and is returned as it is.
  for (int attempt = 1; attempt < 6 && !out; ++attempt) {
    const std::string text = out.error().Text();
    if (text.find("unable to connect to server") == std::string::npos &&
        text.find("server is busy") == std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    out = net.In(from, command);
  }
  if (!out) return core::Fail(out.error());
  auto json = core::ParseJson(*out);
  // Walks end, sum_received, bits_per_second; a missing step leaves a null pointer that falls
  // through to the check below. The receiver's sum is used, so data sent but not delivered does
  // not count.
  const core::Json* end = json ? core::JsonFind(*json, "end") : nullptr;
  const core::Json* sum = end ? core::JsonFind(*end, "sum_received") : nullptr;
  const core::Json* bps = sum ? core::JsonFind(*sum, "bits_per_second") : nullptr;
  if (bps == nullptr || !bps->is_number()) return core::Fail("iperf3 gave no figure: " + *out);
  return bps->get<double>();
}

bool HasSession(const core::Json& list, const std::string& id) {
  return !SessionIn(list, id).is_null();
}

// The first record with this ID wins. A value that is not an array, such as null, is treated as an
// empty list.
core::Json SessionIn(const core::Json& list, const std::string& id) {
  if (!list.is_array()) return nullptr;
  for (const auto& s : list)
    if (Text(s, "id") == id) return s;
  return nullptr;
}

// The name is derived from conn's namespace, so Build and the destructor arrive at the same router
// without storing it.
punchnat::Router NATRouter(const Segment& net) { return {net.Ns(Role::kConn) + "nat", "wan0"}; }

core::Result<std::unique_ptr<Road>> Road::Make(const RoadOptions& options,
                                               std::string* skip_reason) {
  auto segment = Segment::Make(skip_reason);
  if (!segment) return core::Fail(segment.error());
  // A null road inside a successful result means "skip", distinct from an error; the caller has to
  // check for both.
  if (!*segment) return std::unique_ptr<Road>();
  if (options.nat && options.test_net) {
    return core::Fail(core::Error::New("road: a NAT and the TEST-NET segment do not go together"));
  }
  if (options.nat && !punchnat::Shell("command -v nft")) {
    *skip_reason = "nft is not installed";
    return std::unique_ptr<Road>();
  }
  // From here on an error return destroys the road, and its destructor removes whatever had been
  // set up by then. The options are stored first because the destructor reads options_.nat.
  std::unique_ptr<Road> road(new Road());
  road->options_ = options;
  road->segment_ = std::move(*segment);
  if (!options.unprivileged_helper.empty()) {
    auto user = punchnat::UnprivilegedUser::Make(options.unprivileged_helper);
    if (!user) return core::Fail(user.error());
    road->user_ = std::move(*user);
    // The run's folder is the user's, so that the nodes reach theirs inside it.
    if (auto given = road->user_->Give(road->segment_->Dir()); !given)
      return core::Fail(given.error());
  }
  if (auto st = road->Build(); !st) return core::Fail(st.error());
  return road;
}

// Build can fail at any step, so each part is checked before use. The relay must go before the
// control server, because its ticket callback holds a plain pointer to that server. segment_ is
// declared ahead of the other parts and so is destroyed after them, which keeps the namespaces
// until their users are gone.
Road::~Road() {
  (void)QuitNodes();
  if (relay_) relay_->Close();
  if (rendezvous_) rendezvous_->Stop();
  relay_.reset();
  rendezvous_.reset();
  share_control_.reset();
  conn_control_.reset();
  if (server_) server_->Stop();
  // The router namespace is the road's own (the segment removes its three).
  if (options_.nat && segment_) (void)punchnat::Shell("ip netns del " + NATRouter(*segment_).ns);
}

core::Status Road::Build() {
  Segment& net = *segment_;
  if (auto st = net.StartServers(); !st) return st;
  // The sharing host's own address moves off the control server's first session address, which
  // the member's TAP takes.
  const std::string share_host = options_.test_net ? fmt::format("{}/24", kTestNetShareHostIP)
                                                   : fmt::format("{}/16", kShareHostIP);
  if (auto st =
          net.In(Role::kShare, fmt::format("ip addr flush dev {} && ip addr add {} dev {}",
                                           ethe2e::kShareLink, share_host, ethe2e::kShareLink));
      !st) {
    return core::Fail(st.error());
  }
  // The lan host gains an address and keeps its link-local one, whereas both wan ends are flushed
  // and replaced. The sharing side's wan link has the same name as conn's, hence kConnWanLink for
  // both.
  if (options_.test_net) {
    for (auto [role, command] :
         {std::pair{Role::kLan,
                    fmt::format("ip addr add {}/24 dev {}", kTestNetLanIP, ethe2e::kLanLink)},
          std::pair{Role::kShare, fmt::format("ip addr flush dev {0} && ip addr add {1}/24 dev {0}",
                                              ethe2e::kConnWanLink, kTestNetShareWanIP)},
          std::pair{Role::kConn, fmt::format("ip addr flush dev {0} && ip addr add {1}/24 dev {0}",
                                             ethe2e::kConnWanLink, kTestNetConnWanIP)}}) {
      if (auto st = net.In(role, command); !st) return core::Fail(st.error());
    }
  }
  if (options_.nat) {
    // conn's wan link moves into the router, which takes conn's wan address; conn gets a
    // private link to the router.
    const punchnat::Router router = NATRouter(net);
    if (auto st = punchnat::Shell("ip netns add " + router.ns); !st) return core::Fail(st.error());
    const std::string conn = net.Ns(Role::kConn), in_router = "ip -n " + router.ns + " ";
    // Order matters. A link that changes namespace loses its addresses and goes down, so the wan
    // address is added and the link raised again inside the router. Its departure also frees the
    // name in conn, which the new veth peer then takes. The default route comes after conn's
    // address and link are up, since its gateway must be reachable by then. The "default" IPv6
    // setting covers interfaces that appear later.
    std::vector<std::string> steps = {
        fmt::format("ip netns exec {} sysctl -qw net.ipv6.conf.all.disable_ipv6=1", router.ns),
        fmt::format("ip netns exec {} sysctl -qw net.ipv6.conf.default.disable_ipv6=1", router.ns),
        in_router + "link set lo up",
        fmt::format("ip -n {} link set {} netns {}", conn, ethe2e::kConnWanLink, router.ns),
        in_router + fmt::format("addr add {}/24 dev {}", ethe2e::kConnWanIP, router.outside),
        in_router + "link set " + router.outside + " up",
        in_router + fmt::format("link add lan0 type veth peer name {} netns {}",
                                ethe2e::kConnWanLink, conn),
        in_router + fmt::format("addr add {}/24 dev lan0", kNatInsideIP),
        in_router + "link set lan0 up",
        fmt::format("ip -n {} addr add {}/24 dev {}", conn, kConnBehindNatIP, ethe2e::kConnWanLink),
        fmt::format("ip -n {} link set {} up", conn, ethe2e::kConnWanLink),
        fmt::format("ip -n {} route add default via {}", conn, kNatInsideIP),
    };
    for (auto& step : punchnat::RouterSteps(router)) steps.push_back(std::move(step));
    // Stops at the first failing command; the destructor deletes the router namespace, and its
    // links go with it.
    for (const auto& step : steps)
      if (auto st = punchnat::Shell(step); !st) return core::Fail(st.error());
  }

  // Works on a copy, so the caller's other settings are kept while TLS, host and port are
  // overridden. The port is not fixed: the forwarders are given server_->Address() once the server
  // runs.
  controlserver::Options so = options_.server;
  so.tls = false;
  so.host = "127.0.0.1";
  so.port = 0;
  auto server = controlserver::ControlServer::Start(std::move(so));
  if (!server) return core::Fail(server.error());
  server_ = std::move(*server);

  // The rendezvous listens on the sharing host's wan address, as the relay does (StartRelay).
  core::Status started = core::Ok();
  auto joined = InNetns(net.Ns(Role::kShare), [&] {
    auto rv = rendezvous::FakeRendezvous::Start({.host = ShareWanIP()});
    if (!rv) {
      started = core::Fail(rv.error());
      return;
    }
    rendezvous_ = std::move(*rv);
  });
  if (!joined) return joined;
  if (!started) return started;
  if (auto st = StartRelay(); !st) return st;

  // The forwarders live as long as the road, so a node started again by StartNodes is given the
  // same control address as before.
  for (auto [role, forwarder] :
       {std::pair{Role::kShare, &share_control_}, std::pair{Role::kConn, &conn_control_}}) {
    auto f = Forwarder::Start(net.Ns(role), server_->Address());
    if (!f) return core::Fail(f.error());
    *forwarder = std::move(*f);
  }
  if (auto st = StartNodes(); !st) return st;
  return StartShare();
}

// Needs server_ and rendezvous_ to be running. Assigning relay_ destroys any relay it still holds,
// which is why RestartRelay moves the old one out first.
core::Status Road::StartRelay() {
  auto relay = StartManagedRelay(*server_, segment_->Ns(Role::kShare), ShareWanIP(), kRelayNode,
                                 rendezvous_->PunchAddress());
  if (!relay) return core::Fail(relay.error());
  relay_ = std::move(*relay);
  return core::Ok();
}

core::Status Road::RestartRelay() {
  // The new relay is published before the old one goes, as a restarted relay node registers
  // again before sessions are planned on it. Closed first, the sessions' fast failures (a refused
  // dial to the old address) could use up the server's new plans while the new relay was still
  // starting, as they did on a slow machine.
  std::unique_ptr<admitrelay::AdmitRelay> old = std::move(relay_);
  // If this fails, the old relay is closed all the same and relay_ stays empty.
  core::Status started = StartRelay();
  if (old) old->Close();
  return started;
}

core::Status Road::StartNodes() {
  Segment& net = *segment_;
  for (auto [node, dir, control, role] :
       {std::tuple{&share_, "a", share_control_.get(), Role::kShare},
        std::tuple{&conn_, "b", conn_control_.get(), Role::kConn}}) {
    // Nodes already running are left alone: after KillConnecting this starts just the connecting
    // one. The fixed folders "a" and "b" are what lead a restarted node back to its earlier files.
    if (*node) continue;
    auto started = Node::Start(options_.node_executable, (net.Dir() / dir).string(),
                               control->Address(), net.Ns(role), {}, user_.get());
    if (!started) return core::Fail(started.error());
    *node = std::move(*started);
  }

  // Both conditions are needed, since the share ID is read from this same state right below and
  // must not be empty.
  const auto connected = [](const core::Json& s) {
    const core::Json* c = core::JsonFind(s, "controlConnected");
    return c != nullptr && c->is_boolean() && c->get<bool>() && !Text(s, "shareId").empty();
  };
  // Waiting begins after both nodes were started, so they come up side by side. Nodes that were
  // already running are asked too, which refreshes their IDs. Each has up to 20 seconds, and a
  // failure carries the node's dump.
  for (auto [node_ptr, id] :
       {std::pair{share_.get(), &share_id_}, std::pair{conn_.get(), &conn_id_}}) {
    auto state = node_ptr->Until("GetAppState", connected, 20s);
    if (!state) return core::Fail(state.error().Text() + node_ptr->Dump());
    *id = Text(*state, "shareId");
  }
  return core::Ok();
}

core::Status Road::StartShare() {
  core::Json config{{"networkAdapterId", netadapter::InterfaceGUID(ethe2e::kShareLink)},
                    {"maxConnections", options_.max_connections}};
  // Left out altogether when there is none. OpenSession sends the same option, so both sides agree
  // on the password.
  if (!options_.share_password.empty()) config["password"] = options_.share_password;
  if (auto st = share_->Call("StartShare", core::Json::array({config})); !st) {
    return core::Fail(st.error().Text() + share_->Dump());
  }
  // A successful StartShare call is not taken as proof that the share is online; the state is
  // polled until it says so.
  auto online = share_->Until(
      "GetShareState",
      [](const core::Json& s) {
        const core::Json* o = core::JsonFind(s, "shareOnline");
        return o != nullptr && o->is_boolean() && o->get<bool>();
      },
      20s);
  if (!online) return core::Fail(online.error().Text() + share_->Dump());
  return core::Ok();
}

void Road::KillConnecting() {
  if (!conn_) return;
  (void)conn_->Kill();
  // The empty pointer makes QuitNodes pass over this node and StartNodes start a new one. Until
  // then Connecting() must not be used, as it dereferences the pointer.
  conn_.reset();
}

std::vector<std::filesystem::path> Road::NodeFiles() const {
  std::vector<std::filesystem::path> out;
  for (const char* dir : {"a", "b"}) {
    // The error-code forms keep the walk from throwing: a folder that is absent or unreadable adds
    // nothing, and an error on the way ends the walk of that folder.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(segment_->Dir() / dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec)) out.push_back(it->path());
    }
  }
  return out;
}

// There is no pause between tries. A ping that fails at once uses up its try immediately, so the
// whole wait can be much shorter than `tries` seconds.
bool Road::PingLan(int tries) const {
  for (int i = 0; i < tries; ++i) {
    if (segment_->In(Role::kConn, fmt::format("ping -n -c 1 -W 1 {}", LanIP()))) return true;
  }
  return false;
}

// The link is looked for before the clock is checked, so a timeout of 0 still makes one real
// check.
bool Road::WaitTAPGone(std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (!MemberTAP().empty()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

core::Result<std::string> Road::OpenSession(const std::string& policy,
                                            std::chrono::milliseconds timeout) {
  auto session = server_->OpenSession(conn_id_, share_id_, policy, options_.share_password);
  if (!session) return core::Fail(session.error());
  const std::string id = session->session_id();
  auto connected = server_->WaitForSessionStatus(id, "Connected", timeout);
  if (!connected) {
    // Gathers what explains the failure: the session's present record, or "gone", and each result
    // reported for this session with the device that sent it. Results of other sessions are
    // filtered out.
    auto now = server_->SessionOf(id);
    std::string results;
    for (const auto& c : server_->Commands()) {
      if (c.command.has_result() && c.command.result().session_id() == id) {
        results += fmt::format("\n  {}: {}", c.device_uuid, c.command.result().ShortDebugString());
      }
    }
    return core::Fail(fmt::format("session {} not connected ({}); results:{}", id,
                                  now ? now->ShortDebugString() : "gone", results));
  }
  return id;
}

std::string Road::MemberTAP() const {
  auto out = segment_->In(Role::kConn, "ip -o -4 addr show");
  if (!out) return {};
  std::istringstream lines(*out);
  std::string line;
  const std::string wanted = fmt::format("inet {}/", MemberIP());
  while (std::getline(lines, line)) {
    if (line.find(wanted) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string index, name;
    fields >> index >> name;
    return name;
  }
  return {};
}

// The connecting node quits before the sharing one. A failure does not stop the loop: both nodes
// are ended and reset, so StartNodes can start them afresh, and the earliest error is kept.
core::Status Road::QuitNodes() {
  core::Status first = core::Ok();
  for (auto* node : {&conn_, &share_}) {
    if (!*node) continue;
    auto status = (*node)->Quit(30s);
    if (!status.Success() && first) first = core::Fail("a workspace node: " + status.Text());
    node->reset();
  }
  return first;
}

// ---- Shared with other roads (tests/workspace_j2534_e2e) ----
core::Result<std::unique_ptr<admitrelay::AdmitRelay>> StartManagedRelay(
    controlserver::ControlServer& server, const std::string& ns, const std::string& host,
    const std::string& node_id, const std::string& punch_address) {
  std::unique_ptr<admitrelay::AdmitRelay> relay;
  core::Status started = core::Ok();
  controlserver::ControlServer* control = &server;
  auto joined = InNetns(ns, [&] {
    admitrelay::Options ro;
    ro.host = host;
    // The relay calls this for a ticket it has to check. node_id is copied into the callback, but
    // the server is held by pointer and must therefore outlive the relay. An empty result means
    // the ticket was refused; otherwise it holds the public key and the pair from the ticket.
    ro.directory = [control, node_id](const std::string& token)
        -> std::optional<std::pair<std::vector<uint8_t>, std::string>> {
      auto a = control->CheckRelayTicket(token, node_id);
      if (!a) return std::nullopt;
      return std::make_pair(a->public_key, a->pair);
    };
    auto made = admitrelay::AdmitRelay::Start(ro);
    if (!made) {
      started = core::Fail(made.error());
      return;
    }
    relay = std::move(*made);
  });
  if (!joined) return core::Fail(joined.error());
  if (!started) return core::Fail(started.error());
  // Published after the relay has started, because the endpoint is the address it really listens
  // on. A relay that failed to start is thus not announced to the server.
  control::v1::RelayNode node;
  node.set_node_id(node_id);
  node.set_name("Namespace relay");
  node.set_endpoint(relay->Address());
  if (!punch_address.empty()) node.set_punch_address(punch_address);
  node.set_protocol("tcp");
  server.AddRelay(node);
  return relay;
}
// ---- end of the shared block ----

// --- Signed-in connections through the pages (account_test.cpp) ---

bool ShareOnline(Node& node) {
  // A failed call counts as not online, so Reshare keeps polling through it until its deadline.
  auto state = node.Call("GetShareState", core::Json::array());
  return state && Text(*state, "shareOnline") == "true";
}

core::Status Reshare(Road& road, core::Json config) {
  Node& node = road.Sharing();
  if (auto stopped = node.Call("StopShare", core::Json::array(), 30s); !stopped) {
    return core::Fail("StopShare: " + stopped.error().Text() + node.Dump());
  }
  // Replaces any adapter the caller put in. config is a copy, so the caller's own object stays as
  // it was.
  config["networkAdapterId"] = netadapter::InterfaceGUID(ethe2e::kShareLink);
  if (auto started = node.Call("StartShare", core::Json::array({config}), 80s); !started) {
    return core::Fail("StartShare: " + started.error().Text() + node.Dump());
  }
  // The 20 seconds start once StartShare has returned, on top of the time allowed for the two
  // calls above.
  const auto deadline = Clock::now() + 20s;
  while (!ShareOnline(node)) {
    if (Clock::now() >= deadline) return core::Fail("the share never came online" + node.Dump());
    std::this_thread::sleep_for(100ms);
  }
  return core::Ok();
}

}  // namespace movra::wse2e
