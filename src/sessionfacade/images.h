// The two program images the program carries and writes to the machine: its own PassThru library
// (installed as Movra.so for diagnostic software to load) and the 32-bit J2534 host (staged for
// vendors' 32-bit PassThru libraries). Both are this build's files, compiled into the program, so
// installation and staging never read a file beside the program that someone could have swapped.
//
// The views point into read-only memory that lives as long as the process; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace movra::sessionfacade {

// Names of the images inside the program.
inline constexpr std::string_view kPassThruLibraryImageName = "j2534/x64/Movra.so";
inline constexpr std::string_view kX86HostImageName = "j2534/x86/MovraJ2534Host-x86";

// The 64-bit PassThru library; empty in a build configured without it.
std::span<const uint8_t> PassThruLibraryImage();
// The 32-bit host program; empty in a build whose compiler makes no -m32 programs.
std::span<const uint8_t> X86HostImage();

}  // namespace movra::sessionfacade
