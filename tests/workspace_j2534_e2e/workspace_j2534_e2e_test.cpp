// J2534 sharing between whole workspaces, end to end (road.h): two PCs share the simulated
// vendor's device through their pages; the connecting PC holds a session to each at once. The
// first session is the primary mapping (the installed "Movra" device on the default socket), the
// second a mapping of its own (a volatile device named after its share, a further name of the
// library, its own socket). Diagnostic software loads the program's PassThru library from the
// registry and reads the vehicle's VIN through each, also both at once. Then the release and the
// re-election: ending the primary leaves the mapping working and the default device unserved; the
// next new session is the primary again; ending the mapping removes its device and its library
// name. A desktop user without the right to change machine state does the same through the
// program's elevated steps.
//
// Skips without root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include <thread>

#include "j2534/winbackend/install.h"
#include "j2534/winbackend/session_mapping.h"
#include "platform/registry.h"
#include "road.h"
#include "sessionfacade/session_service.h"

namespace movra::wsj2534 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool SameBytes(const fs::path& file, std::span<const uint8_t> want) {
  std::error_code ec;
  if (fs::file_size(file, ec) != want.size() || ec) return false;
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return false;
  std::vector<uint8_t> got(want.size());
  const size_t n = std::fread(got.data(), 1, got.size(), f);
  std::fclose(f);
  return n == got.size() && std::equal(got.begin(), got.end(), want.begin());
}

class WorkspaceJ2534E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a node that ended must not end the test through its pipe
    std::string skip;
    auto made = Road::Make(&skip, options_);
    ASSERT_TRUE(made) << made.error().Text();
    if (!*made) GTEST_SKIP() << skip;
    road_ = std::move(*made);
  }
  void TearDown() override {
    // A node that ends otherwise than by its "quit" (a crash, a sanitizer's report) fails the
    // case.
    if (road_) {
      auto quit = road_->QuitAll();
      EXPECT_TRUE(quit) << quit.error().Text();
    }
    road_.reset();
  }

  // Reads the VIN through the connecting PC's device; the transcript on failure.
  void ExpectVin(const std::string& device) {
    auto diag = road_->Diagnose(device);
    ASSERT_TRUE(diag) << diag.error().Text();
    const auto d = Road::Finish(**diag);
    EXPECT_TRUE(d.ok) << d.transcript;
    EXPECT_EQ(d.vin, kVIN) << d.transcript;
  }

  // Reads the VIN through both devices at once, each on its own session.
  void ExpectVinAtOnce(const std::string& one_device, const std::string& two_device) {
    auto one = road_->Diagnose(one_device);
    auto two = road_->Diagnose(two_device);
    ASSERT_TRUE(one && two);
    for (auto* diag : {&*one, &*two}) {
      const auto d = Road::Finish(**diag);
      EXPECT_TRUE(d.ok) << d.transcript;
      EXPECT_EQ(d.vin, kVIN) << d.transcript;
    }
  }

  // A mapping's device: volatile, named after its share.
  static std::function<bool(const ListedDevice&)> MappingOf(const std::string& share_id) {
    return [share_id](const ListedDevice& d) {
      return d.is_volatile &&
             d.name.starts_with(std::string(winbackend::kVirtualName) + " " + share_id + " ");
    };
  }

  static bool IsPrimary(const ListedDevice& d) {
    return d.name == winbackend::kVirtualName && !d.is_volatile;
  }

  RoadOptions options_;
  std::unique_ptr<Road> road_;
};

// The connecting PC's desktop as an ordinary user, on machine folders that are root's.
class WorkspaceJ2534UserE2ETest : public WorkspaceJ2534E2ETest {
 protected:
  WorkspaceJ2534UserE2ETest() { options_.connecting_user = true; }
};

