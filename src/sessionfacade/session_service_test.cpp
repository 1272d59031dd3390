// The facade's live operations against a file-backed registry in a temporary root, with the
// program's own images, and the reading of MOVRA_SESSION_URL.
#include "sessionfacade/session_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "j2534/winbackend/host_worker.h"
#include "j2534/winbackend/install_fixture.h"

namespace movra::sessionfacade {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using winbackend::fixture::TempMachine;

bool SameBytes(const fs::path& path, std::span<const uint8_t> image) {
  auto bytes = core::ReadFileLimited(path, 64 << 20);
  return bytes && bytes->size() == image.size() &&
         std::equal(image.begin(), image.end(), reinterpret_cast<const uint8_t*>(bytes->data()));
}

// A facade on the temporary machine. Its connecting manager's relay link never opens: the run
// waits in its handshake until it is stopped, which is a connecting run that exists.
std::unique_ptr<SessionService> Facade(TempMachine& machine,
                                       std::map<std::string, std::string> env = {},
                                       ElevatedChangeFunc elevated = {}) {
  Options o;
  o.elevated_change = std::move(elevated);
  o.executable = "/proc/self/exe";
  o.install = machine.env();
  o.getenv = [env](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  o.j2534 = [](session::Options&, session::Options& client) {
    client.OpenChannel = [](const core::Context& ctx) -> core::Result<net::ConnPtr> {
      // Bounded: a run that is never stopped still ends with the test.
      ctx.WaitFor(60s);
      return core::Fail(ctx.Err().value_or(core::Error::New("no relay in this test")));
    };
    client.ListenPipe = []() -> core::Result<net::ListenerPtr> {
      return core::Fail("no pipe in this test");
    };
  };
  o.j2534_timings.handshake = 60s;
  return NewSessionService(std::move(o));
}

void ExpectStatus(const core::Result<Installations>& got, bool installed,
                  const fs::path& path = {}) {
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().Architecture, "x64");
  EXPECT_EQ(got->front().Installed, installed);
  if (installed) {
    EXPECT_EQ(got->front().Path, path.string());
  }
}

bool WaitInactive(session::Manager& manager) {
  for (int i = 0; i < 500 && manager.Active(); ++i) std::this_thread::sleep_for(10ms);
  return !manager.Active();
}

TEST(SessionServiceInstallation, InstallStatusUninstallAndInstallAgain) {
  ASSERT_FALSE(PassThruLibraryImage().empty()) << "this build carries no PassThru library";
  TempMachine machine;
  auto facade = Facade(machine);
  ExpectStatus(facade->GetJ2534Installation(), false);

  ExpectStatus(facade->InstallJ2534(), true, machine.library());
  EXPECT_TRUE(SameBytes(machine.library(), PassThruLibraryImage()))
      << "the installed library is not the program's own image";
  ExpectStatus(facade->GetJ2534Installation(), true, machine.library());
  auto entry = machine.env().machine.registry.OpenKey(
      platform::RegistryView::k64, winbackend::kVirtualEntryKey, platform::kKeyRead);
  ASSERT_TRUE(entry) << entry.error().Text();
  EXPECT_EQ(entry->GetString("FunctionLibrary").value_or(""), machine.library().string());

  ExpectStatus(facade->UninstallJ2534(), false);
  EXPECT_FALSE(fs::exists(machine.library()));
  EXPECT_FALSE(machine.env().machine.registry.OpenKey(
      platform::RegistryView::k64, winbackend::kVirtualEntryKey, platform::kKeyRead));

  // Right after an uninstall an install brings the device back.
  ExpectStatus(facade->InstallJ2534(), true, machine.library());
}

TEST(SessionServiceInstallation, PrepareInstallsOrReportsWithoutTheRight) {
  {
    TempMachine machine;
    auto facade = Facade(machine);
    ExpectStatus(facade->PrepareJ2534Installation(), true, machine.library());
    EXPECT_TRUE(SameBytes(machine.library(), PassThruLibraryImage()));
  }
  {
    TempMachine machine;
    machine.set_admin(false);
    auto facade = Facade(machine);
    ExpectStatus(facade->PrepareJ2534Installation(), false);
    // The changes return winbackend's error itself, matchable by identity.
    auto installed = facade->InstallJ2534();
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().Is(winbackend::ErrAdminRequired())) << installed.error().Text();
    auto removed = facade->UninstallJ2534();
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().Is(winbackend::ErrAdminRequired())) << removed.error().Text();
  }
  {
    // With the elevated road the changes are made there (here: as the administrator would),
    // and the status is read afresh; the road's failure is returned as it is.
    TempMachine machine;
    machine.set_admin(false);
    std::vector<ElevatedChange> changes;
    bool refuse = false;
    auto facade = Facade(machine, {}, [&](ElevatedChange change) -> core::Status {
      changes.push_back(change);
      if (refuse) return core::Fail("dismissed");
      machine.set_admin(true);
      auto st = change == ElevatedChange::kInstall
                    ? winbackend::InstallVirtual(machine.env(), PassThruLibraryImage())
                    : winbackend::UninstallVirtual(machine.env());
      machine.set_admin(false);
      return st;
    });
    ExpectStatus(facade->InstallJ2534(), true, machine.library());
    ExpectStatus(facade->UninstallJ2534(), false);
    EXPECT_EQ(changes, (std::vector{ElevatedChange::kInstall, ElevatedChange::kUninstall}));
    refuse = true;
    auto installed = facade->InstallJ2534();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().Text(), "dismissed");
  }
}

