// The login history: the e-mail rule, the file's bytes and scope, the size limit, remembered
// passwords and the failures of removing and clearing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/encoding.h"
#include "j2534/wire.h"
#include "workspace/login_history.h"
#include "workspace/options_for_test.h"
#include "workspace/paths.h"
#include "workspace/workspace.h"

namespace movra::workspace {

// Checks the address rule and how the history survives restarts, edits and failed writes. The
// access struct reaches the service's private Locked methods while holding the same mutex, and the
// tests read lists and passwords back through the public methods. The fixture gives each test its
// own temporary folder; Build replaces the service on that folder, which is how a test makes the
// file be loaded again. Between builds the tests compare raw file bytes, swap or break the
// contents, or block the folder.
struct LoginHistoryTestAccess {
  static core::Status Record(WorkspaceService& s, const std::string& email,
                             const std::string& password, bool remember) {
    std::lock_guard lock(s.loginMu_);
    return s.RecordLoginHistoryLocked(email, password, remember);
  }
  static core::Status Forget(WorkspaceService& s, const std::string& email) {
    std::lock_guard lock(s.loginMu_);
    return s.ForgetLoginPasswordLocked(email);
  }
  // Takes no lock, since the scope is built from the address, identity and TLS flag and not from
  // loginHistory_.
  static std::string Scope(WorkspaceService& s) {
    return core::DumpJson(s.LoginHistoryScopeJson());
  }
  // Returns a copy, so the bytes stay valid after the lock is released. The e-mail is compared as
  // given and must already be in normal form; an unlisted one gives an empty vector.
  static std::vector<uint8_t> Blob(WorkspaceService& s, const std::string& email) {
    std::lock_guard lock(s.loginMu_);
    for (const auto& e : s.loginHistory_) {
      if (e.email == email) return e.protected_password;
    }
    return {};
  }
};

namespace {

using Access = LoginHistoryTestAccess;

TEST(LoginHistoryEmail, Rule) {
  const std::string long_local(64, 'a');
  // "@b.com" is 6 bytes, so 248 letters bring the address to exactly 254, the longest accepted.
  // The case with one more "m" is 255 and must give "".
  const std::string at_254 = std::string(254 - 6, 'a') + "@b.com";
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"  Alice@Example.COM \t", "alice@example.com"},
      {"a.b+tag@sub.example.org", "a.b+tag@sub.example.org"},
      {"!#$%&'*+-/=?^_`{|}~@x", "!#$%&'*+-/=?^_`{|}~@x"},
      {"\"john doe\"@example.com", "\"john doe\"@example.com"},
      {"\"a@b\"@example.com", "\"a@b\"@example.com"},
      {"user@[192.0.2.1]", "user@[192.0.2.1]"},
      {"用户@例子.测试", "用户@例子.测试"},
      {at_254, at_254},
      {at_254 + "m", ""},  // 255 bytes
      {"Alice <alice@example.com>", ""},
      {"<alice@example.com>", ""},
      {"alice@example.com (work)", ""},
      {"alice.example.com", ""},
      {"", ""},
      {"   ", ""},
      {"@example.com", ""},
      {"alice@", ""},
      {".alice@example.com", ""},
      {"alice.@example.com", ""},
      {"al..ice@example.com", ""},
      {"alice@example..com", ""},
      {"a b@example.com", ""},
      {"a@b@example.com", ""},
      {"a,b@example.com", ""},
      {"alice@exa\rmple.com", ""},
      {"alice@exa\nmple.com", ""},
      {std::string("alice@exa\0mple.com", 18), ""},
      {"\"unterminated@example.com", ""},
      {"alice@[1.2.3.4", ""},
      {"alice@ex\xffmple.com", ""},
      {"a, b@example.com", ""},
      {"alice@example.com, bob@example.com", ""},
      // Unicode White_Space at the ends, and Unicode simple lower-casing.
      {"bob@example.com\u3000", "bob@example.com"},
      {"\u00a0bob@example.com", "bob@example.com"},
      {"\u0085bob@example.com\u2029\u202f", "bob@example.com"},
      {"\u3000\u3000", ""},
      {"Älice@Example.com", "älice@example.com"},
      {"ИВАН@ПРИМЕР.РФ", "иван@пример.рф"},
      {"ΣΟΦΙΑ@x.gr", "σοφια@x.gr"},
      {"ÀÉÎ@ÕÜ.de", "àéî@õü.de"},
      // A broken sequence at the end is neither trimmed nor taken.
      {"bob@example.com\xe3\x80", ""},
      {"bob@example.com\x80", ""},
  };
  // The input is added to the message because the loop gives every case the same source line.
  for (const auto& c : cases) EXPECT_EQ(LoginHistoryEmail(c.in), c.want) << c.in;
}

