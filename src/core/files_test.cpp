/*
 * Runs the file helpers against a real temporary folder and inspects the outcome with separate
 * system calls. Each test gets its own folder from the fixture, so exact directory listings can
 * reveal leftover temporary files. Umask, symbolic links, a FIFO and foreign ownership are set up
 * on purpose, since the helpers' results must not depend on the first and must follow strict rules
 * for the others. Checks that need another owner run only as root.
 */
#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace movra::core {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh folder and removes it afterwards, together with small readers that do
// not rely on the helpers under test.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template must be a writable string that lives
    // until dir_ is taken from it.
    std::string tmpl = (fs::temp_directory_path() / "movra-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  // Binary mode keeps the bytes as they are. A file that cannot be opened also reads as an empty
  // string, so an empty result alone does not prove that the file exists.
  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t Mode(const fs::path& p) {
    // lstat reports a link itself rather than its target, and the mask drops the file type bits so
    // that only permissions are compared.
    struct stat sb {};
    EXPECT_EQ(::lstat(p.c_str(), &sb), 0) << p;
    return sb.st_mode & 07777;
  }
  // Names in dir other than the expected ones: leftovers of a failed write.
  std::vector<std::string> Entries(const fs::path& d) const {
    // Every entry is listed, and sorted because the iteration order is unspecified; comparing with
    // the exact expected list is what exposes a leftover.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

// Sets the umask for one scope; the mode of what the helpers create must not depend on it.
struct ScopedUmask {
  // umask returns the previous mask while setting the new one, which is the only value the
  // destructor needs. The mask belongs to the whole process, not to one thread.
  explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

TEST_F(FilesTest, WriteFileAtomicWritesAndReplaces) {
  // Under this mask a mode given only to open would lose bits: 0644 would become 0600. The 0644
  // check below therefore passes only if the mode is set explicitly.
  ScopedUmask umask(077);
  const fs::path file = dir_ / "state.yaml";
  ASSERT_TRUE(WriteFileAtomic(file, std::string_view("first")).has_value());
  EXPECT_EQ(Slurp(file), "first");
  EXPECT_EQ(Mode(file), 0600u);

  // The trailing zero byte shows that the length decides what is written, not a terminator; the
  // expected string needs its explicit length of 7 for the same reason.
  const std::vector<uint8_t> bytes = {'s', 'e', 'c', 'o', 'n', 'd', 0};
  ASSERT_TRUE(WriteFileAtomic(file, bytes, 0644).has_value());
  EXPECT_EQ(Slurp(file), std::string("second\0", 7));
  EXPECT_EQ(Mode(file), 0644u);
  // Empty data still replaces the file, leaving it with no content instead of the earlier seven
  // bytes.
  ASSERT_TRUE(WriteFileAtomic(file, std::string_view()).has_value());
  EXPECT_EQ(Slurp(file), "");
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"state.yaml"});
}

TEST_F(FilesTest, WriteFileAtomicReplacesASymlinkInsteadOfFollowingIt) {
  const fs::path victim = dir_ / "victim";
  ASSERT_TRUE(WriteFileAtomic(victim, std::string_view("keep")).has_value());
  const fs::path link = dir_ / "link";
  fs::create_symlink(victim, link);
  // rename replaces the directory entry named link, so the file it pointed to is never opened.
  ASSERT_TRUE(WriteFileAtomic(link, std::string_view("new")).has_value());
  EXPECT_EQ(Slurp(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(Slurp(link), "new");
}

TEST_F(FilesTest, WriteFileAtomicFailuresLeaveNoTemporaryFile) {
  // Renaming a file over a folder fails after the temporary file was written.
  const fs::path folder = dir_ / "occupied";
  // The name "occupied" passes the file name check, so the write gets as far as the rename, the
  // last step that can fail it.
  fs::create_directory(folder);
  fs::create_directory(folder / "child");
  auto st = WriteFileAtomic(folder, std::string_view("data"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("rename " + folder.string() + ": "))
      << st.error().Text();
  ASSERT_NE(st.error().As<PathError>(), nullptr);
  EXPECT_EQ(st.error().As<PathError>()->op, "rename");
  // The temporary file lived in dir_, beside the target, so this listing is the one that would
  // show it.
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"occupied"});
  EXPECT_EQ(Entries(folder), std::vector<std::string>{"child"});

  // A missing folder fails at the open, as "not exist".
  auto missing = WriteFileAtomic(dir_ / "no" / "file", std::string_view("x"));
  ASSERT_FALSE(missing.has_value());
  // The temporary file is created in the target's folder, so the missing folder surfaces as ENOENT
  // from its open.
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Text();

  // A path naming a folder has no file name to replace.
  EXPECT_FALSE(WriteFileAtomic(dir_ / "", std::string_view("x")).has_value());
  EXPECT_FALSE(WriteFileAtomic(dir_ / "..", std::string_view("x")).has_value());
  // Both names were turned down before a temporary file was created, so the listing has not
  // changed.
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"occupied"});
}

