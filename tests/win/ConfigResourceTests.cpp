/*
 * Compares the resource in this executable with the file at DAXO_UPDATER_INFO, first as raw bytes,
 * then as parsed settings and log lines.
 */
#include <gtest/gtest.h>

#include "app/win/ConfigResource.h"
#include "core/config/ConfigReader.h"

// This executable carries the shipped document as resource 129 of type RT_XML.

TEST(ConfigResource, HoldsTheShippedFileByteForByteAndOneZero)
{
    std::vector<char> file;
    ASSERT_TRUE(ReadConfigFile(DAXO_UPDATER_INFO, file));
    std::vector<char> bytes;
    CollectingLog log;
    ASSERT_TRUE(LoadConfigResource(bytes, log));
    EXPECT_TRUE(log.lines.empty());
    // Must stop the test on a mismatch: std::equal is bounded by file alone and would read past
    // the end of a shorter bytes.
    ASSERT_EQ(bytes.size(), file.size() + 1);
    EXPECT_TRUE(std::equal(file.begin(), file.end(), bytes.begin()));
    EXPECT_EQ(bytes.back(), '\0');
}

TEST(ConfigResource, ProgramReadsTheShippedValuesAndStartupMessage)
{
    std::vector<char> file;
    ASSERT_TRUE(ReadConfigFile(DAXO_UPDATER_INFO, file));
    UpdaterSettings fromFile;
    CollectingLog fileLog;
    ASSERT_TRUE(ReadUpdaterInfo(file.data(), file.size(), fromFile, fileLog));

    // The defaults hold time-out 1000 and retry count 2, so the 3000 and 3 expected below show
    // that the resource replaced them.
    UpdaterSettings s = UpdaterSettings::WindowsDefaults();
    CollectingLog log;
    EXPECT_TRUE(ReadConfigResource(s, log));
    EXPECT_EQ(log.lines, fileLog.lines);
    // Fatal because front() on an empty vector is undefined.
    ASSERT_EQ(log.lines.size(), 9u);
    EXPECT_EQ(log.lines.front(), "FW upgrade process for Tavrin:");
    EXPECT_EQ(s.m_DeviceName, "Tavrin");
    EXPECT_EQ(s.m_ScriptVersion, "1.0.0.7");
    EXPECT_EQ(s.m_iVID, 0x1209u);
    EXPECT_EQ(s.m_iPID, 0x0001u);
    EXPECT_EQ(s.m_BinSize, 0x20000u);
    ASSERT_EQ(s.m_BinSection.size(), 1u);
    EXPECT_EQ(s.m_BinSection[0].size, 0x20000u);
    EXPECT_EQ(s.m_TimeoutTime, 3000);
    EXPECT_EQ(s.m_ErrorReTryCount, 3);
}
