/*
 * Exercises both directions of a registry profile against a temporary machine: one group writes a
 * profile into the installed virtual entry, the other reads a profile out of a vendor's key. In
 * the first group SetUp installs the generic entry, Apply changes it, and ExpectGeneric or
 * ExpectDiCE compares the registry with the expected form. The JSON record stored inside the entry
 * links these steps, because completeness, repair and uninstall depend on it, and tests write it
 * directly to stage interrupted or older forms. In the second group SetUp makes a vendor key and a
 * Driver record agree, and tests then make them differ.
 */
#include "j2534/winbackend/profile_apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "j2534/winbackend/install_fixture.h"

namespace movra::winbackend {
namespace {

namespace fs = std::filesystem;
using j2534::RegistryProfile;
using platform::RegistryKey;
using platform::RegistryView;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr RegistryView k64 = RegistryView::k64;

// The values are picked to be visible after an apply: CAN 0 contradicts the generic 1, and
// ExtraFlag and Description do not occur in the generic entry, so leftovers show up once the
// profile is removed.
RegistryProfile DiCEProfile(std::string name = "DiCE-Acme") {
  RegistryProfile p;
  p.Name = name;
  p.Vendor = "Acme";
  p.RegistryKey = "Acme DiCE";
  p.DeviceKey = "Unit 1";
  p.Values = {{"DiCECompatible", 1}, {"CAN", 0}, {"ExtraFlag", 7}};
  p.Strings = {{"Description", "Acme interface"}};
  p.DeviceValues = {{"Slot", 2}};
  // The lower-case "name" competes with the device name that the apply step generates. ExpectDiCE
  // requires the generated one, so this text must not end up in the child's Name.
  p.DeviceStrings = {{"SerialNumber", "SN-1"}, {"name", "ignored"}};
  return p;
}

// Every test here starts from a freshly installed generic entry, so a test body only has to
// describe what it changes from there.
class ProfileApplyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(InstallVirtual(env(), lib_)); }

  InstallEnv& env() { return machine_.env(); }
  const platform::Registry& registry() { return env().machine.registry; }
  // Opens the key anew on each call, so no handle outlives a rewrite of the entry. The entry must
  // exist; tests that have removed it ask registry() instead.
  RegistryKey Entry() {
    auto key = registry().OpenKey(k64, kVirtualEntryKey, platform::kKeyAllAccess);
    EXPECT_TRUE(key) << key.error().Text();
    return *key;
  }
  std::optional<RegistryKey> Sub(std::string_view name) {
    auto key = Entry().OpenSubkey(name, platform::kKeyAllAccess);
    if (!key) return std::nullopt;
    return *key;
  }
  // A missing record and an unreadable one both come back as an empty string.
  std::string State() {
    auto text = Entry().GetString(kProfileStateValue);
    return text ? *text : "";
  }
  core::Status Apply(const RegistryProfile* p) { return ApplyRegistryProfile(env(), p); }
  bool Complete() { return VirtualRegistrationComplete(Entry()); }
  // Generic means more than complete: the values only a profile brings, the state record and all
  // subkeys must be gone as well.
  void ExpectGeneric() {
    RegistryKey e = Entry();
    EXPECT_TRUE(BaselineRegistrationComplete(e));
    EXPECT_EQ(*e.GetDword("DiCECompatible"), 0u);
    EXPECT_FALSE(e.GetValue("ExtraFlag"));
    EXPECT_FALSE(e.GetValue("Description"));
    EXPECT_FALSE(e.GetValue(kProfileStateValue));
    EXPECT_THAT(*e.SubkeyNames(), IsEmpty());
    EXPECT_TRUE(Complete());
  }
  // Checks a finished DiCE registration. The entry keeps Movra's own Name, Vendor and library
  // whatever the profile says, while the profile's other values are copied over and its device
  // becomes a child key. The ASSERT on the child leaves only this helper, so a calling test
  // carries on after it fails.
  void ExpectDiCE(const RegistryProfile& p, std::string_view child_name) {
    RegistryKey e = Entry();
    EXPECT_EQ(*e.GetDword("DiCECompatible"), 1u);
    EXPECT_EQ(*e.GetString("Name"), "Movra");
    EXPECT_EQ(*e.GetString("Vendor"), "Movra");
    EXPECT_EQ(*e.GetString("FunctionLibrary"), machine_.library().string());
    for (const auto& [name, value] : p.Values)
      if (name != "DiCECompatible") {
        EXPECT_EQ(*e.GetDword(name), value) << name;
      }
    for (const auto& [name, text] : p.Strings) EXPECT_EQ(*e.GetString(name), text) << name;
    // An exact list: a device subkey left over from an earlier profile fails here.
    EXPECT_THAT(*e.SubkeyNames(), ElementsAre(p.DeviceKey));
    auto child = Sub(p.DeviceKey);
    ASSERT_TRUE(child);
    EXPECT_EQ(*child->GetString(kDeviceOwnerValue), kOwnerMarker);
    EXPECT_EQ(*child->GetString("Name"), child_name);
    for (const auto& [name, value] : p.DeviceValues) EXPECT_EQ(*child->GetDword(name), value);
    // The flags are "updating" false and "dice" true. A record still marked as updating would
    // encode differently, so this also proves that the apply ran to its end.
    EXPECT_EQ(State(), (RegistryProfileState{p, false, true}.EncodeJson()));
    EXPECT_TRUE(Complete());
  }
  // Replaces only the record and leaves the other values as they are, which lets a test stage a
  // state that Apply itself would not leave behind.
  void WriteState(const RegistryProfileState& s) {
    ASSERT_TRUE(Entry().SetString(kProfileStateValue, s.EncodeJson()));
  }

