// The IOKit and CoreFoundation stand-in held to the platform where the backend
// relies on it: counted device references, the manager's opens, one open flag
// per device, a manager scheduled once, a new matching announced at once, and
// input written into the buffer the caller registered.
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "HidTestSupport.h"

namespace machid {
namespace {

void CountAttach(void* context, IOReturn, void*, IOHIDDeviceRef) { ++*static_cast<int*>(context); }

// A matching dictionary for the product id `pid`, the caller's to release.
CFDictionaryRef ProductMatching(uint32_t pid) {
    CFMutableDictionaryRef matching = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                &kCFTypeDictionaryValueCallBacks);
    int value = static_cast<int>(pid);
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &value);
    CFDictionarySetValue(matching, CFSTR(kIOHIDProductIDKey), number);
    CFRelease(number);
    return matching;
}

void SetProductMatching(IOHIDManagerRef manager, uint32_t pid) {
    CFDictionaryRef matching = ProductMatching(pid);
    IOHIDManagerSetDeviceMatching(manager, matching);
    CFRelease(matching);
}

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
    SetProductMatching(manager, kPid);

    // The refusing device's failure is the result; the manager is open all the same.
    EXPECT_EQ(IOHIDManagerOpen(manager, kIOHIDOptionsTypeNone), kIOReturnNotPermitted);
    EXPECT_TRUE(vhid::IsOpen(now));
    EXPECT_FALSE(vhid::IsOpen(otherProduct));
    IOHIDDeviceRef later = Plug();
    EXPECT_TRUE(vhid::IsOpen(later));
    while (CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 1) == kCFRunLoopRunHandledSource) {
    }
    EXPECT_EQ(attached, 3);  // the refusing device is announced too

    EXPECT_EQ(IOHIDManagerClose(manager, kIOHIDOptionsTypeNone), kIOReturnSuccess);
    EXPECT_FALSE(vhid::IsOpen(now));
    EXPECT_FALSE(vhid::IsOpen(later));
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
        EXPECT_FALSE(vhid::IsOpen(device));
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

