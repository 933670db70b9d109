#include "hid/mac/HIDDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr int kInputBufferSize = 64;
constexpr int kSerialBytes = 24;

// One input report waiting for receive.
struct hid_buf_struct {
    hid_buf_struct* next;
    int len;
    unsigned char buf[kInputBufferSize];
};

// One opened (or once opened) device. `open` drops to 0 on close or removal; the
// record itself is freed only when the list is discarded.
struct hid_struct {
    IOHIDDeviceRef ref;
    int open;
    uint8_t buffer[kInputBufferSize];  // handed to IOKit for this device's input reports
    hid_buf_struct* first_buf;         // oldest queued report
    hid_buf_struct* last_buf;          // newest
    hid_struct* prev;
    hid_struct* next;
};

// The process-wide list in attach order. It owns its records and they own their
// queues; free_all_hid is the only place that frees them.
hid_struct* first_hid = nullptr;
hid_struct* last_hid = nullptr;

void Diagnostic(const char* line) {
    std::puts(line);
    std::fflush(stdout);
}

// Takes the record's device off this thread's run loop, where attach_callback
// scheduled it, closes it and drops the record's reference; also for a removed
// device, whose reference the record kept. Must run on the thread that opened it:
// unscheduled from any other loop, the device would go on delivering there into a
// record about to be freed.
void release_device(hid_struct* hid) {
    if (!hid->ref) return;
    IOHIDDeviceUnscheduleFromRunLoop(hid->ref, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    IOHIDDeviceClose(hid->ref, kIOHIDOptionsTypeNone);
    CFRelease(hid->ref);
    hid->ref = nullptr;
}

void hid_close(hid_struct* hid) {
    if (!hid || !hid->open || !hid->ref) return;
    release_device(hid);
}

void free_queue(hid_struct* hid) {
    hid_buf_struct* queued = hid->first_buf;
    while (queued) {
        hid_buf_struct* next_buf = queued->next;
        delete queued;
        queued = next_buf;
    }
    hid->first_buf = nullptr;
    hid->last_buf = nullptr;
}

// The list's devices are all closed by now when an instance ended on the thread
// that opened them, so this frees records that no device delivers into.
void free_all_hid() {
    hid_struct* hid = first_hid;
    while (hid) {
        release_device(hid);
        free_queue(hid);
        hid_struct* next = hid->next;
        delete hid;
        hid = next;
    }
    first_hid = nullptr;
    last_hid = nullptr;
}

hid_struct* get_hid(int num) {
    hid_struct* hid = first_hid;
    for (int i = 0; i < num && hid; ++i) hid = hid->next;
    return hid;
}

int take_report(hid_struct* hid, void* buf, int len) {
    hid_buf_struct* oldest = hid->first_buf;
    const unsigned count = std::min(static_cast<unsigned>(oldest->len), static_cast<unsigned>(len));
    std::memcpy(buf, oldest->buf, count);
    hid->first_buf = oldest->next;
    if (!hid->first_buf) hid->last_buf = nullptr;
    delete oldest;
    return static_cast<int>(count);
}

void input_callback(void* context, IOReturn result, void* sender, IOHIDReportType, uint32_t, uint8_t* report,
                    CFIndex report_length) {
    auto* hid = static_cast<hid_struct*>(context);
    if (result != kIOReturnSuccess || report_length <= 0 || !hid || sender != hid->ref) return;
    auto* queued = new (std::nothrow) hid_buf_struct{};
    if (!queued) return;
    const CFIndex count = std::min<CFIndex>(report_length, kInputBufferSize);
    std::memcpy(queued->buf, report, static_cast<size_t>(count));
    queued->len = static_cast<int>(count);
    if (hid->first_buf) {
        hid->last_buf->next = queued;
    } else {
        hid->first_buf = queued;
    }
    hid->last_buf = queued;
    // Wakes a receive that waits in CFRunLoopRun.
    CFRunLoopStop(CFRunLoopGetCurrent());
}

void attach_callback(void*, IOReturn, void*, IOHIDDeviceRef device) {
    Diagnostic("attach callback");
    if (IOHIDDeviceOpen(device, kIOHIDOptionsTypeNone) != kIOReturnSuccess) return;
    auto* hid = new (std::nothrow) hid_struct{};
    if (!hid) {
        IOHIDDeviceClose(device, kIOHIDOptionsTypeNone);
        return;
    }
    IOHIDDeviceScheduleWithRunLoop(device, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    IOHIDDeviceRegisterInputReportCallback(device, hid->buffer, sizeof hid->buffer, input_callback, hid);
    // The callback's reference is the manager's: the record keeps its own, since
    // it outlives the manager (the destructor releases it) until the next open.
    hid->ref = static_cast<IOHIDDeviceRef>(const_cast<void*>(CFRetain(device)));
    hid->open = 1;
    hid->prev = last_hid;
    if (last_hid) {
        last_hid->next = hid;
    } else {
        first_hid = hid;
    }
    last_hid = hid;
}

void detach_callback(void*, IOReturn, void*, IOHIDDeviceRef device) {
    Diagnostic("detach callback");
    for (hid_struct* hid = first_hid; hid; hid = hid->next) {
        if (hid->ref == device) {
            // The record keeps its place so that indices stay stable until the next open.
            hid->open = 0;
            CFRunLoopStop(CFRunLoopGetCurrent());
            return;
        }
    }
}

void timeout_callback(CFRunLoopTimerRef, void* info) {
    Diagnostic("timeout_callback");
    *static_cast<int*>(info) = 1;
    CFRunLoopStop(CFRunLoopGetCurrent());
}

void put_number(CFMutableDictionaryRef dict, CFStringRef key, int value) {
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &value);
    if (!number) return;
    CFDictionarySetValue(dict, key, number);
    CFRelease(number);
}

}  // namespace

