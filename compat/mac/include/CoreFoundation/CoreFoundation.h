#ifndef DAXO_COMPAT_COREFOUNDATION_H
#define DAXO_COMPAT_COREFOUNDATION_H

/* The part of CoreFoundation the macOS HID backend uses, with the same names,
 * types and semantics: reference-counted objects (Create/Copy rule), strings,
 * numbers, mutable dictionaries, and a real per-thread run loop with one-shot
 * timers. Sources and timers fire only on the thread whose run loop they were
 * scheduled on, and only while that run loop runs in their mode. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef int32_t SInt32;
typedef uint32_t UInt32;
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFOptionFlags;
typedef unsigned long CFHashCode;
typedef double CFTimeInterval;
typedef CFTimeInterval CFAbsoluteTime;
typedef UInt32 CFStringEncoding;

typedef const void* CFTypeRef;
typedef const struct CFStandInAllocator* CFAllocatorRef;
typedef const struct CFStandInString* CFStringRef;
typedef const struct CFStandInNumber* CFNumberRef;
typedef const struct CFStandInDictionary* CFDictionaryRef;
typedef struct CFStandInDictionary* CFMutableDictionaryRef;
typedef struct CFStandInRunLoop* CFRunLoopRef;
typedef struct CFStandInRunLoopTimer* CFRunLoopTimerRef;
typedef CFStringRef CFRunLoopMode;

/* kCFAllocatorDefault is the null allocator, as on the platform. */
extern const CFAllocatorRef kCFAllocatorDefault;

/* --- objects */
CFTypeID CFGetTypeID(CFTypeRef cf);
CFTypeRef CFRetain(CFTypeRef cf);
/* REQUIRES: cf is not NULL. */
void CFRelease(CFTypeRef cf);

/* --- strings (UTF-8 inside) */
enum { kCFStringEncodingUTF8 = 0x08000100 };
CFTypeID CFStringGetTypeID(void);
/* Interned, never freed; what CFSTR expands to. */
CFStringRef CFStandInConstantString(const char* cStr);
#define CFSTR(cStr) CFStandInConstantString("" cStr "")
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);
/* Length in UTF-16 units. */
CFIndex CFStringGetLength(CFStringRef theString);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
/* Copies the string and its NUL; false (buffer untouched) when it does not fit. */
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);

/* --- numbers */
typedef CFIndex CFNumberType;
enum {
    kCFNumberSInt32Type = 3,
    kCFNumberSInt64Type = 4,
    kCFNumberIntType = 9,
    kCFNumberLongType = 10,
};
CFTypeID CFNumberGetTypeID(void);
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType theType, const void* valuePtr);
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);

/* --- dictionaries */
typedef const void* (*CFDictionaryRetainCallBack)(CFAllocatorRef allocator, const void* value);
typedef void (*CFDictionaryReleaseCallBack)(CFAllocatorRef allocator, const void* value);
typedef CFStringRef (*CFDictionaryCopyDescriptionCallBack)(const void* value);
typedef Boolean (*CFDictionaryEqualCallBack)(const void* value1, const void* value2);
typedef CFHashCode (*CFDictionaryHashCallBack)(const void* value);
typedef struct {
    CFIndex version;
    CFDictionaryRetainCallBack retain;
    CFDictionaryReleaseCallBack release;
    CFDictionaryCopyDescriptionCallBack copyDescription;
    CFDictionaryEqualCallBack equal;
    CFDictionaryHashCallBack hash;
} CFDictionaryKeyCallBacks;
typedef struct {
    CFIndex version;
    CFDictionaryRetainCallBack retain;
    CFDictionaryReleaseCallBack release;
    CFDictionaryCopyDescriptionCallBack copyDescription;
    CFDictionaryEqualCallBack equal;
} CFDictionaryValueCallBacks;
/* Keys compare as strings by content; keys and values are retained. */
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
CFTypeID CFDictionaryGetTypeID(void);
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value);
/* Get rule: the value is not retained for the caller. NULL when absent. */
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key);

/* --- time: seconds since 2001-01-01 00:00:00 UTC */
CFAbsoluteTime CFAbsoluteTimeGetCurrent(void);

/* --- run loop */
extern const CFRunLoopMode kCFRunLoopDefaultMode;

typedef SInt32 CFRunLoopRunResult;
enum {
    kCFRunLoopRunFinished = 1,      /* the mode has no sources and no timers */
    kCFRunLoopRunStopped = 2,       /* CFRunLoopStop */
    kCFRunLoopRunTimedOut = 3,      /* the seconds ran out */
    kCFRunLoopRunHandledSource = 4, /* a source fired and returnAfterSourceHandled was set */
};

/* The calling thread's run loop, made on first use; not retained for the caller. */
CFRunLoopRef CFRunLoopGetCurrent(void);
/* Runs the current thread's loop in the default mode until stopped or finished. */
void CFRunLoopRun(void);
/* One run of the current thread's loop in `mode`. A seconds value of 0 or less makes
 * one pass over what is ready and returns. */
CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds,
                                      Boolean returnAfterSourceHandled);
/* Ends the innermost run of `rl`; callable from any thread. No effect while it is not running. */
void CFRunLoopStop(CFRunLoopRef rl);
void CFRunLoopWakeUp(CFRunLoopRef rl);

typedef void (*CFRunLoopTimerCallBack)(CFRunLoopTimerRef timer, void* info);
typedef struct {
    CFIndex version;
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
} CFRunLoopTimerContext;
CFTypeID CFRunLoopTimerGetTypeID(void);
/* An interval of 0 or less makes a one-shot timer, invalidated after it fires. */
CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef allocator, CFAbsoluteTime fireDate,
                                       CFTimeInterval interval, CFOptionFlags flags, CFIndex order,
                                       CFRunLoopTimerCallBack callout, CFRunLoopTimerContext* context);
void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode);
void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer);
Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer);

#ifdef __cplusplus
}
#endif

#endif
