// The J2534 machine state as the installation lays it out (machine folders root's, 0755, files
// 0644; the run folder root:<group> 3770 with the volatile registry root's in it), met by users
// the test makes: two members of the group and one user outside it. Root, through the program's
// own code, is the elevated road: it installs the PassThru library, stages the 32-bit host and
// writes registry entries; the movra program's own elevated mapping steps, run as root for a
// member (as pkexec runs them), register and remove a share's device for that member. Members
// read all of it and change none of it, nor what another member made in the run folder; the
// user outside the group is told the group and the cure. Needs root (users, ownership, a mount
// namespace for the program).
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "j2534/winbackend/elf_fixture.h"
#include "j2534/winbackend/host_worker.h"
#include "j2534/winbackend/install.h"
#include "j2534/winbackend/install_fixture.h"
#include "j2534/winbackend/session_mapping.h"
#include "launch/words.h"
#include "platform/membership.h"
#include "platform/process.h"
#include "tests/j2534_e2e/machine_ns.h"

namespace movra::winbackend {
namespace {

namespace fs = std::filesystem;

constexpr char kOtherEntry[] = "SOFTWARE\\PassThruSupport.04.04\\Other Vendor";

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

std::vector<uint8_t> Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

class MachineStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: makes users and gives files to root";
    for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/groupadd", "/usr/bin/setpriv"})
      ASSERT_TRUE(fs::exists(tool)) << tool << " is missing";
    const std::string id = std::to_string(::getpid());
    group_ = "mvt" + id;
    member_a_ = "mvta" + id;
    member_b_ = "mvtb" + id;
    outsider_ = "mvtc" + id;
    ASSERT_TRUE(Shell("groupadd " + group_));
    made_group_ = true;
    for (const std::string& member : {member_a_, member_b_}) {
      ASSERT_TRUE(Shell("useradd -M -N -g " + group_ + " -s /usr/sbin/nologin " + member));
      made_users_.push_back(member);
    }
    ASSERT_TRUE(Shell("useradd -M -U -s /usr/sbin/nologin " + outsider_));
    made_users_.push_back(outsider_);
    group* grp = ::getgrnam(group_.c_str());
    ASSERT_NE(grp, nullptr);

    char tmpl[] = "/tmp/movra-machine-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::permissions(root_, fs::perms(0755));
    for (const char* dir : {"movra", "movra/registry", "run", "run/registry"})
      fs::create_directory(root_ / dir);
    ASSERT_EQ(::chown((root_ / "run").c_str(), 0, grp->gr_gid), 0);
    fs::permissions(root_ / "run", fs::perms(03770));

