/*
 * Defines property names as string literals, which CFSTR needs for its pasting, along with the
 * report types and the option value HID calls take.
 */
#ifndef DAXO_COMPAT_IOHIDKEYS_H
#define DAXO_COMPAT_IOHIDKEYS_H

#define kIOHIDVendorIDKey "VendorID"
#define kIOHIDProductIDKey "ProductID"
#define kIOHIDPrimaryUsagePageKey "PrimaryUsagePage"
#define kIOHIDPrimaryUsageKey "PrimaryUsage"
#define kIOHIDSerialNumberKey "SerialNumber"
#define kIOHIDProductKey "Product"
#define kIOHIDManufacturerKey "Manufacturer"

typedef enum IOHIDReportType {
    kIOHIDReportTypeInput = 0,
    kIOHIDReportTypeOutput
} IOHIDReportType;

enum { kIOHIDOptionsTypeNone = 0x00 };

#endif
