/*
 * Explains a denied path by finding the folder that shuts this user out. NotGroupMember climbs
 * from the path towards the root and stops at the first folder open to its group but not to
 * others. The helpers then test this process against that folder's group and supply the names for
 * the message.
 */
#include "platform/membership.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/core.h>

namespace movra::platform {
namespace {

// The effective group is tested by itself because getgroups need not list it.
bool InGroup(gid_t gid) {
  if (::getegid() == gid) return true;
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = ::getgroups(n, groups.data());
  // If the second call fails, got is -1, the loop does not run and the answer is false.
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<size_t>(i)] == gid) return true;
  return false;
}

std::string GroupName(gid_t gid) {
  std::vector<char> buf(16384);
  struct group grp {};
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &grp, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    return found->gr_name;
  return std::to_string(gid);
}

std::string UserName() {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    return found->pw_name;
  return std::to_string(::geteuid());
}

}  // namespace

std::optional<core::Error> NotGroupMember(const std::filesystem::path& path, int err,
                                          const core::Error& cause) {
  // Root is not held back by folder modes, so group membership would not help it.
  if (err != EACCES || ::geteuid() == 0) return std::nullopt;
  // The nearest folder that others may not enter but its group may.
  for (std::filesystem::path folder = path; !folder.empty(); folder = folder.parent_path()) {
    struct stat st {};
    // A path that cannot be examined is passed over and the climb goes on. A folder this user owns
    // is skipped too, since the owner's bits apply there and not the group's.
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IXOTH) == 0 &&
        (st.st_mode & S_IXGRP) != 0 && st.st_uid != ::geteuid()) {
      // A member was denied for some other reason, so folders further up are not looked at.
      if (InGroup(st.st_gid)) return std::nullopt;
      const std::string group = GroupName(st.st_gid);
      return core::Error::WithCause(
          fmt::format(kErrNotGroupMemberFormat, group, folder.string(), group, UserName()), cause);
    }
    // The root is its own parent; without this check the loop would never end.
    if (folder == folder.parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace movra::platform
