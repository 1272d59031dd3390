/*
 * Exercises the pipe listener and the device mutex against real sockets, files and processes, with
 * a temporary run folder in place of the real one. The listener tests open a pipe in that folder,
 * connect a raw client socket and then call Accept; the kernel queues a finished connect, so one
 * thread can do both in that order. Threads appear where Accept has to wait for something the main
 * thread does later. Tests that involve a second user need root: they change the owner of socket
 * files or start a helper client through setpriv, and the helper's exit code tells how far it got.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "j2534/winbackend/device_mutex.h"
#include "j2534/winbackend/pipe_listener.h"
#include "net/io.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace movra::winbackend {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

// Which role this user plays depends on desktop_uid: named there it is admitted, otherwise it is
// an outsider like any other non-root user.
constexpr uid_t kNobody = 65534;

// Each instance has its own folder, so socket names and lock files of one case never meet those of
// another. Declare it before the listener: locals are destroyed in reverse order, and the
// listener's destructor still needs the folder to take the name lock and remove its socket.
class RunRoot {
 public:
  RunRoot() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/movra-pipes-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
    ::chmod(path_.c_str(), 0755);  // other users' clients must reach the sockets
    // Without this the options would keep their default, and the tests would work in /run/movra.
    options_.run_root = path_;
  }
  ~RunRoot() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Mutable so that a test can set desktop_uid. Do that before listening: the listener keeps its
  // own copy of the options.
  PipeOptions& options() { return options_; }

 private:
  fs::path path_;
  PipeOptions options_;
};

sockaddr_un Address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure starts zeroed and the copy stops one byte short, so the path stays terminated.
  // The longest name used here, a mapping pipe, is 23 + 17 + 17 = 57 characters, well within the
  // 107 that Linux leaves.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  return addr;
}

// A connected client socket, or an invalid one with errno set.
UniqueFd Connect(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un addr = Address(path);
  // Success means only that the connection is queued at the listener; neither Accept nor the
  // credential check has run yet.
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) fd.Reset();
  return fd;
}

// A socket file left behind by a server that is gone.
void MakeStaleSocket(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un addr = Address(path);
  // Closing the descriptor at the end of this function does not remove the name that bind made. A
  // later connect to it gets ECONNREFUSED, which is what the listener takes as the sign of a dead
  // server.
  ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd.Get(), 1), 0);
}

TEST(PipeListenerTest, AcceptedConnectionCarriesBytesBothWays) {
  RunRoot root;
  auto listener = ListenPipe(root.options());
  ASSERT_TRUE(listener) << listener.error().Text();
  const fs::path path = root.path() / "Movra.J2534.0404";
  EXPECT_EQ((*listener)->Address(), (net::Addr{"unix", path.string()}));
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // No thread is needed: the connect finishes from the listen queue before Accept is called.
  UniqueFd client = Connect(path);
  ASSERT_TRUE(client);
  auto conn = (*listener)->Accept();
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ((*conn)->LocalAddr(), (*listener)->Address());
  EXPECT_EQ((*conn)->RemoteAddr(), (*listener)->Address());

  ASSERT_EQ(::write(client.Get(), "call", 4), 4);
  uint8_t got[4];
  ASSERT_TRUE(net::ReadFull(**conn, got));
  EXPECT_EQ(std::string(got, got + 4), "call");
  const std::string reply = "done";
  ASSERT_TRUE(net::WriteAll(**conn, {reinterpret_cast<const uint8_t*>(reply.data()), 4}));
  char back[4];
  ASSERT_EQ(::read(client.Get(), back, 4), 4);
  EXPECT_EQ(std::string(back, 4), "done");

  // A passed read deadline ends the read; the connection outlives its listener.
  (*conn)->SetReadDeadline(net::Clock::now());
  // Nothing is waiting to be read at this point, so the passed deadline decides the result. The
  // buffer is only reused, its contents do not matter.
  auto timed_out = (*conn)->Read(got);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(core::ErrTimeout()));
  (*conn)->SetReadDeadline(std::nullopt);
  ASSERT_TRUE((*listener)->Close());
  ASSERT_EQ(::write(client.Get(), "more", 4), 4);
  ASSERT_TRUE(net::ReadFull(**conn, got));
  client.Reset();
  // The deadline was cleared above, so this read can end only through the client's close, which
  // must show as end of file and not as a timeout.
  auto eof = (*conn)->Read(got);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(core::ErrEOF()));
}

TEST(PipeListenerTest, FirstInstanceOnly) {
  RunRoot root;
  auto first = ListenPipe(root.options());
  ASSERT_TRUE(first) << first.error().Text();
  // bind reports EADDRINUSE, the listener then probes the name by connecting, and the first
  // instance's queue takes the probe. That counts as a live server, so the socket file stays and
  // the bind error is returned.
  auto second = ListenPipe(root.options());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Text().starts_with("打开本机 J2534 命名管道: "))
      << second.error().Text();
  // The first one still serves.
  UniqueFd client = Connect(PipePath(root.options()));
  ASSERT_TRUE(client);
  // The second listen's probe was queued before this client, so a single Accept shows that the
  // listener still accepts, not that it returned this client. A test that exchanges bytes here has
  // to accept past the probe first.
  EXPECT_TRUE((*first)->Accept());

  // Close takes the name away; the next listener gets it at once.
  ASSERT_TRUE((*first)->Close());
  // symlink_status looks at the name itself, so even a dangling link left there would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(PipePath(root.options()))));
  auto third = ListenPipe(root.options());
  EXPECT_TRUE(third) << (third ? "" : third.error().Text());
}

// Covers the path bind, EADDRINUSE, refused probe, unlink, second bind. The owner check passes
// because this process made the file itself.
TEST(PipeListenerTest, StaleSocketOfOursIsReplaced) {
  RunRoot root;
  MakeStaleSocket(PipePath(root.options()));
  auto listener = ListenPipe(root.options());
  ASSERT_TRUE(listener) << listener.error().Text();
  UniqueFd client = Connect(PipePath(root.options()));
  ASSERT_TRUE(client);
  EXPECT_TRUE((*listener)->Accept());
}

// The two cases stop at different checks: the regular file is not a socket, and the dead socket
// belongs to neither this user nor the desktop user, who is this process's real user when
// desktop_uid is empty.
TEST(PipeListenerTest, OtherFilesAtTheNameAreLeftAlone) {
  struct Case {
    std::string name;
    bool needs_root;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"regular file", false, [](const fs::path& p) { std::ofstream(p) << "x"; }},
      {"stale socket of another user", true,
       [](const fs::path& p) {
         MakeStaleSocket(p);
         ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      std::printf("skipped \"%s\": needs root to make another user's file\n", c.name.c_str());
      continue;
    }
    RunRoot root;
    const fs::path path = PipePath(root.options());
    c.make(path);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    auto listener = ListenPipe(root.options());
    ASSERT_FALSE(listener);
    EXPECT_TRUE(listener.error().Text().starts_with("打开本机 J2534 命名管道: "));
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

TEST(PipeListenerTest, CloseWakesAWaitingAccept) {
  RunRoot root;
  auto listener = ListenPipe(root.options());
  ASSERT_TRUE(listener);
  core::Result<net::ConnPtr> accepted = core::Fail("not run");
  // The thread may reach Accept before or after Close. Both orders must give ErrClosed: a waiting
  // Accept is woken, and a late one is turned away as it begins.
  std::thread waiter([&] { accepted = (*listener)->Accept(); });
  ASSERT_TRUE((*listener)->Close());
  waiter.join();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().Is(core::ErrClosed()));
  auto again = (*listener)->Close();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(core::ErrClosed()));
  EXPECT_FALSE((*listener)->Accept());
}

// The bad IDs are, in order, upper case, 15 digits, 17 digits, a non-hex letter and empty. The
// empty one matters most: PipePath would turn it into the name of the default pipe.
TEST(PipeListenerTest, SessionPipeNamesAndIDRules) {
  RunRoot root;
  for (std::string_view bad :
       {"0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0", "0123456789abcdeg", ""}) {
    SCOPED_TRACE(std::string(bad));
    auto listener = ListenSessionPipe(bad, root.options());
    ASSERT_FALSE(listener);
    // The text has no "打开本机" prefix because the ID is checked before Listen, which adds that
    // prefix, is called.
    EXPECT_EQ(listener.error().Text(), kErrInvalidMappingID);
  }
  auto listener = ListenSessionPipe("0123456789abcdef", root.options());
  ASSERT_TRUE(listener) << listener.error().Text();
  EXPECT_EQ((*listener)->Address().address,
            (root.path() / "Movra.J2534.0404.0123456789abcdef").string());
  // The default pipe and a mapping pipe are independent names.
  EXPECT_TRUE(ListenPipe(root.options()));
}

// ---- Another user -------------------------------------------------------------------------------

constexpr uid_t kThirdUser = 4242;  // neither root nor the desktop user; needs no passwd entry

class OtherUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies may rely on being root
    // and on the helper being in place.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user (setpriv)";
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is missing (util-linux)";
    helper_ = root_.path() / "client";
    // The other users must be able to reach and execute the helper. The build folder may be closed
    // to them, while the run folder is opened with 0755.
    fs::copy_file(MOVRA_PIPE_CLIENT_HELPER, helper_);
    fs::permissions(helper_, fs::perms(0755));
  }

  // Runs the client as uid (and the same gid); its exit code. past_the_mode gives the client
  // CAP_DAC_OVERRIDE, so that the socket node's mode does not stop it and only the listener's
  // credential check can.
  int RunClientAs(uid_t uid, const fs::path& socket, bool past_the_mode = false) {
    std::vector<std::string> args = {"--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(uid), "--clear-groups"};
    // The kernel accepts a capability as ambient only if it is inheritable too, hence both
    // options. The ambient set is what a non-root process keeps when it executes an ordinary file.
    if (past_the_mode)
      args.insert(args.end(), {"--inh-caps=+dac_override", "--ambient-caps=+dac_override"});
    args.insert(args.end(), {helper_.string(), socket.string()});
    auto p = platform::Process::Spawn({.executable = "/usr/bin/setpriv",
                                       .args = std::move(args),
                                       .stdin_mode = platform::Stdio::kNull,
                                       .stdout_mode = platform::Stdio::kNull});
    if (!p) return -1;
    auto status = (*p)->Wait(core::Context::Background());
    // -1 stands for a failed start or wait. It is none of the helper's own codes (0 to 3), so it
    // cannot pass for an expected outcome.
    return status ? status->code : -1;
  }
  int RunAsNobody(const fs::path& socket) { return RunClientAs(kNobody, socket); }

  RunRoot root_;
  fs::path helper_;
};

TEST_F(OtherUserTest, RefusedByTheSocketNode) {
  auto listener = ListenPipe(root_.options());
  ASSERT_TRUE(listener);
  EXPECT_EQ(RunAsNobody(PipePath(root_.options())), 2);  // permission denied at connect
}

// A listener running as root admits the desktop user it is given and nobody else: the socket node
// belongs to that user (still 0600), and the peer's credentials decide again on accept.
TEST_F(OtherUserTest, CredentialsCheckedOnEveryAccept) {
  // The values are the helper's exit codes, so its result is compared with them directly.
  enum Outcome { kAdmitted = 0, kRefusedAtConnect = 2, kClosedUnanswered = 3 };
  struct Case {
    std::string name;
    std::optional<uid_t> desktop;
    uid_t client;
    bool past_the_mode;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {"the desktop user", kNobody, kNobody, false, kAdmitted},
      {"a third user", kNobody, kThirdUser, false, kRefusedAtConnect},
      {"a third user past the node's mode", kNobody, kThirdUser, true, kClosedUnanswered},
      {"not the desktop user, past the node's mode", std::nullopt, kNobody, true,
       kClosedUnanswered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunRoot root;
    root.options().desktop_uid = c.desktop;
    auto listener = ListenPipe(root.options());
    ASSERT_TRUE(listener) << listener.error().Text();
    struct stat st {};
    ASSERT_EQ(::lstat(PipePath(root.options()).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.desktop.value_or(::getuid()));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Written by the server thread and read only after join, so it needs no lock. It stays empty
    // unless four whole bytes arrive.
    std::string first_bytes;
    std::thread server([&] {
      auto conn = (*listener)->Accept();
      if (!conn) return;
      uint8_t buf[4];
      if (net::ReadFull(**conn, buf)) first_bytes.assign(buf, buf + 4);
      const uint8_t ok = 'k';
      (void)net::WriteAll(**conn, {&ok, 1});
    });
    // Runs to its end before root connects, so an admitted client is always ahead of root in the
    // queue.
    const int code = RunClientAs(c.client, PipePath(root.options()), c.past_the_mode);
    EXPECT_EQ(code, c.want);
    // A refused client never reached Accept: root's connection is the first it returns. (Root
    // always connects, so that the server thread ends whatever happened to the client.)
    UniqueFd root_client = Connect(PipePath(root.options()));
    ASSERT_TRUE(root_client);
    ASSERT_EQ(::write(root_client.Get(), "root", 4), 4);
    server.join();
    // The server thread serves one connection. An admitted client uses it up with "ping" and root
    // stays queued; a refused one leaves it to root, whose "root" is then read.
    EXPECT_EQ(first_bytes, c.want == kAdmitted ? "ping" : "root");
  }
}

// The node of a root listener that died belongs to the desktop user; the next start takes its
// name back, while a dead socket of anyone else still blocks it.
TEST_F(OtherUserTest, StaleSocketOfTheDesktopUserIsReplaced) {
  struct Case {
    std::string name;
    uid_t owner;
    bool replaced;
  };
  for (const Case& c :
       {Case{"the desktop user's", kNobody, true}, Case{"a third user's", kThirdUser, false}}) {
    SCOPED_TRACE(c.name);
    RunRoot root;
    root.options().desktop_uid = kNobody;
    const fs::path path = PipePath(root.options());
    MakeStaleSocket(path);
    // Puts the file in the state a root listener leaves behind after handing its node over: a dead
    // socket that no longer belongs to root.
    ASSERT_EQ(::lchown(path.c_str(), c.owner, c.owner), 0);
    auto listener = ListenPipe(root.options());
    // This check can fail in either direction, so the message asks for the error only when there
    // is one.
    ASSERT_EQ(bool(listener), c.replaced) << (listener ? "" : listener.error().Text());
    if (!c.replaced) continue;
    std::thread server([&] {
      auto conn = (*listener)->Accept();
      ASSERT_TRUE(conn) << conn.error().Text();
      const uint8_t ok = 'k';
      EXPECT_TRUE(net::WriteAll(**conn, {&ok, 1}));
    });
    EXPECT_EQ(RunAsNobody(path), 0);
    (void)(*listener)->Close();  // wakes the server if the client never got through
    server.join();
  }
}

// ---- Device mutex -------------------------------------------------------------------------------

TEST(DeviceMutexTest, OneSharingRunPerMachine) {
  RunRoot root;
  const platform::NamedMutexOptions options{root.path()};
  auto first = AcquireDevice(options);
  ASSERT_TRUE(first) << first.error().Text();
  // Two attempts, because the first refusal must not disturb the holder's reservation either.
  for (int i = 0; i < 2; ++i) {
    auto second = AcquireDevice(options);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(ErrDeviceBusy()));
    EXPECT_EQ(second.error().Text(), "本机已有正在共享的 J2534 设备");
  }
  (*first)();
  (*first)();  // once only: the next holder keeps its reservation
  auto third = AcquireDevice(options);
  ASSERT_TRUE(third);
  (*first)();
  // The old release function was called again while the third holder had the device; the device
  // must still be taken.
  EXPECT_FALSE(AcquireDevice(options));
  (*third)();
  EXPECT_TRUE(AcquireDevice(options));
}

TEST(DeviceMutexTest, OtherFailuresAreReturned) {
  RunRoot root;
  // With no folder to hold the lock, the attempt fails for a reason of its own, which must not
  // read as the device being in use.
  auto missing = AcquireDevice({root.path() / "missing"});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().Is(ErrDeviceBusy()));
}

}  // namespace
}  // namespace movra::winbackend
