// The program's side of the network helper: the small executable, installed beside the program
// with CAP_NET_ADMIN and CAP_NET_RAW, that makes the changes this process has no right to make.
//
// Start runs it over a socket pair (posix_spawn; its standard input is the socket, nothing else
// is inherited, its environment is empty). It lives while its NetHelper does and exits when the
// socket closes. It runs in the network namespace of the thread that started it, so a process
// that works in several namespaces keeps one helper per namespace (HelperPool).
//
// A user whom the helper's mode keeps out (not in its group) gets `admin_required` with a
// message that names the group and the command that adds the user.
//
// Thread safety: every call may come from any thread; requests are sent one at a time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "netadapter/helper_protocol.h"
#include "netadapter/rtnetlink.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace movra::netadapter {

// "<program folder>/movra-nethelper": beside the running program, never found through PATH.
inline constexpr std::string_view kHelperName = "movra-nethelper";
inline constexpr std::string_view kHelperGroup = "movra";
inline constexpr std::string_view kMsgHelperGroup =
    "共享或连接网络需要 {} 组的权限：请运行 sudo usermod -aG {} {}，然后重新登录";
inline constexpr std::string_view kMsgHelperMissing = "找不到 Movra 网络助手 {}，请重新安装 Movra";
inline constexpr std::string_view kMsgHelperGone = "Movra 网络助手已退出";

struct HelperOptions {
  std::filesystem::path executable;  // empty: DefaultHelperPath()
  std::string group = std::string(kHelperGroup);
};

std::filesystem::path DefaultHelperPath();

class NetHelper final : public LinkWriter {
 public:
  static core::Result<std::shared_ptr<NetHelper>> Start(const HelperOptions& options);
  ~NetHelper() override;

  struct Opened {
    platform::UniqueFd fd;
    int index = 0;
  };
  // A TAP link named name (made new, or an existing one attached), up with the program's mark.
  core::Result<Opened> OpenTAP(const std::string& name, bool create);
  // A packet socket bound to the adapter name, promiscuous, non-blocking, with a large buffer.
  core::Result<Opened> OpenCapture(const std::string& name);

  // LinkWriter, for the TAP links this helper opened; alias may only be the program's mark.
  core::Status SetLink(int index, bool up, const std::string* alias) override;
  core::Status AddIPv4Address(int index, const std::array<uint8_t, 4>& addr, int bits) override;
  core::Status DeleteIPv4Address(int index, const std::array<uint8_t, 4>& addr, int bits) override;
  core::Status AddRoute(const RouteRow& route) override;
  core::Status DeleteRoute(const RouteRow& route) override;

  // Sends one raw message and returns the reply and the descriptor that came with it (tests).
  core::Result<std::pair<HelperReply, platform::UniqueFd>> Exchange(std::string_view message);
  // Whether the helper is still there (its socket open, the process not ended).
  bool Alive();
  pid_t Pid() const { return process_->Pid(); }

 private:
  NetHelper(std::unique_ptr<platform::Process> process, platform::UniqueFd socket);
  core::Result<Opened> Request(const HelperRequest& request, bool wants_fd);

  std::mutex mu_;
  std::unique_ptr<platform::Process> process_;
  platform::UniqueFd socket_;
  bool broken_ = false;  // under mu_
};

// One helper per network namespace, started on first use and again after one has gone.
class HelperPool {
 public:
  explicit HelperPool(HelperOptions options) : options_(std::move(options)) {}
  // The helper for the calling thread's network namespace.
  core::Result<std::shared_ptr<NetHelper>> ForThisNamespace();

 private:
  HelperOptions options_;
  std::mutex mu_;
  std::map<ino_t, std::shared_ptr<NetHelper>> helpers_;  // by namespace inode
};

}  // namespace movra::netadapter
