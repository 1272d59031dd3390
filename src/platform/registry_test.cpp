/*
 * Tests the registry through its public calls on real files: a fixture gives each test its own
 * temporary folder with a machine root and a volatile root, and a boot ID chosen by the test.
 * Tests write through one handle and read back through another handle, a fresh Registry or the raw
 * files, so they check what reached the disk. A reboot is played by a new Registry on the same
 * folder with another boot ID. The last two tests check that concurrent changes are not lost,
 * first with threads sharing one handle, then with two helper processes whose output files are
 * counted after both have exited.
 */
#include "platform/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

// POSIX leaves the declaration of environ to the program; posix_spawn needs it to hand the test's
// environment to the helper.
extern char** environ;

namespace movra::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr RegistryView k64 = RegistryView::k64;
constexpr RegistryView k32 = RegistryView::k32;

// Owns the temporary folder behind both store roots. SetUp must have filled dir_ before Options,
// Make or Tree is used, and TearDown removes the folder with all store files in it.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/movra-registry-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Neither root folder is created here, which lets tests see when the store makes them. The fixed
  // boot ID replaces the kernel's, so tests can change boots at will.
  RegistryOptions Options(std::string boot = "boot-1") const {
    return RegistryOptions{dir_ / "machine", dir_ / "run", std::move(boot)};
  }
  // Each call builds a new Registry over the same two roots, so two results with different boot
  // IDs see the same files as two boots would.
  Registry Make(std::string boot = "boot-1") const { return Registry(Options(std::move(boot))); }

  // Opens the key if it exists and creates it otherwise, without telling which; tests that care
  // about the disposition call CreateKey themselves. The handle has all rights, so a later refusal
  // does not come from a missing one.
  RegistryKey Create(const Registry& r, RegistryView view, std::string_view path,
                     KeyOptions options = KeyOptions::kNonVolatile) {
    auto created = r.CreateKey(view, path, kKeyAllAccess, options);
    EXPECT_TRUE(created) << created.error().Text();
    return std::move(created->key);
  }

  // Returns the exact bytes, for before and after comparisons. A file that cannot be opened gives
  // an empty string, not a failure.
  std::string ReadFile(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Every file and folder under the test folder, relative to it.
  std::set<std::string> Tree() const {
    // A sorted set makes the comparison independent of the order in which the directory iterator
    // yields entries.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      out.insert(fs::relative(e.path(), dir_).string());
    return out;
  }

  fs::path dir_;
};

// The non-ASCII letter shows that matching folds more than ASCII: "vendor ä" has to find "Vendor
// Ä".
TEST_F(RegistryTest, CreateReportsDispositionAndNamesKeepTheirCase) {
  Registry r = Make();
  auto first = r.CreateKey(k64, "SOFTWARE\\PassThruSupport.04.04\\Vendor Ä", kKeyAllAccess);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->disposition, Disposition::kCreatedNew);
  auto again = r.CreateKey(k64, "software\\PASSTHRUSUPPORT.04.04\\vendor ä", kKeyRead);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->disposition, Disposition::kOpenedExisting);
  // The handle was opened with other case, but its path is built from the names as first created.
  EXPECT_EQ(again->key.Path(), "SOFTWARE\\PassThruSupport.04.04\\Vendor Ä");

  // Intermediate keys were created; listing keeps the stored case, ordered by folded name.
  Create(r, k64, "SOFTWARE\\PassThruSupport.04.04\\alpha");
  Create(r, k64, "SOFTWARE\\PassThruSupport.04.04\\Beta");
  // kKeyCreateSubKey is needed for the CreateSubkey call below; kKeyRead alone would be refused.
  auto parent = r.OpenKey(k64, "Software\\passthrusupport.04.04", kKeyRead | kKeyCreateSubKey);
  ASSERT_TRUE(parent);
  auto names = parent->SubkeyNames();
  ASSERT_TRUE(names);
  // Folded order puts "alpha" before "beta". Plain byte order would put "Beta" first, since 'B' is
  // 0x42 and 'a' is 0x61.
  EXPECT_THAT(*names, ElementsAre("alpha", "Beta", "Vendor Ä"));

  // A created handle can be used at once; a subkey handle opens relative to it.
  auto sub = parent->CreateSubkey("Beta\\Device", kKeyAllAccess);
  // The parent handle has no right to set values or delete, yet asking for all access on the
  // subkey succeeds: the rights asked for are not bounded by the parent's.
  ASSERT_TRUE(sub) << sub.error().Text();
  EXPECT_EQ(sub->disposition, Disposition::kCreatedNew);
  EXPECT_EQ(sub->key.Path(), "SOFTWARE\\PassThruSupport.04.04\\Beta\\Device");
  auto opened = parent->OpenSubkey("beta\\DEVICE", kKeyRead);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Path(), "SOFTWARE\\PassThruSupport.04.04\\Beta\\Device");
}