    env_.machine.registry =
        platform::Registry({root_ / "movra/registry", root_ / "run/registry", ""});
    env_.movra_dir = root_ / "movra";
    env_.mutexes.run_root = root_ / "run";
    // The elevated road: the program's own operations, run as root.
    ASSERT_TRUE(InstallVirtual(env_, library_));
    auto staged = PrepareX86Host(env_, image_);
    ASSERT_TRUE(staged) << staged.error().Text();
    host_ = *staged;
    auto other = env_.machine.registry.CreateKey(platform::RegistryView::k64, kOtherEntry,
                                                 platform::kKeyAllAccess);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->key.SetString("FunctionLibrary", "/opt/other/pt.so"));
    WriteBytes(root_ / "library.so", library_);
    WriteBytes(root_ / "image", image_);
  }

  void TearDown() override {
    if (!root_.empty()) fixture::RemoveTree(root_);
    for (const std::string& user : made_users_) Shell("userdel " + user + " 2>/dev/null");
    if (made_group_) Shell("groupdel " + group_ + " 2>/dev/null");
    Shell("groupdel " + outsider_ + " 2>/dev/null");
  }

  // What `user` gets from one probe operation.
  std::string As(const std::string& user, const std::string& op, const std::string& arg) {
    const std::string command = "setpriv --reuid=" + user +
                                " --regid=" + std::to_string(::getpwnam(user.c_str())->pw_gid) +
                                " --init-groups " + J2534_MACHINE_PROBE + " '" + root_.string() +
                                "' " + op + " '" + arg + "' 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[4096];
      while (out.size() < 65536 && std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  fs::path Library() const { return root_ / "movra/J2534" / kVirtualLibraryName; }
  fs::path Store() const { return root_ / "movra/registry/registry.json"; }
  fs::path VolatileStore() const { return root_ / "run/registry/registry.json"; }

  // The movra program's elevated step `args` as pkexec runs it for `user`: as root, with
  // PKEXEC_UID, on this machine's folders (as /var/lib/movra and /run/movra); its exit status.
  int ElevatedStepFor(const std::string& user, const std::vector<std::string>& args) {
    platform::SpawnOptions spawn =
        j2534_e2e::ProgramOnMachine(J2534_MACHINE_PROGRAM, root_ / "movra", root_ / "run", args);
    // Over the test's environment, which carries a sanitized build's settings.
    spawn.env = {"PKEXEC_UID=" + std::to_string(::getpwnam(user.c_str())->pw_uid)};
    auto child = platform::Process::Spawn(spawn);
    if (!child) {
      ADD_FAILURE() << child.error().Text();
      return -1;
    }
    auto status = (*child)->Wait(core::Context::Background());
    (*child)->Close();
    return status && status->signal == 0 ? status->code : -1;
  }

  std::string group_, member_a_, member_b_, outsider_;
  std::vector<std::string> made_users_;
  bool made_group_ = false;
  fs::path root_, host_;
  InstallEnv env_;
  const std::vector<uint8_t> library_ = fixture::Library();
  const std::vector<uint8_t> image_ = [] {
    fixture::ElfShape s = fixture::Lib32();
    s.type = kElfTypeExec;
    s.interp = true;
    s.soname = false;
    return fixture::BuildElf(s);
  }();
};

TEST_F(MachineStateTest, MembersReadButCannotChangeWhatRootPut) {
  const std::vector<uint8_t> store = Bytes(Store());
  for (const std::string& member : {member_a_, member_b_}) {
    SCOPED_TRACE(member);
    // Reading serves everyone in the group.
    EXPECT_EQ(As(member, "registry-read", kOtherEntry), "ok /opt/other/pt.so");
    // Neither another's entry nor the program's own can be replaced, renamed or deleted.
    for (const std::string& key : {std::string(kOtherEntry), std::string(kVirtualEntryKey)}) {
      EXPECT_TRUE(As(member, "registry-write", key).starts_with("error: ")) << key;
      EXPECT_TRUE(As(member, "registry-delete", key).starts_with("error: ")) << key;
    }
    for (const fs::path& file : {Library(), host_, Store()}) {
      for (const char* op : {"replace", "rename", "remove"})
        EXPECT_TRUE(As(member, op, file.string()).starts_with("error: ")) << op << " " << file;
    }
    // The program's changes say what the Part says to a user without the right.
    EXPECT_EQ(As(member, "install", (root_ / "library.so").string()),
              "error: " + std::string(kErrAdminRequired));
    // The host the administrator staged serves the member unchanged.
    EXPECT_EQ(As(member, "stage", (root_ / "image").string()), "ok " + host_.string());
  }
  EXPECT_EQ(Bytes(Store()), store);
  EXPECT_EQ(Bytes(Library()), library_);
  EXPECT_EQ(Bytes(host_), image_);
  auto entry =
      env_.machine.registry.OpenKey(platform::RegistryView::k64, kOtherEntry, platform::kKeyRead);
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry->GetString("FunctionLibrary"), "/opt/other/pt.so");
  for (const fs::path& file : {Library(), host_}) {
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << file;
    EXPECT_EQ(st.st_mode & 022, 0u) << file;
  }
}

TEST_F(MachineStateTest, MembersKeepTheirOwnEntriesInTheRunFolder) {
  const fs::path a_file = root_ / "run" / "entry-of-a";
  EXPECT_EQ(As(member_a_, "create", a_file.string()), "ok");
  EXPECT_EQ(As(member_a_, "lock", "Global\\Movra.Test.A"), "ok");
  // The sticky bit: B can neither remove nor rename what A made.
  EXPECT_TRUE(As(member_b_, "remove", a_file.string()).starts_with("error: "));
  EXPECT_TRUE(As(member_b_, "rename", a_file.string()).starts_with("error: "));
  EXPECT_TRUE(fs::exists(a_file));
  EXPECT_EQ(As(member_b_, "lock", "Global\\Movra.Test.B"), "ok");
}

