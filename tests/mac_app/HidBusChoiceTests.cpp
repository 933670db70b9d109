// Which bus the program's HID manager sees, from its DAXO_VIRTUAL_TAVRIN setting:
// set, whatever its value (even one that plugs nothing in), the virtual bus; unset,
// the system's hidraw devices, where a device of the virtual bus is not.
#include <gtest/gtest.h>

#include "app/mac/HidBusChoice.h"
#include "compat/mac/VirtualHidBus.h"

namespace {

// Ids no real device here has, so the hidraw bus matches nothing.
constexpr int kVid = 0xFFF1;
constexpr int kPid = 0x7A51;

void Count(void* context, IOReturn, void*, IOHIDDeviceRef) { ++*static_cast<int*>(context); }

// The devices a manager for kVid:kPid on this thread's run loop is told of.
int DevicesAManagerSees() {
    IOHIDManagerRef manager = IOHIDManagerCreate(kCFAllocatorDefault, kIOHIDOptionsTypeNone);
    CFMutableDictionaryRef matching = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                &kCFTypeDictionaryValueCallBacks);
    for (auto [key, value] : {std::pair{kIOHIDVendorIDKey, kVid}, std::pair{kIOHIDProductIDKey, kPid}}) {
        CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &value);
        CFDictionarySetValue(matching, CFStandInConstantString(key), number);
        CFRelease(number);
    }
    IOHIDManagerSetDeviceMatching(manager, matching);
    CFRelease(matching);
    int seen = 0;
    IOHIDManagerScheduleWithRunLoop(manager, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    IOHIDManagerRegisterDeviceMatchingCallback(manager, Count, &seen);
    EXPECT_EQ(IOHIDManagerOpen(manager, kIOHIDOptionsTypeNone), kIOReturnSuccess);
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, 0);
    IOHIDManagerClose(manager, kIOHIDOptionsTypeNone);
    CFRelease(manager);
    return seen;
}

TEST(HidBusChoice, TheVirtualSettingChoosesTheVirtualBus) {
    vhid::DeviceDescription tavrin;
    tavrin.vendorId = kVid;
    tavrin.productId = kPid;
    vhid::Attach(tavrin);
    const struct {
        const char* setting;
        int seen;
    } cases[] = {
        {nullptr, 0},
        {"on", 1},
        {"--sim-absent", 1},
        {"", 1},
        {nullptr, 0},  // and back
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting ? std::string("DAXO_VIRTUAL_TAVRIN=\"") + c.setting + "\"" : "unset");
        ChooseHidBus(c.setting);
        EXPECT_EQ(DevicesAManagerSees(), c.seen);
    }
}

}  // namespace