TEST_F(RegistryTest, ViewsAreSeparateTrees) {
  Registry r = Make();
  ASSERT_TRUE(Create(r, k64, "SOFTWARE\\Only64").SetString("Name", "64"));
  ASSERT_TRUE(Create(r, k32, "SOFTWARE\\Only32").SetString("Name", "32"));
  EXPECT_TRUE(r.OpenKey(k64, "SOFTWARE\\Only64", kKeyRead));
  // SOFTWARE exists in both views by now, so it is the last name that is missing here.
  EXPECT_TRUE(r.OpenKey(k32, "SOFTWARE\\Only64", kKeyRead).error().Is(ErrNotFound()));
  EXPECT_TRUE(r.OpenKey(k64, "SOFTWARE\\Only32", kKeyRead).error().Is(ErrNotFound()));
  auto key = r.OpenKey(k32, "SOFTWARE\\Only32", kKeyRead);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->View(), k32);
  EXPECT_EQ(*key->GetString("name"), "32");
}

TEST_F(RegistryTest, TypedValues) {
  Registry r = Make();
  RegistryKey key = Create(r, k64, "SOFTWARE\\Values");
  ASSERT_TRUE(key.SetString("Vendor", "Movra 供应商"));
  ASSERT_TRUE(key.SetExpandString("FunctionLibrary", "%ProgramFiles%\\x.dll"));
  ASSERT_TRUE(key.SetMultiString("List", {"a", "bc"}));
  ASSERT_TRUE(key.SetDword("CAN", 1));
  ASSERT_TRUE(key.SetQword("Big", 0x0102030405060708ull));
  // Zero bytes at the start and in the middle show that binary data is not cut at a NUL.
  const uint8_t blob[] = {0, 1, 0, 2};
  ASSERT_TRUE(key.SetBinary("Blob", blob));
  ASSERT_TRUE(key.SetString("", "default"));

  // A second, read-only handle. It stays open while key goes on changing values, and the later
  // checks rely on it seeing those changes without being reopened.
  auto reader = r.OpenKey(k64, "SOFTWARE\\Values", kKeyRead);
  ASSERT_TRUE(reader);
  EXPECT_EQ(*reader->GetString("vendor"), "Movra 供应商");
  EXPECT_EQ(*reader->GetString("FunctionLibrary"), "%ProgramFiles%\\x.dll");
  EXPECT_THAT(*reader->GetMultiString("List"), ElementsAre("a", "bc"));
  EXPECT_EQ(*reader->GetDword("can"), 1u);
  EXPECT_EQ(*reader->GetQword("Big"), 0x0102030405060708ull);
  EXPECT_EQ(*reader->GetString(""), "default");
  auto raw = reader->GetValue("Blob");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->type, ValueType::kBinary);
  EXPECT_EQ(raw->data, std::vector<uint8_t>(blob, blob + 4));
  auto dword = reader->GetValue("CAN");
  // The typed round trip would also pass with a wrong byte order used both ways; the raw bytes pin
  // the little-endian layout.
  EXPECT_EQ(dword->data, (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(reader->GetValue("Vendor")->data.back(), 0);  // strings keep their closing NUL
  EXPECT_THAT(*reader->ValueNames(),
              ElementsAre("Vendor", "FunctionLibrary", "List", "CAN", "Big", "Blob", ""));

  // Typed reads check type and size; a missing value is ErrNotFound.
  struct Case {
    const char* name;
    // The read is deferred so that it runs inside the loop, under the trace that names its case.
    std::function<core::Error()> read;
    const core::Error* want;
  };
  // SetValue does not compare the length with the type: three bytes are stored as a DWORD, and
  // only the typed read refuses them.
  ASSERT_TRUE(key.SetValue("Short", ValueType::kDword, std::vector<uint8_t>{1, 0, 0}));
  const Case kCases[] = {
      {"string of a DWORD", [&] { return reader->GetString("CAN").error(); }, &ErrWrongType()},
      {"DWORD of a string", [&] { return reader->GetDword("Vendor").error(); }, &ErrWrongType()},
      {"DWORD of 3 bytes", [&] { return reader->GetDword("Short").error(); }, &ErrWrongType()},
      {"QWORD of a DWORD", [&] { return reader->GetQword("CAN").error(); }, &ErrWrongType()},
      {"list of a string", [&] { return reader->GetMultiString("Vendor").error(); },
       &ErrWrongType()},
      {"missing value", [&] { return reader->GetValue("Nope").error(); }, &ErrNotFound()},
      {"missing string", [&] { return reader->GetString("Nope").error(); }, &ErrNotFound()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.read().Is(*c.want)) << c.read().Text();
  }

  // Overwriting keeps the position and takes the new type; names match without case.
  ASSERT_TRUE(key.SetDword("VENDOR", 7));
  EXPECT_EQ(*reader->GetDword("Vendor"), 7u);
  // The name keeps its first spelling as well as its place, although the overwrite said "VENDOR".
  EXPECT_EQ(reader->ValueNames()->front(), "Vendor");
  ASSERT_TRUE(key.DeleteValue("list"));
  EXPECT_TRUE(key.DeleteValue("List").error().Is(ErrNotFound()));
  auto info = reader->Info();
  ASSERT_TRUE(info);
  // Seven values were set at first, "Short" made eight, overwriting "Vendor" added none, and
  // deleting "List" leaves seven.
  EXPECT_EQ(info->values, 7u);
  EXPECT_EQ(info->subkeys, 0u);
  EXPECT_FALSE(info->is_volatile);
}

TEST_F(RegistryTest, DeletionAndStaleHandles) {
  Registry r = Make();
  RegistryKey parent = Create(r, k64, "SOFTWARE\\Del");
  RegistryKey child = Create(r, k64, "SOFTWARE\\Del\\Child");
  Create(r, k64, "SOFTWARE\\Del\\Child\\Grandchild");

  // The refusal must leave the tree as it was; the deletions below then go from the grandchild up.
  EXPECT_TRUE(r.DeleteKey(k64, "SOFTWARE\\Del\\Child").error().Is(ErrHasSubkeys()));
  EXPECT_TRUE(r.DeleteKey(k64, "SOFTWARE\\Del\\Nope").error().Is(ErrNotFound()));
  EXPECT_TRUE(r.DeleteTree(k64, "SOFTWARE\\Del\\Nope").error().Is(ErrNotFound()));
  ASSERT_TRUE(parent.DeleteSubkey("child\\GRANDCHILD"));
  ASSERT_TRUE(r.DeleteKey(k64, "software\\del\\child"));
  EXPECT_TRUE(r.OpenKey(k64, "SOFTWARE\\Del\\Child", kKeyRead).error().Is(ErrNotFound()));

  // The old handle names the deleted key, not a new one of the same name.
  EXPECT_TRUE(child.SetString("x", "y").error().Is(ErrKeyDeleted()));
  // The path is valid again from here on, so the errors below can only come from the identity held
  // by the old handle.
  Create(r, k64, "SOFTWARE\\Del\\Child");
  EXPECT_TRUE(child.GetValue("x").error().Is(ErrKeyDeleted()));
  EXPECT_TRUE(child.SubkeyNames().error().Is(ErrKeyDeleted()));

  ASSERT_TRUE(Create(r, k64, "SOFTWARE\\Del\\Child\\Deep\\Deeper").SetDword("v", 1));
  ASSERT_TRUE(r.DeleteTree(k64, "SOFTWARE\\Del"));
  EXPECT_TRUE(r.OpenKey(k64, "SOFTWARE\\Del", kKeyRead).error().Is(ErrNotFound()));
  // SOFTWARE was only created as a missing key on the way to Del, but it is a key of its own and
  // outlives the deleted tree.
  EXPECT_TRUE(r.OpenKey(k64, "SOFTWARE", kKeyRead));
  // An empty path names the view's root, which can be opened but not deleted.
  EXPECT_TRUE(r.DeleteKey(k64, "").error().Is(ErrAccessDenied()));
}

TEST_F(RegistryTest, HandleRights) {
  Registry r = Make();
  ASSERT_TRUE(Create(r, k64, "SOFTWARE\\Rights").SetDword("v", 1));
  // kKeyRead holds just the query and enumerate bits. Opening works, and each attempt to change
  // something through the handle is refused.
  auto read = r.OpenKey(k64, "SOFTWARE\\Rights", kKeyRead);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->SetDword("v", 2).error().Is(ErrAccessDenied()));
  EXPECT_TRUE(read->DeleteValue("v").error().Is(ErrAccessDenied()));
  EXPECT_TRUE(read->CreateSubkey("Sub", kKeyRead).error().Is(ErrAccessDenied()));
  // Query without enumerate: values can be read, but listing subkeys is a separate right.
  auto query = r.OpenKey(k64, "SOFTWARE\\Rights", kKeyQueryValue);
  ASSERT_TRUE(query);
  EXPECT_EQ(*query->GetDword("v"), 1u);
  EXPECT_TRUE(query->SubkeyNames().error().Is(ErrAccessDenied()));
  // The root is opened with all rights, so the refusal to set a value comes from the key being the
  // root and not from the handle.
  auto root = r.OpenKey(k64, "", kKeyAllAccess);
  ASSERT_TRUE(root);
  EXPECT_THAT(*root->SubkeyNames(), ElementsAre("SOFTWARE"));
  EXPECT_TRUE(root->SetDword("v", 1).error().Is(ErrAccessDenied()));  // the root holds no values
}

