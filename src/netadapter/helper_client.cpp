/*
 * Runs the helper process and turns network changes into request messages on its socket. Start
 * spawns it and waits for a greeting; after that each operation fills a HelperRequest, Request
 * formats it, and Exchange sends it and waits for one reply, which may carry a descriptor. mu_
 * keeps a send and its reply together, since replies are paired with requests by order alone. A
 * failed exchange marks the helper broken for good, and HelperPool starts another at the next call
 * from that network namespace.
 */
#include "netadapter/helper_client.h"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "netadapter/tap_slots.h"
#include "platform/sys_error.h"

namespace movra::netadapter {

namespace {

// Every request is a few system calls; a helper that does not answer in this time is stuck.
constexpr int kReplyTimeoutMillis = 20000;

std::string UserName() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user with no passwd entry gives success with found still null, so both are checked; such a
  // user is shown by number. pw_name points into buf and is copied into the result before buf
  // goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    return found->pw_name;
  return fmt::format("{}", ::getuid());
}

// The group fills two places in the message: for group "movra" and user "ann" the command reads
// sudo usermod -aG movra ann.
core::Error GroupError(const HelperOptions& options) {
  return endpoint::NewError(
      endpoint::kCodeAdminRequired,
      fmt::format(fmt::runtime(kMsgHelperGroup), options.group, options.group, UserName()));
}

}  // namespace

std::filesystem::path DefaultHelperPath() {
  std::error_code ec;
  // The link names the running executable itself, whatever the working directory or argv[0]. If it
  // cannot be read, the result is an empty path.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return self.parent_path() / kHelperName;
}

core::Result<std::shared_ptr<NetHelper>> NetHelper::Start(const HelperOptions& options) {
  platform::SpawnOptions spawn;
  spawn.executable = options.executable.empty() ? DefaultHelperPath() : options.executable;
  // The kernel grants no file capabilities on exec under no_new_privs, so turning that option on
  // below would leave the helper without its rights.
  spawn.inherit_env = false;
  spawn.stdin_mode = platform::Stdio::kSocket;
  spawn.stdout_mode = platform::Stdio::kNull;
  spawn.stderr_mode = platform::Stdio::kInherit;
  spawn.no_new_privs = false;  // its file capabilities are the point
  auto process = platform::Process::Spawn(spawn);
  if (!process) {
    const int err = platform::ErrnoOf(process.error());
    // Being refused execution is answered with the group to join, and a missing file with the
    // advice to reinstall. Other spawn errors pass through unchanged.
    if (err == EACCES || err == EPERM) return core::Fail(GroupError(options));
    if (err == ENOENT)
      return core::Fail(endpoint::NewError(
          endpoint::kCodeAdminRequired,
          fmt::format(fmt::runtime(kMsgHelperMissing), spawn.executable.string())));
    return core::Fail(process.error());
  }
  // The socket has to be taken out before process is moved into the new object.
  auto socket = (*process)->TakeStdin();
  std::shared_ptr<NetHelper> helper(new NetHelper(std::move(*process), std::move(socket)));
  // The helper greets once it has checked its start; a refusal comes instead of the greeting.
  std::lock_guard lock(helper->mu_);
  // If this fails, the lock, declared after helper, is released first; then the last reference
  // goes and the destructor closes the socket and ends the process.
  auto greeting = [&]() -> core::Status {
    char buf[kMaxHelperMessage + 1];
    pollfd pfd{helper->socket_.Get(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, kReplyTimeoutMillis);
    if (ready <= 0) return core::Fail(platform::SysError("network helper start", ETIMEDOUT));
    ssize_t n = ::recv(helper->socket_.Get(), buf, sizeof(buf), 0);
    if (n <= 0) return core::Fail(endpoint::NewError(endpoint::kCodeAdminRequired, kMsgHelperGone));
    auto reply = ParseHelperReply(std::string_view(buf, static_cast<size_t>(n)));
    if (!reply) return core::Fail(reply.error());
    return HelperReplyStatus(*reply);
  }();
  if (!greeting) return core::Fail(greeting.error());
  return helper;
}

NetHelper::NetHelper(std::unique_ptr<platform::Process> process, platform::UniqueFd socket)
    : process_(std::move(process)), socket_(std::move(socket)) {}

NetHelper::~NetHelper() {
  // Closing the socket ends the helper; Close then only reaps it.
  socket_.Reset();
  // Destruction can block here for up to two seconds while the helper exits; the outcome of the
  // wait is ignored.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(2));
  (void)process_->Wait(ctx);
  cancel();
  process_->Close();
}

bool NetHelper::Alive() {
  // Exchange holds the same mutex while it waits for a reply, so this call can block behind a
  // request in progress.
  std::lock_guard lock(mu_);
  return !broken_ && !process_->Exited();
}

core::Result<std::pair<HelperReply, platform::UniqueFd>> NetHelper::Exchange(
    std::string_view message) {
  std::lock_guard lock(mu_);
  // After a timeout the reply may still arrive and would be taken for the answer to the next
  // request, so a helper that failed once is not used again.
  auto broken = [&](core::Error err) -> core::Result<std::pair<HelperReply, platform::UniqueFd>> {
    broken_ = true;
    return core::Fail(std::move(err));
  };
  if (broken_) return core::Fail(endpoint::NewError(endpoint::kCodeAdminRequired, kMsgHelperGone));
  for (;;) {
    // MSG_NOSIGNAL makes a vanished helper an error return here instead of a SIGPIPE that could
    // end the whole program.
    if (::send(socket_.Get(), message.data(), message.size(), MSG_NOSIGNAL) >= 0) break;
    if (errno == EINTR) continue;
    return broken(endpoint::NewError(endpoint::kCodeAdminRequired, kMsgHelperGone));
  }
  pollfd pfd{socket_.Get(), POLLIN, 0};
  int ready;
  do {
    // A signal restarts the wait with the full timeout.
    ready = ::poll(&pfd, 1, kReplyTimeoutMillis);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return broken(platform::SysError("network helper", ETIMEDOUT));
  char buf[kMaxHelperMessage + 1];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec iov{buf, sizeof(buf)};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    // MSG_CMSG_CLOEXEC marks a received descriptor close-on-exec as it arrives, leaving no moment
    // in which another thread's exec could inherit it.
    n = ::recvmsg(socket_.Get(), &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return broken(endpoint::NewError(endpoint::kCodeAdminRequired, kMsgHelperGone));
  platform::UniqueFd fd;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len == CMSG_LEN(sizeof(int))) {
      int got;
      std::memcpy(&got, CMSG_DATA(c), sizeof(got));
      fd.Reset(got);
    }
  }
  // Checked after the descriptor is in fd, so that this return does not leave it behind as a bare
  // number.
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0)
    return broken(core::Error::New("network helper: reply truncated"));
  auto reply = ParseHelperReply(std::string_view(buf, static_cast<size_t>(n)));
  if (!reply) return broken(reply.error());
  return std::pair<HelperReply, platform::UniqueFd>(std::move(*reply), std::move(fd));
}

