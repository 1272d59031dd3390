// The single instance across processes: hand-over, the lock race, a killed owner, a sender of
// another user, and the runtime folder's checks.
#include "startup/instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/process.h"
#include "platform/secure_file.h"

namespace movra::startup {
namespace {

namespace fs = std::filesystem;

// A helper process and the lines it prints.
class Helper {
 public:
  explicit Helper(std::vector<std::string> args) {
    platform::SpawnOptions o{.executable = MOVRA_INSTANCE_HELPER, .args = std::move(args)};
    o.stderr_mode = platform::Stdio::kInherit;
    auto p = platform::Process::Spawn(o);
    if (!p) {
      ADD_FAILURE() << p.error().Text();
      return;
    }
    process_ = std::move(*p);
    in_ = process_->TakeStdin();
    out_ = process_->TakeStdout();
  }
  // The next line, or "" after 10 s or at the end of the output.
  std::string Line() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_.Get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[256];
      ssize_t n = ::read(out_.Get(), buf, sizeof(buf));
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  // Nothing more within `wait`.
  bool Quiet(std::chrono::milliseconds wait) {
    if (!buffer_.empty()) return false;
    pollfd p{out_.Get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }
  // Ends its standard input and waits for a normal exit.
  int Finish() {
    in_.Reset();
    auto st = process_->Wait(core::Context::Background());
    return st ? st->code : -1;
  }
  void Kill() {
    (void)process_->Kill();
    process_->Close();
  }
  pid_t Pid() const { return process_->Pid(); }

 private:
  std::unique_ptr<platform::Process> process_;
  platform::UniqueFd in_, out_;
  std::string buffer_;
};

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/movra-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
  }
  void TearDown() override {
    owner_.reset();
    fs::remove_all(folder_);
  }
  std::string Folder() const { return folder_.string(); }

