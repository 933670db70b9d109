#ifndef DAXO_COMPAT_IOHIDLIB_H
#define DAXO_COMPAT_IOHIDLIB_H

/* The IOKit HID manager and device calls of the macOS backend, over the virtual HID bus. */
#include <IOKit/hid/IOHIDBase.h>
#include <IOKit/hid/IOHIDDevice.h>
#include <IOKit/hid/IOHIDKeys.h>
#include <IOKit/hid/IOHIDManager.h>

#endif
