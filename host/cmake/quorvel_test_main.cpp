// The main function of every GoogleTest program of the host (quorvel_test in Quorvel.cmake).
//
// GoogleTest ends with status 0 when cases were skipped, so CTest would count a run that checked
// nothing (a GUI test without a display) as passed. A program that skipped any case and failed
// none ends instead with QUORVEL_TEST_SKIPPED, which CTest reports as skipped; the program's own
// output names the cases and why.

#include <cstdio>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    if (status == 0 && run.skipped_test_count() > 0) {
        std::printf("%d of %d cases skipped: the program reports itself as skipped\n",
                    run.skipped_test_count(), run.test_to_run_count());
        return QUORVEL_TEST_SKIPPED;
    }
    return status;
}
