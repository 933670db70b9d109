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

// The run loops, each with a mode, that a manager or device is scheduled on.
// Each entry is one source of its loop's mode; scheduling on another loop adds
// an entry and leaves the others. Guarded by the state lock.
class Schedule {
public:
    bool active() const { return !entries_.empty(); }

    bool on(const CFStandInRunLoop* target, const std::string& mode) const {
        return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
            auto held = e.loop.lock();
            return held && held.get() == target && e.mode == mode;
        });
    }

    void add(CFRunLoopRef runLoop, CFStringRef runLoopMode) {
        const std::string mode = cfstandin::ModeName(runLoopMode);
        if (on(runLoop, mode)) return;
        entries_.push_back({runLoop->shared_from_this(), mode});
        runLoop->addSource(mode);
    }

    void remove(CFRunLoopRef runLoop, CFStringRef runLoopMode) {
        const std::string mode = cfstandin::ModeName(runLoopMode);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            auto held = it->loop.lock();
            if (held && held.get() == runLoop && it->mode == mode) {
                held->removeSource(mode);
                entries_.erase(it);
                return;
            }
        }
    }

    void clear() {
        for (const Entry& e : entries_)
            if (auto held = e.loop.lock()) held->removeSource(e.mode);
        entries_.clear();
    }

    // Posts one event to every loop scheduled: the first of them to run it takes
    // it, as when one source is in several run loops. `deliver` runs on that
    // loop's thread with the state lock held and says whether the event is still
    // wanted there; `after` then runs unlocked.
    template <class Check, class After>
    void post(Check deliver, After after) const {
        auto taken = std::make_shared<bool>(false);  // guarded by the state lock
        for (const Entry& e : entries_) {
            auto loop = e.loop.lock();
            if (!loop) continue;
            const CFStandInRunLoop* target = loop.get();
            const std::string mode = e.mode;
            loop->post(mode, [taken, target, mode, deliver, after]() mutable {
                {
                    std::lock_guard<std::mutex> lock(StateLock());
                    if (*taken || !deliver(target, mode)) return false;
                    *taken = true;
                }
                return after();
            });
        }
    }

private:
    struct Entry {
        std::weak_ptr<CFStandInRunLoop> loop;
        std::string mode;
    };
    std::vector<Entry> entries_;
};

}  // namespace

// Devices live as long as the process, so a stale reference stays harmless; their
// reference count is the bus's one while attached plus the retains of their users.
// Every field is guarded by the state lock.
struct IOHIDStandInDevice : CFStandInObject {
    explicit IOHIDStandInDevice(const vhid::DeviceDescription& s)
        : CFStandInObject(cfstandin::kHidDeviceTypeId), desc(s) {}

    const vhid::DeviceDescription desc;
    std::unique_ptr<CFStandInString> serial;  // a property: not counted
    bool attached = true;
    int openCount = 0;     // by managers and by IOHIDDeviceOpen
    unsigned session = 0;  // bumped when the last open is closed: reports posted before it are dropped
    Schedule schedule;
    IOHIDReportCallback onInput = nullptr;
    void* inputContext = nullptr;
    uint8_t* inputBuffer = nullptr;  // the caller's: each report is written here before the callback
    CFIndex inputLength = 0;
    vhid::OutputHandler onOutput;
    IOReturn setReportResult = kIOReturnSuccess;
};

namespace {

IOReturn OpenLocked(IOHIDStandInDevice& device) {
    if (!device.attached) return kIOReturnNoDevice;
    if (!device.desc.openable) return kIOReturnNotPermitted;
    ++device.openCount;
    return kIOReturnSuccess;
}

IOReturn CloseLocked(IOHIDStandInDevice& device) {
    if (device.openCount == 0) return kIOReturnNotOpen;
    if (--device.openCount == 0) ++device.session;
    return kIOReturnSuccess;
}

}  // namespace

// Every field is guarded by the state lock.
struct IOHIDStandInManager : CFStandInObject {
    IOHIDStandInManager() : CFStandInObject(cfstandin::kHidManagerTypeId) {}
    // The last release closes what the manager opened and leaves its run loops.
    void lastReleaseLocked() override {
        open = false;
        closeDevicesLocked();
        schedule.clear();
    }

    void closeDevicesLocked() {
        for (IOHIDStandInDevice* device : opened) CloseLocked(*device);
        opened.clear();
    }
    bool hasOpened(const IOHIDStandInDevice* device) const {
        return std::find(opened.begin(), opened.end(), device) != opened.end();
    }

