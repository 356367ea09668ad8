// The tests' main: gtest's, except that a run whose every test skipped exits
// 77, which ctest reports as skipped. Each ctest entry runs a whole suite, so
// "skipped" can no longer be read off a single test's output.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    if (status == 0 && run.successful_test_count() == 0 && run.skipped_test_count() > 0) return 77;
    return status;
}
