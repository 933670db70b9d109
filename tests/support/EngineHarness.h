#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/config/ConfigReader.h"
#include "core/engine/Engine.h"
#include "sim/SimLink.h"
#include "sim/VirtualTavrin.h"
#include "tests/support/LinkResultPrint.h"
#include "tests/support/RecordingHost.h"

// One engine run against a virtual Tavrin, with each program's platform under
// the link: a Windows transfer to a device that has gone takes its time-out.
// The Windows run gets the device as Connect left it: open.
struct EngineRun {
    explicit EngineRun(const ShellFlavor& shellFlavor, const sim::TavrinConfig& config = sim::TavrinConfig())
        : flavor(shellFlavor), device(config), link(device, LinkOptions(shellFlavor)) {}

    static bool IsWindows(const ShellFlavor& f) { return &f == &kWindowsFlavor; }

    static sim::SimLinkOptions LinkOptions(const ShellFlavor& f) {
        sim::SimLinkOptions options;
        options.gone = IsWindows(f) ? sim::GoneDevice::TimesOut : sim::GoneDevice::FailsAtOnce;
        return options;
    }

    bool update(const UpdaterSettings& settings, const CBinBuffer& image) {
        if (flavor.keepsDeviceOpen && !link.open(settings.m_iVID, settings.m_iPID, settings.m_TimeoutTime))
            return false;
        return RunFirmwareUpdate(link, settings, image, host, flavor, link.clock());
    }

    HandshakeResult connect(const UpdaterSettings& settings) {
        return RunConnectHandshake(link, settings, host, flavor);
    }

    // The command code of every report the device received, in order.
    std::vector<int> commands() const {
        std::vector<int> out;
        for (const sim::Packet& p : device.received()) out.push_back(p[3]);
        return out;
    }
    std::vector<sim::Packet> dataReports() const {
        std::vector<sim::Packet> out;
        for (const sim::Packet& p : device.received())
            if (p[3] == 0xC2) out.push_back(p);
        return out;
    }

    const ShellFlavor& flavor;
    sim::VirtualTavrin device;
    sim::SimLink link;
    RecordingHost host;
};

// The settings of the shipped document (DAXO_UPDATER_INFO).
inline UpdaterSettings ShippedSettings() {
    std::vector<char> bytes;
    UpdaterSettings settings;
    NullLog log;
    EXPECT_TRUE(ReadConfigFile(DAXO_UPDATER_INFO, bytes));
    EXPECT_TRUE(ReadUpdaterInfo(bytes.data(), bytes.size(), settings, log));
    return settings;
}

inline UpdaterSettings SmallSettings(std::vector<BinSection> sections, int attempts = 3) {
    UpdaterSettings s;
    s.m_iVID = 0x1209;
    s.m_iPID = 0x0001;
    s.m_BinSection = std::move(sections);
    s.m_TimeoutTime = 1000;
    s.m_ErrorReTryCount = attempts;
    return s;
}

inline uint32_t Address(const sim::Packet& p) { return (uint32_t{p[4]} << 16) | (uint32_t{p[5]} << 8) | p[6]; }
inline int Counter(const sim::Packet& p) { return (p[7] << 8) | p[8]; }

// A failure line split into its text, with "(%d)" put back, and its number.
struct NumberedLine {
    std::string text;
    int number = -1;
};

inline NumberedLine SplitNumber(const std::string& line) {
    static const std::regex numbered(R"(^(.*)\((\d+)\)$)");
    std::smatch m;
    if (!std::regex_match(line, m, numbered)) return {line, -1};
    return {m[1].str() + "(%d)", std::stoi(m[2].str())};
}

// The host events of a macOS run that finds no device: the badge, then "Can't
// connect to device(%d)" as diagnostic and as run message from two statements,
// then the cleared flag, and no status line. Gives the two numbered lines back.
inline void ExpectNoDeviceRun(const RecordingHost& host, NumberedLine& diagnostic, NumberedLine& message) {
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

// Line `number` of the engine's source file, where every numbered line is produced.
inline std::string EngineSourceLine(int number) {
    std::ifstream source(DAXO_ENGINE_SOURCE);
    std::string line;
    for (int i = 1; i <= number && std::getline(source, line); ++i) {
        if (i == number) return line;
    }
    return {};
}