core::Result<NetHelper::Opened> NetHelper::Request(const HelperRequest& request, bool wants_fd) {
  auto answer = Exchange(FormatHelperRequest(request));
  if (!answer) return core::Fail(answer.error());
  // A refusal is still a complete reply, so it becomes an error without marking the helper broken.
  if (auto status = HelperReplyStatus(answer->first); !status) return core::Fail(status.error());
  Opened opened;
  opened.index = static_cast<int>(answer->first.value);
  opened.fd = std::move(answer->second);
  // Only the two Open calls need a descriptor; for the others an empty fd is normal.
  if (wants_fd && !opened.fd) return core::Fail(core::Error::New("network helper: no descriptor"));
  return opened;
}

core::Result<NetHelper::Opened> NetHelper::OpenTAP(const std::string& name, bool create) {
  HelperRequest request;
  request.op = HelperOp::kTAP;
  request.name = name;
  request.flag = create;
  return Request(request, true);
}

core::Result<NetHelper::Opened> NetHelper::OpenCapture(const std::string& name) {
  HelperRequest request;
  request.op = HelperOp::kCapture;
  request.name = name;
  return Request(request, true);
}

core::Status NetHelper::SetLink(int index, bool up, const std::string* alias) {
  // The alias is not part of the request, so one other than kManagedTAPAlias is refused here with
  // EPERM rather than silently ignored. Null asks for no alias and passes.
  if (alias != nullptr && *alias != kManagedTAPAlias)
    return core::Fail(platform::SysError("network helper", EPERM));
  HelperRequest request;
  request.op = HelperOp::kLink;
  request.index = index;
  request.flag = up;
  if (auto r = Request(request, false); !r) return core::Fail(r.error());
  return core::Ok();
}

namespace {

HelperRequest AddressRequest(HelperOp op, int index, const std::array<uint8_t, 4>& addr, int bits) {
  HelperRequest request;
  request.op = op;
  request.index = index;
  request.prefix = {addr, bits};
  return request;
}

}  // namespace

core::Status NetHelper::AddIPv4Address(int index, const std::array<uint8_t, 4>& addr, int bits) {
  if (auto r = Request(AddressRequest(HelperOp::kAddrAdd, index, addr, bits), false); !r)
    return core::Fail(r.error());
  return core::Ok();
}

core::Status NetHelper::DeleteIPv4Address(int index, const std::array<uint8_t, 4>& addr, int bits) {
  if (auto r = Request(AddressRequest(HelperOp::kAddrDel, index, addr, bits), false); !r)
    return core::Fail(r.error());
  return core::Ok();
}

core::Status NetHelper::AddRoute(const RouteRow& route) {
  auto request = AddressRequest(HelperOp::kRouteAdd, route.Oif, route.Dst, route.Bits);
  request.metric = route.Priority;
  if (auto r = Request(request, false); !r) return core::Fail(r.error());
  return core::Ok();
}

core::Status NetHelper::DeleteRoute(const RouteRow& route) {
  // Deletion sends the same fields as AddRoute, priority included, so the row must carry the
  // values the route was added with.
  auto request = AddressRequest(HelperOp::kRouteDel, route.Oif, route.Dst, route.Bits);
  request.metric = route.Priority;
  if (auto r = Request(request, false); !r) return core::Fail(r.error());
  return core::Ok();
}

core::Result<std::shared_ptr<NetHelper>> HelperPool::ForThisNamespace() {
  struct stat st {};
  // Linux threads can be in different network namespaces, so the calling thread's entry is read,
  // not the process's.
  if (::stat("/proc/thread-self/ns/net", &st) != 0)
    return core::Fail(platform::SysError("stat /proc/thread-self/ns/net", errno));
  std::lock_guard lock(mu_);
  // The lock stays held through Start, so two threads cannot both start a helper for one
  // namespace. A first use inserts a null slot, and a failed start leaves the slot as it was, so
  // the next call tries again.
  auto& slot = helpers_[st.st_ino];
  if (slot && slot->Alive()) return slot;
  auto started = NetHelper::Start(options_);
  if (!started) return core::Fail(started.error());
  slot = *started;
  return slot;
}

}  // namespace movra::netadapter
