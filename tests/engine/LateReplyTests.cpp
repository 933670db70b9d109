// Replies carry no sequence number, so a reply that comes after its attempt gave
// up must never be read as the answer to a later report. Each row: the handshake
// and a run against a device with one fault that spoils a reply (late, dropped,
// wrong or garbage) and a later fault 1, 2 or 10 reports after it. A run that
// says complete left the image in flash; any other ends with the line of the
// step that failed; and no reply was ever taken for another report's.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/image/TestImage.h"
#include "tests/support/EngineHarness.h"

namespace {

using sim::FaultKind;
using sim::FaultTarget;

constexpr int kDataReports = 16;
constexpr uint32_t kFlashAt = 0x100;

// The reports of one handshake and run in order: start, erase, every data
// report, get version, end.
struct Position {
    FaultTarget target;
    int index;  // the data report, or the arrival of the other commands
};

Position At(int position) {
    if (position == 0) return {FaultTarget::Start, 0};
    if (position == 1) return {FaultTarget::Erase, 0};
    if (position < 2 + kDataReports) return {FaultTarget::Data, position - 2};
    if (position == 2 + kDataReports) return {FaultTarget::Version, 0};
    return {FaultTarget::End, 0};
}
constexpr int kEnd = 3 + kDataReports;

const char* FinalLine(FaultTarget target) {
    switch (target) {
        case FaultTarget::Start: return "Device is not in upgrade mode(%d)";
        case FaultTarget::Erase: return "Device Erase Flash Error(%d)";
        case FaultTarget::Data: return "Device Download Data Error(%d)";
        case FaultTarget::Version: return "Write get version code fail(%d)";
        case FaultTarget::End: return "Write end code fail(%d)";
    }
    return "";
}

const char* Name(FaultKind kind) {
    switch (kind) {
        case FaultKind::Refuse: return "refuse";
        case FaultKind::Drop: return "drop";
        case FaultKind::Late: return "late";
        case FaultKind::Wrong: return "wrong";
        case FaultKind::Garbage: return "garbage";
        case FaultKind::Delay: return "delay";
        case FaultKind::Unplug: return "unplug";
    }
    return "";
}

struct Row {
    const ShellFlavor* flavor;
    FaultKind first;
    int firstAt;
    FaultKind later;
    int laterAt;  // -1: no later fault
};

std::string Describe(const Row& r) {
    std::string text = std::string(EngineRun::IsWindows(*r.flavor) ? "Windows: " : "macOS: ") + Name(r.first) +
                       " at report " + std::to_string(r.firstAt);
    if (r.laterAt >= 0) text += ", then " + std::string(Name(r.later)) + " at report " + std::to_string(r.laterAt);
    return text;
}

// What each row must end in: three attempts outlast one spoiled reply, except
// where the device cannot go on (unplugged, or in its end mode after an end
// command whose reply it did not send).
struct Expected {
    bool complete;
    FaultTarget failing;
};

Expected Outcome(const Row& r) {
    const bool spoilsEnd = [](FaultKind kind, int at) {
        return at == kEnd && (kind == FaultKind::Drop || kind == FaultKind::Wrong || kind == FaultKind::Garbage);
    }(r.first, r.firstAt);
    if (r.laterAt >= 0 && r.later == FaultKind::Unplug) return {false, At(r.laterAt).target};
    if (spoilsEnd || (r.laterAt == kEnd && r.later == FaultKind::Drop)) return {false, FaultTarget::End};
    return {true, FaultTarget::End};
}

std::vector<Row> Rows() {
    std::vector<Row> rows;
    for (const ShellFlavor* flavor : {&kMacFlavor, &kWindowsFlavor}) {
        for (FaultKind first : {FaultKind::Late, FaultKind::Drop, FaultKind::Wrong, FaultKind::Garbage}) {
            for (int firstAt : {0, 1, 3, kEnd - 1, kEnd}) {
                if (firstAt == kEnd) rows.push_back({flavor, first, firstAt, FaultKind::Refuse, -1});
                for (FaultKind later : {FaultKind::Refuse, FaultKind::Late, FaultKind::Drop, FaultKind::Unplug}) {
                    for (int after : {1, 2, 10}) {
                        if (firstAt + after <= kEnd) rows.push_back({flavor, first, firstAt, later, firstAt + after});
                    }
                }
            }
        }
    }
    return rows;
}

TEST(LateReplies, NoReplyIsTakenForAnotherReportsAndCompleteMeansTheImageIsInFlash) {
    const UpdaterSettings settings = SmallSettings({{0, kDataReports * 16, kFlashAt}}, 3);
    const CBinBuffer image = testimage::RawImage(kDataReports * 16);
    std::vector<unsigned char> imageInFlash(sim::TavrinConfig().flashSize, 0xFF);
    std::copy(image.m_pBuffer, image.m_pBuffer + image.m_iBufferSize, imageInFlash.begin() + kFlashAt);

    for (const Row& row : Rows()) {
        SCOPED_TRACE(Describe(row));
        EngineRun run(*row.flavor);
        const Position first = At(row.firstAt);
        run.device.addFault({row.first, first.target, first.index, 1, 0});
        if (row.laterAt >= 0) {
            const Position later = At(row.laterAt);
            run.device.addFault({row.later, later.target, later.index, 1, 0});
        }
        // The Windows run goes on over the device Connect left open; the macOS
        // run opens its own.
        run.host.verifiedImage = true;
        ASSERT_EQ(run.connect(settings), HandshakeResult::Connected);
        const bool complete = RunFirmwareUpdate(run.link, settings, image, run.host, *row.flavor, run.link.clock());

        const Expected expected = Outcome(row);
        EXPECT_EQ(complete, expected.complete);
        EXPECT_EQ(run.link.staleReplies(), 0) << "a reply was read as the answer to another report";
        const std::vector<std::string> lines = run.host.lines();
        ASSERT_FALSE(lines.empty());
        if (complete) {
            EXPECT_EQ(run.device.flash(), imageInFlash);
            const unsigned char v = run.device.currentVersion();
            EXPECT_EQ(lines.back(),
                      "Update complete, new version is FW " + std::to_string(v >> 4) + "." + std::to_string(v & 15));
        } else {
            EXPECT_EQ(SplitNumber(lines.back()).text, FinalLine(expected.failing));
        }
    }
}

// A reply that comes later than every wait for it: a data report late on its
// first one, two or three arrivals (its second attempt takes the first one's
// reply, so the second's is still owed when the report is accepted), or its
// reply dropped; then a refusal, a wrong reply or an unplug 1, 2 or 10 reports
// later. However many replies are late, a refusal is never taken as accepted:
// the run ends complete with the image in flash, or, unplugged, fails at the data.
TEST(LateReplies, RepliesLaterThanEveryWaitNeverAcceptAnotherReport) {
    constexpr int kSpoiled = 5;
    const UpdaterSettings settings = SmallSettings({{0, kDataReports * 16, kFlashAt}}, 3);
    const CBinBuffer image = testimage::RawImage(kDataReports * 16);
    std::vector<unsigned char> imageInFlash(sim::TavrinConfig().flashSize, 0xFF);
    std::copy(image.m_pBuffer, image.m_pBuffer + image.m_iBufferSize, imageInFlash.begin() + kFlashAt);
    struct Spoil {
        FaultKind kind;
        int count;
    };
    for (const ShellFlavor* flavor : {&kMacFlavor, &kWindowsFlavor}) {
        for (const Spoil spoil : {Spoil{FaultKind::Late, 1}, Spoil{FaultKind::Late, 2}, Spoil{FaultKind::Late, 3},
                                  Spoil{FaultKind::Drop, 1}}) {
            for (FaultKind later : {FaultKind::Refuse, FaultKind::Wrong, FaultKind::Unplug}) {
                for (int after : {1, 2, 10}) {
                    SCOPED_TRACE(std::string(EngineRun::IsWindows(*flavor) ? "Windows: " : "macOS: ") +
                                 Name(spoil.kind) + " x" + std::to_string(spoil.count) + ", then " + Name(later) +
                                 " " + std::to_string(after) + " reports later");
                    EngineRun run(*flavor);
                    run.device.addFault({spoil.kind, FaultTarget::Data, kSpoiled, spoil.count, 0});
                    run.device.addFault({later, FaultTarget::Data, kSpoiled + after, 1, 0});
                    const bool complete = run.update(settings, image);

                    const std::vector<std::string> lines = run.host.lines();
                    ASSERT_FALSE(lines.empty());
                    if (later == FaultKind::Unplug) {
                        EXPECT_FALSE(complete);
                        EXPECT_EQ(SplitNumber(lines.back()).text, "Device Download Data Error(%d)");
                        // Every report before the unplugged one was written, nothing after it.
                        std::vector<unsigned char> written = imageInFlash;
                        std::fill(written.begin() + kFlashAt + (kSpoiled + after) * 16, written.end(), 0xFF);
                        EXPECT_EQ(run.device.flash(), written);
                    } else {
                        EXPECT_TRUE(complete);
                        // A line for the spoiled report's first attempt, one for the later
                        // fault: the late replies themselves are dropped without a line.
                        EXPECT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
                        EXPECT_EQ(lines.back(), "Update complete, new version is FW 15.15");
                    }
                    if (complete) {
                        EXPECT_EQ(run.device.flash(), imageInFlash);
                    }
                }
            }
        }
    }
}

// The barrier goes out once and its reply is waited for: when it never comes the
// run cannot tell its replies apart and stops at the report it was to send,
// each wait one failed attempt of the get-version step.
TEST(LateReplies, ABarrierWhoseReplyNeverComesStopsTheRun) {
    constexpr int kSpoiled = 5;
    const UpdaterSettings settings = SmallSettings({{0, kDataReports * 16, kFlashAt}}, 3);
    const CBinBuffer image = testimage::RawImage(kDataReports * 16);
    for (const ShellFlavor* flavor : {&kMacFlavor, &kWindowsFlavor}) {
        SCOPED_TRACE(EngineRun::IsWindows(*flavor) ? "Windows" : "macOS");
        EngineRun run(*flavor);
        run.device.addFault({FaultKind::Late, FaultTarget::Data, kSpoiled, 2, 0});
        run.device.addFault({FaultKind::Drop, FaultTarget::Version, 0, 1, 0});
        EXPECT_FALSE(run.update(settings, image));

        const std::vector<int> commands = run.commands();
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.back(), 0xC4);
        EXPECT_EQ(std::count(commands.begin(), commands.end(), 0xC4), 1) << "the barrier is sent once";
        EXPECT_EQ(run.dataReports().size(), static_cast<size_t>(kSpoiled + 2));
        const std::vector<std::string> lines = run.host.lines();
        ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
        const char* wait =
            EngineRun::IsWindows(*flavor) ? "Read get version code reply fail(%d)" : "Unknow reply code(%d)";
        for (size_t i = 1; i < 4; ++i) EXPECT_EQ(SplitNumber(lines[i]).text, wait) << i;
        EXPECT_EQ(SplitNumber(lines.back()).text, "Device Download Data Error(%d)");
        std::vector<unsigned char> written(sim::TavrinConfig().flashSize, 0xFF);
        std::copy(image.m_pBuffer, image.m_pBuffer + (kSpoiled + 1) * 16, written.begin() + kFlashAt);
        EXPECT_EQ(run.device.flash(), written);
    }
}

