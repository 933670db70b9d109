// The IOKit HID calls of the stand-in: managers and devices, their run loops,
// matching, open flags and callbacks, kept as a Mac keeps them. What a device is
// made of, and where its reports go, is its bus's (compat/mac/HidBus.h).
#include <IOKit/hid/IOHIDLib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compat/mac/HidBus.h"
#include "compat/mac/src/StandIn.h"

using cfstandin::StateLock;

namespace {

// The run loops, each with a mode, that a manager or device is scheduled on.
// Each entry is one source of its loop's mode; scheduling on another loop adds
// an entry and leaves the others. Guarded by the state lock.
class Schedule {
public:
    bool active() const { return !entries_.empty(); }

    bool on(const CFStandInRunLoop* target, cfstandin::Mode mode) const {
        return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
            auto held = e.loop.lock();
            return held && held.get() == target && e.mode == mode;
        });
    }

    void add(CFRunLoopRef runLoop, CFStringRef runLoopMode) {
        const cfstandin::Mode mode = cfstandin::ModeOf(runLoopMode);
        if (on(runLoop, mode)) return;
        entries_.push_back({runLoop->shared_from_this(), mode, 0});
        runLoop->addSource(mode);
        watch(entries_.back());
    }

    void remove(CFRunLoopRef runLoop, CFStringRef runLoopMode) {
        const cfstandin::Mode mode = cfstandin::ModeOf(runLoopMode);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            auto held = it->loop.lock();
            if (held && held.get() == runLoop && it->mode == mode) {
                unwatch(*it);
                held->removeSource(mode);
                entries_.erase(it);
                return;
            }
        }
    }

    void clear() {
        for (Entry& e : entries_) {
            unwatch(e);
            if (auto held = e.loop.lock()) held->removeSource(e.mode);
        }
        entries_.clear();
    }

    // A descriptor the scheduled run loops wait on: `handler` runs on the thread of
    // the loop that found it readable, with that loop and mode, the state lock free.
    using FdHandler = std::function<bool(const CFStandInRunLoop* target, cfstandin::Mode mode)>;
    void watchFd(int fd, FdHandler handler) {
        unwatchFd();
        fd_ = fd;
        handler_ = std::make_shared<FdHandler>(std::move(handler));
        for (Entry& e : entries_) watch(e);
    }
    void unwatchFd() {
        for (Entry& e : entries_) unwatch(e);
        fd_ = -1;
        handler_.reset();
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
            const cfstandin::Mode mode = e.mode;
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
        cfstandin::Mode mode;
        int fdSource;  // 0: none
    };

    void watch(Entry& e) {
        auto loop = e.loop.lock();
        if (!loop || fd_ < 0 || e.fdSource != 0) return;
        const CFStandInRunLoop* target = loop.get();
        e.fdSource = loop->addFd(e.mode, fd_, [handler = handler_, target, mode = e.mode] {
            return (*handler)(target, mode);
        });
    }
    void unwatch(Entry& e) {
        if (e.fdSource == 0) return;
        if (auto loop = e.loop.lock()) loop->removeFd(e.fdSource);
        e.fdSource = 0;
    }

    std::vector<Entry> entries_;
    int fd_ = -1;
    std::shared_ptr<FdHandler> handler_;
};

}  // namespace

// Devices live as long as the process, so a stale reference stays harmless; their
// reference count is the bus's one while attached plus the retains of their users.
// Every field is guarded by the state lock.
struct IOHIDStandInDevice : CFStandInObject {
    IOHIDStandInDevice(hidbus::Bus& b, const hidbus::DeviceIdentity& id, std::unique_ptr<hidbus::DevicePort> p)
        : CFStandInObject(cfstandin::kHidDeviceTypeId), bus(&b), identity(id), port(std::move(p)) {}

    hidbus::Bus* const bus;
    const hidbus::DeviceIdentity identity;
    const std::unique_ptr<hidbus::DevicePort> port;
    // Properties: not counted, as constants are not.
    std::map<std::string, std::unique_ptr<CFStandInObject>> properties;
    bool attached = true;
    // One flag for the process, as IOKit keeps one per device: set by the first
    // open (a manager's or IOHIDDeviceOpen), cleared by the first close.
    bool isOpen = false;
    unsigned session = 0;  // bumped as it closes: reports posted before are dropped
    Schedule schedule;
    IOHIDReportCallback onInput = nullptr;
    void* inputContext = nullptr;
    uint8_t* inputBuffer = nullptr;  // the caller's: each report is written here before the callback
    CFIndex inputLength = 0;
};

