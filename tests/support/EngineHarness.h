#pragma once

#include <string>
#include <vector>

#include "core/config/UpdaterSettings.h"
#include "core/engine/Engine.h"
#include "sim/SimLink.h"
#include "sim/VirtualTavrin.h"
#include "tests/support/RecordingHost.h"

// One engine run against a virtual Tavrin, with each program's meaning of a
// time-out on the link. The Windows run gets the device as Connect left it: open.
struct EngineRun {
    explicit EngineRun(const ShellFlavor& shellFlavor, const sim::TavrinConfig& config = sim::TavrinConfig())
        : flavor(shellFlavor), device(config), link(device, LinkOptions(shellFlavor)) {}

    static bool IsWindows(const ShellFlavor& f) { return &f == &kWindowsFlavor; }
    static sim::SimLinkOptions LinkOptions(const ShellFlavor& f);

    bool update(const UpdaterSettings& settings, const CBinBuffer& image);
    HandshakeResult connect(const UpdaterSettings& settings) {
        return RunConnectHandshake(link, settings, host, flavor);
    }

    // The command code of every report the device received, in order.
    std::vector<int> commands() const;
    std::vector<sim::Packet> dataReports() const;

    const ShellFlavor& flavor;
    sim::VirtualTavrin device;
    sim::SimLink link;
    RecordingHost host;
};

// The settings of the shipped document (core/config/UpdaterInfo.xml).
UpdaterSettings ShippedSettings();

UpdaterSettings SmallSettings(std::vector<BinSection> sections, int attempts = 3);

inline uint32_t Address(const sim::Packet& p) { return (uint32_t{p[4]} << 16) | (uint32_t{p[5]} << 8) | p[6]; }
inline int Counter(const sim::Packet& p) { return (p[7] << 8) | p[8]; }

// A failure line split into its text, with "(%d)" put back, and its number.
struct NumberedLine {
    std::string text;
    int number = -1;
};

NumberedLine SplitNumber(const std::string& line);

// The host events of a macOS run that finds no device: the badge, then "Can't
// connect to device(%d)" as diagnostic and as run message from two statements,
// then the cleared flag, and no status line. Gives the two numbered lines back.
void ExpectNoDeviceRun(const RecordingHost& host, NumberedLine& diagnostic, NumberedLine& message);

// Line `number` of the engine's source file, where every numbered line is produced.
std::string EngineSourceLine(int number);
