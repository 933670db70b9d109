#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <thread>

#include "core/config/ConfigReader.h"
#include "core/engine/Engine.h"
#include "hid/win/HIDDevice.h"
#include "hid/win/WinReportLink.h"
#include "sim/image/TestImage.h"
#include "sim/pipe/PipeTavrin.h"
#include "tests/support/FakeHidWalk.h"
#include "tests/support/FrameRun.h"
#include "tests/support/LinkResultPrint.h"
#include "tests/support/RecordingHost.h"

// The handshake and the update as DaxoUpdaterWin runs them: one CHIDDevice,
// opened by Connect on one thread and left open, then used by the update on
// another; the device is a virtual Tavrin behind a named pipe.
namespace {

using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

constexpr USHORT kVid = 0x1209;
constexpr USHORT kPid = 0x0001;
// Long enough that a reply the device does send is never late under load.
constexpr int kTimeoutMs = 500;

// The settle after the end reply is recorded, not slept.
class SettleClock : public EngineClock {
public:
    void sleepMs(int ms) override { sleeps.push_back(ms); }
    std::vector<int> sleeps;
};

// "Write erase code fail(231)" -> "Write erase code fail(%d)".
Lines Unnumbered(const Lines& lines)
{
    static const std::regex number(R"(\(\d+\)$)");
    Lines out;
    for (const std::string& line : lines)
        out.push_back(std::regex_replace(line, number, "(%d)"));
    return out;
}

long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

UpdaterSettings SmallSettings()
{
    UpdaterSettings s = UpdaterSettings::WindowsDefaults();
    s.m_iVID = kVid;
    s.m_iPID = kPid;
    s.m_BinSize = 0x100;
    s.m_BinSection = {{0, 0x100, 0}};
    s.m_TimeoutTime = kTimeoutMs;
    s.m_ErrorReTryCount = 3;
    return s;
}

class WinProgram : public ::testing::Test {
protected:
    HandshakeResult connect(const UpdaterSettings& s, bool devicePresent = true)
    {
        FakeInterface tavrin;
        tavrin.path = pipe.path();
        tavrin.vendorId = kVid;
        tavrin.productId = kPid;
        FakeHidWalk walk(devicePresent ? std::vector<FakeInterface>{tavrin} : std::vector<FakeInterface>{});
        return RunConnectHandshake(link, s, host, kWindowsFlavor);
    }

    // The Update handler's worker thread; the test waits for it as the dialog's timer would.
    bool update(const UpdaterSettings& s, const CBinBuffer& image)
    {
        bool complete = false;
        std::thread worker([&] { complete = RunFirmwareUpdate(link, s, image, host, kWindowsFlavor, clock); });
        worker.join();
        return complete;
    }

    void addFault(sim::FaultKind kind, sim::FaultTarget target, int index = 0, int count = 1)
    {
        sim::Fault f;
        f.kind = kind;
        f.target = target;
        f.index = index;
        f.count = count;
        pipe.withDevice([&](sim::VirtualTavrin& d) { d.addFault(f); });
    }

    std::vector<int> commands()
    {
        std::vector<int> out;
        pipe.withDevice([&](sim::VirtualTavrin& d) {
            for (const sim::Packet& p : d.received()) out.push_back(p[3]);
        });
        return out;
    }

