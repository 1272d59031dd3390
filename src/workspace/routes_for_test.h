// Tests only: IPv4 addresses from text, a case of the address check, and the check of an
// address-check result against the conflict record it should carry (none: no error).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "workspace/path.h"
#include "workspace/routes.h"

namespace movra::workspace::testing {

inline IPv4 A(const std::string& text) {
  auto p = endpoint::ParseIPv4Prefix(text + "/32");
  EXPECT_TRUE(p.has_value()) << text;
  return p ? p->Addr : IPv4{};
}

// One address check: the assigned address, the sharing PC's addresses, the record expected.
struct ConflictCase {
  std::string name;
  std::string assigned;
  std::vector<IPv4> peers;
  std::optional<RouteConflictInfo> want;
};

inline void ExpectConflict(const core::Status& st, const std::optional<RouteConflictInfo>& want) {
  if (!want) {
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    return;
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "RouteConflict");
  const auto* info = st.error().As<RouteConflictInfo>();
  ASSERT_NE(info, nullptr) << st.error().Text();
  EXPECT_EQ(*info, *want);
}

}  // namespace movra::workspace::testing
