#include <IOKit/hid/IOHIDLib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "compat/mac/VirtualHidBus.h"
#include "compat/mac/src/StandIn.h"

using cfstandin::StateLock;

namespace {

// Where a manager or device is scheduled; its events run only there.
struct Schedule {
    bool active = false;
    std::weak_ptr<CFStandInRunLoop> loop;
    std::string mode;

    bool on(const CFStandInRunLoop* target, const std::string& targetMode) const {
        auto held = loop.lock();
        return active && held && held.get() == target && mode == targetMode;
    }
    void set(CFRunLoopRef runLoop, CFStringRef runLoopMode) {
        clear();
        loop = runLoop->shared_from_this();
        mode = cfstandin::ModeName(runLoopMode);
        active = true;
        runLoop->addSource(mode);
    }
    void clear() {
        if (!active) return;
        if (auto held = loop.lock()) held->removeSource(mode);
        active = false;
        loop.reset();
    }
};

}  // namespace

// Every field is guarded by the state lock.
struct IOHIDStandInManager : CFStandInObject {
    IOHIDStandInManager() : CFStandInObject(cfstandin::kHidManagerTypeId) {}
    ~IOHIDStandInManager() override { schedule.clear(); }

    std::map<std::string, long long> matching;  // empty: every device
    Schedule schedule;
    IOHIDDeviceCallback onMatch = nullptr;
    void* matchContext = nullptr;
    IOHIDDeviceCallback onRemove = nullptr;
    void* removeContext = nullptr;
    bool open = false;
    // Bumped by every new matching and every open: the device set starts again, and
    // events raised for an earlier one are not delivered (the open enumerates anew).
    unsigned generation = 0;
};

// Devices live as long as the process, so a stale reference stays harmless.
// Every field is guarded by the state lock.
struct IOHIDStandInDevice : CFStandInObject {
    explicit IOHIDStandInDevice(const vhid::DeviceDescription& s) : CFStandInObject(cfstandin::kHidDeviceTypeId), desc(s) {
        constant = true;
    }

    const vhid::DeviceDescription desc;
    std::unique_ptr<CFStandInString> serial;
    bool attached = true;
    int openCount = 0;
    unsigned session = 0;  // bumped by every close: reports posted before it are dropped
    Schedule schedule;
    IOHIDReportCallback onInput = nullptr;
    void* inputContext = nullptr;
    vhid::OutputHandler onOutput;
    IOReturn setReportResult = kIOReturnSuccess;
};

