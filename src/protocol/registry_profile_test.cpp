/*
 * Tests the registry profile's rules, name predicates and JSON form, mostly through tables of
 * cases. The rule table starts each case from a minimal valid profile, applies one change and
 * compares the exact error text, so it also pins the order in which rules are tried. Small
 * builders make DWORD maps of a chosen size and a profile whose encoding has an exact length, and
 * a separate test proves that length. The JSON tests fix the encoded bytes, read them back and
 * check the errors for malformed input.
 */
#include "protocol/registry_profile.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace movra::j2534 {
namespace {

// The smallest profile that validates: a name and nothing else. Cases that set DeviceKey to "VCI"
// rely on this name, since the two must be equal.
RegistryProfile Base() {
  RegistryProfile p;
  p.Name = "VCI";
  return p;
}

// A DWORD name of `size` bytes that differs from its neighbours.
std::string DWORDName(size_t i, size_t size = 8) {
  // Index 7 with size 8 gives "v7xxxxxx". The padding is not a digit, so 1 and 10 stay distinct,
  // but size must leave room for the number, or resize would cut it and names could collide.
  std::string name = "v" + std::to_string(i);
  name.resize(size, 'x');
  return name;
}

RegistryDWORDs DWORDs(size_t count, size_t name_size = 8) {
  RegistryDWORDs out;
  // The largest DWORD takes ten digits in JSON, which makes each entry as long as it can be.
  for (size_t i = 0; i < count; ++i) out[DWORDName(i, name_size)] = 4294967295u;
  return out;
}

// A valid profile whose JSON encoding is exactly `size` bytes (size well above 10,000).
RegistryProfile OfSize(size_t size) {
  // Builds a profile of 13879 encoded bytes and then shortens its string texts. Emptying all
  // fourteen would leave 10295 bytes, so size has to lie between these two numbers.
  RegistryProfile p = Base();
  p.RegistryKey = "Acme";
  p.DeviceKey = "Device 1";
  p.Values = DWORDs(kMaxRegistryDWORDs, kMaxRegistryDWORDNameBytes);
  // Makes room for the DiCE flag, so the map stays at the limit of 64 entries.
  p.Values.erase(p.Values.begin());
  // The flag is what allows the device key "Device 1" to differ from the name "VCI".
  p.Values["DiCECompatible"] = 1;
  p.DeviceValues = DWORDs(kMaxRegistryDWORDs, kMaxRegistryDWORDNameBytes);
  for (std::string name : {"APIVersion", "DeviceName", "DLLVersion", "Description", "SerialNumber",
                           "FirmwareVersion", "HardwareVersion"}) {
    p.Strings[name] = std::string(kMaxRegistryTextBytes, 's');
    p.DeviceStrings[name] = std::string(kMaxRegistryTextBytes, 'd');
  }
  // The subtraction is unsigned: a size above the untrimmed length would wrap to a huge excess and
  // empty every text.
  size_t excess = p.EncodeJson().size() - size;
  for (RegistryStrings* strings : {&p.Strings, &p.DeviceStrings}) {
    for (auto& [name, text] : *strings) {
      // Each character removed is plain ASCII and shortens the JSON by one byte. For 12288 the
      // excess is 1591: six texts of 256 are emptied and the seventh loses the remaining 55.
      // Emptied entries stay in the map, so their names still count.
      const size_t cut = std::min(excess, text.size());
      text.resize(text.size() - cut);
      excess -= cut;
    }
  }
  return p;
}

// The groups follow the order of the rules in Validate. A case should break only the rule it
// names, or a later one as well, because an earlier failure would hide the error it expects.
TEST(RegistryProfile, ValidateRules) {
  using Mutate = std::function<void(RegistryProfile&)>;
  struct Case {
    std::string name;
    Mutate mutate;
    std::string_view error;  // empty: valid
  };
  const std::string_view ok;
  const std::vector<Case> cases = {
      {"only a name", [](RegistryProfile&) {}, ok},
      // 1: name and vendor
      {"blank name", [](RegistryProfile& p) { p.Name = "   "; }, kErrProfileNameOrVendor},
      {"empty name", [](RegistryProfile& p) { p.Name = ""; }, kErrProfileNameOrVendor},
      {"no-break space name", [](RegistryProfile& p) { p.Name = "\u00a0\u3000"; },
       kErrProfileNameOrVendor},
      {"name with control", [](RegistryProfile& p) { p.Name = "V\x01"; }, kErrProfileNameOrVendor},
      {"name with C1 control", [](RegistryProfile& p) { p.Name = "V\u0085"; },
       kErrProfileNameOrVendor},
      {"name with DEL", [](RegistryProfile& p) { p.Name = "V\x7f"; }, kErrProfileNameOrVendor},
      {"name not UTF-8", [](RegistryProfile& p) { p.Name = "V\xff"; }, kErrProfileNameOrVendor},
      {"name surrogate", [](RegistryProfile& p) { p.Name = "V\xed\xa0\x80"; },
       kErrProfileNameOrVendor},
      {"name overlong", [](RegistryProfile& p) { p.Name = "V\xc0\xaf"; }, kErrProfileNameOrVendor},
      {"name 256 bytes", [](RegistryProfile& p) { p.Name.assign(256, 'n'); }, ok},
      {"name 257 bytes", [](RegistryProfile& p) { p.Name.assign(257, 'n'); },
       kErrProfileNameOrVendor},
      {"name non-ASCII", [](RegistryProfile& p) { p.Name = "Gerät 诊断"; }, ok},
      {"vendor line feed", [](RegistryProfile& p) { p.Vendor = "A\ncme"; },
       kErrProfileNameOrVendor},
      {"vendor given", [](RegistryProfile& p) { p.Vendor = "Acme"; }, ok},
      // 2: vendor fields need a vendor key
      {"display name without key", [](RegistryProfile& p) { p.DisplayName = "VCI"; },
       kErrProfileVendorFieldsWithoutKey},
      {"strings without key",
       [](RegistryProfile& p) {
         // "Description" is an allowed name, so the missing vendor key is all that is wrong.
         p.Strings = {{"Description", "d"}};
       },
       kErrProfileVendorFieldsWithoutKey},
      // 3: vendor key
      {"own key, spaced, lower case",
       [](RegistryProfile& p) { p.RegistryKey = " movra remote j2534 "; }, kErrProfileVendorKey},
      {"own short key", [](RegistryProfile& p) { p.RegistryKey = "MOVRA"; }, kErrProfileVendorKey},
      {"key with backslash", [](RegistryProfile& p) { p.RegistryKey = "Acme\\Run"; },
       kErrProfileVendorKey},
      {"key with slash", [](RegistryProfile& p) { p.RegistryKey = "Acme/Run"; },
       kErrProfileVendorKey},
      {"key ..", [](RegistryProfile& p) { p.RegistryKey = ".."; }, kErrProfileVendorKey},
      {"key . with spaces", [](RegistryProfile& p) { p.RegistryKey = " . "; },
       kErrProfileVendorKey},
      {"blank key", [](RegistryProfile& p) { p.RegistryKey = "  "; }, kErrProfileVendorKey},
      {"key 256 bytes", [](RegistryProfile& p) { p.RegistryKey.assign(256, 'k'); },
       kErrProfileVendorKey},
      {"key 255 bytes", [](RegistryProfile& p) { p.RegistryKey.assign(255, 'k'); }, ok},
      {"key with tab", [](RegistryProfile& p) { p.RegistryKey = "Acme\tVCI"; },
       kErrProfileVendorKey},
      {"key that only begins like ours",
       [](RegistryProfile& p) { p.RegistryKey = "Movra Remote J2534 Pro"; }, ok},
      // 4: display name
      {"display name and device key",
       [](RegistryProfile& p) {
         // Each field is fine by itself, and the device key equals the name; only the combination
         // with a display name fails.
         p.RegistryKey = "Acme";
         p.DeviceKey = "VCI";
         p.DisplayName = "Acme VCI";
       },
       kErrProfileDisplayName},
      {"blank display name",
       [](RegistryProfile& p) {
         p.RegistryKey = "Acme";
         // One space is not empty, so the rule applies and the blank test refuses it.
         p.DisplayName = " ";
       },
       kErrProfileDisplayName},
      {"display name with control",
       [](RegistryProfile& p) {
         p.RegistryKey = "Acme";
         // Trimming would drop the trailing carriage return, but the text rule looks at the
         // untrimmed value.
         p.DisplayName = "Acme\r";
       },
       kErrProfileDisplayName},
      {"display name",
       [](RegistryProfile& p) {
         p.RegistryKey = "Acme";
         p.DisplayName = "Acme VCI";
       },
       ok},
      // 5: device subkey
      {"device key is the name", [](RegistryProfile& p) { p.DeviceKey = "VCI"; }, ok},
      {"device key differs", [](RegistryProfile& p) { p.DeviceKey = "Other"; },
       kErrProfileDeviceKey},
      {"device key differs in case", [](RegistryProfile& p) { p.DeviceKey = "vci"; },
       kErrProfileDeviceKey},
      {"DiCE device key differs",
       [](RegistryProfile& p) {
         // The flag is found in lower case too, and it lifts the demand that the subkey equals the
         // name.
         p.DeviceKey = "Other";
         p.Values = {{"dicecompatible", 1}};
       },
       ok},
      {"DiCE 2 device key differs",
       [](RegistryProfile& p) {
         p.DeviceKey = "Other";
         p.Values = {{"DiCECompatible", 2}};
       },
       kErrProfileDeviceKey},
      {"device key path",
       [](RegistryProfile& p) {
         // The name is set to the same text so that equality holds and the backslash alone is at
         // fault. As a name the text is valid, since separators are refused only in keys.
         p.Name = "..\\Run";
         p.DeviceKey = "..\\Run";
       },
       kErrProfileDeviceKey},
      {"device key ..",
       [](RegistryProfile& p) {
         p.Name = "..";
         p.DeviceKey = "..";
       },
       kErrProfileDeviceKey},
      // 6: device values need a device key
      {"device values without key",
       [](RegistryProfile& p) {
         // Reported before the DWORD maps are examined, so the valid name "CAN" plays no part.
         p.DeviceValues = {{"CAN", 1}};
       },
       kErrProfileValuesWithoutDeviceKey},
      {"device strings without key",
       [](RegistryProfile& p) {
         p.DeviceStrings = {{"Name", "VCI"}};
       },
       kErrProfileValuesWithoutDeviceKey},
      // 7: DWORD maps
      {"64 values", [](RegistryProfile& p) { p.Values = DWORDs(64); }, ok},
      {"65 values", [](RegistryProfile& p) { p.Values = DWORDs(65); }, kErrProfileValues},
      {"names differing in case",
       [](RegistryProfile& p) {
         // The map orders by bytes and keeps both entries, so the clash is left for Validate to
         // find.
         p.Values = {{"CAN", 1}, {"can", 1}};
       },
       kErrProfileValues},
      {"letters and digits",
       [](RegistryProfile& p) {
         p.Values = {{"ISO15765", 1}};
       },
       ok},
      {"space _ . -",
       [](RegistryProfile& p) {
         p.Values = {{"J1850 VPW_2.0-x", 1}};
       },
       ok},
      {"parentheses",
       [](RegistryProfile& p) {
         p.Values = {{"CAN(1)", 1}};
       },
       kErrProfileValues},
      {"own prefix",
       [](RegistryProfile& p) {
         p.Values = {{"MoVrAOwner", 1}};
       },
       kErrProfileValues},
      {"Name as DWORD",
       [](RegistryProfile& p) {
         p.Values = {{"Name", 1}};
       },
       kErrProfileValues},
      {"FunctionLibrary as DWORD",
       [](RegistryProfile& p) {
         p.Values = {{"FunctionLibrary", 1}};
       },
       kErrProfileValues},
      {"64-byte name", [](RegistryProfile& p) { p.Values = DWORDs(1, 64); }, ok},
      {"65-byte name", [](RegistryProfile& p) { p.Values = DWORDs(1, 65); }, kErrProfileValues},
      {"blank DWORD name",
       [](RegistryProfile& p) {
         // Spaces are permitted characters, so only the blank test stops this name.
         p.Values = {{"  ", 1}};
       },
       kErrProfileValues},
      {"non-ASCII DWORD name",
       [](RegistryProfile& p) {
         // U+212A, the Kelvin sign, folds to "k" under Unicode rules. ASCII folding leaves its
         // bytes alone, and the character test refuses them.
         p.Values = {{"\u212aey", 1}};
       },
       kErrProfileValues},
      {"bad device DWORD",
       [](RegistryProfile& p) {
         // Shows that the reserved names apply at the device level as well.
         p.DeviceKey = "VCI";
         p.DeviceValues = {{"ConfigApplication", 1}};
       },
       kErrProfileValues},
      // 8: string maps
      {"root description",
       [](RegistryProfile& p) {
         p.RegistryKey = "Acme";
         p.Strings = {{"Description", "d"}};
       },
       ok},
      {"root Name",
       [](RegistryProfile& p) {
         // "Name" is allowed as a string at the device subkey only.
         p.RegistryKey = "Acme";
         p.Strings = {{"Name", "n"}};
       },
       kErrProfileStrings},
      {"root BtAddress",
       [](RegistryProfile& p) {
         p.RegistryKey = "Acme";
         p.Strings = {{"BtAddress", "b"}};
       },
       kErrProfileStrings},
      {"root FunctionLibrary",
       [](RegistryProfile& p) {
         p.RegistryKey = "Acme";
         // The text itself would pass; the name is on neither list of string names.
         p.Strings = {{"FunctionLibrary", "C:\\evil.dll"}};
       },
       kErrProfileStrings},
      {"string named like a DWORD",
       [](RegistryProfile& p) {
         // Both names are allowed alone, but they differ only in case and would be one value in
         // the registry.
         p.RegistryKey = "Acme";
         p.Values = {{"serialnumber", 1}};
         p.Strings = {{"SerialNumber", "42"}};
       },
       kErrProfileStrings},
      {"strings differing in case",
       [](RegistryProfile& p) {
         p.RegistryKey = "Acme";
         p.Strings = {{"Description", "a"}, {"description", "b"}};
       },
       kErrProfileStrings},
      {"11 strings",
       [](RegistryProfile& p) {
         p.DeviceKey = "VCI";
         // Only ten distinct names are allowed, so the eleventh entry has to repeat one in another
         // case. The count is tested before the names.
         for (std::string n :
              {"APIVersion", "DeviceName", "DLLVersion", "Description", "SerialNumber",
               "FirmwareVersion", "HardwareVersion", "Name", "Vendor", "BtAddress", "btaddress"}) {
           p.DeviceStrings[n] = "x";
         }
       },
       kErrProfileStrings},
      {"10 device strings",
       [](RegistryProfile& p) {
         p.DeviceKey = "VCI";
         // The seven root names and the three device-only names together reach the limit of ten
         // exactly.
         for (std::string n :
              {"APIVersion", "DeviceName", "DLLVersion", "Description", "SerialNumber",
               "FirmwareVersion", "HardwareVersion", "Name", "Vendor", "BtAddress"}) {
           p.DeviceStrings[n] = "x";
         }
       },
       ok},
      {"device BtAddress",
       [](RegistryProfile& p) {
         p.DeviceKey = "VCI";
         p.DeviceStrings = {{"BtAddress", "00:11:22:33:44:55"}};
       },
       ok},
      {"device string with line feed",
       [](RegistryProfile& p) {
         p.DeviceKey = "VCI";
         p.DeviceStrings = {{"Description", "a\nb"}};
       },
       kErrProfileStrings},
      {"device string 257 bytes",
       [](RegistryProfile& p) {
         p.DeviceKey = "VCI";
         p.DeviceStrings = {{"Description", std::string(257, 'd')}};
       },
       kErrProfileStrings},
      {"device string named like a device DWORD",
       [](RegistryProfile& p) {
         p.DeviceKey = "VCI";
         p.DeviceValues = {{"SERIALNUMBER", 1}};
         p.DeviceStrings = {{"SerialNumber", "42"}};
       },
       kErrProfileStrings},
      {"reserved DWORD before strings",
       [](RegistryProfile& p) {
         p.DeviceKey = "VCI";
         // This DWORD is reserved and also clashes with the string below. The DWORD rule runs
         // first, so its error is the one expected.
         p.DeviceValues = {{"VENDOR", 1}};
         p.DeviceStrings = {{"Vendor", "v"}};
       },
       kErrProfileValues},
      {"device string named like a root DWORD",
       [](RegistryProfile& p) {
         p.DeviceKey = "VCI";
         p.Values = {{"Description", 1}};
         p.DeviceStrings = {{"Description", "d"}};
       },
       ok},  // the levels are separate keys
      // 9: size
      {"12,288 bytes", [](RegistryProfile& p) { p = OfSize(12288); }, ok},
      {"12,289 bytes", [](RegistryProfile& p) { p = OfSize(12289); }, kErrProfileSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh profile for each case keeps one mutation from leaking into the next.
    RegistryProfile p = Base();
    c.mutate(p);
    core::Status s = p.Validate();
    if (c.error.empty()) {
      // The error is read only when the expectation fails, because the message after << is not
      // evaluated on success.
      EXPECT_TRUE(s.has_value()) << s.error().Text();
    } else {
      // ASSERT is needed here, as the next line reads an error that exists only on failure; it
      // also ends the whole test, so later cases do not run.
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Text(), c.error);
    }
  }
}

TEST(RegistryProfile, SizeFixtureIsExact) {
  // The two boundary cases above mean something only if the builder hits these lengths exactly.
  EXPECT_EQ(OfSize(12288).EncodeJson().size(), 12288u);
  EXPECT_EQ(OfSize(12289).EncodeJson().size(), 12289u);
}

TEST(RegistryProfile, AbsentProfile) {
  EXPECT_TRUE(Validate(nullptr).has_value());
  EXPECT_FALSE(IsDiCE(nullptr));
  RegistryProfile p = Base();
  p.Values = {{"DICECOMPATIBLE", 1}};
  EXPECT_TRUE(IsDiCE(&p));
  // The same pointer now fails, which shows that the free function passes a present profile on to
  // the method and accepts only an absent one outright.
  p.Name = " ";
  EXPECT_FALSE(Validate(&p).has_value());
}

TEST(RegistryProfile, NameTests) {
  struct Case {
    std::string name;
    // The expected answers of the three predicates, which are independent: a name may be allowed
    // as a DWORD, as a string, as both or as neither.
    bool dword, root, device;
  };
  // "btaddress" is not reserved, so it passes as a DWORD and as a device string. "Description "
  // passes as a DWORD because a space is allowed, yet matches no string name, since names are
  // compared untrimmed.
  const std::vector<Case> cases = {
      {"CAN", true, false, false},
      {"ISO15765_PS", true, false, false},
      {"", false, false, false},
      {" ", false, false, false},
      {"Name", false, false, true},
      {"VENDOR", false, false, true},
      {"btaddress", true, false, true},
      {"LogFile", false, false, false},
      {"FwdlApplication", false, false, false},
      {"movra", false, false, false},
      {"MovraOwner", false, false, false},
      {"a/b", false, false, false},
      {"a\\b", false, false, false},
      {"APIVersion", true, true, true},
      {"devicename", true, true, true},
      {"DLLVERSION", true, true, true},
      {"Description", true, true, true},
      {"SerialNumber", true, true, true},
      {"FirmwareVersion", true, true, true},
      {"HardwareVersion", true, true, true},
      {"Description ", true, false, false},
      {"\u017ferialNumber", false, false, false},  // folds to "s" only outside ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RegistryDWORDName(c.name), c.dword) << c.name;
    EXPECT_EQ(RegistryRootStringName(c.name), c.root) << c.name;
    EXPECT_EQ(RegistryDeviceStringName(c.name), c.device) << c.name;
  }
}

TEST(RegistryProfile, JsonLayoutIsFixed) {
  RegistryProfile p = Base();
  EXPECT_EQ(p.EncodeJson(), R"({"name":"VCI"})");
  p.Vendor = "Acme";
  p.RegistryKey = "Acme Corp";
  // This profile would not validate, as it has both a display name and a device key; encoding
  // applies no rules. The quotes inside the text also exercise escaping.
  p.DisplayName = "Acme \"VCI\"";
  p.DeviceKey = "VCI";
  // Given out of order on purpose. Byte order puts "B" (0x42) before "a" (0x61) and "b" (0x62),
  // and the two spellings of b stay separate entries.
  p.Values = {{"b", 2}, {"B", 1}, {"a", 0}};
  p.Strings = {{"Description", "d"}};
  p.DeviceValues = {{"CAN", 1}};
  p.DeviceStrings = {{"SerialNumber", "42"}};
  EXPECT_EQ(p.EncodeJson(), R"({"name":"VCI","vendor":"Acme","registry_key":"Acme Corp",)"
                            R"("display_name":"Acme \"VCI\"","device_key":"VCI",)"
                            R"("values":{"B":1,"a":0,"b":2},"strings":{"Description":"d"},)"
                            R"("device_values":{"CAN":1},"device_strings":{"SerialNumber":"42"}})");
  auto back = RegistryProfile::DecodeJson(p.EncodeJson());
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // The defaulted comparison covers all nine members, so one that is written but not read back
  // would show here.
  EXPECT_EQ(*back, p);
}

