// A case for the shared test main to select or, under a filter that matches nothing, to miss.
#include <gtest/gtest.h>

TEST(TestMainTest, RunsWhenSelected) { SUCCEED(); }
