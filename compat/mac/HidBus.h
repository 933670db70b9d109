#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/hid/IOHIDLib.h>

// The seam between the IOKit HID stand-in and the buses behind it. The stand-in
// keeps the managers and devices: their run loops, matching, open flags and
// callbacks, the rules a Mac keeps. A bus brings its devices in and takes them
// out, and does what opening, closing and writing one means there. Two buses
// implement it: the virtual bus (VirtualHidBus.h) and the system's hidraw
// devices (HidrawBus.h); the program chooses which one its managers see.
//
// One lock, the state lock, guards the stand-in and every bus. Calls named
// ...Locked want it held; no IOKit callback runs while it is held.
namespace hidbus {

// What a device tells of itself as its properties: the matching keys and its strings.
struct DeviceIdentity {
    uint32_t vendorId = 0;
    uint32_t productId = 0;
    uint32_t usagePage = 0xFF00;
    uint32_t usage = 0x01;
    std::optional<std::string> serial;        // the "SerialNumber" property; none: no property
    std::optional<std::string> product;       // "Product"
    std::optional<std::string> manufacturer;  // "Manufacturer"
};

// A device's own end on its bus, owned by the device for the life of the process.
class DevicePort {
public:
    virtual ~DevicePort() = default;
    // Opens the attached device, which is not open yet. kIOReturnSuccess, or why
    // not: kIOReturnNotPermitted (this user may not), kIOReturnNoDevice, kIOReturnError.
    // State lock held.
    virtual IOReturn openLocked(IOHIDDeviceRef device) = 0;
    // Lets go of what the open took: the device closes, is reset, or has gone.
    // State lock held.
    virtual void closeLocked(IOHIDDeviceRef device) = 0;
    // IOHIDDeviceClose is about to close the device; called without the state
    // lock, on the closing thread. Nothing by default; a test bus may make the
    // owner slow to let go here.
    virtual void closing(IOHIDDeviceRef) {}
    // Writes an output report to the device, which was attached and open a moment
    // ago; returns once the device has taken it. Called without the state lock,
    // which it may take: what it hands the report to may call the stand-in.
    virtual IOReturn setReport(IOHIDDeviceRef device, IOHIDReportType type, CFIndex reportId, const uint8_t* report,
                               CFIndex length) = 0;
};

// A bus outlives the devices attached to it, or takes them off (ForgetLocked) first.
class Bus {
public:
    virtual ~Bus() = default;
    // A manager opens on this bus: the bus brings its devices up to date before
    // the manager looks at them. State lock held; on the opening thread.
    virtual void managerOpeningLocked(IOHIDManagerRef manager) = 0;
    // A device of this bus would not open for want of permission as a manager met
    // it: at the manager's open, or as the device arrived at an open manager.
    // State lock held.
    virtual void refusedLocked(IOHIDDeviceRef device) = 0;
};

std::mutex& StateLock();

// The bus the managers that open from now on see; a manager keeps the one it
// opened on. Before any is chosen, a manager sees no device.
void ChooseLocked(Bus* bus);

// Plugs in a device of `bus` with one reference, the bus's, until DetachLocked
// or ForgetLocked. The open managers of that bus that match it open it and learn
// of it through their run loops. The device, and `port` with it, lives as long as
// the process.
IOHIDDeviceRef AttachLocked(Bus& bus, const DeviceIdentity& identity, std::unique_ptr<DevicePort> port);

// Unplugs an attached device: it can no longer be opened or written, the open
// managers that match it drop it from their sets (open still, if it was: its
// owner closes it) and get the removal through their run loops, and the bus's
// reference goes. Reports posted before stay posted. The port is not closed:
// a bus whose device went closes it itself, before.
void DetachLocked(IOHIDDeviceRef device);

// Takes the device off the bus as if it had never been there: closed, unplugged
// without a removal event, off every run loop and every manager's set, without
// an input callback. For a bus's reset.
void ForgetLocked(IOHIDDeviceRef device);

// Hands an input report to the device's input callback through a run loop the
// device is scheduled on (the first of them to run), written into the callback's
// buffer cut at its length. False, and nothing posted, when the device is
// unplugged, not open, not scheduled or has no input callback.
bool PostInputLocked(IOHIDDeviceRef device, std::vector<uint8_t> report, IOReturn result, const void* sender);

DevicePort* PortLocked(IOHIDDeviceRef device);
bool IsAttachedLocked(IOHIDDeviceRef device);
bool IsOpenLocked(IOHIDDeviceRef device);
bool IsScheduledLocked(IOHIDDeviceRef device);

// The most a descriptor source hands in at once: hidraw's largest report.
constexpr std::size_t kMaxReadBytes = 4096;

// Reads one report from a device's descriptor into `buffer` (kMaxReadBytes), with
// the state lock held: its length; 0 when there is none now; -1 when the device
// has gone, which the reader has then detached.
using ReportReader = std::function<long(IOHIDDeviceRef device, uint8_t* buffer)>;

// Makes `fd` a source of the run loops the device is scheduled on, now and
// later, until UnwatchInputLocked: each time it is readable, the loop that saw it
// reads a report and hands it to the input callback on its own thread. A report
// read where no callback listens is lost, as on the wire.
void WatchInputLocked(IOHIDDeviceRef device, int fd, ReportReader read);
void UnwatchInputLocked(IOHIDDeviceRef device);

// Makes `fd` a source of the manager's run loop until the manager closes: each
// time it is readable, `serve` runs on that loop's thread with the state lock held.
void WatchManagerLocked(IOHIDManagerRef manager, int fd, std::function<void()> serve);

// CoreFoundation objects with a reference left (constants excluded).
std::size_t LiveObjectCountLocked();

}  // namespace hidbus
