// The tests' main: gtest's, except that a run whose every test skipped exits
// 77, which ctest reports as skipped. Each ctest entry runs a whole suite, so
// "skipped" can no longer be read off a single test's output. What gtest
// leaves of the command line is kept for the tests (programArguments).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport.h"

namespace {
std::vector<std::string> leftArguments;
}

const std::vector<std::string>& plx::testsupport::programArguments() {
    return leftArguments;
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    leftArguments.assign(argv + 1, argv + argc);
    const int status = RUN_ALL_TESTS();
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    if (status == 0 && run.successful_test_count() == 0 && run.skipped_test_count() > 0) return 77;
    return status;
}
