// The main of every test binary. It runs the tests as GoogleTest's own main does, and exits 77
// when a case was skipped and none failed, so that CTest (SKIP_RETURN_CODE 77) reports the binary
// as skipped instead of passed: a case that never ran must be seen. A run whose filter selects no
// case fails: a renamed case would otherwise leave a registered filter passing on nothing.
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  const int rc = RUN_ALL_TESTS();
  auto* unit = testing::UnitTest::GetInstance();
  if (rc == 0 && unit->test_to_run_count() == 0) {
    std::fprintf(stderr, "no test case was selected (filter \"%s\"): this run tested nothing\n",
                 testing::GTEST_FLAG(filter).c_str());
    return 1;
  }
  if (rc == 0 && unit->skipped_test_count() > 0) return 77;
  return rc;
}