namespace {

IOReturn OpenLocked(IOHIDStandInDevice& device) {
    if (!device.attached) return kIOReturnNoDevice;
    if (device.isOpen) return kIOReturnSuccess;
    const IOReturn opened = device.port->openLocked(&device);
    if (opened == kIOReturnSuccess) device.isOpen = true;
    return opened;
}

IOReturn CloseLocked(IOHIDStandInDevice& device) {
    if (!device.isOpen) return kIOReturnNotOpen;
    device.isOpen = false;
    ++device.session;
    device.port->closeLocked(&device);  // what the bus still holds for it goes too
    return kIOReturnSuccess;
}

}  // namespace

// Every field is guarded by the state lock.
struct IOHIDStandInManager : CFStandInObject {
    IOHIDStandInManager() : CFStandInObject(cfstandin::kHidManagerTypeId) {}
    // The last release closes what the manager opened and leaves its run loop.
    void lastReleaseLocked() override { closeLocked(); }

    // Closes the devices it opened and leaves its run loop, as IOHIDManagerClose does.
    void closeLocked() {
        open = false;
        closeDevicesLocked();
        schedule.unwatchFd();
        schedule.clear();
    }

    void closeDevicesLocked() {
        for (IOHIDStandInDevice* device : opened) CloseLocked(*device);
        opened.clear();
    }
    bool hasOpened(const IOHIDStandInDevice* device) const {
        return std::find(opened.begin(), opened.end(), device) != opened.end();
    }

