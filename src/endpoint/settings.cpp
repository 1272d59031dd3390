/*
 * Stores one adapter GUID as a small JSON or YAML file and reads it back. A load picks the format
 * from the path, reads a bounded number of bytes and hands them to the matching decoder. When a
 * YAML file is missing, the load falls back to the JSON file beside it and passes the decoded GUID
 * to the save path. A save encodes the whole record and replaces the file in one step. Failures
 * travel back as values, yaml-cpp's exceptions included.
 */
#include "endpoint/settings.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "core/files.h"
#include "core/log.h"
#include "endpoint/messages.h"

namespace movra::endpoint {

namespace {

// The file is a few dozen bytes; anything near this is not ours.
constexpr size_t kMaxSettingsBytes = 1 << 20;

// The position of the extension's dot in path, or npos when the last element has none.
size_t ExtensionStart(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return dot;
  const size_t slash = path.find_last_of("/\\");
  // A dot before the last separator belongs to a folder: in "conf.yaml/settings" the dot is at 4
  // and the slash at 9, so there is no extension.
  if (slash != std::string_view::npos && slash > dot) return std::string_view::npos;
  return dot;
}

core::Result<std::string> DecodeJSON(std::string_view data) {
  auto parsed = core::ParseJson(data);
  if (!parsed) return core::Fail(core::Error::Wrap("decode settings", parsed.error()));
  if (!parsed->is_object()) return core::Fail("decode settings: not a JSON object");
  const core::Json* guid = core::JsonFind(*parsed, "guid");
  // An absent or null guid means nothing was stored; a guid of another type is an error below.
  if (guid == nullptr || guid->is_null()) return std::string();
  auto text = core::JsonString(*guid);
  if (!text) return core::Fail(core::Error::Wrap("decode settings: guid", text.error()));
  return *text;
}

core::Result<std::string> DecodeYAML(std::string_view data) {
  try {
    const YAML::Node root = YAML::Load(std::string(data));
    if (root.IsNull()) return std::string();  // an empty document
    if (!root.IsMap()) return core::Fail("decode settings: not a YAML mapping");
    // On a const node a lookup adds nothing, and a missing key gives an undefined node.
    const YAML::Node guid = root["guid"];
    if (!guid.IsDefined() || guid.IsNull()) return std::string();
    if (!guid.IsScalar()) return core::Fail("decode settings: guid is not a text");
    // The scalar's raw text is returned, so an unquoted 5 loads as "5", while the JSON decoder
    // rejects the number 5.
    return guid.Scalar();
  } catch (const std::exception& e) {
    return core::Fail(std::string("decode settings: ") + e.what());
  }
}

std::string EncodeYAML(std::string_view guid) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "guid" << YAML::Value << std::string(guid) << YAML::EndMap;
  std::string text = out.c_str();
  text.push_back('\n');
  return text;
}

}  // namespace

core::Json SettingsToJson(const Settings& settings) { return core::Json{{"guid", settings.GUID}}; }

bool SettingsUsesYAML(std::string_view path) {
  const size_t dot = ExtensionStart(path);
  if (dot == std::string_view::npos) return false;
  std::string ext(path.substr(dot));
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 0x7F can be.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".yaml" || ext == ".yml";
}

core::Result<std::string> DecodeSettings(std::string_view data, bool yaml) {
  return yaml ? DecodeYAML(data) : DecodeJSON(data);
}

core::Result<std::string> LoadSettings(const std::string& path) {
  if (path.empty()) return std::string();
  const bool yaml = SettingsUsesYAML(path);
  auto data = core::ReadFileLimited(path, kMaxSettingsBytes);
  bool migrate = false;
  bool decode_yaml = yaml;
  // Only a missing YAML file leads to the fallback; one that exists but cannot be read stays an
  // error, so older JSON data cannot take its place.
  if (!data && yaml && core::IsNotExist(data.error())) {
    // The older JSON form beside it.
    const std::string json_path = path.substr(0, ExtensionStart(path)) + ".json";
    data = core::ReadFileLimited(json_path, kMaxSettingsBytes);
    migrate = true;
    decode_yaml = false;
  }
  if (!data) {
    if (core::IsNotExist(data.error())) return std::string();
    return core::Fail(data.error());
  }
  auto guid = DecodeSettings(*data, decode_yaml);
  // Returning here keeps a malformed JSON file from being migrated.
  if (!guid) return guid;
  if (migrate) {
    // A failed save is only logged, because the GUID is already known; with the YAML file still
    // missing, the next load tries again.
    if (auto saved = SaveSettings(path, *guid); !saved) {
      core::LogWarn(kLogSettingsMigration, {{"error", saved.error()}});
    }
  }
  return guid;
}

core::Status SaveSettings(const std::string& path, std::string_view guid) {
  if (path.empty()) return core::Ok();
  const std::filesystem::path target(path);
  const std::filesystem::path folder = target.parent_path();
  // A bare file name has no parent, so there is no folder to create.
  if (!folder.empty()) {
    if (auto made = core::MakePrivateDir(folder); !made) return made;
  }
  std::string text;
  if (SettingsUsesYAML(path)) {
    text = EncodeYAML(guid);
  } else {
    text = core::DumpJson(SettingsToJson(Settings{std::string(guid)}));
    text.push_back('\n');
  }
  return core::WriteFileAtomic(target, text, 0600);
}

}  // namespace movra::endpoint
