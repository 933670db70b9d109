// Every way an exchange of the update sequence can fail, per step and per
// program: the exact attempt lines, their numbers, the final line, and that no
// command follows the failed step.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "sim/image/TestImage.h"
#include "tests/support/EngineHarness.h"

namespace {

using sim::FaultKind;
using sim::FaultTarget;

struct StepTexts {
    const char* name;
    FaultTarget target;
    int command;
    const char* sendFailed;
    const char* receiveFailed;
    const char* refused;
    const char* final;
};

const StepTexts kSteps[] = {
    {"erase", FaultTarget::Erase, 0xC1, "Write erase code fail(%d)", "Read erase code reply fail(%d)",
     "Can't erase mcu(%d)", "Device Erase Flash Error(%d)"},
    {"data", FaultTarget::Data, 0xC2, "Write data fail(%d)", "Read data reply fail(%d)", "Can't write data(%d)",
     "Device Download Data Error(%d)"},
    {"get version", FaultTarget::Version, 0xC4, "Write get version code fail(%d)",
     "Read get version code reply fail(%d)", "Can't get version(%d)", "Write get version code fail(%d)"},
    {"end", FaultTarget::End, 0xC3, "Write end code fail(%d)", "Read end code reply fail(%d)",
     "Can't enter into end mode(%d)", "Write end code fail(%d)"},
};

const char* const kUnknown = "Unknow reply code(%d)";

// The attempt lines three attempts leave under a fault that lasts them all.
std::vector<std::string> AttemptLines(const StepTexts& step, FaultKind kind, bool windows) {
    switch (kind) {
        case FaultKind::Refuse: return {step.refused, step.refused, step.refused};
        case FaultKind::Wrong:
        case FaultKind::Garbage: return {kUnknown, kUnknown, kUnknown};
        // No reply: macOS reads the cleared buffer, Windows' read times out.
        case FaultKind::Drop:
            if (windows) return {step.receiveFailed, step.receiveFailed, step.receiveFailed};
            return {kUnknown, kUnknown, kUnknown};
        // Gone during the first attempt's receive; the next attempts cannot send.
        case FaultKind::Unplug: return {step.receiveFailed, step.sendFailed, step.sendFailed};
        default: return {};
    }
}

TEST(UpdateFailures, EveryStepAndFaultGivesItsLinesAndStops) {
    const FaultKind kinds[] = {FaultKind::Refuse, FaultKind::Wrong, FaultKind::Garbage, FaultKind::Drop,
                               FaultKind::Unplug};
    std::map<std::pair<std::string, std::string>, int> numberOf;  // (step, text) -> line number
    for (const ShellFlavor* flavor : {&kMacFlavor, &kWindowsFlavor}) {
        const bool windows = EngineRun::IsWindows(*flavor);
        for (const StepTexts& step : kSteps) {
            for (FaultKind kind : kinds) {
                SCOPED_TRACE(std::string(windows ? "Windows " : "macOS ") + step.name + " fault " +
                             std::to_string(static_cast<int>(kind)));
                EngineRun run(*flavor);
                // Data: the third report; the other steps: their first arrival.
                run.device.addFault({kind, step.target, step.target == FaultTarget::Data ? 2 : 0, 3, 0});
                EXPECT_FALSE(run.update(SmallSettings({{0, 64, 0}}, 3), testimage::RawImage(64)));

                const std::vector<std::string> lines = run.host.lines();
                std::vector<std::string> expected = AttemptLines(step, kind, windows);
                expected.push_back(step.final);
                ASSERT_EQ(lines.size(), expected.size());
                std::map<std::string, int> attemptNumber;
                for (size_t i = 0; i < lines.size(); ++i) {
                    const NumberedLine line = SplitNumber(lines[i]);
                    EXPECT_EQ(line.text, expected[i]) << i;
                    // The number is the line of the statement that writes this text.
                    const std::string quoted = "\"" + line.text + "\"";
                    EXPECT_NE(EngineSourceLine(line.number).find(quoted), std::string::npos)
                        << lines[i] << " is not produced at line " << line.number;
                    const bool isFinal = i + 1 == lines.size();
                    const auto key = std::make_pair(std::string(step.name) + (isFinal ? " final" : ""), line.text);
                    auto known = numberOf.emplace(key, line.number).first;
                    EXPECT_EQ(known->second, line.number) << "one statement per step and text";
                    if (!isFinal) {
                        attemptNumber[line.text] = line.number;
                    } else if (attemptNumber.count(line.text) != 0) {
                        EXPECT_NE(attemptNumber[line.text], line.number) << "final line at its own statement";
                    }
                }

                // Nothing after the failed step; the sends that reached the device are its attempts.
                const std::vector<int> commands = run.commands();
                ASSERT_FALSE(commands.empty());
                EXPECT_EQ(commands.back(), step.command);
                const int expectedSends = kind == FaultKind::Unplug ? 1 : 3;
                int failedStepSends = 0;
                for (size_t i = commands.size(); i-- > 0 && commands[i] == step.command;) ++failedStepSends;
                if (step.target == FaultTarget::Data) {
                    EXPECT_EQ(run.dataReports().size(), 2u + expectedSends);  // reports 0 and 1 went through
                } else {
                    EXPECT_EQ(failedStepSends, expectedSends);
                }
                if (step.target == FaultTarget::Erase || step.target == FaultTarget::Data) {
                    for (int c : commands) EXPECT_TRUE(c != 0xC4 && c != 0xC3) << std::hex << c;
                }
                EXPECT_EQ(run.host.progress.size(), (windows ? 0u : 1u) + (step.target == FaultTarget::Erase ? 0u
                                                                          : step.target == FaultTarget::Data ? 2u
                                                                                                              : 4u));

                const std::string final = "log: " + lines.back();
                const std::vector<std::string>& events = run.host.events;
                ASSERT_GE(events.size(), 3u);
                if (windows) {
                    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
                              (std::vector<std::string>{"clearUpdating", final, "message: " + lines.back()}));
                    EXPECT_EQ(run.link.closeCalls(), 0);
                } else {
                    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
                              (std::vector<std::string>{final, "runMessage: " + lines.back(), "clearUpdating"}));
                    EXPECT_EQ(events.front(), "badge: Error");
                    EXPECT_EQ(std::count(events.begin(), events.end(), "badge: Complete!"), 0);
                    EXPECT_FALSE(run.link.isOpen());
                }
                EXPECT_EQ(std::count(events.begin(), events.end(), "enableUpdate"), 0);
            }
        }
    }
    // No two steps, and no attempt and final line, share a statement; so each
    // step writes "Unknow reply code(%d)" at its own.
    std::set<int> numbers;
    for (const auto& entry : numberOf) numbers.insert(entry.second);
    EXPECT_EQ(numbers.size(), numberOf.size());
}

// With no attempts configured every exchange fails at once, with no report sent.
TEST(UpdateFailures, NoAttemptsSendsNothing) {
    for (const ShellFlavor* flavor : {&kMacFlavor, &kWindowsFlavor}) {
        EngineRun run(*flavor);
        EXPECT_FALSE(run.update(SmallSettings({{0, 16, 0}}, 0), testimage::RawImage(16)));
        EXPECT_TRUE(run.device.received().empty());
        const std::vector<std::string> lines = run.host.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(SplitNumber(lines[0]).text, "Device Erase Flash Error(%d)");
    }
}

}  // namespace