TEST_F(WorkspaceJ2534E2ETest, TwoSessionsMappedToTwoSocketsThenReleasedAndReElected) {
  auto a1 = road_->AddSharing();
  ASSERT_TRUE(a1) << a1.error().Text();
  auto a2 = road_->AddSharing();
  ASSERT_TRUE(a2) << a2.error().Text();
  const auto of_a2 = MappingOf(road_->Sharing(*a2).share_id);

  // The first session: the service installed the program's library and serves the installed
  // device on the default socket.
  auto first = road_->OpenSession(*a1, 45s);
  ASSERT_TRUE(first) << first.error().Text();
  auto primary = road_->WaitServed(IsPrimary, 30s);
  ASSERT_TRUE(primary) << primary.error().Text();
  PC* b = *road_->Connecting();
  EXPECT_TRUE(SameBytes(b->movra() / "J2534" / winbackend::kVirtualLibraryName,
                        sessionfacade::PassThruLibraryImage()));
  ExpectVin(primary->name);

  // The second session, to the other share: a mapping of its own, named after that share, a
  // further name of the same library, on a socket of its own.
  auto second = road_->OpenSession(*a2, 45s);
  ASSERT_TRUE(second) << second.error().Text();
  auto mapped = road_->WaitServed(of_a2, 30s);
  ASSERT_TRUE(mapped) << mapped.error().Text();
  EXPECT_NE(road_->SocketOf(*mapped), road_->SocketOf(*primary));
  const fs::path mapped_library = b->movra() / "J2534" / fs::path(mapped->library).filename();
  EXPECT_TRUE(fs::path(mapped->library).filename().string().starts_with("Movra-"))
      << mapped->library;
  EXPECT_TRUE(SameBytes(mapped_library, sessionfacade::PassThruLibraryImage()));
  ExpectVin(mapped->name);

  // Both at once, each on its own session.
  ExpectVinAtOnce(primary->name, mapped->name);

  // The release of the primary: its socket goes, the installed device answers no more, and the
  // mapping keeps working on its own session.
  ASSERT_TRUE(road_->Server().CloseSession(*first));
  const fs::path primary_socket = road_->SocketOf(*primary);
  for (int i = 0; i < 200 && fs::exists(primary_socket); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(primary_socket)) << "the primary's socket outlived its session";
  {
    auto diag = road_->Diagnose(primary->name);
    ASSERT_TRUE(diag);
    const auto d = Road::Finish(**diag);
    EXPECT_FALSE(d.ok) << d.transcript;
    EXPECT_GT(d.open, 0) << "the unserved device opened: " << d.transcript;
  }
  ExpectVin(mapped->name);

  // The re-election: the next new session is the primary again, on the default socket, while
  // the mapping keeps its own registration.
  auto third = road_->OpenSession(*a1, 45s);
  ASSERT_TRUE(third) << third.error().Text();
  auto again = road_->WaitServed(IsPrimary, 30s);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(road_->SocketOf(*again), primary_socket);
  ExpectVin(again->name);
  auto still = road_->WaitServed(of_a2, 1s);
  ASSERT_TRUE(still) << still.error().Text();
  EXPECT_EQ(still->name, mapped->name);
  ExpectVin(mapped->name);

  // The release of the mapping removes its device and its library name; the primary stays.
  ASSERT_TRUE(road_->Server().CloseSession(*second));
  const fs::path mapped_socket = road_->SocketOf(*mapped);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !fs::exists(mapped_library) && !fs::exists(mapped_socket);
    for (const auto& d : road_->Devices()) gone = gone && !of_a2(d);
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "the mapping outlived its session";
  ExpectVin(again->name);
}

// A desktop user without the right to change machine state connects two shares at once: the
// PassThru library's installation and the second share's device go through the program's
// elevated steps, which register that device for this user and remove it again when its session
// ends.
TEST_F(WorkspaceJ2534UserE2ETest, AnOrdinaryUserConnectsTwoSharesAtOnce) {
  auto a1 = road_->AddSharing();
  ASSERT_TRUE(a1) << a1.error().Text();
  auto a2 = road_->AddSharing();
  ASSERT_TRUE(a2) << a2.error().Text();
  const auto of_a2 = MappingOf(road_->Sharing(*a2).share_id);
  auto b = road_->Connecting();
  ASSERT_TRUE(b) << b.error().Text();
  // The user installs the PassThru library from the page, through the elevated step.
  auto installed = (*b)->node->Call("InstallJ2534", core::Json::array(), 30s);
  ASSERT_TRUE(installed) << installed.error().Text() << (*b)->node->Dump();

  auto first = road_->OpenSession(*a1, 45s);
  ASSERT_TRUE(first) << first.error().Text();
  auto primary = road_->WaitServed(IsPrimary, 30s);
  ASSERT_TRUE(primary) << primary.error().Text();
  auto second = road_->OpenSession(*a2, 45s);
  ASSERT_TRUE(second) << second.error().Text();
  auto mapped = road_->WaitServed(of_a2, 30s);
  ASSERT_TRUE(mapped) << mapped.error().Text() << (*b)->node->Dump() << road_->Broker()->Refusals();
  ExpectVinAtOnce(primary->name, mapped->name);
  // The device is root's, recorded as this user's.
  const platform::Registry registry({(*b)->movra() / "registry", (*b)->run() / "registry", ""});
  auto key =
      registry.OpenKey(platform::RegistryView::k64,
                       "SOFTWARE\\PassThruSupport.04.04\\" + mapped->name, platform::kKeyRead);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(*key->GetDword(winbackend::kMappingUserValue), road_->ConnectingUser().first);
  const fs::path mapped_library = (*b)->movra() / "J2534" / fs::path(mapped->library).filename();
  struct stat st {};
  ASSERT_EQ(::lstat(mapped_library.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // Its session's end removes it, through the elevated step again.
  ASSERT_TRUE(road_->Server().CloseSession(*second));
  // The broker records a step once it has ended, a little after the step's own work.
  const auto words = [&] {
    std::vector<std::string> out;
    for (const auto& run : road_->Broker()->Runs()) out.push_back(run.word);
    return out;
  };
  const auto removed = [&] {
    const auto w = words();
    return std::find(w.begin(), w.end(), "--j2534-remove-mapping") != w.end();
  };
  for (int i = 0; i < 400 && !removed(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(removed()) << (*b)->node->Dump();
  EXPECT_FALSE(fs::exists(mapped_library));
  EXPECT_FALSE(registry.OpenKey(platform::RegistryView::k64,
                                "SOFTWARE\\PassThruSupport.04.04\\" + mapped->name,
                                platform::kKeyRead));
  const auto w = words();
  EXPECT_NE(std::find(w.begin(), w.end(), "--j2534-install"), w.end());
  EXPECT_NE(std::find(w.begin(), w.end(), "--j2534-register-mapping"), w.end());
  for (const auto& run : road_->Broker()->Runs()) EXPECT_EQ(run.code, 0) << run.word;
  EXPECT_EQ(road_->Broker()->Refusals(), "");
}

}  // namespace
}  // namespace movra::wsj2534
