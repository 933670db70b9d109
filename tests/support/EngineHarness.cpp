/*
 * Runs the firmware engine against a simulated device and gives tests the means to check the
 * outcome. An EngineRun ties device, link and recording host together: update() drives the engine
 * through the link, after which the device's received reports and the host's events show what
 * happened. The free functions build settings and take apart the numbered failure lines.
 */
#include "tests/support/EngineHarness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/config/ConfigReader.h"

sim::SimLinkOptions EngineRun::LinkOptions(const ShellFlavor& f) {
    sim::SimLinkOptions options;
    // IsWindows compares addresses, so the flavor must be kWindowsFlavor itself; a copy would get
    // the other behavior.
    options.timeout = IsWindows(f) ? sim::TimeoutMeaning::ReceiveFails : sim::TimeoutMeaning::ReceiveEmpty;
    return options;
}

bool EngineRun::update(const UpdaterSettings& settings, const CBinBuffer& image) {
    // A failed open returns before the engine starts, so the host then records no events from this
    // call.
    if (flavor.keepsDeviceOpen && !link.open(settings.m_iVID, settings.m_iPID, settings.m_TimeoutTime))
        return false;
    return RunFirmwareUpdate(link, settings, image, host, flavor, link.clock());
}

std::vector<int> EngineRun::commands() const {
    std::vector<int> out;
    for (const sim::Packet& p : device.received()) out.push_back(p[3]);
    return out;
}

std::vector<sim::Packet> EngineRun::dataReports() const {
    std::vector<sim::Packet> out;
    for (const sim::Packet& p : device.received())
        if (p[3] == 0xC2) out.push_back(p);
    return out;
}

UpdaterSettings ShippedSettings() {
    std::vector<char> bytes;
    UpdaterSettings settings;
    NullLog log;
    // ASSERT_TRUE can't be used in a function that returns a value, so after a failure the
    // settings are still returned.
    EXPECT_TRUE(ReadConfigFile(DAXO_UPDATER_INFO, bytes));
    EXPECT_TRUE(ReadUpdaterInfo(bytes.data(), bytes.size(), settings, log));
    return settings;
}

UpdaterSettings SmallSettings(std::vector<BinSection> sections, int attempts) {
    UpdaterSettings s;
    s.m_iVID = 0x1209;
    s.m_iPID = 0x0001;
    s.m_BinSection = std::move(sections);
    s.m_TimeoutTime = 1000;
    s.m_ErrorReTryCount = attempts;
    return s;
}

NumberedLine SplitNumber(const std::string& line) {
    // "Can't connect to device(412)" gives "Can't connect to device(%d)" and 412. Only a number in
    // parentheses at the very end counts; other lines come back whole with -1.
    static const std::regex numbered(R"(^(.*)\((\d+)\)$)");
    std::smatch m;
    if (!std::regex_match(line, m, numbered)) return {line, -1};
    return {m[1].str() + "(%d)", std::stoi(m[2].str())};
}

void ExpectNoDeviceRun(const RecordingHost& host, NumberedLine& diagnostic, NumberedLine& message) {
    // A failure here leaves only this function, so the caller goes on with both output lines
    // unset.
    ASSERT_EQ(host.events.size(), 4u);
    EXPECT_EQ(host.events[0], "badge: Error");
    diagnostic = SplitNumber(host.events[1].substr(std::string("diagnostic: ").size()));
    message = SplitNumber(host.events[2].substr(std::string("runMessage: ").size()));
    EXPECT_EQ(diagnostic.text, "Can't connect to device(%d)");
    EXPECT_EQ(message.text, "Can't connect to device(%d)");
    EXPECT_NE(diagnostic.number, message.number);
    EXPECT_EQ(host.events[3], "clearUpdating");
    EXPECT_TRUE(host.lines().empty());
}

std::string EngineSourceLine(int number) {
    std::ifstream source(DAXO_ENGINE_SOURCE);
    std::string line;
    // Lines count from 1; a number below 1 or past the end gives an empty string.
    for (int i = 1; i <= number && std::getline(source, line); ++i) {
        if (i == number) return line;
    }
    return {};
}