    PipeTavrin pipe;
    CHIDDevice device;
    WinReportLink link{device};
    RecordingHost host;
    SettleClock clock;
};

TEST_F(WinProgram, ShippedSizeUpdateWritesTheWholeImage)
{
    std::vector<char> document;
    ASSERT_TRUE(ReadConfigFile(DAXO_UPDATER_INFO, document));
    UpdaterSettings s = UpdaterSettings::WindowsDefaults();
    RecordingHost readerLog;
    ASSERT_TRUE(ReadUpdaterInfo(document.data(), document.size(), s, readerLog));
    CBinBuffer image = testimage::RawImage(static_cast<int>(s.m_BinSize));
    image.m_pBuffer[s.m_BinVersionFieldAddr] = 0x21;

    host.verifiedImage = true;
    ASSERT_EQ(connect(s), HandshakeResult::Connected);
    EXPECT_EQ(host.events, (Lines{"log: Current Device Version: FW 1.0", "enableUpdate"}));
    host.events.clear();

    EXPECT_TRUE(update(s, image));
    const std::string done = "Update complete, new version is FW 2.1";
    EXPECT_EQ(host.events, (Lines{"runStarted", "clearUpdating", "log: " + done, "message: " + done, "enableUpdate"}));
    EXPECT_EQ(clock.sleeps, std::vector<int>{3000});
    ASSERT_FALSE(host.progress.empty());
    EXPECT_EQ(host.progress.size(), 8192u);
    EXPECT_EQ(host.progress.back(), 1000.0);

    const std::vector<int> sent = commands();
    ASSERT_EQ(sent.size(), 1u + 1u + 8192u + 2u);
    EXPECT_EQ(sent[1], 0xC1);
    EXPECT_EQ(sent[sent.size() - 2], 0xC4);
    EXPECT_EQ(sent.back(), 0xC3);
    pipe.withDevice([&](sim::VirtualTavrin& d) {
        EXPECT_TRUE(std::equal(d.flash().begin(), d.flash().end(), image.m_pBuffer));
        EXPECT_TRUE(d.endMode());
    });
}

// The device's counts as the link's results: DeviceGone while nothing is open
// (after a Connect that found nothing),
// Done for a report sent and a reply read, TimedOut for a read the device leaves
// unanswered, IoError once the device has gone from under the open handle.
TEST_F(WinProgram, LinkTellsEachTransfersResult)
{
    addFault(sim::FaultKind::Drop, sim::FaultTarget::Erase);
    std::vector<LinkResult> results;
    Report reply{};
    ASSERT_EQ(connect(SmallSettings(), false), HandshakeResult::NotFound);
    results.push_back(link.send(MakeCommandReport(Command::GetVersion)));
    ASSERT_EQ(connect(SmallSettings()), HandshakeResult::Connected);
    results.push_back(link.send(MakeCommandReport(Command::Erase)));
    results.push_back(link.receive(reply));
    results.push_back(link.send(MakeCommandReport(Command::GetVersion)));
    results.push_back(link.receive(reply));
    EXPECT_EQ(reply[3], 0xF4);
    pipe.unplug();
    ASSERT_TRUE(pipe.waitForLiveConnections(0, 2000));
    results.push_back(link.send(MakeCommandReport(Command::GetVersion)));
    results.push_back(link.receive(reply));
    EXPECT_EQ(results, (std::vector<LinkResult>{LinkResult::DeviceGone, LinkResult::Done, LinkResult::TimedOut,
                                                LinkResult::Done, LinkResult::Done, LinkResult::IoError,
                                                LinkResult::IoError}));
}

TEST_F(WinProgram, SilentDeviceFailsEveryStartCodeReadAfterTheTimeout)
{
    addFault(sim::FaultKind::Drop, sim::FaultTarget::Start, 0, 3);
    const auto start = Clock::now();
    EXPECT_EQ(connect(SmallSettings()), HandshakeResult::NotInUpgradeMode);
    const long long waited = MsSince(start);
    EXPECT_GE(waited + 5, 3 * kTimeoutMs);  // three full time-outs, and not twice that
    EXPECT_LT(waited, 2 * 3 * kTimeoutMs);
    EXPECT_EQ(Unnumbered(host.lines()), (Lines{"Read start code reply fail(%d)", "Read start code reply fail(%d)",
                                               "Read start code reply fail(%d)", "Device is not in upgrade mode(%d)"}));
    EXPECT_EQ(host.events.back(), "message: " + host.lines().back());
    EXPECT_EQ(commands(), (std::vector<int>{0xC4, 0xC4, 0xC4}));
}

TEST_F(WinProgram, UpdateAfterAConnectThatFoundNothingWritesIntoNoDevice)
{
    const UpdaterSettings s = SmallSettings();
    ASSERT_EQ(connect(s), HandshakeResult::Connected);
    ASSERT_EQ(connect(s, false), HandshakeResult::NotFound);
    EXPECT_EQ((Lines(host.events.end() - 2, host.events.end())),
              (Lines{"message: Can't find device, Please connect device!", "log: Can't find device"}));
    EXPECT_TRUE(pipe.waitForLiveConnections(0, 2000));
    host.events.clear();

    const auto start = Clock::now();
    EXPECT_FALSE(update(s, testimage::RawImage(0x100)));
    const long long waited = MsSince(start);
    EXPECT_GE(waited + 5, 3 * kTimeoutMs);  // three full time-outs, and not twice that
    EXPECT_LT(waited, 2 * 3 * kTimeoutMs);
    EXPECT_EQ(Unnumbered(host.lines()), (Lines{"Write erase code fail(%d)", "Write erase code fail(%d)",
                                               "Write erase code fail(%d)", "Device Erase Flash Error(%d)"}));
    EXPECT_EQ(commands(), std::vector<int>{0xC4});
}

TEST_F(WinProgram, UnplugDuringTheDataPhaseEndsTheRunWithNothingMoreSent)
{
    addFault(sim::FaultKind::Unplug, sim::FaultTarget::Data, 5);
    UpdaterSettings s = SmallSettings();
    // The device drops off a moment after the report: time enough for the read
    // to start, well within this time-out, also under load.
    s.m_TimeoutTime = 3000;
    ASSERT_EQ(connect(s), HandshakeResult::Connected);
    host.events.clear();

    const auto start = Clock::now();
    EXPECT_FALSE(update(s, testimage::RawImage(0x100)));
    // The read under way when the device drops off fails; every later write
    // fails at once, so the run ends without waiting out a time-out.
    EXPECT_LT(MsSince(start), s.m_TimeoutTime);
    EXPECT_EQ(Unnumbered(host.lines()), (Lines{"Read data reply fail(%d)", "Write data fail(%d)", "Write data fail(%d)",
                                               "Device Download Data Error(%d)"}));
    EXPECT_EQ(host.progress.size(), 5u);
    EXPECT_EQ(commands(), (std::vector<int>{0xC4, 0xC1, 0xC2, 0xC2, 0xC2, 0xC2, 0xC2, 0xC2}));
}

// The device stops reading and then drops off while the erase report waits to
// go out: that write fails, and is reported as a write that failed, and so
// does every attempt after it, at once.
TEST_F(WinProgram, WriteCutOffByAnUnplugIsAFailedWrite)
{
    UpdaterSettings s = SmallSettings();
    s.m_TimeoutTime = 3000;
    ASSERT_EQ(connect(s), HandshakeResult::Connected);
    host.events.clear();
    pipe.setReading(false);
    // Fill the pipe: the next report written stays pending.
    const Report start = MakeCommandReport(Command::GetVersion);
    while (link.send(start) == LinkResult::Done) {
    }
    const std::size_t received = commands().size();

    constexpr DWORD kGoneAfterMs = 300;
    std::thread unplugger([&] {
        Sleep(kGoneAfterMs);
        pipe.unplug();
    });
    const auto begun = Clock::now();
    EXPECT_FALSE(update(s, testimage::RawImage(0x100)));
    const long long waited = MsSince(begun);
    unplugger.join();
    EXPECT_GE(waited + 5, static_cast<long long>(kGoneAfterMs));
    EXPECT_LT(waited, s.m_TimeoutTime);
    EXPECT_EQ(Unnumbered(host.lines()), (Lines{"Write erase code fail(%d)", "Write erase code fail(%d)",
                                               "Write erase code fail(%d)", "Device Erase Flash Error(%d)"}));
    EXPECT_EQ(commands().size(), received);
}

// The link's two drains against replies that come a little late, as a device's
// reply comes a frame after its report: the wait for a reply still owed takes
// it when it comes, and the flush at a run's start drops only the replies that
// have come, never one still on its way.
class WinLinkDrains : public WinProgram {
protected:
    static constexpr int kLateMs = 100;