// A device has one open flag in the process: however often it was opened, by
// IOHIDDeviceOpen or by a manager, the first close closes it and a second fails.
TEST_F(BusTest, TheFirstCloseClosesADeviceHoweverOftenItWasOpened) {
    for (const bool byManager : {false, true}) {
        SCOPED_TRACE(byManager ? "opened by a manager, then by its owner" : "opened twice by its owner");
        vhid::Reset();
        IOHIDDeviceRef device = Plug();
        int outputs = 0;
        vhid::SetOutputHandler(device, [&outputs](IOHIDDeviceRef, IOHIDReportType, CFIndex,
                                                  const std::vector<uint8_t>&) { ++outputs; });
        int attached = 0;
        IOHIDManagerRef manager = ScheduledManager(CountAttach, &attached);
        if (byManager)
            ASSERT_EQ(IOHIDManagerOpen(manager, kIOHIDOptionsTypeNone), kIOReturnSuccess);
        else
            ASSERT_EQ(IOHIDDeviceOpen(device, kIOHIDOptionsTypeNone), kIOReturnSuccess);
        ASSERT_EQ(IOHIDDeviceOpen(device, kIOHIDOptionsTypeNone), kIOReturnSuccess);
        IOHIDDeviceScheduleWithRunLoop(device, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
        std::array<uint8_t, 8> buffer{};
        Seen seen;
        IOHIDDeviceRegisterInputReportCallback(device, buffer.data(), 8, Remember, &seen);

        EXPECT_EQ(IOHIDDeviceClose(device, kIOHIDOptionsTypeNone), kIOReturnSuccess);
        EXPECT_FALSE(vhid::IsOpen(device));
        EXPECT_EQ(IOHIDDeviceSetReport(device, kIOHIDReportTypeOutput, 0, buffer.data(), 8), kIOReturnNotOpen);
        EXPECT_FALSE(vhid::DeliverInput(device, Bytes(8, 1)));
        EXPECT_EQ(IOHIDDeviceClose(device, kIOHIDOptionsTypeNone), kIOReturnNotOpen);
        // The manager's close finds it closed and closes nothing else.
        EXPECT_EQ(IOHIDManagerClose(manager, kIOHIDOptionsTypeNone), kIOReturnSuccess);
        EXPECT_EQ(IOHIDDeviceClose(device, kIOHIDOptionsTypeNone), kIOReturnNotOpen);
        EXPECT_EQ(outputs, 0);
        EXPECT_EQ(seen.length, -1);

        IOHIDDeviceUnscheduleFromRunLoop(device, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
        DropManager(manager);
    }
}

// Opening a device the process has open already, through IOHIDDeviceOpen or
// another manager, succeeds without opening the device's end again, as on a
// Mac; an open after its close opens it anew.
TEST_F(BusTest, OpeningAnOpenDeviceLeavesItsEndAsItIs) {
    IOHIDDeviceRef device = Plug();
    int attached = 0;
    IOHIDManagerRef first = ScheduledManager(CountAttach, &attached);
    IOHIDManagerRef second = ScheduledManager(CountAttach, &attached);
    ASSERT_EQ(IOHIDManagerOpen(first, kIOHIDOptionsTypeNone), kIOReturnSuccess);
    EXPECT_EQ(vhid::EndOpenCount(device), 1u);
    EXPECT_EQ(IOHIDDeviceOpen(device, kIOHIDOptionsTypeNone), kIOReturnSuccess);
    EXPECT_EQ(IOHIDManagerOpen(second, kIOHIDOptionsTypeNone), kIOReturnSuccess);
    EXPECT_EQ(IOHIDDeviceOpen(device, kIOHIDOptionsTypeNone), kIOReturnSuccess);
    EXPECT_EQ(vhid::EndOpenCount(device), 1u);
    EXPECT_TRUE(vhid::IsOpen(device));

    EXPECT_EQ(IOHIDDeviceClose(device, kIOHIDOptionsTypeNone), kIOReturnSuccess);
    EXPECT_EQ(IOHIDDeviceOpen(device, kIOHIDOptionsTypeNone), kIOReturnSuccess);
    EXPECT_EQ(vhid::EndOpenCount(device), 2u);
    DropManager(second);
    DropManager(first);
    EXPECT_FALSE(vhid::IsOpen(device));
    EXPECT_EQ(vhid::EndOpenCount(device), 2u);
}

// IOKit asserts that a manager has no run loop when it is scheduled: a second
// schedule stops the process, on whichever loop and mode.
TEST_F(BusTest, SchedulingAScheduledManagerStopsTheProcess) {
    struct Case {
        const char* name;
        bool otherThread;
        CFStringRef mode;
    };
    const Case cases[] = {
        {"the same loop and mode", false, kCFRunLoopDefaultMode},
        {"the same loop, another mode", false, CFSTR("DaxoOtherMode")},
        {"another thread's loop", true, kCFRunLoopDefaultMode},
    };
    IOHIDManagerRef manager = ScheduledManager(CountAttach, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto scheduleAgain = [&] {
            if (c.otherThread)
                std::thread([&] { IOHIDManagerScheduleWithRunLoop(manager, CFRunLoopGetCurrent(), c.mode); }).join();
            else
                IOHIDManagerScheduleWithRunLoop(manager, CFRunLoopGetCurrent(), c.mode);
        };
        EXPECT_DEATH(scheduleAgain(), "IOHIDManagerScheduleWithRunLoop on .*, a manager already scheduled");
    }
    DropManager(manager);
}

// Unscheduled from its loop, or closed, a manager may be scheduled again; its
// close takes it off its loop, with what it had posted there.
TEST_F(BusTest, CloseOrUnscheduleTakesAManagerOffItsRunLoop) {
    Plug();
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "closed" : "unscheduled");
        int attached = 0;
        IOHIDManagerRef manager = ScheduledManager(CountAttach, &attached);
        ASSERT_EQ(IOHIDManagerOpen(manager, kIOHIDOptionsTypeNone), kIOReturnSuccess);  // its announcement waits
        if (closed)
            IOHIDManagerClose(manager, kIOHIDOptionsTypeNone);
        else
            IOHIDManagerUnscheduleFromRunLoop(manager, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 0), kCFRunLoopRunFinished);  // nothing left in it
        EXPECT_EQ(attached, 0);

        IOHIDManagerScheduleWithRunLoop(manager, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
        ASSERT_EQ(IOHIDManagerOpen(manager, kIOHIDOptionsTypeNone), kIOReturnSuccess);
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 1), kCFRunLoopRunHandledSource);
        EXPECT_EQ(attached, 1);
        DropManager(manager);
    }
}

