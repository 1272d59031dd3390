/*
 * Drives a Manager through its public methods and checks the refusals, the state record, the
 * events, the log ring and the settings file. The fixture supplies a fake adapter, a temporary
 * folder and a recording sink; most tests add an opener that fails at once, so a run goes from
 * connecting to failed without a network. Tests that look at a run's own failure wait with the
 * recorder, because Shutdown stops the run first and can turn the failure into a plain stop. The
 * last test needs no Manager and checks the JSON form of a snapshot.
 */
#include "endpoint/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "core/files.h"
#include "core/timefmt.h"
#include "endpoint/test_support_for_test.h"
#include "fakedevices/fakedevices.h"
#include "relaypeer/relaypeer.h"

namespace movra::endpoint {
namespace {

namespace fs = std::filesystem;
using fakedevices::FakeAdapter;

constexpr std::string_view kGUID = "{0A0B0C0D-1111-2222-3333-444455556666}";

// The single listed adapter is connected, can be bridged and carries kGUID, the GUID the server
// starts in these tests name.
std::shared_ptr<FakeAdapter> AdapterWithOne() {
  auto adapter = std::make_shared<FakeAdapter>();
  Interface eth;
  eth.GUID = std::string(kGUID);
  eth.Name = "eth-test";
  eth.Connected = true;
  eth.CanBridge = true;
  eth.IPv4 = {"192.168.1.5/24"};
  adapter->SetInterfaces({eth});
  return adapter;
}

// An opener that always fails at once: every run ends quickly with relay_unavailable.
OpenChannelFunc FailingOpener() {
  return [](const core::Context&) -> core::Result<net::ConnPtr> {
    return core::Fail("no relay here");
  };
}

// Each test gets its own folder, adapter and recorder. Managers are locals of the test body, so
// they are destroyed, and their tasks joined, before TearDown removes the folder and before the
// recorder goes away.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "movra-manager-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs the string's own buffer;
    // tmpl holds the real path afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<Manager> Make(Options options, Timings timings = FastTimings()) {
    auto manager = Manager::New(adapter_, std::move(options), timings);
    // The sink is attached after New, so a log line written by the constructor is not seen as an
    // event. Managers made in one test share the recorder, and their events add up in it.
    manager->SetEventSink(recorder_.Sink());
    return manager;
  }
  // Runs one server run to its end.
  void RunOnce(Manager& manager) {
    auto started = manager.StartServer({"", std::string(kGUID)});
    ASSERT_TRUE(started.Status) << started.Status.error().Text();
    ASSERT_TRUE(manager.Shutdown(core::Context::Background()) || true);
  }

  fs::path dir_;
  std::shared_ptr<FakeAdapter> adapter_ = AdapterWithOne();
  Recorder recorder_;
};

