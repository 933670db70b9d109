#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

// A file path in the temporary folder that no other test, and no other run of
// this one, uses: ctest runs each test as its own process in parallel, and
// several build trees may run the same suite at once.
inline std::string UniqueTempPath(const std::string& suffix)
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return ::testing::TempDir() + "daxo_" + test->test_suite_name() + "_" + test->name() + "_" +
           std::to_string(now) + suffix;
}
