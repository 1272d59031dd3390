/*
 * Exercises sealing and opening of blobs, and the write-once file creation beneath them, against
 * real files in a temporary folder that each test gets for itself. The creation tests run twice,
 * once with real hard links and once with the link call refused, so that both ways of making a
 * file are covered. Threads stand in for competing processes, which works because the folder lock
 * belongs to each separate open of the folder. Failures are told apart by error identity or by
 * message text.
 */
#include "usersecret/usersecret.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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

// Whether hard links work: the real ones, or none (the link call refused) while this lives.
class LinkMode {
 public:
  // The link call is one setting for the whole process, so an instance must outlive the threads
  // that create files under it, and two must not overlap: the first to go restores ::link for
  // both.
  explicit LinkMode(bool hard_links) {
    if (!hard_links) SetLinkCallForTesting(&RefuseHardLinkForTesting);
  }
  ~LinkMode() { SetLinkCallForTesting(nullptr); }
  LinkMode(const LinkMode&) = delete;
  LinkMode& operator=(const LinkMode&) = delete;
};

constexpr bool kLinkModes[] = {true, false};
const char* LinkModeName(bool hard_links) { return hard_links ? "hard links" : "no hard links"; }

// The scope's uid and machine ID are fixed values that only enter the associated data, so the
// tests do not depend on who runs them. The owner check on the key file still uses the real
// effective user.
class UserSecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/usersecret-test-XXXXXX";
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Neither "data" nor "movra" exists yet; the first Protect has to make both.
    scope_ = Scope{root_ / "data" / "movra", 1000, "0123456789abcdef0123456789abcdef"};
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
  // Uses lstat, so a link would show its own mode and not its target's. The mask drops the file
  // type and keeps the permission bits.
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
  // Covers no data, a single byte, and lengths just short of and exactly at a multiple of the
  // 16-byte AES block.
  for (size_t n : {0u, 1u, 31u, 32u, 1000u}) {
    std::vector<uint8_t> secret(n);
    core::RandomBytes(secret);
    auto blob = Protect(secret, scope_);
    ASSERT_TRUE(blob) << blob.error().Text();
    // 29 is the fixed overhead: version 1, nonce 12, tag 16. Even the empty secret gives a 29-byte
    // blob.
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
  // 19 bytes of text make a 48-byte blob: version at 0, nonce at 1 to 12, ciphertext at 13 to 31,
  // tag at 32 to 47. The offsets flipped below each fall in a different part.
  auto blob = *Protect(Bytes("remembered password"), scope_);
  // This scope and the next keep key_dir, so the right key is loaded and only the associated data
  // can make the blob fail.
  Scope other_user = scope_;
  other_user.uid = 1001;
  Scope other_machine = scope_;
  other_machine.machine_id = "fedcba9876543210fedcba9876543210";
  Scope other_key = scope_;
  other_key.key_dir = root_ / "other-home" / "movra";
  // Without a key file there, Unprotect would fail with a missing file and not with the error
  // expected below.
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
  // The 28-byte case is one byte under the smallest blob. The truncated one still has a valid
  // length, but its last 16 bytes are no longer the tag. The random bytes may happen to start with
  // a valid version; the tag check then refuses them.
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
    // All these causes give the same error, so a caller cannot tell a damaged blob from someone
    // else's.
    EXPECT_TRUE(r.error().Is(ErrNotProtectedForThisUser())) << c.name << ": " << r.error().Text();
  }
}

TEST_F(UserSecretTest, UnprotectNeverCreatesAKey) {
  // The key is loaded before the blob is looked at, so the missing file is reported although these
  // 40 bytes are no blob either.
  auto r = Unprotect(std::vector<uint8_t>(40), scope_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::IsNotExist(r.error())) << r.error().Text();
  EXPECT_FALSE(fs::exists(scope_.key_dir));
}

// Spoils a good key file in one way per case, then checks that both directions refuse it with the
// expected reason and that neither repairs or replaces it.
TEST_F(UserSecretTest, RefusesUnsafeOrDamagedKeyFilesAndKeepsThem) {
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string want;
  };
  // Each message comes from a different check. The link fails in open itself, because of
  // O_NOFOLLOW, with the system's text made lowercase at the start. A folder does open for reading
  // and is refused by the file type check, which comes before the owner, mode and size checks.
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
    // Starts each case from a fresh key, since the file spoiled by the last one would make this
    // Protect fail.
    fs::remove_all(scope_.key_dir);
    ASSERT_TRUE(Protect(Bytes("x"), scope_));
    c.damage();
    // symlink_status does not follow links, so the link and folder cases count as no file and
    // their content is not compared.
    const bool is_file = fs::is_regular_file(fs::symlink_status(KeyFile()));
    const std::string before = is_file ? ReadAll(KeyFile()) : "";
    for (bool protect : {true, false}) {
      // The blob's content does not matter: loading the key fails first.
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
  // Only root can give a file away, and root's own ID, 0, then differs from the new owner, 65534.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the key file away";
  ASSERT_TRUE(Protect(Bytes("x"), scope_));
  ASSERT_EQ(::chown(KeyFile().c_str(), 65534, 65534), 0);
  auto r = Unprotect(std::vector<uint8_t>(40), scope_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("not owned by the current user"), std::string::npos);
}

