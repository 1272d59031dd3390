#include "startup/registry_sync.h"

#include <unistd.h>

#include <thread>

#include "core/encoding.h"
#include "core/json.h"
#include "startup/format.h"
#include "startup/words.h"

namespace movra::startup {

std::string EncodeSyncArgument(const j2534::RegistryProfile* profile) {
  return core::Base64RawURLEncode(profile ? profile->EncodeJson() : std::string("null"));
}

core::Result<std::shared_ptr<const j2534::RegistryProfile>> DecodeSyncArguments(
    std::span<const std::string> args) {
  auto invalid = [] { return core::Fail(std::string(kErrInvalidSyncArgument)); };
  if (args.size() != 1 || args[0].size() > kMaxSyncArgument) return invalid();
  auto bytes = core::Base64RawURLDecode(args[0]);
  if (!bytes) return invalid();
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto json = core::ParseJson(text);
  if (!json) return invalid();
  if (json->is_null()) return std::shared_ptr<const j2534::RegistryProfile>();
  auto profile = j2534::RegistryProfile::FromJson(*json);
  if (!profile) return invalid();
  return std::make_shared<const j2534::RegistryProfile>(std::move(*profile));
}

core::Status ApplyRegistryProfileArgument(
    std::span<const std::string> args,
    const std::function<core::Status(const j2534::RegistryProfile*)>& apply) {
  auto profile = DecodeSyncArguments(args);
  if (!profile) return core::Fail(profile.error());
  if (auto st = j2534::Validate(profile->get()); !st) return st;
  return apply(profile->get());
}

namespace {

bool IsRoot() { return ::geteuid() == 0; }

// Whether the context ended; its error then.
core::Status ContextStatus(const core::Context& ctx) {
  if (auto err = ctx.Err()) return core::Fail(*err);
  return core::Ok();
}

}  // namespace

core::Status ApplyRegistryProfileAsAdministrator(const core::Context& ctx, std::string_view encoded,
                                                 const RegistrySyncEnv& env) {
  if (auto st = ContextStatus(ctx); !st) return st;
  if (env.is_admin ? env.is_admin() : IsRoot())
    return core::Fail(std::string(kErrSyncAlreadyAdmin));
  if (!env.launch) return core::Fail(Wrapf(kErrSyncStartFormat, core::Error::New("no launcher")));
  auto child = env.launch({std::string(kSyncRegistryWord), std::string(encoded)});
  if (!child) return core::Fail(Wrapf(kErrSyncStartFormat, child.error()));
  std::shared_ptr<platform::Process> process = std::move(*child);
  auto status = process->Wait(ctx);
  if (!status) {
    if (ctx.Err()) {
      // The dialog may stay open: leave the child to a waiter that reaps it when it ends.
      std::thread([process] {
        (void)process->Wait(core::Context::Background());
        process->Close();
      }).detach();
      return core::Fail(*ctx.Err());
    }
    process->Close();
    return core::Fail(Wrapf(kErrSyncWaitFormat, status.error()));
  }
  process->Close();
  if (status->signal == 0 && status->code == kPkexecDismissed)
    return core::Fail(std::string(kErrSyncCancelled));
  if (status->signal == 0 && status->code == kPkexecFailed)
    return core::Fail(Wrapf(kErrSyncStartFormat, core::Error::New("pkexec: " + status->Text())));
  if (!status->Success()) return core::Fail(std::string(kErrSyncFailed));
  return ContextStatus(ctx);
}

core::Status SyncClientRegistry(const core::Context& ctx, const j2534::RegistryProfile* profile,
                                const RegistrySyncEnv& env) {
  if (auto st = ContextStatus(ctx); !st) return st;
  auto applied = env.apply(profile);
  if (applied || env.admin_required == nullptr || !applied.error().Is(*env.admin_required))
    return applied;
  if (auto st = j2534::Validate(profile); !st) return st;
  return ApplyRegistryProfileAsAdministrator(ctx, EncodeSyncArgument(profile), env);
}

ElevatedLauncher PkexecLauncher(std::filesystem::path pkexec, std::filesystem::path executable) {
  return [pkexec = std::move(pkexec),
          executable = std::move(executable)](const std::vector<std::string>& args)
             -> core::Result<std::unique_ptr<platform::Process>> {
    if (executable.empty()) return core::Fail("无法找到当前的 Movra 程序。");
    platform::SpawnOptions options;
    options.executable = pkexec;
    options.args.push_back(executable.string());
    options.args.insert(options.args.end(), args.begin(), args.end());
    // pkexec builds the helper's environment itself; hand it nothing of ours.
    options.inherit_env = false;
    options.no_new_privs = false;  // pkexec is set-user-ID
    options.stdin_mode = platform::Stdio::kNull;
    options.stdout_mode = platform::Stdio::kNull;
    options.stderr_mode = platform::Stdio::kInherit;
    return platform::Process::Spawn(options);
  };
}

}  // namespace movra::startup
