// J2534 remoting end to end on one machine: a diagnostic program (another user) finds Movra.so
// through the registry and drives the simulated vendor on the sharing side through the pipe, the
// connecting session, the relay over TLS, the sharing session and the host process. The checks
// read the program's own answers, the simulator's inspection log (what the vendor library really
// saw) and both sides' snapshots.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/encoding.h"
#include "j2534/passthru_api.h"
#include "j2534/winbackend/install.h"
#include "j2534/winbackend/profile_apply.h"
#include "platform/registry.h"
#include "tests/j2534_e2e/netns.h"
#include "tests/j2534_e2e/road.h"

namespace movra::j2534_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kRun = 60s;  // one diagnostic program, start to end

// What a program wrote, for failure messages.
std::string Said(const std::unique_ptr<Child>& child) {
  return child ? child->Transcript() : std::string("(not started)");
}

// The line of a step in a diagnostic program's output (an empty object when missing).
core::Json Step(Child& diag, std::string_view step) {
  for (const auto& line : diag.Lines())
    if (line.is_object() && line.value("step", "") == step) return line;
  return core::Json::object();
}

// "Open", "Ioctl(READ_VBATT)", ...: the calls the vendor library saw, in order, with their pid.
struct VendorCall {
  std::string name;
  int64_t pid = 0;
  core::Json line;
};
std::vector<VendorCall> VendorCalls(const Road& road) {
  std::vector<VendorCall> calls;
  for (const auto& line : road.ReadInspectLog()) {
    const std::string op = line.value("op", "");
    if (op.empty() || op == "load" || op == "unload" || op == "GetLastError") continue;
    std::string name = op;
    if (op == "Ioctl") name += "(" + line.value("ioctl_name", "?") + ")";
    calls.push_back({name, line.value("pid", int64_t{0}), line});
  }
  return calls;
}

// True when `wanted` appears in `calls` in this order (other calls may sit between).
bool InOrder(const std::vector<VendorCall>& calls, const std::vector<std::string>& wanted,
             std::string* missing) {
  size_t at = 0;
  for (const auto& w : wanted) {
    while (at < calls.size() && calls[at].name != w) ++at;
    if (at == calls.size()) {
      *missing = w;
      return false;
    }
    ++at;
  }
  return true;
}

std::string Names(const std::vector<VendorCall>& calls) {
  std::string out;
  for (const auto& c : calls) out += c.name + "@" + std::to_string(c.pid) + " ";
  return out;
}

bool Contains(std::string text, std::string part) {
  auto lower = [](std::string& s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  };
  lower(text);
  lower(part);
  return text.find(part) != std::string::npos;
}

class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root: the diagnostic programs run as another user (setpriv)";
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is missing (util-linux)";
    if (!Files().bridges) GTEST_SKIP() << "this build of the session package has no J2534 bridges";
    user_ = LookUpUser("nobody");
    if (!user_) GTEST_SKIP() << "no user \"nobody\" on this machine";
  }

  // A road with sharing and one connecting side up.
  std::unique_ptr<Road> Up(RoadOptions options = {}) {
    options.user = user_;
    auto road = std::make_unique<Road>(std::move(options));
    auto prepared = road->Prepare();
    EXPECT_TRUE(prepared) << prepared.error().Text();
    if (!prepared) return nullptr;
    auto shared = road->StartSharing();
    EXPECT_TRUE(shared) << shared.error().Text();
    if (!shared) return nullptr;
    auto connected = road->AddConnecting();
    EXPECT_TRUE(connected) << connected.error().Text();
    if (!connected) return nullptr;
    return road;
  }

  // Runs one diagnostic program to its end; its exit code (-1: killed after kRun).
  int RunDiag(Road& road, std::vector<std::string> scenario, std::unique_ptr<Child>& diag,
              size_t side = 0) {
    auto started = road.Diagnose(std::move(scenario), side);
    EXPECT_TRUE(started) << started.error().Text();
    if (!started) return -1;
    diag = std::move(*started);
    auto status = diag->WaitExit(kRun);
    return status && status->signal == 0 ? status->code : -1;
  }

  std::optional<std::pair<uid_t, gid_t>> user_;
};

