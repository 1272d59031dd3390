// The install across processes: the ready handshake of StartInstall against scripted helpers,
// and whole updates of a stand-in program in a temporary root, downloaded from a loopback HTTPS
// server, installed by the helper and restarted, or put back when a step fails.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakedir/server.h"
#include "gtest/gtest.h"
#include "platform/process.h"
#include "platform/secure_file.h"
#include "updater/test_images.h"
#include "updater/updater.h"

namespace movra::updater {
namespace {

using namespace testing;
using namespace std::chrono_literals;

fs::path TestRoot(const char* kind) {
  const fs::path root = fs::temp_directory_path() /
                        (std::string("movra-") + kind + "-" + std::to_string(::getpid()) + "-" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(root);
  fs::create_directories(root);
  return root;
}

void WriteScript(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
}

// Whether any process runs the program file at exe.
bool ProcessesRunning(const fs::path& exe) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(entry.path() / "exe", link_ec) == exe) return true;
  }
  return false;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// StartInstall against helpers that are shell scripts at the staging path: what the ready
// byte, its absence and the end of the helper give, on both roads and with their own waits.
TEST(StartInstallTest, ReadyHandshakeOnBothRoads) {
  const fs::path root = TestRoot("ready");
  Env env;
  env.download_root = root / "data";
  fs::create_directories(env.download_root);
  env.executable = root / "movra";
  env.arguments = std::vector<std::string>{"--flag", "two words"};
  env.timings.ready = 300ms;
  env.timings.pkexec_ready = 2000ms;
  // pkexec stays in front of the program it runs, as the real one does.
  WriteScript(root / "pkexec", "exec 2>/dev/null\n\"$@\"\nexit $?");
  WriteScript(root / "pkexec-dismissed", "exit 126");
  WriteScript(root / "pkexec-refused", "exit 127");
  const fs::path pids = root / "pids";

  struct Case {
    const char* name;
    std::string helper;  // the script's body; "$$" is its pid
    bool root_road;
    std::string pkexec;
    std::string want;  // "" for success, else the error text's start
  };
  const std::string record = "echo $$ >> " + pids.string() + "; ";
  const std::vector<Case> cases = {
      {"ready at once", record + "printf '\\001'; sleep 5", false, "pkexec", ""},
      {"wrong byte", record + "printf '\\002'; sleep 5", false, "pkexec",
       "Movra 更新程序返回无效的就绪信号"},
      {"ends without the byte", record + "exit 0", false, "pkexec", "EOF"},
      {"plain road keeps its short wait", record + "sleep 1; printf '\\001'; sleep 5", false,
       "pkexec", "等待 Movra 更新程序就绪超时"},
      {"pkexec road waits for the password", record + "sleep 1; printf '\\001'; sleep 5", true,
       "pkexec", ""},
      {"pkexec road still ends", record + "sleep 10", true, "pkexec",
       "等待 Movra 更新程序就绪超时"},
      {"pkexec dismissed", record + "printf '\\001'", true, "pkexec-dismissed",
       "the update helper was not authorised (pkexec exit status 126)"},
      {"pkexec refused", record + "printf '\\001'", true, "pkexec-refused",
       "the update helper was not authorised (pkexec exit status 127)"},
      {"the helper gives up with its reason", record + "printf '\\000no update today'; exit 1",
       false, "pkexec", "no update today"},
      {"so does the installed one", record + "printf '\\000no update today'; exit 1", true,
       "pkexec", "no update today"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pids);
    auto d = NewDownload(env);
    ASSERT_TRUE(d);
    d->file.Reset();
    // The plain road starts the download; through pkexec the installed program is the helper.
    WriteScript(c.root_road ? env.executable : d->path, c.helper);
    Env e = env;
    e.installed_program = env.executable;
    e.needs_root = [&](const fs::path&) { return c.root_road; };
    e.pkexec = root / c.pkexec;
    const auto start = std::chrono::steady_clock::now();
    auto st = StartInstall(d->path, e);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Text().starts_with(c.want)) << st.error().Text();
    }
    EXPECT_LT(took, 2900ms);
    // A helper that failed was killed and reaped; one that succeeded runs on.
    std::ifstream in(pids);
    pid_t pid = 0;
    if (in >> pid) {
      if (c.want.empty()) {
        EXPECT_FALSE(platform::ProcessEnded(pid));
        ::kill(pid, SIGKILL);
      } else {
        // The group's kill reaches a helper behind the fake pkexec as a grandchild, which init
        // reaps in its own time: give it a moment to end.
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (!platform::ProcessEnded(pid) && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(platform::ProcessEnded(pid));
      }
    }
    RemoveDownload(d->path, env);
  }
  fs::remove_all(root);
}