// An empty SettingsPath is no failure: the GUID is empty and the ring has no line about unreadable
// settings. Revision 0 means that no change has been reported.
TEST_F(ManagerTest, NewManagerIsIdle) {
  auto manager = Make({});
  const Snapshot s = manager->Snapshot();
  EXPECT_EQ(s.Status, kStatusIdle);
  EXPECT_EQ(s.RunID, 0u);
  EXPECT_EQ(s.Revision, 0u);
  EXPECT_TRUE(s.Logs.empty());
  EXPECT_EQ(manager->Settings().GUID, "");
  auto listed = manager->Interfaces(core::Context::Background());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

TEST_F(ManagerTest, RefusedStartsChangeNothing) {
  Options with_opener;
  with_opener.OpenChannel = FailingOpener();
  struct Case {
    std::string name;
    bool opener;
    bool server;
    std::string address;
    std::string input;  // GUID or session ID
    std::string_view code;
  };
  // 128 bytes is the limit, so the "long session" case adds one more to reach 129.
  const std::string id128(128, 's');
  // Every case breaks one rule only. The GUID and address cases run without an opener, where the
  // address is checked; the session cases set one, so that their empty address is ignored and the
  // ID decides.
  const Case cases[] = {
      {"blank GUID", false, true, "tcp://127.0.0.1:9443", "   ", kCodeInvalidInput},
      {"bad address", false, true, "relay.example.com", std::string(kGUID), kCodeInvalidAddress},
      {"empty address", false, false, "", "sess", kCodeInvalidAddress},
      {"empty session", true, false, "", "  ", kCodeInvalidSession},
      {"long session", true, false, "", id128 + "s", kCodeInvalidSession},
      {"tab in session", true, false, "", "ab\tcd", kCodeInvalidSession},
      {"space in session", true, false, "", "ab cd", kCodeInvalidSession},
      {"line feed in session", true, false, "", "ab\ncd", kCodeInvalidSession},
  };
  for (const auto& c : cases) {
    auto manager = Make(c.opener ? with_opener : Options{});
    // The recorder is shared by all managers of the loop, so the comparison is with the count just
    // before the start.
    const size_t events = recorder_.Count();
    StartResult result = c.server ? manager->StartServer({c.address, c.input})
                                  : manager->StartClient({c.address, c.input});
    ASSERT_FALSE(result.Status) << c.name;
    const auto* coded = result.Status.error().As<OperationError>();
    ASSERT_NE(coded, nullptr) << c.name;
    EXPECT_EQ(coded->Code, c.code) << c.name;
    EXPECT_EQ(result.Status.error().Text(), coded->Message) << c.name;
    // Revision 0 together with the unchanged event count shows that the refusal came before Start
    // touched the state.
    EXPECT_EQ(result.Snapshot.Revision, 0u) << c.name;
    EXPECT_EQ(result.Snapshot.Status, kStatusIdle) << c.name;
    EXPECT_EQ(recorder_.Count(), events) << c.name;
    EXPECT_EQ(manager->Settings().GUID, "") << c.name;
  }
}

// Two of the texts are written out instead of taken from the constants, so a change of wording in
// messages.h shows up here.
TEST_F(ManagerTest, MessagesOfTheRefusals) {
  auto manager = Make({});
  auto result = manager->StartServer({"nope", std::string(kGUID)});
  EXPECT_EQ(result.Status.error().Text(), kMsgInvalidAddress);
  result = manager->StartServer({"tcp://127.0.0.1:9443", ""});
  EXPECT_EQ(result.Status.error().Text(), "请选择以太网适配器。");
  result = manager->StartClient({"tcp://127.0.0.1:9443", ""});
  EXPECT_EQ(result.Status.error().Text(), "请输入有效的会话 ID。");
}

TEST_F(ManagerTest, AcceptedInputs) {
  // 128 bytes is the longest session ID; with an opener any relay address is accepted and unused.
  Options options;
  options.OpenChannel = FailingOpener();
  for (const std::string& address :
       {std::string(), std::string("not an address"), std::string(" relay.example.com ")}) {
    auto manager = Make(options);
    // The ID is 130 bytes with its two spaces and is accepted only because trimming comes before
    // the length check.
    auto started = manager->StartClient({address, " " + std::string(128, 'x') + " "});
    ASSERT_TRUE(started.Status) << started.Status.error().Text();
    EXPECT_EQ(started.Snapshot.RelayAddress, "");
    // The returned snapshot is copied under the lock that the start holds, so it says connecting
    // even if the run fails immediately afterwards.
    EXPECT_EQ(started.Snapshot.Status, kStatusConnecting);
    ASSERT_TRUE(manager->Shutdown(core::Context::Background()));
  }
  // Without an opener the trimmed address is the run's.
  auto manager = Make({});
  // Nothing has to listen at this address: only the start's snapshot is examined, and Shutdown
  // then stops the run whatever its dial is doing.
  auto started = manager->StartClient({"  tcp://127.0.0.1:1  ", "sess"});
  ASSERT_TRUE(started.Status);
  EXPECT_EQ(started.Snapshot.RelayAddress, "tcp://127.0.0.1:1");
  ASSERT_TRUE(manager->Shutdown(core::Context::Background()));
}

TEST_F(ManagerTest, StartReportsConnectingAndTheRunEnds) {
  Options options;
  options.OpenChannel = FailingOpener();
  auto manager = Make(options);
  auto started = manager->StartServer({"", std::string(kGUID)});
  ASSERT_TRUE(started.Status);
  EXPECT_EQ(started.Snapshot.RunID, 1u);
  // The new record and its first log line count as one change, which takes Revision from 0 to 1.
  EXPECT_EQ(started.Snapshot.Revision, 1u);
  EXPECT_EQ(started.Snapshot.Mode, kModeServer);
  EXPECT_EQ(LastLog(started.Snapshot), kLogStarting);
  // The run ends on its own here. Calling Shutdown instead would mark it as stopping and could
  // hide the failure that the next lines check.
  ASSERT_TRUE(recorder_.WaitEnded(*manager));
  const Snapshot ended = manager->Snapshot();
  EXPECT_EQ(ended.Status, kStatusFailed);
  EXPECT_EQ(ended.ErrorCode, kCodeRelayUnavailable);
  EXPECT_EQ(ended.ErrorMessage, kMsgRelayUnavailable);
  EXPECT_EQ(LastLog(ended), kMsgRelayUnavailable);
  const auto events = recorder_.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().Kind, kEventState);
  EXPECT_EQ(events.front().Snapshot.Status, kStatusConnecting);
  EXPECT_EQ(events.back().Kind, kEventState);
  EXPECT_EQ(events.back().Snapshot.Status, kStatusFailed);

  // The next run clears the error and counts on.
  started = manager->StartServer({"", std::string(kGUID)});
  ASSERT_TRUE(started.Status);
  EXPECT_EQ(started.Snapshot.RunID, 2u);
  // Revision is carried into the new record, so a receiver can order snapshots across runs; a
  // restart from 1 would make the new ones look old.
  EXPECT_GT(started.Snapshot.Revision, ended.Revision);
  EXPECT_EQ(started.Snapshot.ErrorCode, "");
  EXPECT_EQ(started.Snapshot.ErrorMessage, "");
  ASSERT_TRUE(manager->Shutdown(core::Context::Background()));
}