// Eight threads find no key at the same moment. A thread that sealed with its own losing key, and
// not the one on disk, would leave a blob that fails to open below.
TEST_F(UserSecretTest, ConcurrentFirstUsesShareOneKey) {
  for (bool hard_links : kLinkModes) {
    SCOPED_TRACE(LinkModeName(hard_links));
    LinkMode mode(hard_links);
    // Removes the key of the previous mode, so that this round is a first use again.
    fs::remove_all(scope_.key_dir);
    constexpr int kThreads = 8;
    std::vector<std::vector<uint8_t>> blobs(kThreads);
    std::vector<std::thread> threads;
    // A failed Protect leaves an empty blob, which the Unprotect after the join refuses, so no
    // assertion has to run inside a thread.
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
}

// Without hard links the key file is written in place, under an exclusive lock on its folder;
// whoever meets it unfinished waits for that lock instead of calling the key damaged or going on
// with half a file.
TEST_F(UserSecretTest, AKeyBeingWrittenInPlaceIsWaitedFor) {
  // A real key is made first and its bytes are kept. The staged creator writes the same bytes
  // later, so this blob must open again once the file is whole.
  auto blob = Protect(Bytes("secret"), scope_);
  ASSERT_TRUE(blob) << blob.error().Text();
  std::vector<uint8_t> key(32);
  ASSERT_TRUE(ReadSecretFile(KeyFile(), key));

  struct Case {
    std::string name;
    // Runs while the key file is unfinished; the check after the key was written whole.
    std::function<core::Status()> act;
  };
  const std::vector<Case> cases = {
      {"Unprotect",
       [&]() -> core::Status {
         auto opened = Unprotect(*blob, scope_);
         if (!opened) return core::Fail(opened.error());
         if (*opened != Bytes("secret")) return core::Fail("opened to other bytes");
         return core::Ok();
       }},
      {"Protect",
       [&]() -> core::Status {
         // Finds the key file present but empty, so it must wait and read again, not make a key.
         auto sealed = Protect(Bytes("more"), scope_);
         if (!sealed) return core::Fail(sealed.error());
         // Sealed under the key being written, not under a key of its own.
         std::vector<uint8_t> now(32);
         if (auto read = ReadSecretFile(KeyFile(), now); !read) return read;
         if (now != key) return core::Fail("the key file was replaced");
         auto opened = Unprotect(*sealed, scope_);
         if (!opened) return core::Fail(opened.error());
         return core::Ok();
       }},
      {"a second creator",
       [&]() -> core::Status {
         // Offers 32 bytes that differ from the key, so a replaced file would show in the
         // comparison below.
         auto created = CreateSecretFileOnce(KeyFile(), std::vector<uint8_t>(32, 9), ".k-");
         if (!created) return core::Fail(created.error());
         if (*created) return core::Fail("created a second time");
         // Compared right after the return: false promises that a creation under way has ended, so
         // the whole key must be there by now.
         if (ReadAll(KeyFile()) != std::string(key.begin(), key.end()))
           return core::Fail("returned before the first creator was done");
         return core::Ok();
       }},
  };
  // The staged creator writes in place in both modes; the mode changes only the link call used by
  // the thread under test.
  for (bool hard_links : kLinkModes) {
    LinkMode mode(hard_links);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(LinkModeName(hard_links)) + ": " + c.name);
      fs::remove(KeyFile());
      // The creator: the folder locked, the file made, its bytes not yet written.
      const int dir = ::open(scope_.key_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(dir, 0);
      // A flock belongs to one open of the folder. The code under test opens the folder itself, so
      // this lock blocks it even within the same process.
      ASSERT_EQ(::flock(dir, LOCK_EX), 0);
      // The file now exists with 0 bytes where 32 are expected, which is how a reader meets an
      // unfinished creation.
      const int file = ::open(KeyFile().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(file, 0);

      core::Status result = core::Fail("not run");
      // Atomic because it is read while the thread runs; result is plain and read only after the
      // join.
      std::atomic<bool> done{false};
      std::thread other([&] {
        result = c.act();
        done = true;
      });
      // Many times the 5 ms between lock attempts, yet far below the 10 s after which waiting
      // would fail.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(done) << "did not wait for the creator";
      // The bytes must be complete before the lock goes, as the waiting thread reads the file
      // again as soon as it gets the lock.
      ASSERT_EQ(::write(file, key.data(), key.size()), static_cast<ssize_t>(key.size()));
      ::close(file);
      ::flock(dir, LOCK_UN);
      ::close(dir);
      other.join();
      EXPECT_TRUE(result) << result.error().Text();
    }
  }
}

// Calls twice for the same path with different data: the first call reports true, the second
// false, and the first data stays.
TEST_F(UserSecretTest, CreateSecretFileOnceKeepsTheFirst) {
  for (bool hard_links : kLinkModes) {
    SCOPED_TRACE(LinkModeName(hard_links));
    LinkMode mode(hard_links);
    const fs::path dir = root_ / LinkModeName(hard_links);
    fs::create_directory(dir);
    const fs::path file = dir / "once";
    auto first = CreateSecretFileOnce(file, Bytes("first"), ".once-");
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_TRUE(*first);
    auto second = CreateSecretFileOnce(file, Bytes("second"), ".once-");
    ASSERT_TRUE(second) << second.error().Text();
    EXPECT_FALSE(*second);
    EXPECT_EQ(ReadAll(file), "first");
    EXPECT_EQ(Mode(file), 0600u);
    // Fails when the temporary file is opened, before any link is tried, so the error names a
    // missing path in both modes.
    auto missing = CreateSecretFileOnce(dir / "no-such-dir" / "f", Bytes("x"), ".once-");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(core::IsNotExist(missing.error()));
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1u) << "only the final file; no temporary name";
  }
}

