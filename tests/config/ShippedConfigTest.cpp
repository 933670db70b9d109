// The document compiled into the programs is the shipped file, byte for byte
// (its CR LF line ends too), followed by one 0 byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/ConfigReader.h"
#include "core/config/ShippedConfig.h"

namespace {

TEST(ShippedConfig, IsTheShippedFileByteForByte) {
    std::vector<char> file;
    ASSERT_TRUE(ReadConfigFile(DAXO_UPDATER_INFO, file));
    const std::string embedded(reinterpret_cast<const char*>(kShippedUpdaterInfo), kShippedUpdaterInfoSize);
    EXPECT_EQ(embedded, std::string(file.begin(), file.end()));
    EXPECT_EQ(kShippedUpdaterInfo[kShippedUpdaterInfoSize], 0);
}

}  // namespace
