// Reading a program file's own records without running it: the named sections of a 64-bit
// little-endian ELF image held in memory.
//
// The records the build writes into every program (movra_release_sections in CMakeLists.txt):
//  - kVersionSection: 16 bytes, the signature 0xFEEF04BD, the record version, then the file
//    version as two little-endian double words (major << 16 | minor, build << 16 | revision);
//  - kBuildInfoSection: text up to the first NUL, lines "path\t<program>", "mod\t<main module>"
//    and "build\t<key>=<value>" (the key "arch" names the processor architecture);
//  - kSignerSection: the release signer's DER SubjectPublicKeyInfo, after its length as a
//    little-endian double word (0: no key built in).
//
// Every offset and size read from the image is checked against the image's length; a damaged
// image is an error, never a read outside it. Thread-compatible values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace movra::updater {

inline constexpr std::string_view kVersionSection = ".movra.version";
inline constexpr std::string_view kBuildInfoSection = ".movra.buildinfo";
inline constexpr std::string_view kSignerSection = ".movra.signer";

struct ElfSection {
  std::string name;
  uint64_t offset = 0;  // in the file
  uint64_t size = 0;    // 0 for sections that take no room in the file
};

class ElfImage {
 public:
  // Parses the header and the section table of image (which must outlive the ElfImage). Fails
  // for anything but a 64-bit little-endian ELF file, or one whose tables lie outside it.
  static core::Result<ElfImage> Parse(std::span<const uint8_t> image);

  // The ELF machine (EM_X86_64, EM_AARCH64, ...).
  uint16_t Machine() const { return machine_; }
  const std::vector<ElfSection>& Sections() const { return sections_; }
  // The first section called name, or nullopt.
  std::optional<ElfSection> Find(std::string_view name) const;
  // The bytes of the first section called name, or nullopt when there is none.
  std::optional<std::span<const uint8_t>> Contents(std::string_view name) const;

 private:
  std::span<const uint8_t> image_;
  uint16_t machine_ = 0;
  std::vector<ElfSection> sections_;
};

}  // namespace movra::updater
