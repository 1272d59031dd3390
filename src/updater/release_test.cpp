// The release checks: the records the build wrote into the real movra program, and on copies of a
// small program with the same records the appended signature and every refusal of a download.
#include <elf.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "updater/elf_sections.h"
#include "updater/semver.h"
#include "updater/signature.h"
#include "updater/test_images.h"
#include "updater/updater.h"

namespace movra::updater {
namespace {

using namespace testing;

// CompareSemVer promises only a sign, so the result is brought to -1, 0 or 1 before it is compared
// with the wanted order.
TEST(SemVerTest, ParsesAndOrdersAsReleasesDo) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Each row isolates one rule. Of rc.2 and rc.10 the second is later, because numeric identifiers
  // order by value and not as text, where "10" would come before "2". The identifier 1 is before
  // rc since numbers precede words, rc is before rc.1 since a shorter list that matches so far
  // comes first, and build metadata makes no difference.
  const Case cases[] = {
      {"v2.1.0", "v2.0.9", 1},
      {"v2.0.0", "v2.0.0", 0},
      {"v10.0.0", "v9.9.9", 1},
      {"v2.1.0-rc.1", "v2.1.0", -1},
      {"v2.1.0-rc.2", "v2.1.0-rc.10", -1},
      {"v2.1.0-1", "v2.1.0-rc", -1},
      {"v2.1.0-rc", "v2.1.0-rc.1", -1},
      {"v2.1.0+build.7", "v2.1.0", 0},
  };
  for (const auto& c : cases) {
    auto a = ParseSemVer(c.a), b = ParseSemVer(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    const int got = CompareSemVer(*a, *b);
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
  }
  // Each text breaks one part of the grammar: the leading v, exactly three numbers, no leading
  // zeros (also in a numeric pre-release identifier such as 01), and no empty part after "-" or
  // "+". In "v-1.0.0" the dash starts the pre-release part at once, so no numbers are left before
  // it.
  for (const char* bad : {"2.1.0", "v2.1", "v2.1.0.0", "v02.1.0", "v2.1.0-", "v2.1.0-01", "v2.1.0+",
                          "v-1.0.0", "v2.1.x", "v", ""})
    EXPECT_FALSE(ParseSemVer(bad)) << bad;
}

TEST(ElfImageTest, DamagedImagesAreErrorsNotReads) {
  auto real = ReadWholeFile(MOVRA_PROGRAM);
  ASSERT_TRUE(real);
  std::vector<uint8_t> no_table = *real;
  // The table now starts inside the file but only 10 bytes before its end, while one Elf64_Shdr
  // takes 64 bytes. A reader that checked only the start offset would run past the buffer.
  reinterpret_cast<Elf64_Ehdr*>(no_table.data())->e_shoff = real->size() - 10;
  std::vector<uint8_t> class32 = *real;
  class32[EI_CLASS] = ELFCLASS32;
  // The "not ELF" buffer has exactly the 64 bytes of an Elf64_Ehdr, so it must be refused for its
  // content and not its length. The 40-byte cut ends inside that header. The 4096-byte cut keeps
  // the header whole, and only the table offset in it shows that the rest is gone.
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"empty", {}},
      {"not ELF", std::vector<uint8_t>(64, 'x')},
      {"header only", std::vector<uint8_t>(real->begin(), real->begin() + 40)},
      {"table outside", no_table},
      {"32-bit", class32},
      {"cut before the table", std::vector<uint8_t>(real->begin(), real->begin() + 4096)},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(ElfImage::Parse(bytes)) << name;
}

// A section that takes no room in the file (.bss, .tbss) may carry any offset; its contents are empty
// and lie inside the image all the same.
TEST(ElfImageTest, SectionWithoutBytesPointsNowhereOutside) {
  auto real = ReadWholeFile(MOVRA_PROGRAM);
  ASSERT_TRUE(real);
  std::vector<uint8_t> image = *real;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  auto* table = reinterpret_cast<Elf64_Shdr*>(image.data() + eh->e_shoff);
  // Index of the first SHT_NOBITS section. It also ends the loop, so just one header is changed.
  int bss = -1;
  for (int i = 0; i < eh->e_shnum && bss < 0; ++i) {
    if (table[i].sh_type != SHT_NOBITS) continue;
    // One tebibyte past the end of the image. A pointer formed from this offset would fail the
    // range checks below even though the section is empty.
    table[i].sh_offset = image.size() + (uint64_t{1} << 40);
    bss = i;
  }
  // Without such a section in the program the test would prove nothing, so its absence is a
  // failure.
  ASSERT_GE(bss, 0);
  auto elf = ElfImage::Parse(image);
  ASSERT_TRUE(elf);
  // The raw table index is used on Sections(), so this relies on the reader keeping the table's
  // order, null entry included.
  auto contents = elf->Contents(elf->Sections()[static_cast<size_t>(bss)].name);
  ASSERT_TRUE(contents);
  EXPECT_TRUE(contents->empty());
  // An empty span still has a data pointer, and callers may do arithmetic with it. One past the
  // last byte is allowed, hence LE in the second check.
  EXPECT_GE(contents->data(), image.data());
  EXPECT_LE(contents->data(), image.data() + image.size());
}

// readelf sees the records in the real program, with the contents the reader finds.
TEST(RealProgramTest, CarriesTheRecords) {
  // The wide format keeps each section on one line. The space appended to the name below makes it
  // match to its end, so a longer name that merely starts the same does not count.
  const Ran sections = RunCommand({MOVRA_READELF, "-S", "-W", MOVRA_PROGRAM});
  ASSERT_EQ(sections.code, 0);
  for (auto name : {kVersionSection, kBuildInfoSection, kSignerSection})
    EXPECT_NE(sections.out.find(std::string(name) + " "), std::string::npos) << name;
  const Ran info = RunCommand({MOVRA_READELF, "-p", std::string(kBuildInfoSection), MOVRA_PROGRAM});
  // readelf -p prints control characters in caret notation, so the tab between key and value shows
  // as ^I.
  EXPECT_NE(info.out.find("path^Imovra"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("mod^Imovra"), std::string::npos) << info.out;

  auto real = ReadWholeFile(MOVRA_PROGRAM);
  ASSERT_TRUE(real);
  auto version = ExecutableVersion(*real);
  ASSERT_TRUE(version) << version.error().Text();
  // The reader returns the form ParseSemVer takes, with a leading v, while MOVRA_VERSION comes
  // without it.
  EXPECT_EQ(*version, "v" + std::string(MOVRA_VERSION));
  auto elf = ElfImage::Parse(*real);
  ASSERT_TRUE(elf);
  EXPECT_EQ(elf->Machine(), EM_X86_64);
}

// The real program started by hand with the helper's word: refused, status 1, nothing else.
TEST(RealProgramTest, RefusesAHelperStartedByHand) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // With the word alone the argument list itself is refused. With two more arguments the program
  // gets further and the refusal is about the staging path, so the two texts show which check
  // stopped it.
  const Case cases[] = {
      {{"--movra-install-update-v1"}, "Movra 更新程序启动参数无效\n"},
      {{"--movra-install-update-v1", "1", "--x"}, "Movra 更新程序的暂存路径无效\n"},
  };
  for (const auto& c : cases) {
    platform::SpawnOptions o;
    o.executable = MOVRA_PROGRAM;
    o.args = c.args;
    o.stdin_mode = platform::Stdio::kNull;
    o.stdout_mode = platform::Stdio::kNull;
    o.stderr_mode = platform::Stdio::kPipe;
    auto proc = platform::Process::Spawn(o);
    ASSERT_TRUE(proc);
    platform::UniqueFd err = (*proc)->TakeStderr();
    // Stderr is drained to its end before the wait. In the other order a child that filled the
    // pipe would block on its write and never exit.
    const std::string text = ReadToEnd(err.Get());
    auto status = (*proc)->Wait(core::Context::Background());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1) << c.args.size();
    // Comparing the whole text also proves that nothing else was written to stderr.
    EXPECT_EQ(text, c.want);
  }
}