struct Announced {
    std::vector<IOHIDDeviceRef> devices;
    std::vector<std::thread::id> threads;
};

void Announce(void* context, IOReturn, void*, IOHIDDeviceRef device) {
    auto* announced = static_cast<Announced*>(context);
    announced->devices.push_back(device);
    announced->threads.push_back(std::this_thread::get_id());
}

// A new matching of a manager whose device set exists calls the matching
// callback for each device of the new set before it returns, on the caller's
// thread, not through the run loop; what the loop held for the old set is
// dropped. An open manager also closes what no longer matches and opens the rest.
TEST_F(BusTest, NewMatchingOfAManagerWithDevicesAnnouncesThemAtOnce) {
    for (const bool open : {true, false}) {
        SCOPED_TRACE(open ? "open" : "never opened");
        vhid::Reset();
        IOHIDDeviceRef first = Plug(kVid, 1);
        IOHIDDeviceRef second = Plug(kVid, 2);
        IOHIDDeviceRef alsoSecond = Plug(kVid, 2);
        Announced announced;
        IOHIDManagerRef manager = ScheduledManager(Announce, &announced);
        SetProductMatching(manager, 1);  // makes the device set; nothing announced
        EXPECT_TRUE(announced.devices.empty());
        if (open) {
            ASSERT_EQ(IOHIDManagerOpen(manager, kIOHIDOptionsTypeNone), kIOReturnSuccess);
            EXPECT_TRUE(vhid::IsOpen(first));
            EXPECT_TRUE(announced.devices.empty());  // the open's announcements wait for the loop
        }

        SetProductMatching(manager, 2);
        EXPECT_EQ(announced.devices, (std::vector<IOHIDDeviceRef>{second, alsoSecond}));
        EXPECT_EQ(announced.threads, std::vector<std::thread::id>(2, std::this_thread::get_id()));
        EXPECT_FALSE(vhid::IsOpen(first));
        EXPECT_EQ(vhid::IsOpen(second), open);
        EXPECT_EQ(vhid::IsOpen(alsoSecond), open);
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 1), kCFRunLoopRunTimedOut);
        EXPECT_EQ(announced.devices.size(), 2u);
        DropManager(manager);
    }
}

// A new matching replaces the last one whole: a key the new dictionary leaves
// out no longer narrows the set.
TEST_F(BusTest, ANewMatchingReplacesTheLastOneWhole) {
    IOHIDDeviceRef first = Plug(kVid, 1);
    IOHIDDeviceRef second = Plug(kVid, 2);
    Announced announced;
    IOHIDManagerRef manager = ScheduledManager(Announce, &announced);
    SetProductMatching(manager, 1);
    ASSERT_EQ(IOHIDManagerOpen(manager, kIOHIDOptionsTypeNone), kIOReturnSuccess);
    EXPECT_FALSE(vhid::IsOpen(second));

    CFMutableDictionaryRef byVendor = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                &kCFTypeDictionaryValueCallBacks);
    const int vid = static_cast<int>(kVid);
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &vid);
    CFDictionarySetValue(byVendor, CFSTR(kIOHIDVendorIDKey), number);
    CFRelease(number);
    IOHIDManagerSetDeviceMatching(manager, byVendor);
    CFRelease(byVendor);
    EXPECT_EQ(announced.devices, (std::vector<IOHIDDeviceRef>{first, second}));
    EXPECT_TRUE(vhid::IsOpen(first));
    EXPECT_TRUE(vhid::IsOpen(second));
    DropManager(manager);
}

