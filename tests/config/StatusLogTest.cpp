// The collecting log beside the interface, which tests and shells read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/StatusLog.h"

namespace {

// A run that retries shows the same line once per attempt: each is kept.
TEST(CollectingLog, KeepsEveryLineInOrderRepeatsIncluded) {
    const std::vector<std::string> shown{"Device Version: FW 1.0", "Write data fail(101)", "Write data fail(101)",
                                         "Device Download Data Error(105)", "Device Version: FW 1.0"};
    CollectingLog collected;
    StatusLog& log = collected;
    for (const std::string& line : shown) log.showLog(line);
    EXPECT_EQ(collected.lines, shown);
}

}  // namespace
