// A test program whose cases stand for each way a run can end, for quorvel_test_main_test.cmake.

#include <gtest/gtest.h>

namespace {

TEST(TestMainProbe, Passes) {
    SUCCEED();
}

TEST(TestMainProbe, Skips) {
    GTEST_SKIP() << "needs what this machine lacks";
}

// Run only when asked for by name, with --gtest_also_run_disabled_tests.
TEST(TestMainProbe, DISABLED_Fails) {
    FAIL() << "fails on purpose";
}

} // namespace
