/*
 * Makes changes to machine state that may need root, and holds both ends of that exchange. On the
 * parent's end a profile is tried in-process first, and only the admin error leads on to
 * validation, encoding and RunElevatedStep, which starts a child, waits for it and turns its exit
 * status into the texts of the step. On the child's end the same arguments are decoded and
 * validated before the given function runs. The two ends share only the argument list and the exit
 * status, so the encoder and the decoder must change together.
 */
#include "startup/registry_sync.h"

#include <unistd.h>

#include <charconv>
#include <thread>

#include "core/encoding.h"
#include "core/json.h"
#include "startup/format.h"
#include "startup/words.h"

namespace movra::startup {

// A null profile travels as the JSON word null, "bnVsbA" once encoded, so the child can tell "no
// profile" from a missing argument.
std::string EncodeSyncArgument(const j2534::RegistryProfile* profile) {
  return core::Base64RawURLEncode(profile ? profile->EncodeJson() : std::string("null"));
}

core::Result<std::shared_ptr<const j2534::RegistryProfile>> DecodeSyncArguments(
    std::span<const std::string> args) {
  auto invalid = [] { return core::Fail(std::string(kErrInvalidSyncArgument)); };
  // The length is checked before any decoding; 16384 characters can hold at most 12288 bytes of
  // JSON.
  if (args.size() != 1 || args[0].size() > kMaxSyncArgument) return invalid();
  auto bytes = core::Base64RawURLDecode(args[0]);
  if (!bytes) return invalid();
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto json = core::ParseJson(text);
  if (!json) return invalid();
  // This is a success that holds a null pointer: callers must test the result for failure and the
  // pointer for "no profile" separately.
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
  // Decoding proves only the form, so the rules are checked before apply runs. The pointer lent to
  // apply lives no longer than this call, so apply must copy what it wants to keep.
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

namespace {

// The texts of one elevated step.
struct StepTexts {
  // The two formats hold a %w that Wrapf fills with the cause. The views own no text, so they must
  // refer to storage that outlives the step and its remover, such as the header's constants.
  std::string_view cancelled, start_format, wait_format, failed;
};

// Starts the elevated child with args and waits for it; the step's texts for its outcomes.
core::Status RunElevatedStep(const core::Context& ctx, const std::vector<std::string>& args,
                             const RegistrySyncEnv& env, const StepTexts& texts) {
  // An ended context returns before the launcher is asked, so no dialog opens for a caller that
  // has gone.
  if (auto st = ContextStatus(ctx); !st) return st;
  if (env.is_admin ? env.is_admin() : IsRoot())
    return core::Fail(std::string(kErrSyncAlreadyAdmin));
  if (!env.launch) return core::Fail(Wrapf(texts.start_format, core::Error::New("no launcher")));
  auto child = env.launch(args);
  if (!child) return core::Fail(Wrapf(texts.start_format, child.error()));
  // Shared, because the waiter thread below may have to keep the process alive after this function
  // has returned.
  std::shared_ptr<platform::Process> process = std::move(*child);
  auto status = process->Wait(ctx);
  if (!status) {
    // A failed wait has two causes; asking the context tells a caller that gave up from a wait
    // that broke.
    if (ctx.Err()) {
      // The dialog may stay open: leave the child to a waiter that reaps it when it ends.
      std::thread([process] {
        (void)process->Wait(core::Context::Background());
        process->Close();
      }).detach();
      // The context's own error is returned instead of a step text, so callers can recognise a
      // cancel with Is().
      return core::Fail(*ctx.Err());
    }
    process->Close();
    return core::Fail(Wrapf(texts.wait_format, status.error()));
  }
  process->Close();
  // Both pkexec codes count only when the child exited by itself; one killed by a signal skips
  // these branches and ends as texts.failed.
  if (status->signal == 0 && status->code == kPkexecDismissed)
    return core::Fail(std::string(texts.cancelled));
  if (status->signal == 0 && status->code == kPkexecFailed)
    return core::Fail(Wrapf(texts.start_format, core::Error::New("pkexec: " + status->Text())));
  if (!status->Success()) return core::Fail(std::string(texts.failed));
  // A context that ended meanwhile wins over the child's success, so an error from here does not
  // prove that nothing changed.
  return ContextStatus(ctx);
}

}  // namespace

// The encoded text is passed on unread: SyncClientRegistry validates before encoding, and the
// child validates after decoding.
core::Status ApplyRegistryProfileAsAdministrator(const core::Context& ctx, std::string_view encoded,
                                                 const RegistrySyncEnv& env) {
  return RunElevatedStep(
      ctx, {std::string(kSyncRegistryWord), std::string(encoded)}, env,
      {kErrSyncCancelled, kErrSyncStartFormat, kErrSyncWaitFormat, kErrSyncFailed});
}

core::Status ChangeMachineAsAdministrator(const core::Context& ctx, std::string_view word,
                                          const RegistrySyncEnv& env) {
  if (word == kStageX86HostWord)
    return RunElevatedStep(
        ctx, {std::string(word)}, env,
        {kErrStageCancelled, kErrStageStartFormat, kErrStageWaitFormat, kErrStageFailed});
  if (word == kInstallVirtualWord || word == kUninstallVirtualWord)
    return RunElevatedStep(
        ctx, {std::string(word)}, env,
        {kErrInstallCancelled, kErrInstallStartFormat, kErrInstallWaitFormat, kErrInstallFailed});
  return core::Fail(std::string(kErrInvalidSyncArgument));
}

core::Status ChangeMappingArgument(std::string_view word, std::span<const std::string> args,
                                   uid_t user, const MappingSteps& steps) {
  auto invalid = [] { return core::Fail(std::string(kErrInvalidSyncArgument)); };
  const bool add = word == kRegisterMappingWord;
  if ((!add && word != kRemoveMappingWord) || args.size() != (add ? 3u : 2u)) return invalid();
  for (size_t i = 0; i < 2; ++i)
    if (args[i].size() > kMaxMappingIdentifier) return invalid();
  if (!add) return steps.remove_mapping(args[0], args[1], user);
  // The count check guarantees args[2], and subspan(2) leaves exactly the one argument that the
  // decoder accepts.
  auto profile = DecodeSyncArguments(args.subspan(2));
  if (!profile) return core::Fail(profile.error());
  if (auto st = j2534::Validate(profile->get()); !st) return st;
  return steps.register_mapping(args[0], args[1], profile->get(), user);
}

core::Result<uid_t> ElevatedStepUser(const char* pkexec_uid) {
  if (pkexec_uid == nullptr) return ::getuid();
  const std::string_view text(pkexec_uid);
  uint32_t id = 0;
  // For "12a" the parse yields 12 but stops before the "a", so the end check refuses it.
  // 4294967295 parses fully but equals uid_t(-1), which is no user ID.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // from_chars alone would take a sign-less prefix; the whole text must be the number.
  if (text.empty() || text.size() > 10 || ec != std::errc() || end != text.data() + text.size() ||
      id == static_cast<uint32_t>(-1))
    return core::Fail(std::string(kErrInvalidSyncArgument));
  return static_cast<uid_t>(id);
}

// The returned function owns here and env, since it runs after this call. env.admin_required is
// copied as a pointer, so the error it names must outlive the registration.
MappingRegistration RegisterMappingWithElevation(MappingRegistration here, RegistrySyncEnv env) {
  return [here = std::move(here), env = std::move(env)](
             std::string_view mapping_id, std::string_view share_id,
             std::span<const uint8_t> library,
             const j2534::RegistryProfile* profile) -> core::Result<winbackend::MappingRemover> {
    auto registered = here(mapping_id, share_id, library, profile);
    if (registered || env.admin_required == nullptr || !registered.error().Is(*env.admin_required))
      return registered;
    // A profile that the child would refuse fails here, before a dialog opens.
    if (auto st = j2534::Validate(profile); !st) return core::Fail(st.error());
    const StepTexts texts{kErrSyncCancelled, kErrSyncStartFormat, kErrSyncWaitFormat,
                          kErrSyncFailed};
    // The child gets the two IDs and the profile, but no library bytes. With a background context,
    // this call lasts as long as the dialog and the child.
    if (auto st = RunElevatedStep(core::Context::Background(),
                                  {std::string(kRegisterMappingWord), std::string(mapping_id),
                                   std::string(share_id), EncodeSyncArgument(profile)},
                                  env, texts);
        !st)
      return core::Fail(st.error());
    // The remover owns its strings because mapping_id and share_id are views that may be gone when
    // the session is released.
    return winbackend::MappingRemover(
        [env, texts,
         remove = std::vector<std::string>{std::string(kRemoveMappingWord), std::string(mapping_id),
                                           std::string(share_id)}] {
          return RunElevatedStep(core::Context::Background(), remove, env, texts);
        });
  };
}

core::Status SyncClientRegistry(const core::Context& ctx, const j2534::RegistryProfile* profile,
                                const RegistrySyncEnv& env) {
  if (auto st = ContextStatus(ctx); !st) return st;
  auto applied = env.apply(profile);
  // Is() also matches a wrapped admin error; success and other errors go back unchanged.
  if (applied || env.admin_required == nullptr || !applied.error().Is(*env.admin_required))
    return applied;
  if (auto st = j2534::Validate(profile); !st) return st;
  return ApplyRegistryProfileAsAdministrator(ctx, EncodeSyncArgument(profile), env);
}

ElevatedLauncher PkexecLauncher(std::filesystem::path pkexec, std::filesystem::path executable) {
  return [pkexec = std::move(pkexec),
          executable = std::move(executable)](const std::vector<std::string>& args)
             -> core::Result<std::unique_ptr<platform::Process>> {
    // Checked at launch, not at construction, so an empty path surfaces as the start error of the
    // step that needed it.
    if (executable.empty()) return core::Fail(std::string(launch::kErrNoExecutable));
    platform::SpawnOptions options = launch::PkexecOptions(pkexec, executable, args);
    // Only the exit status is read, so stdout is dropped; stderr stays inherited so that
    // diagnostics still reach this process's own stderr.
    options.stdout_mode = platform::Stdio::kNull;
    options.stderr_mode = platform::Stdio::kInherit;
    return platform::Process::Spawn(options);
  };
}

}  // namespace movra::startup
