#ifndef DAXO_COMPAT_IOHIDMANAGER_H
#define DAXO_COMPAT_IOHIDMANAGER_H

#include <IOKit/hid/IOHIDBase.h>
#include <IOKit/hid/IOHIDDevice.h>

#ifdef __cplusplus
extern "C" {
#endif

CFTypeID IOHIDManagerGetTypeID(void);
IOHIDManagerRef IOHIDManagerCreate(CFAllocatorRef allocator, IOOptionBits options);
/* Keys: VendorID, ProductID, PrimaryUsagePage, PrimaryUsage. NULL matches every device. */
void IOHIDManagerSetDeviceMatching(IOHIDManagerRef manager, CFDictionaryRef matching);
void IOHIDManagerScheduleWithRunLoop(IOHIDManagerRef manager, CFRunLoopRef runLoop, CFStringRef runLoopMode);
void IOHIDManagerUnscheduleFromRunLoop(IOHIDManagerRef manager, CFRunLoopRef runLoop, CFStringRef runLoopMode);
void IOHIDManagerRegisterDeviceMatchingCallback(IOHIDManagerRef manager, IOHIDDeviceCallback callback, void* context);
void IOHIDManagerRegisterDeviceRemovalCallback(IOHIDManagerRef manager, IOHIDDeviceCallback callback, void* context);
/* Opens the matching devices attached now, and those attached later, and announces
 * each through the manager's run loop, with the removals, until IOHIDManagerClose.
 * A device that will not open is still announced, and makes the result its failure
 * (the manager is open all the same). A new matching or open starts the device set
 * again: events raised before it and not yet delivered are dropped, and devices
 * that no longer match are closed. */
IOReturn IOHIDManagerOpen(IOHIDManagerRef manager, IOOptionBits options);
/* Closes the devices the manager opened. The last release of an open manager does too. */
IOReturn IOHIDManagerClose(IOHIDManagerRef manager, IOOptionBits options);

#ifdef __cplusplus
}
#endif

#endif
