/*
 * Creates a throwaway user, group and folder through root shell commands and removes them in the
 * destructor. Make notes each step that succeeded, so a failure halfway undoes just what was made.
 * Command only builds an argument list and starts nothing; the object must outlive programs run
 * with it.
 */
#include "unprivileged.h"

#include <unistd.h>

#include <fmt/format.h>

#include "harness.h"

namespace movra::punchnat {

core::Result<std::unique_ptr<UnprivilegedUser>> UnprivilegedUser::Make(const std::string& helper) {
  if (::geteuid() != 0) return core::Fail("making users needs root");
  std::unique_ptr<UnprivilegedUser> u(new UnprivilegedUser());
  u->group_ = fmt::format("mvg{}", ::getpid());
  u->user_ = fmt::format("mvu{}", ::getpid());
  u->dir_ = fmt::format("/tmp/movra-unprivileged-{}", ::getpid());
  u->helper_ = u->dir_ + "/movra-nethelper";
  if (auto st = Shell("groupadd " + u->group_); !st) return core::Fail(st.error());
  u->made_group_ = true;
  if (auto st = Shell(fmt::format("useradd -M -N -G {} {}", u->group_, u->user_)); !st)
    return core::Fail(st.error());
  u->made_user_ = true;
  // A folder left by an earlier process with the same id is cleared first. chown precedes setcap
  // because changing the owner drops file capabilities.
  if (auto st = Shell(
          fmt::format("rm -rf {d} && mkdir -m 0755 {d} && cp {src} {h} && chown root:{g} {h} && "
                      "chmod 0750 {h} && setcap cap_net_admin,cap_net_raw+ep {h} && "
                      "mknod -m 0666 {d}/tun c 10 200",
                      fmt::arg("d", u->dir_), fmt::arg("src", helper), fmt::arg("h", u->helper_),
                      fmt::arg("g", u->group_)));
      !st)
    return core::Fail(st.error());
  return u;
}

UnprivilegedUser::~UnprivilegedUser() {
  // userdel refuses a user who still has running processes, so they are killed first.
  if (made_user_) {
    (void)Shell("pkill -KILL -u " + user_ + " || true");
    (void)Shell("userdel " + user_);
  }
  if (made_group_) (void)Shell("groupdel " + group_);
  if (!dir_.empty()) (void)Shell("rm -rf " + dir_);
}

core::Status UnprivilegedUser::Give(const std::filesystem::path& dir) const {
  if (auto st = Shell(fmt::format("mkdir -p {d} && chown -R {u} {d}", fmt::arg("d", dir.string()),
                                  fmt::arg("u", user_)));
      !st)
    return core::Fail(st.error());
  return core::Ok();
}

std::pair<std::string, std::vector<std::string>> UnprivilegedUser::Command(
    const std::string& ns, const std::string& executable, std::vector<std::string> args) const {
  // In the shell line "$0" is the tun node and "$@" everything from setpriv on. The bind mount
  // needs root, so it comes before setpriv changes the user; if it fails, exec is not reached.
  std::vector<std::string> command = {
      "netns",
      "exec",
      ns,
      "/bin/sh",
      "-c",
      "[ \"$(stat -c %a /dev/net/tun)\" = 666 ] || mount --bind \"$0\" /dev/net/tun && "
      "exec \"$@\"",
      dir_ + "/tun",
      "/usr/bin/setpriv",
      "--reuid",
      user_,
      "--regid",
      group_,
      "--init-groups",
      "--inh-caps=-all",
      "/usr/bin/env",
      "MOVRA_NETHELPER=" + helper_,
      executable};
  command.insert(command.end(), args.begin(), args.end());
  return {"/usr/sbin/ip", std::move(command)};
}

}  // namespace movra::punchnat
