#ifndef DAXO_COMPAT_IOHIDMANAGER_H
#define DAXO_COMPAT_IOHIDMANAGER_H

#include <IOKit/hid/IOHIDBase.h>
#include <IOKit/hid/IOHIDDevice.h>

#ifdef __cplusplus
extern "C" {
#endif

CFTypeID IOHIDManagerGetTypeID(void);
IOHIDManagerRef IOHIDManagerCreate(CFAllocatorRef allocator, IOOptionBits options);
/* Keys: VendorID, ProductID, PrimaryUsagePage, PrimaryUsage. NULL matches every device.
 * The first matching (or open) makes the manager's device set. A matching set after
 * that makes it again at once: devices that no longer match are closed, an open
 * manager opens those that now match, and the matching callback is called for each
 * device of the new set before this returns, on the calling thread. */
void IOHIDManagerSetDeviceMatching(IOHIDManagerRef manager, CFDictionaryRef matching);
/* A manager is scheduled on one run loop and mode at most: scheduling one that is
 * scheduled already stops the process, as IOKit's assertion does. */
void IOHIDManagerScheduleWithRunLoop(IOHIDManagerRef manager, CFRunLoopRef runLoop, CFStringRef runLoopMode);
/* Only from the loop and mode it is scheduled on; then it may be scheduled again. */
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
/* Closes the devices the manager opened (each one's only open, whoever else opened
 * it too) and unschedules the manager from its run loop. The last release of a
 * manager does the same. */
IOReturn IOHIDManagerClose(IOHIDManagerRef manager, IOOptionBits options);

#ifdef __cplusplus
}
#endif

#endif
