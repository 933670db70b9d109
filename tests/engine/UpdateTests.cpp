// The update sequence's successful runs: the shipped configuration end to end,
// the section geometry, retries that recover, and each program's start and end.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "core/image/VerifyBin.h"
#include "sim/image/TestImage.h"
#include "tests/support/EngineHarness.h"

namespace {

// An image that passes VerifyBin for `settings`, carrying `version`.
CBinBuffer ShippedImage(const UpdaterSettings& settings, unsigned char version) {
    CBinBuffer image = testimage::FirmwareImage(settings, version);
    EXPECT_GT(image.m_iBufferSize, 0);
    return image;
}

class ShippedRun : public ::testing::TestWithParam<const ShellFlavor*> {};

TEST_P(ShippedRun, WritesTheWholeImageAndReportsTheNewVersion) {
    const ShellFlavor& flavor = *GetParam();
    const UpdaterSettings settings = ShippedSettings();
    ASSERT_EQ(settings.m_BinSection.size(), 1u);
    const CBinBuffer image = ShippedImage(settings, 0x21);
    NullLog log;
    ASSERT_TRUE(VerifyBin(image, settings, log));

    sim::TavrinConfig config;
    config.version = 0x10;
    config.versionAddr = settings.m_BinVersionFieldAddr;
    EngineRun run(flavor, config);
    ASSERT_TRUE(run.update(settings, image));

    const std::vector<sim::Packet> data = run.dataReports();
    ASSERT_EQ(data.size(), 8192u);
    for (size_t i = 0; i < data.size(); ++i) {
        ASSERT_EQ(Address(data[i]), i * 16) << i;
        ASSERT_EQ(Counter(data[i]), static_cast<int>(i % 4)) << i;
    }
    EXPECT_EQ(Counter(data.back()), 3);
    const std::vector<int> commands = run.commands();
    ASSERT_EQ(commands.size(), 8192u + 3);
    EXPECT_EQ(commands.front(), 0xC1);
    EXPECT_EQ(commands[8193], 0xC4);
    EXPECT_EQ(commands[8194], 0xC3);
    EXPECT_EQ(run.device.flash(), std::vector<unsigned char>(image.m_pBuffer, image.m_pBuffer + image.m_iBufferSize));
    EXPECT_TRUE(run.device.endMode());

    // Each accepted report adds 1000 / 8192 = 0.1220703125, exactly representable.
    std::vector<double> progress = run.host.progress;
    if (flavor.resetsProgressAtStart) {
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.front(), 0.0);
        progress.erase(progress.begin());
    }
    ASSERT_EQ(progress.size(), 8192u);
    for (size_t k = 0; k < progress.size(); ++k) {
        const double sum = static_cast<double>(k + 1) * 0.1220703125;
        ASSERT_EQ(progress[k], flavor.truncatedProgress ? std::floor(sum) : sum) << k;
    }
    EXPECT_EQ(progress.back(), 1000.0);

    const std::string done = "Update complete, new version is FW 2.1";
    if (EngineRun::IsWindows(flavor)) {
        EXPECT_EQ(run.host.events, (std::vector<std::string>{"runStarted", "clearUpdating", "log: " + done,
                                                            "message: " + done, "enableUpdate"}));
        EXPECT_EQ(run.link.elapsedMs(), 3000);
        EXPECT_TRUE(run.link.isOpen()) << "Connect's device serves the next run";
        EXPECT_EQ(run.link.closeCalls(), 0);
    } else {
        EXPECT_EQ(run.host.events,
                  (std::vector<std::string>{"badge: Error", "runMessage: " + done, "log: " + done, "enableUpdate",
                                            "badge: Complete!", "clearUpdating"}));
        EXPECT_EQ(run.link.elapsedMs(), 2000);
        EXPECT_EQ(run.link.openCalls(), 1);
        EXPECT_FALSE(run.link.isOpen());
    }
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, ShippedRun, ::testing::Values(&kMacFlavor, &kWindowsFlavor),
                         [](const auto& param) { return param.param == &kMacFlavor ? "Mac" : "Windows"; });