TEST_F(RoadTest, FullRoadOfADiagnosticSession) {
  auto road = Up();
  ASSERT_TRUE(road);
  std::unique_ptr<Child> diag;
  ASSERT_EQ(RunDiag(*road, {"road"}, diag), 0) << Said(diag);

  // What the diagnostic program saw.
  EXPECT_EQ(Step(*diag, "find").value("library", ""),
            (road->Connecting().movra_dir / "J2534/Movra.so").string());
  const core::Json version = Step(*diag, "PassThruReadVersion");
  EXPECT_EQ(version.value("firmware", ""), "PTSIM-FW 1.2.3");
  EXPECT_EQ(version.value("api", ""), "04.04");
  EXPECT_EQ(Step(*diag, "PassThruIoctl(READ_VBATT)").value("vbatt", 0u), 12600u);
  EXPECT_EQ(Step(*diag, "PassThruReadMsgs").value("vin", ""), "1PTSIM0000000001X");
  EXPECT_GE(Step(*diag, "PassThruReadMsgs(periodic)").value("echoes", 0), 3);
  const core::Json five_baud = Step(*diag, "PassThruIoctl(FIVE_BAUD_INIT)");
  EXPECT_EQ(five_baud.value("key_bytes", 0u), 2u);
  EXPECT_EQ(five_baud.value("kb1", 0u), 0x08u);
  EXPECT_EQ(five_baud.value("kb2", 0u), 0x08u);

  // What the vendor library saw: every call, in order, in one host process that is neither the
  // diagnostic program nor a session process.
  const auto calls = VendorCalls(*road);
  std::string missing;
  EXPECT_TRUE(InOrder(calls,
                      {"Open",
                       "ReadVersion",
                       "Ioctl(READ_VBATT)",
                       "Connect",
                       "Ioctl(SET_CONFIG)",
                       "Ioctl(GET_CONFIG)",
                       "StartMsgFilter",
                       "StartMsgFilter",
                       "WriteMsgs",
                       "ReadMsgs",
                       "StartPeriodicMsg",
                       "StopPeriodicMsg",
                       "Ioctl(CLEAR_PERIODIC_MSGS)",
                       "Ioctl(CLEAR_RX_BUFFER)",
                       "Ioctl(CLEAR_MSG_FILTERS)",
                       "Disconnect",
                       "Connect",
                       "Ioctl(FIVE_BAUD_INIT)",
                       "Disconnect",
                       "Close"},
                      &missing))
      << "missing " << missing << " in " << Names(calls);
  ASSERT_FALSE(calls.empty());
  const int64_t host_pid = calls.front().pid;
  for (const auto& c : calls) EXPECT_EQ(c.pid, host_pid) << c.name;
  EXPECT_NE(host_pid, road->Sharing().child().Pid());
  EXPECT_NE(host_pid, road->Connecting().driver->child().Pid());
  EXPECT_NE(host_pid, diag->Pid());
  for (const auto& c : calls) {
    if (c.name == "WriteMsgs") {
      ASSERT_TRUE(c.line.contains("msgs") && !c.line["msgs"].empty()) << core::DumpJson(c.line);
      EXPECT_EQ(c.line["msgs"][0].value("data_size", 0u), 6u);
      EXPECT_TRUE(Contains(c.line["msgs"][0].value("data", ""), "000007e00902"))
          << core::DumpJson(c.line);
      break;
    }
  }
  for (const auto& c : calls) {
    if (c.name == "Connect") {
      EXPECT_EQ(c.line.value("protocol", 0u), ISO15765);
      EXPECT_EQ(c.line.value("baud", 0u), 500000u);
      break;
    }
  }

  // Both sides' snapshots: the device was opened and is free again, traffic was counted.
  Driver& sharing = road->Sharing();
  Driver& connecting = *road->Connecting().driver;
  auto ever = [](Driver& d, auto pred) {
    auto all = d.Snapshots();
    return std::any_of(all.begin(), all.end(), pred);
  };
  EXPECT_TRUE(ever(sharing, [](const core::Json& s) {
    return s.value("occupied", false) && s.value("deviceOpened", false);
  })) << sharing.child().Transcript();
  EXPECT_TRUE(ever(connecting, [](const core::Json& s) {
    return s.value("status", "") == "opened" && s.value("deviceOpened", false);
  })) << connecting.child().Transcript();
  EXPECT_TRUE(sharing.WaitSnapshot(
      [](const core::Json& s) {
        return s.value("status", "") == "sharing" && !s.value("occupied", true) &&
               !s.value("deviceOpened", true) && s.value("rxBytes", 0u) > 0 &&
               s.value("txBytes", 0u) > 0;
      },
      5s))
      << core::DumpJson(sharing.Latest());
  EXPECT_TRUE(connecting.WaitSnapshot(
      [](const core::Json& s) {
        return s.value("status", "") == "waiting" && !s.value("deviceOpened", true) &&
               s.value("rxBytes", 0u) > 0 && s.value("txBytes", 0u) > 0;
      },
      5s))
      << core::DumpJson(connecting.Latest());
  const core::Json shared = sharing.Latest();
  EXPECT_FALSE(shared.value("driverName", "").empty());
  EXPECT_TRUE(shared.value("driverReady", false));
  EXPECT_EQ(shared.value("lastError", "x"), "");
  // The connecting side names the device after the sharer's registry profile.
  EXPECT_EQ(connecting.Latest().value("driverName", ""), shared.value("driverName", "?"));

  EXPECT_TRUE(connecting.Quit(10s));
  EXPECT_TRUE(sharing.Quit(10s));
}