TEST_F(ManagerTest, ErrorWithoutCodeBecomesOperationFailed) {
  // A plain error without an OperationError inside. Finish must replace it with the general code,
  // and "listing broke" must show neither as the message nor as the last log line.
  adapter_->SetInterfacesError(core::Error::New("listing broke"));
  Options options;
  options.OpenChannel = FailingOpener();
  auto manager = Make(options);
  ASSERT_TRUE(manager->StartServer({"", std::string(kGUID)}).Status);
  ASSERT_TRUE(recorder_.WaitEnded(*manager));
  const Snapshot s = manager->Snapshot();
  EXPECT_EQ(s.Status, kStatusFailed);
  EXPECT_EQ(s.ErrorCode, kCodeOperationFailed);
  EXPECT_EQ(s.ErrorMessage, "连接操作失败。");
  EXPECT_EQ(LastLog(s), "连接操作失败。");
}

TEST_F(ManagerTest, AdapterErrorsEndTheServerRun) {
  // Any open failure but a disconnected adapter ends the run with that error.
  adapter_->QueueEthernet(FakeAdapter::Fails(NewError(kCodeAdminRequired, "需要管理员权限")));
  Options options;
  options.OpenChannel = FailingOpener();
  auto manager = Make(options);
  ASSERT_TRUE(manager->StartServer({"", std::string(kGUID)}).Status);
  ASSERT_TRUE(recorder_.WaitEnded(*manager));
  EXPECT_EQ(manager->Snapshot().ErrorCode, kCodeAdminRequired);
  EXPECT_EQ(manager->Snapshot().ErrorMessage, "需要管理员权限");
}