// RunHelper in this process, with its report to the starter (on standard output) dropped.
std::optional<core::Status> QuietRunHelper(std::span<const std::string> args, const Env& env) {
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  platform::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ::dup2(null.Get(), STDOUT_FILENO);
  auto st = RunHelper(args, env);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return st;
}

// The helper's own refusals, before anything is changed.
TEST(RunHelperTest, RefusesWhatIsNotItsStart) {
  const fs::path root = TestRoot("refuse");
  Env env;
  env.download_root = root / "data";
  fs::create_directories(env.download_root);
  EXPECT_FALSE(RunHelper(std::vector<std::string>{}, env));
  EXPECT_FALSE(RunHelper(std::vector<std::string>{"--movra-install-update-v2", "1"}, env));
  const std::string staged =
      (env.download_root / ".movra-download-ABCDEFGHIJKLMNOPQRSTUVWXYZ" / "download.exe").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string executable;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"only the word", {"--movra-install-update-v1"}, staged, "Movra 更新程序启动参数无效"},
      {"not from a staging file",
       {"--movra-install-update-v1", "1"},
       "/usr/bin/movra",
       "Movra 更新程序的暂存路径无效"},
      {"no number",
       {"--movra-install-update-v1", "x1"},
       staged,
       "Movra 更新程序未收到有效的进程句柄"},
      {"zero", {"--movra-install-update-v1", "0"}, staged, "Movra 更新程序未收到有效的进程句柄"},
      {"too large",
       {"--movra-install-update-v1", "18446744073709551616"},
       staged,
       "Movra 更新程序未收到有效的进程句柄"},
      {"no such process",
       {"--movra-install-update-v1", "2147483646"},
       staged,
       "Movra 更新程序未收到有效的进程句柄"},
  };
  for (const auto& c : cases) {
    Env e = env;
    e.executable = c.executable;
    auto st = QuietRunHelper(c.args, e);
    ASSERT_TRUE(st) << c.name;
    ASSERT_FALSE(*st) << c.name;
    EXPECT_EQ(st->error().Text(), c.want) << c.name;
  }
  EXPECT_TRUE(fs::is_empty(env.download_root));
  fs::remove_all(root);
}