// Puts something at the path beforehand and checks that creation returns false, not an error, and
// leaves it alone.
TEST_F(UserSecretTest, CreateSecretFileOnceNeverReplacesWhatIsThere) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  // The empty file looks like an unfinished creation, but nobody holds the folder lock, so the
  // wait ends at once. The link to nowhere counts as present because the name is taken, even
  // though its target is missing.
  const std::vector<Case> cases = {
      {"a file", [](const fs::path& p) { std::ofstream(p) << "theirs"; }},
      {"an empty file", [](const fs::path& p) { std::ofstream{p}; }},
      {"a link to nowhere", [this](const fs::path& p) { fs::create_symlink(root_ / "gone", p); }},
  };
  for (bool hard_links : kLinkModes) {
    LinkMode mode(hard_links);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(LinkModeName(hard_links)) + ": " + c.name);
      const fs::path dir = root_ / "there";
      fs::remove_all(dir);
      fs::create_directory(dir);
      const fs::path file = dir / "once";
      c.make(file);
      const fs::file_status before = fs::symlink_status(file);
      // A link's type is compared but its content is not, as there is no target to read.
      const std::string content = fs::is_symlink(before) ? "" : ReadAll(file);
      auto created = CreateSecretFileOnce(file, Bytes("ours"), ".once-");
      ASSERT_TRUE(created) << created.error().Text();
      EXPECT_FALSE(*created);
      EXPECT_EQ(fs::symlink_status(file).type(), before.type());
      if (!fs::is_symlink(before)) {
        EXPECT_EQ(ReadAll(file), content);
      }
      EXPECT_FALSE(fs::exists(root_ / "gone")) << "the link is not followed";
      size_t entries = 0;
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
      EXPECT_EQ(entries, 1u) << "no temporary name";
    }
  }
}

// With hard links the link call itself picks the winner. Without them, creators queue for the
// folder lock and the exclusive open lets just one through. The rounds repeat because the
// interleaving differs from run to run.
TEST_F(UserSecretTest, ConcurrentCreatorsEndWithOneWholeFile) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  for (bool hard_links : kLinkModes) {
    LinkMode mode(hard_links);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(LinkModeName(hard_links)) + ", round " + std::to_string(round));
      const fs::path dir = root_ / "race";
      fs::remove_all(dir);
      fs::create_directory(dir);
      const fs::path file = dir / "once";
      // Every creator has data of its own, long enough that a write in place is seen unfinished.
      std::vector<std::vector<uint8_t>> data(kThreads);
      for (auto& d : data) {
        d.resize(64 * 1024);
        core::RandomBytes(d);
      }
      // Each thread writes only its own element here and in seen, so no lock is needed. The
      // initial error would expose a thread that stored nothing.
      std::vector<core::Result<bool>> results(kThreads, core::Fail("not run"));
      std::vector<std::string> seen(kThreads);
      // Holds the threads back until all are started, so that their calls overlap.
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
          while (!go) std::this_thread::yield();
          results[i] = CreateSecretFileOnce(file, data[i], ".once-");
          seen[i] = ReadAll(file);  // what this creator goes on with
        });
      go = true;
      for (auto& t : threads) t.join();
      int winner = -1;
      for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(results[i]) << results[i].error().Text();
        if (*results[i]) {
          EXPECT_EQ(winner, -1) << "two creators made the file";
          winner = i;
        }
      }
      // Exactly one creator must report true: the loop above rejects a second, this line rejects
      // none.
      ASSERT_NE(winner, -1);
      const std::string want(data[winner].begin(), data[winner].end());
      EXPECT_EQ(ReadAll(file), want);
      // Losers are checked too: each read the file right after its call returned, so a partial
      // read here would mean that call did not wait for the winner.
      for (int i = 0; i < kThreads; ++i) EXPECT_EQ(seen[i], want) << "creator " << i;
      size_t entries = 0;
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
      EXPECT_EQ(entries, 1u) << "no temporary name";
    }
  }
}

}  // namespace
}  // namespace movra::usersecret