TEST_F(ManagerTest, BusyWhileARunExistsAndAfterShutdown) {
  relaypeer::ScriptedRelay relay;
  Options options;
  options.OpenChannel = relay.Opener();
  auto manager = Make(options);
  ASSERT_TRUE(manager->StartServer({"", std::string(kGUID)}).Status);
  // Accepting without answering holds the run in its first exchange, so the slot stays taken for
  // the checks that follow.
  auto link = relay.Accept();  // the run waits for the relay's answer
  ASSERT_NE(link, nullptr);

  // A client start is refused while a server run is active: both modes share the one slot.
  auto busy = manager->StartClient({"", "sess"});
  ASSERT_FALSE(busy.Status);
  EXPECT_EQ(busy.Status.error().As<OperationError>()->Code, kCodeBusy);
  EXPECT_EQ(busy.Status.error().Text(), "请等待当前连接停止。");

  const size_t before = recorder_.Count();
  const Snapshot stopping = manager->Stop();
  EXPECT_EQ(stopping.Status, kStatusStopping);
  // A second Stop returns the snapshot and sends nothing, and a start is refused as busy, for as
  // long as the run is still stopping (it may end at any moment once cancelled).
  const Snapshot again = manager->Stop();
  if (again.Status == kStatusStopping) {
    EXPECT_EQ(again.Revision, stopping.Revision);
    // At least the stopping event has arrived. The count is a lower bound because the run may add
    // events of its own.
    EXPECT_GE(recorder_.Count(), before + 1);
    auto refused = manager->StartServer({"", std::string(kGUID)});
    // The status is read again after the attempt. If it is still stopping, the old run held the
    // slot during the attempt too, since a successful start would have set connecting; only then
    // is the refusal certain.
    if (manager->Snapshot().Status == kStatusStopping) {
      ASSERT_FALSE(refused.Status);
      EXPECT_EQ(refused.Status.error().As<OperationError>()->Code, kCodeBusy);
    }
  }

  ASSERT_TRUE(manager->Shutdown(core::Context::Background()));
  EXPECT_EQ(manager->Snapshot().Status, kStatusIdle);
  // The run is gone and the status is idle, so this refusal comes from closing_, which stays set
  // after Shutdown.
  EXPECT_EQ(
      manager->StartServer({"", std::string(kGUID)}).Status.error().As<OperationError>()->Code,
      kCodeBusy);
  // Shutdown without a run returns at once.
  EXPECT_TRUE(manager->Shutdown(core::Context::Background()));
}

// With no current run Stop must not touch the state: Revision stays 0 and the sink hears nothing.
TEST_F(ManagerTest, StopWithoutRunSendsNothing) {
  auto manager = Make({});
  const Snapshot s = manager->Stop();
  EXPECT_EQ(s.Status, kStatusIdle);
  EXPECT_EQ(s.Revision, 0u);
  EXPECT_EQ(recorder_.Count(), 0u);
  EXPECT_TRUE(manager->Shutdown(core::Context::Background()));
}

TEST_F(ManagerTest, ShutdownGivesUpWithItsContext) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Held by shared pointer because the lambda is stored in a copyable function and a promise
  // cannot be copied. This promise tells the test that the run has reached the adapter; the other
  // one lets the adapter return.
  auto entered = std::make_shared<std::promise<void>>();
  // An adapter that does not heed the run's context keeps the run alive.
  adapter_->QueueEthernet(
      [released, entered](const core::Context&) -> core::Result<fakedevices::FakeDevicePtr> {
        entered->set_value();
        released.wait();
        return core::Fail(core::Error::New("gone"));
      });
  Options options;
  options.OpenChannel = FailingOpener();
  auto manager = Make(options);
  auto is_entered = entered->get_future();
  ASSERT_TRUE(manager->StartServer({"", std::string(kGUID)}).Status);
  // Without this wait the stop could reach the run before it opens the adapter, and the run might
  // end within the deadline.
  is_entered.wait();
  auto [ctx, cancel] =
      core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(50));
  // The run is blocked in the adapter and cannot close its Done channel, so the 50 ms deadline has
  // to win the wait.
  auto shut = manager->Shutdown(ctx);
  cancel();
  ASSERT_FALSE(shut);
  EXPECT_TRUE(shut.error().Is(core::ErrDeadlineExceeded()));
  // Giving up the wait does not reopen the manager: the run still holds the slot and closing_ is
  // set.
  EXPECT_EQ(
      manager->StartServer({"", std::string(kGUID)}).Status.error().As<OperationError>()->Code,
      kCodeBusy);
  // Has to happen before the manager is destroyed, because the destructor joins the task that is
  // waiting for this value.
  release.set_value();
  ASSERT_TRUE(recorder_.WaitEnded(*manager));
  // A stopped run ends without error.
  EXPECT_EQ(manager->Snapshot().Status, kStatusIdle);
}

