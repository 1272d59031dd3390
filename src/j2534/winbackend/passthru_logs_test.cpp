/*
 * Runs provisioning, the readiness check and the append functions on files in a temporary folder,
 * then reads mode, attribute and content directly rather than through the code under test. The
 * fixture first asks whether the file system offers the append-only attribute, and expectations
 * about it follow that answer. Some tests end early when the process is not root.
 */
#include "j2534/winbackend/passthru_logs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "j2534/winbackend/install_fixture.h"
#include "j2534/winbackend/log_append.h"

namespace movra::winbackend {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const fs::path& path, const std::string& text, mode_t mode) {
  // The temporary stream is flushed and closed at the end of this statement; the chmod then sets
  // the exact mode, whatever the umask.
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// False also when the file cannot be opened or its file system has no such flags, so the result
// can be compared with offered_.
bool AppendOnly(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  int flags = 0;
  const bool set = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL);
  if (fd >= 0) ::close(fd);
  return set;
}

// Uses lstat, so a link would report its own mode, and masks off the file type bits.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class PassThruLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    offered_ = fixture::AppendOnlyOffered(dir_);
  }
  fs::path errors() const { return dir_ / kErrorsLogName; }
  fs::path calls() const { return dir_ / kCallsLogName; }

  // Must stay declared before dir_, whose initializer calls it.
  fixture::TempMachine machine_;
  fs::path dir_ = machine_.folder();
  DiagnosticLogPolicy policy_{};
  bool offered_ = false;
};

TEST_F(PassThruLogsTest, ProvisionCreatesBothFilesAppendOnly) {
  EXPECT_FALSE(DiagnosticLogsReady(dir_, policy_));
  ASSERT_TRUE(ProvisionDiagnosticLogs(dir_, policy_));
  for (const fs::path& log : {errors(), calls()}) {
    EXPECT_EQ(ModeOf(log), kLogMode) << log;
    EXPECT_EQ(AppendOnly(log), offered_) << log;
  }
  EXPECT_TRUE(DiagnosticLogsReady(dir_, policy_));
  // Provisioning again changes nothing.
  ASSERT_TRUE(ProvisionDiagnosticLogs(dir_, policy_));
  EXPECT_TRUE(DiagnosticLogsReady(dir_, policy_));
}

// Logs an earlier installation left writable by a group are taken back to root's alone.
TEST_F(PassThruLogsTest, GroupWritableLogsAreRepaired) {
  WriteText(errors(), "old errors\n", 0664);
  WriteText(calls(), "old calls\n", 0664);
  // Mode 0664 alone makes the files unready, so this holds with or without the attribute.
  EXPECT_FALSE(DiagnosticLogsReady(dir_, policy_));
  ASSERT_TRUE(ProvisionDiagnosticLogs(dir_, policy_));
  EXPECT_EQ(ModeOf(errors()), kLogMode);
  EXPECT_EQ(ModeOf(calls()), kLogMode);
  EXPECT_EQ(ReadAll(calls()), "old calls\n");
  EXPECT_TRUE(DiagnosticLogsReady(dir_, policy_));
}

TEST_F(PassThruLogsTest, ExistingFilesAreRepermissionedAndKeepTheirContent) {
  WriteText(errors(), "old errors\n", 0600);    // wrong mode
  WriteText(calls(), "old calls\n", kLogMode);  // right mode, no append-only attribute
  EXPECT_EQ(DiagnosticLogsReady(dir_, policy_), false);
  ASSERT_TRUE(ProvisionDiagnosticLogs(dir_, policy_));
  EXPECT_EQ(ReadAll(errors()), "old errors\n");
  EXPECT_EQ(ReadAll(calls()), "old calls\n");
  EXPECT_TRUE(DiagnosticLogsReady(dir_, policy_));

  // An append-only file with a wrong owner is fixed too (the attribute is lifted and set again).
  if (offered_) {
    // The files are append-only by now, so this takes the path in which ApplyLogSecurity clears
    // the flag before fchown and sets it again afterwards.
    DiagnosticLogPolicy other{65534};
    EXPECT_FALSE(DiagnosticLogsReady(dir_, other));
    ASSERT_TRUE(ProvisionDiagnosticLogs(dir_, other));
    EXPECT_TRUE(DiagnosticLogsReady(dir_, other));
    EXPECT_TRUE(AppendOnly(calls()));
  }
}

