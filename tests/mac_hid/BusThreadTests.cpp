// Events raised on another thread (a device simulator's) reach the backend only
// through the run loop of the thread that opened it, as IOKit delivers them.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "hid/mac/HIDDevice.h"
#include "sim/hidbus/HidBusTavrin.h"
#include "HidTestSupport.h"

namespace machid {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RunLoopStandIn, TimerFiresOnlyOnTheThreadThatAddedItAndOnlyWhileItsLoopRuns) {
    std::atomic<int> fired{0};
    CFRunLoopTimerContext context = {0, &fired, nullptr, nullptr, nullptr};
    CFRunLoopTimerRef timer = CFRunLoopTimerCreate(
        kCFAllocatorDefault, CFAbsoluteTimeGetCurrent(), 0, 0, 0,
        [](CFRunLoopTimerRef, void* info) { ++*static_cast<std::atomic<int>*>(info); }, &context);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopDefaultMode);

    std::thread other([] {
        // Another thread's loop has nothing in it.
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, 0), kCFRunLoopRunFinished);
    });
    other.join();
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(fired, 0);  // due, but this thread's loop has not run

    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 0), kCFRunLoopRunTimedOut);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(CFRunLoopTimerIsValid(timer));  // one-shot: gone from the loop after firing
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 0), kCFRunLoopRunFinished);
    EXPECT_EQ(fired, 1);
    CFRelease(timer);
}

// A repeating timer whose loop was away for many of its intervals fires once for
// all of them, then keeps its own beat: a loaded machine makes fewer fires, never
// a burst of the missed ones.
TEST(RunLoopStandIn, RepeatingTimerLateByManyIntervalsFiresOnceThenKeepsItsBeat) {
    constexpr double kInterval = 0.02;
    std::atomic<int> fired{0};
    CFRunLoopTimerContext context = {0, &fired, nullptr, nullptr, nullptr};
    CFRunLoopTimerRef timer = CFRunLoopTimerCreate(
        kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() - 50 * kInterval, kInterval, 0, 0,
        [](CFRunLoopTimerRef, void* info) { ++*static_cast<std::atomic<int>*>(info); }, &context);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopDefaultMode);
    const auto start = Clock::now();
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 2.5 * kInterval, 0), kCFRunLoopRunTimedOut);
    const double intervals = std::chrono::duration<double>(Clock::now() - start).count() / kInterval;
    EXPECT_GE(fired, 2);  // the late fire, then at least one on the beat
    EXPECT_LE(fired, intervals + 1) << intervals << " intervals";
    CFRunLoopTimerInvalidate(timer);
    CFRelease(timer);
}

// A callback stops its run, then runs the loop again inside it (as a receive
// does): the inner run is not stopped by it, and the outer run still ends stopped
// when the callback returns.
TEST(RunLoopStandIn, AStopSurvivesANestedRunAndEndsTheRunItWasMeantFor) {
    struct Nested {
        CFRunLoopRunResult inner = kCFRunLoopRunFinished;
        static void Fire(CFRunLoopTimerRef, void* info) {
            CFRunLoopStop(CFRunLoopGetCurrent());
            static_cast<Nested*>(info)->inner = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, 0);
        }
        static void Never(CFRunLoopTimerRef, void*) {}
    } nested;
    CFRunLoopTimerContext context = {0, &nested, nullptr, nullptr, nullptr};
    CFRunLoopTimerRef stopper = CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + 0.01, 0, 0, 0,
                                                     &Nested::Fire, &context);
    // Keeps the mode from running empty while the callback runs.
    CFRunLoopTimerRef keeper = CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + 100, 100, 0, 0,
                                                    &Nested::Never, nullptr);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), stopper, kCFRunLoopDefaultMode);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), keeper, kCFRunLoopDefaultMode);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 3, 0), kCFRunLoopRunStopped);
    EXPECT_EQ(nested.inner, kCFRunLoopRunTimedOut);
    for (CFRunLoopTimerRef timer : {stopper, keeper}) {
        CFRunLoopTimerInvalidate(timer);
        CFRelease(timer);
    }
}

class CrossThreadTest : public BusTest {};

void Remember(void* context, IOReturn, void*, IOHIDReportType, uint32_t, uint8_t*, CFIndex length) {
    *static_cast<CFIndex*>(context) = length;
}