    // Every get-version answered kLateMs late.
    void openWithLateReplies()
    {
        pipe.withDevice([](sim::VirtualTavrin& d) { d.addFault({sim::FaultKind::Delay, sim::FaultTarget::Start, 0, 10, kLateMs}); });
        walk = std::make_unique<FakeHidWalk>(std::vector<FakeInterface>{tavrin()});
        ASSERT_TRUE(link.open(kVid, kPid, kTimeoutMs));
    }

    FakeInterface tavrin() const
    {
        FakeInterface i;
        i.path = pipe.path();
        i.vendorId = kVid;
        i.productId = kPid;
        return i;
    }

    // Kept for the test: the flush goes through the walk's table, whose entry
    // for the pipe stands in for the driver's.
    std::unique_ptr<FakeHidWalk> walk;
};

TEST_F(WinLinkDrains, OwedReplyIsWaitedForAndTaken)
{
    openWithLateReplies();
    ASSERT_EQ(link.send(MakeCommandReport(Command::GetVersion)), LinkResult::Done);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(link.discardReply(), LinkResult::Done);
    EXPECT_GE(MsSince(start) + 5, kLateMs) << "the drain ended before the reply could come";
    Report reply{};
    EXPECT_EQ(link.receive(reply), LinkResult::TimedOut) << "the owed reply was left for the next read";
}

TEST_F(WinLinkDrains, FlushKeepsAReplyOnItsWayAndDropsOneThatHasCome)
{
    struct Case {
        const char* name;
        int waitBeforeFlushMs;  // after the report is sent
        LinkResult next;        // what the receive after the flush gets
    };
    const Case cases[] = {
        {"on its way", 0, LinkResult::Done},
        {"come", kLateMs + 400, LinkResult::TimedOut},
    };
    openWithLateReplies();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(link.send(MakeCommandReport(Command::GetVersion)), LinkResult::Done);
        Sleep(c.waitBeforeFlushMs);
        link.discardQueued();
        Report reply{};
        EXPECT_EQ(link.receive(reply), c.next);
        if (c.next == LinkResult::Done) {
            EXPECT_EQ(reply[3], 0xF4);
        }
    }
}