TEST_F(RegistryTest, NamesAreDataNeverPaths) {
  Registry r = Make();
  struct Case {
    std::string path;
    bool valid;
  };
  // The length limit counts UTF-16 units, not bytes: 254 letters and "ä" are 256 bytes of UTF-8
  // but 255 units, which fits. The car emoji takes two units, so with 254 letters it makes 256 and
  // is refused. The name with a NUL needs its explicit length of 14, or the string would end at
  // the NUL.
  const Case kCases[] = {
      {"SOFTWARE\\..", true},
      {"SOFTWARE\\..\\..\\etc", true},
      {"SOFTWARE\\a/b\\c", true},
      {"SOFTWARE\\%2e%2e", true},
      {"SOFTWARE\\" + std::string(255, 'n'), true},
      {"SOFTWARE\\" + std::string(254, 'n') + "ä", true},
      {"SOFTWARE\\" + std::string(256, 'n'), false},
      {"SOFTWARE\\\xf0\x9f\x9a\x97" + std::string(254, 'n'), false},  // 256 UTF-16 units
      {"", false},
      {"\\SOFTWARE", false},
      {"SOFTWARE\\", false},
      {"SOFTWARE\\\\x", false},
      {"SOFTWARE\\bad\xff", false},
      {std::string("SOFTWARE\\nul\0x", 14), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto created = r.CreateKey(k64, c.path, kKeyAllAccess);
    EXPECT_EQ(created.has_value(), c.valid) << (created ? "" : created.error().Text());
    if (created) {
      // A backslash is allowed in a value name, because value names are not split into a path as
      // key paths are.
      EXPECT_TRUE(created->key.SetString("..\\..", "x"));
      EXPECT_TRUE(r.OpenKey(k64, c.path, kKeyRead));
    } else {
      EXPECT_TRUE(created.error().Is(ErrInvalidName())) << created.error().Text();
    }
  }
  // Whatever the names, the store is these files and nothing else.
  EXPECT_EQ(Tree(), (std::set<std::string>{"machine", "machine/.lock", "machine/registry.json"}));
  RegistryKey key = Create(r, k64, "SOFTWARE\\Values");
  EXPECT_TRUE(key.SetString(std::string("a\0b", 3), "x").error().Is(ErrInvalidName()));
  // One unit over kMaxValueNameUnits; the next line uses exactly the limit and must pass.
  EXPECT_TRUE(key.SetString(std::string(16384, 'v'), "x").error().Is(ErrInvalidName()));
  EXPECT_TRUE(key.SetString(std::string(16383, 'v'), "x"));
  EXPECT_FALSE(key.SetBinary("huge", std::vector<uint8_t>(kMaxValueData + 1)));
}

TEST_F(RegistryTest, ReadsCreateNothing) {
  Registry r = Make();
  EXPECT_TRUE(r.OpenKey(k64, "SOFTWARE", kKeyRead).error().Is(ErrNotFound()));
  auto root = r.OpenKey(k32, "", kKeyRead);
  ASSERT_TRUE(root);
  EXPECT_THAT(*root->SubkeyNames(), IsEmpty());
  // Even the folder and its lock file must not appear: a store that does not exist yet reads as
  // empty roots.
  EXPECT_FALSE(fs::exists(dir_ / "machine"));
  // Opening an existing key through CreateKey changes nothing either.
  Create(r, k64, "SOFTWARE\\X");
  const std::string before = ReadFile(dir_ / "machine/registry.json");
  EXPECT_EQ(r.CreateKey(k64, "SOFTWARE\\X", kKeyRead)->disposition, Disposition::kOpenedExisting);
  EXPECT_EQ(ReadFile(dir_ / "machine/registry.json"), before);
}

TEST_F(RegistryTest, PersistsAcrossInstancesWithReadableFiles) {
  {
    // This instance and its handle are gone before the next one is made, so the value can only
    // come from the file.
    Registry r = Make();
    ASSERT_TRUE(Create(r, k64, "SOFTWARE\\Keep").SetString("Name", "kept"));
  }
  Registry again = Make();
  auto key = again.OpenKey(k64, "SOFTWARE\\Keep", kKeyRead);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key->GetString("Name"), "kept");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "machine/registry.json").c_str(), &st), 0);
  // Other users can read the store, while only the owner can write it.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(fs::exists(dir_ / "run/registry.json"));  // no volatile keys, no volatile file
}

