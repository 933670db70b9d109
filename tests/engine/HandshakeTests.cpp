// The connect handshake for both programs.
#include <gtest/gtest.h>

#include "tests/support/EngineHarness.h"

namespace {

using sim::FaultKind;
using sim::FaultTarget;

// One scenario, run once for each program. upgradeMode and faults shape the simulated device,
// attempts and verifiedImage shape the run, and the fields after them are what must come out.
struct HandshakeCase {
    const char* name;
    bool upgradeMode;
    std::vector<sim::Fault> faults;
    int attempts;
    bool verifiedImage;
    HandshakeResult result;
    std::vector<std::string> macLines;  // numbered lines as "(%d)"
    std::vector<std::string> windowsLines;
    // Counts only reports that reached the device. The unplugged case makes three attempts but
    // expects 1, because the two writes after the unplug fail before anything arrives.
    int reportsSent;
};

// The line that closes a handshake whose attempts ran out. With no attempts it is the only line.
const char* const kNotInUpgrade = "Device is not in upgrade mode(%d)";

TEST(Handshake, LinesResultAndUpdateControlPerProgram) {
    // The two programs word a missing reply differently: for the silent device macOS logs an
    // unknown code, Windows a failed read. A fault's third and fourth values are the arrival it
    // starts at and how many arrivals it covers, so {Drop, Start, 0, 3, 0} spoils all three
    // attempts.
    const HandshakeCase cases[] = {
        {"accepted at once", true, {}, 3, true, HandshakeResult::Connected,
         {"Device Version: FW 1.3"}, {"Current Device Version: FW 1.3"}, 1},
        {"accepted without a verified image", true, {}, 3, false, HandshakeResult::Connected,
         {"Device Version: FW 1.3"}, {"Current Device Version: FW 1.3"}, 1},
        {"not in upgrade mode", false, {}, 2, true, HandshakeResult::NotInUpgradeMode,
         {"Can't enter into upgrade mode(%d)", "Can't enter into upgrade mode(%d)", kNotInUpgrade},
         {"Can't enter into upgrade mode(%d)", "Can't enter into upgrade mode(%d)", kNotInUpgrade}, 2},
        {"another command's code, then accepted", true, {{FaultKind::Wrong, FaultTarget::Start, 0, 1, 0}}, 2, true,
         HandshakeResult::Connected, {"Unknow reply code(%d)", "Device Version: FW 1.3"},
         {"Unknow reply code(%d)", "Current Device Version: FW 1.3"}, 2},
        {"silent device", true, {{FaultKind::Drop, FaultTarget::Start, 0, 3, 0}}, 3, true,
         HandshakeResult::NotInUpgradeMode,
         {"Unknow reply code(%d)", "Unknow reply code(%d)", "Unknow reply code(%d)", kNotInUpgrade},
         {"Read start code reply fail(%d)", "Read start code reply fail(%d)", "Read start code reply fail(%d)",
          kNotInUpgrade},
         3},
        {"unplugged during the first attempt", true, {{FaultKind::Unplug, FaultTarget::Start, 0, 1, 0}}, 3, true,
         HandshakeResult::NotInUpgradeMode,
         {"Read start code reply fail(%d)", "Write start code fail(%d)", "Write start code fail(%d)", kNotInUpgrade},
         {"Read start code reply fail(%d)", "Write start code fail(%d)", "Write start code fail(%d)", kNotInUpgrade},
         1},
        {"no attempts", true, {}, 0, true, HandshakeResult::NotInUpgradeMode, {kNotInUpgrade}, {kNotInUpgrade}, 0},
    };
    for (const ShellFlavor* flavor : {&kMacFlavor, &kWindowsFlavor}) {
        const bool windows = EngineRun::IsWindows(*flavor);
        for (const HandshakeCase& c : cases) {
            SCOPED_TRACE(std::string(windows ? "Windows: " : "macOS: ") + c.name);
            sim::TavrinConfig config;
            // The high nibble is the major version and the low one the minor, so 0x13 must appear
            // as "FW 1.3".
            config.version = 0x13;
            config.upgradeMode = c.upgradeMode;
            // A fresh run for each case and program keeps faults, host events and link counters
            // from carrying over into the next.
            EngineRun run(*flavor, config);
            for (const sim::Fault& fault : c.faults) run.device.addFault(fault);
            run.host.verifiedImage = c.verifiedImage;
            EXPECT_EQ(run.connect(SmallSettings({}, c.attempts)), c.result);

            const std::vector<std::string> lines = run.host.lines();
            std::vector<std::string> texts;
            // Comparing texts without their numbers keeps the expected lists valid when statements
            // move within the engine source.
            for (const std::string& line : lines) texts.push_back(SplitNumber(line).text);
            EXPECT_EQ(texts, windows ? c.windowsLines : c.macLines);
            for (const std::string& line : lines) {
                const NumberedLine n = SplitNumber(line);
                // A negative number marks a line that carries none, such as the version line.
                if (n.number >= 0) {
                    // The number must lead to the engine source line that holds this very text in
                    // quotes, so a literal wrapped onto a different line from the one reported
                    // would fail here.
                    EXPECT_NE(EngineSourceLine(n.number).find("\"" + n.text + "\""), std::string::npos) << line;
                }
            }
            EXPECT_EQ(static_cast<int>(run.device.received().size()), c.reportsSent);
            // Byte 3 is the command. The handshake has no code of its own: it sends get-version,
            // 0xC4, on every attempt.
            for (const sim::Packet& p : run.device.received()) EXPECT_EQ(p[3], 0xC4);

            // The whole list of host events: every line as it was appended, then
            // Update enabled on success with a verified image only, or on failure
            // the final line again in the alert.
            std::vector<std::string> events;
            for (const std::string& line : lines) events.push_back("log: " + line);
            if (c.result != HandshakeResult::Connected) {
                // The alert repeats the whole line, number included, so it cannot come from a
                // statement that numbers itself separately.
                events.push_back("message: " + lines.back());
            } else if (c.verifiedImage) {
                events.push_back("enableUpdate");
            }
            EXPECT_EQ(run.host.events, events);
            // macOS closes its own device on every path; Windows keeps Connect's open.
            EXPECT_EQ(run.link.closeCalls(), windows ? 0 : 1);
            // On Windows the device stays open after failed attempts too, even in the unplugged
            // case.
            EXPECT_EQ(run.link.isOpen(), windows);
        }
    }
}

// With no device to open, Windows alerts first and then logs, while macOS logs first and then
// alerts. Comparing the full event list pins that order.
TEST(Handshake, NotFoundOrdersLineAndMessagePerProgram) {
    for (const ShellFlavor* flavor : {&kMacFlavor, &kWindowsFlavor}) {
        const bool windows = EngineRun::IsWindows(*flavor);
        sim::SimLinkOptions options = EngineRun::LinkOptions(*flavor);
        // Has to be set before the link is built from these options.
        options.devicePresent = false;
        sim::VirtualTavrin device;
        sim::SimLink link(device, options);
        RecordingHost host;
        // A verified image is present, so the missing enableUpdate event shows that the failed
        // connect alone keeps Update off.
        host.verifiedImage = true;
        EXPECT_EQ(RunConnectHandshake(link, SmallSettings({}), host, *flavor), HandshakeResult::NotFound);
        const std::string line = "log: Can't find device";
        const std::string message = "message: Can't find device, Please connect device!";
        const std::vector<std::string> expected =
            windows ? std::vector<std::string>{message, line} : std::vector<std::string>{line, message};
        EXPECT_EQ(host.events, expected);
        EXPECT_TRUE(device.received().empty());
        // macOS calls close once even though the open failed.
        EXPECT_EQ(link.closeCalls(), windows ? 0 : 1);
    }
}

// The handshake's attempt lines and its final line come from their own statements.
TEST(Handshake, FinalLineNumberDiffersFromEveryAttemptLine) {
    EngineRun run(kMacFlavor);
    // The two faults hit arrivals 0 and 1, so the two attempts fail in different ways, one refused
    // and one with an unknown code, and the final line follows as the third.
    run.device.addFault({FaultKind::Refuse, FaultTarget::Start, 0, 1, 0});
    run.device.addFault({FaultKind::Garbage, FaultTarget::Start, 1, 1, 0});
    EXPECT_EQ(run.connect(SmallSettings({}, 2)), HandshakeResult::NotInUpgradeMode);
    const std::vector<std::string> lines = run.host.lines();
    // Stops the test here on a wrong count, since the lines are indexed below.
    ASSERT_EQ(lines.size(), 3u);
    const int refused = SplitNumber(lines[0]).number;
    const int unknown = SplitNumber(lines[1]).number;
    const int final = SplitNumber(lines[2]).number;
    // Equal numbers would mean that two outcomes share one logging statement, and a reported
    // number would no longer tell them apart.
    EXPECT_NE(refused, unknown);
    EXPECT_NE(final, refused);
    EXPECT_NE(final, unknown);
}

}  // namespace
