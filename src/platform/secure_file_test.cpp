/*
 * Exercises the file operations against a real temporary folder holding one entry of each
 * interesting kind: file, folder, links to both, a dangling link and a FIFO. SetUp builds that
 * folder anew for each test and TearDown deletes it, so tests may change entries freely. Checks go
 * through returned errors and sentinels as well as through what is left on disk afterwards. Tests
 * that change the umask affect the whole process and put it back before asserting.
 */
#include "platform/secure_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.h"

namespace movra::platform {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves the file exists.
std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void Write(const fs::path& path, std::string_view text) {
  // The temporary stream is closed at the end of the statement, so the text is on file before the
  // next call looks.
  std::ofstream(path, std::ios::binary) << text;
}

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  // EXPECT does not stop the helper; on failure the zeroed struct makes it return 0.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Googletest constructs a new fixture object for each test, so dir_ is never shared between tests.
class SecureFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, which is why this is a writable array and not a
    // string literal pointer.
    char tmpl[] = "/tmp/movra-secure-file-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Write(dir_ / "file", "data");
    fs::create_directory(dir_ / "folder");
    fs::create_symlink(dir_ / "file", dir_ / "link");
    fs::create_symlink(dir_ / "folder", dir_ / "folder-link");
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(SecureFileTest, KindOfNeverFollowsTheFinalLink) {
  // The two link rows matter most: following them would give kRegular for "link" and kMissing for
  // "dangling".
  const std::pair<const char*, FileKind> cases[] = {
      {"missing", FileKind::kMissing},  {"file", FileKind::kRegular},
      {"folder", FileKind::kDirectory}, {"link", FileKind::kSymlink},
      {"dangling", FileKind::kSymlink}, {"fifo", FileKind::kOther},
  };
  for (const auto& [name, kind] : cases) {
    auto got = KindOf(dir_ / name);
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, kind) << name;
  }
}

TEST_F(SecureFileTest, DirectoriesMustBeRealFolders) {
  EXPECT_TRUE(RequireOrdinaryDirectory(dir_ / "folder"));
  // "folder-link" leads to a real folder and must still be refused, which shows that the link
  // itself is examined.
  for (const char* name : {"folder-link", "file", "fifo"}) {
    auto st = RequireOrdinaryDirectory(dir_ / name);
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().Is(ErrNotOrdinaryDirectory())) << name;
  }
  EXPECT_TRUE(core::IsNotExist(RequireOrdinaryDirectory(dir_ / "missing").error()));

  // With this mask mkdir alone would turn 0755 into 0700, so the later check passes only if the
  // mode is set explicitly.
  const mode_t old_mask = ::umask(077);
  auto made = EnsureDirectory(dir_ / "new", 0755);
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(ModeOf(dir_ / "new"), 0755u) << "exactly the mode asked for";
  // Moves the mode away from 0755, so that a second EnsureDirectory that wrongly applied its
  // argument would show.
  ASSERT_EQ(::chmod((dir_ / "new").c_str(), 0700), 0);
  EXPECT_TRUE(EnsureDirectory(dir_ / "new", 0755));
  EXPECT_EQ(ModeOf(dir_ / "new"), 0700u) << "an existing folder keeps its mode";
  EXPECT_TRUE(EnsureDirectory(dir_ / "folder-link", 0755).error().Is(ErrNotOrdinaryDirectory()));
}

TEST_F(SecureFileTest, OpeningRefusesLinksAndNeverBlocksOnAFifo) {
  auto link = OpenNoFollow(dir_ / "link", O_RDONLY);
  ASSERT_FALSE(link);
  // Matches the error text for ELOOP, which tells a refused link from another open failure.
  EXPECT_NE(link.error().Text().find("symbolic links"), std::string::npos) << link.error().Text();
  auto fifo = OpenNoFollow(dir_ / "fifo", O_RDONLY);
  ASSERT_TRUE(fifo) << "O_NONBLOCK: opening a FIFO without a writer returns at once";
  EXPECT_TRUE(RequireSingleLinkFile(fifo->Get(), dir_ / "fifo").error().Is(ErrNotRegularFile()));

  // All three names are occupied, "dangling" by a link whose target is missing; O_EXCL counts the
  // link itself as existing.
  for (const char* name : {"file", "link", "dangling"}) {
    auto created = CreateNewFile(dir_ / name, 0600);
    ASSERT_FALSE(created) << name;
    EXPECT_NE(created.error().Text().find("file exists"), std::string::npos) << name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "nowhere")) << "a dangling link's target is never created";
  const mode_t old_mask = ::umask(077);
  // The mask would reduce 0644 to 0600, so this covers the fchmod step for files.
  auto created = CreateNewFile(dir_ / "fresh", 0644);
  ::umask(old_mask);
  ASSERT_TRUE(created);
  EXPECT_EQ(ModeOf(dir_ / "fresh"), 0644u);
}

