/*
 * Exercises the staging of the 32-bit host program and the tracking of its process. The staging
 * tests share a fixture with a temporary machine folder and a crafted i386 image; they call
 * PrepareX86Host and then look at the disk: bytes, mode, owner, leftover temporary names and the
 * inode number. The inode tells reuse from replacement, since a replacement arrives by rename as a
 * new file. The tracking tests call TrackHost with unusable process IDs and then on a real shell
 * with a child, to see that the whole group is killed.
 */
#include "j2534/winbackend/host_worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "j2534/winbackend/install_fixture.h"
#include "j2534/winbackend/job.h"
#include "platform/process.h"
#include "platform/secure_file.h"

namespace movra::winbackend {
namespace {

namespace fs = std::filesystem;

// Accepted by its type alone: PrepareX86Host takes kElfTypeExec without asking IsSharedLibrary.
fixture::ElfShape Exec32() {
  fixture::ElfShape s = fixture::Lib32();
  s.type = kElfTypeExec;
  s.interp = true;
  s.soname = false;
  return s;
}

// Has the same type number as a library, so it passes only because IsSharedLibrary rejects it.
fixture::ElfShape Pie32() {
  fixture::ElfShape s = fixture::Lib32();
  s.interp = true;
  s.pie = true;
  s.soname = false;
  return s;
}

class StagingTest : public ::testing::Test {
 protected:
  fs::path Target() const { return machine_.folder() / "MovraJ2534Host-x86"; }
  // With the error code a folder that does not exist yet gives an empty list instead of an
  // exception.
  std::vector<std::string> Temporaries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(machine_.folder(), ec))
      if (e.path().filename().string().starts_with(".movra-j2534-"))
        names.push_back(e.path().filename().string());
    return names;
  }
  // Uses lstat, so a link at the target gives the link's own inode; 0 means that nothing is there.
  ino_t Inode() const {
    struct stat st {};
    return ::lstat(Target().c_str(), &st) == 0 ? st.st_ino : 0;
  }

  fixture::TempMachine machine_;
  const std::vector<uint8_t> image_ = fixture::BuildElf(Exec32());
};

TEST_F(StagingTest, RefusedImagesTouchNothing) {
  fixture::ElfShape exec64 = Exec32();
  exec64.is_64 = true;
  exec64.machine = kElfMachineX8664;
  struct Case {
    std::string name;
    std::vector<uint8_t> image;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"empty", {}, std::string(kErrX86HostMissing)},
      {"not ELF", {'M', 'Z', 0, 0}, "内置 x86 J2534 Host 无效: "},
      {"64-bit executable", fixture::BuildElf(exec64), std::string(kErrX86HostWrongType)},
      {"i386 library", fixture::BuildElf(fixture::Lib32()), std::string(kErrX86HostWrongType)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto staged = PrepareX86Host(machine_.env(), c.image);
    ASSERT_FALSE(staged);
    // A prefix is compared because the "not ELF" case has the parser's own message appended.
    EXPECT_TRUE(staged.error().Text().starts_with(c.want_prefix)) << staged.error().Text();
    // Looks one level above the install folder: the image is judged before any folder is made, so
    // not even the parent may appear.
    EXPECT_FALSE(fs::exists(machine_.folder().parent_path()));
  }
  // Now the image is good but the right is missing. Nothing was staged earlier, so there is no
  // file to fall back on and the refusal comes through.
  machine_.set_admin(false);
  auto staged = PrepareX86Host(machine_.env(), image_);
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().Is(ErrAdminRequired()));
  EXPECT_FALSE(fs::exists(machine_.folder().parent_path()));
}