TEST_F(RoadTest, ContentionAndReleaseAfterKill) {
  auto road = Up();
  ASSERT_TRUE(road);
  auto holder = road->Diagnose({"hold", "20000"});
  ASSERT_TRUE(holder) << holder.error().Text();
  ASSERT_TRUE((*holder)->WaitFor("step", "holding", 20s)) << (*holder)->Transcript();

  // A second program on the same PC is refused locally; one on another PC by the sharing side.
  std::unique_ptr<Child> second;
  EXPECT_EQ(RunDiag(*road, {"open"}, second), 0) << Said(second);
  EXPECT_EQ(Step(*second, "PassThruOpen").value("status", -1), ERR_DEVICE_IN_USE) << Said(second);
  EXPECT_TRUE(Contains(Step(*second, "PassThruOpen").value("error", ""), "已有诊断程序打开设备"))
      << Said(second);
  auto other_pc = road->AddConnecting();
  ASSERT_TRUE(other_pc) << other_pc.error().Text();
  std::unique_ptr<Child> remote;
  EXPECT_EQ(RunDiag(*road, {"open"}, remote, *other_pc), 0) << Said(remote);
  EXPECT_EQ(Step(*remote, "PassThruOpen").value("status", -1), ERR_DEVICE_IN_USE) << Said(remote);
  EXPECT_TRUE(Contains(Step(*remote, "PassThruOpen").value("error", ""), "远端设备已被占用"))
      << Said(remote);
  EXPECT_TRUE(road->Sharing().Latest().value("occupied", false));

  // kill -9 of the holder in its long ReadMsgs releases the device well before the read's end.
  const auto killed_at = std::chrono::steady_clock::now();
  (*holder)->Kill();
  EXPECT_TRUE((*holder)->WaitExit(5s));
  EXPECT_TRUE(road->Sharing().WaitSnapshot(
      [](const core::Json& s) { return !s.value("occupied", true); }, 5s))
      << core::DumpJson(road->Sharing().Latest());
  EXPECT_TRUE(road->Connecting().driver->WaitStatus("waiting", 5s))
      << core::DumpJson(road->Connecting().driver->Latest());
  std::unique_ptr<Child> next;
  ASSERT_EQ(RunDiag(*road, {"road"}, next), 0) << Said(next);
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 15s);

  // The held read never finished in the vendor: its host was killed, the next owner got a new one.
  const auto calls = VendorCalls(*road);
  std::vector<int64_t> open_pids;
  for (const auto& c : calls) {
    if (c.name == "Open") open_pids.push_back(c.pid);
    if (c.name == "ReadMsgs") {
      EXPECT_NE(c.line.value("timeout", 0u), 20000u) << Names(calls);
    }
  }
  ASSERT_EQ(open_pids.size(), 2u) << Names(calls);
  EXPECT_NE(open_pids[0], open_pids[1]);
}

