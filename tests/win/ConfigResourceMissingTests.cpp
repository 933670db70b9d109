/*
 * Checks that a failed lookup of the configuration resource returns false, logs one line and
 * changes neither the settings nor the byte buffer passed in.
 */
#include <gtest/gtest.h>

#include "app/win/ConfigResource.h"

// This executable carries no configuration resource.

TEST(ConfigResourceMissing, SaysSoAndLeavesSettingsAsTheyWere)
{
    UpdaterSettings s = UpdaterSettings::WindowsDefaults();
    CollectingLog log;
    EXPECT_FALSE(ReadConfigResource(s, log));
    EXPECT_EQ(log.lines, std::vector<std::string>{"Can't find config resource"});
    EXPECT_EQ(s.m_DeviceName, "Updater");
    EXPECT_EQ(s.m_TimeoutTime, 1000);
    EXPECT_EQ(s.m_ErrorReTryCount, 2);
    EXPECT_EQ(s.m_iVID, 0u);

    // The buffer starts nonempty so that a failed load that cleared or resized it would show.
    std::vector<char> bytes{'x'};
    CollectingLog again;
    EXPECT_FALSE(LoadConfigResource(bytes, again));
    EXPECT_EQ(again.lines, std::vector<std::string>{"Can't find config resource"});
    EXPECT_EQ(bytes, std::vector<char>{'x'});
}