  fixture::TempMachine machine_;
  std::vector<uint8_t> lib_ = fixture::Library();
};

// Pins the exact JSON, because the record is persisted and also compared as text by ExpectDiCE.
// Values come out sorted by name (b, a goes in; a, b comes out), and empty fields and false flags
// are left out.
TEST_F(ProfileApplyTest, StateRecordLayout) {
  RegistryProfile p;
  p.Name = "X";
  p.Values = {{"b", 2}, {"a", 1}};
  EXPECT_EQ(RegistryProfileState{}.EncodeJson(), R"({"profile":null})");
  EXPECT_EQ((RegistryProfileState{p, true, true}.EncodeJson()),
            R"({"profile":{"name":"X","values":{"a":1,"b":2}},"updating":true,"dice":true})");
  auto back = RegistryProfileState::DecodeJson(RegistryProfileState{p, false, true}.EncodeJson());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (RegistryProfileState{p, false, true}));
  // Valid JSON of the wrong shape is rejected too: an array at the top, or a string where a
  // boolean belongs.
  EXPECT_FALSE(RegistryProfileState::DecodeJson("[1]"));
  EXPECT_FALSE(RegistryProfileState::DecodeJson(R"({"dice":"yes"})"));
}

TEST_F(ProfileApplyTest, DiCEProfileIsWrittenAndRemoved) {
  const RegistryProfile p = DiCEProfile();
  ASSERT_TRUE(Apply(&p));
  ExpectDiCE(p, "DiCE-Movra-Acme");
  EXPECT_EQ(*Entry().GetDword("CAN"), 0u) << "a profile's CAN 0 wins over the generic 1";
  EXPECT_TRUE(InstallStatus(env(), lib_)->front().Installed);

  // A null profile is the request to go back to the generic entry, not a request to change
  // nothing.
  ASSERT_TRUE(Apply(nullptr));
  ExpectGeneric();
  EXPECT_EQ(*Entry().GetDword("CAN"), 1u);
}

