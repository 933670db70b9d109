#ifndef DAXO_COMPAT_COREFOUNDATION_H
#define DAXO_COMPAT_COREFOUNDATION_H

/* The part of CoreFoundation the macOS HID backend and its tests use, with the
 * same names, types and semantics: reference-counted objects (Create rule; a
 * release past zero stops the process with a message), strings, numbers,
 * mutable dictionaries, and a real per-thread run loop with timers. Sources and
 * timers fire only on the thread whose run loop they were scheduled on, and only
 * while that run loop runs in their mode. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char Boolean;
typedef int32_t SInt32;
typedef uint32_t UInt32;
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFOptionFlags;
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
/* A retain or release of NULL, or of an object already released to zero, stops
 * the process with a message on standard error. */
CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);

/* --- strings (UTF-8 inside) */
enum { kCFStringEncodingUTF8 = 0x08000100 };
CFTypeID CFStringGetTypeID(void);
/* Interned, never freed; what CFSTR expands to. */
CFStringRef CFStandInConstantString(const char* cStr);
#define CFSTR(cStr) CFStandInConstantString("" cStr "")
/* Length in UTF-16 units. */
CFIndex CFStringGetLength(CFStringRef theString);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
/* Copies the string and its NUL; false (buffer untouched) when it does not fit. */
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);

/* --- numbers */
typedef CFIndex CFNumberType;
enum { kCFNumberIntType = 9 };
CFTypeID CFNumberGetTypeID(void);
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType theType, const void* valuePtr);
/* Writes the value as `theType`; false when it does not fit (the value written is then cut). */
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);

/* --- dictionaries */
/* Only the CF-type callbacks exist: keys compare as strings by content; keys and
 * values are retained. */
typedef struct CFStandInDictionaryKeyCallBacks CFDictionaryKeyCallBacks;
typedef struct CFStandInDictionaryValueCallBacks CFDictionaryValueCallBacks;
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value);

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
/* One run of the current thread's loop in `mode`: Finished at once when the mode has
 * no sources and no timers. Each pass services what is ready (only the first source
 * that fires when returnAfterSourceHandled is set, and then no timer), then answers
 * HandledSource, else TimedOut once the seconds are over, else Stopped, else Finished
 * when the mode has become empty, else sleeps and passes again. A seconds value of 0
 * or less makes one pass. */
CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds,
                                      Boolean returnAfterSourceHandled);
/* Ends the innermost run of `rl`; callable from any thread. No effect while it is not running. */
void CFRunLoopStop(CFRunLoopRef rl);

typedef void (*CFRunLoopTimerCallBack)(CFRunLoopTimerRef timer, void* info);
typedef struct {
    CFIndex version;
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
} CFRunLoopTimerContext;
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
