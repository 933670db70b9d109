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
/* Every open enumerates the matching devices attached now; their matching callbacks,
 * and those of later attachments and removals, come through the manager's run loop
 * until IOHIDManagerClose. A new matching or open starts the device set again:
 * events raised before it and not yet delivered are dropped. */
IOReturn IOHIDManagerOpen(IOHIDManagerRef manager, IOOptionBits options);
IOReturn IOHIDManagerClose(IOHIDManagerRef manager, IOOptionBits options);

#ifdef __cplusplus
}
#endif

#endif