// "Movra-" is inserted after a leading "DiCE-" only when something follows it, and the prefix is
// matched with regard to case. So "DiCE-X" becomes "DiCE-Movra-X", while "DiCE-", "dice-X" and
// "Plain" stay as they are. The cases share one entry, so each apply also replaces the profile
// before it.
TEST_F(ProfileApplyTest, DeviceNameForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"DiCE-X", "DiCE-Movra-X"}, {"DiCE-", "DiCE-"}, {"dice-X", "dice-X"}, {"Plain", "Plain"}};
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    const RegistryProfile p = DiCEProfile(name);
    ASSERT_TRUE(Apply(&p));
    EXPECT_EQ(*Sub("Unit 1")->GetString("Name"), want);
  }
}

// Applying what is already in place must work for a process without rights and while another
// registration is running. The test takes the mutex and drops the admin right, so an apply that
// needed either would fail.
TEST_F(ProfileApplyTest, SameProfileTwiceTakesNoMutex) {
  const RegistryProfile p = DiCEProfile();
  ASSERT_TRUE(Apply(&p));
  const std::string before = State();
  auto held = platform::NamedMutex::TryLock(kRegistrationMutexName, env().mutexes);
  ASSERT_TRUE(held);
  machine_.set_admin(false);
  EXPECT_TRUE(Apply(&p));
  EXPECT_EQ(State(), before);
  // A change, however, needs both.
  EXPECT_TRUE(Apply(nullptr).error().Is(ErrAdminRequired()));
  // With the right back, the held mutex is the remaining obstacle. Before this line both were in
  // the way and the missing right was reported, so that check comes first.
  machine_.set_admin(true);
  EXPECT_EQ(Apply(nullptr).error().Text(), "J2534 安装或卸载正在进行");
  held->Unlock();
  ASSERT_TRUE(Apply(nullptr));
  // The generic entry with no profile is in place already: again no mutex.
  held = platform::NamedMutex::TryLock(kRegistrationMutexName, env().mutexes);
  EXPECT_TRUE(Apply(nullptr));
}

// Walks one entry through changes of profile without reinstalling, so whatever one profile fails
// to clear is seen by the next check.
TEST_F(ProfileApplyTest, Transitions) {
  RegistryProfile a = DiCEProfile("DiCE-A");
  RegistryProfile b = DiCEProfile("DiCE-B");
  b.RegistryKey = "Other";
  b.DeviceKey = "Unit 2";
  // The lower-case spelling must still mark the profile as DiCE. CAN is left out on purpose: after
  // profile a wrote 0, it has to return to the generic 1.
  b.Values = {{"dicecompatible", 1}, {"J1850PWM", 0}};
  b.Strings = {};
  // Keeps the name "DiCE-A" and the strings of a but has no DiCECompatible value, which shows that
  // the value decides and not the name.
  RegistryProfile not_dice = a;
  not_dice.Values = {{"CAN", 0}};
  not_dice.DeviceKey = "";
  not_dice.DeviceValues = {};
  not_dice.DeviceStrings = {};

  ASSERT_TRUE(Apply(&a));
  ExpectDiCE(a, "DiCE-Movra-A");
  ASSERT_TRUE(Apply(&b));  // DiCE -> another DiCE: the first is cleared completely
  ExpectDiCE(b, "DiCE-Movra-B");
  EXPECT_FALSE(Entry().GetValue("ExtraFlag"));
  EXPECT_FALSE(Entry().GetValue("Description"));
  EXPECT_EQ(*Entry().GetDword("CAN"), 1u);
  ASSERT_TRUE(Apply(&not_dice));  // a profile that is not DiCE means the generic entry
  ExpectGeneric();
  // Goes back to a DiCE entry first. Otherwise the next apply would find the generic entry already
  // in place and prove nothing about clearing.
  ASSERT_TRUE(Apply(&a));
  ASSERT_TRUE(Apply(&not_dice));
  ExpectGeneric();
}

