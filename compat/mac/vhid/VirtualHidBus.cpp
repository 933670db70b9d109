#include "compat/mac/VirtualHidBus.h"

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace {

// How long each close waits before it closes; guarded by the state lock.
std::chrono::milliseconds closeDelay{0};

// A virtual device's end of the bus: its output goes to the handler the test or
// simulator set, and its faults are the ones they injected.
class VirtualPort : public hidbus::DevicePort {
public:
    explicit VirtualPort(bool openable) : openable_(openable) {}

    IOReturn openLocked(IOHIDDeviceRef) override {
        if (!openable_) return kIOReturnNotPermitted;
        ++opens;
        return kIOReturnSuccess;
    }
    void closeLocked(IOHIDDeviceRef) override {}
    void closing(IOHIDDeviceRef) override {
        std::chrono::milliseconds delay;
        {
            std::lock_guard<std::mutex> lock(hidbus::StateLock());
            delay = closeDelay;
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
    }

    IOReturn setReport(IOHIDDeviceRef device, IOHIDReportType type, CFIndex reportId, const uint8_t* report,
                       CFIndex length) override {
        vhid::OutputHandler handler;
        {
            std::lock_guard<std::mutex> lock(hidbus::StateLock());
            if (setReportResult != kIOReturnSuccess) return setReportResult;
            handler = onOutput;
        }
        if (handler) handler(device, type, reportId, std::vector<uint8_t>(report, report + length));
        return kIOReturnSuccess;
    }

    // Guarded by the state lock.
    vhid::OutputHandler onOutput;
    IOReturn setReportResult = kIOReturnSuccess;
    unsigned opens = 0;

private:
    const bool openable_;
};

class VirtualBus : public hidbus::Bus {
public:
    // Its devices are all there is: nothing to look for.
    void managerOpeningLocked(IOHIDManagerRef) override {}
    // A refusal here is one a test asked for: nobody to tell.
    void refusedLocked(IOHIDDeviceRef) override {}

    std::vector<IOHIDDeviceRef> devices;  // every one plugged in, in order; never shrinks
};

VirtualBus& TheBus() {
    static auto* bus = new VirtualBus();
    return *bus;
}

// The device's virtual end; null for a device of another bus.
VirtualPort* PortLocked(IOHIDDeviceRef device) { return dynamic_cast<VirtualPort*>(hidbus::PortLocked(device)); }

}  // namespace

namespace vhid {

void Use() {
    std::lock_guard<std::mutex> lock(hidbus::StateLock());
    hidbus::ChooseLocked(&TheBus());
}

IOHIDDeviceRef Attach(const DeviceDescription& desc) {
    auto port = std::make_unique<VirtualPort>(desc.openable);
    std::lock_guard<std::mutex> lock(hidbus::StateLock());
    hidbus::ChooseLocked(&TheBus());
    IOHIDDeviceRef device = hidbus::AttachLocked(TheBus(), desc, std::move(port));
    TheBus().devices.push_back(device);
    return device;
}

void Detach(IOHIDDeviceRef device) {
    std::lock_guard<std::mutex> lock(hidbus::StateLock());
    hidbus::DetachLocked(device);
}

bool DeliverInput(IOHIDDeviceRef device, const std::vector<uint8_t>& report, IOReturn result, const void* sender) {
    std::lock_guard<std::mutex> lock(hidbus::StateLock());
    if (!PortLocked(device)) return false;
    return hidbus::PostInputLocked(device, report, result, sender ? sender : device);
}

void SetOutputHandler(IOHIDDeviceRef device, OutputHandler handler) {
    std::lock_guard<std::mutex> lock(hidbus::StateLock());
    if (VirtualPort* port = PortLocked(device)) port->onOutput = std::move(handler);
}

void SetSetReportResult(IOHIDDeviceRef device, IOReturn result) {
    std::lock_guard<std::mutex> lock(hidbus::StateLock());
    if (VirtualPort* port = PortLocked(device)) port->setReportResult = result;
}

bool IsAttached(IOHIDDeviceRef device) {
    std::lock_guard<std::mutex> lock(hidbus::StateLock());
    return hidbus::IsAttachedLocked(device);
}

bool IsOpen(IOHIDDeviceRef device) {
    std::lock_guard<std::mutex> lock(hidbus::StateLock());
    return hidbus::IsOpenLocked(device);
}

void SetCloseDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(hidbus::StateLock());
    closeDelay = delay;
}

std::size_t OpenDeviceCount() {
    std::lock_guard<std::mutex> lock(hidbus::StateLock());
    std::size_t open = 0;
    for (IOHIDDeviceRef device : TheBus().devices)
        if (hidbus::IsOpenLocked(device)) ++open;
    return open;
}

unsigned EndOpenCount(IOHIDDeviceRef device) {
    std::lock_guard<std::mutex> lock(hidbus::StateLock());
    VirtualPort* port = PortLocked(device);
    return port ? port->opens : 0;
}

bool IsScheduled(IOHIDDeviceRef device) {
    std::lock_guard<std::mutex> lock(hidbus::StateLock());
    return hidbus::IsScheduledLocked(device);
}

std::size_t LiveObjectCount() {
    std::lock_guard<std::mutex> lock(hidbus::StateLock());
    return hidbus::LiveObjectCountLocked();
}

void Reset() {
    std::vector<OutputHandler> dropped;  // destroyed unlocked: a handler may own bus users
    std::lock_guard<std::mutex> lock(hidbus::StateLock());
    hidbus::ChooseLocked(&TheBus());
    closeDelay = std::chrono::milliseconds(0);
    for (IOHIDDeviceRef device : TheBus().devices) {
        VirtualPort* port = PortLocked(device);
        port->setReportResult = kIOReturnSuccess;
        dropped.push_back(std::move(port->onOutput));
        port->onOutput = nullptr;
        hidbus::ForgetLocked(device);
    }
}

}  // namespace vhid