// The program's own entry on a connecting side.
core::Result<platform::RegistryKey> Entry(Road& road, size_t side = 0) {
  return road.InstallEnvFor(side).machine.registry.OpenKey(
      platform::RegistryView::k64, winbackend::kVirtualEntryKey, platform::kKeyRead);
}

// The connecting desktop may not change machine state here: the sharer's profile reaches its
// entry through the movra program's elevated registry sync, and the same program word restores
// the generic entry after the session.
TEST_F(RoadTest, DiCEProfileAppliedForTheSessionAndRestoredAfter) {
  RoadOptions options;
  options.dice = true;
  options.sync_through_program = true;
  auto road = Up(options);
  ASSERT_TRUE(road);
  // The sharer's DiCE registration is on the connecting side's entry before any program runs.
  auto entry = Entry(*road);
  ASSERT_TRUE(entry) << entry.error().Text();
  EXPECT_EQ(entry->GetDword("DiCECompatible").value_or(0), 1u);
  auto device = entry->OpenSubkey("PTSIM-1", platform::kKeyRead);
  ASSERT_TRUE(device) << device.error().Text();
  EXPECT_EQ(device->GetString("Name").value_or(""), "PTSIM DiCE 0001");
  EXPECT_EQ(device->GetDword("Serial").value_or(0), 1u);
  EXPECT_EQ(device->GetString(winbackend::kDeviceOwnerValue).value_or(""),
            winbackend::kOwnerMarker);

  // A DiCE program finds the device by its vendor's device name and runs its session; the host
  // runs with the compact IOCTL arrays of DiCE interfaces.
  auto started = road->Diagnose({"road"}, 0, "PTSIM DiCE 0001");
  ASSERT_TRUE(started) << started.error().Text();
  auto status = (*started)->WaitExit(kRun);
  ASSERT_TRUE(status && status->Success()) << (*started)->Transcript();
  EXPECT_EQ(Step(**started, "PassThruReadMsgs").value("vin", ""), "1PTSIM0000000001X");
  const auto calls = VendorCalls(*road);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().name, "Open");
  EXPECT_EQ(calls.front().line.value("name", ""), "PTSIM DiCE 0001") << Names(calls);

  // The session ends; the workspace applies no profile, which restores the generic entry.
  EXPECT_TRUE(road->Connecting().driver->Quit(10s));
  // No profile is JSON null in the helper's argument form.
  auto restore = road->RunProgram(
      {"--j2534-sync-registry", core::Base64RawURLEncode(std::string_view("null"))});
  ASSERT_TRUE(restore) << restore.error().Text();
  auto restored = (*restore)->WaitExit(20s);
  ASSERT_TRUE(restored && restored->Success()) << (*restore)->Transcript();
  entry = Entry(*road);
  ASSERT_TRUE(entry) << entry.error().Text();
  EXPECT_EQ(entry->GetDword("DiCECompatible").value_or(7), 0u);
  EXPECT_EQ(entry->GetString("Name").value_or(""), "Movra");
  EXPECT_FALSE(entry->OpenSubkey("PTSIM-1", platform::kKeyRead));
  EXPECT_FALSE(entry->GetString(winbackend::kProfileStateValue));
}

