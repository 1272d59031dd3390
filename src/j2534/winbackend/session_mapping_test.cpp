/*
 * Drives session mapping registration and removal through a temporary machine fixture, where a
 * mapping is a library file in the install folder paired with a registry key that names it. Each
 * test gets its own fixture with the install folder already made, registers through the shared
 * helper or the direct call, then inspects the folder and the key separately. That double look
 * matters because a failed or refused operation must not leave one half without the other. Removal
 * is tested both through the remover that registration returns and through the call that names the
 * mapping's identifiers and a user.
 */
#include "j2534/winbackend/session_mapping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "j2534/winbackend/install_fixture.h"
#include "j2534/winbackend/message.h"
#include "platform/secure_file.h"
#include "platform/sys_error.h"

namespace movra::winbackend {
namespace {

namespace fs = std::filesystem;
using platform::RegistryView;

constexpr std::string_view kID = "0123456789abcdef";
constexpr std::string_view kShare = "123456789";
// The key name is built from the two values above: the whole share, then the first six characters
// of the ID, so 0123456789abcdef contributes 012345. The library file name carries the full ID
// instead. Changing either constant means changing this one too.
constexpr std::string_view kKey = "SOFTWARE\\PassThruSupport.04.04\\Movra 123456789 012345";

class MappingTest : public ::testing::Test {
 protected:
  // Registration refuses a missing install folder, so without this step the tests that expect
  // success would fail.
  void SetUp() override { fs::create_directories(machine_.folder()); }

  fs::path LibraryPath() const { return machine_.folder() / "Movra-0123456789abcdef.so"; }

  // Names in the install folder other than the installed library and logs.
  std::vector<std::string> Leftovers() const {
    // Both prefixes are collected, and the installed library begins with the second one. A
    // successful registration therefore gives exactly one name, and an empty list means that the
    // library is gone as well as the staged file.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(machine_.folder())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".movra-j2534-") || name.starts_with("Movra-")) names.push_back(name);
    }
    return names;
  }

  // Opens without creating, so a failed result also serves the tests as proof that the key is
  // absent.
  core::Result<platform::RegistryKey> Key() {
    return machine_.env().machine.registry.OpenKey(RegistryView::k64, kKey,
                                                   platform::kKeyAllAccess);
  }

  core::Result<MappingRemover> Register(const j2534::RegistryProfile* profile = nullptr) {
    return RegisterSessionMapping(machine_.env(), kID, kShare, library_, profile);
  }

