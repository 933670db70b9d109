// The IOKit and CoreFoundation stand-in held to the platform where the backend
// relies on it: counted device references, the manager's opens, and input
// written into the buffer the caller registered.
#include <gtest/gtest.h>

#include <array>

#include "tests/mac_hid/HidTestSupport.h"

namespace machid {
namespace {

void CountAttach(void* context, IOReturn, void*, IOHIDDeviceRef) { ++*static_cast<int*>(context); }

struct Seen {
    uint8_t* report = nullptr;
    CFIndex length = -1;
};

void Remember(void* context, IOReturn, void*, IOHIDReportType, uint32_t, uint8_t* report, CFIndex length) {
    *static_cast<Seen*>(context) = {report, length};
}

TEST_F(BusTest, DevicesAreCountedObjectsAndAReleasePastZeroStops) {
    const size_t before = vhid::LiveObjectCount();
    IOHIDDeviceRef device = Plug();
    EXPECT_EQ(vhid::LiveObjectCount(), before + 1);  // the bus's reference
    CFRetain(device);
    vhid::Detach(device);
    EXPECT_EQ(vhid::LiveObjectCount(), before + 1);  // a retain not released shows after the unplug
    CFRelease(device);
    EXPECT_EQ(vhid::LiveObjectCount(), before);
    EXPECT_DEATH(CFRelease(device), "CFRelease of .*, an object already released to zero");
    EXPECT_DEATH(CFRetain(device), "CFRetain of .*, an object already released to zero");
}

TEST_F(BusTest, ManagerOpensWhatMatchesNowAndLaterAndItsCloseClosesThem) {
    IOHIDDeviceRef now = Plug();
    Plug(kVid, kPid, false);
    IOHIDDeviceRef otherProduct = Plug(kVid, 2);
    int attached = 0;
    IOHIDManagerRef manager = ScheduledManager(CountAttach, &attached);
    CFMutableDictionaryRef matching = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                &kCFTypeDictionaryValueCallBacks);
    int pid = static_cast<int>(kPid);
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &pid);
    CFDictionarySetValue(matching, CFSTR(kIOHIDProductIDKey), number);
    CFRelease(number);
    IOHIDManagerSetDeviceMatching(manager, matching);
    CFRelease(matching);

    // The refusing device's failure is the result; the manager is open all the same.
    EXPECT_EQ(IOHIDManagerOpen(manager, kIOHIDOptionsTypeNone), kIOReturnNotPermitted);
    EXPECT_EQ(vhid::OpenCount(now), 1);
    EXPECT_EQ(vhid::OpenCount(otherProduct), 0);
    IOHIDDeviceRef later = Plug();
    EXPECT_EQ(vhid::OpenCount(later), 1);
    while (CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 1) == kCFRunLoopRunHandledSource) {
    }
    EXPECT_EQ(attached, 3);  // the refusing device is announced too

    EXPECT_EQ(IOHIDManagerClose(manager, kIOHIDOptionsTypeNone), kIOReturnSuccess);
    EXPECT_EQ(vhid::OpenCount(now), 0);
    EXPECT_EQ(vhid::OpenCount(later), 0);
    DropManager(manager);
}

TEST_F(BusTest, InputIsWrittenIntoTheRegisteredBufferCutAtItsLength) {
    IOHIDDeviceRef device = Plug();
    ASSERT_EQ(IOHIDDeviceOpen(device, kIOHIDOptionsTypeNone), kIOReturnSuccess);
    IOHIDDeviceScheduleWithRunLoop(device, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    std::array<uint8_t, 12> buffer;  // 8 registered, then 4 that must stay untouched
    buffer.fill(0xEE);
    Seen seen;
    IOHIDDeviceRegisterInputReportCallback(device, buffer.data(), 8, Remember, &seen);

    const auto longer = Bytes(10, 1), shorter = Bytes(5, 2);
    ASSERT_TRUE(vhid::DeliverInput(device, longer));
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 1), kCFRunLoopRunHandledSource);
    EXPECT_EQ(seen.report, buffer.data());
    EXPECT_EQ(seen.length, 8);
    EXPECT_TRUE(std::equal(longer.begin(), longer.begin() + 8, buffer.begin()));
    EXPECT_EQ(buffer[8], 0xEE);
    EXPECT_EQ(buffer[11], 0xEE);

    ASSERT_TRUE(vhid::DeliverInput(device, shorter));
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 1), kCFRunLoopRunHandledSource);
    EXPECT_EQ(seen.report, buffer.data());
    EXPECT_EQ(seen.length, 5);
    EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), buffer.begin()));
    EXPECT_EQ(buffer[5], longer[5]);  // beyond the report: as the last one left it

    IOHIDDeviceUnscheduleFromRunLoop(device, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    IOHIDDeviceClose(device, kIOHIDOptionsTypeNone);
}

// The reports a device sent before its last close, not yet taken by the run
// loop, never reach the callback once it is open again: only those sent after.
// Its owner may reopen it with its run loop still scheduled, or schedule it anew.
TEST_F(BusTest, ReportsSentBeforeTheLastCloseNeverArriveAfterTheNextOpen) {
    for (const bool rescheduled : {false, true}) {
        SCOPED_TRACE(rescheduled ? "scheduled anew" : "still scheduled");
        IOHIDDeviceRef device = Plug();
        ASSERT_EQ(IOHIDDeviceOpen(device, kIOHIDOptionsTypeNone), kIOReturnSuccess);
        IOHIDDeviceScheduleWithRunLoop(device, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
        std::array<uint8_t, 8> buffer{};
        Seen seen;
        IOHIDDeviceRegisterInputReportCallback(device, buffer.data(), 8, Remember, &seen);
        ASSERT_TRUE(vhid::DeliverInput(device, Bytes(8, 1)));
        ASSERT_TRUE(vhid::DeliverInput(device, Bytes(8, 2)));

        if (rescheduled) IOHIDDeviceUnscheduleFromRunLoop(device, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
        EXPECT_EQ(IOHIDDeviceClose(device, kIOHIDOptionsTypeNone), kIOReturnSuccess);
        EXPECT_EQ(vhid::OpenCount(device), 0);
        // Closed, it takes no output either.
        int outputs = 0;
        vhid::SetOutputHandler(device, [&outputs](IOHIDDeviceRef, IOHIDReportType, CFIndex,
                                                  const std::vector<uint8_t>&) { ++outputs; });
        EXPECT_EQ(IOHIDDeviceSetReport(device, kIOHIDReportTypeOutput, 0, buffer.data(), 8), kIOReturnNotOpen);
        EXPECT_EQ(outputs, 0);
        ASSERT_EQ(IOHIDDeviceOpen(device, kIOHIDOptionsTypeNone), kIOReturnSuccess);
        if (rescheduled) IOHIDDeviceScheduleWithRunLoop(device, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
        const auto after = Bytes(8, 3);
        ASSERT_TRUE(vhid::DeliverInput(device, after));

        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 1), kCFRunLoopRunHandledSource);
        EXPECT_EQ(seen.length, 8);
        EXPECT_TRUE(std::equal(after.begin(), after.end(), buffer.begin()));
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 1), kCFRunLoopRunTimedOut);

        IOHIDDeviceUnscheduleFromRunLoop(device, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
        IOHIDDeviceClose(device, kIOHIDOptionsTypeNone);
        vhid::Reset();
    }
}

}  // namespace
}  // namespace machid
