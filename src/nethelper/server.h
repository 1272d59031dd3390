// The network helper's work: the privileged acts the program asks for, each checked against the
// caller and against what this helper opened for it.
//
// The helper serves one caller over one socket (its standard input, a SOCK_SEQPACKET socket pair
// from the program). It opens TAP links only under the program's slot names and owned by the
// caller, changes the state, addresses and routes only of the TAP links it opened itself (and
// only while the link of that index is still that tun link), installs only session routes of /8
// or longer outside the special ranges, marked with the program's route protocol, and opens
// capture sockets only on adapters that may be shared. It keeps nothing on disk and hands every
// descriptor back: it holds none of them after its reply.
//
// Not thread-safe: one Server per socket, driven by one thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "netadapter/helper_protocol.h"
#include "platform/unique_fd.h"

namespace movra::nethelper {

inline constexpr std::string_view kMsgNotOpened = "网络助手只配置它为本程序打开的 TAP";
inline constexpr std::string_view kMsgNotSlotName = "网络助手只创建 Movra TAP 设备";
inline constexpr std::string_view kMsgNotMarked = "该 TAP 不属于 Movra";
inline constexpr std::string_view kMsgNoRights = "Movra 网络助手没有网络管理权限，请重新安装 Movra";

struct ServerOptions {
  std::string tun_path = "/dev/net/tun";
  std::filesystem::path sysfs_net = "/sys/class/net";
};

class Server {
 public:
  Server(uid_t caller, ServerOptions options) : caller_(caller), options_(std::move(options)) {}

  // One request's reply and the descriptor that goes with it (invalid when none).
  std::pair<netadapter::HelperReply, platform::UniqueFd> Handle(std::string_view message);

 private:
  core::Result<std::pair<int, platform::UniqueFd>> OpenTAP(const netadapter::HelperRequest& r);
  core::Result<std::pair<int, platform::UniqueFd>> OpenCapture(const netadapter::HelperRequest& r);
  // Ok when index is a TAP link this helper opened and still the same link.
  core::Status CheckOpened(int index);
  core::Status Change(const netadapter::HelperRequest& r);

  const uid_t caller_;
  const ServerOptions options_;
  std::map<int, std::string> opened_;  // TAP links opened here: index to name
};

// The helper's life on descriptor fd: checks the socket and its peer, greets, serves until the
// socket closes. Returns the process's exit code.
int Serve(int fd, const ServerOptions& options);

}  // namespace movra::nethelper
