// What the 32-bit host needs of the system, from the standard library alone (the program's own
// build takes the same answers from winbackend and platform, which this build cannot link).
#pragma once

#include "j2534/hostruntime/host.h"

namespace movra::j2534host {

// Architecture from the ELF header: "x86" (i386) or "x64" (x86-64) for a shared object
// (ET_DYN); "PE 文件不是 DLL" for any other type; "不受支持的 DLL 架构 0x%04x" for another
// machine; "elf: ..." for a file that is not ELF. Texts: the system code set, UTF-8, with
// invalid sequences replaced by U+FFFD.
const hostruntime::HostSystem& StandardHostSystem();

}  // namespace movra::j2534host
