// Test fixture: minimal ELF images with just the fields the header reader looks at.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "j2534/winbackend/elf.h"

namespace movra::winbackend::fixture {

// Each field is written on its own, so contradictory headers can be built, such as a 32-bit file
// with an x86-64 machine number. The defaults give a 64-bit little-endian shared library.
struct ElfShape {
  bool is_64 = true;
  bool little_endian = true;
  uint16_t type = kElfTypeDyn;
  uint16_t machine = kElfMachineX8664;
  bool interp = false;
  bool dynamic = true;
  bool pie = false;
  bool soname = true;
};

// Lays out header, program headers, dynamic entries and interpreter string back to back. With the
// defaults the dynamic section starts at 64 + 1 * 56 = 120, takes 2 * 16 = 32 bytes, and the
// 11-byte string follows at 152, 163 bytes in all.
inline std::vector<uint8_t> BuildElf(const ElfShape& s) {
  std::vector<uint8_t> out;
  auto put = [&](uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i)
      out.push_back(
          static_cast<uint8_t>(s.little_endian ? v >> (8 * i) : v >> (8 * (width - 1 - i))));
  };
  const size_t word = s.is_64 ? 8 : 4;
  const size_t ehsize = s.is_64 ? 64 : 52;
  const size_t phsize = s.is_64 ? 56 : 32;
  const size_t phnum = (s.interp ? 1 : 0) + (s.dynamic ? 1 : 0);
  // The entries are collected first because their number fixes dyn_size and interp_offset, which
  // the program headers need before the entries are written.
  std::vector<std::pair<int64_t, uint64_t>> dyn;
  if (s.soname) dyn.push_back({14, 1});
  if (s.pie) dyn.push_back({0x6ffffffb, 0x08000001});
  dyn.push_back({0, 0});
  const size_t dyn_offset = ehsize + phnum * phsize;
  const size_t dyn_size = dyn.size() * 2 * word;
  const size_t interp_offset = dyn_offset + dyn_size;
  const char kInterp[] = "/lib/ld.so";

  out.insert(out.end(), {0x7f, 'E', 'L', 'F', static_cast<uint8_t>(s.is_64 ? 2 : 1),
                         static_cast<uint8_t>(s.little_endian ? 1 : 2), 1, 0});
  out.resize(16, 0);
  put(s.type, 2);
  put(s.machine, 2);
  put(1, 4);                      // e_version
  put(0, word);                   // e_entry
  put(phnum ? ehsize : 0, word);  // e_phoff
  put(0, word);                   // e_shoff
  put(0, 4);                      // e_flags
  put(ehsize, 2);
  put(phsize, 2);
  put(phnum, 2);
  put(0, 2);  // e_shentsize
  put(0, 2);  // e_shnum
  put(0, 2);  // e_shstrndx
  auto phdr = [&](uint32_t type, uint64_t offset, uint64_t size) {
    put(type, 4);
    if (s.is_64) put(4, 4);  // p_flags
    put(offset, word);
    put(0, word);  // p_vaddr
    put(0, word);  // p_paddr
    put(size, word);
    put(size, word);
    // The 32-bit layout has p_flags here, after p_memsz; the 64-bit one has it right after p_type.
    if (!s.is_64) put(4, 4);
    put(8, word);  // p_align
  };
  if (s.interp) phdr(3, interp_offset, sizeof kInterp);
  if (s.dynamic) phdr(2, dyn_offset, dyn_size);
  // Written even when `dynamic` is false; then no program header points at them.
  for (const auto& [tag, val] : dyn) {
    put(static_cast<uint64_t>(tag), word);
    put(val, word);
  }
  out.insert(out.end(), kInterp, kInterp + sizeof kInterp);
  return out;
}

// Opening the stream truncates the file, so a test can write shape after shape to one path.
inline void WriteElf(const std::filesystem::path& path, const ElfShape& shape) {
  std::filesystem::create_directories(path.parent_path());
  const std::vector<uint8_t> bytes = BuildElf(shape);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

inline ElfShape Lib64() { return ElfShape{}; }
inline ElfShape Lib32() {
  ElfShape s;
  s.is_64 = false;
  s.machine = kElfMachine386;
  return s;
}

}  // namespace movra::winbackend::fixture
