/*
 * Turns the bytes of an ELF image into a list of named sections and hands out views of their
 * contents. Parse works in order: file header, section headers, name table, then one entry per
 * section, each step using offsets or indexes checked just before. Contents looks a section up
 * through Find and slices the original bytes without copying, relying on the ranges Parse has
 * already checked.
 */
#include "updater/elf_sections.h"

#include <elf.h>

#include <algorithm>
#include <cstring>

namespace movra::updater {

namespace {

core::Error Damaged(std::string_view what) {
  return core::Error::New("not a readable program file: " + std::string(what));
}

template <class T>
bool ReadAt(std::span<const uint8_t> image, uint64_t offset, T* out) {
  // The offset is compared first so that the subtraction cannot wrap: with 100 bytes, offset 60
  // leaves 40, too few for a 64-byte section header.
  if (offset > image.size() || image.size() - offset < sizeof(T)) return false;
  // Copying avoids a misaligned access, as the offset may have any alignment.
  std::memcpy(out, image.data() + offset, sizeof(T));
  return true;
}

}  // namespace

core::Result<ElfImage> ElfImage::Parse(std::span<const uint8_t> image) {
  Elf64_Ehdr header;
  if (!ReadAt(image, 0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
    return core::Fail(Damaged("no ELF header"));
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB)
    return core::Fail(Damaged("not a 64-bit little-endian ELF file"));
  if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 ||
      header.e_shstrndx >= header.e_shnum)
    return core::Fail(Damaged("no section table"));

  std::vector<Elf64_Shdr> headers(header.e_shnum);
  for (size_t i = 0; i < headers.size(); ++i) {
    if (!ReadAt(image, header.e_shoff + i * sizeof(Elf64_Shdr), &headers[i]))
      return core::Fail(Damaged("section table outside the file"));
  }
  const Elf64_Shdr& names = headers[header.e_shstrndx];
  if (names.sh_type != SHT_STRTAB || names.sh_offset > image.size() ||
      image.size() - names.sh_offset < names.sh_size)
    return core::Fail(Damaged("section names outside the file"));
  const auto name_table = image.subspan(names.sh_offset, names.sh_size);

  ElfImage out;
  out.image_ = image;
  out.machine_ = header.e_machine;
  for (const Elf64_Shdr& s : headers) {
    if (s.sh_name >= name_table.size())
      return core::Fail(Damaged("section name outside its table"));
    const char* start = reinterpret_cast<const char*>(name_table.data()) + s.sh_name;
    // The bound stops a name that lacks its NUL at the end of the table.
    const size_t len = strnlen(start, name_table.size() - s.sh_name);
    ElfSection section{std::string(start, len), s.sh_offset, 0};
    // SHT_NOBITS sections keep size 0, and their offset stays unchecked because they have no bytes
    // in the file.
    if (s.sh_type != SHT_NOBITS) {
      if (s.sh_offset > image.size() || image.size() - s.sh_offset < s.sh_size)
        return core::Fail(Damaged("section " + section.name + " outside the file"));
      section.size = s.sh_size;
    }
    out.sections_.push_back(std::move(section));
  }
  return out;
}

std::optional<ElfSection> ElfImage::Find(std::string_view name) const {
  for (const auto& s : sections_)
    if (s.name == name) return s;
  return std::nullopt;
}

std::optional<std::span<const uint8_t>> ElfImage::Contents(std::string_view name) const {
  auto s = Find(name);
  if (!s) return std::nullopt;
  // A section that takes no room in the file may name any offset: its (empty) contents stand at
  // the image's end rather than outside it.
  if (s->size == 0) return image_.subspan(std::min<uint64_t>(s->offset, image_.size()), 0);
  return image_.subspan(s->offset, s->size);
}

}  // namespace movra::updater