// The "updating" flag is what makes a repeated apply do work. Without it the same profile counts
// as already applied and half-written values would stay.
TEST_F(ProfileApplyTest, InterruptedUpdateIsRedoneNextTime) {
  const RegistryProfile p = DiCEProfile();
  ASSERT_TRUE(Apply(&p));
  // Only the flag changes here and the other values are still correct, so the two checks below
  // fail because of the flag alone.
  WriteState({p, true, true});  // a change that did not finish
  EXPECT_FALSE(Complete());
  EXPECT_FALSE(InstallStatus(env(), lib_)->front().Installed);
  ASSERT_TRUE(Apply(&p));
  ExpectDiCE(p, "DiCE-Movra-Acme");

  // PrepareVirtual's refresh does the same with the recorded profile.
  WriteState({p, true, true});
  // Damages the child so that the refresh has to rewrite it; just clearing the flag would leave
  // "tampered" behind.
  ASSERT_TRUE(Sub("Unit 1")->SetString("Name", "tampered"));
  auto prepared = PrepareVirtual(env(), lib_);
  ASSERT_TRUE(prepared);
  EXPECT_TRUE(prepared->front().Installed);
  ExpectDiCE(p, "DiCE-Movra-Acme");
}

// InstallVirtual is given no profile, so it has to take it from the record in the entry. ExtraFlag
// must go from 99 back to the profile's 7, and the library path back to the installed one.
TEST_F(ProfileApplyTest, RepairKeepsTheDiCEProfile) {
  const RegistryProfile p = DiCEProfile();
  ASSERT_TRUE(Apply(&p));
  ASSERT_TRUE(Entry().SetString("FunctionLibrary", "/elsewhere/Movra.so"));
  ASSERT_TRUE(Entry().SetDword("ExtraFlag", 99));
  ASSERT_TRUE(InstallVirtual(env(), lib_));
  ExpectDiCE(p, "DiCE-Movra-Acme");
}

TEST_F(ProfileApplyTest, EntryNamingAnotherLibrary) {
  ASSERT_TRUE(Entry().SetString("FunctionLibrary", "/opt/other/Movra.so"));
  // 5 is neither the profile's 0 nor the generic 1, so the later reads can tell an untouched entry
  // from a rewritten one.
  ASSERT_TRUE(Entry().SetDword("CAN", 5));
  const RegistryProfile p = DiCEProfile();
  EXPECT_EQ(Apply(&p).error().Text(), "请先修复本机 Movra 虚拟 J2534 驱动");
  EXPECT_TRUE(UpdateInstalledRegistryProfile(env(), nullptr, true)) << "refresh leaves it alone";
  EXPECT_EQ(*Entry().GetDword("CAN"), 5u);
  ASSERT_TRUE(Apply(nullptr));  // no profile still restores the generic values
  EXPECT_EQ(*Entry().GetDword("CAN"), 1u);
}

// A subkey that the record does not account for stops both operations before anything is deleted,
// which is why the library file must still exist after the refusal.
TEST_F(ProfileApplyTest, ForeignSubkeyBlocksApplyAndUninstall) {
  ASSERT_TRUE(Entry().CreateSubkey("Intruder", platform::kKeyAllAccess));
  const RegistryProfile p = DiCEProfile();
  const std::string unknown = "Movra 注册项包含未知子项 \"Intruder\"，无法安全卸载";
  EXPECT_EQ(Apply(&p).error().Text(), unknown);
  EXPECT_EQ(UninstallVirtual(env()).error().Text(), unknown);
  EXPECT_TRUE(Sub("Intruder"));
  EXPECT_TRUE(fs::exists(machine_.library()));

  // The recorded device subkey with another product's data below it blocks too.
  ASSERT_TRUE(Entry().DeleteSubkey("Intruder"));
  ASSERT_TRUE(Apply(&p));
  ASSERT_TRUE(Sub("Unit 1")->CreateSubkey("deeper", platform::kKeyAllAccess));
  EXPECT_EQ(UninstallVirtual(env()).error().Text(),
            "Movra 设备子项 \"Unit 1\" 包含其他产品的注册信息，无法安全卸载");
  // Once the foreign data is gone the same uninstall goes through and takes the recorded device
  // subkey with it.
  ASSERT_TRUE(Sub("Unit 1")->DeleteSubkey("deeper"));
  ASSERT_TRUE(UninstallVirtual(env()));
  EXPECT_FALSE(registry().OpenKey(k64, kVirtualEntryKey, platform::kKeyRead));
}

