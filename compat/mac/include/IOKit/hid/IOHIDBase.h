#ifndef DAXO_COMPAT_IOHIDBASE_H
#define DAXO_COMPAT_IOHIDBASE_H

#include <stdint.h>

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOReturn.h>
#include <IOKit/hid/IOHIDKeys.h>

typedef struct IOHIDStandInDevice* IOHIDDeviceRef;
typedef struct IOHIDStandInManager* IOHIDManagerRef;

/* Matching and removal: sender is the manager. */
typedef void (*IOHIDDeviceCallback)(void* context, IOReturn result, void* sender, IOHIDDeviceRef device);
/* Input report: sender is the device that delivered it. */
typedef void (*IOHIDReportCallback)(void* context, IOReturn result, void* sender, IOHIDReportType type,
                                    uint32_t reportID, uint8_t* report, CFIndex reportLength);

#endif
