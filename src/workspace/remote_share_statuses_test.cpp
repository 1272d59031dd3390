// The remote share statuses with a fake control server: which IDs are asked, in what batches,
// and what the page gets back.
#include <gtest/gtest.h>

#include "workspace/remote_share_statuses.h"

namespace movra::workspace {
namespace {

namespace pb = ::movra::control::v1;

// Drives CollectRemoteShareStatuses with an in-memory server that records each batch it is asked,
// so the tests can check both the answer and the calls behind it. Generated IDs count up from
// 100000000, which keeps them at nine digits with no leading zero. The fake derives its answers
// from the last digit, and the tests repeat that rule to compute what they expect.
std::vector<std::string> ValidIDs(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::to_string(100000000 + i));
  return out;
}

// Answers every asked ID as enabled and online when its number is even; fails the batch of
// the given (1-based) call.
struct FakeServer {
  // 0 means no failure: the call is recorded before the comparison, so the count is at least 1 by
  // then.
  int fail_call = 0;
  bool omit_online = false;
  std::vector<std::vector<std::string>> calls;

  core::Result<pb::RemoteShareStatuses> operator()(const std::vector<std::string>& ids) {
    // Recorded before the failure check, so a failing batch still appears in calls.
    calls.push_back(ids);
    if (static_cast<int>(calls.size()) == fail_call) return core::Fail("ConnectionTimeout");
    pb::RemoteShareStatuses r;
    for (const auto& id : ids) {
      const bool even = (id.back() - '0') % 2 == 0;
      (*r.mutable_enabled())[id] = even;
      if (!omit_online) (*r.mutable_online())[id] = even;
    }
    return r;
  }
};

TEST(RemoteShareStatuses, QueryableIDs) {
  struct Case {
    std::string id;
    bool want;
  };
  // Covers both ends of the first digit, a leading zero, one digit too few and too many, a letter,
  // the empty ID, a full-width digit and a leading blank.
  const Case cases[] = {
      {"123456789", true}, {"900000000", true},   {"012345678", false},
      {"12345678", false}, {"1234567890", false}, {"12345678a", false},
      {"", false},         {"１23456789", false}, {" 23456789", false},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryableShareID(c.id), c.want) << c.id;
}

TEST(RemoteShareStatuses, InvalidAndRepeatedIDsAreAnsweredWithoutAsking) {
  FakeServer server;
  // std::ref matters: std::function would otherwise copy the fake, and the calls would be recorded
  // in the copy.
  auto got =
      CollectRemoteShareStatuses({"123456789", "123456789", "012345678", "abc"}, std::ref(server));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(server.calls.size(), 1u);
  EXPECT_EQ(server.calls[0], (std::vector<std::string>{"123456789"}));
  // 123456789 is odd, so the server's own answer is false too. What tells it apart from the two
  // invalid IDs is its entry in online.
  EXPECT_EQ(got->enabled, (std::map<std::string, bool>{
                              {"123456789", false}, {"012345678", false}, {"abc", false}}));
  EXPECT_EQ(got->online, (std::map<std::string, bool>{{"123456789", false}}));

  FakeServer idle;
  auto none = CollectRemoteShareStatuses({"abc", "012345678", "abc"}, std::ref(idle));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(idle.calls.empty());
  EXPECT_EQ(none->enabled, (std::map<std::string, bool>{{"012345678", false}, {"abc", false}}));
  EXPECT_TRUE(none->online.empty());
  // An empty online map is left out of the JSON altogether.
  EXPECT_EQ(ToJson(*none).dump(), R"({"enabled":{"012345678":false,"abc":false}})");
}

TEST(RemoteShareStatuses, BatchesAndFailures) {
  struct Case {
    std::string name;
    int ids;
    int fail_call;
    std::vector<size_t> batches;
    bool ok;
  };
  // The batches column includes the failing call and nothing after it: when call 2 of 450 IDs
  // fails, the last 50 are not asked.
  const Case cases[] = {
      {"450 IDs", 450, 0, {200, 200, 50}, true},
      {"exactly one batch", 200, 0, {200}, true},
      {"one more than a batch", 201, 0, {200, 1}, true},
      {"the second batch fails", 450, 2, {200, 200}, false},
      {"the first batch fails", 450, 1, {200}, false},
      {"the last batch fails", 450, 3, {200, 200, 50}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server{.fail_call = c.fail_call};
    std::vector<std::string> ids = ValidIDs(c.ids);
    ids.push_back(ids.front());  // a repeat is not asked again
    auto got = CollectRemoteShareStatuses(ids, std::ref(server));
    std::vector<size_t> sizes;
    for (const auto& b : server.calls) sizes.push_back(b.size());
    EXPECT_EQ(sizes, c.batches);
    // The batches ask the IDs in first-seen order, each once.
    std::vector<std::string> asked;
    for (const auto& b : server.calls) asked.insert(asked.end(), b.begin(), b.end());
    // Only as many IDs as were asked are compared. That leaves out the repeat at the end and,
    // after a failure, the batches not reached.
    EXPECT_TRUE(std::equal(asked.begin(), asked.end(), ids.begin()));
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().Text(), "ConnectionTimeout");
      continue;
    }
    // One less than the number of IDs passed in, because the repeat shares its entry with the
    // first.
    ASSERT_EQ(got->enabled.size(), static_cast<size_t>(c.ids));
    for (const auto& id : ValidIDs(c.ids)) {
      const bool even = (id.back() - '0') % 2 == 0;
      EXPECT_EQ(got->enabled.at(id), even) << id;
      EXPECT_EQ(got->online.at(id), even) << id;
    }
  }
}

TEST(RemoteShareStatuses, OnlineOnlyWhereTheServerSaidAndMissingAnswersAreDisabled) {
  // Without online answers, 123456788 is still enabled, as the two maps are filled independently.
  FakeServer server{.omit_online = true};
  auto got = CollectRemoteShareStatuses({"123456788", "123456789"}, std::ref(server));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->enabled, (std::map<std::string, bool>{{"123456788", true}, {"123456789", false}}));
  EXPECT_TRUE(got->online.empty());
  EXPECT_EQ(ToJson(*got).dump(), R"({"enabled":{"123456788":true,"123456789":false}})");

  // An answer that leaves an asked ID out, or names one not asked.
  auto partial = CollectRemoteShareStatuses(
      {"123456788", "200000000"},
      [](const std::vector<std::string>&) -> core::Result<pb::RemoteShareStatuses> {
        // 123456788 is in neither map and ends up disabled with no online entry. 200000000 has
        // only an online value, which is kept. 999999999 was not asked and must not show up.
        pb::RemoteShareStatuses r;
        (*r.mutable_enabled())["999999999"] = true;
        (*r.mutable_online())["999999999"] = true;
        (*r.mutable_online())["200000000"] = false;
        return r;
      });
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->enabled,
            (std::map<std::string, bool>{{"123456788", false}, {"200000000", false}}));
  EXPECT_EQ(partial->online, (std::map<std::string, bool>{{"200000000", false}}));
}

}  // namespace
}  // namespace movra::workspace