CHIDDevice::CHIDDevice() : hid_manager(nullptr) {
    // Records left by an earlier instance are closed and freed rather than dropped.
    free_all_hid();
}

CHIDDevice::~CHIDDevice() {
    if (!hid_manager) return;
    // Every device still scheduled on this thread's run loop is closed here, where
    // it was opened, and not by whichever thread empties the list next: a second
    // matching device, or one plugged in again, stays open after close(0).
    for (hid_struct* hid = first_hid; hid; hid = hid->next) {
        release_device(hid);
        hid->open = 0;
    }
    release_manager();
}

// Off this thread's run loop, closed and released, so that neither the manager
// nor its callbacks outlive the open that made it.
void CHIDDevice::release_manager() {
    if (!hid_manager) return;
    IOHIDManagerUnscheduleFromRunLoop(hid_manager, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    IOHIDManagerClose(hid_manager, kIOHIDOptionsTypeNone);
    CFRelease(hid_manager);
    hid_manager = nullptr;
}

int CHIDDevice::open(int max, int vid, int pid, int usage_page, int usage) {
    free_all_hid();
    // IOKit schedules a manager once and announces a new matching of a manager
    // that has devices at once, outside the run loop: each open takes a new one.
    release_manager();
    if (max <= 0) return 0;

    hid_manager = IOHIDManagerCreate(kCFAllocatorDefault, kIOHIDOptionsTypeNone);
    if (!hid_manager) return 0;
    if (CFGetTypeID(hid_manager) != IOHIDManagerGetTypeID()) {
        CFRelease(hid_manager);
        hid_manager = nullptr;
        return 0;
    }

    if (vid > 0 || pid > 0 || usage_page > 0 || usage > 0) {
        CFMutableDictionaryRef dict = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                &kCFTypeDictionaryValueCallBacks);
        if (!dict) {
            release_manager();
            return 0;
        }
        if (vid > 0) put_number(dict, CFSTR(kIOHIDVendorIDKey), vid);
        if (pid > 0) put_number(dict, CFSTR(kIOHIDProductIDKey), pid);
        if (usage_page > 0) put_number(dict, CFSTR(kIOHIDPrimaryUsagePageKey), usage_page);
        if (usage > 0) put_number(dict, CFSTR(kIOHIDPrimaryUsageKey), usage);
        IOHIDManagerSetDeviceMatching(hid_manager, dict);
        CFRelease(dict);
    } else {
        IOHIDManagerSetDeviceMatching(hid_manager, nullptr);  // every device
    }

    // Matching first, callbacks after: every device then comes through the run loop.
    IOHIDManagerScheduleWithRunLoop(hid_manager, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    IOHIDManagerRegisterDeviceMatchingCallback(hid_manager, attach_callback, nullptr);
    IOHIDManagerRegisterDeviceRemovalCallback(hid_manager, detach_callback, nullptr);
    if (IOHIDManagerOpen(hid_manager, kIOHIDOptionsTypeNone) != kIOReturnSuccess) {
        release_manager();
        return 0;
    }

    Diagnostic("run loop");
    // The matching callbacks of the devices attached now arrive one source at a time.
    while (CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true) == kCFRunLoopRunHandledSource) {
    }

    int count = 0;
    for (hid_struct* hid = first_hid; hid; hid = hid->next) ++count;
    return count;
}