    std::map<std::string, long long> matching;  // empty: every device
    Schedule schedule;
    IOHIDDeviceCallback onMatch = nullptr;
    void* matchContext = nullptr;
    IOHIDDeviceCallback onRemove = nullptr;
    void* removeContext = nullptr;
    bool open = false;
    std::vector<IOHIDStandInDevice*> opened;  // the devices it enumerated and opened
    // Bumped by every new matching and every open: the device set starts again, and
    // events raised for an earlier one are not delivered (the open enumerates anew).
    unsigned generation = 0;
};

namespace {

struct BusState {
    std::vector<std::shared_ptr<IOHIDStandInDevice>> devices;  // in attach order, never shrinks
    std::vector<std::weak_ptr<IOHIDStandInManager>> managers;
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

// Posts a matching or removal callback to the manager's run loops. Whether the
// manager still wants it is decided on the thread that runs it.
void PostManagerEventLocked(const std::shared_ptr<IOHIDStandInManager>& manager, IOHIDStandInDevice* device,
                            ManagerEvent event) {
    std::weak_ptr<IOHIDStandInManager> weak = manager;
    void* sender = manager.get();
    const unsigned generation = manager->generation;
    struct Taken {
        IOHIDDeviceCallback callback = nullptr;
        void* context = nullptr;
    };
    auto taken = std::make_shared<Taken>();
    manager->schedule.post(
        [weak, generation, event, taken](const CFStandInRunLoop* target, const std::string& mode) {
            auto m = weak.lock();
            if (!m || !m->open || m->generation != generation || !m->schedule.on(target, mode)) return false;
            taken->callback = event == ManagerEvent::Matched ? m->onMatch : m->onRemove;
            taken->context = event == ManagerEvent::Matched ? m->matchContext : m->removeContext;
            return taken->callback != nullptr;
        },
        [taken, sender, device]() {
            taken->callback(taken->context, kIOReturnSuccess, sender, device);
            return true;
        });
}

// Opens every attached device the manager matches and has not opened yet, and
// closes those it opened that no longer match. Returns the failure of the last
// device that would not open, kIOReturnSuccess when none failed.
IOReturn EnumerateLocked(const std::shared_ptr<IOHIDStandInManager>& manager) {
    IOReturn result = kIOReturnSuccess;
    for (auto it = manager->opened.begin(); it != manager->opened.end();) {
        if (MatchesLocked(*manager, (*it)->desc)) {
            ++it;
        } else {
            CloseLocked(**it);
            it = manager->opened.erase(it);
        }
    }
    for (const auto& device : Bus().devices) {
        if (!device->attached || !MatchesLocked(*manager, device->desc)) continue;
        if (!manager->hasOpened(device.get())) {
            const IOReturn opened = OpenLocked(*device);
            if (opened == kIOReturnSuccess)
                manager->opened.push_back(device.get());
            else
                result = opened;
        }
        PostManagerEventLocked(manager, device.get(), ManagerEvent::Matched);
    }
    return result;
}

void ForEachManagerLocked(IOHIDStandInDevice* device, ManagerEvent event) {
    for (const auto& weak : Bus().managers) {
        auto manager = weak.lock();
        if (!manager || !manager->open) continue;
        if (event == ManagerEvent::Removed) {
            auto it = std::find(manager->opened.begin(), manager->opened.end(), device);
            if (it != manager->opened.end()) {
                CloseLocked(*device);
                manager->opened.erase(it);
            }
        }
        if (!MatchesLocked(*manager, device->desc)) continue;
        // A device attached later is opened as it arrives; one that will not open
        // is still announced, as it still matches.
        if (event == ManagerEvent::Matched && OpenLocked(*device) == kIOReturnSuccess)
            manager->opened.push_back(device);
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
    if (held && runLoop) held->schedule.add(runLoop, runLoopMode);
}

void IOHIDManagerUnscheduleFromRunLoop(IOHIDManagerRef manager, CFRunLoopRef runLoop, CFStringRef runLoopMode) {
    std::lock_guard<std::mutex> lock(StateLock());
    auto held = FindManagerLocked(manager);
    if (held && runLoop) held->schedule.remove(runLoop, runLoopMode);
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
    held->open = true;
    ++held->generation;
    return EnumerateLocked(held);
}

IOReturn IOHIDManagerClose(IOHIDManagerRef manager, IOOptionBits) {
    std::lock_guard<std::mutex> lock(StateLock());
    auto held = FindManagerLocked(manager);
    if (!held) return kIOReturnBadArgument;
    held->open = false;
    held->closeDevicesLocked();
    return kIOReturnSuccess;
}

// ---------------------------------------------------------------- device

IOReturn IOHIDDeviceOpen(IOHIDDeviceRef device, IOOptionBits) {
    if (!device) return kIOReturnBadArgument;
    std::lock_guard<std::mutex> lock(StateLock());
    return OpenLocked(*device);
}

IOReturn IOHIDDeviceClose(IOHIDDeviceRef device, IOOptionBits) {
    if (!device) return kIOReturnBadArgument;
    std::lock_guard<std::mutex> lock(StateLock());
    return CloseLocked(*device);
}

void IOHIDDeviceScheduleWithRunLoop(IOHIDDeviceRef device, CFRunLoopRef runLoop, CFStringRef runLoopMode) {
    if (!device || !runLoop) return;
    std::lock_guard<std::mutex> lock(StateLock());
    device->schedule.add(runLoop, runLoopMode);
}

void IOHIDDeviceUnscheduleFromRunLoop(IOHIDDeviceRef device, CFRunLoopRef runLoop, CFStringRef runLoopMode) {
    if (!device || !runLoop) return;
    std::lock_guard<std::mutex> lock(StateLock());
    device->schedule.remove(runLoop, runLoopMode);
}

void IOHIDDeviceRegisterInputReportCallback(IOHIDDeviceRef device, uint8_t* report, CFIndex reportLength,
                                            IOHIDReportCallback callback, void* context) {
    if (!device) return;
    std::lock_guard<std::mutex> lock(StateLock());
    device->onInput = callback;
    device->inputContext = context;
    device->inputBuffer = report;
    device->inputLength = report ? std::max<CFIndex>(reportLength, 0) : 0;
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
    auto device = std::make_shared<IOHIDStandInDevice>(desc);
    if (desc.serial) device->serial = std::make_unique<CFStandInString>(*desc.serial);
    IOHIDDeviceRef ref = device.get();
    std::lock_guard<std::mutex> lock(StateLock());
    if (device->serial) cfstandin::ConstantLocked(device->serial.get());
    cfstandin::RegisterLocked(ref, device);  // the bus's reference, dropped at the unplug
    Bus().devices.push_back(std::move(device));
    ForEachManagerLocked(ref, ManagerEvent::Matched);
    return ref;
}

namespace {

void DetachLocked(IOHIDDeviceRef device) {
    device->attached = false;
    cfstandin::ReleaseLocked(device);  // the bus keeps the memory: no destruction here
}

}  // namespace

void Detach(IOHIDDeviceRef device) {
    std::lock_guard<std::mutex> lock(StateLock());
    if (!device->attached) return;
    DetachLocked(device);
    ForEachManagerLocked(device, ManagerEvent::Removed);
}

bool DeliverInput(IOHIDDeviceRef device, const std::vector<uint8_t>& report, IOReturn result, const void* sender) {
    std::lock_guard<std::mutex> lock(StateLock());
    if (!device->attached || device->openCount == 0 || !device->schedule.active() || !device->onInput) return false;
    const unsigned session = device->session;
    void* from = const_cast<void*>(sender ? sender : static_cast<const void*>(device));
    struct Taken {
        IOHIDReportCallback callback = nullptr;
        void* context = nullptr;
        uint8_t* buffer = nullptr;
        CFIndex length = 0;
    };
    auto taken = std::make_shared<Taken>();
    device->schedule.post(
        [device, session, taken](const CFStandInRunLoop* target, const std::string& mode) {
            if (device->openCount == 0 || device->session != session || !device->schedule.on(target, mode) ||
                !device->onInput)
                return false;
            *taken = {device->onInput, device->inputContext, device->inputBuffer, device->inputLength};
            return true;
        },
        [taken, from, result, bytes = report]() {
            // Into the caller's buffer, cut at its length, as the platform does.
            const CFIndex length = std::min<CFIndex>(taken->length, static_cast<CFIndex>(bytes.size()));
            if (length > 0) std::memcpy(taken->buffer, bytes.data(), static_cast<size_t>(length));
            taken->callback(taken->context, result, from, kIOHIDReportTypeInput, 0, taken->buffer, length);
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
    return device->schedule.active();
}

std::size_t LiveObjectCount() {
    std::lock_guard<std::mutex> lock(StateLock());
    return cfstandin::LiveCountLocked();
}

void Reset() {
    std::vector<OutputHandler> dropped;  // destroyed unlocked: a handler may own bus users
    std::lock_guard<std::mutex> lock(StateLock());
    for (auto& device : Bus().devices) {
        if (device->attached) DetachLocked(device.get());
        device->openCount = 0;
        ++device->session;
        device->schedule.clear();
        device->onInput = nullptr;
        device->inputContext = nullptr;
        device->inputBuffer = nullptr;
        device->inputLength = 0;
        device->setReportResult = kIOReturnSuccess;
        dropped.push_back(std::move(device->onOutput));
        device->onOutput = nullptr;
    }
    for (const auto& weak : Bus().managers)
        if (auto manager = weak.lock()) manager->opened.clear();
}

}  // namespace vhid
