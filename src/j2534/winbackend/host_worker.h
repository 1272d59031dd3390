// Staging of the 32-bit host program.
//
// Vendors' 32-bit PassThru libraries run in a separate 32-bit host program (an i386 executable)
// that the program carries as an image. PrepareX86Host copies that image to
// "<install folder>/MovraJ2534Host-x86" before the first use and returns the path to start.
//
// Promises:
//  - The image must be an i386 ELF executable (not a shared library); nothing is written
//    otherwise.
//  - A staged file whose bytes equal the image, that still has the staging's mode (0755:
//    executable by all, writable by its owner only) and that passes the rule for files the
//    program runs (owner root or this user, no folder above writable by others:
//    j2534/trusted_file.h) is reused without writing anything. Otherwise
//    the image is written under a temporary ".movra-j2534-*" name, flushed and renamed over the
//    target: concurrent callers and running hosts see the old file or the new one whole, and no
//    temporary file survives. A link, a folder or anything else that is not a regular file at the
//    target makes the call fail without touching it.
//  - Only a process that may change machine state stages (install.h, ErrAdminRequired); one
//    that may not still gets the path of a reusable staged file, as reading changes nothing.
//    Stagings in this process never overlap (a process-wide lock).
//
// Whether the kernel can run the staged program is not checked here: starting it reports that.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/error.h"
#include "j2534/winbackend/install.h"

namespace movra::winbackend {

inline constexpr std::string_view kX86HostName = "MovraJ2534Host-x86";
inline constexpr mode_t kX86HostMode = 0755;

inline constexpr std::string_view kErrX86HostMissing = "当前 Movra 构建缺少 x86 J2534 Host。";
inline constexpr std::string_view kErrX86HostInvalidFormat = "内置 x86 J2534 Host 无效: %w";
inline constexpr std::string_view kErrX86HostWrongType =
    "内置 x86 J2534 Host 的 PE 架构或类型无效。";
inline constexpr std::string_view kErrX86HostTargetFormat =
    "x86 J2534 Host 安装路径不是普通文件 (%s)";
inline constexpr std::string_view kErrX86HostStageFormat = "写入 x86 J2534 Host 临时文件: %w";
inline constexpr std::string_view kErrX86HostInstallFormat = "安装 x86 J2534 Host: %w";

// Stages `image` (see above) and returns the staged program's path.
core::Result<std::filesystem::path> PrepareX86Host(const InstallEnv& env,
                                                   std::span<const uint8_t> image);

}  // namespace movra::winbackend
