/*
 * Joins the running test's suite and name with the steady clock's tick count into a path, and
 * creates no file there.
 */
#include "tests/support/TempPath.h"

#include <gtest/gtest.h>

#include <chrono>

std::string UniqueTempPath(const std::string& suffix)
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return ::testing::TempDir() + "daxo_" + test->test_suite_name() + "_" + test->name() + "_" +
           std::to_string(now) + suffix;
}
