/*
 * Finds out whether a file is an ELF shared library and for which machine, reading only the file
 * header, the program headers and the dynamic section. ParseElf does the parsing through a
 * positioned-read callback, which ParseElfBytes serves from memory and ReadElfFile from an open
 * file. Table offsets and sizes taken from the file are checked against its size before they are
 * used. The outcome is an ElfInfo, and IsSharedLibrary draws the verdict from its flags.
 */
#include "j2534/winbackend/elf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace movra::winbackend {

namespace {

constexpr uint32_t kPtDynamic = 2;
constexpr uint32_t kPtInterp = 3;
constexpr int64_t kDtNull = 0;
constexpr int64_t kDtSoname = 14;
constexpr int64_t kDtFlags1 = 0x6ffffffb;
constexpr uint64_t kDf1Pie = 0x08000000;
// The two limits bound the number of reads. Too many program headers are an error, while dynamic
// entries beyond the limit are simply not looked at.
constexpr uint32_t kMaxProgramHeaders = 4096;
constexpr uint64_t kMaxDynamicEntries = 65536;

// Reads integers in the file's byte order, whatever the host's. It does no range check, so callers
// must keep offset plus width inside the span.
class Fields {
 public:
  Fields(std::span<const uint8_t> b, bool le) : b_(b), le_(le) {}
  uint64_t Get(size_t at, size_t width) const {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
      const uint64_t byte = b_[at + i];
      // The bytes 3e 00 give 0x003e in little-endian order and 0x3e00 in big-endian order.
      v |= le_ ? byte << (8 * i) : byte << (8 * (width - 1 - i));
    }
    return v;
  }
  uint16_t U16(size_t at) const { return static_cast<uint16_t>(Get(at, 2)); }
  uint32_t U32(size_t at) const { return static_cast<uint32_t>(Get(at, 4)); }
  uint64_t U64(size_t at) const { return Get(at, 8); }

 private:
  std::span<const uint8_t> b_;
  bool le_;
};

core::Error Malformed(const char* what) { return core::Error::New(std::string("elf: ") + what); }

}  // namespace

bool ElfInfo::IsSharedLibrary() const {
  // Position-independent executables share the ET_DYN type with libraries, so the PIE flag rules
  // them out. An interpreter alone is no proof of a program, since some libraries can also be run;
  // a soname then settles it.
  if (type != kElfTypeDyn || !has_dynamic || pie) return false;
  return !has_interp || has_soname;
}

