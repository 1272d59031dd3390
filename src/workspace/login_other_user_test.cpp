// A remembered password protected by another user (a child process under another uid, with its
// own key) does not open here: the page is told the password is unavailable. Needs root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/encoding.h"
#include "platform/process.h"
#include "workspace/login_history.h"
#include "workspace/options_for_test.h"
#include "workspace/paths.h"
#include "workspace/workspace.h"

namespace movra::workspace {

// Hands out the service's login history scope as JSON text, ready to be spliced unquoted into the
// record and the history file written by hand below.
struct LoginHistoryTestAccess {
  static std::string Scope(WorkspaceService& s) {
    return core::DumpJson(s.LoginHistoryScopeJson());
  }
};

namespace {

namespace fs = std::filesystem;
constexpr uid_t kOtherUser = 4243;  // neither root nor the test's user; needs no passwd entry

TEST(LoginHistoryOtherUser, BlobOfAnotherUserIsUnavailable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user (setpriv)";
  ASSERT_TRUE(fs::exists("/usr/bin/setpriv")) << "setpriv (util-linux) is a dependency";
  char tmpl[] = "/tmp/workspace-login-other-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  // mkdtemp creates the folder with mode 0700; without this the other uid could not pass through
  // it to the helper or to its own folder.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  const fs::path other = root / "other";
  fs::create_directory(other);
  // The child creates its key folder and the blob in here, so it has to own the folder.
  ASSERT_EQ(::chown(other.c_str(), kOtherUser, kOtherUser), 0);
  const fs::path helper = root / "helper";
  // A copy below the opened root can be run by the other uid wherever the build folder lies.
  fs::copy_file(MOVRA_LOGIN_OTHER_USER_HELPER, helper);
  fs::permissions(helper, fs::perms(0755));

  // This service's own state first: its scope goes into the other user's record, so that only
  // the key differs.
  Options o = testing::LocalOptions(root, "127.0.0.1:1");
  std::string scope;
  std::string history_path;
  {
    // The inner block ends this service before the history file is replaced and a second service
    // starts on the same options.
    auto s = WorkspaceService::New(o);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    scope = LoginHistoryTestAccess::Scope(**s);
    history_path = LoginHistoryPath((*s)->StatePath());
  }
  const std::string record = "{\"scope\":" + scope + ",\"email\":\"a@x.org\",\"password\":\"" +
                             core::Base64Encode(std::string_view("pw-of-other")) + "\"}";
  std::ofstream(other / "record", std::ios::binary) << record;
  ASSERT_EQ(::chown((other / "record").c_str(), kOtherUser, kOtherUser), 0);

  // setpriv changes uid and gid, then becomes the helper, so the status waited for is the helper's
  // own: 0 on success, 3 when the key folder fails, 4 when protecting fails.
  auto p = platform::Process::Spawn(
      {.executable = "/usr/bin/setpriv",
       .args = {"--reuid=" + std::to_string(kOtherUser), "--regid=" + std::to_string(kOtherUser),
                "--clear-groups", helper.string(), (other / "keys").string(),
                (other / "record").string(), (other / "blob").string()},
       .stdin_mode = platform::Stdio::kNull,
       .stdout_mode = platform::Stdio::kNull});
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  auto status = (*p)->Wait(core::Context::Background());
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(status->Success()) << status->Text();
  std::stringstream blob;
  blob << std::ifstream(other / "blob").rdbuf();
  // A missing and an empty output file both leave the stream empty and stop the test here.
  ASSERT_FALSE(blob.str().empty());

  std::ofstream(history_path, std::ios::binary | std::ios::trunc)
      << "{\"scope\":" + scope + ",\"entries\":[{\"email\":\"a@x.org\",\"protectedPassword\":\"" +
             blob.str() + "\"}]}";
  auto s = WorkspaceService::New(o);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // The address stays listed with its flag true; the foreign blob shows only when the password
  // itself is asked for.
  EXPECT_EQ((*s)->GetLoginHistory(), (std::vector<LoginHistoryEntry>{{"a@x.org", true}}));
  auto password = (*s)->GetRememberedPassword("a@x.org");
  ASSERT_FALSE(password.has_value());
  EXPECT_EQ(password.error().Text(), kRememberedPasswordUnavailable);
  // The service ends before the folder holding its state is removed.
  s->reset();
  fs::remove_all(root);
}

}  // namespace
}  // namespace movra::workspace
