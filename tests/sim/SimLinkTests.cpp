#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "sim/SimLink.h"
#include "tests/support/LinkResultPrint.h"
#include "CommandPacket.h"
#include "tests/support/FrameRun.h"

namespace {

using sim::FaultKind;
using sim::FaultTarget;
using sim::SimLink;
using sim::SimLinkOptions;
using sim::GoneDevice;
using sim::VirtualTavrin;

SimLinkOptions Options(GoneDevice gone) {
    SimLinkOptions options;
    options.gone = gone;
    return options;
}

TEST(SimLink, OpenFindsOnlyAPresentDeviceWithTheIds) {
    VirtualTavrin device;
    SimLinkOptions options;
    options.vendorId = 0x1234;
    options.productId = 0x5678;
    SimLink link(device, options);
    EXPECT_TRUE(link.open(0x1234, 0x5678, 1000));
    EXPECT_FALSE(link.open(0x1234, 0x9999, 1000));
    EXPECT_FALSE(link.isOpen());
    link.setDevicePresent(false);
    EXPECT_FALSE(link.open(0x1234, 0x5678, 1000));
    Report reply{};
    EXPECT_EQ(link.send(CommandPacket(0xC4)), LinkResult::DeviceGone);
    EXPECT_EQ(link.receive(reply), LinkResult::DeviceGone);
    EXPECT_TRUE(device.received().empty());
}

// A reply that misses its receive's time-out: the receive times out, with the
// reply as cleared, whatever the platform does with a gone device; the reply
// waits in the queue and the next receive takes it ahead of the newer reply.
TEST(SimLink, LateReplyMissesOneReceiveAndIsTakenByTheNext) {
    for (GoneDevice gone : {GoneDevice::FailsAtOnce, GoneDevice::TimesOut}) {
        VirtualTavrin device;
        device.addFault({FaultKind::Delay, FaultTarget::Erase, 0, 1, 1500});
        SimLink link(device, Options(gone));
        ASSERT_TRUE(link.open(0, 0, 1000));

        ASSERT_EQ(link.send(CommandPacket(0xC1)), LinkResult::Done);
        Report reply{};
        EXPECT_EQ(link.receive(reply), LinkResult::TimedOut);
        EXPECT_EQ(reply, Report{});
        EXPECT_EQ(link.elapsedMs(), 1000);

        ASSERT_EQ(link.send(CommandPacket(0xC4)), LinkResult::Done);
        ASSERT_EQ(link.receive(reply), LinkResult::Done);
        EXPECT_EQ(reply[3], 0xF1) << "the erase reply, at 1500 ms";
        EXPECT_EQ(link.elapsedMs(), 1500);
        EXPECT_EQ(link.staleReplies(), 1);
        ASSERT_EQ(link.receive(reply), LinkResult::Done);
        EXPECT_EQ(reply[3], 0xF4) << "answered in order, not before the erase reply";
        EXPECT_EQ(link.elapsedMs(), 1500);
        EXPECT_EQ(link.queuedReplies(), 0);
    }
}

// A receive waits its time-out and no longer: a reply due exactly at that deadline
// is taken then, one due a moment later is not and stays queued; on the frame
// clock as without it.
TEST(SimLink, ReplyDueAtTheDeadlineIsTakenOneAMomentLaterIsNot) {
    const struct {
        int latencyMs;
        int timeoutMs;
        int delayMs;  // a Delay fault on the erase reply
        bool taken;
    } cases[] = {
        {0, 1000, 1000, true},
        {0, 1000, 1001, false},
        {10, 10, 0, true},  // due at the first frame boundary
        {10, 9, 0, false},
        {10, 20, 10, true},  // sent at 0 with 10 ms more: on a boundary, so due at the next
        {10, 19, 10, false},
    };
    for (const auto& c : cases) {
        for (GoneDevice gone : {GoneDevice::FailsAtOnce, GoneDevice::TimesOut}) {
            SCOPED_TRACE(testing::Message() << "latency " << c.latencyMs << ", time-out " << c.timeoutMs
                                            << ", delay " << c.delayMs << ", gone device times out "
                                            << (gone == GoneDevice::TimesOut));
            sim::TavrinConfig config;
            config.latencyMs = c.latencyMs;
            VirtualTavrin device(config);
            device.addFault({FaultKind::Delay, FaultTarget::Erase, 0, 1, c.delayMs});
            SimLink link(device, Options(gone));
            ASSERT_TRUE(link.open(0, 0, c.timeoutMs));
            ASSERT_EQ(link.send(CommandPacket(0xC1)), LinkResult::Done);
            Report reply{};
            const LinkResult received = link.receive(reply);
            EXPECT_EQ(link.elapsedMs(), c.timeoutMs);
            if (c.taken) {
                EXPECT_EQ(received, LinkResult::Done);
                EXPECT_EQ(reply[3], 0xF1);
                EXPECT_EQ(link.queuedReplies(), 0);
            } else {
                EXPECT_EQ(received, LinkResult::TimedOut);
                EXPECT_EQ(reply, Report{});
                EXPECT_EQ(link.queuedReplies(), 1);
            }
        }
    }
}

TEST(SimLink, UnpluggedDeviceFailsEveryLaterTransfer) {
    struct Case {
        GoneDevice gone;
        LinkResult failure;
        int64_t msPerFailure;
    } cases[] = {{GoneDevice::FailsAtOnce, LinkResult::DeviceGone, 0}, {GoneDevice::TimesOut, LinkResult::TimedOut, 1000}};
    for (const Case& c : cases) {
        VirtualTavrin device;
        device.addFault({FaultKind::Late, FaultTarget::Start, 0, 1, 0});
        device.addFault({FaultKind::Unplug, FaultTarget::Erase, 0, 1, 0});
        SimLink link(device, Options(c.gone));
        ASSERT_TRUE(link.open(0, 0, 1000));
        ASSERT_EQ(link.send(CommandPacket(0xC4)), LinkResult::Done);
        ASSERT_EQ(link.send(CommandPacket(0xC1)), LinkResult::Done);  // unplugs; the held reply is lost with it
        const int64_t before = link.elapsedMs();
        Report reply{};
        EXPECT_EQ(link.receive(reply), c.failure);
        EXPECT_EQ(link.send(CommandPacket(0xC4)), c.failure);
        EXPECT_EQ(link.elapsedMs() - before, 2 * c.msPerFailure);
        EXPECT_EQ(device.received().size(), 2u);
        EXPECT_FALSE(link.open(0, 0, 1000));
    }
}

TEST(SimLink, OpenAndCloseDropQueuedReplies) {
    VirtualTavrin device;
    SimLink link(device);
    ASSERT_TRUE(link.open(0, 0, 1000));
    ASSERT_EQ(link.send(CommandPacket(0xC4)), LinkResult::Done);
    ASSERT_TRUE(link.open(0, 0, 1000));
    Report reply{};
    EXPECT_EQ(link.receive(reply), LinkResult::TimedOut);
    EXPECT_EQ(reply, Report{});
    ASSERT_EQ(link.send(CommandPacket(0xC4)), LinkResult::Done);
    link.close();
    EXPECT_EQ(link.receive(reply), LinkResult::DeviceGone);
}

TEST(SimLink, ClockMovesVirtualTimeWithoutSleeping) {
    VirtualTavrin device;
    SimLink link(device);
    const auto start = std::chrono::steady_clock::now();
    link.clock().sleepMs(3000);
    EXPECT_EQ(link.elapsedMs(), 3000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(SimLink, RealTimeWaitsForTheDevicesLatency) {
    sim::TavrinConfig config;
    config.latencyMs = 20;
    VirtualTavrin device(config);
    SimLinkOptions options;
    options.time = sim::TimeSource::Real;
    SimLink link(device, options);
    ASSERT_TRUE(link.open(0, 0, 1000));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(link.send(CommandPacket(0xC4)), LinkResult::Done);
    Report reply{};
    ASSERT_EQ(link.receive(reply), LinkResult::Done);
    EXPECT_EQ(reply[3], 0xF4);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    EXPECT_GE(link.elapsedMs(), 20);
}

// In real time a silent device's receive and the clock's wait (the command line's
// settle) last what they are given: not less, and well short of twice it.
TEST(SimLink, RealTimeWaitsEndOnTime) {
    constexpr int kMs = 200;
    VirtualTavrin device;
    device.addFault({FaultKind::Drop, FaultTarget::Start, 0, 1, 0});
    SimLinkOptions options;
    options.time = sim::TimeSource::Real;
    SimLink link(device, options);
    ASSERT_TRUE(link.open(0, 0, kMs));
    ASSERT_EQ(link.send(CommandPacket(0xC4)), LinkResult::Done);
    const auto msSince = [](std::chrono::steady_clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    };
    auto start = std::chrono::steady_clock::now();
    Report reply{};
    EXPECT_EQ(link.receive(reply), LinkResult::TimedOut);
    EXPECT_EQ(reply, Report{});
    long long waited = msSince(start);
    EXPECT_GE(waited, kMs);
    EXPECT_LT(waited, 2 * kMs);

    start = std::chrono::steady_clock::now();
    link.clock().sleepMs(kMs);
    waited = msSince(start);
    EXPECT_GE(waited, kMs);
    EXPECT_LT(waited, 2 * kMs);
}

// The latency is a frame clock: a reply is due at the first frame boundary after
// its command, so time the sender loses within a frame is not added to the next
// exchange; a Delay fault's time is counted from the send, then rounded up to a frame.
TEST(SimLink, LatencyIsAFrameClockWithAbsoluteDeadlines) {
    sim::TavrinConfig config;
    config.latencyMs = 10;
    VirtualTavrin device(config);
    device.addFault({FaultKind::Delay, FaultTarget::End, 0, 1, 25});
    SimLink link(device);
    ASSERT_TRUE(link.open(0, 0, 1000));
    const struct {
        int lostMs;  // the sender's own time before it sends
        unsigned char command;
        int64_t replyAtMs;
    } steps[] = {
        {0, 0xC4, 10},   // frames begin with the first report
        {3, 0xC1, 20},   // sent at 13: the next boundary, not 23
        {9, 0xC4, 30},   // sent at 29
        {10, 0xC4, 50},  // sent at 40, on a boundary: the one after it
        {0, 0xC3, 80},   // sent at 50 with 25 ms more: at 75, then the next boundary
    };
    for (const auto& step : steps) {
        link.clock().sleepMs(step.lostMs);
        ASSERT_EQ(link.send(CommandPacket(step.command)), LinkResult::Done);
        Report reply{};
        ASSERT_EQ(link.receive(reply), LinkResult::Done);
        EXPECT_NE(reply[3], 0);
        EXPECT_EQ(link.elapsedMs(), step.replyAtMs) << std::hex << int{step.command};
    }
    // A new open starts the frames again with its first report.
    link.clock().sleepMs(7);
    ASSERT_TRUE(link.open(0, 0, 1000));
    ASSERT_EQ(link.send(CommandPacket(0xC4)), LinkResult::Done);
    Report reply{};
    ASSERT_EQ(link.receive(reply), LinkResult::Done);
    EXPECT_EQ(link.elapsedMs(), 97);
}

// The 1 ms run that takes the same time through every adapter, here in real time.
TEST(SimLink, OneMillisecondFrameRunTakesItsFrames) {
    const CBinBuffer image = framerun::Image();
    const auto run = [&](int latencyMs, framerun::BusyHost& host) {
        sim::TavrinConfig config;
        config.latencyMs = latencyMs;
        VirtualTavrin device(config);
        SimLinkOptions options;
        options.time = sim::TimeSource::Real;
        SimLink link(device, options);
        framerun::NoSettle settle;
        EXPECT_TRUE(RunFirmwareUpdate(link, framerun::Settings(UpdaterSettings()), image, host, kMacFlavor, settle));
        EXPECT_TRUE(std::equal(image.m_pBuffer, image.m_pBuffer + framerun::kImageSize, device.flash().begin()));
    };
    framerun::ExpectFrameClock(run);
}

// A reply due now has come: a run's start drops it with the older ones, and
// the next receive waits for the reply to the report sent after.
TEST(SimLink, DiscardQueuedDropsEveryReplyThatHasComeByNow) {
    VirtualTavrin device;
    SimLink link(device);
    ASSERT_TRUE(link.open(0, 0, 1000));
    ASSERT_EQ(link.send(CommandPacket(0xC4)), LinkResult::Done);
    ASSERT_EQ(link.send(CommandPacket(0xC4)), LinkResult::Done);
    link.discardQueued();
    EXPECT_EQ(link.queuedReplies(), 0);
    EXPECT_EQ(link.discardedReplies(), 2);
}

// As the kernel's queue does, a run's start drops only what has come: a reply
// still on its way (the device's latency) arrives after the flush, and the next
// receive takes it.
TEST(SimLink, DiscardQueuedKeepsAReplyStillOnItsWay) {
    sim::TavrinConfig config;
    config.latencyMs = 5;
    config.version = 0x13;
    VirtualTavrin device(config);
    SimLink link(device);
    ASSERT_TRUE(link.open(0, 0, 1000));
    ASSERT_EQ(link.send(CommandPacket(0xC3)), LinkResult::Done);  // its reply due at 5 ms
    link.clock().sleepMs(5);
    ASSERT_EQ(link.send(CommandPacket(0xC4)), LinkResult::Done);  // its reply due at 10 ms
    link.discardQueued();
    EXPECT_EQ(link.discardedReplies(), 1);
    EXPECT_EQ(link.queuedReplies(), 1);
    Report reply{};
    ASSERT_EQ(link.receive(reply), LinkResult::Done);
    EXPECT_EQ(reply[3], 0xE4) << "the get-version reply, refused in end mode";
    EXPECT_EQ(link.elapsedMs(), 10);
}

}  // namespace