TEST_F(FilesTest, MakePrivateDirCreatesOwnerOnlyFolders) {
  ScopedUmask umask(0);  // would give 0777 without the explicit mode
  const fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(MakePrivateDir(deep).has_value());
  // The parents made along the way must be as private as the last folder.
  for (const fs::path& p : {dir_ / "a", dir_ / "a" / "b", deep}) EXPECT_EQ(Mode(p), 0700u) << p;
  ASSERT_TRUE(MakePrivateDir(deep).has_value()) << "existing folder is fine";
  // The trailing separator leaves an empty last path component, which must not be treated as a
  // folder of its own.
  ASSERT_TRUE(MakePrivateDir(dir_ / "a" / "trailing" / "").has_value());

  // A folder that exists keeps its mode.
  const fs::path shared = dir_ / "shared";
  // With the umask at 0, mkdir yields exactly 0755, which the check below relies on.
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_TRUE(MakePrivateDir(shared / "own").has_value());
  EXPECT_EQ(Mode(shared), 0755u);
  EXPECT_EQ(Mode(shared / "own"), 0700u);
}

// A final link is taken only to a folder that is this user's own and private; anything else in
// the final place is refused.
TEST_F(FilesTest, MakePrivateDirLinksAndFiles) {
  // chmod follows mkdir because the umask would cut the mode: under 022, a requested 0777 would
  // become 0755 and the folder would no longer be writable by others.
  const auto folder = [&](const std::string& name, mode_t mode) {
    const fs::path p = dir_ / name;
    EXPECT_EQ(::mkdir(p.c_str(), 0700), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  };
  const fs::path real = folder("real", 0700);
  fs::create_directory_symlink(real, dir_ / "link");
  ASSERT_TRUE(MakePrivateDir(dir_ / "link").has_value());
  EXPECT_EQ(Mode(real), 0700u);
  // A link above the final folder is followed.
  ASSERT_TRUE(MakePrivateDir(dir_ / "link" / "inside").has_value());
  EXPECT_TRUE(fs::is_directory(real / "inside"));

  fs::create_directory_symlink(folder("open", 0777), dir_ / "to-open");
  // 0770 gives others nothing, yet the group may write, and that alone is enough for a refusal.
  fs::create_directory_symlink(folder("group", 0770), dir_ / "to-group");
  // Here stat on the target fails first, so the error differs from the shared text checked in the
  // loop; this link is tested apart.
  fs::create_directory_symlink(dir_ / "missing", dir_ / "dangling");
  ASSERT_TRUE(WriteFileAtomic(dir_ / "file", std::string_view("x")).has_value());
  fs::create_symlink(dir_ / "file", dir_ / "to-file");
  for (const char* name : {"to-open", "to-group", "to-file"}) {
    auto st = MakePrivateDir(dir_ / name);
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_EQ(st.error().Text(), "mkdir " + (dir_ / name).string() +
                                     ": is a symbolic link to a folder that is not private to "
                                     "this user");
  }
  EXPECT_FALSE(MakePrivateDir(dir_ / "dangling").has_value());
  // Only root may give files away, so the ownership cases are skipped for other users.
  if (::geteuid() == 0) {
    // Someone else's folder, however private.
    const fs::path theirs = folder("theirs", 0700);
    // Any owner other than the effective user will do; the mode stays 0700, so ownership is the
    // sole reason for the refusal.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    fs::create_directory_symlink(theirs, dir_ / "to-theirs");
    EXPECT_FALSE(MakePrivateDir(dir_ / "to-theirs").has_value());
    // A link someone else made, to a folder of this user's.
    fs::create_directory_symlink(real, dir_ / "planted");
    // lchown changes the link and not its target. The target is the folder accepted earlier, so
    // only the link's owner can cause the refusal.
    ASSERT_EQ(::lchown((dir_ / "planted").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(MakePrivateDir(dir_ / "planted").has_value());
  }

  auto on_file = MakePrivateDir(dir_ / "file");
  ASSERT_FALSE(on_file.has_value());
  // mkdir reports EEXIST for the file; the lstat that follows finds no folder and turns this into
  // ENOTDIR.
  EXPECT_EQ(on_file.error().As<PathError>()->errno_value, ENOTDIR);
  EXPECT_FALSE(MakePrivateDir(dir_ / "file" / "sub").has_value());
  EXPECT_FALSE(MakePrivateDir("").has_value());
}

TEST_F(FilesTest, ReadFileLimited) {
  const fs::path file = dir_ / "data";
  ASSERT_TRUE(WriteFileAtomic(file, std::string_view("0123456789")).has_value());
  fs::create_symlink(file, dir_ / "link");
  // Without a writer, a blocking open of this FIFO for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);

  struct Case {
    fs::path path;
    size_t max;
    FinalSymlink symlink;
    // Empty means that the read must fail.
    std::optional<std::string> want;
  };
  // The file has 10 bytes, so limits 10 and 9 test both sides of the boundary: 10 > 10 is false
  // and the read succeeds, 10 > 9 is true and it fails.
  const Case cases[] = {
      {file, 10, FinalSymlink::kRefuse, "0123456789"},
      {file, 1 << 20, FinalSymlink::kFollow, "0123456789"},
      {file, 9, FinalSymlink::kFollow, std::nullopt},
      {dir_ / "link", 100, FinalSymlink::kFollow, "0123456789"},
      {dir_ / "link", 100, FinalSymlink::kRefuse, std::nullopt},
      {dir_ / "fifo", 100, FinalSymlink::kFollow, std::nullopt},  // must not block
      {dir_, 100, FinalSymlink::kFollow, std::nullopt},
      {dir_ / "missing", 100, FinalSymlink::kFollow, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ReadFileLimited(c.path, c.max, c.symlink);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.path << " max " << c.max;
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }

  auto big = ReadFileLimited(file, 9);
  // The sentinel is matched through the cause, independent of the text, which names path and
  // limit.
  EXPECT_TRUE(big.error().Is(ErrFileTooLarge()));
  EXPECT_EQ(big.error().Text(), "read " + file.string() + ": file is larger than 9 bytes");
  auto missing = ReadFileLimited(dir_ / "missing", 100);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Text(),
            "open " + (dir_ / "missing").string() + ": no such file or directory");
  // O_NOFOLLOW makes open fail with ELOOP on a final link.
  EXPECT_EQ(ReadFileLimited(dir_ / "link", 100, FinalSymlink::kRefuse)
                .error()
                .As<PathError>()
                ->errno_value,
            ELOOP);
  EXPECT_EQ(ReadFileLimited(file, 0).error().Text(),
            "read " + file.string() + ": file is larger than 0 bytes");
}

}  // namespace
}  // namespace movra::core