// How sections become data reports and progress. The macOS run publishes the
// plain sum after its reset to 0; the Windows run the truncated sum.
TEST(UpdateSections, ReportsAndProgressFollowTheSections) {
    struct Expected {
        uint32_t address;
        int counter;
        uint32_t imageOffset;  // where its bytes come from
        int imageBytes = 16;   // those past the section's end are erased flash
    };
    struct Case {
        const char* name;
        int imageSize;
        std::vector<BinSection> sections;
        std::vector<Expected> reports;
        std::vector<double> progress;
    } cases[] = {
        {"40 bytes: the last report carries 8 bytes of the section and 8 of erased flash",
         0x200,
         {{0x100, 40, 0x8000}},
         {{0x8000, 0, 0x100}, {0x8010, 1, 0x110}, {0x8020, 2, 0x120, 8}},
         {400, 800, 1200}},
        {"80 bytes, then a section that starts its counter again",
         0x200,
         {{0, 80, 0x1000}, {0x100, 16, 0x2000}},
         {{0x1000, 0, 0}, {0x1010, 1, 0x10}, {0x1020, 2, 0x20}, {0x1030, 3, 0x30}, {0x1040, 0, 0x40},
          {0x2000, 0, 0x100}},
         {100, 200, 300, 400, 500, 1000}},
        {"32 and 64 bytes share 500 each",
         0x100,
         {{0, 32, 0}, {0x40, 64, 0x40}},
         {{0x00, 0, 0x00}, {0x10, 1, 0x10}, {0x40, 0, 0x40}, {0x50, 1, 0x50}, {0x60, 2, 0x60}, {0x70, 3, 0x70}},
         {250, 500, 625, 750, 875, 1000}},
        {"an empty section is skipped and its share never added",
         0x100,
         {{0, 0, 0}, {0x20, 16, 0x20}},
         {{0x20, 0, 0x20}},
         {500}},
        {"no section at all",
         0x100,
         {},
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CBinBuffer image = testimage::RawImage(c.imageSize);
        EngineRun run(kMacFlavor);
        ASSERT_TRUE(run.update(SmallSettings(c.sections), image));
        const std::vector<sim::Packet> data = run.dataReports();
        ASSERT_EQ(data.size(), c.reports.size());
        for (size_t i = 0; i < data.size(); ++i) {
            EXPECT_EQ(Address(data[i]), c.reports[i].address) << i;
            EXPECT_EQ(Counter(data[i]), c.reports[i].counter) << i;
            for (int j = 0; j < 16; ++j)
                EXPECT_EQ(data[i][9 + j], j < c.reports[i].imageBytes ? image.m_pBuffer[c.reports[i].imageOffset + j]
                                                                      : 0xFF)
                    << i << " byte " << j;
        }
        std::vector<double> progress(run.host.progress.begin() + 1, run.host.progress.end());
        EXPECT_EQ(progress, c.progress);
        EXPECT_EQ(run.commands().back(), 0xC3);
    }
}

TEST(UpdateSections, BytesPastTheImageEndAreSentAsErasedFlash) {
    const CBinBuffer image = testimage::RawImage(40);
    EngineRun run(kWindowsFlavor);
    ASSERT_TRUE(run.update(SmallSettings({{0, 40, 0}}), image));
    const std::vector<sim::Packet> data = run.dataReports();
    ASSERT_EQ(data.size(), 3u);
    for (int j = 0; j < 16; ++j)
        EXPECT_EQ(data[2][9 + j], j < 8 ? image.m_pBuffer[32 + j] : 0xFF) << j;
    EXPECT_EQ(run.device.flash()[39], image.m_pBuffer[39]);
    EXPECT_EQ(run.device.flash()[40], 0xFF);
}

// Layouts whose sections are not whole reports: the flash holds each section's
// bytes at its address and erased flash everywhere else, whichever section is
// written first, and a section under 16 bytes adds its share of the progress.
TEST(UpdateSections, FlashHoldsEachSectionAndErasedFlashAroundIt) {
    const struct {
        const char* name;
        std::vector<BinSection> sections;
        std::vector<double> progress;
    } cases[] = {
        {"40 bytes, then flash nobody writes", {{0x100, 40, 0x8000}}, {400, 800, 1200}},
        {"a section written before the odd one that ends where it starts",
         {{0x80, 16, 0x8028}, {0x00, 40, 0x8000}},
         {500, 700, 900, 1100}},
        {"one byte, then 15", {{0x10, 1, 0x100}, {0x20, 15, 0x101}}, {500, 1000}},
        {"a tiny section among whole ones", {{0x00, 32, 0x200}, {0x40, 3, 0x220}, {0x50, 16, 0x223}},
         {1000.0 / 6, 1000.0 / 3, 2000.0 / 3, 1000}},
        {"odd sizes ending at the image's end", {{0x1F9, 7, 0x300}, {0x1E0, 25, 0x307}},
         {500, 500 + 500 / (25 * 0.0625), 500 + 2 * (500 / (25 * 0.0625))}},
    };
    const CBinBuffer image = testimage::RawImage(0x200);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRun run(kMacFlavor);
        ASSERT_TRUE(run.update(SmallSettings(c.sections), image));
        std::vector<unsigned char> expected(run.device.flash().size(), 0xFF);
        for (const BinSection& s : c.sections)
            std::copy(image.m_pBuffer + s.binStartAddr, image.m_pBuffer + s.binStartAddr + s.size,
                      expected.begin() + s.mcuStartAddr);
        EXPECT_EQ(run.device.flash(), expected);
        const std::vector<double> progress(run.host.progress.begin() + 1, run.host.progress.end());
        ASSERT_EQ(progress.size(), c.progress.size());
        for (size_t i = 0; i < progress.size(); ++i) EXPECT_DOUBLE_EQ(progress[i], c.progress[i]) << i;
    }
}

