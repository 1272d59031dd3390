/*
 * Checks seeding against a platform::Registry kept in a temporary directory, and checks that the
 * built simulator files exist. The vendor test seeds a key, reads it back through the registry,
 * seeds it again with less content and finally removes it twice. The file test uses no registry
 * and looks only at the paths from Files().
 */
#include "tests/support/passthru_sim/seed.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace movra::passthru_sim {
namespace {

namespace fs = std::filesystem;
using platform::RegistryView;

class SeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array, not
    // a pointer to a literal.
    char tmpl[] = "/tmp/movra-ptsim-seed-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Both roots lie below dir_, so the single remove_all in TearDown clears everything the
    // registry stored there.
    registry_ = std::make_unique<platform::Registry>(platform::RegistryOptions{
        .machine_root = dir_ / "machine", .volatile_root = dir_ / "run", .boot_id = "boot"});
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::unique_ptr<platform::Registry> registry_;
};

TEST_F(SeedTest, WritesAVendorEntryInEitherView) {
  VendorEntry dice{.view = RegistryView::k32,
                   .key = "PTSIM DiCE",
                   .name = "PTSIM DiCE",
                   .function_library = Files().i386.string(),
                   .dice = 1,
                   .devices = {{.key = "Device 1", .name = "DiCE-206", .dwords = {{"Port", 3}}}}};
  ASSERT_TRUE(SeedVendor(*registry_, dice));
  auto key = registry_->OpenKey(RegistryView::k32, "SOFTWARE\\PassThruSupport.04.04\\PTSIM DiCE",
                                platform::kKeyRead);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(*key->GetString("Vendor"), "PTSIM Vendor");
  EXPECT_EQ(*key->GetString("FunctionLibrary"), Files().i386.string());
  EXPECT_EQ(*key->GetDword("DiCECompatible"), 1u);
  // The test never sets this value; it comes from the default protocols of VendorEntry.
  EXPECT_EQ(*key->GetDword("ISO15765"), 1u);
  auto device = key->OpenSubkey("Device 1", platform::kKeyRead);
  ASSERT_TRUE(device);
  EXPECT_EQ(*device->GetString("Name"), "DiCE-206");
  EXPECT_EQ(*device->GetDword("Port"), 3u);
  EXPECT_FALSE(registry_->OpenKey(RegistryView::k64, "SOFTWARE\\PassThruSupport.04.04\\PTSIM DiCE",
                                  platform::kKeyRead))
      << "the other view is untouched";

  // Seeding again replaces the entry whole.
  VendorEntry plain{
      .api = "05.00", .key = "PTSIM", .function_library = Files().x64.string(), .expandable = true};
  ASSERT_TRUE(SeedVendor(*registry_, plain));
  // With the device and the DiCE value dropped, the second seeding is smaller than the first. If
  // SeedVendor merely overwrote values, the old subkey and DiCECompatible would survive and the
  // checks below would fail.
  dice.devices.clear();
  dice.dice.reset();
  ASSERT_TRUE(SeedVendor(*registry_, dice));
  key = registry_->OpenKey(RegistryView::k32, "SOFTWARE\\PassThruSupport.04.04\\PTSIM DiCE",
                           platform::kKeyRead);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->SubkeyNames()->empty());
  EXPECT_FALSE(key->GetDword("DiCECompatible"));
  auto v5 = registry_->OpenKey(RegistryView::k64, "SOFTWARE\\PassThruSupport.05.00\\PTSIM",
                               platform::kKeyRead);
  ASSERT_TRUE(v5);
  // Reads the raw value because the type is what matters here: expandable must select
  // REG_EXPAND_SZ instead of a plain string.
  EXPECT_EQ(v5->GetValue("FunctionLibrary")->type, platform::ValueType::kExpandString);

  ASSERT_TRUE(RemoveVendor(*registry_, RegistryView::k32, "04.04", "PTSIM DiCE"));
  EXPECT_TRUE(RemoveVendor(*registry_, RegistryView::k32, "04.04", "PTSIM DiCE"))
      << "a missing key is fine";
}

TEST(SimFilesTest, BuildsAreWhereTheSupportLibrarySays) {
  const SimFiles& files = Files();
  for (const fs::path& path :
       {files.x64, files.without_set_programming_voltage, files.without_read_version,
        files.wrong_machine, files.executable, files.harness}) {
    EXPECT_TRUE(path.is_absolute()) << path;
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
  }
  // The -m32 builds are optional, but once the i386 library exists its harness must exist too.
  if (!files.i386.empty()) {
    EXPECT_TRUE(fs::is_regular_file(files.i386));
    EXPECT_TRUE(fs::is_regular_file(files.harness_i386));
  }
}

}  // namespace
}  // namespace movra::passthru_sim