// The 1 ms run that takes the same time through every adapter, here through the
// Windows backend and the named pipe: Connect opens the device on this thread,
// the update runs on a worker.
TEST(WinFrames, OneMillisecondFrameRunTakesItsFrames)
{
    const UpdaterSettings s = framerun::Settings(UpdaterSettings::WindowsDefaults());
    const CBinBuffer image = framerun::Image();
    const auto run = [&](int latencyMs, framerun::BusyHost& host) {
        sim::TavrinConfig config;
        config.latencyMs = latencyMs;
        PipeTavrin pipe(config);
        CHIDDevice device;
        WinReportLink link(device);
        {
            FakeInterface tavrin;
            tavrin.path = pipe.path();
            tavrin.vendorId = kVid;
            tavrin.productId = kPid;
            FakeHidWalk walk({tavrin});
            ASSERT_EQ(RunConnectHandshake(link, s, host, kWindowsFlavor), HandshakeResult::Connected);
        }
        framerun::NoSettle settle;
        bool complete = false;
        std::thread worker([&] { complete = RunFirmwareUpdate(link, s, image, host, kWindowsFlavor, settle); });
        worker.join();
        EXPECT_TRUE(complete);
        pipe.withDevice([&](sim::VirtualTavrin& d) {
            EXPECT_TRUE(std::equal(image.m_pBuffer, image.m_pBuffer + framerun::kImageSize, d.flash().begin()));
        });
    };
    framerun::ExpectFrameClock(run);
}

}  // namespace