namespace {

struct BusState {
    std::vector<std::unique_ptr<IOHIDStandInDevice>> devices;  // in attach order, never shrinks
    std::vector<std::weak_ptr<IOHIDStandInManager>> managers;
    IOReturn managerOpenResult = kIOReturnSuccess;
};

BusState& Bus() {
    static auto* bus = new BusState();
    return *bus;
}

std::shared_ptr<IOHIDStandInManager> FindManagerLocked(const void* ref) {
    auto object = cfstandin::FindLocked(ref);
    if (!object || object->typeId != cfstandin::kHidManagerTypeId) return nullptr;
    return std::static_pointer_cast<IOHIDStandInManager>(object);
}

bool MatchesLocked(const IOHIDStandInManager& manager, const vhid::DeviceDescription& desc) {
    for (const auto& [key, wanted] : manager.matching) {
        long long actual;
        if (key == kIOHIDVendorIDKey) actual = desc.vendorId;
        else if (key == kIOHIDProductIDKey) actual = desc.productId;
        else if (key == kIOHIDPrimaryUsagePageKey) actual = desc.usagePage;
        else if (key == kIOHIDPrimaryUsageKey) actual = desc.usage;
        else return false;
        if (actual != wanted) return false;
    }
    return true;
}

enum class ManagerEvent { Matched, Removed };

// Posts a matching or removal callback to the manager's run loop. Whether the
// manager still wants it is decided on that loop's thread, when it runs.
void PostManagerEventLocked(const std::shared_ptr<IOHIDStandInManager>& manager, IOHIDStandInDevice* device,
                            ManagerEvent event) {
    auto loop = manager->schedule.loop.lock();
    if (!manager->schedule.active || !loop) return;
    std::weak_ptr<IOHIDStandInManager> weak = manager;
    const CFStandInRunLoop* target = loop.get();
    const std::string mode = manager->schedule.mode;
    const unsigned generation = manager->generation;
    loop->post(mode, [weak, device, target, mode, event, generation]() {
        std::shared_ptr<IOHIDStandInManager> held;
        IOHIDDeviceCallback callback = nullptr;
        void* context = nullptr;
        {
            std::lock_guard<std::mutex> lock(StateLock());
            held = weak.lock();
            if (!held || !held->open || held->generation != generation || !held->schedule.on(target, mode))
                return false;
            callback = event == ManagerEvent::Matched ? held->onMatch : held->onRemove;
            context = event == ManagerEvent::Matched ? held->matchContext : held->removeContext;
        }
        if (!callback) return false;
        callback(context, kIOReturnSuccess, held.get(), device);
        return true;
    });
}

void ForEachManagerLocked(IOHIDStandInDevice* device, ManagerEvent event) {
    for (const auto& weak : Bus().managers) {
        auto manager = weak.lock();
        if (manager && manager->open && MatchesLocked(*manager, device->desc))
            PostManagerEventLocked(manager, device, event);
    }
    auto& managers = Bus().managers;
    managers.erase(std::remove_if(managers.begin(), managers.end(), [](const auto& w) { return w.expired(); }),
                   managers.end());
}

}  // namespace

// ---------------------------------------------------------------- manager

CFTypeID IOHIDManagerGetTypeID(void) { return cfstandin::kHidManagerTypeId; }

IOHIDManagerRef IOHIDManagerCreate(CFAllocatorRef, IOOptionBits) {
    auto manager = cfstandin::Create<IOHIDStandInManager>();
    std::lock_guard<std::mutex> lock(StateLock());
    Bus().managers.push_back(manager);
    return manager.get();
}

void IOHIDManagerSetDeviceMatching(IOHIDManagerRef manager, CFDictionaryRef matching) {
    std::lock_guard<std::mutex> lock(StateLock());
    auto held = FindManagerLocked(manager);
    if (!held) return;
    ++held->generation;
    held->matching.clear();
    if (!matching) return;
    for (const auto& [key, entry] : matching->entries) {
        auto value = cfstandin::FindLocked(entry.second);
        if (value && value->typeId == cfstandin::kNumberTypeId)
            held->matching[key] = static_cast<const CFStandInNumber&>(*value).value;
    }
}

void IOHIDManagerScheduleWithRunLoop(IOHIDManagerRef manager, CFRunLoopRef runLoop, CFStringRef runLoopMode) {
    std::lock_guard<std::mutex> lock(StateLock());
    auto held = FindManagerLocked(manager);
    if (!held || !runLoop || held->schedule.on(runLoop, cfstandin::ModeName(runLoopMode))) return;
    held->schedule.set(runLoop, runLoopMode);
}

void IOHIDManagerUnscheduleFromRunLoop(IOHIDManagerRef manager, CFRunLoopRef runLoop, CFStringRef runLoopMode) {
    std::lock_guard<std::mutex> lock(StateLock());
    auto held = FindManagerLocked(manager);
    if (held && held->schedule.on(runLoop, cfstandin::ModeName(runLoopMode))) held->schedule.clear();
}

void IOHIDManagerRegisterDeviceMatchingCallback(IOHIDManagerRef manager, IOHIDDeviceCallback callback, void* context) {
    std::lock_guard<std::mutex> lock(StateLock());
    if (auto held = FindManagerLocked(manager)) {
        held->onMatch = callback;
        held->matchContext = context;
    }
}