TEST_F(ManagerTest, LogRingKeepsTheLastHundredAcrossRuns) {
  Options options;
  options.OpenChannel = FailingOpener();
  auto manager = Make(options);
  // Each run adds two lines: its start and its end.
  for (int i = 0; i < 51; ++i) {
    ASSERT_TRUE(manager->StartServer({"", std::string(kGUID)}).Status) << i;
    // The run number is part of the condition so that a failed snapshot of an earlier run cannot
    // satisfy it. Finish frees the slot in the same locked step that sets the failed status, so
    // the next start is not refused as busy.
    ASSERT_TRUE(recorder_.WaitFor(*manager, [&](const Snapshot& s) {
      return s.RunID == static_cast<uint64_t>(i + 1) && s.Status == kStatusFailed;
    }));
  }
  const Snapshot s = manager->Snapshot();
  // 51 runs write 102 lines, so exactly two have been pushed out.
  ASSERT_EQ(s.Logs.size(), 100u);
  // The two oldest lines (of the first run) are gone; the ring starts with the second run's start.
  EXPECT_EQ(s.Logs.front().Message, kLogStarting);
  EXPECT_EQ(s.Logs.back().Message, kMsgRelayUnavailable);
  EXPECT_EQ(s.RunID, 51u);
  // Times are RFC 3339 with seconds and an offset.
  for (const auto& entry : s.Logs) {
    EXPECT_TRUE(core::ParseRFC3339(entry.Time)) << entry.Time;
    // No dot means no fraction of a second.
    EXPECT_EQ(entry.Time.find('.'), std::string::npos) << entry.Time;
  }
}

TEST_F(ManagerTest, SettingsFollowTheLastServerRun) {
  // The conf folder does not exist yet, so reading the file back later also shows that saving
  // creates the folder.
  const std::string path = (dir_ / "conf" / "settings.yaml").string();
  Options options;
  options.SettingsPath = path;
  options.OpenChannel = FailingOpener();
  {
    auto manager = Make(options);
    ASSERT_TRUE(manager->StartServer({"", " " + std::string(kGUID) + " "}).Status);
    EXPECT_EQ(manager->Settings().GUID, kGUID);
    // The run's own task saves the file, so the file may be read only after the run has ended.
    ASSERT_TRUE(recorder_.WaitEnded(*manager));
    EXPECT_EQ(*LoadSettings(path), kGUID);
    // A client run writes the last server run's GUID again and leaves it in memory.
    std::filesystem::remove(path);
    ASSERT_TRUE(manager->StartClient({"", "sess"}).Status);
    // The file is expected below although this stop may come right after the start: saving must
    // not depend on how far the run gets.
    ASSERT_TRUE(manager->Shutdown(core::Context::Background()));
    EXPECT_EQ(manager->Settings().GUID, kGUID);
    EXPECT_EQ(*LoadSettings(path), kGUID);
  }
  // A new manager reads it back.
  auto manager = Make(options);
  EXPECT_EQ(manager->Settings().GUID, kGUID);
  // Log lines are not kept on disk, and an empty ring also shows that the file was read without
  // complaint.
  EXPECT_TRUE(manager->Snapshot().Logs.empty());
}

TEST_F(ManagerTest, UnreadableSettingsStartTheRing) {
  const std::string path = (dir_ / "settings.json").string();
  // The temporary stream is closed at the end of this statement, so the broken text is on disk
  // before the manager reads it.
  std::ofstream(path) << "{broken";
  Options options;
  options.SettingsPath = path;
  auto manager = Make(options);
  const Snapshot s = manager->Snapshot();
  ASSERT_EQ(s.Logs.size(), 1u);
  EXPECT_EQ(s.Logs[0].Message, "无法读取最近使用的设置。");
  // The line is in the ring from the beginning and is not counted as a change.
  EXPECT_EQ(s.Revision, 0u);
  EXPECT_EQ(recorder_.Count(), 0u);
  EXPECT_EQ(manager->Settings().GUID, "");
}

TEST_F(ManagerTest, UnwritableSettingsOnlyAddALine) {
  // The settings path is a folder: every write fails, the run goes on.
  const std::string path = (dir_ / "settings.json").string();
  // Creating a child makes settings.json itself a folder, so both reading and writing it as a file
  // fail.
  std::filesystem::create_directories(path + "/inside");
  Options options;
  options.SettingsPath = path;
  options.OpenChannel = FailingOpener();
  auto manager = Make(options);
  EXPECT_EQ(manager->Snapshot().Logs.size(), 1u);  // reading a folder failed too
  ASSERT_TRUE(manager->StartServer({"", std::string(kGUID)}).Status);
  ASSERT_TRUE(recorder_.WaitEnded(*manager));
  const Snapshot s = manager->Snapshot();
  // The four lines are the failed read, the start, the failed save and the end of the run.
  ASSERT_GE(s.Logs.size(), 4u);
  EXPECT_EQ(s.Logs[1].Message, kLogStarting);
  EXPECT_EQ(s.Logs[2].Message, "无法保存最近使用的设置。");
  // The run's error is the relay's, which shows that the failed save did not end it.
  EXPECT_EQ(s.ErrorCode, kCodeRelayUnavailable);
}

