// J2534 client mappings: the counting, primary and secondaries, re-election and release against a
// recording machine, and one session's socket, volatile registration and library name on the real
// Linux backend.
#include "workspace/j2534_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <linux/magic.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "j2534/session/manager.h"
#include "j2534/winbackend/install_fixture.h"
#include "passthru/location.h"
#include "workspace/offline_options_for_test.h"
#include "workspace/share_access_for_test.h"
#include "workspace/workspace.h"

namespace movra::workspace {
namespace {

namespace fs = std::filesystem;
using Access = ShareTestAccess;

constexpr std::string_view kShare = "123456789";

class NullListener final : public net::Listener {
 public:
  core::Result<net::ConnPtr> Accept() override { return core::Fail(core::ErrClosed()); }
  core::Status Close() override { return core::Ok(); }
  net::Addr Address() const override { return {}; }
};

// What the mappings did to the machine, in order.
struct Machine {
  std::mutex mu;
  std::vector<std::string> calls;
  uint8_t next_byte = 0;  // the random source counts up from here
  bool fail_random = false, fail_prepare = false, fail_restore = false, fail_remove = false,
       fail_register = false;
  std::map<std::string, const j2534::RegistryProfile*> registered;  // mapping ID -> profile

  void Record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }

  J2534ClientOptions Options() {
    J2534ClientOptions o;
    o.prepare_installation = [this]() -> core::Status {
      Record("prepare");
      if (fail_prepare) return core::Fail(std::string("prepare failed"));
      return core::Ok();
    };
    o.sync_client_registry = [this](const core::Context&, const j2534::RegistryProfile* p) {
      Record(std::string("sync ") + (p ? p->Name : "none"));
      return core::Ok();
    };
    o.library = [] { return core::Result<std::vector<uint8_t>>(std::vector<uint8_t>{7, 7}); };
    o.random = [this](std::span<uint8_t> out) -> core::Status {
      Record("random");
      if (fail_random) return core::Fail(std::string("no entropy"));
      for (uint8_t& b : out) b = next_byte++;
      return core::Ok();
    };
    o.listen = [this](std::string_view id) -> core::Result<net::ListenerPtr> {
      Record("listen " + (id.empty() ? std::string("default") : std::string(id)));
      return net::ListenerPtr(std::make_shared<NullListener>());
    };
    o.register_mapping =
        [this](std::string_view id, std::string_view share, std::span<const uint8_t> library,
               const j2534::RegistryProfile* p) -> core::Result<winbackend::MappingRemover> {
      Record("register " + std::string(id) + " " + std::string(share) + " " +
             std::to_string(library.size()) + " " + (p ? p->Name : "none"));
      if (fail_register) return core::Fail(std::string("register failed"));
      const std::string key(id);
      return winbackend::MappingRemover([this, key]() -> core::Status {
        Record("remove " + key);
        if (fail_remove) return core::Fail(std::string("remove failed"));
        return core::Ok();
      });
    };
    o.restore_registration = [this]() -> core::Status {
      Record("restore");
      if (fail_restore) return core::Fail(std::string("restore failed"));
      return core::Ok();
    };
    return o;
  }
};

// One mapping as the path holds it.
struct Held {
  session::Options options;
  std::function<void()> release;
};

class J2534ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/workspace-j2534-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    service_.reset();
    winbackend::fixture::RemoveTree(root_);
  }

  void Start(J2534ClientOptions j2534) {
    Options o = testing::OfflineOptions(root_, [this](std::string_view l) {
      std::lock_guard lock(log_mu_);
      log_ += std::string(l);
    });
    o.j2534_client = std::move(j2534);
    auto built = WorkspaceService::New(std::move(o));
    ASSERT_TRUE(built) << built.error().Text();
    service_ = std::move(*built);
  }

  core::Result<Held> Configure(std::string_view share = kShare) {
    Held held;
    auto release = Access::Configure(*service_, held.options, std::string(share));
    if (!release) return core::Fail(release.error());
    held.release = std::move(*release);
    return held;
  }

  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  fs::path root_;
  std::unique_ptr<WorkspaceService> service_;
  std::mutex log_mu_;
  std::string log_;
};

