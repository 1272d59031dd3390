/*
 * Sets up the test network by running ip, sysctl, nft and ethtool commands through Shell, and
 * talks to helper programs over their standard streams. Network::Make checks that the machine
 * allows this, then Build queues its commands and runs them in order, stopping at the first
 * failure. Each namespace is noted in made_ once it exists, so the destructor can also undo a
 * half-finished build. SetLoss, Blackhole and FullyRandomNAT later edit nft rules that Build put
 * in place.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/core.h>

#include "nat.h"

namespace movra::punchnat {

// Standard error is merged into the output so that a failure can quote it; on success the returned
// text holds both streams. Output is read to its end before pclose, which waits for the shell and
// gives its status.
core::Result<std::string> Shell(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return core::Fail("popen failed");
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof(buf), pipe)) out.append(buf, n);
  if (::pclose(pipe) != 0) return core::Fail(fmt::format("{}: {}", command, out));
  return out;
}

// setns moves only the calling thread, and threads started later inherit its namespace, so this
// belongs before other threads or sockets are created: a socket stays in the namespace it was made
// in.
core::Status JoinNetns(const std::string& name) {
  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail("cannot open namespace " + name);
  int rc = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  if (rc != 0) return core::Fail("cannot join namespace " + name);
  return core::Ok();
}

// A skip is a successful result holding a null pointer, so callers test the result first and then
// the pointer. Once the probe namespace exists, a later failure is an error instead.
core::Result<std::unique_ptr<Network>> Network::Make(std::string* skip_reason) {
  std::unique_ptr<Network> net(new Network());
  // The process id keeps parallel test processes apart: pid 4242 gives mvp4242-lanA, mvp4242-wan
  // and so on.
  net->prefix_ = fmt::format("mvp{}", ::getpid());
  if (::geteuid() != 0) {
    *skip_reason = "needs root to make network namespaces";
    return std::unique_ptr<Network>();
  }
  if (!Shell("command -v nft")) {
    *skip_reason = "nft is not installed";
    return std::unique_ptr<Network>();
  }
  if (!Shell("ip netns add " + net->Name("probe"))) {
    *skip_reason = "cannot make network namespaces here";
    return std::unique_ptr<Network>();
  }
  net->made_.push_back(net->Name("probe"));
  if (auto st = net->Build(); !st) return core::Fail(st.error());
  return net;
}

Network::~Network() {
  for (const auto& ns : made_) (void)Shell("ip netns del " + ns);
}

std::string Network::Name(std::string_view role) const { return prefix_ + "-" + std::string(role); }

core::Status Network::Build() {
  for (const char* role : {"lanA", "natA", "wan", "natB", "lanB"}) {
    if (auto st = Shell("ip netns add " + Name(role)); !st) return core::Fail(st.error());
    made_.push_back(Name(role));
  }
  auto in = [&](std::string_view role) { return "ip netns exec " + Name(role) + " "; };
  auto ip = [&](std::string_view role) { return "ip -n " + Name(role) + " "; };
  std::vector<std::string> steps;
  for (const char* role : {"lanA", "natA", "wan", "natB", "lanB"}) {
    steps.push_back(in(role) + "sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
    // Links made further down take their setting from "default" when they are created, so this
    // must run before the link commands.
    steps.push_back(in(role) + "sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
    steps.push_back(ip(role) + "link set lo up");
  }
  // Links: lan <-> nat, nat <-> wan.
  for (const char* side : {"A", "B"}) {
    const std::string lan = std::string("lan") + side, nat = std::string("nat") + side;
    // The private sides are TEST-NET-3 halves: no address of this machine's own networks.
    const std::string lan_host = side[0] == 'A' ? "203.0.113.2" : "203.0.113.66";
    const std::string lan_gw = side[0] == 'A' ? "203.0.113.1" : "203.0.113.65";
    // A /26 spans 64 addresses, so side A lies in .0 to .63 and side B in .64 to .127 of both
    // ranges, on separate subnets.
    const std::string nat_wan = side[0] == 'A' ? "198.51.100.2/26" : "198.51.100.66/26";
    const std::string wan_gw = side[0] == 'A' ? "198.51.100.1" : "198.51.100.65";
    const std::string wan_dev = std::string("w") + side;
    steps.push_back(ip(nat) + "link add lan0 type veth peer name eth0 netns " + Name(lan));
    steps.push_back(ip(nat) + "link add wan0 type veth peer name " + wan_dev + " netns " +
                    Name("wan"));
    steps.push_back(ip(lan) + "addr add " + lan_host + "/26 dev eth0");
    steps.push_back(ip(lan) + "link set eth0 up");
    // A network card puts each datagram of a segmentation-offload train on the wire by itself,
    // where each is lost by itself; a veth would hand the train on whole, and the impairment on
    // the way would drop it as one. The peers' links cut trains up in software, as a card does.
    steps.push_back(in(lan) + "ethtool -K eth0 tx-udp-segmentation off");
    // The gateway must be reachable over a link that is up, so the address and link commands come
    // first.
    steps.push_back(ip(lan) + "route add default via " + lan_gw);
    steps.push_back(ip(nat) + "addr add " + lan_gw + "/26 dev lan0");
    steps.push_back(ip(nat) + "addr add " + nat_wan + " dev wan0");
    steps.push_back(ip(nat) + "link set lan0 up");
    steps.push_back(ip(nat) + "link set wan0 up");
    steps.push_back(ip(nat) + "route add default via " + wan_gw);
    // wan gets no route to the private ranges, so answers reach a lan only through its NAT's
    // masqueraded address.
    steps.push_back(ip("wan") + "addr add " + wan_gw + (side[0] == 'A' ? "/26" : "/26") + " dev " +
                    wan_dev);
    steps.push_back(ip("wan") + "link set " + wan_dev + " up");
    for (auto& step : RouterSteps({Name(nat), "wan0"})) steps.push_back(std::move(step));
  }
  steps.push_back(in("wan") + "sysctl -qw net.ipv4.ip_forward=1");
  // The chain starts empty and lets packets pass. It hooks forwarding, so its rules touch what wan
  // routes between the NATs, not traffic to wan's own addresses such as the rendezvous.
  steps.push_back(in("wan") + "nft add table ip impair");
  steps.push_back(in("wan") +
                  "nft 'add chain ip impair pass { type filter hook forward priority 0; }'");
  for (const auto& step : steps) {
    if (auto st = Shell(step); !st) return core::Fail(st.error());
  }
  return core::Ok();
}

// Flushing first makes the new percentage replace the old one, and also lifts a Blackhole.
core::Status Network::SetLoss(int percent) {
  const std::string wan = "ip netns exec " + Name("wan") + " ";
  if (auto st = Shell(wan + "nft flush chain ip impair pass"); !st) return core::Fail(st.error());
  if (percent <= 0) return core::Ok();
  // numgen yields 0 to 99, so 5 percent drops on 0 to 4. The quotes keep the shell from taking <
  // as a redirection.
  auto st = Shell(
      wan + fmt::format("nft add rule ip impair pass numgen random mod 100 '<' {} drop", percent));
  if (!st) return core::Fail(st.error());
  return core::Ok();
}

core::Status Network::Blackhole() {
  auto st = Shell("ip netns exec " + Name("wan") + " nft add rule ip impair pass drop");
  if (!st) return core::Fail(st.error());
  return core::Ok();
}

core::Status Network::FullyRandomNAT() {
  for (const char* nat : {"natA", "natB"}) {
    if (auto st = MapEveryFlowToARandomPort({Name(nat), "wan0"}); !st) return st;
  }
  return core::Ok();
}

core::Result<std::unique_ptr<Helper>> Helper::Start(const std::string& executable,
                                                    std::vector<std::string> args,
                                                    bool no_new_privs) {
  platform::SpawnOptions options;
  options.no_new_privs = no_new_privs;
  options.executable = executable;
  options.args = std::move(args);
  options.stderr_mode = platform::Stdio::kInherit;
  options.watch_parent = true;
  auto process = platform::Process::Spawn(options);
  if (!process) return core::Fail(process.error());
  std::unique_ptr<Helper> h(new Helper());
  h->process_ = std::move(*process);
  h->in_ = h->process_->TakeStdin();
  h->out_ = h->process_->TakeStdout();
  return h;
}

Helper::~Helper() {
  if (process_) (void)process_->Close();
}

// Buffered lines are served first, even past the deadline. If a read brings "a\nb", this returns
// "a" and "b" waits in buffer_ for its newline; at end of file such a remainder is not returned.
core::Result<std::string> Helper::ReadLine(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    // Recomputed on each pass so that interrupted calls do not extend the wait. Less than a
    // millisecond left rounds down to 0 and counts as a timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return core::Fail(core::ErrTimeout());
    pollfd p{out_.Get(), POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_.Get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::Fail(core::ErrEOF());
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

core::Status Helper::WriteLine(const std::string& line) {
  std::string text = line + "\n";
  size_t off = 0;
  // A pipe may take only part of the text, so off marks where to resume. There is no deadline:
  // this can block while the helper does not read.
  while (off < text.size()) {
    ssize_t n = ::write(in_.Get(), text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::Fail("helper: cannot write its input");
    off += static_cast<size_t>(n);
  }
  return core::Ok();
}

platform::ExitStatus Helper::Finish(std::chrono::steady_clock::time_point deadline) {
  // Closing its input first lets a helper that waits for a line see end of file and exit by
  // itself.
  in_.Reset(-1);
  auto [ctx, cancel] = core::WithDeadline(core::Context::Background(), deadline);
  (void)process_->Wait(ctx);
  cancel();
  return process_->Close();
}

}  // namespace movra::punchnat