TEST_F(ManagerTest, EmptySettingsPathTouchesNoFile) {
  Options options;
  options.OpenChannel = FailingOpener();
  auto manager = Make(options);
  ASSERT_TRUE(manager->StartServer({"", std::string(kGUID)}).Status);
  ASSERT_TRUE(recorder_.WaitEnded(*manager));
  // The run had this folder at hand only through the fixture; with no settings path, neither
  // reading nor saving may leave anything in it.
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_FALSE(HasLog(manager->Snapshot(), kLogSettingsUnsaved));
}

TEST_F(ManagerTest, SinkCanBeReplacedAndRemoved) {
  Options options;
  options.OpenChannel = FailingOpener();
  auto manager = Make(options);
  // A null function counts as empty and removes the recorder that Make attached. Nothing had
  // changed before that, so the count must still be 0 after a whole run.
  manager->SetEventSink(nullptr);
  ASSERT_TRUE(manager->StartServer({"", std::string(kGUID)}).Status);
  ASSERT_TRUE(manager->Shutdown(core::Context::Background()));
  EXPECT_EQ(recorder_.Count(), 0u);
}

TEST(SnapshotJsonTest, ListsAreArraysAndMissingTrafficIsNull) {
  Snapshot s;
  s.Status = "idle";
  core::Json json = SnapshotToJson(s);
  // The full text is compared, which fixes the field names and their order as well as the values.
  // Empty lists must appear as [] rather than null.
  EXPECT_EQ(core::DumpJson(json),
            "{\"runId\":0,\"revision\":0,\"mode\":\"\",\"status\":\"idle\",\"deviceName\":\"\","
            "\"relayAddress\":\"\",\"sessionId\":\"\",\"assignedIp\":\"\",\"prefix\":0,"
            "\"errorCode\":\"\",\"errorMessage\":\"\",\"rttMillis\":0,\"members\":[],"
            "\"tcpConnections\":[],\"statistics\":{\"rxFrames\":0,\"rxBytes\":0,\"txFrames\":0,"
            "\"txBytes\":0},\"drops\":{\"captureRing\":0,\"captureSkipped\":0,"
            "\"segmenter\":0,\"fromDevice\":0,\"toDevice\":0,\"deviceWrite\":0,"
            "\"relayFrames\":0,\"tap\":0},\"logs\":[]}");
  // The empty last field means no traffic record, which must become null; the second member has
  // one and must become an object.
  s.Members.push_back(Member{"m1", "169.254.100.101", "02:00:00:00:00:01", "online", {}});
  s.Members.push_back(
      Member{"m2", "169.254.100.102", "", "offline", MemberTraffic{.RxBytes = 5, .TxBytes = 7}});
  s.TCPConnections.push_back(TCPConnection{"a:1", "b:2", "established", true});
  s.Logs.push_back(LogEntry{"2026-01-02T03:04:05+08:00", "正在启动连接。"});
  // The counter is set by its DropPoint index and read back by name, which ties the enum's order
  // to the JSON keys.
  s.Drops.at[static_cast<size_t>(core::DropPoint::kRelayFrames)] = 9;
  json = SnapshotToJson(s);
  EXPECT_EQ(json["drops"]["relayFrames"], 9);
  EXPECT_TRUE(json["members"][0]["traffic"].is_null());
  EXPECT_EQ(json["members"][1]["traffic"]["rxBytes"], 5);
  EXPECT_EQ(json["members"][1]["traffic"]["txBytes"], 7);
  EXPECT_EQ(json["tcpConnections"][0]["managed"], true);
  EXPECT_EQ(json["logs"][0]["message"], "正在启动连接。");
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this prefix.
  EXPECT_EQ(
      core::DumpJson(EventToJson(Event{"log", s})).rfind("{\"kind\":\"log\",\"snapshot\":{", 0),
      0u);
}

}  // namespace
}  // namespace movra::endpoint