// An older record without the DiCE flag is accepted as long as the entry holds the profile's
// vendor and just its protocols. The loop deletes every protocol value except CAN and ISO15765 to
// build that form.
TEST_F(ProfileApplyTest, LegacyFormCountsWhileItMatches) {
  RegistryProfile legacy;
  legacy.Name = "Acme";
  legacy.Vendor = "Acme";
  legacy.Values = {{"CAN", 1}, {"ISO15765", 1}};
  RegistryKey e = Entry();
  ASSERT_TRUE(e.SetString("Vendor", "Acme"));
  for (std::string_view protocol : kProtocolValues)
    if (protocol != "CAN" && protocol != "ISO15765") {
      ASSERT_TRUE(e.DeleteValue(protocol));
    }
  WriteState({legacy, false, false});
  EXPECT_TRUE(Complete());
  EXPECT_TRUE(InstallStatus(env(), lib_)->front().Installed);
  // One extra protocol breaks the match. Unlike a DiCE profile, which a repair writes again, this
  // form is then dropped for the generic entry.
  ASSERT_TRUE(e.SetDword("ISO9141", 1));  // a value the profile did not have
  EXPECT_FALSE(Complete());
  // The next repair turns the entry generic.
  ASSERT_TRUE(InstallVirtual(env(), lib_));
  ExpectGeneric();
}

// A mirror is a second key beside the entry, with the device as its child. The test removes the
// obstacles to uninstalling one by one: an unmarked child, a second child, then a record that does
// not name the child. Each refusal must leave the mirror standing for the next step.
TEST_F(ProfileApplyTest, MirrorKeys) {
  RegistryProfile mirrored;
  mirrored.Name = "Acme";
  mirrored.Vendor = "Acme";
  mirrored.RegistryKey = "Acme";
  mirrored.DeviceKey = "Acme";
  auto parent = registry().OpenKey(k64, kPassThru0404Key, platform::kKeyAllAccess);
  ASSERT_TRUE(parent);
  auto mirror = parent->CreateSubkey("Acme", platform::kKeyAllAccess);
  ASSERT_TRUE(mirror);
  ASSERT_TRUE(mirror->key.SetString(kMirrorOwnerValue, kOwnerMarker));
  auto child = mirror->key.CreateSubkey("Acme", platform::kKeyAllAccess);
  ASSERT_TRUE(child);
  WriteState({mirrored, false, false});
  EXPECT_TRUE(Complete()) << "the mirror form keeps the generic entry";

  EXPECT_EQ(UninstallVirtual(env()).error().Text(),
            "J2534 镜像子项 \"Acme\" 包含其他产品的注册信息");
  // The marker on the mirror does not cover its child; the device subkey needs its own.
  ASSERT_TRUE(child->key.SetString(kDeviceOwnerValue, kOwnerMarker));
  ASSERT_TRUE(mirror->key.CreateSubkey("Second", platform::kKeyAllAccess));
  EXPECT_EQ(UninstallVirtual(env()).error().Text(), "J2534 镜像包含无法确认归属的设备子项");
  ASSERT_TRUE(mirror->key.DeleteSubkey("Second"));
  EXPECT_TRUE(
      registry().OpenKey(k64, std::string(kPassThru0404Key) + "\\Acme\\Acme", platform::kKeyRead));

  // The registry key "Acme" still leads to the mirror, but neither the device key nor the name now
  // matches its child.
  mirrored.DeviceKey = "";
  mirrored.Name = "Other";
  WriteState({mirrored, false, false});
  EXPECT_EQ(UninstallVirtual(env()).error().Text(), "J2534 镜像包含未记录的设备子项 \"Acme\"");

  mirrored.DeviceKey = "acme";  // compared without regard to case
  mirrored.Name = "acme";
  WriteState({mirrored, false, false});
  ASSERT_TRUE(UninstallVirtual(env()));
  EXPECT_FALSE(
      registry().OpenKey(k64, std::string(kPassThru0404Key) + "\\Acme", platform::kKeyRead));
  EXPECT_FALSE(registry().OpenKey(k64, kVirtualEntryKey, platform::kKeyRead));
}

