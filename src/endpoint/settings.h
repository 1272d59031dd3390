// The last-adapter settings file of a Manager: one small record, `Settings`, that remembers the
// adapter GUID of the last server run so that the page can offer it again.
//
// The path's extension picks the format: YAML for ".yaml" and ".yml" (any letter case), JSON
// otherwise. A YAML path whose file does not exist yet is filled from the JSON file of the same
// name (the older form); that file stays where it is. Writes replace the file whole (temporary
// file in the same folder, fsync, rename), so a reader never meets a half-written file.
//
// Thread safety: the functions keep no state; two writers of one path each write a whole file and
// the last rename wins.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace movra::endpoint {

// The settings record. JSON and YAML key: "guid".
struct Settings {
  std::string GUID;

  bool operator==(const Settings&) const = default;
};
core::Json SettingsToJson(const Settings& settings);

// True when the path's last element ends in ".yaml" or ".yml", ignoring case. The extension is
// what follows the last "." after the last "/" or "\".
bool SettingsUsesYAML(std::string_view path);

// The GUID stored at path. An empty path, or a missing file (for a YAML path: a missing YAML file
// and a missing JSON file) gives an empty GUID and no error; a file that cannot be read or
// decoded gives an empty GUID and the error, and is left as it is.
core::Result<std::string> LoadSettings(const std::string& path);

// Writes the record with guid at path (nothing for an empty path), creating missing folders
// owner-only. A failure leaves the previous file unchanged.
core::Status SaveSettings(const std::string& path, std::string_view guid);

// Decodes the bytes of a settings file; exposed for the fuzzer.
core::Result<std::string> DecodeSettings(std::string_view data, bool yaml);

}  // namespace movra::endpoint