std::string IDFrom(uint8_t first) {
  std::string id;
  for (int i = 0; i < 8; ++i) id += fmt::format("{:02x}", static_cast<uint8_t>(first + i));
  return id;
}

TEST(MappingID, SixteenLowerCaseDigitsFirstByteFirst) {
  const std::array<uint8_t, 8> bytes{0x00, 0x1f, 0xa0, 0xff, 0x10, 0x02, 0xcd, 0x9b};
  EXPECT_EQ(MappingIDFromBytes(bytes), "001fa0ff1002cd9b");
}

// Sixteen mappings: the first is primary on the default socket and the installed registration,
// the other fifteen secondaries with IDs from the random source and sockets of their own; the
// 17th is refused without touching the machine, and the count stays 16.
TEST_F(J2534ClientTest, SixteenThenDeviceBusy) {
  Machine machine;
  Start(machine.Options());
  std::vector<Held> held;
  for (int i = 0; i < 16; ++i) {
    auto h = Configure();
    ASSERT_TRUE(h) << i << ": " << h.error().Text();
    ASSERT_TRUE(h->options.ListenPipe) << i;
    ASSERT_TRUE(h->options.ListenPipe());
    held.push_back(std::move(*h));
  }
  std::vector<std::string> want = {"prepare", "listen default"};
  for (int i = 1; i < 16; ++i) {
    want.push_back("random");
    want.push_back("listen " + IDFrom(static_cast<uint8_t>((i - 1) * 8)));
  }
  EXPECT_EQ(machine.Take(), want);
  EXPECT_EQ(Access::Mappings(*service_), 16);

  auto refused = Configure();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "DeviceBusy");
  EXPECT_EQ(Access::Mappings(*service_), 16);
  EXPECT_TRUE(machine.Take().empty());

  for (auto& h : held) h.release();
  EXPECT_EQ(Access::Mappings(*service_), 0);
  EXPECT_FALSE(Access::Primary(*service_));
  // Only the primary's registration is restored; no secondary had registered.
  EXPECT_EQ(machine.Take(), std::vector<std::string>{"restore"});
}

// The profile apply of each kind, a reconnecting secondary applying again, and releases called
// twice.
TEST_F(J2534ClientTest, ApplyAndReleaseOnce) {
  Machine machine;
  Start(machine.Options());
  auto profile = std::make_shared<j2534::RegistryProfile>();
  profile->Name = "Vendor Device";

  auto primary = Configure();
  ASSERT_TRUE(primary);
  auto secondary = Configure("987654321");
  ASSERT_TRUE(secondary);
  machine.Take();
  const std::string id = IDFrom(0);

  ASSERT_TRUE(primary->options.ApplyRegistryProfile);
  EXPECT_TRUE(primary->options.ApplyRegistryProfile(core::Context::Background(), profile));
  EXPECT_EQ(machine.Take(), std::vector<std::string>{"sync Vendor Device"});

  ASSERT_TRUE(secondary->options.ApplyRegistryProfile);
  EXPECT_TRUE(secondary->options.ApplyRegistryProfile(core::Context::Background(), profile));
  // Again, as after a reconnection: the first registration and its remover stay.
  EXPECT_TRUE(secondary->options.ApplyRegistryProfile(core::Context::Background(), nullptr));
  EXPECT_EQ(machine.Take(),
            std::vector<std::string>{"register " + id + " 987654321 2 Vendor Device"});

  secondary->release();
  secondary->release();
  EXPECT_EQ(machine.Take(), std::vector<std::string>{"remove " + id});
  EXPECT_EQ(Access::Mappings(*service_), 1);
  // A late apply on a released mapping registers nothing.
  EXPECT_FALSE(secondary->options.ApplyRegistryProfile(core::Context::Background(), nullptr));

  primary->release();
  primary->release();
  EXPECT_EQ(machine.Take(), std::vector<std::string>{"restore"});
  EXPECT_EQ(Access::Mappings(*service_), 0);
}