TEST_F(RegistryTest, VolatileKeysVanishWithTheBoot) {
  Registry r = Make("boot-1");
  // Persistent parent with a volatile child: the two live in different files but form one tree for
  // the caller.
  RegistryKey stable = Create(r, k64, "SOFTWARE\\PassThruSupport.04.04");
  auto vol = stable.CreateSubkey("Movra 123456789 abcdef", kKeyAllAccess, KeyOptions::kVolatile);
  ASSERT_TRUE(vol) << vol.error().Text();
  ASSERT_TRUE(vol->key.SetString("MovraOwner", "Movra Remote J2534 04.04"));
  EXPECT_TRUE(vol->key.Info()->is_volatile);
  // Volatile keys have volatile children only.
  EXPECT_TRUE(vol->key.CreateSubkey("Stable", kKeyAllAccess).error().Is(ErrChildMustBeVolatile()));
  EXPECT_TRUE(vol->key.CreateSubkey("Device", kKeyAllAccess, KeyOptions::kVolatile));
  // A volatile key under a new stable path: the stable keys are created stable.
  auto deep = r.CreateKey(k64, "SOFTWARE\\New\\Vol", kKeyAllAccess, KeyOptions::kVolatile);
  ASSERT_TRUE(deep);
  // CreateKey gives its options to every key it has to create, so New is volatile like Vol.
  // SOFTWARE already existed and is not changed.
  EXPECT_TRUE(r.OpenKey(k64, "SOFTWARE\\New", kKeyRead)->Info()->is_volatile);
  EXPECT_TRUE(fs::exists(dir_ / "run/registry.json"));
  // A subkey kept in the volatile file blocks the deletion of its persistent parent just as a
  // persistent one does.
  EXPECT_TRUE(r.DeleteKey(k64, "SOFTWARE\\PassThruSupport.04.04").error().Is(ErrHasSubkeys()));

  // The same boot sees them; the next boot does not, and keeps the stable keys.
  EXPECT_TRUE(Make("boot-1").OpenKey(k64, "SOFTWARE\\PassThruSupport.04.04\\Movra 123456789 abcdef",
                                     kKeyRead));
  Registry next = Make("boot-2");
  EXPECT_TRUE(next.OpenKey(k64, "SOFTWARE\\PassThruSupport.04.04\\Movra 123456789 abcdef", kKeyRead)
                  .error()
                  .Is(ErrNotFound()));
  EXPECT_TRUE(next.OpenKey(k64, "SOFTWARE\\New\\Vol", kKeyRead).error().Is(ErrNotFound()));
  auto parent = next.OpenKey(k64, "SOFTWARE\\PassThruSupport.04.04", kKeyAllAccess);
  ASSERT_TRUE(parent);
  EXPECT_THAT(*parent->SubkeyNames(), IsEmpty());
  // The first change of the new boot drops the old boot's file.
  ASSERT_TRUE(parent->SetDword("x", 1));
  // The change was to a persistent key, yet it also removed the volatile file left by boot-1.
  EXPECT_FALSE(fs::exists(dir_ / "run/registry.json"));
  auto created = next.CreateKey(k64, "SOFTWARE\\PassThruSupport.04.04\\Movra 123456789 abcdef",
                                kKeyAllAccess, KeyOptions::kVolatile);
  ASSERT_TRUE(created);
  // The same name was used in boot-1, so kCreatedNew shows that nothing of the old key is taken
  // over.
  EXPECT_EQ(created->disposition, Disposition::kCreatedNew);
}

