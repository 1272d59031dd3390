#include "usersecret/usersecret.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "core/files.h"
#include "core/random.h"
#include "usersecret/secret_file.h"

namespace movra::usersecret {
namespace {

namespace fs = std::filesystem;

class UserSecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/usersecret-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    scope_ = Scope{root_ / "data" / "movra", 1000, "0123456789abcdef0123456789abcdef"};
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  fs::path KeyFile() const { return scope_.key_dir / kKeyFileName; }
  std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path root_;
  Scope scope_;
};

TEST_F(UserSecretTest, RoundTripsAndCreatesThePrivateKey) {
  for (size_t n : {0u, 1u, 31u, 32u, 1000u}) {
    std::vector<uint8_t> secret(n);
    core::RandomBytes(secret);
    auto blob = Protect(secret, scope_);
    ASSERT_TRUE(blob) << blob.error().Text();
    EXPECT_EQ(blob->size(), n + 29);
    auto again = Protect(secret, scope_);
    EXPECT_NE(*blob, *again) << "every blob has a nonce of its own";
    auto back = Unprotect(*blob, scope_);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, secret);
  }
  EXPECT_EQ(Mode(root_ / "data"), 0700u);
  EXPECT_EQ(Mode(scope_.key_dir), 0700u);
  EXPECT_EQ(Mode(KeyFile()), 0600u);
  EXPECT_EQ(fs::file_size(KeyFile()), 32u);
  for (const auto& entry : fs::directory_iterator(scope_.key_dir))
    EXPECT_EQ(entry.path().filename(), kKeyFileName) << "no temporary file stays behind";
}

TEST_F(UserSecretTest, BlobOpensOnlyForItsUserAndComputer) {
  auto blob = *Protect(Bytes("remembered password"), scope_);
  Scope other_user = scope_;
  other_user.uid = 1001;
  Scope other_machine = scope_;
  other_machine.machine_id = "fedcba9876543210fedcba9876543210";
  Scope other_key = scope_;
  other_key.key_dir = root_ / "other-home" / "movra";
  ASSERT_TRUE(Protect(Bytes("x"), other_key));  // that user has a key of their own

  auto flipped = [&](size_t at) {
    auto b = blob;
    b[at] ^= 0x01;
    return b;
  };
  std::vector<uint8_t> random(64);
  core::RandomBytes(random);
  struct Case {
    std::string name;
    std::vector<uint8_t> blob;
    Scope scope;
  };
  const std::vector<Case> cases = {
      {"another user ID (key file copied along)", blob, other_user},
      {"another computer (key file copied along)", blob, other_machine},
      {"another user's key", blob, other_key},
      {"version changed", flipped(0), scope_},
      {"nonce changed", flipped(5), scope_},
      {"ciphertext changed", flipped(14), scope_},
      {"tag changed", flipped(blob.size() - 1), scope_},
      {"truncated", std::vector<uint8_t>(blob.begin(), blob.end() - 1), scope_},
      {"shorter than any blob", std::vector<uint8_t>(blob.begin(), blob.begin() + 28), scope_},
      {"empty", {}, scope_},
      {"random bytes", random, scope_},
  };
  for (const auto& c : cases) {
    auto r = Unprotect(c.blob, c.scope);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrNotProtectedForThisUser())) << c.name << ": " << r.error().Text();
  }
}

TEST_F(UserSecretTest, UnprotectNeverCreatesAKey) {
  auto r = Unprotect(std::vector<uint8_t>(40), scope_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::IsNotExist(r.error())) << r.error().Text();
  EXPECT_FALSE(fs::exists(scope_.key_dir));
}

TEST_F(UserSecretTest, RefusesUnsafeOrDamagedKeyFilesAndKeepsThem) {
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"readable by others", [&] { fs::permissions(KeyFile(), fs::perms(0644)); },
       "accessible to other users"},
      {"short", [&] { fs::resize_file(KeyFile(), 31); }, "damaged (wrong size)"},
      {"long", [&] { fs::resize_file(KeyFile(), 33); }, "damaged (wrong size)"},
      {"a symbolic link",
       [&] {
         fs::rename(KeyFile(), root_ / "elsewhere");
         fs::create_symlink(root_ / "elsewhere", KeyFile());
       },
       "too many levels of symbolic links"},
      {"a folder",
       [&] {
         fs::remove(KeyFile());
         fs::create_directory(KeyFile());
       },
       "not a regular file"},
  };
  for (const auto& c : cases) {
    fs::remove_all(scope_.key_dir);
    ASSERT_TRUE(Protect(Bytes("x"), scope_));
    c.damage();
    const bool is_file = fs::is_regular_file(fs::symlink_status(KeyFile()));
    const std::string before = is_file ? ReadAll(KeyFile()) : "";
    for (bool protect : {true, false}) {
      auto r = protect ? Protect(Bytes("x"), scope_) : Unprotect(std::vector<uint8_t>(40), scope_);
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().Text().find(c.want), std::string::npos)
          << c.name << ": " << r.error().Text();
    }
    if (is_file) {
      EXPECT_EQ(ReadAll(KeyFile()), before) << c.name << ": the key file is kept";
    }
    fs::remove(root_ / "elsewhere");
  }
}

TEST_F(UserSecretTest, RefusesAKeyFileOfAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the key file away";
  ASSERT_TRUE(Protect(Bytes("x"), scope_));
  ASSERT_EQ(::chown(KeyFile().c_str(), 65534, 65534), 0);
  auto r = Unprotect(std::vector<uint8_t>(40), scope_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("not owned by the current user"), std::string::npos);
}

TEST_F(UserSecretTest, ConcurrentFirstUsesShareOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::vector<uint8_t>> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back(
        [&, i] { blobs[i] = Protect(Bytes("seed"), scope_).value_or(std::vector<uint8_t>{}); });
  for (auto& t : threads) t.join();
  for (const auto& blob : blobs) {
    auto r = Unprotect(blob, scope_);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, Bytes("seed"));
  }
}

TEST_F(UserSecretTest, CurrentUserScopeFollowsXdgDataHome) {
  const char* old = std::getenv("XDG_DATA_HOME");
  std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
  auto scope = CurrentUserScope();
  ::setenv("XDG_DATA_HOME", "relative/is/ignored", 1);
  auto fallback = CurrentUserScope();
  if (old)
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  if (!scope && scope.error().Text().find("machine ID") != std::string::npos)
    GTEST_SKIP() << scope.error().Text();
  ASSERT_TRUE(scope) << scope.error().Text();
  EXPECT_EQ(scope->key_dir, root_ / "xdg" / "movra");
  EXPECT_EQ(scope->uid, ::geteuid());
  EXPECT_EQ(scope->machine_id.size(), 32u);
  ASSERT_TRUE(fallback);
  EXPECT_NE(fallback->key_dir.string().find(".local/share/movra"), std::string::npos);
}

TEST_F(UserSecretTest, CreateSecretFileOnceKeepsTheFirst) {
  const fs::path file = root_ / "once";
  auto first = CreateSecretFileOnce(file, Bytes("first"), ".once-");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = CreateSecretFileOnce(file, Bytes("second"), ".once-");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(ReadAll(file), "first");
  EXPECT_EQ(Mode(file), 0600u);
  auto missing = CreateSecretFileOnce(root_ / "no-such-dir" / "f", Bytes("x"), ".once-");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::IsNotExist(missing.error()));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_)) ++entries;
  EXPECT_EQ(entries, 1u) << "only the final file; no temporary name";
}

}  // namespace
}  // namespace movra::usersecret