  // Takes the instance in this process; its listener collects the tokens it is activated with.
  void Own(std::chrono::milliseconds read_deadline = std::chrono::milliseconds(1000)) {
    auto got = DesktopInstance::Acquire({.folder = folder_, .read_deadline = read_deadline}, "");
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_TRUE(*got);
    owner_ = std::move(*got);
    ASSERT_TRUE(owner_->Listen([this](const std::string& t) {
      std::lock_guard lock(mu_);
      tokens_.push_back(t);
    }));
  }
  // A connection to the owner's socket that has sent nothing yet.
  platform::UniqueFd Connect() {
    platform::UniqueFd conn(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, owner_->SocketPath().c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::connect(conn.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    return conn;
  }
  // The tokens collected, once there are at least n (or 5 s have passed).
  std::vector<std::string> Tokens(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (tokens_.size() >= n || std::chrono::steady_clock::now() >= deadline) return tokens_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  fs::path folder_;
  std::unique_ptr<DesktopInstance> owner_;
  std::mutex mu_;
  std::vector<std::string> tokens_;  // mu_
};

TEST_F(InstanceTest, SecondStartActivatesTheOwner) {
  Helper owner({"own", Folder()});
  ASSERT_EQ(owner.Line(), "owner");

  Helper second({"signal", Folder(), "token-1"});
  EXPECT_EQ(second.Line(), "found");
  EXPECT_EQ(owner.Line(), "activated token-1");

  // A token the desktop would not hand on is dropped; the activation still counts.
  Helper odd({"signal", Folder(), "has blank"});
  EXPECT_EQ(odd.Line(), "found");
  EXPECT_EQ(owner.Line(), "activated ");

  // A start that passed the hand-over and then lost the lock activates the owner too.
  Helper racer({"own", Folder()});
  EXPECT_EQ(racer.Line(), "none");
  EXPECT_EQ(owner.Line(), "activated ");
  EXPECT_EQ(racer.Finish(), 0);

  // The owner's orderly end leaves no instance behind.
  EXPECT_EQ(owner.Finish(), 0);
  EXPECT_FALSE(fs::exists(folder_ / "desktop.sock"));
  Helper after({"signal", Folder(), "x"});
  EXPECT_EQ(after.Line(), "absent");
}

TEST_F(InstanceTest, KilledOwnerLeavesNoStaleLock) {
  Helper owner({"own", Folder()});
  ASSERT_EQ(owner.Line(), "owner");
  owner.Kill();
  // The dead owner's socket is still there, but nobody listens on it.
  EXPECT_TRUE(fs::exists(folder_ / "desktop.sock"));
  auto found = SignalDesktopInstance({.folder = folder_}, "t");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_FALSE(*found);

  Helper next({"own", Folder()});
  ASSERT_EQ(next.Line(), "owner");
  Helper second({"signal", Folder(), "t2"});
  EXPECT_EQ(second.Line(), "found");
  EXPECT_EQ(next.Line(), "activated t2");
  EXPECT_EQ(next.Finish(), 0);
}

TEST_F(InstanceTest, SenderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching a child to another user needs root";
  Helper owner({"own", Folder()});
  ASSERT_EQ(owner.Line(), "owner");
  // Open the way to the socket as a mistaken set-up would, so that only the owner's check of the
  // sender's credentials stands between the other user and the desktop.
  fs::permissions(folder_, fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(folder_ / "desktop.sock", fs::perms::all);

  Helper stranger({"raw-as", "65534", (folder_ / "desktop.sock").string(), "stranger"});
  // The owner may refuse and close before the stranger's record goes (EPIPE, or ECONNRESET);
  // either way nothing of it may reach the desktop.
  const std::string sent = stranger.Line();
  EXPECT_TRUE(sent == "sent" || sent == "failed 32" || sent == "failed 104") << sent;
  EXPECT_TRUE(owner.Quiet(std::chrono::milliseconds(300)));

  // The same user's activation right after it is served: the refusal ended only that sender.
  Helper same({"raw-as", "0", (folder_ / "desktop.sock").string(), "mine"});
  EXPECT_EQ(same.Line(), "sent");
  EXPECT_EQ(owner.Line(), "activated mine");
  EXPECT_EQ(owner.Finish(), 0);
}

TEST_F(InstanceTest, SilentSenderIsDroppedAfterTheDeadline) {
  ASSERT_NO_FATAL_FAILURE(Own(std::chrono::milliseconds(200)));
  // A connection that says nothing holds the listener only until the deadline.
  platform::UniqueFd silent = Connect();
  auto found = SignalDesktopInstance({.folder = folder_}, "after");
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);
  EXPECT_EQ(Tokens(1), std::vector<std::string>{"after"});
  silent.Reset();
  owner_->Close();
  EXPECT_FALSE(fs::exists(owner_->SocketPath()));
}

// Records as another program of the user might send them: a token too long for the listener's
// buffer is dropped like any other odd one, and the activation still counts; a record without
// the magic is no activation.
TEST_F(InstanceTest, OddRecordsStillActivate) {
  ASSERT_NO_FATAL_FAILURE(Own());
  const std::string magic(kActivationMagic);
  const std::string records[] = {
      magic + "tok",
      magic + std::string(kMaxActivationToken, 'x'),
      magic + std::string(kMaxActivationToken + 1, 'x'),
      magic + std::string(4000, 'x'),
      "MOVRA-ACTIVATE-2\nabc",
      magic + "has blank",
      magic + "last",
  };
  for (const auto& record : records) {
    platform::UniqueFd conn = Connect();
    ASSERT_EQ(::send(conn.Get(), record.data(), record.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(record.size()));
  }
  const std::vector<std::string> want = {"tok", std::string(kMaxActivationToken, 'x'), "", "", "",
                                         "last"};
  EXPECT_EQ(Tokens(want.size()), want);
}

TEST_F(InstanceTest, RuntimeFolderRefusesFoldersOthersControl) {
  const uid_t me = ::geteuid();
  auto env = [](std::string runtime) {
    return [runtime](const char* name) {
      return std::string(name) == "XDG_RUNTIME_DIR" ? runtime : std::string();
    };
  };
  // A private runtime folder is used.
  fs::path runtime = folder_ / "run";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  auto got = RuntimeFolder(me, env(runtime.string()));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, runtime / "movra");
  struct stat st {};
  ASSERT_EQ(::lstat(got->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The movra folder inside it open to others, or a link there, is refused, not repaired.
  fs::permissions(runtime / "movra", fs::perms::all, fs::perm_options::replace);
  EXPECT_FALSE(RuntimeFolder(me, env(runtime.string())));
  fs::remove(runtime / "movra");
  fs::create_directory_symlink(folder_, runtime / "movra");
  EXPECT_FALSE(RuntimeFolder(me, env(runtime.string())));

  // A folder of its own is used as it is, under the same rules; XDG_RUNTIME_DIR stays as it was.
  fs::path own = folder_ / "own";
  auto with_own = [&](const char* name) {
    if (std::string(name) == kInstanceDirEnv) return own.string();
    return std::string(name) == "XDG_RUNTIME_DIR" ? runtime.string() : std::string();
  };
  got = RuntimeFolder(me, with_own);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, own);
  fs::permissions(own, fs::perms::all, fs::perm_options::replace);
  EXPECT_FALSE(RuntimeFolder(me, with_own));

  // An explicit folder is held to the same rules.
  EXPECT_FALSE(SignalDesktopInstance({.folder = runtime / "movra"}, "x"));
  fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read, fs::perm_options::replace);
  EXPECT_FALSE(DesktopInstance::Acquire({.folder = folder_}, ""));
  fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
  if (me == 0) {
    // Owned by someone else.
    ASSERT_EQ(::chown(folder_.c_str(), 65534, 65534), 0);
    auto refused = DesktopInstance::Acquire({.folder = folder_}, "");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(platform::ErrWrongOwner()));
    ASSERT_EQ(::chown(folder_.c_str(), 0, 0), 0);
  }
}

}  // namespace
}  // namespace movra::startup
