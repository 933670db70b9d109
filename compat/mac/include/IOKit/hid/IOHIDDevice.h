#ifndef DAXO_COMPAT_IOHIDDEVICE_H
#define DAXO_COMPAT_IOHIDDEVICE_H

#include <IOKit/hid/IOHIDBase.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A device has one open flag in the process: opening an open device (also one a
 * manager opened) succeeds and changes nothing. Fails with kIOReturnNoDevice once
 * unplugged, kIOReturnNotPermitted when the device refuses. */
IOReturn IOHIDDeviceOpen(IOHIDDeviceRef device, IOOptionBits options);
/* The first close closes the device, however often it was opened; reports not yet
 * handed to the callback are dropped. kIOReturnNotOpen when it is not open. */
IOReturn IOHIDDeviceClose(IOHIDDeviceRef device, IOOptionBits options);
/* Scheduling on another run loop adds that loop; unscheduling removes only the one named. */
void IOHIDDeviceScheduleWithRunLoop(IOHIDDeviceRef device, CFRunLoopRef runLoop, CFStringRef runLoopMode);
void IOHIDDeviceUnscheduleFromRunLoop(IOHIDDeviceRef device, CFRunLoopRef runLoop, CFStringRef runLoopMode);
/* Input reports reach `callback` through a run loop the device is scheduled on,
 * while it is open: each is written into `report`, the caller's buffer of
 * `reportLength` bytes, cut at that length, and the callback gets that buffer. */
void IOHIDDeviceRegisterInputReportCallback(IOHIDDeviceRef device, uint8_t* report, CFIndex reportLength,
                                            IOHIDReportCallback callback, void* context);
/* Synchronous: returns when the device has taken the report. */
IOReturn IOHIDDeviceSetReport(IOHIDDeviceRef device, IOHIDReportType reportType, CFIndex reportID,
                              const uint8_t* report, CFIndex reportLength);
/* Get rule: not retained for the caller. NULL when the device has no such property. */
CFTypeRef IOHIDDeviceGetProperty(IOHIDDeviceRef device, CFStringRef key);

#ifdef __cplusplus
}
#endif

#endif