TEST_F(PassThruLogsTest, PlantedFilesAreRefusedUntouched) {
  const fs::path victim = machine_.root() / "victim";
  WriteText(victim, "secret", 0600);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
  };
  // Both symlinks are refused at the open with ELOOP. The dangling one therefore never counts as a
  // missing file, and creation is not tried.
  const Case cases[] = {
      {"symlink", [&](const fs::path& p) { fs::create_symlink(victim, p); }},
      {"dangling symlink", [&](const fs::path& p) { fs::create_symlink(dir_ / "nowhere", p); }},
      {"hard link", [&](const fs::path& p) { fs::create_hard_link(victim, p); }},
      {"folder", [&](const fs::path& p) { fs::create_directory(p); }},
      {"fifo", [&](const fs::path& p) { ::mkfifo(p.c_str(), 0666); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Planted at the errors log because that one is provisioned first; the calls log must then
    // never appear.
    c.plant(errors());
    auto st = ProvisionDiagnosticLogs(dir_, policy_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "准备 J2534 日志 \"Movra-J2534-errors.log\": "
              "J2534 日志需要普通的单链接文件 (" +
                  errors().string() + ")");
    EXPECT_FALSE(fs::exists(calls())) << "stops at the first file";
    EXPECT_FALSE(DiagnosticLogsReady(dir_, policy_));
    // The hard link shares the victim's inode, so a chmod or flag change made through it would
    // show here.
    EXPECT_EQ(ReadAll(victim), "secret");
    EXPECT_EQ(ModeOf(victim), 0600);
    EXPECT_FALSE(AppendOnly(victim));
    // Removes a planted link itself, not its target, which leaves the name free for the next case.
    fs::remove_all(errors());
  }
}

TEST_F(PassThruLogsTest, ReadinessCreatesNothing) {
  ASSERT_TRUE(ProvisionDiagnosticLogs(dir_, policy_));
  // While the append-only attribute is set, a plain unlink would be refused.
  fixture::RemoveTree(calls());
  EXPECT_FALSE(DiagnosticLogsReady(dir_, policy_));
  EXPECT_FALSE(fs::exists(calls()));
}

// Each call opens the folder itself and so holds its own flock, which makes threads of one process
// wait for each other just as processes do.
TEST_F(PassThruLogsTest, ConcurrentProvisioningAllSucceed) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (auto st = ProvisionDiagnosticLogs(dir_, policy_); !st) {
        ++failures;
        ADD_FAILURE() << st.error().Text();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(DiagnosticLogsReady(dir_, policy_));
}

// Run as another user, the way diagnostic software loads the library.
int RunAsNobody(const std::string& shell) {
  // The command is placed between single quotes, so it must contain none itself.
  const std::string cmd =
      "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + shell + "' 2>/dev/null";
  // This is the raw status from system(), so callers compare it with zero and nothing else.
  return std::system(cmd.c_str());
}

TEST_F(PassThruLogsTest, OtherUsersMayReadButNotChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv missing";
  ::chmod(machine_.folder().parent_path().c_str(), 0755);
  ::chmod(dir_.c_str(), 0755);
  // Starts at 0600, so the read below can succeed only if provisioning widened the mode.
  WriteText(calls(), "first\n", 0600);
  ASSERT_TRUE(ProvisionDiagnosticLogs(dir_, policy_));
  const std::string path = calls().string();
  // Also shows that the user switch works; otherwise the refusals below could pass merely because
  // setpriv failed.
  EXPECT_EQ(RunAsNobody("cat " + path + " >/dev/null"), 0) << "users may read";
  EXPECT_NE(RunAsNobody("printf \"forged\\n\" >> " + path), 0) << "appending refused";
  EXPECT_NE(RunAsNobody(": > " + path), 0) << "truncation refused";
  EXPECT_NE(RunAsNobody("rm -f " + path), 0) << "deletion refused";
  EXPECT_EQ(AppendDiagnosticLog(path.c_str(), "second\n"), LogAppend::kWritten);
  // Confirms that the refused commands left no trace between the two records.
  EXPECT_EQ(ReadAll(calls()), "first\nsecond\n");
  // The checks so far rest on owner and mode alone; the last one needs the attribute.
  if (!offered_) GTEST_SKIP() << "no append-only attribute on this file system";
  // Even the owner cannot truncate an append-only file.
  EXPECT_NE(::truncate(path.c_str(), 0), 0);
}

// A user's own log: created 0600 when missing; one of another user is not written.
TEST_F(PassThruLogsTest, OwnLogsAreCreatedForTheirUserOnly) {
  const fs::path own = dir_ / "own.log";
  EXPECT_EQ(AppendOwnDiagnosticLog(own.c_str(), "one\n"), LogAppend::kWritten);
  // The first call created the file; this one takes the existing file and must append.
  EXPECT_EQ(AppendOwnDiagnosticLog(own.c_str(), "two\n"), LogAppend::kWritten);
  EXPECT_EQ(ReadAll(own), "one\ntwo\n");
  EXPECT_EQ(ModeOf(own), 0600u);
  const fs::path link = dir_ / "own-link.log";
  fs::create_symlink(own, link);
  // Refused although the link's target would itself be accepted.
  EXPECT_EQ(AppendOwnDiagnosticLog(link.c_str(), "x\n"), LogAppend::kFailed);
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  // Root could write this file, but its owner 65534 differs from the effective user 0, so the
  // fstat check refuses it.
  EXPECT_EQ(AppendOwnDiagnosticLog(own.c_str(), "three\n"), LogAppend::kFailed);
  EXPECT_EQ(ReadAll(own), "one\ntwo\n");
}

TEST_F(PassThruLogsTest, AppendStopsAtTheLimit) {
  ASSERT_TRUE(ProvisionDiagnosticLogs(dir_, policy_));
  const std::string path = calls().string();
  struct Case {
    std::string record;
    uint64_t limit;
    LogAppend want;
  };
  // The file grows 0 -> 4 -> 8; a record that would take it past the limit is dropped.
  const Case cases[] = {
      {"abc\n", 8, LogAppend::kWritten},
      {"def\n", 8, LogAppend::kWritten},  // exactly at the limit
      {"g\n", 8, LogAppend::kFull},
      {"", 8, LogAppend::kWritten},
      {std::string(100, 'x'), 50, LogAppend::kFull},
  };
  // The cases share one file, so their order matters. At size 8, "g\n" fails because 8 exceeds 8 -
  // 2 = 6, while the empty record passes because 8 does not exceed 8 - 0. The 100-byte record is
  // already longer than its limit of 50 and is dropped before any subtraction.
  for (const Case& c : cases)
    EXPECT_EQ(AppendDiagnosticLog(path.c_str(), c.record, c.limit), c.want);
  EXPECT_EQ(ReadAll(calls()), "abc\ndef\n");
  EXPECT_EQ(kMaxDiagnosticLogBytes, uint64_t{64} * 1024 * 1024);

  const fs::path link = dir_ / "link.log";
  fs::create_symlink(calls(), link);
  EXPECT_EQ(AppendDiagnosticLog(link.c_str(), "x\n"), LogAppend::kFailed);
  EXPECT_EQ(AppendDiagnosticLog((dir_ / "missing.log").c_str(), "x\n"), LogAppend::kFailed);
  // Unlike the own-log variant, this function opens without O_CREAT, so the failed call must leave
  // no file behind.
  EXPECT_FALSE(fs::exists(dir_ / "missing.log"));
}

}  // namespace
}  // namespace movra::winbackend