  fixture::TempMachine machine_;
  const std::vector<uint8_t> library_ = fixture::Library();
};

TEST_F(MappingTest, RegisterAndRemove) {
  auto remover = Register();
  ASSERT_TRUE(remover) << remover.error().Text();

  auto same = platform::FileEquals(LibraryPath(), library_);
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);
  // lstat does not follow links, so the count read here belongs to the directory entry itself and
  // not to a target it might point to.
  struct stat st {};
  ASSERT_EQ(::lstat(LibraryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);  // the staged name is gone
  EXPECT_EQ(Leftovers(), std::vector<std::string>{LibraryPath().filename().string()});

  auto key = Key();
  ASSERT_TRUE(key) << key.error().Text();
  auto info = key->Info();
  ASSERT_TRUE(info);
  // A volatile key is not kept across a restart of the system, so a mapping that nobody removed
  // does not persist in the registry.
  EXPECT_TRUE(info->is_volatile);
  EXPECT_EQ(*key->GetString("MovraOwner"), "Movra Remote J2534 04.04");
  EXPECT_EQ(*key->GetString("Vendor"), "Movra");
  EXPECT_EQ(*key->GetString("Name"), "Movra 123456789 012345");
  EXPECT_EQ(*key->GetString("FunctionLibrary"), LibraryPath().string());
  for (std::string_view protocol : kProtocolValues) EXPECT_EQ(*key->GetDword(protocol), 1u);
  EXPECT_FALSE(key->GetValue("DiCECompatible"));
  EXPECT_EQ(*key->GetDword("MovraUser"), ::geteuid());

  ASSERT_TRUE((*remover)()) << "remove";
  EXPECT_FALSE(Key());
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_TRUE((*remover)());  // nothing left: still fine
}

TEST_F(MappingTest, SecondRegistrationFailsAtTheLinkAndKeepsTheFirst) {
  auto first = Register();
  ASSERT_TRUE(first);
  auto second = Register();
  ASSERT_FALSE(second);
  // The second call finds both the file name and the key taken. EEXIST, not
  // kErrSessionEntryExists, shows that the file name is what stops it, before the key is
  // considered.
  EXPECT_EQ(platform::ErrnoOf(second.error()), EEXIST) << second.error().Text();
  EXPECT_TRUE(Key());
  // One name left means two things: the failed attempt cleared its staged file, and its cleanup
  // did not take the first registration's library.
  EXPECT_EQ(Leftovers(), std::vector<std::string>{LibraryPath().filename().string()});
  EXPECT_TRUE((*first)());
}

TEST_F(MappingTest, FailuresLeaveNothingBehind) {
  j2534::RegistryProfile bad_profile;  // no name
  // Taken from the profile's own validation, so the test follows that wording instead of repeating
  // it.
  const std::string bad_profile_error = bad_profile.Validate().error().Text();
  struct Case {
    std::string name;
    std::string id, share;
    std::vector<uint8_t> library;
    std::function<void()> before;
    std::string want;
  };
  const std::string ids = std::string(kErrInvalidMappingIdentifiers);
  // Lives outside the case's callback so that the lock is still held when registration runs; a
  // local in the lambda would release it too early.
  std::optional<platform::NamedMutex> held;
  const std::vector<Case> cases = {
      {"upper-case ID", "0123456789ABCDEF", "123456789", library_, nullptr, ids},
      {"short ID", "0123456789abcde", "123456789", library_, nullptr, ids},
      {"short share", "0123456789abcdef", "12345678", library_, nullptr, ids},
      {"share with a letter", "0123456789abcdef", "12345678a", library_, nullptr, ids},
      {"32-bit library", "0123456789abcdef", "123456789", fixture::Library(fixture::Lib32()),
       nullptr, std::string(kErrInvalidMappingDLL)},
      {"not a library",
       "0123456789abcdef",
       "123456789",
       {1, 2, 3},
       nullptr,
       std::string(kErrInvalidMappingDLL)},
      {"no admin", "0123456789abcdef", "123456789", library_, [&] { machine_.set_admin(false); },
       std::string(kErrAdminRequired)},
      {"registration busy", "0123456789abcdef", "123456789", library_,
       [&] {
         held.emplace(
             *platform::NamedMutex::TryLock(kRegistrationMutexName, machine_.env().mutexes));
       },
       std::string(kErrRegistrationBusy)},
      {"key exists", "0123456789abcdef", "123456789", library_,
       [&] {
         // This key is not undone by the loop, so the case has to stay last: a valid registration
         // placed after it would meet the key too.
         ASSERT_TRUE(machine_.env().machine.registry.CreateKey(RegistryView::k64, kKey,
                                                               platform::kKeyAllAccess));
       },
       std::string(kErrSessionEntryExists)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    auto remover = RegisterSessionMapping(machine_.env(), c.id, c.share, c.library, nullptr);
    ASSERT_FALSE(remover);
    EXPECT_EQ(remover.error().Text(), c.want);
    EXPECT_TRUE(Leftovers().empty());
    // Restores the admin right and frees the mutex, so that the next case fails for its own reason
    // only.
    machine_.set_admin(true);
    held.reset();
  }
  // The key from the last case still exists, yet the profile's error is expected, so the profile
  // must be checked before the key.
  auto with_profile = Register(&bad_profile);
  ASSERT_FALSE(with_profile);
  EXPECT_EQ(with_profile.error().Text(), bad_profile_error);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(MappingTest, InstallFolderMustBeARealFolder) {
  fs::remove_all(machine_.folder());
  // The folder must not be created on demand either: the symlink made below under the same path
  // would throw if it existed.
  EXPECT_FALSE(Register());
  const fs::path elsewhere = machine_.root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, machine_.folder());
  auto linked = Register();
  ASSERT_FALSE(linked);
  // The link leads to a real, writable directory, so the refusal rests on the entry being a link.
  // The empty target shows that nothing was written through it.
  EXPECT_EQ(linked.error().Text(),
            Fill(kErrNotOrdinaryDirectoryFormat, {machine_.folder().string()}));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(MappingTest, PathTooLong) {
  // Each component stays below the usual 255-byte name limit, so the folders can be created. The
  // whole path is what grows: 242 characters here, 6 for the J2534 folder and 26 for the library
  // name add 274 to the root.
  fs::path deep = machine_.root() / std::string(200, 'd') / std::string(40, 'e');
  machine_.env().movra_dir = deep;
  fs::create_directories(deep / "J2534");
  auto remover = Register();
  ASSERT_FALSE(remover);
  EXPECT_EQ(remover.error().Text(), kErrMappingPathTooLong);
  EXPECT_TRUE(fs::is_empty(deep / "J2534"));
}

TEST_F(MappingTest, RemoverLeavesAChangedRegistrationAlone) {
  struct Case {
    std::string name;
    // Runs between registration and removal, and each change spoils one thing the remover relies
    // on: the marker, or a library value that is a string naming its own file.
    std::function<void(const platform::RegistryKey&)> change;
  };
  const std::vector<Case> cases = {
      {"library elsewhere",
       [](const platform::RegistryKey& k) {
         ASSERT_TRUE(k.SetString("FunctionLibrary", "/x.so"));
       }},
      {"marker gone",
       [](const platform::RegistryKey& k) { ASSERT_TRUE(k.DeleteValue("MovraOwner")); }},
      {"library not a string",
       [](const platform::RegistryKey& k) { ASSERT_TRUE(k.SetDword("FunctionLibrary", 1)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto remover = Register();
    ASSERT_TRUE(remover) << remover.error().Text();
    c.change(*Key());
    auto removed = (*remover)();
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().Text(), kErrMappingOwnershipChanged);
    EXPECT_TRUE(Key());
    EXPECT_TRUE(fs::exists(LibraryPath()));
    // Clean up for the next case.
    ASSERT_TRUE(machine_.env().machine.registry.DeleteKey(RegistryView::k64, kKey));
    // With the key gone, the same remover succeeds and takes the library file, so an earlier
    // refusal does not use it up. The next case needs that file name free, or its registration
    // would fail.
    ASSERT_TRUE((*remover)());
  }
}

// Root writes and removes the mappings of users without the right: each user's only for that
// user, whatever identifiers another one names.
TEST_F(MappingTest, RemovalForAUserTakesThatUsersMappingOnly) {
  constexpr uid_t kA = 61001, kB = 61002;
  struct Case {
    std::string name;
    uid_t remover;
    bool removed;
  };
  for (const Case& c :
       std::vector<Case>{{"another user", kB, false}, {"the user", kA, true}, {"root", 0, true}}) {
    SCOPED_TRACE(c.name);
    auto made = RegisterSessionMapping(machine_.env(), kID, kShare, library_, nullptr, kA);
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_EQ(*Key()->GetDword("MovraUser"), kA);
    auto removed = RemoveSessionMapping(machine_.env(), kID, kShare, c.remover);
    // The text is read only on failure, because calling error() on an expected that holds a value
    // is undefined.
    EXPECT_EQ(removed.has_value(), c.removed) << (removed ? "" : removed.error().Text());
    EXPECT_EQ(Key().has_value(), !c.removed);
    EXPECT_EQ(fs::exists(LibraryPath()), !c.removed);
    if (!c.removed) {
      EXPECT_EQ(removed.error().Text(), kErrMappingOfAnotherUser);
      // The refused case still has its mapping, so the owner removes it here; otherwise the next
      // round could not register.
      ASSERT_TRUE(RemoveSessionMapping(machine_.env(), kID, kShare, kA));
    }
    // Gone already: fine, also for another user.
    EXPECT_TRUE(RemoveSessionMapping(machine_.env(), kID, kShare, kB));
  }
  // A key without the user named: only root removes it; bad identifiers reach nothing.
  auto made = Register();
  ASSERT_TRUE(made);
  ASSERT_TRUE(Key()->DeleteValue("MovraUser"));
  EXPECT_EQ(RemoveSessionMapping(machine_.env(), kID, kShare, kA).error().Text(),
            kErrMappingOfAnotherUser);
  // Nor a library name whose key is gone.
  ASSERT_TRUE(machine_.env().machine.registry.DeleteKey(RegistryView::k64, kKey));
  // Only the library file remains, with no record of its user, so a user other than root is
  // refused. Root's call further down does remove it.
  EXPECT_EQ(RemoveSessionMapping(machine_.env(), kID, kShare, kA).error().Text(),
            kErrMappingOfAnotherUser);
  EXPECT_TRUE(fs::exists(LibraryPath()));
  // The ID becomes part of a file name, so its form is checked even for root.
  EXPECT_EQ(RemoveSessionMapping(machine_.env(), "../../x", kShare, 0).error().Text(),
            kErrInvalidMappingIdentifiers);
  EXPECT_TRUE(RemoveSessionMapping(machine_.env(), kID, kShare, 0));
  EXPECT_TRUE(Leftovers().empty());
  machine_.set_admin(false);
  // The mapping is already gone, which would otherwise count as success, so the admin right must
  // be checked before that.
  EXPECT_EQ(RemoveSessionMapping(machine_.env(), kID, kShare, 0).error().Text(), kErrAdminRequired);
}

}  // namespace
}  // namespace movra::winbackend