// A device scheduled on two run loops is taken off only the one named, and each
// report reaches one of them: the first that runs.
TEST_F(CrossThreadTest, SchedulingOnASecondRunLoopLeavesTheFirst) {
    IOHIDDeviceRef device = Plug();
    ASSERT_EQ(IOHIDDeviceOpen(device, kIOHIDOptionsTypeNone), kIOReturnSuccess);
    std::array<uint8_t, 8> buffer{};
    CFIndex here = 0;
    IOHIDDeviceRegisterInputReportCallback(device, buffer.data(), 8, Remember, &here);
    IOHIDDeviceScheduleWithRunLoop(device, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);

    std::thread other([device] {
        IOHIDDeviceScheduleWithRunLoop(device, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
        IOHIDDeviceUnscheduleFromRunLoop(device, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    });
    other.join();
    EXPECT_TRUE(vhid::IsScheduled(device));
    ASSERT_TRUE(vhid::DeliverInput(device, Bytes(4, 1)));
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 1), kCFRunLoopRunHandledSource);
    EXPECT_EQ(here, 4);

    // Scheduled on both: the other loop runs first and takes the report; this one finds nothing.
    std::atomic<int> stage{0};
    std::thread second([device, &stage] {
        IOHIDDeviceScheduleWithRunLoop(device, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
        stage = 1;
        while (stage != 2) std::this_thread::yield();
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 1), kCFRunLoopRunHandledSource);
        IOHIDDeviceUnscheduleFromRunLoop(device, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    });
    while (stage != 1) std::this_thread::yield();
    here = 0;
    ASSERT_TRUE(vhid::DeliverInput(device, Bytes(6, 2)));
    stage = 2;
    second.join();
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 1), kCFRunLoopRunTimedOut);
    EXPECT_EQ(here, 6);  // the callback ran once, on the other thread

    IOHIDDeviceUnscheduleFromRunLoop(device, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    IOHIDDeviceClose(device, kIOHIDOptionsTypeNone);
}

TEST_F(CrossThreadTest, ReportsAndRemovalFromAnotherThreadWakeTheWaitingReceive) {
    IOHIDDeviceRef device = Plug();
    CHIDDevice hid;
    ASSERT_EQ(hid.open(1, kVid, kPid, 0, 0), 1);
    TakeStdout();

    const auto report = Bytes(32, 3);
    std::thread simulator([device, report] {
        std::this_thread::sleep_for(20ms);
        vhid::DeliverInput(device, report);
        std::this_thread::sleep_for(20ms);
        vhid::Detach(device);
    });
    std::array<uint8_t, 32> buffer{};
    const auto start = Clock::now();
    EXPECT_EQ(hid.receive(0, buffer.data(), 32, 5000), 32);
    EXPECT_TRUE(std::equal(report.begin(), report.end(), buffer.begin()));
    EXPECT_EQ(hid.receive(0, buffer.data(), 32, 5000), -1);
    EXPECT_LT(Clock::now() - start, 2500ms);
    simulator.join();
    EXPECT_EQ(TakeStdout(), "detach callback\nCHIDDevice_recv, device not open\n");
}

TEST_F(CrossThreadTest, ReportsStreamedFromAnotherThreadArriveWholeAndInOrder) {
    IOHIDDeviceRef device = Plug();
    CHIDDevice hid;
    ASSERT_EQ(hid.open(1, kVid, kPid, 0, 0), 1);

    constexpr int kReports = 2000;
    std::thread simulator([device] {
        for (int i = 0; i < kReports; ++i) {
            std::vector<uint8_t> report(32, static_cast<uint8_t>(i));
            report[0] = static_cast<uint8_t>(i >> 8);
            report[1] = static_cast<uint8_t>(i);
            vhid::DeliverInput(device, report);
            if (i % 200 == 0) std::this_thread::sleep_for(1ms);
        }
    });
    int next = 0;
    for (; next < kReports; ++next) {
        std::array<uint8_t, 32> buffer{};
        if (hid.receive(0, buffer.data(), 32, 5000) != 32) break;
        if (((buffer[0] << 8) | buffer[1]) != next || buffer[31] != static_cast<uint8_t>(next)) break;
    }
    simulator.join();
    EXPECT_EQ(next, kReports);
}

TEST_F(CrossThreadTest, VirtualTavrinAnswersWithItsLatencyAndHeldBackReplies) {
    vhid::DeviceDescription desc;
    desc.vendorId = kVid;
    desc.productId = kPid;
    sim::TavrinConfig config;
    config.latencyMs = 20;
    sim::HidBusTavrin tavrin(desc, config);
    tavrin.addFault({sim::FaultKind::Late, sim::FaultTarget::Erase, 0, 1, 0});
    CHIDDevice hid;
    ASSERT_EQ(hid.open(1, kVid, kPid, 0, 0), 1);

    std::array<uint8_t, 32> erase{0x55, 0x4F, 0x01, 0xC1}, version{0x55, 0x4F, 0x01, 0xC4};
    std::array<uint8_t, 32> reply{};
    ASSERT_EQ(hid.send(0, erase.data(), 32, 0), 32);
    EXPECT_EQ(hid.receive(0, reply.data(), 32, 80), 0);  // held back
    // The device counts its latency from the moment the report reaches it,
    // inside send: measure from before the call.
    const auto sent = Clock::now();
    ASSERT_EQ(hid.send(0, version.data(), 32, 0), 32);
    ASSERT_EQ(hid.receive(0, reply.data(), 32, 2000), 32);
    EXPECT_GE(Clock::now() - sent, 20ms);
    EXPECT_EQ(reply[3], 0xF1);  // the erase's reply comes first
    ASSERT_EQ(hid.receive(0, reply.data(), 32, 2000), 32);
    EXPECT_EQ(reply[3], 0xF4);
    EXPECT_EQ(reply[4], 0xFF);  // the version byte of erased flash
    hid.close(0);
}

}  // namespace
}  // namespace machid