// A member without the right connects further J2534 shares through the program's elevated
// steps: root registers each share's device for that member and removes it for that member
// only; no member replaces, renames or removes another's entry or its library name.
TEST_F(MachineStateTest, TheElevatedStepsKeepEachMembersShareDevices) {
  const std::string id_a = "0123456789abcdef", id_b = "fedcba9876543210", share = "123456789";
  const std::string null_profile = "bnVsbA";  // JSON null
  const std::string key_a = MappingKeyPath(id_a, share), key_b = MappingKeyPath(id_b, share);
  const fs::path library_a = root_ / "movra/J2534" / ("Movra-" + id_a + ".so");
  const std::string add(launch::kRegisterMappingWord), remove(launch::kRemoveMappingWord);
  // Each member's own, two at once.
  ASSERT_EQ(ElevatedStepFor(member_a_, {add, id_a, share, null_profile}), 0);
  ASSERT_EQ(ElevatedStepFor(member_b_, {add, id_b, share, null_profile}), 0);
  for (const auto& [key, member] : {std::pair{key_a, member_a_}, std::pair{key_b, member_b_}}) {
    auto entry =
        env_.machine.registry.OpenKey(platform::RegistryView::k64, key, platform::kKeyRead);
    ASSERT_TRUE(entry) << key;
    EXPECT_TRUE(entry->Info()->is_volatile);
    EXPECT_EQ(*entry->GetDword(kMappingUserValue), ::getpwnam(member.c_str())->pw_uid);
    EXPECT_EQ(*entry->GetString("FunctionLibrary"),
              "/var/lib/movra/J2534/Movra-" + (key == key_a ? id_a : id_b) + ".so");
  }
  struct stat st {};
  ASSERT_EQ(::lstat(library_a.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const std::vector<uint8_t> volatile_store = Bytes(VolatileStore());

  // B cannot take A's: not directly, not by asking root for A's identifiers.
  EXPECT_TRUE(As(member_b_, "registry-write", key_a).starts_with("error: "));
  EXPECT_TRUE(As(member_b_, "registry-delete", key_a).starts_with("error: "));
  for (const fs::path& file : {library_a, VolatileStore(), root_ / "run/registry"}) {
    for (const char* op : {"replace", "rename", "remove"})
      EXPECT_TRUE(As(member_b_, op, file.string()).starts_with("error: ")) << op << " " << file;
  }
  EXPECT_NE(ElevatedStepFor(member_b_, {remove, id_a, share}), 0);
  EXPECT_NE(ElevatedStepFor(member_b_, {add, id_a, share, null_profile}), 0);
  EXPECT_EQ(Bytes(VolatileStore()), volatile_store);
  EXPECT_TRUE(fs::exists(library_a));
  // Arguments that are not the program's own data reach nothing.
  EXPECT_NE(ElevatedStepFor(member_b_, {remove, "../../../etc", share}), 0);
  EXPECT_NE(ElevatedStepFor(member_b_, {add, id_a, share}), 0);
  EXPECT_EQ(Bytes(VolatileStore()), volatile_store);

  // Each member removes their own.
  EXPECT_EQ(ElevatedStepFor(member_a_, {remove, id_a, share}), 0);
  EXPECT_EQ(ElevatedStepFor(member_b_, {remove, id_b, share}), 0);
  for (const std::string& key : {key_a, key_b})
    EXPECT_FALSE(
        env_.machine.registry.OpenKey(platform::RegistryView::k64, key, platform::kKeyRead));
  EXPECT_FALSE(fs::exists(library_a));
}

// A staged host that a member planted (as an older installation's group-writable folder let
// them) or that was changed is refused, with why, and never runs: the planted program would
// leave a mark.
TEST_F(MachineStateTest, APlantedOrChangedHostIsRefusedAndNeverRun) {
  const fs::path mark = root_ / "ran";
  const std::string planted = "#!/bin/sh\ntouch " + mark.string() + "\n";
  const uid_t a = ::getpwnam(member_a_.c_str())->pw_uid;
  const gid_t group = ::getgrnam(group_.c_str())->gr_gid;
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string want;  // what member B is told
  };
  const std::string admin = "error: 准备 x86 J2534 Host: " + std::string(kErrAdminRequired);
  const std::vector<Case> cases = {
      {"planted by a member",
       [&] {
         std::ofstream(host_, std::ios::trunc) << planted;
         ASSERT_EQ(::chown(host_.c_str(), a, group), 0);
         fs::permissions(host_, fs::perms(0755));
       },
       admin},
      {"the image's bytes, but a member's", [&] { ASSERT_EQ(::chown(host_.c_str(), a, group), 0); },
       admin},
      {"changed, root's",
       [&] {
         std::ofstream(host_, std::ios::trunc) << planted;
         fs::permissions(host_, fs::perms(0755));
       },
       admin},
      {"writable by the group",
       [&] {
         std::ofstream(host_, std::ios::trunc) << planted;
         fs::permissions(host_, fs::perms(0775));
       },
       admin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    EXPECT_EQ(As(member_b_, "run-host", (root_ / "image").string()), c.want);
    EXPECT_FALSE(fs::exists(mark));
    // The administrator stages the host again.
    ASSERT_EQ(::chown(host_.c_str(), 0, 0), 0);
    fs::permissions(host_, fs::perms(0755));
    ASSERT_TRUE(PrepareX86Host(env_, image_));
  }
}

TEST_F(MachineStateTest, AUserOutsideTheGroupIsToldTheGroupAndTheCure) {
  const std::string run = (root_ / "run").string();
  const std::string told = "只有 " + group_ + " 组的成员可以使用本机的 Movra 文件夹 (" + run +
                           ")。请让管理员运行 usermod -aG " + group_ + " " + outsider_ +
                           "，然后重新登录。";
  for (const auto& [op, arg] : std::vector<std::pair<std::string, std::string>>{
           {"lock", "Global\\Movra.Test.C"}, {"registry-read", kOtherEntry}}) {
    SCOPED_TRACE(op);
    const std::string got = As(outsider_, op, arg);
    EXPECT_NE(got.find(told), std::string::npos) << got;
  }
  // A member is not told so.
  EXPECT_EQ(As(member_a_, "registry-read", kOtherEntry).find("usermod"), std::string::npos);
}

}  // namespace
}  // namespace movra::winbackend