TEST(RegistryProfile, Decode) {
  struct Case {
    std::string json;
    // Only the beginning is compared, which leaves the wording of the rest free to change.
    std::string error;  // prefix of the error text; empty: decodes
  };
  // The empty object decodes, with an empty name that Validate would refuse. A null is accepted
  // for a whole field but not for an entry inside a map, and 1.0 is refused as a DWORD although
  // its value is whole. The last row has text after the document.
  const std::vector<Case> cases = {
      {R"({"name":"VCI","future":{"x":[1]},"vendor":null})", ""},
      {R"({})", ""},
      {R"({"values":{"CAN":4294967295}})", ""},
      {R"({"values":{"CAN":4294967296}})", "values: json: integer"},
      {R"({"values":{"CAN":-1}})", "values: json: integer"},
      {R"({"values":{"CAN":1.0}})", "values: json: expected"},
      {R"({"values":[1]})", "values: json: not an object"},
      {R"({"strings":{"Description":1}})", "strings: json: expected a string"},
      {R"({"device_strings":{"Name":null}})", "device_strings: json: expected a string"},
      {R"({"name":5})", "name: json: expected a string"},
      {R"([])", "json: registry profile is not an object"},
      {R"({"name":"VCI"} {})", "json: "},
  };
  for (const Case& c : cases) {
    auto p = RegistryProfile::DecodeJson(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(p.has_value()) << c.json << ": " << p.error().Text();
    } else {
      ASSERT_FALSE(p.has_value()) << c.json;
      // Taking substr from position 0 cannot throw: if the error is shorter than the prefix, the
      // comparison simply fails and prints the full text.
      EXPECT_EQ(p.error().Text().substr(0, c.error.size()), c.error) << p.error().Text();
    }
  }
}

}  // namespace
}  // namespace movra::j2534