// Gives each test its own directory with a signed running program at version 2.0.0 and a release
// key. Tests derive downloads from the unsigned program_ through Release, sign them, and pass them
// to Verify, which compares them with the file at current_.
class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel out of each other's files.
    // A directory left by an earlier process with the same id is removed first.
    dir_ = fs::temp_directory_path() /
           ("movra-release-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    signer_ = MakeSigner(dir_, "release");
    auto program = ReadWholeFile(MOVRA_RELEASE_PROGRAM);
    ASSERT_TRUE(program);
    program_ = *program;
    // The key and version go in before signing, because the signature covers every program byte
    // and a later change would invalidate it. This built-in key is what downloads are measured
    // against.
    SetSignerKey(program_, signer_.spki);
    SetVersion(program_, 2, 0, 0);
    current_ = dir_ / "movra";
    WriteFile(current_, Signed(program_, signer_));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The program at version major.minor.build, not yet signed.
  std::vector<uint8_t> Release(uint16_t major, uint16_t minor, uint16_t build) {
    std::vector<uint8_t> p = program_;
    SetVersion(p, major, minor, build);
    return p;
  }
  // Returns an empty string for an accepted download and the error text otherwise, so one
  // comparison covers both outcomes. The download file is overwritten on each call.
  std::string Verify(const std::vector<uint8_t>& download, const std::string& release = "2.1.0") {
    const fs::path path = dir_ / "download";
    WriteFile(path, download);
    auto st = VerifyRelease(current_, path, release);
    return st ? "" : st.error().Text();
  }

  fs::path dir_, current_;
  Signer signer_;
  // Stays unsigned, since the signer needs the bare program. Its size is therefore also the offset
  // at which the signature starts in a signed copy.
  std::vector<uint8_t> program_;
};

