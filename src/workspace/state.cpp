// The state file and the settings the page edits.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "core/encoding.h"
#include "core/files.h"
#include "core/secure_zero.h"
#include "workspace/autostart.h"
#include "workspace/paths.h"
#include "workspace/rpc_error.h"
#include "workspace/workspace.h"

namespace movra::workspace {
namespace {

// 16 MiB (16 × 1,048,576 bytes), the read limit for the YAML state file and for the older JSON
// file alike.
constexpr size_t kMaxStateBytes = 16 << 20;
constexpr uint32_t kMaxConnectionsLimit = 128;

constexpr std::array<std::string_view, 3> kTransportPolicies = {"auto", "p2p_only", "relay_only"};
constexpr std::array<std::string_view, 3> kThemes = {"dark", "light", "system"};
constexpr std::array<std::string_view, 4> kLogLevels = {"debug", "info", "warn", "error"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, const std::string& v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Compares raw bytes, so only ASCII digits pass: "012345" does, while an empty value, "12345a" or
// digits of another script in UTF-8 do not.
bool SixDigits(std::span<const uint8_t> s) {
  return s.size() == 6 &&
         std::all_of(s.begin(), s.end(), [](uint8_t c) { return c >= '0' && c <= '9'; });
}

std::string BaseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

}  // namespace

// Reads the YAML state, or the older JSON when no YAML file exists, into a local record first. The
// members are assigned only after decoding succeeds, so a failed load leaves them as they were. An
// empty statePath_ means nothing is kept on disk, and that counts as success.
core::Status WorkspaceService::LoadState(const std::string& configured) {
  if (statePath_.empty()) return core::Ok();
  SavedWorkspace prefilled;
  prefilled.settings = settings_;

  std::string older_path;
  std::string older_text;
  SavedWorkspace loaded;
  auto text = core::ReadFileLimited(statePath_, kMaxStateBytes);
  if (text) {
    auto decoded = DecodeStateYAML(*text, prefilled);
    if (!decoded) {
      return core::Fail(
          core::Error::Wrap(fmt::format("无法解析工作区状态文件 {}", statePath_), decoded.error()));
    }
    loaded = std::move(*decoded);
  } else if (core::IsNotExist(text.error())) {
    // Set only on this branch, so a non-empty older_path later marks the load as a migration.
    older_path = OlderJSONPath(configured);
    auto older = core::ReadFileLimited(older_path, kMaxStateBytes);
    if (!older) {
      // Neither file exists: the settings already in memory stay and nothing is written yet.
      if (core::IsNotExist(older.error())) return core::Ok();
      return core::Fail(
          core::Error::Wrap(fmt::format("无法读取工作区状态文件 {}", older_path), older.error()));
    }
    older_text = std::move(*older);
    auto decoded = DecodeOlderJSON(older_text, prefilled);
    if (!decoded) {
      return core::Fail(
          core::Error::Wrap(fmt::format("无法解析工作区状态文件 {}", older_path), decoded.error()));
    }
    loaded = std::move(*decoded);
    // A share ID belongs to the control server that gave it.
    if (loaded.settings.serverAddress != controlAddress_) loaded.shareId.clear();
  } else {
    // Any read error other than a missing file ends the load here. Falling back to the JSON would
    // let older data overwrite a YAML file that exists but could not be read.
    return core::Fail(
        core::Error::Wrap(fmt::format("无法读取工作区状态文件 {}", statePath_), text.error()));
  }

  MuLock lock(*this);
  settings_ = loaded.settings;
  // The address in use wins over the stored one. The share ID check above needs the stored
  // address, so it has to run before this.
  settings_.serverAddress = controlAddress_;
  lastShare_ = loaded.lastShare;
  // Wiped before clear(), which only resets the length and may leave the characters in the buffer.
  core::SecureZero(lastShare_.password);
  lastShare_.password.clear();
  core::SecureZero(loaded.lastShare.password);
  shareID_ = loaded.shareId;
  history_ = std::move(loaded.history);
  remoteOnlyOnline_ = std::move(loaded.remoteOnlyOnline);
  LoadSharePreference(loaded.requiresPassword, loaded.protectedPassword);

  if (older_path.empty()) return core::Ok();
  // Migrated: the YAML file is written at once and is read from now on.
  if (auto st = WriteStateLocked(); !st) {
    Log().Warn("无法保存工作区设置", {{"type", BaseName(statePath_)}, {"error", st.error()}});
    // The older file is left untouched here, password included, so the next start finds no YAML
    // and can migrate again.
    return core::Ok();
  }
  // The older file kept the last share's password in the clear; it has no reader left that
  // needs it.
  auto scrubbed = OlderJSONWithoutPassword(older_text);
  core::SecureZero(older_text);
  // Two layers: the call may fail, or succeed with no text to write. In both cases the older file
  // stays as it is.
  if (scrubbed && scrubbed->has_value()) {
    auto st = WriteStateFile(older_path, **scrubbed);
    core::SecureZero(**scrubbed);
    if (!st) {
      Log().Warn("无法清除旧工作区文件中的共享密码",
                 {{"type", BaseName(older_path)}, {"error", st.error()}});
    }
  }
  return core::Ok();
}

// Keeps the stored ciphertext even when it cannot be decoded or unprotected, so the next state
// write carries it over instead of erasing it. The preference then has no password, though
// requiresPassword still holds the stored value.
void WorkspaceService::LoadSharePreference(bool requires_password,
                                           const std::string& protected_text) {
  sharePreference_.requiresPassword = requires_password;
  sharePreference_.password.clear();
  shareCiphertext_ = protected_text;
  if (protected_text.empty()) return;
  auto blob = core::Base64Decode(protected_text);
  if (!blob) {
    Log().Warn("无法读取上次的共享密码", {{"error", blob.error()}});
    return;
  }
  auto plain =
      SecretScope() ? usersecret::Unprotect(*blob, *SecretScope()) : usersecret::Unprotect(*blob);
  if (!plain) {
    Log().Warn("无法读取上次的共享密码", {{"error", plain.error()}});
    return;
  }
  if (SixDigits(*plain)) {
    sharePreference_.password.assign(plain->begin(), plain->end());
  } else {
    // Unprotected, but not a six-digit password: the ciphertext is dropped too, so the next write
    // no longer stores it.
    shareCiphertext_.clear();
  }
  core::SecureZero(*plain);
}

// Changes memory only; the caller has to save the state. An empty password just turns the
// requirement off: after "123456" and then "", the remembered password is still "123456", and
// sharing with it again needs no new encryption.
void WorkspaceService::RememberSharePreferenceLocked(const std::string& password) {
  sharePreference_.requiresPassword = !password.empty();
  if (password.empty()) return;
  // The ciphertext test matters after a failed Protect: the same password is then tried again
  // rather than taken as stored.
  if (password == sharePreference_.password && !shareCiphertext_.empty()) return;
  sharePreference_.password = password;
  // Cleared before encrypting, so a failure below cannot leave the previous password's ciphertext
  // beside the new password.
  shareCiphertext_.clear();
  if (statePath_.empty()) return;
  std::vector<uint8_t> bytes(password.begin(), password.end());
  auto blob =
      SecretScope() ? usersecret::Protect(bytes, *SecretScope()) : usersecret::Protect(bytes);
  core::SecureZero(bytes);
  if (!blob) {
    Log().Warn("无法保存上次的共享密码", {{"error", blob.error()}});
    return;
  }
  shareCiphertext_ = core::Base64Encode(*blob);
}

core::Status WorkspaceService::WriteStateLocked() {
  if (statePath_.empty()) return core::Ok();
  SavedWorkspace record;
  record.settings = settings_;
  record.lastShare = lastShare_;
  // The password reaches the file only in its protected form, through protectedPassword.
  record.lastShare.password.clear();
  record.requiresPassword = sharePreference_.requiresPassword;
  record.protectedPassword = shareCiphertext_;
  record.shareId = shareID_;
  record.history = history_;
  record.remoteOnlyOnline = remoteOnlyOnline_;
  return WriteStateFile(statePath_, EncodeStateYAML(record), options_.state_write_hooks);
}

void WorkspaceService::SaveStateLocked() {
  if (auto st = WriteStateLocked(); !st) {
    Log().Warn("无法保存工作区设置", {{"type", BaseName(statePath_)}, {"error", st.error()}});
  }
}

// Newest first. Only the front entry is compared, so a repeated report of the latest session is
// ignored, while an ID further back would be added again.
void WorkspaceService::RecordHistoryLocked(SessionInfo info) {
  if (!history_.empty() && history_.front().id == info.id) return;
  if (info.closedAt.IsZero()) info.closedAt.time = std::chrono::system_clock::now();
  history_.insert(history_.begin(), std::move(info));
  if (history_.size() > kHistoryLimit) history_.resize(kHistoryLimit);
  SaveStateLocked();
}

core::Status WorkspaceService::SetAutoStart(bool enabled) {
  std::string dir = options_.autostart_dir;
  if (dir.empty()) {
    auto d = DefaultAutoStartDir(options_.getenv);
    if (!d) return core::Fail(d.error());
    dir = *d;
  }
  return SetWorkspaceAutoStart(dir, executable_, enabled);
}

WorkspaceSettings WorkspaceService::GetSettings() {
  MuLock lock(*this);
  return settings_;
}

// Autostart is changed first, then the file is written; if the write fails, both the settings in
// memory and autostart are put back. A failed restore is joined to the write error, so the caller
// sees both.
core::Status WorkspaceService::SaveSettings(WorkspaceSettings settings) {
  if (settings.maxConnections > kMaxConnectionsLimit ||
      !OneOf(kTransportPolicies, settings.transportPolicy) || !OneOf(kThemes, settings.theme) ||
      !OneOf(kLogLevels, settings.logLevel)) {
    return core::Fail(std::string(kInvalidSettings));
  }
  settings.serverAddress = controlAddress_;

  // Taken before the state lock and held until return, so it also covers the apply callback.
  std::lock_guard share(shareMu_);
  MuLock lock(*this);
  const WorkspaceSettings previous = settings_;
  const bool autostart_changed = settings.autoStart != previous.autoStart;
  if (autostart_changed) {
    if (auto st = SetAutoStart(settings.autoStart); !st) return st;
  }
  settings_ = settings;
  if (auto st = WriteStateLocked(); !st) {
    settings_ = previous;
    std::vector<core::Error> errors = {st.error()};
    if (autostart_changed) {
      if (auto back = SetAutoStart(previous.autoStart); !back) errors.push_back(back.error());
    }
    return core::Fail(errors.size() == 1 ? errors.front() : core::Error::Join(errors));
  }
  const auto apply = applySettings_;
  // Released before the tray branch locks again and before apply runs, so the callback does not
  // run under the state lock.
  lock.Unlock();
  if (previous.language != settings.language) {
    // The tray texts follow the language.
    MuLock wake(*this);
    WakeTrayListenersLocked();
  }
  if (apply) apply(settings);
  return core::Ok();
}

SharePreference WorkspaceService::GetSharePreference() {
  MuLock lock(*this);
  return sharePreference_;
}

core::Status WorkspaceService::SetRemoteOnlyOnline(const std::string& account_id, bool enabled) {
  MuLock lock(*this);
  if (account_id.empty() || !login_ || login_->user().id() != account_id) {
    return core::Fail(std::string(kAuthenticationRequired));
  }
  const auto it = remoteOnlyOnline_.find(account_id);
  // Nothing to do when enabling an entry that is already true or disabling an absent one. A stored
  // false still goes on: enabling sets it to true, disabling erases it.
  if (enabled ? it != remoteOnlyOnline_.end() && it->second : it == remoteOnlyOnline_.end()) {
    return core::Ok();
  }
  auto old = remoteOnlyOnline_;
  auto next = old;
  if (enabled) {
    next[account_id] = true;
  } else {
    next.erase(account_id);
  }
  remoteOnlyOnline_ = std::move(next);
  if (auto st = WriteStateLocked(); !st) {
    // Memory goes back to the old map, so a failed save does not leave a choice that would vanish
    // at the next start.
    remoteOnlyOnline_ = std::move(old);
    Log().Warn("无法保存工作区设置", {{"type", BaseName(statePath_)}, {"error", st.error()}});
    return core::Fail(std::string(kSettingsSaveFailed));
  }
  return core::Ok();
}

}  // namespace movra::workspace
