#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/hid/IOHIDLib.h>

// The DaxoUpdater CHIDDevice: finds devices with an IOKit HID manager, opens
// every matching one, queues the input reports each delivers, and waits for them
// by running the calling thread's run loop with a one-shot timer as the time-out.
//
// The platform layer under MacReportLink (the engine's one link contract). Its
// calls and counts are the ones the Windows program's CHIDDevice agrees with:
// open gives the number of devices opened, send and receive the bytes moved,
// 0 for a transfer that timed out and -1 for one that failed.
//
// The opened devices live on one process-wide list, shared by all instances and
// addressed by index (0 or less: the first; past the end: none). Constructing an
// instance, or calling open, empties it. So one instance is in use at a time, and
// every call on it runs on the thread that called open: IOKit delivers devices
// and reports only through that thread's run loop, while open or receive runs it.
// Each open makes a manager of its own and drops the one before.
// Diagnostic lines go to standard output.
class CHIDDevice {
public:
    CHIDDevice();
    // When the instance has a manager: closes every device on the list (on this
    // thread, which must be the one that called open), then closes and releases the
    // manager. The records stay on the list, closed, until the next open or construction.
    ~CHIDDevice();
    CHIDDevice(const CHIDDevice&) = delete;
    CHIDDevice& operator=(const CHIDDevice&) = delete;

    // Closes every device on the list and discards the list, closes and releases
    // the manager of the last open, then, with a new manager, opens every HID
    // device whose ids and usages equal the positive arguments (0 or less: any).
    // Returns the number of devices now on the list; 0 when none was opened, when
    // `max` is 0 or less (nothing is searched) or when the manager failed.
    // Every positive `max` behaves alike.
    [[nodiscard]] int open(int max, int vid, int pid, int usage_page, int usage);

    // Takes the oldest queued report of device `num` into `buf` (at most `len`
    // bytes; reports are kept up to 64 bytes) and returns its byte count. With none
    // queued, runs the run loop until one arrives or `timeout` ms pass: 0 on
    // time-out, with `buf` untouched. 0 at once when `len` < 1. -1 when there is no
    // such device, or it was closed or unplugged before the call: reports still
    // queued for it stay queued and are never returned. A device unplugged while
    // receive waits gives -1 too, unless a report of its arrived in the same run of
    // the run loop: that report is returned, and the next call gives -1.
    [[nodiscard]] int receive(int num, void* buf, int len, int timeout);

    // Sends `len` bytes as output report 0 and returns `len`; -1 when there is no
    // such open device or the platform refused. Synchronous: `timeout` is unused.
    [[nodiscard]] int send(int num, void* buf, int len, int timeout);

    // Writes exactly 24 bytes into `buf`: the device's serial number in UTF-8, cut
    // to at most 23 bytes at a character boundary, NUL-padded. Returns 0, or -1
    // when there is no such open device or it has no serial-number string.
    [[nodiscard]] int getserial(int num, void* buf);

    // Takes in, without waiting, what the platform has delivered for the run loop
    // by now, then drops every report queued for device `num`, if it is open.
    void flush(int num);

    // Closes device `num` if it is open. Its record and queued reports stay on the list.
    void close(int num);

private:
    // Unschedules, closes and releases the manager, if there is one.
    void release_manager();

    IOHIDManagerRef hid_manager;
};
