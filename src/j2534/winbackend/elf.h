// Reading the ELF header of a vendor's PassThru library: its class, byte order, type and machine,
// and the few program-header and dynamic-section facts that tell a shared library from an
// executable. Only what those questions need is read; nothing is loaded or mapped.
//
// The file is outside input (any path a registry value names): every offset and count is checked
// against the file's size, counts are bounded, and a malformed file is an error ("elf: ..."),
// never a crash. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "core/error.h"

namespace movra::winbackend {

inline constexpr uint16_t kElfTypeExec = 2;       // ET_EXEC
inline constexpr uint16_t kElfTypeDyn = 3;        // ET_DYN
inline constexpr uint16_t kElfMachine386 = 3;     // EM_386
inline constexpr uint16_t kElfMachineX8664 = 62;  // EM_X86_64

struct ElfInfo {
  bool is_64 = false;         // ELFCLASS64 (else ELFCLASS32)
  bool little_endian = true;  // ELFDATA2LSB (else ELFDATA2MSB)
  uint16_t type = 0;          // e_type
  uint16_t machine = 0;       // e_machine
  bool has_interp = false;    // a PT_INTERP program header
  bool has_dynamic = false;   // a PT_DYNAMIC program header
  bool pie = false;           // DF_1_PIE in DT_FLAGS_1: a position-independent executable
  bool has_soname = false;    // DT_SONAME

  // A library a host can dlopen: ET_DYN with a dynamic section that is not marked as an
  // executable. Older position-independent executables carry no PIE flag; one with an interpreter
  // and no SONAME is taken for an executable too (libc.so.6 has an interpreter and a SONAME).
  bool IsSharedLibrary() const;
};

// Reads `size` bytes at `offset`; false when the range is not inside the file.
using ElfReadAt = std::function<core::Result<bool>(uint64_t offset, std::span<uint8_t> out)>;

core::Result<ElfInfo> ParseElf(uint64_t file_size, const ElfReadAt& read_at);
core::Result<ElfInfo> ParseElfBytes(std::span<const uint8_t> bytes);
// Opens a regular file (following links, refusing folders, devices and FIFOs) and parses it.
core::Result<ElfInfo> ReadElfFile(const std::filesystem::path& path);

}  // namespace movra::winbackend
