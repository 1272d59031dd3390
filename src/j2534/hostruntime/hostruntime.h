// The J2534 host mode of the program (x86-64): the process that loads a 64-bit vendor PassThru
// library and serves the call records of its parent on its standard streams (see host.h for the
// exchange). The program calls Run with the arguments after "--j2534-host".
//
// The library's architecture comes from its ELF header (winbackend::DLLArchitecture) and texts
// pass through the system code set (platform/codeset.h).
#pragma once

#include <span>
#include <string>

#include "core/error.h"
#include "j2534/hostruntime/host.h"

namespace movra::hostruntime {

// The system as the program's own build sees it.
const HostSystem& ProgramHostSystem();

// Runs the host; success when the flags asked for help or standard input ended. The caller prints
// an error as one line on standard error and exits with code 1.
core::Status Run(std::span<const std::string> args);

}  // namespace movra::hostruntime