    // Empty: every device. A value that is no number is kept as none, which no
    // device's property equals.
    std::map<std::string, std::optional<long long>> matching;
    // The bus it opened on, chosen as it opens; before that, the bus chosen now.
    hidbus::Bus* bus = nullptr;
    // Made by the first matching or open; a matching set after that announces its
    // devices at once, on the caller's thread.
    bool deviceSetMade = false;
    Schedule schedule;  // one run loop at most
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

struct HidState {
    std::vector<std::shared_ptr<IOHIDStandInDevice>> devices;  // in attach order, never shrinks
    std::vector<std::weak_ptr<IOHIDStandInManager>> managers;
    hidbus::Bus* chosen = nullptr;  // the program's, or the first a device was plugged into
};

HidState& State() {
    static auto* state = new HidState();
    return *state;
}

std::shared_ptr<IOHIDStandInManager> FindManagerLocked(const void* ref) {
    auto object = cfstandin::FindLocked(ref);
    if (!object || object->typeId != cfstandin::kHidManagerTypeId) return nullptr;
    return std::static_pointer_cast<IOHIDStandInManager>(object);
}

bool MatchesLocked(const IOHIDStandInManager& manager, const IOHIDStandInDevice& device) {
    if (device.bus != (manager.bus ? manager.bus : State().chosen)) return false;
    const hidbus::DeviceIdentity& id = device.identity;
    for (const auto& [key, wanted] : manager.matching) {
        long long actual;
        if (key == kIOHIDVendorIDKey) actual = id.vendorId;
        else if (key == kIOHIDProductIDKey) actual = id.productId;
        else if (key == kIOHIDPrimaryUsagePageKey) actual = id.usagePage;
        else if (key == kIOHIDPrimaryUsageKey) actual = id.usage;
        else return false;
        if (!wanted || actual != *wanted) return false;
    }
    return true;
}

// A manager's open of `device`, as it enumerates or as the device arrives: a
// device that will not open for want of permission is its bus's to tell of.
IOReturn OpenForManagerLocked(IOHIDStandInManager& manager, IOHIDStandInDevice& device) {
    const IOReturn opened = OpenLocked(device);
    if (opened == kIOReturnSuccess) manager.opened.push_back(&device);
    if (opened == kIOReturnNotPermitted) device.bus->refusedLocked(&device);
    return opened;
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
        [weak, generation, event, taken](const CFStandInRunLoop* target, cfstandin::Mode mode) {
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

// The manager's device set made again: closes the devices it opened that no
// longer match and, while it is open, opens those that match and it has not
// opened yet. Returns the attached devices that match, in attach order, and in
// `result` the failure of the last device that would not open (kIOReturnSuccess
// when none failed).
std::vector<IOHIDStandInDevice*> RematchLocked(IOHIDStandInManager& manager, IOReturn& result) {
    result = kIOReturnSuccess;
    manager.deviceSetMade = true;
    for (auto it = manager.opened.begin(); it != manager.opened.end();) {
        if (MatchesLocked(manager, **it)) {
            ++it;
        } else {
            CloseLocked(**it);
            it = manager.opened.erase(it);
        }
    }
    std::vector<IOHIDStandInDevice*> matched;
    for (const auto& device : State().devices) {
        if (!device->attached || !MatchesLocked(manager, *device)) continue;
        matched.push_back(device.get());
        if (!manager.open || manager.hasOpened(device.get())) continue;
        const IOReturn opened = OpenForManagerLocked(manager, *device);
        if (opened != kIOReturnSuccess) result = opened;
    }
    return matched;
}

// Opens every attached device the manager matches and announces each through
// its run loop. Returns the failure of the last device that would not open,
// kIOReturnSuccess when none failed.
IOReturn EnumerateLocked(const std::shared_ptr<IOHIDStandInManager>& manager) {
    IOReturn result;
    for (IOHIDStandInDevice* device : RematchLocked(*manager, result))
        PostManagerEventLocked(manager, device, ManagerEvent::Matched);
    return result;
}

void ForEachManagerLocked(IOHIDStandInDevice* device, ManagerEvent event) {
    for (const auto& weak : State().managers) {
        auto manager = weak.lock();
        if (!manager || !manager->open) continue;
        if (event == ManagerEvent::Removed) {
            // It leaves the set still open: what it sent before the unplug still
            // arrives, and the close is its owner's.
            auto it = std::find(manager->opened.begin(), manager->opened.end(), device);
            if (it != manager->opened.end()) manager->opened.erase(it);
        }
        if (!MatchesLocked(*manager, *device)) continue;
        // A device attached later is opened as it arrives; one that will not open
        // is still announced, as it still matches.
        if (event == ManagerEvent::Matched) (void)OpenForManagerLocked(*manager, *device);
        PostManagerEventLocked(manager, device, event);
    }
    auto& managers = State().managers;
    managers.erase(std::remove_if(managers.begin(), managers.end(), [](const auto& w) { return w.expired(); }),
                   managers.end());
}

CFStandInObject* AddProperty(IOHIDStandInDevice& device, const char* key, std::unique_ptr<CFStandInObject> value) {
    CFStandInObject* raw = value.get();
    cfstandin::ConstantLocked(raw);
    device.properties[key] = std::move(value);
    return raw;
}

void AddPropertiesLocked(IOHIDStandInDevice& device) {
    const hidbus::DeviceIdentity& d = device.identity;
    AddProperty(device, kIOHIDVendorIDKey, std::make_unique<CFStandInNumber>(d.vendorId));
    AddProperty(device, kIOHIDProductIDKey, std::make_unique<CFStandInNumber>(d.productId));
    AddProperty(device, kIOHIDPrimaryUsagePageKey, std::make_unique<CFStandInNumber>(d.usagePage));
    AddProperty(device, kIOHIDPrimaryUsageKey, std::make_unique<CFStandInNumber>(d.usage));
    if (d.serial) AddProperty(device, kIOHIDSerialNumberKey, std::make_unique<CFStandInString>(*d.serial));
    if (d.product) AddProperty(device, kIOHIDProductKey, std::make_unique<CFStandInString>(*d.product));
    if (d.manufacturer) AddProperty(device, kIOHIDManufacturerKey, std::make_unique<CFStandInString>(*d.manufacturer));
}

}  // namespace

// ---------------------------------------------------------------- manager

CFTypeID IOHIDManagerGetTypeID(void) { return cfstandin::kHidManagerTypeId; }

IOHIDManagerRef IOHIDManagerCreate(CFAllocatorRef, IOOptionBits) {
    auto manager = cfstandin::Create<IOHIDStandInManager>();
    std::lock_guard<std::mutex> lock(StateLock());
    State().managers.push_back(manager);
    return manager.get();
}

void IOHIDManagerSetDeviceMatching(IOHIDManagerRef manager, CFDictionaryRef matching) {
    std::vector<IOHIDStandInDevice*> matched;
    IOHIDDeviceCallback callback = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> lock(StateLock());
        auto held = FindManagerLocked(manager);
        if (!held) return;
        ++held->generation;
        held->matching.clear();
        if (matching) {
            for (const auto& [key, entry] : matching->entries) {
                auto value = cfstandin::FindLocked(entry.second);
                std::optional<long long>& wanted = held->matching[key];
                if (value && value->typeId == cfstandin::kNumberTypeId)
                    wanted = static_cast<const CFStandInNumber&>(*value).value;
            }
        }
        if (!held->deviceSetMade) {
            held->deviceSetMade = true;
            return;
        }
        // A device set made before is made again now, and each of its devices
        // announced from here, on the caller's thread, not through the run loop.
        IOReturn ignored;
        matched = RematchLocked(*held, ignored);
        callback = held->onMatch;
        context = held->matchContext;
    }
    if (!callback) return;
    for (IOHIDStandInDevice* device : matched) callback(context, kIOReturnSuccess, manager, device);
}

void IOHIDManagerScheduleWithRunLoop(IOHIDManagerRef manager, CFRunLoopRef runLoop, CFStringRef runLoopMode) {
    std::lock_guard<std::mutex> lock(StateLock());
    auto held = FindManagerLocked(manager);
    if (!held || !runLoop) return;
    // IOKit asserts that a manager has no run loop yet: a second schedule, on
    // any loop or mode, stops the process.
    if (held->schedule.active()) {
        std::fprintf(stderr, "IOKit stand-in: IOHIDManagerScheduleWithRunLoop on %p, a manager already scheduled\n",
                     static_cast<void*>(manager));
        std::fflush(stderr);
        std::abort();
    }
    held->schedule.add(runLoop, runLoopMode);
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
    held->bus = State().chosen;
    if (held->bus) held->bus->managerOpeningLocked(manager);
    held->open = true;
    ++held->generation;
    return EnumerateLocked(held);
}

IOReturn IOHIDManagerClose(IOHIDManagerRef manager, IOOptionBits) {
    std::lock_guard<std::mutex> lock(StateLock());
    auto held = FindManagerLocked(manager);
    if (!held) return kIOReturnBadArgument;
    held->closeLocked();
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
    device->port->closing(device);  // the port is the device's for life: no lock to reach it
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
    {
        std::lock_guard<std::mutex> lock(StateLock());
        if (!device->attached) return kIOReturnNoDevice;
        if (!device->isOpen) return kIOReturnNotOpen;
    }
    return device->port->setReport(device, reportType, reportID, report, reportLength);
}

CFTypeRef IOHIDDeviceGetProperty(IOHIDDeviceRef device, CFStringRef key) {
    if (!device || !key) return nullptr;
    std::lock_guard<std::mutex> lock(StateLock());
    auto it = device->properties.find(key->utf8);
    return it == device->properties.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------- the buses' side

namespace hidbus {

std::mutex& StateLock() { return cfstandin::StateLock(); }

void ChooseLocked(Bus* bus) { State().chosen = bus; }

IOHIDDeviceRef AttachLocked(Bus& bus, const DeviceIdentity& identity, std::unique_ptr<DevicePort> port) {
    auto device = std::make_shared<IOHIDStandInDevice>(bus, identity, std::move(port));
    IOHIDStandInDevice* ref = device.get();
    AddPropertiesLocked(*device);
    cfstandin::RegisterLocked(ref, device);  // the bus's reference, dropped at the unplug
    State().devices.push_back(std::move(device));
    ForEachManagerLocked(ref, ManagerEvent::Matched);
    return ref;
}

void DetachLocked(IOHIDDeviceRef device) {
    if (!device->attached) return;
    device->attached = false;
    cfstandin::ReleaseLocked(device);  // the bus keeps the memory: no destruction here
    ForEachManagerLocked(device, ManagerEvent::Removed);
}

void ForgetLocked(IOHIDDeviceRef device) {
    device->port->closeLocked(device);
    if (device->attached) {
        device->attached = false;
        cfstandin::ReleaseLocked(device);
    }
    device->isOpen = false;
    ++device->session;
    device->schedule.clear();
    device->onInput = nullptr;
    device->inputContext = nullptr;
    device->inputBuffer = nullptr;
    device->inputLength = 0;
    for (const auto& weak : State().managers) {
        if (auto manager = weak.lock()) {
            auto& opened = manager->opened;
            opened.erase(std::remove(opened.begin(), opened.end(), device), opened.end());
        }
    }
}

bool PostInputLocked(IOHIDDeviceRef device, std::vector<uint8_t> report, IOReturn result, const void* sender) {
    if (!device->attached || !device->isOpen || !device->schedule.active() || !device->onInput) return false;
    const unsigned session = device->session;
    void* from = const_cast<void*>(sender);
    struct Taken {
        IOHIDReportCallback callback = nullptr;
        void* context = nullptr;
        uint8_t* buffer = nullptr;
        CFIndex length = 0;
    };
    auto taken = std::make_shared<Taken>();
    device->schedule.post(
        [device, session, taken](const CFStandInRunLoop* target, cfstandin::Mode mode) {
            if (!device->isOpen || device->session != session || !device->schedule.on(target, mode) ||
                !device->onInput)
                return false;
            *taken = {device->onInput, device->inputContext, device->inputBuffer, device->inputLength};
            return true;
        },
        [taken, from, result, bytes = std::move(report)]() {
            // Into the caller's buffer, cut at its length, as the platform does.
            const CFIndex length = std::min<CFIndex>(taken->length, static_cast<CFIndex>(bytes.size()));
            if (length > 0) std::memcpy(taken->buffer, bytes.data(), static_cast<size_t>(length));
            taken->callback(taken->context, result, from, kIOHIDReportTypeInput, 0, taken->buffer, length);
            return true;
        });
    return true;
}

DevicePort* PortLocked(IOHIDDeviceRef device) { return device->port.get(); }
bool IsAttachedLocked(IOHIDDeviceRef device) { return device->attached; }
bool IsOpenLocked(IOHIDDeviceRef device) { return device->isOpen; }
bool IsScheduledLocked(IOHIDDeviceRef device) { return device->schedule.active(); }

void WatchInputLocked(IOHIDDeviceRef device, int fd, ReportReader read) {
    IOHIDStandInDevice* self = device;
    device->schedule.watchFd(fd, [self, read = std::move(read)](const CFStandInRunLoop* target, cfstandin::Mode mode) {
        uint8_t bytes[kMaxReadBytes];  // once per report: no allocation, nothing cleared
        IOHIDReportCallback callback;
        void* context;
        uint8_t* buffer;
        CFIndex length;
        {
            std::lock_guard<std::mutex> lock(StateLock());
            const long n = read(self, bytes);
            // Read even when nobody listens here: a report nobody takes is lost, as on the wire.
            if (n <= 0 || !self->schedule.on(target, mode) || !self->onInput) return false;
            callback = self->onInput;
            context = self->inputContext;
            buffer = self->inputBuffer;
            length = std::min<CFIndex>(self->inputLength, static_cast<CFIndex>(n));
        }
        if (length > 0) std::memcpy(buffer, bytes, static_cast<size_t>(length));
        callback(context, kIOReturnSuccess, self, kIOHIDReportTypeInput, 0, buffer, length);
        return true;
    });
}

void UnwatchInputLocked(IOHIDDeviceRef device) { device->schedule.unwatchFd(); }

void WatchManagerLocked(IOHIDManagerRef manager, int fd, std::function<void()> serve) {
    auto held = FindManagerLocked(manager);
    if (!held) return;
    held->schedule.watchFd(fd, [serve = std::move(serve)](const CFStandInRunLoop*, cfstandin::Mode) {
        std::lock_guard<std::mutex> lock(StateLock());
        serve();
        return false;  // the managers' callbacks come as their own events
    });
}

std::size_t LiveObjectCountLocked() { return cfstandin::LiveCountLocked(); }

}  // namespace hidbus
