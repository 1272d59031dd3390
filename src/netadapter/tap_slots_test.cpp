// The slot names, the session slot search (with fake open and create operations), the session
// route rule and the set-up lock.
#include "netadapter/tap_slots.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "netadapter/tap_address.h"

namespace movra::netadapter {
namespace {

using namespace std::chrono_literals;

// Stands in for an opened TAP in the search tests. Reading fails with EOF at once instead of
// waiting, and Name() gives the link name of the slot it was made for.
class FakeDevice final : public endpoint::Device {
 public:
  explicit FakeDevice(uint32_t slot) : slot_(slot) {}
  core::Status Close() override { return core::Ok(); }
  core::Status Configure(const core::Context&, const endpoint::IPv4Prefix&) override {
    return core::Ok();
  }
  std::array<uint8_t, 6> MAC() const override { return {2, 0, 0, 0, 0, 1}; }
  std::string Name() const override { return SlotName(slot_); }
  core::Result<std::vector<uint8_t>> ReadFrame() override { return core::Fail(core::ErrEOF()); }
  core::Status WriteFrame(std::span<const uint8_t>) override { return core::Ok(); }

 private:
  uint32_t slot_;
};

// From slot 2 on the number in the name is one below the slot, so slot 16 ends in 15. Slot 17 lies
// past kSessionSlots and has an empty name. The lower-case "movra" finds nothing because names are
// matched exactly.
TEST(TapSlots, Names) {
  EXPECT_EQ(SlotName(0), "Movra-TAP");
  EXPECT_EQ(SlotName(1), "Movra");
  EXPECT_EQ(SlotName(2), "Movra-01");
  EXPECT_EQ(SlotName(16), "Movra-15");
  EXPECT_EQ(SlotName(17), "");
  EXPECT_EQ(SlotOfName("Movra-15"), 16u);
  EXPECT_EQ(SlotOfName("movra"), std::nullopt);
}

// Four links go in and three registrations come out: eth0 bears no slot name and is dropped. A
// slot name without the mark is kept with marked false, so that the search can see the slot is
// taken.
TEST(TapSlots, RegistrationsNeedTheMark) {
  // The alias is in lower case and must still count as the mark, unlike the link name, where case
  // matters.
  LinkRow managed{.Index = 5, .Name = "Movra-03", .Alias = "movra tap", .LinkKind = "tun"};
  LinkRow unmarked{.Index = 6, .Name = "Movra", .LinkKind = "tun"};
  // The right alias is not enough: a veth is not a tun/tap link, so this one stays unmarked.
  LinkRow veth{.Index = 7, .Name = "Movra-01", .Alias = "Movra TAP", .LinkKind = "veth"};
  LinkRow other{.Index = 8, .Name = "eth0", .LinkKind = "tun"};
  auto regs = TAPRegistrations({managed, unmarked, veth, other});
  ASSERT_EQ(regs.size(), 3u);
  EXPECT_TRUE(regs[0].marked);
  EXPECT_EQ(regs[0].slot, 4u);
  EXPECT_FALSE(regs[1].marked);
  EXPECT_FALSE(regs[2].marked);
}

// Existing slots: "busy", "down" (a failure that is not busy) or "free" (opens). Foreign: a
// link of another kind bears the slot's name.
struct SearchCase {
  std::string name;
  // Slot number to state. A slot in neither this map nor foreign is empty and may be created.
  std::map<uint32_t, std::string> existing;
  std::set<uint32_t> foreign;
  uint32_t want_opened = 0;   // slot opened as existing
  uint32_t want_created = 0;  // slot created
  std::string want_error;     // text of the error otherwise
};

TEST(TapSlots, SessionSearch) {
  std::map<uint32_t, std::string> all_busy;
  for (uint32_t s = 1; s <= kSessionSlots; ++s) all_busy[s] = "busy";
  auto all_but_two_busy = all_busy;
  // With slot 2 down and the other fifteen busy there is nothing to create, so the remembered
  // failure must come out rather than the message for an exhausted pool.
  all_but_two_busy[2] = "down";
  const std::vector<SearchCase> cases = {
      {"none: slot 1 is created", {}, {}, 0, 1, ""},
      {"free existing slot 4 before creating 3",
       {{1, "busy"}, {2, "busy"}, {4, "free"}},
       {},
       4,
       0,
       ""},
      {"all busy up to 4: lowest empty 3", {{1, "busy"}, {2, "busy"}, {4, "busy"}}, {}, 0, 3, ""},
      {"a down slot does not stop the search", {{1, "busy"}, {2, "down"}}, {}, 0, 3, ""},
      {"a foreign name skips the slot", {}, {1}, 0, 2, ""},
      {"all sixteen busy", all_busy, {}, 0, 0, std::string(kMsgTAPPoolExhausted)},
      {"no empty slot: the down error", all_but_two_busy, {}, 0, 0, "down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TAPRegistration> regs;
    // The registrations are built by hand. The alias carries the state to the fake open below, and
    // marked is set directly, so the alias text plays no part in the mark here.
    for (const auto& [slot, state] : c.existing)
      regs.push_back({LinkRow{.Name = SlotName(slot), .Alias = state}, slot, true});
    for (uint32_t slot : c.foreign) regs.push_back({LinkRow{.Name = SlotName(slot)}, slot, false});
    // Zero stands for "not called with success", since the session search starts at slot 1. With 1
    // and 2 busy and 4 free, the search passes the empty slot 3, opens 4, and created must stay 0.
    uint32_t opened = 0, created = 0;
    auto result = OpenSessionSlot(
        core::Context::Background(), regs,
        [&](const TAPRegistration& reg) -> DeviceResult {
          // This has to be the shared error: the search tells busy from other failures by
          // identity, and any other error would be remembered as the result.
          if (reg.link.Alias == "busy") return core::Fail(ErrTAPBusy());
          if (reg.link.Alias == "down") return core::Fail(core::Error::New("down"));
          opened = reg.slot;
          return std::unique_ptr<endpoint::Device>(new FakeDevice(reg.slot));
        },
        [&](uint32_t slot) -> DeviceResult {
          created = slot;
          return std::unique_ptr<endpoint::Device>(new FakeDevice(slot));
        });
    EXPECT_EQ(opened, c.want_opened);
    EXPECT_EQ(created, c.want_created);
    if (c.want_error.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Text(), c.want_error);
    }
  }
}

TEST(TapSlots, LaterMarkOfSameSlotWinsAndCancelStops) {
  // Both marked links claim slot 5, and the second must replace the first.
  std::vector<TAPRegistration> regs = {{LinkRow{.Name = "a"}, 5, true},
                                       {LinkRow{.Name = "b"}, 5, true}};
  std::string opened;
  auto open = [&](const TAPRegistration& reg) -> DeviceResult {
    opened = reg.link.Name;
    return std::unique_ptr<endpoint::Device>(new FakeDevice(reg.slot));
  };
  // Creating fails here, so the first search can succeed only by opening an existing link. The
  // empty slots 6 to 16 cannot hide a wrong choice.
  auto busy_create = [](uint32_t) -> DeviceResult { return core::Fail(ErrTAPBusy()); };
  std::vector<TAPRegistration> first_four;
  for (uint32_t s = 1; s <= 4; ++s) first_four.push_back({LinkRow{.Name = "x"}, s, true});
  first_four.push_back(regs[0]);
  first_four.push_back(regs[1]);
  auto busy_then = [&](const TAPRegistration& reg) -> DeviceResult {
    if (reg.slot < 5) return core::Fail(ErrTAPBusy());
    return open(reg);
  };
  ASSERT_TRUE(OpenSessionSlot(core::Context::Background(), first_four, busy_then, busy_create));
  EXPECT_EQ(opened, "b");

  // The context is done before the search starts. Slot 5 would open if the search reached it, so
  // the error shows that the context is checked before that.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto result = OpenSessionSlot(ctx, regs, open, busy_create);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(core::ErrCanceled()));
}

TEST(TapSlots, SessionRouteRule) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.1.2.3/8", true},          {"198.51.100.0/24", true}, {"192.0.2.7/32", true},
      {"0.0.0.0/0", false},          {"0.0.0.0/1", false},      {"128.0.0.0/1", false},
      {"10.0.0.0/7", false},         {"0.1.2.0/24", false},     {"127.0.0.1/32", false},
      {"224.0.0.0/4", false},        {"239.1.1.1/32", false},   {"240.0.0.0/8", false},
      {"255.255.255.255/32", false},
  };
  for (const auto& [text, allowed] : cases) {
    auto prefix = endpoint::ParseIPv4Prefix(text);
    ASSERT_TRUE(prefix) << text;
    EXPECT_EQ(AllowedSessionRoute(*prefix), allowed) << text;
  }
  // A /9 keeps the top bit of the second octet, so 129 becomes 128 and the last two octets become
  // 0.
  auto prefix = endpoint::ParseIPv4Prefix("10.129.2.3/9");
  EXPECT_EQ(NetworkOf(*prefix), (std::array<uint8_t, 4>{10, 128, 0, 0}));
}

TEST(TapSlots, SetupLockIsExclusiveAndCancellable) {
  auto root =
      std::filesystem::temp_directory_path() / ("movra-taplock-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  platform::NamedMutexOptions options{root};
  {
    // The lock is held until this block ends. The attempt after the block succeeds only because
    // leaving it releases the lock.
    auto held = LockTAPSetup(core::Context::Background(), options);
    ASSERT_TRUE(held) << held.error().Text();
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 100ms);
    auto start = std::chrono::steady_clock::now();
    auto second = LockTAPSetup(ctx, options);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(core::ErrDeadlineExceeded()));
    // The wait should end near its 100 ms deadline. The wide bound leaves room for a slow machine
    // and still catches a wait that ignores the context.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  EXPECT_TRUE(LockTAPSetup(core::Context::Background(), options));
  // The folder does not exist, so the lock file cannot be opened. That must fail at once with the
  // set-up error, as this context would never end a wait.
  auto missing = LockTAPSetup(core::Context::Background(), {root / "absent"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("创建 TAP 管理互斥锁失败"), std::string::npos);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace movra::netadapter