TEST_F(SecureFileTest, SingleLinkOwnerAndModeChecks) {
  auto file = OpenNoFollow(dir_ / "file", O_RDONLY);
  ASSERT_TRUE(file);
  EXPECT_TRUE(RequireSingleLinkFile(file->Get(), dir_ / "file"));
  // The descriptor stays open while the path gains a second name. fstat reads the live inode, so
  // its count goes from 1 to 2 without reopening.
  ASSERT_EQ(::link((dir_ / "file").c_str(), (dir_ / "second-name").c_str()), 0);
  auto linked = RequireSingleLinkFile(file->Get(), dir_ / "file");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().Is(ErrMultipleLinks()));

  ASSERT_EQ(::chmod((dir_ / "file").c_str(), 0644), 0);
  EXPECT_TRUE(RequireOwnerAndMode(file->Get(), ::geteuid(), 022, dir_ / "file"));
  // Adds group write: 0664 & 022 leaves 020, where 0644 above left 0.
  ASSERT_EQ(::chmod((dir_ / "file").c_str(), 0664), 0);
  auto writable = RequireOwnerAndMode(file->Get(), ::geteuid(), 022, dir_ / "file");
  ASSERT_FALSE(writable);
  EXPECT_TRUE(writable.error().Is(ErrUnsafeMode()));
  EXPECT_NE(writable.error().Text().find("0664"), std::string::npos);
  // Any uid other than the file's owner will do. With no forbidden bits, only the owner check can
  // fail.
  auto foreign = RequireOwnerAndMode(file->Get(), ::geteuid() + 1, 0, dir_ / "file");
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(ErrWrongOwner()));
}

TEST_F(SecureFileTest, FileEqualsComparesExactBytes) {
  const struct {
    const char* name;
    std::string want;
    bool equal;
  } cases[] = {
      {"file", "data", true},   {"file", "dat", false},     {"file", "datA", false},
      {"file", "data!", false}, {"missing", "data", false},
  };
  for (const auto& c : cases) {
    auto got = FileEquals(dir_ / c.name, Bytes(c.want));
    ASSERT_TRUE(got) << c.name << " " << c.want;
    EXPECT_EQ(*got, c.equal) << c.name << " " << c.want;
  }
  // The link is refused at open, the folder and FIFO only after fstat, yet callers see one
  // sentinel.
  for (const char* name : {"link", "folder", "fifo"}) {
    auto got = FileEquals(dir_ / name, Bytes("data"));
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(got.error().Is(ErrNotRegularFile())) << name;
  }
}

TEST_F(SecureFileTest, StagedFileCommitsWholeOrLeavesNothing) {
  {
    auto staged = StagedFile::Create(dir_, ".movra-j2534-", Bytes("new"), 0644);
    ASSERT_TRUE(staged) << staged.error().Text();
    EXPECT_EQ(staged->Path().parent_path(), dir_);
    EXPECT_TRUE(staged->Path().filename().string().starts_with(".movra-j2534-"));
    EXPECT_EQ(Contents(staged->Path()), "new");
    EXPECT_EQ(ModeOf(staged->Path()), 0644u);
    ASSERT_TRUE(staged->Commit(dir_ / "file"));
    // The empty path is what stops the destructor from unlinking anything after a commit.
    EXPECT_TRUE(staged->Path().empty());
  }
  EXPECT_EQ(Contents(dir_ / "file"), "new");

  // Committing over a link replaces the link itself; its target is untouched.
  Write(dir_ / "target", "keep");
  fs::create_symlink(dir_ / "target", dir_ / "over-link");
  {
    auto staged = StagedFile::Create(dir_, ".movra-j2534-", Bytes("x"), 0600);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->Commit(dir_ / "over-link"));
  }
  EXPECT_EQ(*KindOf(dir_ / "over-link"), FileKind::kRegular);
  EXPECT_EQ(Contents(dir_ / "target"), "keep");

  fs::path temp;
  {
    auto staged = StagedFile::Create(dir_, ".movra-j2534-", Bytes("lib"), 0644);
    ASSERT_TRUE(staged);
    // Copied out because the name must be checked after the staged object is gone.
    temp = staged->Path();
    ASSERT_TRUE(staged->Link(dir_ / "Movra-0123456789abcdef.so"));
    auto again = staged->Link(dir_ / "Movra-0123456789abcdef.so");
    ASSERT_FALSE(again) << "a link never replaces what is there";
    EXPECT_NE(again.error().Text().find("file exists"), std::string::npos);
    // rename cannot put a file over a folder. The staged path survives this failure, so the
    // destructor still has to remove it.
    EXPECT_FALSE(staged->Commit(dir_ / "folder")) << "a folder is not replaced";
  }
  EXPECT_FALSE(fs::exists(temp)) << "the temporary name never survives";
  EXPECT_EQ(Contents(dir_ / "Movra-0123456789abcdef.so"), "lib");

  // The missing folder gives ENOENT, not EEXIST, so Create fails without trying further names.
  EXPECT_FALSE(StagedFile::Create(dir_ / "missing", ".movra-j2534-", Bytes("x"), 0600));
  // Sweeps for leftovers from every staged file above, whether committed, linked or failed.
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".movra-j2534-")) << entry.path();
}

TEST_F(SecureFileTest, RemoveFileToleratesMissingAndKeepsFolders) {
  EXPECT_TRUE(RemoveFile(dir_ / "missing"));
  EXPECT_TRUE(RemoveFile(dir_ / "link"));
  EXPECT_TRUE(fs::exists(dir_ / "file")) << "removing a link leaves its target";
  // unlink does not remove folders, and that error is passed on, unlike ENOENT.
  EXPECT_FALSE(RemoveFile(dir_ / "folder"));
}

}  // namespace
}  // namespace movra::platform