// Six equal sections sum to 999.9999999999999: macOS shows the sum, the
// Windows bar its truncation.
TEST(UpdateSections, WindowsBarShowsTheTruncatedSum) {
    std::vector<BinSection> sections;
    for (uint32_t i = 0; i < 6; ++i) sections.push_back({i * 16, 16, i * 16});
    const CBinBuffer image = testimage::RawImage(96);
    EngineRun mac(kMacFlavor);
    EngineRun windows(kWindowsFlavor);
    ASSERT_TRUE(mac.update(SmallSettings(sections), image));
    ASSERT_TRUE(windows.update(SmallSettings(sections), image));
    EXPECT_LT(mac.host.progress.back(), 1000.0);
    EXPECT_GT(mac.host.progress.back(), 999.99);
    EXPECT_EQ(windows.host.progress.back(), 999.0);
    EXPECT_EQ(windows.host.progress.size(), 6u) << "no reset at the start of a Windows run";
}

// Each data report has the full number of attempts: two reports each refused
// twice of three attempts still go through, each sent again with its counter.
TEST(UpdateRetries, RefusedDataReportIsSentAgainUnchanged) {
    EngineRun run(kMacFlavor);
    run.device.addFault({sim::FaultKind::Refuse, sim::FaultTarget::Data, 1, 1, 0});
    run.device.addFault({sim::FaultKind::Refuse, sim::FaultTarget::Data, 2, 2, 0});
    const CBinBuffer image = testimage::RawImage(64);
    ASSERT_TRUE(run.update(SmallSettings({{0, 64, 0}}), image));

    const std::vector<sim::Packet> data = run.dataReports();
    ASSERT_EQ(data.size(), 7u);
    EXPECT_EQ(data[1], data[2]);
    EXPECT_EQ(Counter(data[2]), 1);
    EXPECT_EQ(data[3], data[4]);
    EXPECT_EQ(data[4], data[5]);
    EXPECT_EQ(Counter(data[5]), 2);
    EXPECT_EQ(Counter(data[6]), 3);
    EXPECT_EQ(run.host.progress, (std::vector<double>{0, 250, 500, 750, 1000}));
    const std::vector<std::string> lines = run.host.lines();
    ASSERT_EQ(lines.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(SplitNumber(lines[i]).text, "Can't write data(%d)");
    EXPECT_EQ(lines[3], "Update complete, new version is FW 15.15");
    EXPECT_EQ(run.device.flash()[63], image.m_pBuffer[63]);
}

// A get-version reply that comes too late is taken by the next attempt; the
// second attempt's reply, still owed, is awaited and dropped before the end
// command goes out, so the end step reads its own reply.
TEST(UpdateRetries, LateReplyAnswersTheRetryAndTheRetrysReplyIsDropped) {
    struct Case {
        const ShellFlavor* flavor;
        const char* firstLine;
    } cases[] = {{&kMacFlavor, "Unknow reply code(%d)"}, {&kWindowsFlavor, "Read get version code reply fail(%d)"}};
    for (const Case& c : cases) {
        EngineRun run(*c.flavor);
        run.device.addFault({sim::FaultKind::Late, sim::FaultTarget::Version, 0, 1, 0});
        ASSERT_TRUE(run.update(SmallSettings({{0, 16, 0}}), testimage::RawImage(16)));
        const std::vector<std::string> lines = run.host.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(SplitNumber(lines[0]).text, c.firstLine);
        EXPECT_EQ(lines[1], "Update complete, new version is FW 15.15");
        EXPECT_EQ(run.commands(), (std::vector<int>{0xC1, 0xC2, 0xC4, 0xC4, 0xC3}));
        EXPECT_EQ(run.link.staleReplies(), 0);
        EXPECT_EQ(run.link.discardedReplies(), 1);
    }
}

// The wait after the end reply: what the device and the shell had seen when it began.
class RecordingClock : public EngineClock {
public:
    struct Sleep {
        int ms;
        int lastCommand;       // of the device, when the wait began
        size_t eventsBefore;   // host events by then
    };
    explicit RecordingClock(const EngineRun& run) : run_(run) {}
    void sleepMs(int ms) override {
        const auto& received = run_.device.received();
        sleeps.push_back({ms, received.empty() ? -1 : received.back()[3], run_.host.events.size()});
    }
    std::vector<Sleep> sleeps;

private:
    const EngineRun& run_;
};

// The device gets its 2 s (macOS) or 3 s (Windows) after the accepted end reply,
// before anything of the outcome is told; a run that fails tells it at once.
TEST(UpdateEnd, SettleWaitFollowsTheAcceptedEndReplyOnly) {
    for (const ShellFlavor* flavor : {&kMacFlavor, &kWindowsFlavor}) {
        for (const bool endRefused : {false, true}) {
            SCOPED_TRACE(std::string(EngineRun::IsWindows(*flavor) ? "Windows" : "macOS") +
                         (endRefused ? ", end refused" : ", complete"));
            EngineRun run(*flavor);
            if (endRefused) run.device.addFault({sim::FaultKind::Refuse, sim::FaultTarget::End, 0, 3, 0});
            const UpdaterSettings settings = SmallSettings({{0, 16, 0}});
            if (flavor->keepsDeviceOpen) {
                ASSERT_TRUE(run.link.open(settings.m_iVID, settings.m_iPID, 1000));
            }
            RecordingClock clock(run);
            EXPECT_EQ(RunFirmwareUpdate(run.link, settings, testimage::RawImage(16), run.host, *flavor, clock), !endRefused);
            if (endRefused) {
                EXPECT_TRUE(clock.sleeps.empty());
                continue;
            }
            ASSERT_EQ(clock.sleeps.size(), 1u);
            EXPECT_EQ(clock.sleeps[0].ms, EngineRun::IsWindows(*flavor) ? 3000 : 2000);
            EXPECT_EQ(clock.sleeps[0].lastCommand, 0xC3);
            const std::vector<std::string> before(run.host.events.begin(),
                                                  run.host.events.begin() + clock.sleeps[0].eventsBefore);
            EXPECT_EQ(before, EngineRun::IsWindows(*flavor) ? std::vector<std::string>{"runStarted"}
                                                            : std::vector<std::string>{"badge: Error"});
        }
    }
}

// The programs' clock sleeps for real: the settle lasts what it is given, not less
// and well short of twice it; no time asked, no sleep.
TEST(UpdateEnd, SystemClockSleepsTheTimeAsked) {
    for (const int ms : {250, 0}) {
        SCOPED_TRACE(ms);
        const auto start = std::chrono::steady_clock::now();
        SystemClock().sleepMs(ms);
        const long long slept =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(slept, ms);
        EXPECT_LT(slept, ms > 0 ? 2 * ms : 100);
    }
}

TEST(UpdateStart, MacRunWithoutDeviceOnlyAlerts) {
    sim::SimLinkOptions options = EngineRun::LinkOptions(kMacFlavor);
    options.devicePresent = false;
    sim::VirtualTavrin device;
    sim::SimLink link(device, options);
    RecordingHost host;
    EXPECT_FALSE(RunFirmwareUpdate(link, SmallSettings({{0, 16, 0}}), testimage::RawImage(16), host, kMacFlavor,
                                   link.clock()));
    NumberedLine diagnostic, message;
    ExpectNoDeviceRun(host, diagnostic, message);
    EXPECT_TRUE(host.progress.empty());
    EXPECT_TRUE(device.received().empty());
    EXPECT_EQ(link.closeCalls(), 1);
}

// A later Connect that found nothing closed the device; the Windows run still
// starts and writes into no device, each attempt a full time-out.
TEST(UpdateStart, WindowsRunAfterAFailedConnectTimesOutOnEveryWrite) {
    EngineRun run(kWindowsFlavor);
    const UpdaterSettings settings = SmallSettings({{0, 16, 0}});
    run.link.setDevicePresent(false);
    ASSERT_FALSE(run.link.open(settings.m_iVID, settings.m_iPID, settings.m_TimeoutTime));
    EXPECT_FALSE(RunFirmwareUpdate(run.link, settings, testimage::RawImage(16), run.host, kWindowsFlavor,
                                   run.link.clock()));
    const std::vector<std::string> lines = run.host.lines();
    ASSERT_EQ(lines.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(SplitNumber(lines[i]).text, "Write erase code fail(%d)");
    EXPECT_EQ(SplitNumber(lines[3]).text, "Device Erase Flash Error(%d)");
    EXPECT_EQ(run.link.elapsedMs(), 3 * 1000);
    EXPECT_EQ(run.link.openCalls(), 1) << "the run opens nothing itself";
}

// Connect once, then again while the device answers too slowly for any attempt:
// Update stays on from the first, and the second's replies wait on the handle
// the Windows program keeps open. The run drops them before its erase, which
// would otherwise read three get-version replies as its own.
TEST(UpdateStart, WindowsRunDropsRepliesLeftOnTheHandleByAnEarlierConnect) {
    EngineRun run(kWindowsFlavor);
    const UpdaterSettings settings = SmallSettings({{0, 16, 0}});
    run.host.verifiedImage = true;
    ASSERT_EQ(run.connect(settings), HandshakeResult::Connected);
    run.device.addFault({sim::FaultKind::Delay, sim::FaultTarget::Start, 1, 3, 3500});
    ASSERT_EQ(run.connect(settings), HandshakeResult::NotInUpgradeMode);
    run.link.clock().sleepMs(5000);  // the user reads the box and presses Update
    run.host.events.clear();

    EXPECT_TRUE(RunFirmwareUpdate(run.link, settings, testimage::RawImage(16), run.host, kWindowsFlavor,
                                  run.link.clock()));
    EXPECT_EQ(run.host.lines(), (std::vector<std::string>{"Update complete, new version is FW 15.15"}));
    EXPECT_EQ(run.link.discardedReplies(), 3);
    EXPECT_EQ(run.link.staleReplies(), 0);
}

}  // namespace
