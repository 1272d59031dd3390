// The release checks: signature and key, build information, architecture, versions.
#include <elf.h>

#include <cstring>

#include "fmt/format.h"
#include "launch/format.h"
#include "updater/elf_sections.h"
#include "updater/semver.h"
#include "updater/signature.h"
#include "updater/updater.h"

namespace movra::updater {

namespace {

using launch::Wrapf;

constexpr uint32_t kVersionSignature = 0xFEEF04BD;
// Covers the furthest byte ExecutableVersion reads: a four-byte word at offset 12.
constexpr size_t kVersionRecordSize = 16;

// Assembles the value byte by byte, so neither alignment nor host byte order matters. Each byte is
// widened before its shift, which keeps p[3] << 24 out of signed int. The caller must have checked
// that four bytes are there.
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The architecture this program was built for, in the build-information record's words.
constexpr std::string_view kOwnArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#else
    "";
#endif

// A field whose line is absent stays empty; settings keep record order and duplicates.
struct BuildInfo {
  std::string path, module;
  std::vector<std::pair<std::string, std::string>> settings;
};

// Gives nullopt only when the section cannot be had. Malformed text still yields a BuildInfo with
// empty fields, which the path and module comparison in VerifyReleaseImage then refuses.
std::optional<BuildInfo> ReadBuildInfo(const ElfImage& elf) {
  auto bytes = elf.Contents(kBuildInfoSection);
  if (!bytes) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Parsing stops at the first NUL; without one, find gives npos and the whole section is used.
  text = text.substr(0, text.find('\0'));
  BuildInfo info;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still parsed, and the emptied text then ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, tab), value = line.substr(tab + 1);
    if (key == "path") {
      // The value is everything after the first tab, and a repeated key overwrites the earlier
      // one. A "mod" line holding "movra", a tab and "v1" would therefore not equal "movra".
      info.path = value;
    } else if (key == "mod") {
      info.module = value;
    } else if (key == "build") {
      // Splits at the first '=', so "flags=a=b" becomes key "flags" with value "a=b".
      const size_t eq = value.find('=');
      if (eq != std::string_view::npos)
        info.settings.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    }
  }
  return info;
}

// The release key built into a program: empty when the record is missing or holds none.
std::vector<uint8_t> EmbeddedSignerKey(const ElfImage& elf) {
  auto bytes = elf.Contents(kSignerSection);
  if (!bytes || bytes->size() < 4) return {};
  const uint32_t len = Le32(bytes->data());
  // Subtracting from the size, already known to be at least 4, cannot wrap, whereas len + 4 could
  // in 32 bits: 0xFFFFFFFE + 4 gives 2. Bytes after the key are ignored.
  if (len > bytes->size() - 4) return {};
  return {bytes->begin() + 4, bytes->begin() + 4 + len};
}

}  // namespace

// Each version part is 16 bits wide: ms = 0x00020001 and ls = 0x00030000 give "v2.1.3".
core::Result<std::string> ExecutableVersion(std::span<const uint8_t> file) {
  auto elf = ElfImage::Parse(file);
  if (!elf) return core::Fail(elf.error());
  auto record = elf->Contents(kVersionSection);
  if (!record || record->size() < kVersionRecordSize || Le32(record->data()) != kVersionSignature)
    return core::Fail(std::string(kErrVersionRecord));
  const uint32_t ms = Le32(record->data() + 8), ls = Le32(record->data() + 12);
  // The low half of ls has no place in the three-part text. Refusing a nonzero one keeps two
  // different records from giving the same version.
  if ((ls & 0xFFFF) != 0) return core::Fail(std::string(kErrVersionRecord));
  return fmt::format("v{}.{}.{}", ms >> 16, ms & 0xFFFF, ls >> 16);
}

core::Result<std::string> ExecutableVersion(const std::filesystem::path& path) {
  auto bytes = ReadWholeFile(path);
  if (!bytes) return core::Fail(bytes.error());
  return ExecutableVersion(*bytes);
}

