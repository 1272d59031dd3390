/*
 * Checks the ELF reader and DLLArchitecture on three kinds of input: small images built by the
 * fixture, damaged copies of one good image, and files of the running system. Crafted images go
 * through a file in a temporary folder, damaged ones are parsed straight from memory. The system
 * files are compared with what readelf prints, which gives an answer that does not come from the
 * reader itself. Error texts are compared too, so rewording a message breaks these tests.
 */
#include "j2534/winbackend/elf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "j2534/winbackend/drivers.h"
#include "j2534/winbackend/elf_fixture.h"

namespace movra::winbackend {
namespace {

namespace fs = std::filesystem;
using fixture::BuildElf;
using fixture::ElfShape;

class ElfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/movra-elf-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ElfTest, ArchitectureOfCraftedFiles) {
  struct Case {
    const char* name;
    ElfShape shape;
    std::string want;  // architecture, or the error text
    bool ok;
  };
  ElfShape pie = fixture::Lib64();
  pie.pie = true, pie.interp = true, pie.soname = false;
  // Without the flag only the pair of an interpreter and no SONAME marks this as an executable.
  // runnable_lib below differs just in keeping its SONAME, and has to pass as a library.
  ElfShape old_pie = fixture::Lib64();
  old_pie.interp = true, old_pie.soname = false;
  ElfShape runnable_lib = fixture::Lib64();  // like libc.so.6: an interpreter and a SONAME
  runnable_lib.interp = true;
  ElfShape exec = fixture::Lib64();
  exec.type = kElfTypeExec;
  ElfShape object = fixture::Lib64();
  object.type = 1;  // ET_REL
  object.dynamic = false;
  ElfShape no_dynamic = fixture::Lib64();
  no_dynamic.dynamic = false;
  ElfShape arm = fixture::Lib64();
  arm.machine = 183;
  ElfShape x32 = fixture::Lib64();
  x32.is_64 = false;  // the x32 ABI: x86-64 code in a 32-bit file
  // The mirror image of x32: machine 3 in a 64-bit file. Machine number and class have to agree,
  // so neither alone may decide the architecture.
  ElfShape i386_64 = fixture::Lib32();
  i386_64.is_64 = true;
  ElfShape big = fixture::Lib64();
  // The fixture writes the machine as the bytes 00 2b here. The expected 0x002b shows that the
  // reader swaps bytes by the file's encoding; read the other way round it would be 0x2b00.
  big.little_endian = false;
  big.machine = 0x2b;  // SPARC V9
  ElfShape no_soname = fixture::Lib32();
  no_soname.soname = false;
  const Case kCases[] = {
      {"x86-64 library", fixture::Lib64(), "x64", true},
      {"i386 library", fixture::Lib32(), "x86", true},
      {"library without SONAME", no_soname, "x86", true},
      {"library with an interpreter", runnable_lib, "x64", true},
      {"PIE executable", pie, "PE 文件不是 DLL", false},
      {"PIE without the flag", old_pie, "PE 文件不是 DLL", false},
      {"ET_EXEC", exec, "PE 文件不是 DLL", false},
      {"object file", object, "PE 文件不是 DLL", false},
      {"no dynamic section", no_dynamic, "PE 文件不是 DLL", false},
      {"aarch64", arm, "不受支持的 DLL 架构 0x00b7", false},
      {"x32", x32, "不受支持的 DLL 架构 0x003e", false},
      {"i386 in a 64-bit file", i386_64, "不受支持的 DLL 架构 0x0003", false},
      {"big-endian", big, "不受支持的 DLL 架构 0x002b", false},
  };
  // Each case overwrites the same lib.so, so the result depends on the content and not on the file
  // name.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "lib.so";
    fixture::WriteElf(path, c.shape);
    auto arch = DLLArchitecture(path);
    // Stops the test on a mismatch, because the next line reads the value or the error according
    // to c.ok and the one not held must not be touched.
    ASSERT_EQ(arch.has_value(), c.ok) << (arch ? *arch : arch.error().Text());
    EXPECT_EQ(c.ok ? *arch : arch.error().Text(), c.want);
  }
}

TEST_F(ElfTest, MalformedInputIsAnError) {
  const std::vector<uint8_t> good = BuildElf(fixture::Lib64());
  // The damaged copies below differ from this image in a few bytes; if it did not parse, their
  // failures would prove nothing.
  ASSERT_TRUE(ParseElfBytes(good));
  // Every truncation either fails cleanly or (past the dynamic section) still parses.
  for (size_t n = 0; n < good.size(); ++n) {
    auto info = ParseElfBytes(std::span<const uint8_t>(good.data(), n));
    // A 64-bit header takes 64 bytes, so shorter input has to fail. From 64 on either outcome is
    // accepted, but a failure still has to carry the "elf: " prefix.
    if (n < 64) {
      EXPECT_FALSE(info) << n;
    }
    if (!info) {
      EXPECT_EQ(info.error().Text().rfind("elf: ", 0), 0u) << info.error().Text();
    }
  }
  struct Case {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
    std::string want;
  };
  const Case kCases[] = {
      {"magic", 1, {'X'}, "elf: bad magic number"},
      {"class", 4, {3}, "elf: unknown class"},
      {"data", 5, {0}, "elf: unknown data encoding"},
      {"version", 6, {2}, "elf: unknown version"},
      {"phoff", 32, {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}, "elf: program headers out of range"},
      {"phnum", 56, {0xff, 0xff}, "elf: too many program headers"},
      {"phentsize", 54, {8, 0}, "elf: bad program header size"},
      {"dynamic offset", 64 + 8, {0xf0, 0xff, 0xff, 0}, "elf: dynamic section out of range"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bad = good;
    // Offsets are those of the 64-bit layout. For "dynamic offset", 64 + 8 is p_offset of the only
    // program header; the four bytes make it 0x00fffff0, far beyond the 163-byte image.
    std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + static_cast<std::ptrdiff_t>(c.offset));
    auto info = ParseElfBytes(bad);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().Text(), c.want);
  }
  EXPECT_FALSE(ReadElfFile(dir_));  // a folder
  EXPECT_FALSE(ReadElfFile(dir_ / "missing.so"));
  // Opening a FIFO for reading normally waits for a writer, and none exists here, so a reader that
  // opened it in the plain way would hang the test.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  auto fifo = ReadElfFile(dir_ / "fifo");  // refused without blocking
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().Text().find("not a regular file"), std::string::npos);
}