void IOHIDManagerRegisterDeviceRemovalCallback(IOHIDManagerRef manager, IOHIDDeviceCallback callback, void* context) {
    std::lock_guard<std::mutex> lock(StateLock());
    if (auto held = FindManagerLocked(manager)) {
        held->onRemove = callback;
        held->removeContext = context;
    }
}

IOReturn IOHIDManagerOpen(IOHIDManagerRef manager, IOOptionBits) {
    std::lock_guard<std::mutex> lock(StateLock());
    auto held = FindManagerLocked(manager);
    if (!held) return kIOReturnBadArgument;
    if (Bus().managerOpenResult != kIOReturnSuccess) return Bus().managerOpenResult;
    held->open = true;
    ++held->generation;
    for (const auto& device : Bus().devices)
        if (device->attached && MatchesLocked(*held, device->desc))
            PostManagerEventLocked(held, device.get(), ManagerEvent::Matched);
    return kIOReturnSuccess;
}

IOReturn IOHIDManagerClose(IOHIDManagerRef manager, IOOptionBits) {
    std::lock_guard<std::mutex> lock(StateLock());
    auto held = FindManagerLocked(manager);
    if (!held) return kIOReturnBadArgument;
    held->open = false;
    return kIOReturnSuccess;
}

// ---------------------------------------------------------------- device

CFTypeID IOHIDDeviceGetTypeID(void) { return cfstandin::kHidDeviceTypeId; }

IOReturn IOHIDDeviceOpen(IOHIDDeviceRef device, IOOptionBits) {
    if (!device) return kIOReturnBadArgument;
    std::lock_guard<std::mutex> lock(StateLock());
    if (!device->attached) return kIOReturnNoDevice;
    if (!device->desc.openable) return kIOReturnNotPermitted;
    ++device->openCount;
    return kIOReturnSuccess;
}

IOReturn IOHIDDeviceClose(IOHIDDeviceRef device, IOOptionBits) {
    if (!device) return kIOReturnBadArgument;
    std::lock_guard<std::mutex> lock(StateLock());
    if (device->openCount == 0) return kIOReturnNotOpen;
    --device->openCount;
    ++device->session;
    return kIOReturnSuccess;
}

void IOHIDDeviceScheduleWithRunLoop(IOHIDDeviceRef device, CFRunLoopRef runLoop, CFStringRef runLoopMode) {
    if (!device || !runLoop) return;
    std::lock_guard<std::mutex> lock(StateLock());
    if (!device->schedule.on(runLoop, cfstandin::ModeName(runLoopMode))) device->schedule.set(runLoop, runLoopMode);
}

void IOHIDDeviceUnscheduleFromRunLoop(IOHIDDeviceRef device, CFRunLoopRef runLoop, CFStringRef runLoopMode) {
    if (!device) return;
    std::lock_guard<std::mutex> lock(StateLock());
    if (device->schedule.on(runLoop, cfstandin::ModeName(runLoopMode))) device->schedule.clear();
}

void IOHIDDeviceRegisterInputReportCallback(IOHIDDeviceRef device, uint8_t*, CFIndex, IOHIDReportCallback callback,
                                            void* context) {
    if (!device) return;
    std::lock_guard<std::mutex> lock(StateLock());
    device->onInput = callback;
    device->inputContext = context;
}

IOReturn IOHIDDeviceSetReport(IOHIDDeviceRef device, IOHIDReportType reportType, CFIndex reportID,
                              const uint8_t* report, CFIndex reportLength) {
    if (!device || (!report && reportLength > 0) || reportLength < 0) return kIOReturnBadArgument;
    vhid::OutputHandler handler;
    {
        std::lock_guard<std::mutex> lock(StateLock());
        if (!device->attached) return kIOReturnNoDevice;
        if (device->openCount == 0) return kIOReturnNotOpen;
        if (device->setReportResult != kIOReturnSuccess) return device->setReportResult;
        handler = device->onOutput;
    }
    if (handler) handler(device, reportType, reportID, std::vector<uint8_t>(report, report + reportLength));
    return kIOReturnSuccess;
}