TEST_F(RoadTest, HostThatHangsOrCrashesEndsTheShare) {
  struct Case {
    std::string name, faults;
  };
  for (const Case& c :
       {Case{"hang", "fault ReadVersion hang"}, Case{"crash", "fault ReadVersion abort"}}) {
    SCOPED_TRACE(c.name);
    RoadOptions options;
    options.faults = c.faults;
    auto road = Up(options);
    ASSERT_TRUE(road);
    std::unique_ptr<Child> diag;
    EXPECT_EQ(RunDiag(*road, {"road"}, diag), 1) << Said(diag);
    EXPECT_NE(Step(*diag, "PassThruReadVersion").value("status", 0), 0) << Said(diag);
    EXPECT_TRUE(road->Sharing().WaitStatus("failed", 10s))
        << core::DumpJson(road->Sharing().Latest());
    EXPECT_EQ(road->Sharing().Latest().value("lastError", ""),
              "厂商 J2534 Host 退出或超时，设备会话已回收。");
    // The connecting side learns that the share is gone.
    EXPECT_TRUE(road->Connecting().driver->WaitSnapshot(
        [](const core::Json& s) {
          const std::string status = s.value("status", "");
          return status == "failed" || status == "remote_offline";
        },
        10s))
        << core::DumpJson(road->Connecting().driver->Latest());
  }
}

TEST_F(RoadTest, UninstallRemovesTheDeviceAndInstallBringsItBack) {
  auto road = Up();
  ASSERT_TRUE(road);
  auto facade = road->FacadeFor();
  const fs::path library = road->Connecting().movra_dir / "J2534/Movra.so";
  auto removed = facade->UninstallJ2534();
  ASSERT_TRUE(removed) << removed.error().Text();
  ASSERT_EQ(removed->size(), 1u);
  EXPECT_FALSE(removed->front().Installed);
  EXPECT_FALSE(fs::exists(library));
  EXPECT_FALSE(Entry(*road));
  std::unique_ptr<Child> diag;
  EXPECT_EQ(RunDiag(*road, {"open"}, diag), 1) << Said(diag);
  EXPECT_TRUE(Contains(Step(*diag, "find").value("error", ""), "no J2534 device")) << Said(diag);

  auto status = facade->InstallJ2534();
  ASSERT_TRUE(status) << status.error().Text();
  ASSERT_EQ(status->size(), 1u);
  EXPECT_TRUE(status->front().Installed);
  EXPECT_EQ(status->front().Path, library.string());
  ASSERT_EQ(RunDiag(*road, {"road"}, diag), 0) << Said(diag);
}

TEST_F(RoadTest, TwoSharesMappedIntoOneConnectingPC) {
  auto road = Up();
  ASSERT_TRUE(road);
  auto second_share = road->StartSharing();
  ASSERT_TRUE(second_share) << second_share.error().Text();
  const std::string mapping = "0123456789abcdef";
  auto second_device = road->AddConnecting(road->SessionID(*second_share), mapping, 0);
  ASSERT_TRUE(second_device) << second_device.error().Text();

  // Both devices at once, each program on its own share.
  auto first = road->Diagnose({"road"}, 0, "Movra");
  auto second = road->Diagnose({"road"}, *second_device, Road::MappingDevice(mapping));
  ASSERT_TRUE(first && second);
  auto first_status = (*first)->WaitExit(kRun);
  auto second_status = (*second)->WaitExit(kRun);
  EXPECT_TRUE(first_status && first_status->Success()) << (*first)->Transcript();
  EXPECT_TRUE(second_status && second_status->Success()) << (*second)->Transcript();
  EXPECT_EQ(fs::path(Step(**second, "find").value("library", "")).filename(),
            "Movra-" + mapping + ".so");

  std::vector<int64_t> hosts;
  for (size_t share : {size_t{0}, *second_share}) {
    SCOPED_TRACE(share);
    std::vector<VendorCall> own;
    for (const auto& line : road->ReadInspectLog(share)) {
      const std::string op = line.value("op", "");
      if (op == "Open" || op == "Close") own.push_back({op, line.value("pid", int64_t{0}), line});
    }
    ASSERT_EQ(own.size(), 2u) << Names(own);
    EXPECT_EQ(own[0].pid, own[1].pid);
    hosts.push_back(own[0].pid);
    EXPECT_TRUE(road->Sharing(share).WaitSnapshot(
        [](const core::Json& s) { return s.value("rxBytes", 0u) > 0; }, 5s));
  }
  EXPECT_NE(hosts[0], hosts[1]);
}