// The steps build on each other, and the order in which errors are reported is part of what is
// tested.
TEST_F(ProfileApplyTest, EntryStateErrors) {
  const RegistryProfile p = DiCEProfile();
  ASSERT_TRUE(Entry().SetString(kProfileStateValue, "{not json"));
  EXPECT_THAT(Apply(&p).error().Text(), HasSubstr("读取 Movra J2534 同步记录: "));
  EXPECT_FALSE(Complete());

  // The broken record is still there, yet the ownership error is reported, so the owner marker is
  // checked before the record is read.
  ASSERT_TRUE(Entry().DeleteValue(kOwnerValue));
  EXPECT_EQ(Apply(&p).error().Text(), "本机 Movra 虚拟 J2534 注册项不属于 Movra");
  EXPECT_TRUE(Apply(nullptr)) << "not the program's: nothing to restore";

  ASSERT_TRUE(registry().DeleteKey(k64, kVirtualEntryKey));
  EXPECT_THAT(Apply(&p).error().Text(), HasSubstr("打开本机 Movra 虚拟 J2534 注册项: "));
  EXPECT_TRUE(Apply(nullptr));

  // The entry is missing at this point as well. Getting the name error shows that the profile is
  // validated before the entry is opened.
  RegistryProfile invalid = p;
  invalid.Name = "   ";
  EXPECT_EQ(Apply(&invalid).error().Text(), j2534::kErrProfileNameOrVendor);
}

// ---- Reading a vendor's profile on the sharing side ---------------------------------------

class ReadProfileTest : public ::testing::Test {
 protected:
  // Builds a vendor key and the Driver that a listing of it would give. Read compares the two, so
  // a test that changes one side must change the other or expect an error.
  void SetUp() override {
    lib_ = (machine_.root() / "opt/acme/libacme.so").string();
    fixture::WriteElf(lib_, fixture::Lib64());
    auto key = registry().CreateKey(k64, std::string(kPassThru0404Key) + "\\Acme",
                                    platform::kKeyAllAccess);
    ASSERT_TRUE(key);
    vendor_ = key->key;
    ASSERT_TRUE(vendor_->SetString("FunctionLibrary", lib_));
    ASSERT_TRUE(vendor_->SetString("Vendor", "Acme Inc"));
    // Differs from the driver's Name "Acme" on purpose: the profile takes its name from the driver
    // and its display name from this value.
    ASSERT_TRUE(vendor_->SetString("Name", "Acme Box"));
    ASSERT_TRUE(vendor_->SetDword("CAN", 1));
    ASSERT_TRUE(vendor_->SetString("Description", "box"));
    ASSERT_TRUE(vendor_->SetString("ConfigApplication", "/opt/acme/config"));   // never travels
    ASSERT_TRUE(vendor_->SetString("FirmwareVersion", std::string(300, 'v')));  // too long
    driver_ = {.ID = "id",
               .Vendor = "Acme Inc",
               .Name = "Acme",
               .API = "04.04",
               .Architecture = "x64",
               .RegistryView = "x64",
               .Path = lib_,
               .registryKey = "Acme"};
  }
  const platform::Registry& registry() { return machine_.env().machine.registry; }
  // Has three outcomes: an error when the vendor's entry no longer matches the driver, an empty
  // optional when the driver has no profile to offer, and otherwise the profile.
  core::Result<std::optional<RegistryProfile>> Read() {
    return ReadRegistryProfile(machine_.env().machine, driver_);
  }
  // Changes key and driver together so that they still agree. The marker is the string " 1 ",
  // which must be read as the number 1.
  void MakeDiCE() {
    ASSERT_TRUE(vendor_->SetString("DiCECompatible", " 1 "));
    auto unit = vendor_->CreateSubkey("Unit 1", platform::kKeyAllAccess);
    ASSERT_TRUE(unit);
    ASSERT_TRUE(unit->key.SetString("Name", "DiCE-Acme"));
    ASSERT_TRUE(unit->key.SetString("BtAddress", "00:11"));
    ASSERT_TRUE(unit->key.SetDword("Slot", 3));
    driver_.Name = "DiCE-Acme";
    driver_.deviceKey = "Unit 1";
  }