// The stand-in matches by the ids and primary usage only: a matching key it
// does not know, or a value that is no number, matches no device, as a Mac's
// manager finds no device with a property it lacks or a value unequal to its
// own. Only an empty dictionary matches every device.
TEST_F(BusTest, AMatchingKeyTheStandInDoesNotKnowMatchesNothing) {
    struct Entry {
        const char* key;
        long long number;       // unless `text`
        const char* text;       // a string value
    };
    struct Case {
        const char* name;
        std::vector<Entry> matching;
        bool matches;  // the two Tavrins, and never the other vendor's device
    };
    const Case cases[] = {
        {"the vendor id", {{kIOHIDVendorIDKey, kVid, nullptr}}, true},
        {"an empty dictionary", {}, true},
        {"an unknown key alone", {{"LocationID", 5, nullptr}}, false},
        {"an unknown key and the vendor id", {{kIOHIDVendorIDKey, kVid, nullptr}, {"LocationID", 5, nullptr}}, false},
        {"an unknown key with a string", {{kIOHIDVendorIDKey, kVid, nullptr}, {"Transport", 0, "USB"}}, false},
        {"the vendor id as a string", {{kIOHIDVendorIDKey, 0, "4617"}}, false},
        {"a property the stand-in does not match by", {{kIOHIDSerialNumberKey, 0, "TAV-1"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vhid::Reset();
        const std::vector<IOHIDDeviceRef> tavrins = {Plug(), Plug(kVid, 2)};
        IOHIDDeviceRef other = Plug(0x0483, kPid);
        std::vector<IOHIDDeviceRef> announced;
        IOHIDManagerRef manager = ScheduledManager(
            [](void* context, IOReturn, void*, IOHIDDeviceRef device) {
                static_cast<std::vector<IOHIDDeviceRef>*>(context)->push_back(device);
            },
            &announced);
        CFMutableDictionaryRef matching = CFDictionaryCreateMutable(
            kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        for (const Entry& e : c.matching) {
            if (e.text) {
                CFDictionarySetValue(matching, CFStandInConstantString(e.key), CFStandInConstantString(e.text));
                continue;
            }
            const int value = static_cast<int>(e.number);
            CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &value);
            CFDictionarySetValue(matching, CFStandInConstantString(e.key), number);
            CFRelease(number);
        }
        IOHIDManagerSetDeviceMatching(manager, matching);
        CFRelease(matching);
        EXPECT_EQ(IOHIDManagerOpen(manager, kIOHIDOptionsTypeNone), kIOReturnSuccess);
        IOHIDDeviceRef later = Plug();  // and what arrives while it is open
        while (CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 1) == kCFRunLoopRunHandledSource) {
        }
        std::vector<IOHIDDeviceRef> expected = tavrins;
        if (c.matching.empty()) expected.push_back(other);
        expected.push_back(later);
        if (!c.matches) expected.clear();
        EXPECT_EQ(announced, expected);
        for (IOHIDDeviceRef device : {tavrins[0], tavrins[1], later}) EXPECT_EQ(vhid::IsOpen(device), c.matches);
        EXPECT_EQ(vhid::IsOpen(other), c.matching.empty());
        DropManager(manager);
    }
}

}  // namespace
}  // namespace machid
