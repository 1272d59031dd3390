// The main of every test binary. It runs the tests as GoogleTest's own main does, and exits 77
// when a case was skipped and none failed, so that CTest (SKIP_RETURN_CODE 77) reports the binary
// as skipped instead of passed: a case that never ran must be seen.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  if (rc == 0 && testing::UnitTest::GetInstance()->skipped_test_count() > 0) return 77;
  return rc;
}
