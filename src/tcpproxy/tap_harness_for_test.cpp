/*
 * Builds a small network out of two namespaces with `ip` shell commands, opens a TAP device in the
 * member one and relays frames between that device and a Proxy. Make leaves the namespaces,
 * addresses and device ready; Start then adds the proxy and one relay thread per direction. Each
 * relay loop runs until its source yields no more frames, which Stop brings about by closing both
 * ends.
 */
#include "tcpproxy/tap_harness_for_test.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>

#include "netadapter/shell_test_util.h"

namespace movra::tcpproxy::testing {
namespace {

using netadapter::Shell;

std::string FormatMAC(const MAC& m) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4],
                     m[5]);
}

}  // namespace

// setns changes only the calling thread, so f gets a thread of its own and the caller stays in its
// namespace. Sockets that f opens keep belonging to ns after the thread has ended.
std::thread TapHarness::InNetns(const std::string& ns, std::function<void()> f) {
  return std::thread([ns, f = std::move(f)] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      return;  // f does not run: whatever it should have produced stays missing
    }
    ::close(fd);
    f();
  });
}

std::unique_ptr<TapHarness> TapHarness::Make(const std::string& tag, std::string* why,
                                             bool* rights) {
  *rights = false;
  if (::geteuid() != 0) {
    *why = "needs root to make network namespaces and tap links";
    return nullptr;
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    *why = "no /dev/net/tun here";
    return nullptr;
  }
  // From here on, a failed return destroys h, and the destructor removes only what the made_ flags
  // and run_root_ record.
  std::unique_ptr<TapHarness> h(new TapHarness);
  h->host_ = fmt::format("{}-h-{}", tag, ::getpid());
  h->member_ = fmt::format("{}-m-{}", tag, ::getpid());
  if (!Shell("ip netns add " + h->host_)) {
    *why = "cannot make network namespaces here";
    return nullptr;
  }
  // The flag and *rights change only once a namespace exists: earlier failures read as a lack of
  // rights, later ones as real failures.
  h->made_host_ = true;
  *rights = true;
  auto fail = [&](std::string text) {
    *why = std::move(text);
    return nullptr;
  };
  if (!Shell("ip netns add " + h->member_)) return fail("second namespace");
  h->made_member_ = true;
  for (const auto& ns : {h->host_, h->member_}) {
    // Keeps the kernel's own IPv6 traffic off the links; "default" covers interfaces made later,
    // such as mvtp0. Errors are ignored here.
    Shell(fmt::format("ip netns exec {} sysctl -qw net.ipv6.conf.all.disable_ipv6=1", ns));
    Shell(fmt::format("ip netns exec {} sysctl -qw net.ipv6.conf.default.disable_ipv6=1", ns));
    if (!Shell(fmt::format("ip -n {} link set lo up", ns))) return fail("lo up");
  }
  if (!Shell(fmt::format("ip -n {} addr add {}/32 dev lo", h->host_, kHarnessHostIP)))
    return fail("host address");
  h->run_root_ = (std::filesystem::temp_directory_path() / h->member_).string();
  std::filesystem::create_directories(h->run_root_);
  netadapter::TAPOptions options;
  options.lock.run_root = h->run_root_;
  std::string open_error = "tap not opened";
  // RunInMember joins, so the captured locals outlive the thread. If it cannot enter the
  // namespace, open_error keeps its initial text.
  h->RunInMember([&] {
    auto tap = netadapter::TapDevice::Open("mvtp0", true, options);
    if (tap) {
      h->tap_ = std::move(*tap);
    } else {
      open_error = tap.error().Text();
    }
  });
  if (!h->tap_) return fail(open_error);
  if (!Shell(fmt::format("ip -n {} addr add {}/16 dev mvtp0", h->member_, kHarnessMemberIP)))
    return fail("member address");
  return h;
}

void TapHarness::Start(Options options) {
  // Interface and members are set before the relay starts, so the first frame already finds them.
  proxy_ = std::make_unique<Proxy>(std::move(options));
  proxy_->SetInterface(std::vector<std::string>{kHarnessHostIP}, kHarnessMAC);
  proxy_->UpdateMembers(std::vector<protocol::Member>{
      {"m1", kHarnessMemberIP, FormatMAC(tap_->MAC()), std::string(protocol::kMemberOnline), {}}});
  reader_ = InHost([this] {
    while (auto frame = tap_->ReadFrame()) (void)proxy_->HandleFrame(*frame);
  });
  writer_ = std::thread([this] {
    while (auto frame = proxy_->Frames().Recv()) (void)tap_->WriteFrame(frame->Span());
  });
}

// Closes first, joins second, since the threads block on their sources. The destructor calls this
// again, hence the null and joinable checks.
void TapHarness::Stop() {
  if (proxy_) proxy_->Close();
  if (tap_) (void)tap_->Close();
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
}

TapHarness::~TapHarness() {
  Stop();
  proxy_.reset();
  tap_.reset();
  if (made_member_) Shell("ip netns del " + member_);
  if (made_host_) Shell("ip netns del " + host_);
  if (!run_root_.empty()) std::filesystem::remove_all(run_root_);
}

core::Result<std::shared_ptr<net::TCPListener>> TapHarness::ListenHost(uint16_t port) const {
  // This error survives if the thread cannot enter the host namespace.
  core::Result<std::shared_ptr<net::TCPListener>> out = core::Fail(core::Error::New("no thread"));
  RunInHost([&] { out = net::ListenTCP(fmt::format("{}:{}", kHarnessHostIP, port)); });
  return out;
}

core::Result<net::ConnPtr> TapHarness::DialHost(uint16_t port, std::chrono::milliseconds timeout) {
  net::Dialer dialer;
  dialer.timeout = timeout;
  return dialer.Dial(core::Context::Background(), fmt::format("{}:{}", kHarnessHostIP, port));
}

}  // namespace movra::tcpproxy::testing
