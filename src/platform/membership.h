// Why a process cannot reach machine state: a folder on the way that only a group may enter
// (the run folder, /run/movra, is root:movra 3770) while this process is not in that group.
//
// Such a denial is no fault of the store or the file: it has one cure, which the message names
// (the group and the command an administrator runs), instead of "open …: permission denied".
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace movra::platform {

// The group, the folder, the group again and the user's name.
inline constexpr std::string_view kErrNotGroupMemberFormat =
    "只有 {} 组的成员可以使用本机的 Movra 文件夹 ({})。请让管理员运行 usermod -aG {} {}，"
    "然后重新登录。";

// When `err` (an errno) is a missing permission and a folder above `path` (or path itself, when
// it is a folder) is open to its group only, a group this process is not in: the error with the
// message above, whose cause is `cause`. Otherwise nothing.
std::optional<core::Error> NotGroupMember(const std::filesystem::path& path, int err,
                                          const core::Error& cause);

}  // namespace movra::platform