// Returns the shared signing key once every check has passed. Checks run in order and the first
// failure decides the error. Without a release only the comparison with the announced version is
// skipped; the download must still be newer.
core::Result<std::vector<uint8_t>> VerifyReleaseImage(std::span<const uint8_t> current,
                                                      std::span<const uint8_t> download,
                                                      std::optional<std::string_view> release) {
  // 1: the running program is signed with the release key built into it.
  auto current_key = SigningKey(current);
  if (!current_key) return core::Fail(Wrapf(kErrCurrentSignature, current_key.error()));
  auto current_elf = ElfImage::Parse(current);
  if (!current_elf) return core::Fail(Wrapf(kErrCurrentSignature, current_elf.error()));
  const std::vector<uint8_t> pinned = EmbeddedSignerKey(*current_elf);
  if (pinned.empty()) {
    return core::Fail(Wrapf(kErrCurrentSignature,
                            core::Error::New("no release signing key is built into the program")));
  }
  // Once these agree, comparing the download with current_key also compares it with the built-in
  // key.
  if (pinned != *current_key) {
    return core::Fail(Wrapf(kErrCurrentSignature,
                            core::Error::New("signed with another key than its release key")));
  }
  // 2, 3: the download is signed with the same key.
  auto download_key = SigningKey(download);
  if (!download_key) return core::Fail(Wrapf(kErrDownloadSignature, download_key.error()));
  // Compares the key that signed the download; the key record inside the download is not
  // consulted.
  if (*download_key != *current_key) return core::Fail(std::string(kErrKeyMismatch));

  // 4, 5: a build of this program for this architecture.
  auto download_elf = ElfImage::Parse(download);
  if (!download_elf) return core::Fail(std::string(kErrNotMovra));
  auto info = ReadBuildInfo(*download_elf);
  if (!info || info->path != "movra" || info->module != "movra")
    return core::Fail(std::string(kErrNotMovra));
  // Every "arch" setting must match, repeated ones included. A record with none passes this loop
  // and leaves the decision to the ELF machine comparison below.
  for (const auto& [key, value] : info->settings) {
    if (key == "arch" && value != kOwnArch) return core::Fail(std::string(kErrArchitecture));
  }
  if (download_elf->Machine() != current_elf->Machine())
    return core::Fail(std::string(kErrArchitecture));

  // 6-8: exactly the announced version, and newer than this one.
  auto current_version = ExecutableVersion(current);
  if (!current_version) return core::Fail(Wrapf(kErrCurrentVersion, current_version.error()));
  auto download_version = ExecutableVersion(download);
  if (!download_version) return core::Fail(Wrapf(kErrDownloadVersion, download_version.error()));
  auto have = ParseSemVer(*download_version), was = ParseSemVer(*current_version);
  // An equal version is refused too, so neither a reinstall nor a downgrade passes.
  if (!have || !was || CompareSemVer(*have, *was) <= 0) return core::Fail(std::string(kErrVersion));
  if (release) {
    std::string_view text = *release;
    // The announcement may come with or without its "v": "2.0.1" and "v2.0.1" both parse as
    // "v2.0.1".
    if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    auto announced = ParseSemVer("v" + std::string(text));
    if (!announced || CompareSemVer(*have, *announced) != 0)
      return core::Fail(std::string(kErrVersion));
  }
  return *current_key;
}

// Always hands over a release, so the announced version is always compared. A file that cannot be
// read is reported under the same heading as a bad signature of that file.
core::Status VerifyRelease(const std::filesystem::path& current,
                           const std::filesystem::path& download, std::string_view release) {
  auto current_bytes = ReadWholeFile(current);
  if (!current_bytes) return core::Fail(Wrapf(kErrCurrentSignature, current_bytes.error()));
  auto download_bytes = ReadWholeFile(download);
  if (!download_bytes) return core::Fail(Wrapf(kErrDownloadSignature, download_bytes.error()));
  auto key = VerifyReleaseImage(*current_bytes, *download_bytes, release);
  if (!key) return core::Fail(key.error());
  return core::Ok();
}

}  // namespace movra::updater