TEST_F(ReleaseTest, AcceptsTheAnnouncedNewerReleaseOfTheSameSigner) {
  // The announced version may come with or without the v; both spellings of 2.1.0 accept the same
  // file.
  EXPECT_EQ(Verify(Signed(Release(2, 1, 0), signer_), "2.1.0"), "");
  EXPECT_EQ(Verify(Signed(Release(2, 1, 0), signer_), "v2.1.0"), "");
  EXPECT_EQ(Verify(Signed(Release(3, 0, 0), signer_), "v3.0.0"), "");
  // A new certificate for the same key is the same signer.
  const Signer renewed = MakeSigner(dir_, "renewed", "codeSigning", signer_.key);
  // The default release text 2.1.0 applies here. Acceptance shows that the public key is compared
  // and not the certificate, so a certificate can be renewed without locking out installed
  // programs.
  EXPECT_EQ(Verify(Signed(Release(2, 1, 0), renewed)), "");
}

// Each download departs from a good 2.1.0 release in one respect, and the exact text shows which
// check refused it. Changes to the records are made before signing, so that the signature holds
// and the later checks are reached.
TEST_F(ReleaseTest, RefusesEveryDownloadOfTheMatrix) {
  const Signer other = MakeSigner(dir_, "other");
  // Uses the release key itself, so the key comparison would pass and only the certificate's
  // extended usage can be the reason for refusal.
  const Signer server_only = MakeSigner(dir_, "server", "serverAuth", signer_.key);
  const std::string signature_prefix = "验证 Movra 更新文件的发布签名: ";

  std::vector<uint8_t> arm = Release(2, 1, 0);
  SetBuildInfo(arm, "path\tmovra\nmod\tmovra\nbuild\tarch=arm64\n");
  std::vector<uint8_t> other_machine = Release(2, 1, 0);
  // The build information still says amd64 here, while the arm case above changes only that text.
  // Together they show that the ELF header and the record are each checked.
  reinterpret_cast<Elf64_Ehdr*>(other_machine.data())->e_machine = EM_AARCH64;
  std::vector<uint8_t> other_program = Release(2, 1, 0);
  SetBuildInfo(other_program, "path\tmovra-tool\nmod\tmovra\nbuild\tarch=amd64\n");
  // The one departure that is accepted: with no arch setting there is nothing to contradict, and
  // the ELF machine still matches.
  std::vector<uint8_t> no_arch = Release(2, 1, 0);
  SetBuildInfo(no_arch, "path\tmovra\nmod\tmovra\n");
  std::vector<uint8_t> no_version = Release(2, 1, 0);
  RenameSection(no_version, kVersionSection, 'X');
  std::vector<uint8_t> no_buildinfo = Release(2, 1, 0);
  RenameSection(no_buildinfo, kBuildInfoSection, 'X');
  std::vector<uint8_t> revision = Release(2, 1, 0);
  // The fourth version number has no place in a three-part release version, so any value but zero
  // makes the record invalid.
  SetVersion(revision, 2, 1, 0, 1);
  const std::vector<uint8_t> good = Signed(Release(2, 1, 0), signer_);
  std::vector<uint8_t> flipped = good;
  // One bit is changed well before the trailer, so the file still splits into program and
  // signature and the CMS check has to notice the damage.
  flipped[flipped.size() / 3] ^= 1;
  // A signature that is whole but lists a digest nobody knows (its first SHA-256 identifier,
  // the one of its digest list, made another): refused, and nothing of it kept.
  std::vector<uint8_t> unknown_digest = good;
  const uint8_t sha256[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  // The search starts where the signature does, so the same bytes inside the program cannot be
  // hit. Changing just the last byte of the match keeps every length in the encoding, so the
  // signature still parses.
  auto sha256_at = std::search(unknown_digest.begin() + static_cast<long>(program_.size()),
                               unknown_digest.end(), std::begin(sha256), std::end(sha256));
  // The iterator is written through next, which is only valid if the sequence was found.
  ASSERT_NE(sha256_at, unknown_digest.end());
  *(sha256_at + sizeof(sha256) - 1) = 0x7f;

  struct Case {
    const char* name;
    std::vector<uint8_t> download;
    std::string release;
    std::string want;  // the whole text, or its start when it ends in ": "
  };
  // Cutting 3 or 100 bytes off the end breaks the closing magic, so both files read as unsigned.
  // The older and the same version are announced truthfully, which leaves "not newer" as the only
  // reason to refuse them. For 2.1.0 announced as 2.2.0 it is the reverse: newer, but not what was
  // announced. The text about another key has no signature prefix, because that signature verifies
  // and only the comparison of keys fails.
  const std::vector<Case> cases = {
      {"unsigned", Release(2, 1, 0), "2.1.0", signature_prefix + "未找到 Authenticode 签名数据"},
      {"signed by another key", Signed(Release(2, 1, 0), other), "2.1.0",
       "Movra 更新文件的签名公钥与当前版本不一致"},
      {"wrong usage", Signed(Release(2, 1, 0), server_only), "2.1.0",
       signature_prefix + "the signing certificate is not for code signing"},
      {"bytes changed after signing", flipped, "2.1.0", signature_prefix},
      {"unknown digest", unknown_digest, "2.1.0", signature_prefix},
      {"truncated container", std::vector<uint8_t>(good.begin(), good.end() - 100), "2.1.0",
       signature_prefix + "未找到 Authenticode 签名数据"},
      {"truncated signature length", std::vector<uint8_t>(good.begin(), good.end() - 3), "2.1.0",
       signature_prefix + "未找到 Authenticode 签名数据"},
      {"wrong architecture", Signed(arm, signer_), "2.1.0", "更新文件与当前 Movra 的架构不一致"},
      {"wrong machine", Signed(other_machine, signer_), "2.1.0",
       "更新文件与当前 Movra 的架构不一致"},
      {"another program", Signed(other_program, signer_), "2.1.0", "更新文件不是 Movra 桌面程序"},
      {"build information missing", Signed(no_buildinfo, signer_), "2.1.0",
       "更新文件不是 Movra 桌面程序"},
      {"version missing", Signed(no_version, signer_), "2.1.0",
       "读取 Movra 更新文件版本: 无效的 Movra 文件版本资源"},
      {"revision set", Signed(revision, signer_), "2.1.0",
       "读取 Movra 更新文件版本: 无效的 Movra 文件版本资源"},
      {"older version", Signed(Release(1, 9, 0), signer_), "1.9.0",
       "Movra 更新文件版本与中心发布版本不一致，或版本未提高"},
      {"same version", Signed(Release(2, 0, 0), signer_), "2.0.0",
       "Movra 更新文件版本与中心发布版本不一致，或版本未提高"},
      {"other than announced", Signed(Release(2, 1, 0), signer_), "2.2.0",
       "Movra 更新文件版本与中心发布版本不一致，或版本未提高"},
      {"announced text invalid", Signed(Release(2, 1, 0), signer_), "vv2.1.0",
       "Movra 更新文件版本与中心发布版本不一致，或版本未提高"},
      {"no arch setting passes", Signed(no_arch, signer_), "2.1.0", ""},
  };
  for (const auto& c : cases) {
    const std::string got = Verify(c.download, c.release);
    // A wanted text ending in ": " leaves out the reason that OpenSSL supplies, so only its start
    // is compared. An empty one means acceptance and is compared whole.
    if (!c.want.empty() && c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// The running program is checked too, since the key built into it decides which downloads are
// accepted.
TEST_F(ReleaseTest, TheRunningProgramMustCarryItsOwnReleaseSignature) {
  const Signer other = MakeSigner(dir_, "other");
  std::vector<uint8_t> no_key = program_;
  // An empty key blanks the record before signing, so the signature is good and only the pinned
  // key is absent.
  SetSignerKey(no_key, {});
  // The same good download serves every case, so each refusal comes from the running program. Its
  // prefix differs from the one used for downloads.
  const std::vector<uint8_t> download = Signed(Release(2, 1, 0), signer_);
  const std::string prefix = "验证当前 Movra 的发布签名: ";
  struct Case {
    const char* name;
    std::vector<uint8_t> current;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unsigned", program_, prefix + "未找到 Authenticode 签名数据"},
      {"signed by a key other than the one built in", Signed(program_, other),
       prefix + "signed with another key than its release key"},
      {"no release key built in", Signed(no_key, signer_),
       prefix + "no release signing key is built into the program"},
  };
  for (const auto& c : cases) {
    // Replaces the good program that SetUp wrote.
    WriteFile(current_, c.current);
    EXPECT_EQ(Verify(download), c.want) << c.name;
  }
}

// A signature made with the openssl command over the program bytes, appended by the signer
// tool, is a release signature.
TEST_F(ReleaseTest, AcceptsASignatureMadeByTheOpensslCommand) {
  const fs::path program = dir_ / "unsigned";
  WriteFile(program, Release(2, 1, 0));
  const fs::path sig = dir_ / "sig.der";
  // Without -binary the command would translate line endings before hashing, and the signature
  // would not cover the exact program bytes. It leaves the content out of the signature unless
  // told otherwise.
  ASSERT_EQ(RunCommand({MOVRA_OPENSSL, "cms", "-sign", "-binary", "-in", program.string(),
                        "-signer", signer_.cert.string(), "-inkey", signer_.key.string(),
                        "-outform", "DER", "-out", sig.string()})
                .code,
            0);
  const fs::path out = dir_ / "signed";
  ASSERT_EQ(
      RunCommand({MOVRA_SIGN_TOOL, "append", sig.string(), program.string(), out.string()}).code,
      0);
  EXPECT_TRUE(VerifyRelease(current_, out, "2.1.0"));
  // The tool's own signing gives the same acceptance, and refuses to sign twice.
  const fs::path own = dir_ / "own";
  ASSERT_EQ(RunCommand({MOVRA_SIGN_TOOL, "sign", signer_.cert.string(), signer_.key.string(),
                        program.string(), own.string()})
                .code,
            0);
  EXPECT_TRUE(VerifyRelease(current_, own, "2.1.0"));
  // The input already ends in a signature, which the tool detects before it signs or writes
  // anything.
  EXPECT_NE(RunCommand({MOVRA_SIGN_TOOL, "sign", signer_.cert.string(), signer_.key.string(),
                        own.string(), (dir_ / "twice").string()})
                .code,
            0);
  // A signature with the content inside it (not detached) is not over this file.
  const fs::path attached = dir_ / "attached.der";
  // With -nodetach the program is embedded in the signature, which would verify against its own
  // copy whatever bytes stood before it.
  ASSERT_EQ(RunCommand({MOVRA_OPENSSL, "cms", "-sign", "-binary", "-nodetach", "-in",
                        program.string(), "-signer", signer_.cert.string(), "-inkey",
                        signer_.key.string(), "-outform", "DER", "-out", attached.string()})
                .code,
            0);
  auto attached_sig = ReadWholeFile(attached);
  ASSERT_TRUE(attached_sig);
  auto plain = ReadWholeFile(program);
  ASSERT_TRUE(plain);
  // The file is put together here and not with the tool, whose append command verifies its result
  // and would fail first. Calling SigningKey directly shows that the signature check alone refuses
  // it.
  EXPECT_FALSE(SigningKey(AppendSignature(*plain, *attached_sig)));
}

}  // namespace
}  // namespace movra::updater