  fixture::TempMachine machine_;
  std::string lib_;
  std::optional<RegistryKey> vendor_;
  Driver driver_;
};

// Comparing the full JSON also proves what is absent: ConfigApplication and the 300-character
// FirmwareVersion.
TEST_F(ReadProfileTest, VendorKeyWithoutDevices) {
  auto p = Read();
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_TRUE(*p);
  EXPECT_EQ((*p)->EncodeJson(),
            R"({"name":"Acme","vendor":"Acme Inc","registry_key":"Acme","display_name":"Acme Box",)"
            R"("values":{"CAN":1},"strings":{"Description":"box"}})");
}

TEST_F(ReadProfileTest, DiCEVendorKeyWithDevice) {
  MakeDiCE();
  auto p = Read();
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_TRUE(*p);
  EXPECT_TRUE((*p)->IsDiCE());
  EXPECT_EQ((*p)->DeviceKey, "Unit 1");
  // The key still has "Acme Box" as its Name, but a profile with a device does not carry it.
  EXPECT_EQ((*p)->DisplayName, "");
  EXPECT_EQ((*p)->Values.at("DiCECompatible"), 1u);
  EXPECT_EQ((*p)->DeviceValues.at("Slot"), 3u);
  EXPECT_EQ((*p)->DeviceStrings.at("BtAddress"), "00:11");
}

// Each case alters one thing after the driver was listed and expects the message for that kind of
// change. The loop then restores the listed state, so the cases do not depend on their order.
TEST_F(ReadProfileTest, ChangedVendorEntries) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string_view want;
  };
  const Case cases[] = {
      {"library moved", [&] { ASSERT_TRUE(vendor_->SetString("FunctionLibrary", "/x.so")); },
       kErrVendorDLLChanged},
      {"library path case",
       [&] {
         // Turns "libacme.so" into "libACME.so". Searching for "acme.so" skips the folder also
         // called "acme", so only the file name changes, and the comparison must notice the case.
         std::string upper = lib_;
         upper.replace(upper.find("acme.so"), 4, "ACME");
         ASSERT_TRUE(vendor_->SetString("FunctionLibrary", upper));
       },
       kErrVendorDLLChanged},
      {"library value missing", [&] { ASSERT_TRUE(vendor_->DeleteValue("FunctionLibrary")); },
       kErrVendorDLLChanged},
      {"became DiCE", [&] { ASSERT_TRUE(vendor_->SetDword("DiCECompatible", 1)); },
       kErrVendorDiCEChanged},
      {"device renamed",
       [&] {
         // The subkey keeps the name "DiCE-Acme" while the driver asks for another one.
         MakeDiCE();
         driver_.Name = "DiCE-Other";
       },
       kErrVendorDeviceNameChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto p = Read();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), c.want);
    // Back to the listed state for the next case.
    ASSERT_TRUE(vendor_->SetString("FunctionLibrary", lib_));
    (void)vendor_->DeleteValue("DiCECompatible");
    (void)vendor_->DeleteSubkey("Unit 1");
    driver_.Name = "Acme";
    driver_.deviceKey = "";
  }
}

TEST_F(ReadProfileTest, DriversWithoutAProfile) {
  driver_.API = "05.00";
  EXPECT_EQ(*Read(), std::nullopt);
  // Restored so that the second half tests the empty registry key alone.
  driver_.API = "04.04";
  driver_.registryKey = "";
  EXPECT_EQ(*Read(), std::nullopt);
}

}  // namespace
}  // namespace movra::winbackend