TEST_F(RoadTest, NetworkLossShorterAndLongerThanTheRecoveryWindow) {
  if (!fs::exists("/usr/sbin/ip") || !fs::exists("/usr/sbin/nft"))
    GTEST_SKIP() << "ip (iproute2) or nft (nftables) is missing";
  constexpr long kWindowMs = 8000;
  struct Case {
    std::string name;
    milliseconds loss;
    bool recovers;
  };
  for (const Case& c : {Case{"shorter", 2500ms, true}, Case{"longer", 12000ms, false}}) {
    SCOPED_TRACE(c.name);
    auto ns = Namespace::Make();
    ASSERT_TRUE(ns) << "cannot make a network namespace";
    RoadOptions options;
    options.netns = ns->name();
    options.relay_scale = 0.05;  // the relay notices silent peers after 1.75 s
    options.relay_recovery_ms = kWindowMs;
    options.recovery_ms = kWindowMs;
    auto road = Up(options);
    ASSERT_TRUE(road);
    Driver& sharing = road->Sharing();
    Driver& connecting = *road->Connecting().driver;
    const uint64_t before = connecting.Latest().value("revision", 0ull);
    const uint64_t sharing_before = sharing.Latest().value("revision", 0ull);

    ASSERT_TRUE(ns->Cut());
    std::this_thread::sleep_for(c.loss);
    ASSERT_TRUE(ns->Mend());

    auto ever = [](Driver& d, std::string_view status) {
      for (const auto& s : d.Snapshots())
        if (s.value("status", "") == status) return true;
      return false;
    };
    if (c.recovers) {
      EXPECT_TRUE(connecting.WaitSnapshot(
          [&](const core::Json& s) {
            return s.value("status", "") == "waiting" && s.value("revision", 0ull) > before + 1;
          },
          15s))
          << connecting.child().Transcript();
      EXPECT_TRUE(ever(connecting, "reconnecting")) << connecting.child().Transcript();
      // The sharing side notices the loss on its own clock, which on a busy machine may run
      // past the connecting side's return: wait until it has been away and is back.
      EXPECT_TRUE(sharing.WaitSnapshot(
          [&](const core::Json& s) {
            return s.value("status", "") == "sharing" &&
                   s.value("revision", 0ull) > sharing_before + 1;
          },
          10s))
          << core::DumpJson(sharing.Latest());
      EXPECT_TRUE(ever(sharing, "reconnecting")) << sharing.child().Transcript();
      EXPECT_EQ(sharing.Latest().value("sessionId", ""), road->SessionID());
      std::unique_ptr<Child> diag;
      EXPECT_EQ(RunDiag(*road, {"road"}, diag), 0) << Said(diag);
    } else {
      EXPECT_TRUE(connecting.WaitStatus("failed", 20s)) << connecting.child().Transcript();
      EXPECT_TRUE(sharing.WaitStatus("failed", 20s)) << sharing.child().Transcript();
      // The relay let the session go: resuming it is refused on both sides.
      EXPECT_EQ(connecting.Latest().value("lastError", ""), "J2534 会话无效或已过期。");
      EXPECT_EQ(sharing.Latest().value("lastError", ""), "J2534 会话无效或已过期。");
    }
    road.reset();
  }
}

}  // namespace
}  // namespace movra::j2534_e2e
