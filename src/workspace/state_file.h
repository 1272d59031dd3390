// The workspace state file: its record, its YAML form, the older JSON form it migrates from, and
// the crash-safe write.
//
// The YAML form is one mapping, keys in a fixed order: settings, lastShare, sharePreference,
// shareId, history, remoteOnlyOnline. Texts that a YAML reader would take for a number, a boolean
// or null are written quoted, so that they stay texts. Decoding adopts values without checking
// them against the accepted sets; unknown keys are ignored, missing ones keep the prefilled
// values. Stateless functions; any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "workspace/records.h"

namespace movra::workspace {

inline constexpr size_t kHistoryLimit = 200;

// The state file's record (settings without serverAddress, lastShare without its password).
struct SavedWorkspace {
  WorkspaceSettings settings;
  ShareConfig lastShare;
  bool requiresPassword = false;
  std::string protectedPassword;  // standard Base64 of the protected share password
  std::string shareId;
  std::vector<SessionInfo> history;
  std::map<std::string, bool> remoteOnlyOnline;

  bool operator==(const SavedWorkspace&) const = default;
};

std::string EncodeStateYAML(const SavedWorkspace& state);

// Decodes onto prefilled (its settings hold the current values). Errors name the failing key.
core::Result<SavedWorkspace> DecodeStateYAML(std::string_view text, SavedWorkspace prefilled);

// The older JSON state file: settings (with serverAddress, which is kept in the result so the
// caller can compare it), lastShare (with password, kept in the result), shareId and history.
core::Result<SavedWorkspace> DecodeOlderJSON(std::string_view text, SavedWorkspace prefilled);

// The older JSON text without the share password it holds in the clear (lastShare.password
// removed, everything else as it was); nullopt when it holds none.
core::Result<std::optional<std::string>> OlderJSONWithoutPassword(std::string_view text);

// Test seam: runs after the temporary file is complete and flushed, before the rename.
struct StateWriteHooks {
  std::function<void(const std::string& temp_path)> before_rename;
  // Stands in for the folder's sync after the rename.
  std::function<core::Status(const std::string& dir)> sync_dir;
};

// Writes data as path so that a reader (also after a crash) finds the old file or the new one,
// whole: makes the folder (0700) when missing (an existing one may be a link of the user's to a
// private folder, see core::MakePrivateDir), creates ".workspace-<random>" in it exclusively
// with mode 0600 and without following links, writes, fsyncs and closes it, renames it over path
// and fsyncs the folder. The temporary file is removed on every failure. The result is the
// rename's: a failed folder sync after it is logged.
core::Status WriteStateFile(const std::string& path, std::string_view data,
                            const StateWriteHooks& hooks = {});

// The same crash-safe write for another private file beside the state file, its temporary file
// named temp_prefix followed by the random suffix.
core::Status WritePrivateFile(const std::string& path, std::string_view data,
                              std::string_view temp_prefix, const StateWriteHooks& hooks = {});

}  // namespace movra::workspace
