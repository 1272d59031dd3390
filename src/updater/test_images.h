// Test fixtures of the updater's tests: signers made with the openssl command, and program
// images whose records are rewritten in place (same size, so the file stays a valid ELF).
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.h"
#include "gtest/gtest.h"
#include "platform/process.h"
#include "updater/elf_sections.h"
#include "updater/signature.h"

namespace movra::updater::testing {

namespace fs = std::filesystem;

// Everything read from fd until its end.
inline std::string ReadToEnd(int fd) {
  std::string text;
  char buf[4096];
  // The loop ends on end of file (0) and on an error (-1) alike, so a failed read returns the text
  // gathered so far.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

// The code stays -1 when the command could not be started, could not be waited for or was ended by
// a signal, so 0 always means a normal, successful exit.
struct Ran {
  int code = -1;
  std::string out;
};

// Runs a command (absolute path) to its end; its standard output and error are collected.
inline Ran RunCommand(const std::vector<std::string>& argv) {
  platform::SpawnOptions o;
  o.executable = argv.at(0);
  o.args.assign(argv.begin() + 1, argv.end());
  o.stdin_mode = platform::Stdio::kNull;
  o.stdout_mode = platform::Stdio::kPipe;
  // Standard error goes to the test's own, so out holds standard output only.
  o.stderr_mode = platform::Stdio::kInherit;
  auto proc = platform::Process::Spawn(o);
  if (!proc) return {};
  platform::UniqueFd out = (*proc)->TakeStdout();
  Ran ran;
  // The pipe is drained before the wait: a command that fills it would block on writing, and
  // waiting first would then never end.
  ran.out = ReadToEnd(out.Get());
  auto status = (*proc)->Wait(core::Context::Background());
  ran.code = status && status->signal == 0 ? status->code : -1;
  return ran;
}

// An unreadable file gives an empty string, the same as an empty file. In MakeSigner a missing
// certificate therefore shows up as an empty spki.
inline std::string ReadText(const fs::path& p) {
  auto bytes = ReadWholeFile(p);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// A certificate and key made by the openssl command: extended key usage `eku`, and the key of
// `reuse_key` when given.
struct Signer {
  // With a reused key, this path names the other signer's file, so two signers can share one key
  // and have equal spki values under different certificates.
  fs::path cert, key;
  std::string cert_pem, key_pem;
  std::vector<uint8_t> spki;
};

inline Signer MakeSigner(const fs::path& dir, const std::string& name,
                         const std::string& eku = "codeSigning", const fs::path& reuse_key = {}) {
  Signer s{
      dir / (name + ".crt"), reuse_key.empty() ? dir / (name + ".key") : reuse_key, {}, {}, {}};
  // The -nodes option leaves the private key unencrypted, so openssl asks for no passphrase and
  // SignProgram can take the PEM as it is.
  std::vector<std::string> argv = {MOVRA_OPENSSL, "req",
                                   "-x509",       "-nodes",
                                   "-days",       "2",
                                   "-subj",       "/CN=Movra test signer " + name,
                                   "-addext",     "extendedKeyUsage=" + eku,
                                   "-addext",     "keyUsage=digitalSignature",
                                   "-out",        s.cert.string()};
  if (reuse_key.empty()) {
    argv.insert(argv.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-keyout",
                             s.key.string()});
  } else {
    argv.insert(argv.end(), {"-key", reuse_key.string()});
  }
  const Ran ran = RunCommand(argv);
  EXPECT_EQ(ran.code, 0) << "openssl req for " << name;
  s.cert_pem = ReadText(s.cert);
  s.key_pem = ReadText(s.key);
  // The BIO reads cert_pem in place without copying it, so the string must stay unchanged until
  // the BIO is freed.
  BIO* bio = BIO_new_mem_buf(s.cert_pem.data(), static_cast<int>(s.cert_pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (x != nullptr) {
    // A null pointer makes i2d_X509_PUBKEY allocate the buffer itself, which is why OPENSSL_free
    // has to release it. The X509_PUBKEY belongs to the certificate and is not freed separately.
    unsigned char* der = nullptr;
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
    if (len > 0) s.spki.assign(der, der + len);
    OPENSSL_free(der);
    X509_free(x);
  }
  // EXPECT is used because gtest's ASSERT macros return without a value, which a function
  // returning Signer cannot do.
  EXPECT_FALSE(s.spki.empty());
  return s;
}

// Overwrites the start of a section with data (the rest zeroed).
inline void PatchSection(std::vector<uint8_t>& image, std::string_view name,
                         const std::vector<uint8_t>& data) {
  // An ASSERT failing here ends only this helper; the calling test carries on with the image
  // unpatched.
  auto elf = ElfImage::Parse(image);
  ASSERT_TRUE(elf) << elf.error().Text();
  auto s = elf->Find(name);
  ASSERT_TRUE(s) << name;
  // The data must fit the existing section, since growing it would shift the offsets of what
  // follows in the file.
  ASSERT_LE(data.size(), s->size);
  // Zeroing the whole section first keeps the tail of a longer old record from surviving behind a
  // shorter new one.
  std::memset(image.data() + s->offset, 0, s->size);
  std::memcpy(image.data() + s->offset, data.data(), data.size());
}

// Gives a section another name of the same length (so the reader no longer finds it).
inline void RenameSection(std::vector<uint8_t>& image, std::string_view name, char last) {
  auto elf = ElfImage::Parse(image);
  ASSERT_TRUE(elf);
  auto names = elf->Find(".shstrtab");
  ASSERT_TRUE(names);
  // The terminating NUL is part of the search, so a longer name that merely begins with this one
  // does not match.
  const std::string needle = std::string(name) + '\0';
  auto begin = image.begin() + static_cast<long>(names->offset);
  auto at =
      std::search(begin, begin + static_cast<long>(names->size), needle.begin(), needle.end());
  ASSERT_NE(at, begin + static_cast<long>(names->size));
  *(at + static_cast<long>(name.size()) - 1) = static_cast<uint8_t>(last);
}

inline void SetVersion(std::vector<uint8_t>& image, uint16_t major, uint16_t minor, uint16_t build,
                       uint16_t revision = 0) {
  // Low byte first: 0x0102 becomes 02 01.
  auto le16 = [](uint16_t v) { return std::vector<uint8_t>{uint8_t(v & 0xFF), uint8_t(v >> 8)}; };
  std::vector<uint8_t> r = {0xbd, 0x04, 0xef, 0xfe, 0x00, 0x00, 0x01, 0x00};
  // The order in the record is minor, major, revision, build. Version 2.1.3 with revision 0 is
  // written as 01 00 02 00 00 00 03 00 after the eight fixed bytes.
  for (uint16_t v : {minor, major, revision, build}) {
    auto b = le16(v);
    r.insert(r.end(), b.begin(), b.end());
  }
  PatchSection(image, kVersionSection, r);
}

inline void SetSignerKey(std::vector<uint8_t>& image, const std::vector<uint8_t>& spki) {
  // The key follows its length in four little-endian bytes. Only the low two are filled, so a key
  // must be shorter than 65536 bytes; one of 91 bytes starts with 5B 00 00 00.
  std::vector<uint8_t> r = {uint8_t(spki.size() & 0xFF), uint8_t(spki.size() >> 8), 0, 0};
  r.insert(r.end(), spki.begin(), spki.end());
  PatchSection(image, kSignerSection, r);
}

inline void SetBuildInfo(std::vector<uint8_t>& image, const std::string& text) {
  // No terminator is added; when the text is shorter than the section, the zeros from PatchSection
  // follow it.
  PatchSection(image, kBuildInfoSection, std::vector<uint8_t>(text.begin(), text.end()));
}

inline std::vector<uint8_t> Signed(const std::vector<uint8_t>& program, const Signer& signer) {
  auto sig = SignProgram(program, signer.cert_pem, signer.key_pem);
  EXPECT_TRUE(sig) << (sig ? "" : sig.error().Text());
  // If signing failed, the test is already marked as failed and the plain program comes back
  // without a trailer.
  return sig ? AppendSignature(program, *sig) : program;
}

// The default mode has the execute bits set, so an image written this way can be started as a
// program.
inline void WriteFile(const fs::path& p, const std::vector<uint8_t>& bytes, mode_t mode = 0755) {
  ASSERT_TRUE(core::WriteFileAtomic(p, bytes, mode));
}

}  // namespace movra::updater::testing