// Random texts from white space, letters of several scripts, ASCII address characters and
// broken bytes: the normal form is empty or valid, and normalising it again changes nothing; the
// trimmed text never starts or ends with white space.
TEST(LoginHistoryEmail, RandomTextsHoldTheRule) {
  const std::vector<std::string> pieces = {
      " ", "\t", "\u00a0", "\u0085", "\u3000", "\u2028", "\u202f", "A", "z",  "@",
      ".", "Ä",  "ß",      "Σ",      "ς",      "И",      "İ",      "ǅ", "用", "\"",
      "[", "]",  "\xe3",   "\x80",   "\xff",   "\xc3",   "-",      "+", "1"};
  // The fixed seed makes each run try the same texts, so a failure can be repeated.
  std::mt19937 rng(77);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Gives 0 to 11 pieces, so the empty text is tried too.
    const int n = static_cast<int>(rng() % 12);
    for (int j = 0; j < n; ++j) text += pieces[rng() % pieces.size()];
    const std::string normal = LoginHistoryEmail(text);
    if (!normal.empty()) {
      ASSERT_TRUE(j2534::ValidUTF8(normal)) << text;
      // The service normalises addresses again on loading and on lookup. If a second pass changed
      // the text, a stored entry could no longer be found by its own address.
      ASSERT_EQ(LoginHistoryEmail(normal), normal) << text;
    }
    const std::string trimmed = TrimWhiteSpace(text);
    // Trimming a second time must change nothing; a leftover white space at either end would show
    // up here, also next to broken bytes.
    ASSERT_EQ(TrimWhiteSpace(trimmed), trimmed) << text;
    ASSERT_LE(trimmed.size(), text.size());
    // Run on the raw text, not only on accepted addresses, so letters such as "İ" and "ǅ" are
    // covered even where the address rule refuses the text.
    ASSERT_EQ(LowerCase(LowerCase(text)), LowerCase(text)) << text;
  }
}

class LoginHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/workspace-login-history-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  // The service goes first so that it is gone before its files are deleted.
  void TearDown() override {
    service_.reset();
    std::filesystem::remove_all(root_);
  }
  // The address is part of the history's scope, so passing another one makes a service that does
  // not see the entries of the default.
  Options MakeOptions(std::string address = "127.0.0.1:1") {
    return testing::LocalOptions(root_, std::move(address));
  }
  void Build(Options o) {
    // The old service is destroyed before the new one starts, so two never work on the same files
    // at once.
    service_.reset();
    auto s = WorkspaceService::New(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    service_ = std::move(*s);
  }
  void Build() { Build(MakeOptions()); }
  // Takes the path from the running service, so Build must come first.
  std::string FilePath() { return LoginHistoryPath(service_->StatePath()); }
  // Reads in binary to compare exact bytes. A missing file gives an empty string, so tests that
  // search for absent text also check for something present or for the whole content.
  std::string File() {
    std::ifstream in(FilePath(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<LoginHistoryEntry> Entries(std::initializer_list<std::pair<const char*, bool>> l) {
    std::vector<LoginHistoryEntry> out;
    for (const auto& [e, p] : l) out.push_back({e, p});
    return out;
  }

  // Set by SetUp; state, identity and history files of a test lie below it.
  std::filesystem::path root_;
  std::unique_ptr<WorkspaceService> service_;
};

TEST_F(LoginHistoryTest, FileBytesAndScope) {
  Build();
  // Recorded with white space and capitals, to show that the file holds the normal form.
  ASSERT_TRUE(Access::Record(*service_, " Bob@Example.com ", "pw-b", false).has_value());
  ASSERT_TRUE(Access::Record(*service_, "alice@example.com", "pw-a", false).has_value());
  const std::string scope = Access::Scope(*service_);
  // The device id differs from run to run, so it is taken from the scope itself. The check
  // therefore pins the key order, the address and the TLS flag, not the id's value.
  EXPECT_EQ(scope, "{\"serverAddress\":\"127.0.0.1:1\",\"deviceId\":\"" +
                       core::ParseJson(scope)->at("deviceId").get<std::string>() +
                       "\",\"tls\":false}");
  // Alice was recorded last and so comes first. Neither entry has a protectedPassword key, because
  // remember was false for both.
  EXPECT_EQ(File(), "{\"scope\":" + scope +
                        ",\"entries\":[{\"email\":\"alice@example.com\"},{\"email\":\"bob@"
                        "example.com\"}]}");
  struct stat st {};
  ASSERT_EQ(::stat(std::filesystem::path(FilePath()).parent_path().c_str(), &st), 0);
  // Folder and file must be open to their owner alone: 0700 and 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(FilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file stays behind.
  for (const auto& e : std::filesystem::directory_iterator(root_ / "cfg")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".login-history-")) << e.path();
  }

  // Loaded again by a new service of the same scope.
  Build();
  EXPECT_EQ(service_->GetLoginHistory(),
            Entries({{"alice@example.com", false}, {"bob@example.com", false}}));

  // Another endpoint, or TLS on, does not see it; the file stays until the next write.
  Build(MakeOptions("127.0.0.1:2"));
  EXPECT_TRUE(service_->GetLoginHistory().empty());
  Options tls = MakeOptions();
  // With every variable empty the service turns TLS on, as the ControlTLS assertion confirms;
  // address and device stay the same, so only the TLS flag differs.
  tls.getenv = [](const char*) { return std::string(); };
  Build(std::move(tls));
  ASSERT_TRUE(service_->ControlTLS());
  EXPECT_TRUE(service_->GetLoginHistory().empty());
  // Loading under another scope must not rewrite the file, so the old entries are still in it.
  EXPECT_NE(File().find("bob@example.com"), std::string::npos);
  // Another device: a new identity under the same state file.
  std::filesystem::remove(root_ / "cfg" / "device-identity.json");
  // Address and TLS mode are back to those in the file, so the new device id alone hides the
  // entries.
  Build();
  EXPECT_TRUE(service_->GetLoginHistory().empty());
}

TEST_F(LoginHistoryTest, NewestFirstLimitAndRemembering) {
  Build();
  // Eleven sign-ins, one above the limit of ten, push out u0. Only u1 is remembered, which makes
  // it the last entry left and the one with a password.
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(
        Access::Record(*service_, "u" + std::to_string(i) + "@x.org", "pw", i == 1).has_value());
  }
  auto list = service_->GetLoginHistory();
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list.front().email, "u10@x.org");
  EXPECT_EQ(list.back().email, "u1@x.org");  // u0 was pushed out
  EXPECT_TRUE(list.back().hasPassword);
  EXPECT_EQ(File().find("u0@x.org"), std::string::npos);
  EXPECT_EQ(service_->GetRememberedPassword(" U1@X.org").value_or("?"), "pw");
  // value_or("?") tells an error from an empty password: a listed address without a password and
  // an unknown one must both succeed with "".
  EXPECT_EQ(service_->GetRememberedPassword("u2@x.org").value_or("?"), "");
  EXPECT_EQ(service_->GetRememberedPassword("nobody@x.org").value_or("?"), "");

  // Signing in again moves it to the front; without remembering, the password goes.
  ASSERT_TRUE(Access::Record(*service_, "u1@x.org", "", false).has_value());
  list = service_->GetLoginHistory();
  EXPECT_EQ(list.front(), (LoginHistoryEntry{"u1@x.org", false}));
  // u1 held the only password, so no such key may remain anywhere in the file.
  EXPECT_EQ(File().find("protectedPassword"), std::string::npos);

  // Invalid addresses record nothing.
  ASSERT_TRUE(Access::Record(*service_, "Alice <a@x.org>", "pw", true).has_value());
  // The call asked to remember a password, yet the invalid address ends it first and the list is
  // still the one read above.
  EXPECT_EQ(service_->GetLoginHistory(), list);

  // A password reset drops the password, keeps the e-mail.
  ASSERT_TRUE(Access::Record(*service_, "u3@x.org", "secret-3", true).has_value());
  EXPECT_EQ(File().find("secret-3"), std::string::npos);
  EXPECT_NE(File().find("protectedPassword"), std::string::npos);
  ASSERT_TRUE(Access::Forget(*service_, "U3@x.org").has_value());
  // Forgetting keeps the entry in its place at the front and matches the address in any letter
  // case.
  EXPECT_EQ(service_->GetLoginHistory().front(), (LoginHistoryEntry{"u3@x.org", false}));
  EXPECT_EQ(File().find("protectedPassword"), std::string::npos);
}

TEST_F(LoginHistoryTest, RememberedPasswordBoundToEmailAndScope) {
  Build();
  ASSERT_TRUE(Access::Record(*service_, "a@x.org", "pw-a", true).has_value());
  ASSERT_TRUE(Access::Record(*service_, "b@x.org", "pw-b", true).has_value());
  // b's entry carrying a's blob: the record's e-mail does not match.
  const auto blob_a = Access::Blob(*service_, "a@x.org");
  std::string text = File();
  const std::string b64_a = core::Base64Encode(blob_a);
  const std::string b64_b = core::Base64Encode(Access::Blob(*service_, "b@x.org"));
  // Only the Base64 text is swapped, so the file still parses and its scope still matches; the
  // mismatch lies inside the protected record.
  text.replace(text.find(b64_b), b64_b.size(), b64_a);
  std::ofstream(FilePath(), std::ios::binary | std::ios::trunc) << text;
  // The edit reaches the service only by loading the file again.
  Build();
  // The same blob still opens under its own address, so the failure for b comes from the e-mail
  // check and not from a damaged blob.
  EXPECT_EQ(service_->GetRememberedPassword("a@x.org").value_or("?"), "pw-a");
  auto wrong = service_->GetRememberedPassword("b@x.org");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), kRememberedPasswordUnavailable);
}