// While a connecting J2534 run exists, or once the facade is closing, the installation does not
// change: install and uninstall are refused with their texts and prepare only reports.
TEST(SessionServiceInstallation, RefusedWhileTheClientRunExistsOrWhileClosing) {
  enum class Hold { kClientRun, kClosing };
  struct Case {
    std::string name;
    Hold hold;
    std::string_view text;
  };
  for (const Case& c : {Case{"client run", Hold::kClientRun, kErrJ2534ClientActive},
                        Case{"closing", Hold::kClosing, kErrClosing}}) {
    for (bool installed_before : {false, true}) {
      SCOPED_TRACE(c.name + (installed_before ? ", installed" : ", not installed"));
      TempMachine machine;
      auto facade = Facade(machine);
      if (installed_before) ExpectStatus(facade->InstallJ2534(), true, machine.library());
      if (c.hold == Hold::kClientRun) {
        auto started = facade->ClientJ2534().StartClient({"", "session-1"});
        ASSERT_TRUE(started.Status) << started.Status.error().Text();
        ASSERT_TRUE(facade->ClientJ2534().Active());
      } else {
        ASSERT_TRUE(facade->Shutdown(core::Context::Background()));
      }

      for (auto op : {&SessionService::InstallJ2534, &SessionService::UninstallJ2534}) {
        auto refused = ((*facade).*op)();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().Text(), c.text);
      }
      ExpectStatus(facade->PrepareJ2534Installation(), installed_before, machine.library());
      EXPECT_EQ(fs::exists(machine.library()), installed_before);

      if (c.hold == Hold::kClientRun) {
        // Once the run has ended the changes go through again.
        facade->ClientJ2534().Stop();
        ASSERT_TRUE(WaitInactive(facade->ClientJ2534()));
        ExpectStatus(facade->UninstallJ2534(), false);
        ExpectStatus(facade->InstallJ2534(), true, machine.library());
      }
    }
  }
}

// The registration mutex refuses a second change at once; the facade's one lock makes changes
// from several page calls wait for each other instead of failing.
TEST(SessionServiceInstallation, ChangesFromSeveralThreadsTakeTurns) {
  TempMachine machine;
  auto facade = Facade(machine);
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex failure_mu;
  auto worker = [&](bool install) {
    for (int i = 0; i < 8; ++i) {
      auto r = install ? facade->InstallJ2534() : facade->UninstallJ2534();
      if (!r) {
        std::lock_guard lock(failure_mu);
        if (failures++ == 0) first_failure = r.error().Text();
      }
    }
  };
  std::thread a(worker, true), b(worker, false), c(worker, true);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
}

