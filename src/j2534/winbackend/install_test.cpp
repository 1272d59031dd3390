/*
 * Runs install, status, repair and uninstall on a registry, run folder and movra folder under a
 * temporary root, then checks the files, keys and error texts they leave. A test changes the
 * machine through the public functions or by seeding and spoiling parts by hand, and reads the
 * result back through InstallStatus, the registry and the folder listing. Refusals are checked
 * twice, by their exact text and by what must still be untouched. The texts are spelled out here
 * instead of taken from the constants, so a changed wording shows up as a failure. The right to
 * change the machine is a flag of the fixture, but one case hands a file to another user, which
 * Linux allows only with the privilege to do so.
 */
#include "j2534/winbackend/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "j2534/winbackend/install_fixture.h"
#include "j2534/winbackend/profile_apply.h"

namespace movra::winbackend {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Installation and outside the unnamed one below. Failed comparisons then show the JSON instead of
// raw bytes.
void PrintTo(const Installation& i, std::ostream* os) { *os << ToJson(i).dump(); }

namespace {

namespace fs = std::filesystem;
using platform::RegistryView;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr RegistryView k64 = RegistryView::k64;

// GoogleTest builds a new fixture object for each test, so a test starts with no keys and no
// install folder and cannot see what another one left.
class InstallTest : public ::testing::Test {
 protected:
  InstallEnv& env() { return machine_.env(); }
  const platform::Registry& registry() { return env().machine.registry; }