CFTypeRef IOHIDDeviceGetProperty(IOHIDDeviceRef device, CFStringRef key) {
    if (!device || !key) return nullptr;
    std::lock_guard<std::mutex> lock(StateLock());
    if (key->utf8 == kIOHIDSerialNumberKey) return device->serial.get();
    return nullptr;
}

// ---------------------------------------------------------------- the bus

namespace vhid {

IOHIDDeviceRef Attach(const DeviceDescription& desc) {
    auto device = std::make_unique<IOHIDStandInDevice>(desc);
    if (desc.serial) {
        device->serial = std::make_unique<CFStandInString>(*desc.serial);
        device->serial->constant = true;
    }
    IOHIDDeviceRef ref = device.get();
    std::lock_guard<std::mutex> lock(StateLock());
    Bus().devices.push_back(std::move(device));
    ForEachManagerLocked(ref, ManagerEvent::Matched);
    return ref;
}

void Detach(IOHIDDeviceRef device) {
    std::lock_guard<std::mutex> lock(StateLock());
    if (!device->attached) return;
    device->attached = false;
    ForEachManagerLocked(device, ManagerEvent::Removed);
}

bool DeliverInput(IOHIDDeviceRef device, const std::vector<uint8_t>& report, IOReturn result, const void* sender) {
    std::lock_guard<std::mutex> lock(StateLock());
    auto loop = device->schedule.loop.lock();
    if (!device->attached || device->openCount == 0 || !device->schedule.active || !loop || !device->onInput)
        return false;
    const CFStandInRunLoop* target = loop.get();
    const std::string mode = device->schedule.mode;
    const unsigned session = device->session;
    void* from = const_cast<void*>(sender ? sender : static_cast<const void*>(device));
    loop->post(mode, [device, target, mode, session, from, result, bytes = report]() mutable {
        IOHIDReportCallback callback;
        void* context;
        {
            std::lock_guard<std::mutex> held(StateLock());
            if (device->openCount == 0 || device->session != session || !device->schedule.on(target, mode) ||
                !device->onInput)
                return false;
            callback = device->onInput;
            context = device->inputContext;
        }
        callback(context, result, from, kIOHIDReportTypeInput, 0, bytes.data(), static_cast<CFIndex>(bytes.size()));
        return true;
    });
    return true;
}

void SetOutputHandler(IOHIDDeviceRef device, OutputHandler handler) {
    std::lock_guard<std::mutex> lock(StateLock());
    device->onOutput = std::move(handler);
}

void SetSetReportResult(IOHIDDeviceRef device, IOReturn result) {
    std::lock_guard<std::mutex> lock(StateLock());
    device->setReportResult = result;
}

void SetManagerOpenResult(IOReturn result) {
    std::lock_guard<std::mutex> lock(StateLock());
    Bus().managerOpenResult = result;
}

bool IsAttached(IOHIDDeviceRef device) {
    std::lock_guard<std::mutex> lock(StateLock());
    return device->attached;
}

int OpenCount(IOHIDDeviceRef device) {
    std::lock_guard<std::mutex> lock(StateLock());
    return device->openCount;
}

bool IsScheduled(IOHIDDeviceRef device) {
    std::lock_guard<std::mutex> lock(StateLock());
    return device->schedule.active;
}

std::size_t LiveObjectCount() {
    std::lock_guard<std::mutex> lock(StateLock());
    return cfstandin::LiveCountLocked();
}

void Reset() {
    std::vector<OutputHandler> dropped;  // destroyed unlocked: a handler may own bus users
    std::lock_guard<std::mutex> lock(StateLock());
    for (auto& device : Bus().devices) {
        device->attached = false;
        device->openCount = 0;
        ++device->session;
        device->schedule.clear();
        device->onInput = nullptr;
        device->inputContext = nullptr;
        device->setReportResult = kIOReturnSuccess;
        dropped.push_back(std::move(device->onOutput));
        device->onOutput = nullptr;
    }
    Bus().managerOpenResult = kIOReturnSuccess;
}

}  // namespace vhid