// The second round finds the first round's host on disk, so it also covers replacing one valid
// image with another before testing reuse.
TEST_F(StagingTest, StagesOnceAndReusesAnIdenticalFile) {
  for (const fixture::ElfShape& shape : {Exec32(), Pie32()}) {
    const std::vector<uint8_t> image = fixture::BuildElf(shape);
    auto staged = PrepareX86Host(machine_.env(), image);
    ASSERT_TRUE(staged) << staged.error().Text();
    EXPECT_EQ(*staged, Target());
    EXPECT_TRUE(*platform::FileEquals(Target(), image));
    struct stat st {};
    ASSERT_EQ(::lstat(Target().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    const ino_t first = Inode();
    auto again = PrepareX86Host(machine_.env(), image);
    ASSERT_TRUE(again);
    EXPECT_EQ(Inode(), first);  // nothing written
    EXPECT_TRUE(Temporaries().empty());
  }
}

TEST_F(StagingTest, ReplacesADifferentFileOrMode) {
  ASSERT_TRUE(PrepareX86Host(machine_.env(), image_));
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"other bytes", [&] { std::ofstream(Target(), std::ios::trunc) << "old host"; }},
      {"lost its execute bits", [&] { fs::permissions(Target(), fs::perms(0644)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // Taken after the change: truncating and changing the mode both keep the inode, so a different
    // number later can only come from the staging.
    const ino_t before = Inode();
    auto staged = PrepareX86Host(machine_.env(), image_);
    ASSERT_TRUE(staged) << staged.error().Text();
    // The new file exists beside the old one until the rename, so the two cannot share an inode
    // number.
    EXPECT_NE(Inode(), before);
    EXPECT_TRUE(*platform::FileEquals(Target(), image_));
    struct stat st {};
    ASSERT_EQ(::lstat(Target().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(Temporaries().empty());
  }
}

// A host with the image's bytes that another user put there is not ours: staged anew where
// the process may change machine state, refused where it may not. One the administrator staged
// serves a process without that right unchanged.
TEST_F(StagingTest, OnlyAHostOfRootOrThisUserIsReused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: gives a file to another user";
  ASSERT_TRUE(PrepareX86Host(machine_.env(), image_));
  // From here the call runs into RequireAdmin's refusal, and only the reuse check can still
  // produce a path.
  machine_.set_admin(false);
  auto reused = PrepareX86Host(machine_.env(), image_);
  ASSERT_TRUE(reused) << reused.error().Text();
  EXPECT_EQ(*reused, Target());

  // Bytes and mode stay as they were; the owner alone is now neither root nor this user, which is
  // root here.
  ASSERT_EQ(::chown(Target().c_str(), 65534, 65534), 0);
  const ino_t planted = Inode();
  auto refused = PrepareX86Host(machine_.env(), image_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrAdminRequired()));
  // The refusal must leave the other user's file where it is, not remove or replace it.
  EXPECT_EQ(Inode(), planted);

  machine_.set_admin(true);
  auto staged = PrepareX86Host(machine_.env(), image_);
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_NE(Inode(), planted);
  struct stat st {};
  ASSERT_EQ(::lstat(Target().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(StagingTest, NonFilesAtTheTargetAreRefused) {
  const fs::path outside = machine_.root() / "outside";
  std::ofstream(outside) << "keep";
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"link", [&] { fs::create_symlink(outside, Target()); }},
      {"folder", [&] { fs::create_directory(Target()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing has been staged in this test, so the folder has to be made before a link or folder
    // can be put in it.
    fs::create_directories(machine_.folder());
    c.make();
    auto staged = PrepareX86Host(machine_.env(), image_);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().Text(),
              "x86 J2534 Host 安装路径不是普通文件 (" + Target().string() + ")");
    EXPECT_TRUE(Temporaries().empty());
    // Removes the link itself or the empty folder, which frees the name for the next case.
    fs::remove(Target());
  }
  // Had the staging written through the link, this file would now hold the image.
  std::ifstream in(outside);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

// Four threads make five calls each, 20 in all, while two different images compete for one target.
TEST_F(StagingTest, ConcurrentStagingsSeeWholeFiles) {
  const std::vector<uint8_t> other = fixture::BuildElf(Pie32());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Alternates by thread and round: thread 0 starts with `other`, thread 1 with `image_`. A
        // staging can therefore find the other image in place and have to replace it.
        auto staged = PrepareX86Host(machine_.env(), (t + i) % 2 ? image_ : other);
        if (!staged) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Which image wins depends on timing; a mixture of both or a cut-off file would match neither.
  const bool whole =
      *platform::FileEquals(Target(), image_) || *platform::FileEquals(Target(), other);
  EXPECT_TRUE(whole);
  EXPECT_TRUE(Temporaries().empty());
}

// ---- The host's job ---------------------------------------------------------------------------

TEST(TrackHostTest, RefusedIDsOpenNothing) {
  // 4294967296 is 2^32, one more than 32 bits can hold; cut to 32 bits it would become 0.
  for (int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{4294967296}}) {
    auto job = TrackHost(pid);
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().Text(), "无效的 J2534 Host 进程 ID (" + std::to_string(pid) + ")");
  }
  // One less, 2^32 - 1, gets past the ID check and fails at the next step, hence the different
  // message.
  auto gone = TrackHost(4294967295);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Text().starts_with("打开 J2534 Host 进程: ")) << gone.error().Text();
  // This process shares its group with whoever started it: never a job of its own.
  auto self = TrackHost(::getpid());
  ASSERT_FALSE(self);
  EXPECT_TRUE(self.error().Text().starts_with("关联 J2534 Host 进程: ")) << self.error().Text();
}

// The shell starts `sleep` in the background, prints its process ID and waits, so the group has
// two members. The closer is called twice to show that a second call does no harm.
TEST(TrackHostTest, CloserKillsTheGroupOnce) {
  auto p = platform::Process::Spawn({.executable = "/bin/sh",
                                     .args = {"-c", "sleep 1000 & echo $!; wait"},
                                     .stdin_mode = platform::Stdio::kNull});
  ASSERT_TRUE(p) << p.error().Text();
  // Read byte by byte up to the newline: `sleep` inherits this pipe, so reading to its end would
  // block until `sleep` exits.
  platform::UniqueFd out = (*p)->TakeStdout();
  std::string line;
  char ch = 0;
  while (::read(out.Get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  const pid_t grandchild = std::stoi(line);

  auto job = TrackHost((*p)->Pid());
  ASSERT_TRUE(job) << job.error().Text();
  (*job)();
  (*job)();
  auto status = (*p)->Wait(core::Context::Background());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  // `sleep` is the shell's child, not this process's, so Wait does not cover it. It is polled for
  // up to 200 * 10 ms = 2 seconds.
  for (int i = 0; i < 200 && !platform::ProcessEnded(grandchild); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(platform::ProcessEnded(grandchild));
  (*p)->Close();
}

}  // namespace
}  // namespace movra::winbackend
