#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/hid/IOHIDLib.h>

#include "compat/mac/HidBus.h"

// The virtual HID bus behind the IOKit stand-in: what tests and device simulators
// use in place of hardware. Every call is thread-safe and may come from any
// thread; the events it raises (attach, removal, input) reach IOKit callbacks
// only through the run loop that the manager or device is scheduled on, while
// that run loop runs, as on a Mac. No callback runs with the bus lock held.
//
// The managers of a process see this bus once it has chosen it (Use), plugged a
// device in here (Attach) or reset it (Reset); the other bus is the system's
// hidraw devices (HidrawBus.h).
namespace vhid {

struct DeviceDescription : hidbus::DeviceIdentity {
    bool openable = true;  // false: every open fails with kIOReturnNotPermitted
};

// Managers that open from now on see the devices of this bus.
void Use();

// Called on the thread that calls IOHIDDeviceSetReport, without the bus lock,
// before SetReport returns. It may deliver input, attach or detach.
using OutputHandler = std::function<void(IOHIDDeviceRef device, IOHIDReportType type, CFIndex reportId,
                                         const std::vector<uint8_t>& report)>;

// Plugs in a device. Open managers whose matching it meets open it and learn of it
// through their run loops. The device is a CoreFoundation object with one reference,
// the bus's, until it is unplugged. The returned pointer stays usable by the calls
// of this header for the life of the process, also after detach.
IOHIDDeviceRef Attach(const DeviceDescription& desc);

// Unplugs a device: it can no longer be opened or written, open managers whose
// matching it meets drop it from their device set (open still, if it was: its
// owner closes it) and get the removal through their run loops, and the bus
// drops its reference. Reports posted before stay posted.
void Detach(IOHIDDeviceRef device);

// Hands an input report to the device's input callback through a run loop the device
// is scheduled on (the first of them to run, when there are several): the report is
// written into the buffer registered with the callback, cut at its length, and the
// callback gets that buffer and the length written. `sender` null means the device
// itself. Returns false (report lost, as on the wire) when the device is unplugged,
// not open, not scheduled or has no input callback. A report posted before an
// unplug still arrives, ahead of the removal.
bool DeliverInput(IOHIDDeviceRef device, const std::vector<uint8_t>& report,
                  IOReturn result = kIOReturnSuccess, const void* sender = nullptr);

// Sees and answers the output reports sent to `device`. An empty handler drops them.
void SetOutputHandler(IOHIDDeviceRef device, OutputHandler handler);

// From now on IOHIDDeviceSetReport on `device` returns `result` without reaching the
// handler, when `result` is not kIOReturnSuccess.
void SetSetReportResult(IOHIDDeviceRef device, IOReturn result);

bool IsAttached(IOHIDDeviceRef device);
// Whether the device is open: the process has one open of it, made by the first
// IOHIDDeviceOpen or manager that opens it and ended by the first close.
bool IsOpen(IOHIDDeviceRef device);
// From now on IOHIDDeviceClose of a device of this bus waits `delay` before it
// closes it, the state lock free meanwhile: an owner slow to let go, as a worker
// still closing its device while the window has moved on. Reset clears it.
void SetCloseDelay(std::chrono::milliseconds delay);

// The devices of this bus open now.
std::size_t OpenDeviceCount();

// How often the bus has opened the device's own end, as hardware opens its node:
// once for each open of a device that was closed, never for one already open.
unsigned EndOpenCount(IOHIDDeviceRef device);
// Whether the device is scheduled on some run loop.
bool IsScheduled(IOHIDDeviceRef device);

// CoreFoundation objects with a reference left, devices included (CFSTR constants
// excluded): a caller that balances its Create, Retain and Release calls leaves
// this unchanged once the devices it used are unplugged.
std::size_t LiveObjectCount();

// Detaches, closes and unschedules every device of this bus without removal
// events, and clears the injected failures and handlers: run loops are left with
// nothing of the devices in them. For a test's set-up, when no run loop is using the bus.
void Reset();

}  // namespace vhid