TEST(SessionServiceHostX86, StagesTheProgramsOwnImage) {
  TempMachine machine;
  auto facade = Facade(machine);
  auto staged = facade->PrepareJ2534HostX86();
  if (X86HostImage().empty()) {
    // A build without -m32 carries no host: the staging says so.
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().Text(), winbackend::kErrX86HostMissing);
    return;
  }
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_EQ(*staged, machine.folder() / winbackend::kX86HostName);
  EXPECT_TRUE(SameBytes(*staged, X86HostImage()));
  struct stat st {};
  ASSERT_EQ(::stat(staged->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, winbackend::kX86HostMode);

  // The managers' HostExecutableX86 is this staging; without the right nothing is written.
  TempMachine other;
  other.set_admin(false);
  auto refused = PrepareJ2534HostX86(other.env());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(winbackend::ErrAdminRequired()));
  EXPECT_FALSE(fs::exists(other.folder() / winbackend::kX86HostName));

  // With the elevated road, that step stages (here: as the administrator would) and the process
  // then uses what it staged; the step's failure is returned as it is.
  int steps = 0;
  const auto elevated = [&](ElevatedChange change) -> core::Status {
    EXPECT_EQ(change, ElevatedChange::kStageX86Host);
    ++steps;
    other.set_admin(true);
    auto st = PrepareJ2534HostX86(other.env());
    other.set_admin(false);
    if (!st) return core::Fail(st.error());
    return core::Ok();
  };
  auto through = PrepareJ2534HostX86(other.env(), X86HostImage(), elevated);
  ASSERT_TRUE(through) << through.error().Text();
  EXPECT_EQ(*through, other.folder() / winbackend::kX86HostName);
  EXPECT_EQ(steps, 1);
  auto again = PrepareJ2534HostX86(other.env(), X86HostImage(), elevated);
  ASSERT_TRUE(again);
  EXPECT_EQ(steps, 1) << "a staged host is reused without another elevated step";
  TempMachine third;
  third.set_admin(false);
  auto failed = PrepareJ2534HostX86(third.env(), X86HostImage(), [](ElevatedChange) {
    return core::Status(core::Fail("cancelled by the user"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "cancelled by the user");
}

TEST(SessionServiceCopy, WritesThroughTheInstalledWriter) {
  TempMachine machine;
  auto facade = Facade(machine);
  EXPECT_FALSE(facade->Copy("123456789")) << "no writer is installed yet";
  std::vector<std::string> copied;
  facade->SetCopy([&](std::string_view text) {
    copied.emplace_back(text);
    return text != "refused";
  });
  EXPECT_TRUE(facade->Copy("123456789"));
  EXPECT_FALSE(facade->Copy("refused"));
  EXPECT_EQ(copied, (std::vector<std::string>{"123456789", "refused"}));
}

TEST(SessionServiceDirectory, SessionURLNeverStopsTheStart) {
  struct Case {
    std::optional<std::string> url;  // nullopt: unset
    bool enabled;
    bool client;
  };
  const Case cases[] = {
      {std::nullopt, false, false},
      {"", false, false},
      {" \t\n", false, false},
      {"https://sessions.example.test", true, true},
      {"  https://sessions.example.test/api/  ", true, true},
      {"HTTPS://sessions.example.test:8443", true, true},
      {"http://127.0.0.1:8080", true, true},
      {"http://localhost:8080/", true, true},
      {"http://[::1]:8080", true, true},
      // Plain HTTP only on loopback: anything else would carry grants in the clear.
      {"http://sessions.example.test", true, false},
      {"http://192.0.2.10:8080", true, false},
      {"ftp://sessions.example.test", true, false},
      {"https://user@sessions.example.test", true, false},
      {"https://sessions.example.test/?q=1", true, false},
      {"https://sessions.example.test/#f", true, false},
      {"sessions.example.test", true, false},
      {"not a url", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.value_or("(unset)"));
    TempMachine machine;
    std::map<std::string, std::string> env;
    if (c.url) env[std::string(kSessionURLVariable)] = *c.url;
    auto facade = Facade(machine, env);
    ASSERT_TRUE(facade);
    EXPECT_EQ(facade->SessionDirectoryEnabled(), c.enabled);
    EXPECT_EQ(facade->Directory() != nullptr, c.client);
    if (c.enabled && !c.client) {
      ASSERT_FALSE(facade->DirectoryError());
      EXPECT_EQ(facade->DirectoryError().error().Text(), kErrSessionURLInvalid);
    } else {
      EXPECT_TRUE(facade->DirectoryError());
    }
    // The installation works whatever the address.
    ExpectStatus(facade->GetJ2534Installation(), false);
  }
}

}  // namespace
}  // namespace movra::sessionfacade