TEST_F(RegistryTest, CorruptStoreIsReportedAndKept) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The cases go from broken syntax to well-formed JSON that breaks a rule of the store. In
  // "missing parent", A\B is listed without an entry for A; in "key twice" and "value twice", the
  // names differ only in case; in "bad data", "zz" is not hexadecimal.
  const Case kCases[] = {
      {"not JSON", "{\"version\":1,"},
      {"not an object", "[]"},
      {"unknown version", R"({"version":2,"x64":[]})"},
      {"keys not a list", R"({"version":1,"x64":{}})"},
      {"missing parent", R"({"version":1,"x64":[{"path":["A","B"],"id":5,"values":[]}]})"},
      {"key twice",
       R"({"version":1,"x64":[{"path":["A"],"id":5,"values":[]},{"path":["a"],"id":6,"values":[]}]})"},
      {"bad name", R"({"version":1,"x64":[{"path":["A\\B"],"id":5,"values":[]}]})"},
      {"bad id", R"({"version":1,"x64":[{"path":["A"],"id":-1,"values":[]}]})"},
      {"bad data",
       R"({"version":1,"x64":[{"path":["A"],"id":5,"values":[{"name":"v","type":4,"data":"zz"}]}]})"},
      {"value twice",
       R"({"version":1,"x64":[{"path":["A"],"id":5,"values":[{"name":"v","type":4,"data":"01000000"},{"name":"V","type":4,"data":"02000000"}]}]})"},
      {"too deep", std::string(100, '[') + std::string(100, ']')},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, so nothing left by the previous one can affect the
    // result.
    fs::remove_all(dir_ / "machine");
    fs::create_directories(dir_ / "machine");
    { std::ofstream(dir_ / "machine/registry.json") << c.text; }
    Registry r = Make();
    auto open = r.OpenKey(k64, "A", kKeyRead);
    ASSERT_FALSE(open);
    EXPECT_TRUE(open.error().Is(ErrCorrupt())) << open.error().Text();
    // A change is tried as well as a read, since a writer that took the unreadable file for an
    // empty store would replace its contents.
    auto create = r.CreateKey(k64, "B", kKeyAllAccess);
    ASSERT_FALSE(create);
    EXPECT_TRUE(create.error().Is(ErrCorrupt()));
    EXPECT_EQ(ReadFile(dir_ / "machine/registry.json"), c.text);
  }
}