// The primary ends while a secondary lives: the next session becomes primary, the secondary keeps
// its registration until its own release; the next one after that is a secondary again.
TEST_F(J2534ClientTest, ReElectionWhileASecondaryLives) {
  Machine machine;
  Start(machine.Options());
  auto first = Configure();
  auto second = Configure();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(second->options.ApplyRegistryProfile(core::Context::Background(), nullptr));
  first->release();
  EXPECT_FALSE(Access::Primary(*service_));
  machine.Take();

  auto third = Configure();
  ASSERT_TRUE(third);
  EXPECT_TRUE(Access::Primary(*service_));
  ASSERT_TRUE(third->options.ListenPipe());
  ASSERT_TRUE(third->options.ApplyRegistryProfile(core::Context::Background(), nullptr));
  // Not the first mapping: no preparation; primary: no random draw.
  EXPECT_EQ(machine.Take(), (std::vector<std::string>{"listen default", "sync none"}));
  auto fourth = Configure();
  ASSERT_TRUE(fourth);
  ASSERT_TRUE(fourth->options.ListenPipe());
  EXPECT_EQ(machine.Take(), (std::vector<std::string>{"random", "listen " + IDFrom(8)}));
  EXPECT_EQ(Access::Mappings(*service_), 3);

  second->release();
  EXPECT_EQ(machine.Take(), std::vector<std::string>{"remove " + IDFrom(0)});
  fourth->release();
  third->release();
  EXPECT_EQ(machine.Take(), std::vector<std::string>{"restore"});
  EXPECT_EQ(Access::Mappings(*service_), 0);
}

// Failures: none of them changes the count; clean-up failures are logged and still release.
TEST_F(J2534ClientTest, FailuresKeepTheCount) {
  Machine machine;
  Start(machine.Options());

  machine.fail_prepare = true;
  auto unprepared = Configure();
  ASSERT_FALSE(unprepared);
  EXPECT_EQ(unprepared.error().Text(), "prepare failed");
  EXPECT_EQ(Access::Mappings(*service_), 0);
  EXPECT_FALSE(Access::Primary(*service_));
  machine.fail_prepare = false;

  auto primary = Configure();
  ASSERT_TRUE(primary);
  EXPECT_EQ(machine.Take(), (std::vector<std::string>{"prepare", "prepare"}));

  machine.fail_random = true;
  auto undrawn = Configure();
  ASSERT_FALSE(undrawn);
  EXPECT_EQ(undrawn.error().Text(), "no entropy");
  EXPECT_EQ(Access::Mappings(*service_), 1);
  machine.fail_random = false;

  // A secondary that ends before its session registered: only the count goes.
  auto unregistered = Configure();
  ASSERT_TRUE(unregistered);
  machine.Take();
  unregistered->release();
  EXPECT_TRUE(machine.Take().empty());
  EXPECT_EQ(Access::Mappings(*service_), 1);

  // A failed registration reaches the session; the release then only counts.
  machine.fail_register = true;
  auto refused = Configure();
  ASSERT_TRUE(refused);
  auto applied = refused->options.ApplyRegistryProfile(core::Context::Background(), nullptr);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(), "register failed");
  machine.fail_register = false;
  machine.Take();
  refused->release();
  EXPECT_TRUE(machine.Take().empty());

  // An ended context registers nothing.
  auto late = Configure();
  ASSERT_TRUE(late);
  auto [ended, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  EXPECT_FALSE(late->options.ApplyRegistryProfile(ended, nullptr));
  ASSERT_TRUE(late->options.ApplyRegistryProfile(core::Context::Background(), nullptr));
  machine.Take();

  machine.fail_remove = true;
  late->release();
  machine.fail_restore = true;
  primary->release();
  EXPECT_EQ(Access::Mappings(*service_), 0);
  EXPECT_FALSE(Access::Primary(*service_));
  const std::string log = Log();
  EXPECT_NE(log.find(std::string(kLogSecondaryCleanupFailed)), std::string::npos) << log;
  EXPECT_NE(log.find("remove failed"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string(kLogPrimaryCleanupFailed)), std::string::npos) << log;
  EXPECT_NE(log.find("restore failed"), std::string::npos) << log;
}

