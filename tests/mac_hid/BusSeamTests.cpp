// The seam between the IOKit stand-in and a bus, held with a bus of the test's
// own: a manager's open asks the chosen bus for its devices, and each time a
// manager meets a device that refuses it, the bus hears of it once, with the
// state lock held, as its contract says. Devices of another bus are not seen.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "compat/mac/HidBus.h"
#include "HidTestSupport.h"

namespace machid {
namespace {

// Whether another thread finds the state lock taken.
bool StateLockHeld() {
    bool held = false;
    std::thread([&held] {
        std::unique_lock<std::mutex> probe(hidbus::StateLock(), std::try_to_lock);
        held = !probe.owns_lock();
    }).join();
    return held;
}

class FixedPort : public hidbus::DevicePort {
public:
    explicit FixedPort(IOReturn open) : open_(open) {}
    IOReturn openLocked(IOHIDDeviceRef) override { return open_; }
    void closeLocked(IOHIDDeviceRef) override {}
    IOReturn setReport(IOHIDDeviceRef, IOHIDReportType, CFIndex, const uint8_t*, CFIndex) override {
        return kIOReturnError;
    }

private:
    const IOReturn open_;
};

// What the stand-in asked of the bus, and whether the lock was held each time.
class RecordingBus : public hidbus::Bus {
public:
    void managerOpeningLocked(IOHIDManagerRef) override {
        ++openings;
        openingLocked.push_back(StateLockHeld());
    }
    void refusedLocked(IOHIDDeviceRef device) override {
        refused.push_back(device);
        refusedLocked_.push_back(StateLockHeld());
    }

    IOHIDDeviceRef plug(IOReturn open, uint32_t pid = kPid) {
        hidbus::DeviceIdentity identity;
        identity.vendorId = kVid;
        identity.productId = pid;
        std::lock_guard<std::mutex> lock(hidbus::StateLock());
        IOHIDDeviceRef device = hidbus::AttachLocked(*this, identity, std::make_unique<FixedPort>(open));
        devices.push_back(device);
        return device;
    }
    void choose() {
        std::lock_guard<std::mutex> lock(hidbus::StateLock());
        hidbus::ChooseLocked(this);
    }
    ~RecordingBus() override {
        std::lock_guard<std::mutex> lock(hidbus::StateLock());
        for (IOHIDDeviceRef device : devices) hidbus::ForgetLocked(device);
        hidbus::ChooseLocked(nullptr);
    }

    int openings = 0;
    std::vector<bool> openingLocked;
    std::vector<IOHIDDeviceRef> refused;
    std::vector<bool> refusedLocked_;
    std::vector<IOHIDDeviceRef> devices;
};

void CountMatch(void* context, IOReturn, void*, IOHIDDeviceRef) { ++*static_cast<int*>(context); }

TEST_F(BusTest, EachMeetingWithARefusingDeviceIsToldToItsBusOnceUnderTheLock) {
    RecordingBus bus;
    bus.choose();
    IOHIDDeviceRef refusing = bus.plug(kIOReturnNotPermitted);
    IOHIDDeviceRef opening = bus.plug(kIOReturnSuccess);
    bus.plug(kIOReturnNotPermitted, kPid + 1);  // matches nothing: never met

    int matched = 0;
    IOHIDManagerRef manager = ScheduledManager(CountMatch, &matched);
    CFMutableDictionaryRef matching = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                &kCFTypeDictionaryValueCallBacks);
    int pid = static_cast<int>(kPid);
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &pid);
    CFDictionarySetValue(matching, CFSTR(kIOHIDProductIDKey), number);
    CFRelease(number);
    IOHIDManagerSetDeviceMatching(manager, matching);
    CFRelease(matching);

    // Each open: the bus brings its devices up to date, then hears of the refusal.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(IOHIDManagerOpen(manager, kIOHIDOptionsTypeNone), kIOReturnNotPermitted);
        EXPECT_EQ(bus.openings, round);
        EXPECT_EQ(bus.refused, std::vector<IOHIDDeviceRef>(static_cast<size_t>(round), refusing));
        EXPECT_TRUE(vhid::IsOpen(opening));
    }
    // One that arrives at the open manager, once.
    IOHIDDeviceRef arriving = bus.plug(kIOReturnNotPermitted);
    EXPECT_EQ(bus.refused, (std::vector<IOHIDDeviceRef>{refusing, refusing, arriving}));
    EXPECT_EQ(bus.openingLocked, std::vector<bool>(2, true));
    EXPECT_EQ(bus.refusedLocked_, std::vector<bool>(3, true));

    // Every matching device is announced, the refusing ones too; the virtual
    // bus's device is not: the manager opened on this bus.
    Plug();
    while (CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 1) == kCFRunLoopRunHandledSource) {
    }
    EXPECT_EQ(matched, 3);
    DropManager(manager);
}

// Before any bus is chosen a manager sees no device, and no bus is asked.
TEST_F(BusTest, WithNoBusChosenAManagerSeesNothing) {
    RecordingBus bus;
    bus.plug(kIOReturnSuccess);
    {
        std::lock_guard<std::mutex> lock(hidbus::StateLock());
        hidbus::ChooseLocked(nullptr);
    }
    int matched = 0;
    IOHIDManagerRef manager = ScheduledManager(CountMatch, &matched);
    EXPECT_EQ(IOHIDManagerOpen(manager, kIOHIDOptionsTypeNone), kIOReturnSuccess);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 1), kCFRunLoopRunTimedOut);
    EXPECT_EQ(matched, 0);
    EXPECT_EQ(bus.openings, 0);
    DropManager(manager);
}

}  // namespace
}  // namespace machid