// readelf's view of a file: class, type and machine from -h, PIE from the type line.
struct Readelf {
  bool ok = false;
  bool is_64 = false;
  std::string type;
  std::string machine;
};

// Runs readelf and picks three fields from its text. `ok` stays false when the command cannot
// start or prints no "Class:" line, so the caller must look at it before using the rest.
Readelf RunReadelf(const fs::path& path) {
  Readelf r;
  // LC_ALL=C keeps the labels in English, as the searches below expect them.
  const std::string cmd = "LC_ALL=C readelf -h '" + path.string() + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 512> line{};
  while (std::fgets(line.data(), line.size(), p) != nullptr) {
    std::string s(line.data());
    // Returns the text after the first colon that follows the label, without surrounding spaces
    // and the newline, or nullopt when the line lacks the label.
    auto field = [&s](const char* name) -> std::optional<std::string> {
      const size_t at = s.find(name);
      if (at == std::string::npos) return std::nullopt;
      std::string v = s.substr(s.find(':', at) + 1);
      v.erase(0, v.find_first_not_of(' '));
      while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
      return v;
    };
    // The comma joins both assignments into one statement, so `ok` is set only when the line was
    // found.
    if (auto v = field("Class:")) r.is_64 = *v == "ELF64", r.ok = true;
    if (auto v = field("Type:")) r.type = *v;
    if (auto v = field("Machine:")) r.machine = *v;
  }
  ::pclose(p);
  return r;
}

// An independent check against binutils on the libraries and programs of this system.
TEST_F(ElfTest, AgreesWithReadelfOnSystemFiles) {
  if (std::system("command -v readelf >/dev/null 2>&1") != 0) GTEST_SKIP() << "no readelf";
  std::vector<fs::path> files = {
      "/lib/x86_64-linux-gnu/libc.so.6",
      "/lib/x86_64-linux-gnu/libm.so.6",
      "/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
      "/lib64/ld-linux-x86-64.so.2",
      "/usr/lib32/libc.so.6",
      "/usr/lib32/libm.so.6",
      "/usr/lib32/libstdc++.so.6",
      "/usr/bin/ls",
      "/usr/bin/bash",
      "/usr/lib/x86_64-linux-gnu/crt1.o",
      "/usr/lib32/crt1.o",
      fs::read_symlink("/proc/self/exe"),
  };
  int checked = 0, libs64 = 0, libs32 = 0;
  for (const fs::path& file : files) {
    // Distributions differ in which of these paths exist; absent ones are passed over and the
    // counts at the end guard against too few.
    if (!fs::exists(file)) continue;
    SCOPED_TRACE(file.string());
    const Readelf want = RunReadelf(file);
    ASSERT_TRUE(want.ok);
    auto info = ReadElfFile(file);
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(info->is_64, want.is_64);
    // Depends on readelf's wording: a type line that starts with DYN but names another kind of
    // file gives false here, while the reader must still report kElfTypeDyn for it.
    const bool want_lib = want.type.rfind("DYN (Shared object file)", 0) == 0;
    EXPECT_EQ(info->IsSharedLibrary(), want_lib) << want.type;
    if (want.type.rfind("DYN", 0) == 0) {
      EXPECT_EQ(info->type, kElfTypeDyn);
    }
    if (want.type.rfind("EXEC", 0) == 0) {
      EXPECT_EQ(info->type, kElfTypeExec);
    }
    if (want.type.rfind("REL", 0) == 0) {
      EXPECT_EQ(info->type, 1);
    }
    auto arch = DLLArchitecture(file);
    // Executables and object files must all end in the one kErrNotDLL text. A library for some
    // other machine matches none of the branches and is only counted as checked.
    if (!want_lib) {
      ASSERT_FALSE(arch);
      EXPECT_EQ(arch.error().Text(), kErrNotDLL);
    } else if (want.machine == "Advanced Micro Devices X86-64") {
      EXPECT_EQ(arch.value_or("?"), "x64");
      ++libs64;
    } else if (want.machine == "Intel 80386") {
      EXPECT_EQ(arch.value_or("?"), "x86");
      ++libs32;
    }
    ++checked;
  }
  // Four of the paths name 64-bit libraries and one may be absent. Without these floors the test
  // would pass on a system where hardly any file was found. Missing 32-bit libraries are only
  // reported.
  EXPECT_GE(libs64, 3);
  EXPECT_GE(checked, 6);
  if (libs32 == 0) std::printf("no 32-bit system libraries here (g++-multilib missing)\n");
}

}  // namespace
}  // namespace movra::winbackend