// A secondary on the real backend: its socket in a 0700 run folder (the peer-credential check
// admits this user), its volatile registration on a tmpfs and its hard-linked library exist while
// the session holds them and are gone after.
TEST_F(J2534ClientTest, RealBackendSecondary) {
  struct statfs shm {};
  ASSERT_EQ(::statfs("/dev/shm", &shm), 0);
  ASSERT_EQ(static_cast<unsigned long>(shm.f_type), static_cast<unsigned long>(TMPFS_MAGIC))
      << "/dev/shm is not a tmpfs";
  char vtmpl[] = "/dev/shm/workspace-j2534-XXXXXX";
  ASSERT_NE(mkdtemp(vtmpl), nullptr);
  const fs::path volatile_root = vtmpl;
  struct RemoveVolatile {
    fs::path p;
    ~RemoveVolatile() { fs::remove_all(p); }
  } remove_volatile{volatile_root};

  const fs::path run = root_ / "run";
  fs::create_directories(run);
  ASSERT_EQ(::chmod(run.c_str(), 0700), 0);
  const fs::path movra = root_ / "movra";
  fs::create_directories(movra / "J2534");

  J2534ClientOptions o;
  o.install.machine.registry = platform::Registry({root_ / "registry", volatile_root, "boot"});
  o.install.movra_dir = movra;
  o.install.mutexes.run_root = run;
  o.install.may_change_machine = []() -> core::Result<bool> { return true; };
  o.pipes.run_root = run;
  o.pipes.desktop_uid = ::getuid();
  const std::vector<uint8_t> library = winbackend::fixture::Library();
  o.library = [library] { return core::Result<std::vector<uint8_t>>(library); };
  o.sync_client_registry = [](const core::Context&, const j2534::RegistryProfile*) {
    return core::Ok();
  };
  Start(std::move(o));

  auto primary = Configure();
  ASSERT_TRUE(primary) << primary.error().Text();
  auto secondary = Configure();
  ASSERT_TRUE(secondary) << secondary.error().Text();

  auto listener = secondary->options.ListenPipe();
  ASSERT_TRUE(listener) << listener.error().Text();
  const std::string socket_path = (*listener)->Address().String();
  const std::string prefix = (run / "Movra.J2534.0404.").string();
  ASSERT_TRUE(socket_path.starts_with(prefix)) << socket_path;
  const std::string id = socket_path.substr(prefix.size());
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  struct stat st {};
  ASSERT_EQ(::lstat(socket_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());

  // The library's side connects as this user and is admitted.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket_path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted) << accepted.error().Text();
  (void)(*accepted)->Close();
  ::close(fd);

  ASSERT_TRUE(secondary->options.ApplyRegistryProfile(core::Context::Background(), nullptr));
  const std::string key_path = winbackend::MappingKeyPath(id, kShare);
  const fs::path link = movra / "J2534" / ("Movra-" + id + ".so");
  platform::Registry registry({root_ / "registry", volatile_root, "boot"});
  auto key = registry.OpenKey(platform::RegistryView::k64, key_path, platform::kKeyRead);
  ASSERT_TRUE(key) << key.error().Text();
  auto info = key->Info();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_volatile);
  EXPECT_EQ(*key->GetString("FunctionLibrary"), link.string());
  EXPECT_TRUE(fs::exists(link));
  // The library loaded through that name finds this mapping's socket from its own file name.
  EXPECT_EQ(passthru::PipeNameFor(link.string()), fs::path(socket_path).filename().string());
  EXPECT_FALSE(fs::is_empty(volatile_root));

  // The session ends: the pipe server closes its listener, then the path releases the mapping.
  ASSERT_TRUE((*listener)->Close());
  secondary->release();
  primary->release();
  EXPECT_FALSE(fs::exists(socket_path));
  EXPECT_FALSE(fs::exists(link));
  EXPECT_FALSE(registry.OpenKey(platform::RegistryView::k64, key_path, platform::kKeyRead));
  EXPECT_EQ(Access::Mappings(*service_), 0);
}

}  // namespace
}  // namespace movra::workspace
