/*
 * Connects the host runtime to the system services of the program's own build. ProgramHostSystem
 * builds one table of callbacks on first use and returns that same table afterwards. Each callback
 * turns a platform result into the plain strings and optionals that HostSystem asks for. The
 * one-argument Run passes the table to the general Run and converts its outcome to a core::Status.
 */
#include "j2534/hostruntime/hostruntime.h"

#include <cstdlib>

#include "j2534/winbackend/drivers.h"
#include "platform/codeset.h"
#include "platform/process.h"

namespace movra::hostruntime {

const HostSystem& ProgramHostSystem() {
  static const HostSystem kSystem{
      .dll_architecture = [](const std::string& path) -> std::expected<std::string, std::string> {
        auto arch = winbackend::DLLArchitecture(path);
        if (!arch) return std::unexpected(arch.error().Text());
        return *arch;
      },
      .to_utf8 = [](std::string_view bytes) { return platform::SystemCodeSet().ToUTF8(bytes); },
      .from_utf8 = [](std::string_view text) -> std::optional<std::string> {
        platform::EncodedText encoded = platform::SystemCodeSet().FromUTF8(text);
        // A partly converted text is discarded rather than passed on with characters replaced.
        if (!encoded.lossless) return std::nullopt;
        return std::move(encoded.bytes);
      },
      .take_std_streams = []() -> std::expected<std::pair<int, int>, std::string> {
        auto streams = platform::DetachStdStreams();
        if (!streams) return std::unexpected(std::string(kErrStdHandles) + streams.error().Text());
        return std::pair{streams->in.Release(), streams->out.Release()};
      },
      .die_with_parent = []() -> HostStatus {
        // Without the variable this is a success that changes nothing.
        if (std::getenv(platform::kParentPidfdEnv) == nullptr) return {};
        if (auto st = platform::DieWithParent(); !st)
          return std::unexpected(std::string(kErrFollowParent) + st.error().Text());
        return {};
      },
  };
  return kSystem;
}

core::Status Run(std::span<const std::string> args) {
  auto outcome = Run(args, ProgramHostSystem());
  if (!outcome) return core::Fail(std::move(outcome.error()));
  return core::Ok();
}

}  // namespace movra::hostruntime