// A whole update of the stand-in program: old and new releases signed with one test key.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = TestRoot("update");
    fs::create_directories(root_ / "app");
    fs::create_directories(root_ / "data");
    signer_ = MakeSigner(root_, "release");
    auto program = ReadWholeFile(MOVRA_UPDATE_PROGRAM);
    ASSERT_TRUE(program);
    SetSignerKey(*program, signer_.spki);
    SetVersion(*program, 2, 0, 0);
    old_ = Signed(*program, signer_);
    SetVersion(*program, 2, 1, 0);
    new_ = Signed(*program, signer_);
    target_ = root_ / "app" / "movra";
    WriteFile(target_, old_, 0751);

    auto server = fakedir::TestServer::Start();
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    server_->Route("GET", "/movra-2.1.0", [this](const fakedir::RecordedRequest&) {
      fakedir::Reply r;
      r.body.assign(new_.begin(), new_.end());
      r.content_type = "application/octet-stream";
      return r;
    });
    ASSERT_TRUE(core::WriteFileAtomic(root_ / "ca.pem", server_->CACertPEM()));
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(root_);
  }

  struct Outcome {
    int old_exit = -1;
    std::string errors;  // what the old program and the helper wrote on standard error
  };
  // Starts the old program's update check and waits until it and the helper are done.
  Outcome RunUpdate(const std::string& fault, std::vector<std::string> env = {}) {
    platform::SpawnOptions o;
    o.executable = target_;
    o.args = {"--update-from", server_->URL() + "/movra-2.1.0", (root_ / "ca.pem").string(),
              "v2.1.0"};
    o.args.insert(o.args.end(), extra_args_.begin(), extra_args_.end());
    o.env = {"MOVRA_TEST_RECORD=" + (root_ / "record").string(),
             "MOVRA_TEST_DOWNLOAD_ROOT=" + (root_ / "data").string(), "MOVRA_TEST_FAULT=" + fault};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.stdin_mode = platform::Stdio::kNull;
    o.stdout_mode = platform::Stdio::kNull;
    o.stderr_mode = platform::Stdio::kPipe;
    auto proc = platform::Process::Spawn(o);
    EXPECT_TRUE(proc);
    if (!proc) return {};
    platform::UniqueFd err = (*proc)->TakeStderr();
    Outcome out;
    // The pipe ends once the old program, the helper and the restarted program are all gone.
    const auto end = std::chrono::steady_clock::now() + 60s;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{err.Get(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const ssize_t n = ::read(err.Get(), buf, sizeof buf);
      if (n <= 0) break;
      out.errors.append(buf, static_cast<size_t>(n));
    }
    auto status = (*proc)->Wait(core::Context::Background());
    out.old_exit = status ? status->code : -1;
    return out;
  }
  std::vector<std::string> RecordLines() {
    std::istringstream in(ReadText(root_ / "record"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::string Args() {
    std::string s = "\t--update-from\t" + server_->URL() + "/movra-2.1.0\t" +
                    (root_ / "ca.pem").string() + "\tv2.1.0";
    for (const auto& a : extra_args_) s += "\t" + a;
    return s;
  }
  // The program file holds want with mode, and nothing is left over: no install folder, no
  // backup beside it, no staging file.
  void ExpectSettled(const std::vector<uint8_t>& want, mode_t mode) {
    auto installed = ReadWholeFile(target_);
    ASSERT_TRUE(installed);
    EXPECT_TRUE(*installed == want);
    struct stat st {};
    ASSERT_EQ(::stat(target_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(AppFiles(), std::vector<std::string>{"movra"});
    EXPECT_TRUE(fs::is_empty(root_ / "data"));
  }
  std::vector<std::string> AppFiles() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "app"))
      names.push_back(e.path().filename());
    return names;
  }

  fs::path root_, target_;
  Signer signer_;
  std::vector<uint8_t> old_, new_;
  std::unique_ptr<fakedir::TestServer> server_;
  std::vector<std::string> extra_args_ = {"two words", "", "--über=1"};
};

TEST_F(UpdateTest, InstallsAndRestartsWithTheSameArguments) {
  const Outcome out = RunUpdate("");
  EXPECT_EQ(out.old_exit, 0) << out.errors;
  EXPECT_EQ(out.errors, "");
  ASSERT_TRUE(WaitFor([&] { return RecordLines().size() >= 2; }, 10s)) << out.errors;
  EXPECT_EQ(RecordLines(), (std::vector<std::string>{"v2.0.0" + Args(), "v2.1.0" + Args()}));
  ExpectSettled(new_, 0751);
  EXPECT_EQ(server_->Requests().size(), 1u);
}

// A step failing after the swap puts the old program back and starts it again, as the user,
// with the failure to show.
TEST_F(UpdateTest, AFailureAfterTheSwapRestoresAndRestartsTheOldProgram) {
  for (const std::string fault : {"exchanged", "verified"}) {
    SCOPED_TRACE(fault);
    fs::remove(root_ / "record");
    const Outcome out = RunUpdate(fault);
    const std::string failure =
        "Movra 更新失败，已恢复旧版，可重新打开 Movra: injected fault at " + fault;
    EXPECT_EQ(out.old_exit, 0) << out.errors;
    EXPECT_EQ(out.errors, failure + "\n");
    ASSERT_TRUE(WaitFor([&] { return RecordLines().size() >= 2; }, 10s)) << out.errors;
    EXPECT_EQ(RecordLines(), (std::vector<std::string>{
                                 "v2.0.0" + Args(), "v2.0.0" + Args() + "\tfailure=" + failure}));
    ExpectSettled(old_, 0751);
  }
}

// A file put at the program's path after the checks is not what starts: the new program runs
// from the descriptor that was hashed and verified.
TEST_F(UpdateTest, TheVerifiedBytesRunWhateverIsPutAtThePath) {
  const fs::path planted = root_ / "app" / "planted";
  WriteFile(planted, old_, 0755);  // a valid program too: it would record v2.0.0 and update again
  const Outcome out = RunUpdate("swap:" + planted.string() + ":" + target_.string());
  EXPECT_EQ(out.errors, "");
  ASSERT_TRUE(WaitFor([&] { return RecordLines().size() >= 2; }, 10s)) << out.errors;
  EXPECT_EQ(RecordLines(), (std::vector<std::string>{"v2.0.0" + Args(), "v2.1.0" + Args()}));
}

// An old program that does not end in time keeps its file; the staging file goes all the same.
TEST_F(UpdateTest, AnOldProgramThatStaysIsNotReplaced) {
  const Outcome out = RunUpdate("", {"MOVRA_TEST_OLD_EXIT_MS=300", "MOVRA_TEST_LINGER_MS=1500"});
  EXPECT_EQ(out.old_exit, 0);
  EXPECT_EQ(out.errors, "等待旧版 Movra 退出失败（状态 0）: timed out\n");
  EXPECT_EQ(RecordLines(), std::vector<std::string>{"v2.0.0" + Args()});
  ExpectSettled(old_, 0751);
}

// The new file takes the old one's owner, mode and file capabilities. Giving a file another
// owner and capabilities needs root (CI runs as root).
TEST_F(UpdateTest, KeepsOwnerModeAndCapabilities) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner and capabilities needs root";
  // CAP_NET_RAW permitted and effective, in the kernel's version-2 form.
  const std::vector<uint8_t> caps = {0x01, 0x00, 0x00, 0x02, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  ASSERT_EQ(::chown(target_.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(target_.c_str(), 0755), 0);
  ASSERT_EQ(::setxattr(target_.c_str(), "security.capability", caps.data(), caps.size(), 0), 0);
  const Outcome out = RunUpdate("");
  EXPECT_EQ(out.errors, "");
  ASSERT_TRUE(WaitFor([&] { return RecordLines().size() >= 2; }, 10s)) << out.errors;
  EXPECT_EQ(RecordLines().back(), "v2.1.0" + Args());
  struct stat st {};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  std::vector<uint8_t> got(64);
  const ssize_t n = ::getxattr(target_.c_str(), "security.capability", got.data(), got.size());
  ASSERT_GT(n, 0);
  got.resize(static_cast<size_t>(n));
  EXPECT_EQ(got, caps);
  ExpectSettled(new_, 0755);
}

// A helper running as root for another user's program restarts it as that user, with only the
// allow-listed part of its environment: on both roads, and after a failure that restored the old
// program, which then starts with the failure handed over.
TEST_F(UpdateTest, ARootHelperRestartsAsTheInvokingUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting programs as another user needs root";
  const fs::path records = root_ / "records";
  fs::create_directories(records);
  ASSERT_EQ(::chown(records.c_str(), 65534, 65534), 0);
  const fs::path record = records / "record";
  const std::string restored =
      "Movra 更新失败，已恢复旧版，可重新打开 Movra: injected fault at verified";
  struct Case {
    const char* name;
    bool root_road;  // the installed program through pkexec; else the download itself
    std::string fault;
    std::string restart;  // the restarted program's record line
  };
  const std::vector<Case> cases = {
      {"the download as the helper", false, "",
       "v2.1.0\t--linger\ttwo words\tuid=65534\ttest-vars=0\n"},
      {"the installed program as the helper", true, "",
       "v2.1.0\t--linger\ttwo words\tuid=65534\ttest-vars=0\n"},
      {"restored after a failure", true, "verified",
       "v2.0.0\t--linger\ttwo words\tfailure=" + restored + "\tuid=65534\ttest-vars=0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(target_, old_, 0755);
    fs::remove(record);

    // The old program, as nobody, with variables the allow-list drops.
    platform::SpawnOptions o;
    o.executable = "/usr/bin/setpriv";
    o.args = {"--reuid=65534",  "--regid=65534", "--clear-groups",
              target_.string(), "--linger",      "two words"};
    o.env = {"MOVRA_CONFIG_FILE=" + record.string(), "MOVRA_TEST_SECRET=1",
             "LD_LIBRARY_PATH=/nonexistent"};
    o.stdin_mode = o.stdout_mode = platform::Stdio::kNull;
    auto old = platform::Process::Spawn(o);
    ASSERT_TRUE(old);
    ASSERT_TRUE(WaitFor([&] { return !ReadText(record).empty(); }, 5s));

    Env env;
    env.download_root = root_ / "data";
    auto d = NewDownload(env);
    ASSERT_TRUE(d);
    ASSERT_EQ(::write(d->file.Get(), new_.data(), new_.size()), static_cast<ssize_t>(new_.size()));
    d->file.Reset();
    platform::SpawnOptions h;
    h.args = {"--movra-install-update-v1", std::to_string((*old)->Pid())};
    h.env = {"MOVRA_TEST_DOWNLOAD_ROOT=" + env.download_root.string(),
             "MOVRA_TEST_FAULT=" + c.fault};
    if (c.root_road) {
      // The download is nobody's, as nobody's program wrote it; pkexec names nobody.
      ASSERT_EQ(::chown(d->path.c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chown(d->path.parent_path().c_str(), 65534, 65534), 0);
      h.executable = target_;
      h.args.push_back(d->path.string());
      h.env.push_back("PKEXEC_UID=65534");
    } else {
      h.executable = d->path;
    }
    h.args.insert(h.args.end(), {"--linger", "two words"});
    h.stdin_mode = platform::Stdio::kNull;
    h.stderr_mode = platform::Stdio::kPipe;
    auto helper = platform::Process::Spawn(h);
    ASSERT_TRUE(helper);
    platform::UniqueFd err = (*helper)->TakeStderr();
    const std::string errors = ReadToEnd(err.Get());
    auto status = (*helper)->Wait(core::Context::Background());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, c.fault.empty() ? 0 : 1) << errors;
    EXPECT_EQ(errors, c.fault.empty() ? "" : restored + "\n");
    ASSERT_TRUE(WaitFor(
        [&] {
          const std::string t = ReadText(record);
          return std::count(t.begin(), t.end(), '\n') >= 2;
        },
        10s));
    EXPECT_EQ(ReadText(record),
              "v2.0.0\t--linger\ttwo words\tuid=65534\ttest-vars=1\n" + c.restart);
    ExpectSettled(c.fault.empty() ? new_ : old_, 0755);
    // The restarted program lingers too; the next case starts from a quiet program file.
    EXPECT_TRUE(WaitFor([&] { return !ProcessesRunning(target_); }, 10s));
  }
}

// A download that fails its check is never started: the old program reports it and stays.
TEST_F(UpdateTest, ARefusedDownloadIsRemovedAndNothingChanges) {
  auto program = ReadWholeFile(MOVRA_UPDATE_PROGRAM);
  ASSERT_TRUE(program);
  SetSignerKey(*program, signer_.spki);
  SetVersion(*program, 2, 1, 0);
  new_ = Signed(*program, MakeSigner(root_, "other"));
  const Outcome out = RunUpdate("");
  EXPECT_EQ(out.old_exit, 3);
  EXPECT_EQ(out.errors, "Movra 更新文件的签名公钥与当前版本不一致\n");
  ExpectSettled(old_, 0751);
}

// The root road: a program only root may replace is replaced by the installed program, which a
// stand-in pkexec runs as root; the staging file is only ever read. Running a helper as root
// needs root (CI runs as root).
class RootRoadTest : public UpdateTest {
 protected:
  // The stand-in pkexec: gives the helper the environment pkexec would (none of the caller's),
  // pauses, runs `meanwhile` (the staging file is "$4"), then runs the command as given.
  void WritePkexec(const std::string& meanwhile) {
    WriteScript(root_ / "pkexec",
                "export PKEXEC_UID=$(id -u)\n"
                "export MOVRA_TEST_RECORD=" +
                    (root_ / "record").string() + "\n" + "export MOVRA_TEST_DOWNLOAD_ROOT=" +
                    (root_ / "data").string() + "\n" + "sleep 0.2\n" + meanwhile + "\nexec \"$@\"");
  }
  Outcome RunRootUpdate() {
    return RunUpdate("", {"MOVRA_TEST_PKEXEC=" + (root_ / "pkexec").string()});
  }
};

TEST_F(RootRoadTest, InstallsAndRestartsThroughPkexec) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root road runs its helper as root";
  WritePkexec("");
  const Outcome out = RunRootUpdate();
  EXPECT_EQ(out.old_exit, 0) << out.errors;
  EXPECT_EQ(out.errors, "");
  ASSERT_TRUE(WaitFor([&] { return RecordLines().size() >= 2; }, 10s)) << out.errors;
  EXPECT_EQ(RecordLines(), (std::vector<std::string>{"v2.0.0" + Args(), "v2.1.0" + Args()}));
  ExpectSettled(new_, 0751);
}

// The staging file swapped between the old program's check and the helper's start is never
// run: the helper checks its own copy, refuses it, and the old program reports why.
TEST_F(RootRoadTest, AStagingFileSwappedBeforeTheHelperNeverRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root road runs its helper as root";
  const fs::path marker = root_ / "swapped-file-ran";
  const fs::path swapped = root_ / "swapped";
  WriteScript(swapped, "echo ran > " + marker.string());
  fs::permissions(swapped, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  WritePkexec("mv " + swapped.string() + " \"$4\"");
  const Outcome out = RunRootUpdate();
  const std::string why = "验证 Movra 更新文件的发布签名: 未找到 Authenticode 签名数据";
  EXPECT_EQ(out.old_exit, 3) << out.errors;
  // The helper's own line on standard error, then the old program's report of it.
  EXPECT_EQ(out.errors, why + "\n" + why + "\n");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(RecordLines(), std::vector<std::string>{"v2.0.0" + Args()});
  ExpectSettled(old_, 0751);
}

// What the root helper refuses to take as the staging file, before anything else is looked at.
TEST_F(RootRoadTest, RefusesAStagingFileItCannotTrust) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root road runs its helper as root";
  Env env;
  env.download_root = root_ / "data";
  env.executable = target_;
  WriteFile(root_ / "release", new_, 0755);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const core::Error* cause;  // nullptr: accepted, and the helper goes on to the old process
  };
  const std::vector<Case> cases = {
      {"a link", [&](const fs::path& p) { fs::create_symlink(root_ / "release", p); },
       &platform::ErrNotRegularFile()},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       &platform::ErrNotRegularFile()},
      {"another owner",
       [&](const fs::path& p) {
         WriteFile(p, new_, 0700);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       &platform::ErrWrongOwner()},
      {"writable by others",
       [&](const fs::path& p) {
         WriteFile(p, new_, 0700);
         ASSERT_EQ(::chmod(p.c_str(), 0702), 0);
       },
       &platform::ErrUnsafeMode()},
      {"the download as it was written", [&](const fs::path& p) { WriteFile(p, new_, 0700); },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = NewDownload(env);
    ASSERT_TRUE(d);
    d->file.Reset();
    fs::remove(d->path);
    c.make(d->path);
    auto st = QuietRunHelper(
        std::vector<std::string>{"--movra-install-update-v1", "2147483646", d->path.string()}, env);
    ASSERT_TRUE(st);
    ASSERT_FALSE(*st);
    if (c.cause != nullptr) {
      EXPECT_EQ(st->error().Text(), "Movra 更新程序的暂存路径无效");
      EXPECT_TRUE(st->error().Is(*c.cause)) << st->error().Cause()->Text();
    } else {
      EXPECT_EQ(st->error().Text(), "Movra 更新程序未收到有效的进程句柄");
    }
    // Nothing was taken or left: the staging file stays for its owner to remove.
    EXPECT_EQ(AppFiles(), std::vector<std::string>{"movra"});
    RemoveDownload(d->path, env);
    ::rmdir(d->path.parent_path().c_str());
  }
}

}  // namespace
}  // namespace movra::updater