int CHIDDevice::receive(int num, void* buf, int len, int timeout) {
    if (len < 1) return 0;
    hid_struct* hid = get_hid(num);
    if (!hid || !hid->open) return -1;
    if (hid->first_buf) return take_report(hid, buf, len);

    const CFTimeInterval seconds = timeout / 1000.0;
    int timed_out = 0;
    CFRunLoopTimerContext context = {0, &timed_out, nullptr, nullptr, nullptr};
    CFRunLoopTimerRef timer = CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + seconds, 0, 0, 0,
                                                   timeout_callback, &context);
    if (!timer) return 0;  // without its timer the wait would have no end
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopDefaultMode);

    int result;
    for (;;) {
        CFRunLoopRun();
        if (hid->first_buf) {
            result = take_report(hid, buf, len);
            break;
        }
        if (!hid->open) {
            Diagnostic("CHIDDevice_recv, device not open");
            result = -1;
            break;
        }
        if (timed_out) {
            result = 0;
            break;
        }
        // Stopped for another device (its report or removal): keep waiting.
    }
    CFRunLoopTimerInvalidate(timer);
    CFRelease(timer);
    return result;
}

int CHIDDevice::send(int num, void* buf, int len, int) {
    hid_struct* hid = get_hid(num);
    if (!hid || !hid->open) return -1;
    const IOReturn ret = IOHIDDeviceSetReport(hid->ref, kIOHIDReportTypeOutput, 0, static_cast<const uint8_t*>(buf), len);
    return ret == kIOReturnSuccess ? len : -1;
}

int CHIDDevice::getserial(int num, void* buf) {
    hid_struct* hid = get_hid(num);
    if (!hid || !hid->open) return -1;
    CFTypeRef property = IOHIDDeviceGetProperty(hid->ref, CFSTR(kIOHIDSerialNumberKey));
    if (!property || CFGetTypeID(property) != CFStringGetTypeID()) return -1;
    auto serial = static_cast<CFStringRef>(property);
    const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(serial), kCFStringEncodingUTF8) + 1;
    std::vector<char> utf8(static_cast<size_t>(size));
    if (!CFStringGetCString(serial, utf8.data(), size, kCFStringEncodingUTF8)) return -1;
    size_t count = std::strlen(utf8.data());
    if (count > kSerialBytes - 1) {
        count = kSerialBytes - 1;
        // Never split a character: back up while the first byte left out continues one.
        while (count > 0 && (static_cast<unsigned char>(utf8[count]) & 0xC0) == 0x80) --count;
    }
    std::memset(buf, 0, kSerialBytes);
    std::memcpy(buf, utf8.data(), count);
    return 0;
}

void CHIDDevice::flush(int num) {
    hid_struct* hid = get_hid(num);
    if (!hid || !hid->open) return;
    // What IOKit has for the run loop now comes in first, one source at a time.
    while (CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true) == kCFRunLoopRunHandledSource) {
    }
    free_queue(hid);
}

void CHIDDevice::close(int num) {
    hid_struct* hid = get_hid(num);
    if (!hid || hid->open != 1) return;
    hid_close(hid);
    hid->open = 0;
}
