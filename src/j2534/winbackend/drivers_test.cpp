/*
 * Runs driver discovery against a throwaway machine: a temporary directory holds the registry and
 * the library folders, a map stands in for the environment, and small generated ELF files play the
 * vendor libraries. The listing tests seed vendor keys, call ListDrivers once and compare names,
 * IDs, aliases, paths and order. The others call the path, identifier and registry helpers
 * directly on the same fixture. Several expected IDs are literal digests, so a change to what is
 * hashed shows up as a failure.
 */
#include "j2534/winbackend/drivers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "j2534/winbackend/elf_fixture.h"

namespace movra::winbackend {
namespace {

namespace fs = std::filesystem;
using platform::RegistryView;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr RegistryView k64 = RegistryView::k64;
constexpr RegistryView k32 = RegistryView::k32;

// One vendor key as a vendor's installer writes it.
struct VendorKey {
  std::string name;
  std::map<std::string, std::string> strings;
  std::map<std::string, uint32_t> dwords;
  std::map<std::string, std::map<std::string, std::string>> devices;  // subkey -> strings
};

class DriversTest : public ::testing::Test {
 protected:
  // The directory has to exist before anything else here, because the registry, both library
  // folders and the two sample libraries are placed under it.
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array rather
    // than a string literal.
    char tmpl[] = "/tmp/movra-drivers-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    env_.registry = platform::Registry({dir_ / "registry", dir_ / "run", "boot"});
    env_.lib_dir_64 = dir_ / "usr/lib/x86_64-linux-gnu";
    env_.lib_dir_32 = dir_ / "usr/lib/i386-linux-gnu";
    // The lookup reads vars_ when it is called, so a test may set variables after SetUp. An unset
    // name gives nullopt, which differs from a variable set to the empty string.
    env_.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = vars_.find(name);
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    };
    lib64_ = (dir_ / "opt/acme/libacme64.so").string();
    lib32_ = (dir_ / "opt/acme/libacme32.so").string();
    fixture::WriteElf(lib64_, fixture::Lib64());
    fixture::WriteElf(lib32_, fixture::Lib32());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes one vendor key with its values and device subkeys. A failing ASSERT leaves only this
  // helper, not the test that called it, so the test goes on with a partly seeded registry.
  void Seed(RegistryView view, std::string_view api, const VendorKey& v) {
    auto key = env_.registry.CreateKey(
        view, std::string(kPassThruKeyPrefix) + std::string(api) + "\\" + v.name,
        platform::kKeyAllAccess);
    ASSERT_TRUE(key) << key.error().Text();
    for (const auto& [n, s] : v.strings) ASSERT_TRUE(key->key.SetString(n, s));
    for (const auto& [n, d] : v.dwords) ASSERT_TRUE(key->key.SetDword(n, d));
    for (const auto& [device, strings] : v.devices) {
      auto sub = key->key.CreateSubkey(device, platform::kKeyAllAccess);
      ASSERT_TRUE(sub);
      for (const auto& [n, s] : strings) ASSERT_TRUE(sub->key.SetString(n, s));
    }
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On an error it
  // returns an empty list, so callers check the size before they index.
  std::vector<Driver> List() {
    auto drivers = ListDrivers(env_);
    EXPECT_TRUE(drivers) << drivers.error().Text();
    return drivers ? *drivers : std::vector<Driver>{};
  }

  fs::path dir_;
  MachineEnv env_;
  std::map<std::string, std::string> vars_;
  std::string lib64_, lib32_;
};

TEST_F(DriversTest, EmptyMachineHasNoDrivers) { EXPECT_THAT(List(), IsEmpty()); }

// Both keys carry the same Vendor and Name and so describe one device, although their key names
// and libraries differ. The 32-bit key is seeded first, so the x64 result does not come from the
// order of creation.
TEST_F(DriversTest, OneDeviceInBothViewsIsListedOnceAsTheNativeX64Registration) {
  const std::map<std::string, std::string> common = {{"Vendor", "Acme Corp"},
                                                     {"Name", "Acme PassThru"}};
  VendorKey v64{"Acme64", common, {}, {}};
  v64.strings["FunctionLibrary"] = lib64_;
  VendorKey v32{"Acme32", common, {}, {}};
  v32.strings["FunctionLibrary"] = lib32_;
  Seed(k32, kAPI0404, v32);
  Seed(k64, kAPI0404, v64);

  auto drivers = List();
  ASSERT_EQ(drivers.size(), 1u);
  const Driver& d = drivers[0];
  EXPECT_EQ(d.Architecture, "x64");
  EXPECT_EQ(d.RegistryView, "x64");
  EXPECT_EQ(d.Path, lib64_);
  EXPECT_EQ(d.Name, "Acme64");  // a 64-bit library in the 64-bit view keeps its key name
  EXPECT_EQ(d.Vendor, "Acme Corp");
  // A share stores this ID, so the literal guards its stability. It depends on the registered name
  // "Acme PassThru" and not on the displayed "Acme64".
  EXPECT_EQ(d.ID, "e58c3a427c05462abc67b13170b8ff5b15186e018a60bf803d2abe5b2d36fc6d");
  EXPECT_EQ(d.ID, RegisteredDeviceID(d));
  const std::string id64 = ViewID("x64", "x64", "04.04", "Acme64", "");
  const std::string id32 = ViewID("x86", "x86", "04.04", "Acme32", "");
  std::vector<std::string> want = {id64, id32};
  // Aliases are expected in ascending text order, and the order of two digests cannot be read off
  // their inputs, so the expected list is sorted as well.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(d.AliasIDs, want);
  // An ID stored from either view still finds the driver; letter case matters.
  EXPECT_TRUE(d.MatchesID(id32));
  EXPECT_TRUE(d.MatchesID(id64));
  EXPECT_TRUE(d.MatchesID(d.ID));
  std::string upper = d.ID;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_FALSE(d.MatchesID(upper));
  EXPECT_FALSE(d.MatchesID(""));
}

// Both views name the same 32-bit library. The registration whose view matches the library's
// architecture supplies the record, while the view IDs of both stay as aliases.
TEST_F(DriversTest, SameKeyInBothViewsWithA32BitLibraryComesFromThe32BitView) {
  VendorKey v{"Acme", {{"Vendor", "Acme"}, {"FunctionLibrary", lib32_}}, {}, {}};
  Seed(k64, kAPI0404, v);
  Seed(k32, kAPI0404, v);
  auto drivers = List();
  ASSERT_EQ(drivers.size(), 1u);
  EXPECT_EQ(drivers[0].RegistryView, "x86");
  EXPECT_EQ(drivers[0].Architecture, "x86");
  EXPECT_EQ(drivers[0].AliasIDs.size(), 2u);
  EXPECT_TRUE(drivers[0].MatchesID(
      "92fd8598632ca80ab62aa567922ffa9f95cec705727cc3e8e2e4146212966fa9"));  // x86/x86 view ID
}

// Three ways to a display name: a 64-bit library in the 64-bit view shows the key name, a 32-bit
// one there shows its Name value, and a blank Name falls back to the key name. The vendors V1 to
// V3 fix the sort order the indexes rely on.
TEST_F(DriversTest, NameOfAKeyWithoutDeviceSubkeys) {
  Seed(k64, kAPI0404,
       {"Key64", {{"Vendor", "V1"}, {"Name", "Shown"}, {"FunctionLibrary", lib64_}}});
  Seed(k64, kAPI0404,
       {"Key32", {{"Vendor", "V2"}, {"Name", "Shown"}, {"FunctionLibrary", lib32_}}});
  Seed(k64, kAPI0404, {"Blank", {{"Vendor", "V3"}, {"Name", "  "}, {"FunctionLibrary", lib32_}}});
  auto drivers = List();
  ASSERT_EQ(drivers.size(), 3u);
  EXPECT_EQ(drivers[0].Name, "Key64");
  EXPECT_EQ(drivers[0].registeredName, "Shown");
  EXPECT_EQ(drivers[1].Name, "Shown");
  EXPECT_EQ(drivers[2].Name, "Blank");
  EXPECT_EQ(drivers[2].registeredName, "");
}

// Without the DiCE mark each device subkey becomes a driver named after the subkey, even if it
// holds no values. Under a DiCE key only Sub1 has a usable Name, so the four keys yield three
// drivers.
TEST_F(DriversTest, DeviceSubkeysAndDiCEKeys) {
  Seed(k64, kAPI0404,
       {"Multi",
        {{"Vendor", "M"}, {"FunctionLibrary", lib64_}},
        {},
        {{"Dev B", {}}, {"Dev A", {}}}});
  // DiCE: the device's Name value names it; a blank or missing one hides the device.
  Seed(k64, kAPI0404,
       {"Dice",
        {{"Vendor", "D"}, {"FunctionLibrary", lib64_}},
        {{"DiCECompatible", 1}},
        {{"Sub1", {{"Name", "DiCE-Tool"}}}, {"Sub2", {{"Name", " "}}}, {"Sub3", {}}}});
  // A DiCE key without subkeys yields nothing, whereas an ordinary key without them is listed
  // itself.
  Seed(k64, kAPI0404,
       {"DiceEmpty", {{"Vendor", "E"}, {"FunctionLibrary", lib64_}}, {{"DiCECompatible", 1}}, {}});
  // The mark is a string with spaces around the 1 here. Were it not recognised, the subkey would
  // appear as a driver called "Sub".
  Seed(k64, kAPI0404,
       {"DiceNoNames",
        {{"Vendor", "F"}, {"FunctionLibrary", lib64_}, {"DiCECompatible", " 1 "}},
        {},
        {{"Sub", {{"Name", ""}}}}});
  auto drivers = List();
  ASSERT_EQ(drivers.size(), 3u);
  EXPECT_EQ(drivers[0].Vendor, "D");
  EXPECT_EQ(drivers[0].Name, "DiCE-Tool");
  EXPECT_EQ(drivers[0].deviceKey, "Sub1");
  // A single 04.04 registration has an alias too, because its ID is the device ID and the view ID
  // is a different digest.
  EXPECT_THAT(drivers[0].AliasIDs, ElementsAre(ViewID("x64", "x64", "04.04", "Dice", "Sub1")));
  EXPECT_EQ(drivers[1].Name, "Dev A");
  EXPECT_EQ(drivers[2].Name, "Dev B");
  EXPECT_EQ(drivers[2].deviceKey, "Dev B");
  EXPECT_EQ(drivers[2].registryKey, "Multi");
  // Both drivers share vendor key and library, so only the device subkey can tell their IDs apart.
  EXPECT_NE(drivers[1].ID, drivers[2].ID);
}

// New32 drops out for its x86 library and Hidden for its view, which leaves two drivers. The Name
// value is shown here even for a 64-bit library in the 64-bit view, unlike for 04.04.
TEST_F(DriversTest, API0500ReadsOnlyThe64BitViewAndX64Libraries) {
  Seed(k64, kAPI0500,
       {"New64", {{"Vendor", "N"}, {"Name", "New Name"}, {"FunctionLibrary", lib64_}}});
  Seed(k64, kAPI0500, {"New32", {{"Vendor", "N"}, {"FunctionLibrary", lib32_}}});
  Seed(k32, kAPI0500, {"Hidden", {{"Vendor", "N"}, {"FunctionLibrary", lib64_}}});
  Seed(k64, kAPI0500,
       {"NoName", {{"Vendor", "N"}, {"FunctionLibrary", lib64_}}, {}, {{"Dev", {}}}});
  auto drivers = List();
  ASSERT_EQ(drivers.size(), 2u);
  EXPECT_EQ(drivers[0].Name, "New Name");
  EXPECT_EQ(drivers[0].API, "05.00");
  // For 05.00 the ID is the view ID itself, so there is nothing to add as an alias and the JSON
  // below has no "aliasIds".
  EXPECT_EQ(drivers[0].ID, ViewID("x64", "x64", "05.00", "New64", ""));
  EXPECT_THAT(drivers[0].AliasIDs, IsEmpty());
  EXPECT_EQ(drivers[1].Name, "NoName");  // device subkeys are not read for 05.00
  EXPECT_EQ(drivers[1].deviceKey, "");
  const core::Json j = ToJson(drivers[0]);
  // Compares the exact text, so the order of the members counts, and the registry fields that are
  // not serialised must stay out.
  EXPECT_EQ(core::DumpJson(j),
            "{\"id\":\"" + drivers[0].ID +
                "\",\"vendor\":\"N\",\"name\":\"New Name\",\"api\":\"05.00\",\"architecture\":"
                "\"x64\",\"registryView\":\"x64\",\"path\":\"" +
                lib64_ + "\"}");
}

TEST_F(DriversTest, OwnKeysAndUnusableKeysAreSkipped) {
  // A position-independent executable has the same ELF type as a shared library, so this file
  // checks that the type alone does not make it a driver.
  fixture::ElfShape exe = fixture::Lib64();
  exe.pie = true, exe.interp = true, exe.soname = false;
  fixture::WriteElf(dir_ / "opt/tool", exe);
  { std::ofstream(dir_ / "opt/text.so") << "not a library"; }
  const auto lib = [&](const std::string& p) {
    return std::make_pair(std::string("FunctionLibrary"), p);
  };
  Seed(k64, kAPI0404, {"Movra", {{"MovraOwner", "Movra Remote J2534 04.04"}, lib(lib64_)}});
  Seed(k64, kAPI0404,
       {"Mirror", {{"MovraRegistryMirrorOwner", "Movra Remote J2534 04.04"}, lib(lib64_)}});
  // The value contains a separator, so it is not a bare name to be placed in the library folder.
  // It stays relative and the key is skipped.
  Seed(k64, kAPI0404, {"Relative", {lib("opt/acme/libacme64.so")}});
  Seed(k64, kAPI0404, {"Missing", {lib((dir_ / "opt/none.so").string())}});
  Seed(k64, kAPI0404, {"Executable", {lib((dir_ / "opt/tool").string())}});
  Seed(k64, kAPI0404, {"Text", {lib((dir_ / "opt/text.so").string())}});
  Seed(k64, kAPI0404, {"NoLibrary", {{"Vendor", "X"}}});
  // An unset variable keeps its text, which leaves a relative path that cannot serve as a library.
  Seed(k64, kAPI0404, {"Undefined", {lib("%NOT_SET%/libacme64.so")}});
  // A marker of another type or text is not the program's.
  Seed(k64, kAPI0404, {"OtherOwner", {{"MovraOwner", "Someone"}, lib(lib64_)}});
  // Created by hand because Seed writes only plain strings and DWORDs, while this marker has to be
  // an expandable string.
  auto mirror_key = env_.registry.CreateKey(k64, "SOFTWARE\\PassThruSupport.04.04\\ExpandMirror",
                                            platform::kKeyAllAccess);
  ASSERT_TRUE(mirror_key);
  ASSERT_TRUE(
      mirror_key->key.SetExpandString("MovraRegistryMirrorOwner", "Movra Remote J2534 04.04"));
  ASSERT_TRUE(mirror_key->key.SetString("FunctionLibrary", lib64_));
  auto drivers = List();
  std::vector<std::string> names;
  for (const Driver& d : drivers) names.push_back(d.Name);
  // Neither key has a Vendor value, so the names decide the order.
  EXPECT_THAT(names, ElementsAre("ExpandMirror", "OtherOwner"));
}

// Comparison is by bytes: "Acme" precedes "Zed", and "acme" comes last because lower-case letters
// follow upper-case ones. The two "Zed/a" entries differ only in API, which puts 04.04 before
// 05.00.
TEST_F(DriversTest, SortedByVendorNameAPIAndID) {
  Seed(k64, kAPI0404, {"b", {{"Vendor", "Zed"}, {"FunctionLibrary", lib64_}}});
  Seed(k64, kAPI0404, {"a", {{"Vendor", "Zed"}, {"FunctionLibrary", lib64_}}});
  Seed(k64, kAPI0500, {"a", {{"Vendor", "Zed"}, {"FunctionLibrary", lib64_}}});
  Seed(k64, kAPI0404, {"c", {{"Vendor", "Acme"}, {"FunctionLibrary", lib64_}}});
  Seed(k64, kAPI0404, {"d", {{"Vendor", "acme"}, {"FunctionLibrary", lib64_}}});
  auto drivers = List();
  std::vector<std::string> order;
  for (const Driver& d : drivers) order.push_back(d.Vendor + "/" + d.Name + "/" + d.API);
  EXPECT_THAT(order, ElementsAre("Acme/c/04.04", "Zed/a/04.04", "Zed/a/05.00", "Zed/b/04.04",
                                 "acme/d/04.04"));
}

// The same value text must lead to a different file in each view. The files really exist with the
// matching architecture, since a key whose library cannot be read would be skipped.
TEST_F(DriversTest, LibraryPathsPerView) {
  fixture::WriteElf(env_.lib_dir_64 / "libbare.so", fixture::Lib64());
  fixture::WriteElf(env_.lib_dir_32 / "libbare.so", fixture::Lib32());
  fixture::WriteElf(dir_ / "pf64/Acme/lib.so", fixture::Lib64());
  fixture::WriteElf(dir_ / "pf32/Acme/lib.so", fixture::Lib32());
  vars_["ProgramFiles"] = (dir_ / "pf64").string();
  vars_["ProgramFiles(x86)"] = (dir_ / "pf32").string();
  // Different vendors, so that the registrations stay apart rather than merge.
  Seed(k64, kAPI0404, {"Bare", {{"Vendor", "B64"}, {"FunctionLibrary", "libbare.so"}}});
  Seed(k32, kAPI0404, {"Bare", {{"Vendor", "B32"}, {"FunctionLibrary", "libbare.so"}}});
  Seed(k64, kAPI0404,
       {"PF", {{"Vendor", "P64"}, {"FunctionLibrary", "\"%ProgramFiles%/Acme/lib.so\""}}});
  Seed(k32, kAPI0404,
       {"PF", {{"Vendor", "P32"}, {"FunctionLibrary", "%ProgramFiles%/Acme/lib.so"}}});
  auto drivers = List();
  std::map<std::string, std::string> paths;
  for (const Driver& d : drivers) paths[d.Vendor] = d.Path;
  // The count is checked before the lookups, because operator[] would add an empty entry for a
  // missing vendor.
  EXPECT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths["B64"], (env_.lib_dir_64 / "libbare.so").string());
  EXPECT_EQ(paths["B32"], (env_.lib_dir_32 / "libbare.so").string());
  EXPECT_EQ(paths["P64"], (dir_ / "pf64/Acme/lib.so").string());
  EXPECT_EQ(paths["P32"], (dir_ / "pf32/Acme/lib.so").string());
}

// These paths need not exist, as the function works on the text, the view and the environment
// alone.
TEST_F(DriversTest, VendorPath) {
  vars_["ProgramFiles"] = "/pf";
  vars_["ProgramFiles(x86)"] = "/pf86";
  vars_["EMPTY"] = "";
  const std::string l64 = env_.lib_dir_64.string(), l32 = env_.lib_dir_32.string();
  struct Case {
    std::string value, view, want;
  };
  // "/a/%ProgramFiles%/%EMPTY" first becomes "/a//pf/%EMPTY" and is then cleaned to
  // "/a/pf/%EMPTY"; the last percent sign has no partner and stays. A variable set to "" vanishes,
  // while an unset one keeps its text. Redirection looks at whole path components after cleaning:
  // the folder itself and paths below it move, but a sibling that merely starts with the same
  // characters, or a path that leaves the folder through "..", does not.
  const Case kCases[] = {
      {"", "x64", ""},
      {"  \"\"  ", "x64", ""},
      {" \"/opt/v/lib.so\" ", "x64", "/opt/v/lib.so"},
      {"/opt//v/./a/../lib.so", "x86", "/opt/v/lib.so"},
      {"libv.so", "x64", l64 + "/libv.so"},
      {"libv.so", "x86", l32 + "/libv.so"},
      {"%ProgramFiles%/V/lib.so", "x64", "/pf/V/lib.so"},
      {"%ProgramFiles%/V/lib.so", "x86", "/pf86/V/lib.so"},
      {"%PROGRAMFILES%/V/lib.so", "x86", "/pf86/V/lib.so"},
      {"%UNSET%/a.so", "x64", "%UNSET%/a.so"},
      {"/x/%EMPTY%/a.so", "x64", "/x/a.so"},
      {"/a/%ProgramFiles%/%EMPTY", "x64", "/a/pf/%EMPTY"},
      {"100%/a.so", "x64", "100%/a.so"},
      {l64 + "/sub/v.so", "x86", l32 + "/sub/v.so"},
      {l64 + "/sub/v.so", "x64", l64 + "/sub/v.so"},
      {l64, "x86", l32},
      {l64 + "/../v.so", "x86", CleanPath(l64 + "/../v.so")},
      {l64 + "x/v.so", "x86", l64 + "x/v.so"},
      {"dir/", "x64", "dir"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value + " in " + c.view);
    EXPECT_EQ(VendorPath(env_, c.value, c.view), c.want);
  }
}

TEST_F(DriversTest, IdentifiersAndHelpers) {
  EXPECT_EQ(ViewID("x64", "x86", "04.04", "ACME", "Dev 1"),
            "2d6c30a59b268d08c3d17060fb5fad12ffdaec2df5a9e63b4a9821ac4821da52");
  // Vendor and registered name are trimmed before hashing and Name is ignored while registeredName
  // has text, so this gives the same digest as the listed Acme driver above.
  Driver d;
  d.API = "04.04";
  d.Vendor = " Acme Corp ";
  d.Name = "ignored";
  d.registeredName = "Acme PassThru\t";
  EXPECT_EQ(RegisteredDeviceID(d),
            "e58c3a427c05462abc67b13170b8ff5b15186e018a60bf803d2abe5b2d36fc6d");
  // A blank registered name hands over to Name. The digest stays the same despite the capitals, so
  // letter case does not count in the device ID.
  d.registeredName = " ";
  d.Name = "ACME PASSTHRU";
  EXPECT_EQ(RegisteredDeviceID(d),
            "e58c3a427c05462abc67b13170b8ff5b15186e018a60bf803d2abe5b2d36fc6d");
  d.deviceKey = "Dev";
  EXPECT_NE(RegisteredDeviceID(d),
            "e58c3a427c05462abc67b13170b8ff5b15186e018a60bf803d2abe5b2d36fc6d");

  EXPECT_TRUE(IsMappingID("0123456789abcdef"));
  EXPECT_FALSE(IsMappingID("0123456789abcdeF"));
  EXPECT_FALSE(IsMappingID("0123456789abcde"));
  EXPECT_TRUE(IsShareID("123456789"));
  EXPECT_FALSE(IsShareID("12345678a"));
  EXPECT_FALSE(IsShareID("1234567890"));

  // The trailing bytes are U+00A0 and U+3000, so trimming must recognise Unicode spaces and not
  // just ASCII ones.
  EXPECT_EQ(TrimSpace("\t\n a b \xc2\xa0\xe3\x80\x80"), "a b");
  EXPECT_EQ(TrimSpace("\xe4\xb8\xad"), "\xe4\xb8\xad");
  EXPECT_EQ(TrimSpace(" \xe2\x80\x8b"), "\xe2\x80\x8b");  // U+200B is no space
  EXPECT_EQ(CleanPath(""), ".");
  // A ".." at the root has nowhere to go and is dropped. In the relative path below, "a" cancels
  // against the ".." after it, while the leading ".." must be kept, which leaves "../..".
  EXPECT_EQ(CleanPath("/../a//b/"), "/a/b");
  EXPECT_EQ(CleanPath("../a/../.."), "../..");
}

// Checks the limits of a string value: reading stops at the first NUL, 65536 bytes are accepted
// even without a terminator, and 65537 bytes, zero bytes or a number are refused.
TEST_F(DriversTest, RegistryReaders) {
  auto created = env_.registry.CreateKey(k64, "SOFTWARE\\R", platform::kKeyAllAccess);
  ASSERT_TRUE(created);
  const platform::RegistryKey& key = created->key;
  // The length is given because the literal holds a NUL: 4 + 1 + 4 = 9 bytes.
  ASSERT_TRUE(key.SetString("sz", std::string_view("text\0tail", 9)));
  ASSERT_TRUE(key.SetExpandString("expand", "%X%"));
  ASSERT_TRUE(key.SetDword("dword", 1));
  ASSERT_TRUE(key.SetValue("empty", platform::ValueType::kString, {}));
  ASSERT_TRUE(key.SetValue("huge", platform::ValueType::kString, std::vector<uint8_t>(65537, 'a')));
  ASSERT_TRUE(key.SetValue("max", platform::ValueType::kString, std::vector<uint8_t>(65536, 'a')));
  EXPECT_EQ(*RegistryString(key, "sz"), "text");
  EXPECT_EQ(*RegistryString(key, "expand"), "%X%");
  EXPECT_EQ(RegistryString(key, "max")->size(), 65536u);
  for (const char* bad : {"dword", "empty", "huge"})
    EXPECT_EQ(RegistryString(key, bad).error().Text(), "无效的注册表字符串") << bad;
  // A missing value keeps its own error, so callers can tell it from one that is present but
  // invalid.
  EXPECT_TRUE(RegistryString(key, "missing").error().Is(platform::ErrNotFound()));
  EXPECT_TRUE(RegistryStringIs(key, "sz", "text"));
  EXPECT_FALSE(RegistryStringIs(key, "expand", "%X%"));  // markers are REG_SZ only

  struct Dice {
    std::function<core::Status(const platform::RegistryKey&)> set;
    bool want;
  };
  // The mark counts when it is a number equal to 1, or a string that parses to 1, such as "+01".
  // 4294967297 is 2^32 + 1 and would pass if it were cut to 32 bits. Binary data is refused even
  // though its bytes spell a little-endian 1.
  const Dice kDice[] = {
      {[](auto& k) { return k.SetDword("DiCECompatible", 1); }, true},
      {[](auto& k) { return k.SetDword("DiCECompatible", 2); }, false},
      {[](auto& k) { return k.SetQword("DiCECompatible", 1); }, true},
      {[](auto& k) { return k.SetString("DiCECompatible", " 1\t"); }, true},
      {[](auto& k) { return k.SetString("DiCECompatible", "+01"); }, true},
      {[](auto& k) { return k.SetString("DiCECompatible", "1.0"); }, false},
      {[](auto& k) { return k.SetString("DiCECompatible", "4294967297"); }, false},
      {[](auto& k) { return k.SetString("DiCECompatible", "yes"); }, false},
      {[](auto& k) {
         return k.SetBinary("DiCECompatible", std::vector<uint8_t>{1, 0, 0, 0});
       },
       false},
  };
  // Each case overwrites the same value, type included, so nothing carries over from the previous
  // one.
  for (size_t i = 0; i < std::size(kDice); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(kDice[i].set(key));
    EXPECT_EQ(IsDiCERegistryKey(key), kDice[i].want);
  }

  // Two units below the limit still pass. Adding the three of "xyz" gives the limit plus one and
  // must fail instead of being cut short.
  std::string long_value(kMaxExpandedUnits - 2, 'a');
  vars_["A"] = "xyz";
  EXPECT_TRUE(ExpandEnvironmentStrings(env_, long_value));
  EXPECT_FALSE(ExpandEnvironmentStrings(env_, long_value + "%A%"));
  // The first two references expand. In the remaining "%%A" the pair encloses no name and the A
  // has no closing sign, so it is kept as it stands.
  EXPECT_EQ(*ExpandEnvironmentStrings(env_, "%A%%A%%%A"), "xyzxyz%%A");
}

// An unusable library costs only its own key, but a registry that cannot be read fails the whole
// call, so a short list is never mistaken for a complete one.
TEST_F(DriversTest, RegistryFailureEndsTheListing) {
  Seed(k64, kAPI0404, {"Acme", {{"Vendor", "A"}, {"FunctionLibrary", lib64_}}});
  { std::ofstream(dir_ / "registry/registry.json") << "{broken"; }
  auto drivers = ListDrivers(env_);
  ASSERT_FALSE(drivers);
  // rfind with position 0 tests for a prefix. The message names the view and API being read, and
  // the original error must still be recognisable behind it.
  EXPECT_EQ(drivers.error().Text().rfind("读取 x64 J2534 04.04 注册表项: ", 0), 0u)
      << drivers.error().Text();
  EXPECT_TRUE(drivers.error().Is(platform::ErrCorrupt()));
}

}  // namespace
}  // namespace movra::winbackend