  // An error marks the test as failed but does not stop it: the caller gets a default
  // Installation, which reads as not installed with an empty path.
  Installation Status() {
    auto status = InstallStatus(env(), lib_);
    EXPECT_TRUE(status) << status.error().Text();
    if (!status || status->size() != 1) return {};
    return status->front();
  }
  // A key counts as present when it opens for reading; a failure to open it for whatever reason
  // counts as absent.
  bool KeyExists(std::string_view path) {
    return registry().OpenKey(k64, path, platform::kKeyRead).has_value();
  }
  // A key as another product, or an older version of this one, left it.
  void SeedKey(std::string_view path, bool owned) {
    auto key = registry().CreateKey(k64, path, platform::kKeyAllAccess);
    ASSERT_TRUE(key);
    // The marker is the only difference between an owned and a foreign key here. Both get the same
    // FunctionLibrary outside the install folder, which later lets a test prove that a foreign
    // value was not rewritten.
    if (owned) {
      ASSERT_TRUE(key->key.SetString(kOwnerValue, kOwnerMarker));
    }
    ASSERT_TRUE(key->key.SetString("FunctionLibrary", "/opt/other/lib.so"));
  }
  std::vector<std::string> FolderEntries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(machine_.folder()))
      names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted for ElementsAre. Byte
    // order puts "Movra-J2534-calls.log" before "Movra.so", because '-' (0x2D) is less than '.'
    // (0x2E). A leftover staging file would be listed too, as its leading dot does not hide it
    // from the iterator.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Its may_change_machine callback captures the TempMachine's own address, so the object must
  // stay where it was built; tests change it through env() and set_admin.
  fixture::TempMachine machine_;
  // The image handed to the operations. Tests that need a different one copy it and flip a bit,
  // which keeps the size equal.
  std::vector<uint8_t> lib_ = fixture::Library();
};

TEST_F(InstallTest, InstallWritesLibraryLogsAndEntry) {
  // A machine without the entry or the folder is a normal state for the status, not an error.
  EXPECT_EQ(Status(), (Installation{"x64", false, ""}));
  ASSERT_TRUE(InstallVirtual(env(), lib_));
  EXPECT_EQ(Status(), (Installation{"x64", true, machine_.library().string()}));
  EXPECT_EQ(ToJson(Status()).dump(), R"({"architecture":"x64","installed":true,"path":")" +
                                         machine_.library().string() + R"("})");

  // Nothing staged is left behind; the library is readable by every user.
  EXPECT_THAT(FolderEntries(),
              ElementsAre("Movra-J2534-calls.log", "Movra-J2534-errors.log", "Movra.so"));
  struct stat st {};
  ASSERT_EQ(::lstat(machine_.library().c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and set-id bits: 0100644 & 07777 is
  // 0644. Because lstat does not follow links, a link here would show its own mode and fail the
  // check.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::lstat(machine_.folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  auto entry = registry().OpenKey(k64, kVirtualEntryKey, platform::kKeyRead);
  ASSERT_TRUE(entry);
  // ElementsAre also checks the order: four identifying values, the ten protocol values, then
  // DiCECompatible, 15 in all. Reordering the writes fails here even if the values are right.
  EXPECT_THAT(*entry->ValueNames(),
              ElementsAre("MovraOwner", "Vendor", "Name", "FunctionLibrary", "CAN", "ISO15765",
                          "ISO9141", "ISO14230", "J1850VPW", "J1850PWM", "SCI_A_ENGINE",
                          "SCI_A_TRANS", "SCI_B_ENGINE", "SCI_B_TRANS", "DiCECompatible"));
  EXPECT_EQ(*entry->GetString("FunctionLibrary"), machine_.library().string());
  EXPECT_EQ(*entry->GetDword("DiCECompatible"), 0u);
}

// Each round installs, confirms that the status is good, breaks one part, expects the status to
// drop, and then lets PrepareVirtual mend it. All rounds share one machine, so a case must not
// leave damage that the next install cannot repair.
TEST_F(InstallTest, StatusNotInstalledWhenAnyPartIsOff) {
  struct Case {
    std::string name;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"library differs by one byte",
       [&] {
         auto other = lib_;
         // Flipping the lowest bit of the last byte keeps the length the same, so only a
         // comparison of the contents can notice. The stream then truncates and rewrites the
         // existing file, which leaves its owner and mode as they were.
         other.back() ^= 1;
         fixture::ClearAttributes(machine_.library());
         std::ofstream(machine_.library(), std::ios::binary)
             .write(reinterpret_cast<const char*>(other.data()), other.size());
       }},
      {"library missing", [&] { fs::remove(machine_.library()); }},
      {"log missing",
       [&] {
         fixture::ClearAttributes(machine_.folder() / kCallsLogName);
         fs::remove(machine_.folder() / kCallsLogName);
       }},
      {"log mode changed",
       [&] {
         // Linux refuses a mode change on an append-only file, just as it refuses to remove one,
         // so the attribute has to be cleared before the permissions are set.
         fixture::ClearAttributes(machine_.folder() / kErrorsLogName);
         fs::permissions(machine_.folder() / kErrorsLogName, fs::perms(0600));
       }},
      {"protocol value missing",
       [&] {
         auto key = registry().OpenKey(k64, kVirtualEntryKey, platform::kKeyAllAccess);
         ASSERT_TRUE(key->DeleteValue("ISO9141"));
       }},
      {"FunctionLibrary elsewhere",
       [&] {
         auto key = registry().OpenKey(k64, kVirtualEntryKey, platform::kKeyAllAccess);
         // The file in the install folder stays intact here. The status must still drop, because
         // the entry has to name that exact path, not merely some Movra.so.
         ASSERT_TRUE(key->SetString("FunctionLibrary", "/opt/MOVRA/J2534/Movra.so"));
       }},
      {"older entry still owned", [&] { SeedKey(kOlderEntryKey, true); }},
      // The image's bytes, but put there by someone else, or where others may change it.
      {"library of another user",
       [&] { ASSERT_EQ(::chown(machine_.library().c_str(), 65534, 65534), 0); }},
      {"library writable by its group",
       [&] { fs::permissions(machine_.library(), fs::perms(0664)); }},
      {"install folder writable by its group",
       [&] { fs::permissions(machine_.folder(), fs::perms(0775)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(InstallVirtual(env(), lib_));
    // Without this check a status that was already false would let the expectation after spoil()
    // pass for the wrong reason.
    ASSERT_TRUE(Status().Installed);
    c.spoil();
    EXPECT_FALSE(Status().Installed);
    // PrepareVirtual repairs every one of them.
    auto prepared = PrepareVirtual(env(), lib_);
    if (c.name == "install folder writable by its group") {
      // The folder is not the library's to fix: it stays not installed until it is.
      ASSERT_TRUE(prepared) << prepared.error().Text();
      EXPECT_FALSE(prepared->front().Installed);
      fs::permissions(machine_.folder(), fs::perms(0755));
      continue;
    }
    ASSERT_TRUE(prepared) << prepared.error().Text();
    EXPECT_TRUE(prepared->front().Installed);
    EXPECT_FALSE(KeyExists(kOlderEntryKey));
  }
}

TEST_F(InstallTest, InstallMigratesTheOlderEntry) {
  SeedKey(kOlderEntryKey, true);
  fs::create_directories(machine_.folder());
  std::ofstream(machine_.folder() / kOlderLibraryName) << "old";
  // The seeded key names /opt/other/lib.so, yet the expected path is the older library's name in
  // the install folder. For an older entry the reported path therefore comes from the folder, not
  // from the key's FunctionLibrary. The file's content, just "old", does not matter either.
  EXPECT_EQ(Status(),
            (Installation{"x64", false, (machine_.folder() / kOlderLibraryName).string()}));
  ASSERT_TRUE(InstallVirtual(env(), lib_));
  EXPECT_FALSE(KeyExists(kOlderEntryKey));
  EXPECT_FALSE(fs::exists(machine_.folder() / kOlderLibraryName));
  EXPECT_TRUE(Status().Installed);
}

TEST_F(InstallTest, ForeignEntriesAreNeverTouched) {
  SeedKey(kVirtualEntryKey, false);
  const std::string taken = "x64 注册表中的 Movra 已被其他产品占用";
  EXPECT_EQ(InstallVirtual(env(), lib_).error().Text(), taken);
  EXPECT_EQ(UninstallVirtual(env()).error().Text(), taken);
  // The foreign library's path is not reported: an entry without the marker reads the same as no
  // entry at all.
  EXPECT_EQ(Status(), (Installation{"x64", false, ""}));
  auto key = registry().OpenKey(k64, kVirtualEntryKey, platform::kKeyRead);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key->GetString("FunctionLibrary"), "/opt/other/lib.so");
  // The refused install did not even create the folder, so ownership has to be checked before the
  // file system is changed.
  EXPECT_FALSE(fs::exists(machine_.folder()));

  // A foreign older entry is not migrated either.
  ASSERT_TRUE(machine_.env().machine.registry.DeleteKey(k64, kVirtualEntryKey));
  SeedKey(kOlderEntryKey, false);
  ASSERT_TRUE(InstallVirtual(env(), lib_));
  EXPECT_TRUE(KeyExists(kOlderEntryKey));
  EXPECT_TRUE(Status().Installed);
}

TEST_F(InstallTest, UninstallRemovesLibraryAndEntryButKeepsLogs) {
  // Uninstalling from an empty machine succeeds and must not create the install folder on the way.
  ASSERT_TRUE(UninstallVirtual(env())) << "nothing installed: nothing to do";
  EXPECT_FALSE(fs::exists(machine_.folder()));

  ASSERT_TRUE(InstallVirtual(env(), lib_));
  ASSERT_TRUE(UninstallVirtual(env()));
  EXPECT_FALSE(KeyExists(kVirtualEntryKey));
  // Only the program's own entry goes. The parent key is shared with other products' entries and
  // has to survive.
  EXPECT_TRUE(KeyExists(kPassThru0404Key));
  EXPECT_THAT(FolderEntries(), ElementsAre("Movra-J2534-calls.log", "Movra-J2534-errors.log"));
  EXPECT_EQ(Status(), (Installation{"x64", false, ""}));

  // Installing again finds the logs as they were left.
  ASSERT_TRUE(InstallVirtual(env(), lib_));
  EXPECT_TRUE(Status().Installed);
}

// Every planted object leads to a refusal with the exact path in its text, and the victim file
// shows whether something was written through a link.
TEST_F(InstallTest, PlantedLinksAreRefusedUntouched) {
  const fs::path victim = machine_.root() / "victim.so";
  std::ofstream(victim) << "victim";
  struct Case {
    std::string name;
    fs::path where;
    std::function<void(const fs::path&)> plant;
    std::string want;
  };
  const fs::path folder = machine_.folder();
  const Case cases[] = {
      {"symlink at the library", machine_.library(),
       [&](const fs::path& p) { fs::create_symlink(victim, p); },
       "J2534 DLL 安装路径不是普通文件 (" + machine_.library().string() + ")"},
      {"hard link at the library", machine_.library(),
       [&](const fs::path& p) { fs::create_hard_link(victim, p); },
       "J2534 DLL 安装路径不是普通文件 (" + machine_.library().string() + ")"},
      {"folder at the library", machine_.library(),
       [&](const fs::path& p) { fs::create_directory(p); },
       "J2534 DLL 安装路径不是普通文件 (" + machine_.library().string() + ")"},
      {"symlink at a log", folder / kErrorsLogName,
       [&](const fs::path& p) { fs::create_symlink(victim, p); },
       "准备 J2534 日志 \"Movra-J2534-errors.log\": J2534 日志需要普通的单链接文件 (" +
           (folder / kErrorsLogName).string() + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round removed the whole folder, so it is made again before the next object is
    // planted.
    fs::create_directories(folder);
    c.plant(c.where);
    auto st = InstallVirtual(env(), lib_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_FALSE(KeyExists(kVirtualEntryKey));
    // Fails if a regular, unlinked file now stands at the library's path while the victim has a
    // single link. A planted symlink, folder or hard link (victim count 2) makes the condition
    // false by itself, so this matters for the log case: there the library must not have been put
    // in place once the log was refused.
    EXPECT_FALSE(fs::exists(machine_.library()) && fs::is_regular_file(machine_.library()) &&
                 !fs::is_symlink(machine_.library()) && fs::hard_link_count(victim) == 1);
    std::ifstream in(victim);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "victim");
    // An install may have left append-only logs, which a plain remove_all cannot delete. Planted
    // links are removed without following them, so the victim stays and its link count falls back
    // to 1.
    fixture::RemoveTree(folder);
  }

  // Uninstall refuses a link at the library too, and keeps the entry.
  ASSERT_TRUE(InstallVirtual(env(), lib_));
  fs::remove(machine_.library());
  fs::create_symlink(victim, machine_.library());
  EXPECT_THAT(UninstallVirtual(env()).error().Text(), HasSubstr("J2534 DLL 安装路径不是普通文件"));
  // The entry survives because the library's path is checked before the key is deleted; the other
  // order would leave a half-removed installation.
  EXPECT_TRUE(KeyExists(kVirtualEntryKey));
  EXPECT_TRUE(fs::exists(victim));
}

TEST_F(InstallTest, LinkInPlaceOfTheInstallFolderIsRefused) {
  const fs::path elsewhere = machine_.root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(machine_.folder().parent_path());
  // The link leads to a real, empty folder, so a check that follows links would accept it. The
  // folder must still be empty afterwards, without even a log in it.
  fs::create_directory_symlink(elsewhere, machine_.folder());
  EXPECT_EQ(InstallVirtual(env(), lib_).error().Text(),
            "J2534 安装路径不是普通目录 (" + machine_.folder().string() + ")");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(InstallTest, StagedLibraryMustBeX64) {
  const auto lib32 = fixture::Library(fixture::Lib32());
  EXPECT_EQ(InstallVirtual(env(), lib32).error().Text(), "暂存的 x64 虚拟 J2534 DLL 无效");
  // The logs are already there when the staged image is rejected, which fixes the order: logs
  // first, then the library, then the entry. The temporary file must be gone by now.
  EXPECT_THAT(FolderEntries(), ElementsAre("Movra-J2534-calls.log", "Movra-J2534-errors.log"));
  EXPECT_FALSE(KeyExists(kVirtualEntryKey));
}

TEST_F(InstallTest, ChangesNeedTheRightToChangeTheMachine) {
  ASSERT_TRUE(InstallVirtual(env(), lib_));
  machine_.set_admin(false);
  EXPECT_TRUE(InstallVirtual(env(), lib_).error().Is(ErrAdminRequired()));
  EXPECT_EQ(UninstallVirtual(env()).error().Text(),
            "请以管理员身份运行后安装或卸载虚拟 J2534 设备");
  // A complete installation needs no change, so no right either.
  auto prepared = PrepareVirtual(env(), lib_);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->front(), (Installation{"x64", true, machine_.library().string()}));
  // A broken one stays broken without the right, and PrepareVirtual reports it instead of failing.
  auto other = lib_;
  // The installed file is untouched; passing a different image is what makes it outdated, as after
  // a program update.
  other.back() ^= 1;
  prepared = PrepareVirtual(env(), other);
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(prepared->front().Installed);
  EXPECT_TRUE(VirtualDLLMatchesEmbedded(machine_.library(), lib_));
  // A profile change that needs the right reports it to PrepareVirtual, which then shows every
  // entry as not installed.
  auto entry = registry().OpenKey(k64, kVirtualEntryKey, platform::kKeyAllAccess);
  // The flag set above restricts only the install operations. The registry itself still accepts
  // this write, which turns a protocol off behind their back.
  ASSERT_TRUE(entry->SetDword("CAN", 0));
  prepared = PrepareVirtual(env(), lib_);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->front(), (Installation{"x64", false, machine_.library().string()}));

  // A failure to tell is returned as it is.
  machine_.env().may_change_machine = []() -> core::Result<bool> {
    // The callback's own error must come through unchanged and not be turned into
    // ErrAdminRequired, which would tell the user something that is not known.
    return core::Fail("cannot read capabilities");
  };
  EXPECT_EQ(UninstallVirtual(env()).error().Text(), "cannot read capabilities");
}

TEST_F(InstallTest, EmptyLibraryFailsBeforeTheMutex) {
  // Holding the mutex from the test makes the order of checks visible: the empty image is reported
  // even now, while a valid one gets the busy error.
  auto held = platform::NamedMutex::TryLock(kRegistrationMutexName, env().mutexes);
  ASSERT_TRUE(held);
  EXPECT_EQ(InstallVirtual(env(), {}).error().Text(), "x64 虚拟 J2534 DLL 资源为空");
  EXPECT_EQ(InstallVirtual(env(), lib_).error().Text(), "J2534 安装或卸载正在进行");
  EXPECT_TRUE(UninstallVirtual(env()).error().Is(ErrRegistrationBusy()));
  // The status takes no mutex.
  EXPECT_FALSE(Status().Installed);
  held->Unlock();
  EXPECT_TRUE(InstallVirtual(env(), lib_));
}

TEST_F(InstallTest, ConcurrentInstallsRefuseRatherThanWait) {
  constexpr int kThreads = 8;
  std::atomic<int> ok{0}, busy{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      auto st = InstallVirtual(env(), lib_);
      if (st)
        ++ok;
      else if (st.error().Text() == "J2534 安装或卸载正在进行")
        ++busy;
      else
        ++other;
    });
  for (auto& t : threads) t.join();
  // Nobody holds the mutex at the start, so at least one thread gets it. The others either find it
  // held or install again after it is freed, so 3 successes and 5 refusals are as valid as 8
  // successes; only a different error is wrong.
  EXPECT_GE(ok, 1);
  EXPECT_EQ(ok + busy, kThreads);
  EXPECT_EQ(other, 0);
  EXPECT_TRUE(Status().Installed);
}

TEST_F(InstallTest, RegistrationOptions) {
  const std::string session = std::string(kPassThru0404Key) + "\\Movra 123456789";
  const fs::path lib = machine_.folder() / "session.so";
  // Neither the parent key nor session.so exists yet. The parent is created on the way as a
  // lasting key although the entry under it is volatile, and the library path is recorded without
  // the file being there.
  ASSERT_TRUE(WriteVirtualRegistrationWithOptions(env(), session, "Movra 123456789", lib,
                                                  platform::KeyOptions::kVolatile));
  auto key = registry().OpenKey(k64, session, platform::kKeyRead);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->Info()->is_volatile);
  EXPECT_FALSE(registry().OpenKey(k64, kPassThru0404Key, platform::kKeyRead)->Info()->is_volatile);
  EXPECT_EQ(*key->GetString("Name"), "Movra 123456789");
  EXPECT_FALSE(key->GetValue("DiCECompatible")) << "session entries carry no DiCE flag";
  // A session entry must be new, even when the key is the program's own.
  EXPECT_EQ(WriteVirtualRegistrationWithOptions(env(), session, "Movra 123456789", lib,
                                                platform::KeyOptions::kVolatile)
                .error()
                .Text(),
            "J2534 会话注册项已存在");
  // An existing key without the marker is another product's.
  SeedKey(std::string(kPassThru0404Key) + "\\Acme", false);
  // kNonVolatile accepts an existing key, so this call gets as far as the ownership check; with
  // kVolatile the key's mere existence would already be refused.
  EXPECT_EQ(WriteVirtualRegistrationWithOptions(env(), std::string(kPassThru0404Key) + "\\Acme",
                                                "Acme", lib, platform::KeyOptions::kNonVolatile)
                .error()
                .Text(),
            "虚拟设备注册项已被其他产品占用");
}

TEST_F(InstallTest, InstallFolderRootMustBeAbsolute) {
  machine_.env().movra_dir = "relative/movra";
  EXPECT_EQ(InstallVirtual(env(), lib_).error().Text(), "Windows Program Files 路径无效");
  // The status needs the install folder's path as well, so a relative root is an error here and
  // not a "not installed" answer.
  EXPECT_EQ(InstallStatus(env(), lib_).error().Text(), "Windows Program Files 路径无效");
}

}  // namespace
}  // namespace movra::winbackend