core::Result<ElfInfo> ParseElf(uint64_t file_size, const ElfReadAt& read_at) {
  uint8_t header[64] = {};
  if (file_size < 52) return core::Fail(Malformed("file too short"));
  // The 32-bit header has 52 bytes and the 64-bit one 64. For a file in between, the rest of the
  // buffer stays zero, and the size is checked again once the class is known.
  auto got = read_at(0, std::span<uint8_t>(header, file_size < 64 ? 52 : 64));
  if (!got) return core::Fail(got.error());
  if (!*got) return core::Fail(Malformed("file too short"));
  // The literal is split because the E would otherwise be read as another digit of the hex escape.
  if (std::memcmp(header,
                  "\x7f"
                  "ELF",
                  4) != 0)
    return core::Fail(Malformed("bad magic number"));
  ElfInfo info;
  if (header[4] != 1 && header[4] != 2) return core::Fail(Malformed("unknown class"));
  info.is_64 = header[4] == 2;
  if (header[5] != 1 && header[5] != 2) return core::Fail(Malformed("unknown data encoding"));
  info.little_endian = header[5] == 1;
  if (header[6] != 1) return core::Fail(Malformed("unknown version"));
  if (info.is_64 && file_size < 64) return core::Fail(Malformed("file too short"));

  const Fields h(std::span<const uint8_t>(header, 64), info.little_endian);
  info.type = h.U16(16);
  info.machine = h.U16(18);
  const uint64_t phoff = info.is_64 ? h.U64(32) : h.U32(28);
  const uint16_t phentsize = info.is_64 ? h.U16(54) : h.U16(42);
  const uint16_t phnum = info.is_64 ? h.U16(56) : h.U16(44);
  const size_t phsize = info.is_64 ? 56 : 32;
  // Typical of an object file. It is a valid result, but without a dynamic section it does not
  // count as a shared library.
  if (phnum == 0) return info;
  if (phnum > kMaxProgramHeaders) return core::Fail(Malformed("too many program headers"));
  if (phentsize < phsize) return core::Fail(Malformed("bad program header size"));
  // Comparing phoff first keeps the subtraction from wrapping below zero. Entries may be larger
  // than phsize, so phentsize is the stride and only the known part is read.
  if (phoff > file_size || uint64_t{phnum} * phentsize > file_size - phoff)
    return core::Fail(Malformed("program headers out of range"));

  uint64_t dyn_offset = 0, dyn_size = 0;
  uint8_t ph[56];
  for (uint16_t i = 0; i < phnum; ++i) {
    auto ok = read_at(phoff + uint64_t{i} * phentsize, std::span<uint8_t>(ph, phsize));
    if (!ok) return core::Fail(ok.error());
    if (!*ok) return core::Fail(Malformed("program headers out of range"));
    const Fields p(std::span<const uint8_t>(ph, phsize), info.little_endian);
    const uint32_t type = p.U32(0);
    if (type == kPtInterp) info.has_interp = true;
    if (type == kPtDynamic && !info.has_dynamic) {
      info.has_dynamic = true;
      dyn_offset = info.is_64 ? p.U64(8) : p.U32(4);
      dyn_size = info.is_64 ? p.U64(32) : p.U32(16);
    }
  }
  if (!info.has_dynamic) return info;
  if (dyn_offset > file_size || dyn_size > file_size - dyn_offset)
    return core::Fail(Malformed("dynamic section out of range"));

  const size_t entsize = info.is_64 ? 16 : 8;
  // Division drops an incomplete last entry: 40 bytes at 16 each give 2 entries.
  const uint64_t entries = std::min(dyn_size / entsize, kMaxDynamicEntries);
  uint8_t ent[16];
  for (uint64_t i = 0; i < entries; ++i) {
    auto ok = read_at(dyn_offset + i * entsize, std::span<uint8_t>(ent, entsize));
    if (!ok) return core::Fail(ok.error());
    if (!*ok) return core::Fail(Malformed("dynamic section out of range"));
    const Fields d(std::span<const uint8_t>(ent, entsize), info.little_endian);
    // 32-bit tags are signed, so they are sign-extended to compare like the 64-bit ones.
    const int64_t tag = info.is_64 ? static_cast<int64_t>(d.U64(0))
                                   : static_cast<int64_t>(static_cast<int32_t>(d.U32(0)));
    const uint64_t val = info.is_64 ? d.U64(8) : d.U32(4);
    // The null tag ends the table; whatever follows it in the section is padding and must not set
    // flags.
    if (tag == kDtNull) break;
    if (tag == kDtSoname) info.has_soname = true;
    if (tag == kDtFlags1 && (val & kDf1Pie) != 0) info.pie = true;
  }
  return info;
}

core::Result<ElfInfo> ParseElfBytes(std::span<const uint8_t> bytes) {
  return ParseElf(bytes.size(),
                  [bytes](uint64_t offset, std::span<uint8_t> out) -> core::Result<bool> {
                    // Testing the offset first keeps the subtraction from wrapping.
                    if (offset > bytes.size() || out.size() > bytes.size() - offset) return false;
                    std::memcpy(out.data(), bytes.data() + offset, out.size());
                    return true;
                  });
}

core::Result<ElfInfo> ReadElfFile(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO planted in place of a library must not hang the listing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return core::Fail("open " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may change errno, so it is saved for the message.
    const int err = errno;
    ::close(fd);
    return core::Fail("stat " + path.string() + ": " + std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::Fail("elf: " + path.string() + " is not a regular file");
  }
  // The result is held so that the descriptor is closed on success and on error alike.
  auto info =
      ParseElf(static_cast<uint64_t>(st.st_size),
               [fd, &path](uint64_t offset, std::span<uint8_t> out) -> core::Result<bool> {
                 size_t done = 0;
                 while (done < out.size()) {
                   // pread may deliver fewer bytes than asked, so the loop continues at the
                   // advanced offset until the span is full.
                   const ssize_t n = ::pread(fd, out.data() + done, out.size() - done,
                                             static_cast<off_t>(offset + done));
                   if (n < 0 && errno == EINTR) continue;
                   if (n < 0)
                     return core::Fail("read " + path.string() + ": " + std::strerror(errno));
                   if (n == 0) return false;  // the file shrank
                   done += static_cast<size_t>(n);
                 }
                 return true;
               });
  ::close(fd);
  return info;
}

}  // namespace movra::winbackend
