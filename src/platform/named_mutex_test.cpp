/*
 * Exercises the named mutex on real lock files, with a new temporary folder as the run root of
 * each test. Exclusion is tried between two values in one process, between threads, and against a
 * child process that is then killed. The remaining tests cover refused names, the lock file's mode
 * and type, and a missing run folder.
 */
#include "platform/named_mutex.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace movra::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class NamedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/movra-named-mutex-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  NamedMutexOptions Options() const { return {.run_root = root_}; }

  fs::path root_;
};

TEST_F(NamedMutexTest, OneHolderAtATimeEvenInOneProcess) {
  auto first = NamedMutex::TryLock("Movra.RemoteJ2534.Device.04.04", Options());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Path(), root_ / "Movra.RemoteJ2534.Device.04.04.lock");
  auto second = NamedMutex::TryLock("Movra.RemoteJ2534.Device.04.04", Options());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrMutexBusy()));
  // The Windows form's global prefix names the same lock.
  EXPECT_FALSE(NamedMutex::TryLock("Global\\Movra.RemoteJ2534.Device.04.04", Options()));
  // The returned value is a temporary, so this lock is released again at the end of the statement.
  EXPECT_TRUE(NamedMutex::TryLock("Movra.RemoteJ2534.Registration.04.04", Options()))
      << "another name is another lock";
  first->Unlock();
  first->Unlock();
  EXPECT_FALSE(first->Held());
  // The lock file still exists here; what counts is the lock on it, not its presence.
  EXPECT_TRUE(NamedMutex::TryLock("Movra.RemoteJ2534.Device.04.04", Options()));
}

TEST_F(NamedMutexTest, RefusesNamesThatAreNotPlainFileNames) {
  // "Global\" is empty once its prefix is gone. The explicit length 3 keeps the NUL inside the
  // view, which would otherwise end after "a".
  const std::string_view names[] = {"",    ".hidden",  "..",
                                    "a/b", "a\\b",     "Local\\x",
                                    "a b", "Global\\", std::string_view("a\0b", 3)};
  for (std::string_view name : names) {
    auto held = NamedMutex::TryLock(name, Options());
    ASSERT_FALSE(held) << name;
    EXPECT_TRUE(held.error().Is(ErrInvalidMutexName())) << name;
  }
  // Both sides of the length limit: 201 bytes are refused, 200 are accepted.
  EXPECT_FALSE(NamedMutex::TryLock(std::string(201, 'a'), Options()));
  EXPECT_TRUE(NamedMutex::TryLock(std::string(200, 'a'), Options()));
}

TEST_F(NamedMutexTest, LockFileIsGroupAccessibleAndNeverALink) {
  // This umask would cut 0660 down to 0600, so the mode check below depends on the fchmod after
  // creation. The old mask is restored before any assertion can leave the test.
  const mode_t old_mask = ::umask(077);
  auto held = NamedMutex::TryLock("m", Options());
  ::umask(old_mask);
  ASSERT_TRUE(held);
  struct stat st {};
  ASSERT_EQ(::stat(held->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  // The target does not exist, so an open that followed the link while creating would leave a file
  // there.
  const fs::path target = root_ / "target";
  fs::create_symlink(target, root_ / "planted.lock");
  auto planted = NamedMutex::TryLock("planted", Options());
  ASSERT_FALSE(planted);
  EXPECT_FALSE(fs::exists(target)) << "the link's target must not be created";
  fs::create_directory(root_ / "folder.lock");
  EXPECT_FALSE(NamedMutex::TryLock("folder", Options()));
}

TEST_F(NamedMutexTest, LockWaitsForTheHolderOrItsContext) {
  auto held = NamedMutex::TryLock("m", Options());
  ASSERT_TRUE(held);
  // The holder never lets go during these 40 ms, so Lock can only end through its context.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 40ms);
  auto timed_out = NamedMutex::Lock(ctx, "m", Options());
  cancel();
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(core::ErrDeadlineExceeded()));

  // The main thread leaves `held` alone until the join, which keeps the value with one thread at a
  // time.
  std::thread releaser([&] {
    std::this_thread::sleep_for(30ms);
    held->Unlock();
  });
  // The 5 s are only an upper bound; the lock comes free after about 30 ms.
  auto [ctx2, cancel2] = core::WithTimeout(core::Context::Background(), 5s);
  auto taken = NamedMutex::Lock(ctx2, "m", Options());
  cancel2();
  releaser.join();
  EXPECT_TRUE(taken);
}

TEST_F(NamedMutexTest, ExcludesAnotherProcessUntilItEnds) {
  auto other = Process::Spawn(
      SpawnOptions{.executable = MOVRA_PROCESS_HELPER, .args = {"lock", root_.string(), "shared"}});
  ASSERT_TRUE(other);
  UniqueFd out = (*other)->TakeStdout();
  char word[16] = {};
  // This read blocks until the child reports its lock, so the attempt below cannot come too early.
  // Reading one byte less than the array holds keeps a terminating zero.
  ASSERT_GT(::read(out.Get(), word, sizeof word - 1), 0);
  ASSERT_EQ(std::string(word), "locked\n");
  auto busy = NamedMutex::TryLock("shared", Options());
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(ErrMutexBusy()));

  // The other process ends (killed, no clean-up of its own): the kernel drops its lock.
  (*other)->Close();
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
  EXPECT_TRUE(NamedMutex::Lock(ctx, "shared", Options()));
  cancel();
}

TEST_F(NamedMutexTest, MissingRunFolderIsAnError) {
  // Opening creates the lock file but not its folder. The error must not count as busy, or Lock
  // would keep retrying until its context ended.
  auto held = NamedMutex::TryLock("m", NamedMutexOptions{.run_root = root_ / "missing"});
  ASSERT_FALSE(held);
  EXPECT_FALSE(held.error().Is(ErrMutexBusy()));
}

}  // namespace
}  // namespace movra::platform