TEST_F(LoginHistoryTest, RemoveAndClear) {
  Build();
  ASSERT_TRUE(Access::Record(*service_, "a@x.org", "pw", true).has_value());
  ASSERT_TRUE(Access::Record(*service_, "b@x.org", "pw", false).has_value());

  auto invalid = service_->RemoveLoginHistoryEmail("not an address");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().Text(), kInvalidLoginHistoryEmail);

  // Not listed: the list unchanged, and no write (a removed file stays removed).
  std::filesystem::remove(FilePath());
  auto same = service_->RemoveLoginHistoryEmail("c@x.org");
  ASSERT_TRUE(same.has_value());
  // The comparison includes the order: b was recorded last and so stands first.
  EXPECT_EQ(*same, Entries({{"b@x.org", false}, {"a@x.org", true}}));
  EXPECT_FALSE(std::filesystem::exists(FilePath()));

  // The write that follows a real removal also creates the file again after it was deleted above.
  auto removed = service_->RemoveLoginHistoryEmail(" A@x.org");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, Entries({{"b@x.org", false}}));
  EXPECT_EQ(File().find("a@x.org"), std::string::npos);

  // A failed write keeps the old list: the folder is replaced by a file for the write.
  const auto dir = root_ / "cfg";
  const auto moved = root_ / "cfg-moved";
  std::filesystem::rename(dir, moved);
  // A plain file now bears the folder's name, so no path below it can be opened and the write must
  // fail.
  std::ofstream(dir.string()) << "x";
  auto failed = service_->ClearLoginHistory();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), kLoginHistorySaveFailed);
  // The entry is still listed because the list in memory is replaced only after a successful
  // write.
  EXPECT_EQ(service_->GetLoginHistory(), Entries({{"b@x.org", false}}));
  std::filesystem::remove(dir);
  // The real folder must be back before the next call, which is expected to write.
  std::filesystem::rename(moved, dir);

  auto cleared = service_->ClearLoginHistory();
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE(cleared->empty());
  // An emptied list is null in the file but [] for the page; the two lines pin both forms.
  EXPECT_EQ(File(), "{\"scope\":" + Access::Scope(*service_) + ",\"entries\":null}");
  EXPECT_EQ(core::DumpJson(ToJson(service_->GetLoginHistory())), "[]");
}

TEST_F(LoginHistoryTest, UnreadableFilesAndOlderCredential) {
  Build();
  // Spelled out here, so it must be kept equal to the suffix used when loading.
  const std::string older = service_->StatePath() + ".account-login.dpapi";
  std::ofstream(older) << "old";
  // The text starts like an object but does not parse, so loading must log it and go on with an
  // empty history.
  std::ofstream(FilePath()) << "{not json";
  Build();
  EXPECT_FALSE(std::filesystem::exists(older));
  EXPECT_TRUE(service_->GetLoginHistory().empty());
  // The next write replaces the broken file.
  ASSERT_TRUE(Access::Record(*service_, "a@x.org", "", false).has_value());
  // Building again shows that the replaced file can be read, not merely that the list in memory is
  // right.
  Build();
  EXPECT_EQ(service_->GetLoginHistory(), Entries({{"a@x.org", false}}));
}

TEST_F(LoginHistoryTest, WithoutStatePathNothingIsStored) {
  Options o = MakeOptions();
  o.configured_path.clear();
  // The identity gets its own path inside the test folder, so that a device id exists and TearDown
  // removes the file.
  const std::string identity = (root_ / "identity.json").string();
  o.getenv = [identity](const char* name) {
    const std::string_view n(name);
    if (n == "MOVRA_CONTROL_TLS") return std::string("0");
    if (n == "MOVRA_IDENTITY_PATH") return identity;
    return std::string();
  };
  Build(std::move(o));
  // Makes sure the options really leave the state path empty; otherwise the checks below would
  // test something else.
  ASSERT_TRUE(service_->StatePath().empty());
  auto st = Access::Record(*service_, "a@x.org", "pw", true);
  ASSERT_FALSE(st.has_value());
  // The exact text shows that only the password step failed: writing the list without a state path
  // counts as success and adds no second error.
  EXPECT_EQ(st.error().Text(), kRememberedPasswordStorageUnavailable);
  // The address is still kept in memory for this run, without a password.
  EXPECT_EQ(service_->GetLoginHistory(), Entries({{"a@x.org", false}}));
}

}  // namespace
}  // namespace movra::workspace
