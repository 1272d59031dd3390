// J2534 client mappings: the counter and primary flag under j2534Client, the session options of
// a primary or secondary mapping, and their release.
#include "workspace/j2534_client.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "core/encoding.h"
#include "core/random.h"
#include "j2534/session/manager.h"
#include "j2534/winbackend/profile_apply.h"
#include "workspace/workspace.h"

namespace movra::workspace {

void FillJ2534ClientDefaults(J2534ClientOptions& o) {
  if (!o.random) {
    o.random = [](std::span<uint8_t> out) -> core::Status {
      core::RandomBytes(out);
      return core::Ok();
    };
  }
  if (!o.listen) {
    o.listen = [pipes = o.pipes](std::string_view id) -> core::Result<net::ListenerPtr> {
      auto listened =
          id.empty() ? winbackend::ListenPipe(pipes) : winbackend::ListenSessionPipe(id, pipes);
      if (!listened) return core::Fail(listened.error());
      return net::ListenerPtr(std::move(*listened));
    };
  }
  if (!o.register_mapping) {
    o.register_mapping = [env = o.install](std::string_view id, std::string_view share,
                                           std::span<const uint8_t> library,
                                           const j2534::RegistryProfile* profile) {
      return winbackend::RegisterSessionMapping(env, id, share, library, profile);
    };
  }
  if (!o.restore_registration) {
    o.restore_registration = [env = o.install] {
      return winbackend::ApplyRegistryProfile(env, nullptr);
    };
  }
  if (!o.library) {
    o.library = []() -> core::Result<std::vector<uint8_t>> {
      return core::Fail(std::string("J2534 mapping library is not part of this build"));
    };
  }
}

std::string MappingIDFromBytes(std::span<const uint8_t, 8> bytes) {
  return core::HexEncode(std::span<const uint8_t>(bytes.data(), bytes.size()));
}

namespace {

// One secondary mapping; its fields are guarded by the service's j2534Client mutex.
struct SecondaryMapping {
  std::string id;
  std::string share_id;
  std::optional<winbackend::MappingRemover> remover;  // set once the registration ran
  bool released = false;
};

// Runs f on the first call only: a release called twice must not count twice.
std::function<void()> CallOnce(std::function<void()> f) {
  auto called = std::make_shared<std::atomic<bool>>(false);
  return [called, f = std::move(f)] {
    if (!called->exchange(true)) f();
  };
}

}  // namespace

core::Result<std::function<void()>> WorkspaceService::ConfigureJ2534Client(
    session::Options& options, const std::string& share_id) {
  J2534ClientOptions machine = options_.j2534_client;
  FillJ2534ClientDefaults(machine);

  std::lock_guard lock(j2534Client_);
  if (j2534Mappings_ >= kMaxJ2534Mappings) return core::Fail(std::string(kDeviceBusy));
  if (j2534Mappings_ == 0 && machine.prepare_installation) {
    if (auto prepared = machine.prepare_installation(); !prepared) {
      return core::Fail(prepared.error());
    }
  }
  ++j2534Mappings_;

  if (!j2534Primary_) {
    j2534Primary_ = true;
    options.ApplyRegistryProfile = nullptr;
    if (machine.sync_client_registry) {
      options.ApplyRegistryProfile = [sync = machine.sync_client_registry](
                                         const core::Context& ctx,
                                         const j2534::RegistryProfilePtr& profile) {
        return sync(ctx, profile.get());
      };
    }
    // The default socket, in the configured run folder.
    options.ListenPipe = [listen = machine.listen] { return listen({}); };
    auto restore = machine.restore_registration;
    return CallOnce([this, restore] {
      std::lock_guard release_lock(j2534Client_);
      if (auto restored = restore(); !restored) {
        Log().Warn(kLogPrimaryCleanupFailed, {{"error", restored.error()}});
      }
      j2534Primary_ = false;
      --j2534Mappings_;
    });
  }

  std::array<uint8_t, 8> raw{};
  if (auto drawn = machine.random(raw); !drawn) {
    --j2534Mappings_;
    return core::Fail(drawn.error());
  }
  auto mapping = std::make_shared<SecondaryMapping>();
  mapping->id = MappingIDFromBytes(raw);
  mapping->share_id = share_id;

  options.ListenPipe = [listen = machine.listen, id = mapping->id] { return listen(id); };
  options.ApplyRegistryProfile =
      [this, mapping, library = machine.library, register_mapping = machine.register_mapping](
          const core::Context& ctx, const j2534::RegistryProfilePtr& profile) -> core::Status {
    if (auto err = ctx.Err()) return core::Fail(*err);
    auto image = library();
    if (!image) return core::Fail(image.error());
    std::lock_guard register_lock(j2534Client_);
    if (mapping->released) return core::Fail(core::ErrClosed());
    // A run that reconnects applies the profile again. The mapping registered the first time
    // stays, and so does its remover: replacing it would leave the first volatile key and
    // library name behind until the next boot.
    if (mapping->remover) return core::Ok();
    auto remover = register_mapping(mapping->id, mapping->share_id, *image, profile.get());
    if (!remover) return core::Fail(remover.error());
    mapping->remover = std::move(*remover);
    return core::Ok();
  };
  return CallOnce([this, mapping] {
    std::lock_guard release_lock(j2534Client_);
    mapping->released = true;
    if (mapping->remover) {
      if (auto removed = (*mapping->remover)(); !removed) {
        Log().Warn(kLogSecondaryCleanupFailed, {{"error", removed.error()}});
      }
      mapping->remover.reset();
    }
    --j2534Mappings_;
  });
}

}  // namespace movra::workspace