// The Windows run keeps Connect's device, and a handshake's reply held past its
// wait comes during the erase: read there as an unknown code, it leaves the
// erase's own reply owed beyond the count, so the link is settled before the
// data. A refused data report is then sent again, never taken as accepted.
TEST(LateReplies, AReplyLeftFromConnectNeverAcceptsADataReport) {
    const UpdaterSettings settings = SmallSettings({{0, kDataReports * 16, kFlashAt}}, 3);
    const CBinBuffer image = testimage::RawImage(kDataReports * 16);
    std::vector<unsigned char> imageInFlash(sim::TavrinConfig().flashSize, 0xFF);
    std::copy(image.m_pBuffer, image.m_pBuffer + image.m_iBufferSize, imageInFlash.begin() + kFlashAt);
    for (int refused : {0, 1, 2}) {
        SCOPED_TRACE("refused data report " + std::to_string(refused));
        EngineRun run(kWindowsFlavor);
        run.device.addFault({FaultKind::Late, FaultTarget::Start, 0, 2, 0});
        run.device.addFault({FaultKind::Refuse, FaultTarget::Data, refused, 1, 0});
        run.host.verifiedImage = true;
        ASSERT_EQ(run.connect(settings), HandshakeResult::Connected);
        EXPECT_TRUE(RunFirmwareUpdate(run.link, settings, image, run.host, kWindowsFlavor, run.link.clock()));
        EXPECT_EQ(run.device.flash(), imageInFlash);
    }
}

}  // namespace
