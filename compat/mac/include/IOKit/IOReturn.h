/*
 * Gives the HID calls a signed result type and their codes: 0 is success, and the failures turn
 * negative through the cast.
 */
#ifndef DAXO_COMPAT_IORETURN_H
#define DAXO_COMPAT_IORETURN_H

#include <stdint.h>

/* IOKit result codes, with the platform's values. */
typedef int IOReturn;
typedef uint32_t IOOptionBits;

#define kIOReturnSuccess 0
#define kIOReturnError ((IOReturn)0xe00002bcU)
#define kIOReturnBadArgument ((IOReturn)0xe00002c2U)
#define kIOReturnNoDevice ((IOReturn)0xe00002c0U)
#define kIOReturnNotOpen ((IOReturn)0xe00002cdU)
#define kIOReturnNotPermitted ((IOReturn)0xe00002e2U)

#endif
