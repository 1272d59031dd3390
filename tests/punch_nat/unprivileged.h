// An ordinary user for the tests that run the program's parts without rights: a group and a
// member of it (names with the test's process id), the network helper installed for that group
// as the installation installs it (root:<group> 0750, cap_net_admin,cap_net_raw+ep, in a folder
// of its own), and a tun device node open to everyone (Debian's is; a container's may not be).
//
// Command() starts a program inside a network namespace as that user: with its groups from the
// group database, no capability to hand on, the tun node in place of /dev/net/tun in its own
// mount namespace when the machine's is closed, and MOVRA_NETHELPER naming the helper (which the
// test programs hand to netadapter::Options::helper; the program itself finds it beside itself).
// Such a command must be started with no_new_privs off, or the helper's capabilities are void.
//
// The destructor removes the user, the group and the folder. Not thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace movra::punchnat {

class UnprivilegedUser {
 public:
  // helper: the build's network helper. Fails where users cannot be made (not root).
  static core::Result<std::unique_ptr<UnprivilegedUser>> Make(const std::string& helper);
  ~UnprivilegedUser();
  UnprivilegedUser(const UnprivilegedUser&) = delete;
  UnprivilegedUser& operator=(const UnprivilegedUser&) = delete;

  const std::string& User() const { return user_; }
  const std::string& Group() const { return group_; }
  // The folder of the helper and the tun node, open to everyone; a program installed here finds
  // the helper beside itself.
  std::filesystem::path Folder() const { return dir_; }
  // Gives the folder, and everything in it, to the user.
  core::Status Give(const std::filesystem::path& dir) const;
  // The executable and arguments that run executable with args in namespace ns as the user.
  std::pair<std::string, std::vector<std::string>> Command(const std::string& ns,
                                                           const std::string& executable,
                                                           std::vector<std::string> args) const;

 private:
  UnprivilegedUser() = default;
  std::string user_, group_, dir_, helper_;
  bool made_user_ = false, made_group_ = false;
};

}  // namespace movra::punchnat