TEST_F(RegistryTest, ThreadsDoNotLoseUpdates) {
  Registry r = Make();
  // All threads share this one handle. Each SetDword reads the store, changes it and rewrites the
  // file, so two overlapping changes without exclusion would lose one value.
  RegistryKey key = Create(r, k64, "SOFTWARE\\Threads");
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  // t is captured by value because the loop changes it while earlier threads still run.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(key.SetDword("t" + std::to_string(t) + "-" + std::to_string(i), i));
    });
  for (auto& th : threads) th.join();
  // The names t0-0 to t3-9 are all different, so 4 threads with 10 writes each must leave exactly
  // 40 values.
  EXPECT_EQ(key.ValueNames()->size(), static_cast<size_t>(kThreads * kEach));
}

// Two processes race to create the same keys and each sets its own value on every key: every
// key is created exactly once and no value is lost.
TEST_F(RegistryTest, TwoProcessesShareTheStore) {
  constexpr int kKeys = 30;
  const RegistryOptions o = Options();
  std::vector<pid_t> pids;
  for (const char* tag : {"a", "b"}) {
    const std::string out = (dir_ / (std::string("out-") + tag)).string();
    // The order must match what the helper expects: its own path and seven arguments, eight in
    // all, or it exits with 2.
    std::vector<std::string> args = {MOVRA_REGISTRY_HELPER,
                                     o.machine_root.string(),
                                     o.volatile_root.string(),
                                     o.boot_id,
                                     "race",
                                     std::to_string(kKeys),
                                     tag,
                                     out};
    // argv only borrows the character buffers of args, so args must stay alive and unchanged until
    // posix_spawn has returned. The closing null pointer ends the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(::posix_spawn(&pid, MOVRA_REGISTRY_HELPER, nullptr, nullptr, argv.data(), environ),
              0);
    pids.push_back(pid);
  }
  // Waiting starts only after both helpers have been spawned, so that their runs can overlap.
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A helper killed by a signal fails the first test; one that had a failed registry call exits
    // with 1 and fails the second.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  int created = 0;
  for (const char* tag : {"a", "b"}) {
    std::istringstream lines(ReadFile(dir_ / (std::string("out-") + tag)));
    std::string word;
    // Lines look like "created 7" or "opened 7"; the index is read only to get past it.
    int index;
    while (lines >> word >> index) created += word == "created";
  }
  // Summed over both files: if one helper created 18 keys, the other must have created 12 and
  // opened 18. A larger sum would mean that both claimed the same key.
  EXPECT_EQ(created, kKeys);
  Registry r = Make();
  auto race = r.OpenKey(k64, "SOFTWARE\\Race", kKeyRead);
  ASSERT_TRUE(race);
  EXPECT_EQ(race->SubkeyNames()->size(), static_cast<size_t>(kKeys));
  for (int i = 0; i < kKeys; ++i) {
    auto key = r.OpenKey(k64, "SOFTWARE\\Race\\key-" + std::to_string(i), kKeyRead);
    ASSERT_TRUE(key);
    // Each helper stored the key's index under its own tag, so finding both values shows that
    // neither process overwrote the other's change with an older copy of the store.
    EXPECT_EQ(*key->GetDword("a"), static_cast<uint32_t>(i));
    EXPECT_EQ(*key->GetDword("b"), static_cast<uint32_t>(i));
  }
}

}  // namespace
}  // namespace movra::platform
