// Staging files: their shape, their folder's rights, and that nothing else is ever removed.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "gtest/gtest.h"
#include "updater/updater.h"

namespace movra::updater {
namespace {

namespace fs = std::filesystem;

// The download root is a subfolder of the test's own root, which leaves room beside it for paths
// that lie outside staging. The process id in the name keeps test processes running at once apart.
class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("movra-staging-" + std::to_string(::getpid()));
    // An earlier process with the same id may have left its folder behind.
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    env_.download_root = root_ / "data";
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  Env env_;
};

TEST_F(StagingTest, NewDownloadIsPrivateAndExclusive) {
  // With an empty umask, the modes checked below come from the code alone. The old mask is
  // restored before the first assertion, which could leave the test early.
  const mode_t old_mask = ::umask(0);
  auto d = NewDownload(env_);
  ::umask(old_mask);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_TRUE(IsDownloadPath(d->path, env_));
  const std::string folder = d->path.parent_path().filename().string();
  ASSERT_EQ(folder.size(), kDownloadPrefix.size() + 26);
  // The search starts after the prefix, so only the random part is held to the alphabet.
  EXPECT_EQ(folder.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", kDownloadPrefix.size()),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(d->path.parent_path().c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so none of them may be set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::fstat(d->file.Get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_size, 0);
  // Two downloads never share a folder.
  auto e = NewDownload(env_);
  ASSERT_TRUE(e);
  EXPECT_NE(d->path.parent_path(), e->path.parent_path());
  RemoveDownload(d->path, env_);
  RemoveDownload(e->path, env_);
  EXPECT_TRUE(fs::is_empty(env_.download_root));
}

TEST_F(StagingTest, FailsWithTheStagingMessageWhenTheRootIsMissing) {
  // mkdir makes only the last component, so a missing parent makes it fail.
  env_.download_root = root_ / "missing";
  auto d = NewDownload(env_);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Text().starts_with("创建 Movra 更新暂存目录: mkdir ")) << d.error().Text();
}

TEST_F(StagingTest, OnlyTheExactShapeIsAStagingPath) {
  const fs::path data = env_.download_root;
  // This folder is never created: the cases below test the path's text only.
  const fs::path folder = data / ".movra-download-ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  struct Case {
    fs::path path;
    bool staging;
  };
  // The refused cases cover the file name, its case, the prefix's case, a foreign root, an extra
  // level, a ".." component, a relative path and a missing folder. The ".." case would name a
  // valid staging file once normalised, and is refused because it is not normalised already.
  const Case cases[] = {
      {folder / "download.exe", true},
      {folder / "Download.exe", false},
      {folder / "download", false},
      {root_ / "other" / ".movra-download-ABCDEFGHIJKLMNOPQRSTUVWXYZ" / "download.exe", false},
      {data / ".movra-Download-ABCDEFGHIJKLMNOPQRSTUVWXYZ" / "download.exe", false},
      {data / "x" / ".movra-download-A" / "download.exe", false},
      {folder / ".." / ".movra-download-B" / "download.exe", false},
      {fs::path("data") / ".movra-download-A" / "download.exe", false},
      {data / "download.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDownloadPath(c.path, env_), c.staging) << c.path;
  // The same path must be accepted when the configured root ends in a slash.
  Env slash = env_;
  slash.download_root = data.string() + "/";
  EXPECT_TRUE(IsDownloadPath(folder / "download.exe", slash));
}

TEST_F(StagingTest, RemoveDownloadLeavesOtherFilesAlone) {
  // The folder has a staging name but lies outside the download root, so even the correctly named
  // file must survive.
  const fs::path elsewhere = root_ / "other" / ".movra-download-ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  fs::create_directories(elsewhere);
  for (const char* name : {"download.exe", "Download.exe"}) {
    const fs::path p = elsewhere / name;
    { std::ofstream(p) << "x"; }
    RemoveDownload(p, env_);
    EXPECT_TRUE(fs::exists(p)) << p;
  }
  // A staging folder that holds something else is kept with that file.
  auto d = NewDownload(env_);
  ASSERT_TRUE(d);
  { std::ofstream(d->path.parent_path() / "extra") << "x"; }
  // Here the path is valid, so the file is deleted, but rmdir fails on the folder that still holds
  // "extra".
  RemoveDownload(d->path, env_);
  EXPECT_FALSE(fs::exists(d->path));
  EXPECT_TRUE(fs::exists(d->path.parent_path() / "extra"));
}

// The path has the right names under the wrong root, and the file does not exist. The expected
// text shows that the path itself is what gets refused.
TEST_F(StagingTest, StartInstallRefusesAnythingButAStagingFile) {
  const fs::path p =
      root_ / "other" / ".movra-download-ABCDEFGHIJKLMNOPQRSTUVWXYZ" / "download.exe";
  auto st = StartInstall(p, env_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Movra 更新文件暂存路径无效");
}

}  // namespace
}  // namespace movra::updater
