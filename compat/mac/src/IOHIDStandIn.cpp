#include <IOKit/hid/IOHIDLib.h>

#include <errno.h>
#include <fcntl.h>
#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "compat/mac/HidrawBus.h"
#include "compat/mac/VirtualHidBus.h"
#include "compat/mac/hidraw/Sysfs.h"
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

// Which devices a manager sees: those of the virtual bus, or the system's hidraw devices.
enum class BusKind { Virtual, Hidraw };

// An open hidraw node, closed as its last holder lets go: a write under way keeps
// it, so that a close meanwhile cannot hand its number to another file.
struct NodeFile {
    explicit NodeFile(int f) : fd(f) {}
    ~NodeFile() { close(fd); }
    NodeFile(const NodeFile&) = delete;
    NodeFile& operator=(const NodeFile&) = delete;
    const int fd;
};

}  // namespace

// Devices live as long as the process, so a stale reference stays harmless; their
// reference count is the bus's one while attached plus the retains of their users.
// Every field is guarded by the state lock.
struct IOHIDStandInDevice : CFStandInObject {
    IOHIDStandInDevice(const vhid::DeviceDescription& s, BusKind k)
        : CFStandInObject(cfstandin::kHidDeviceTypeId), desc(s), kind(k) {}

    const vhid::DeviceDescription desc;
    const BusKind kind;
    std::string node;     // hidraw: "/dev/hidrawN"
    std::string syspath;  // hidraw: the kernel's folder of this connection
    // hidraw: the node, open while the device is open and attached
    std::shared_ptr<const NodeFile> file;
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
    vhid::OutputHandler onOutput;
    IOReturn setReportResult = kIOReturnSuccess;
};

namespace {

void WatchNodeLocked(IOHIDStandInDevice& device);

void CloseNodeLocked(IOHIDStandInDevice& device) {
    if (!device.file) return;
    device.schedule.unwatchFd();
    device.file.reset();
}

IOReturn OpenLocked(IOHIDStandInDevice& device) {
    if (!device.attached) return kIOReturnNoDevice;
    if (!device.desc.openable) return kIOReturnNotPermitted;
    if (device.isOpen) return kIOReturnSuccess;
    if (device.kind == BusKind::Hidraw) {
        const int fd = open(device.node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == EACCES || errno == EPERM) return kIOReturnNotPermitted;
            if (errno == ENOENT || errno == ENODEV || errno == ENXIO) return kIOReturnNoDevice;
            return kIOReturnError;
        }
        device.file = std::make_shared<const NodeFile>(fd);
        WatchNodeLocked(device);
    }
    device.isOpen = true;
    return kIOReturnSuccess;
}

IOReturn CloseLocked(IOHIDStandInDevice& device) {
    if (!device.isOpen) return kIOReturnNotOpen;
    device.isOpen = false;
    ++device.session;
    CloseNodeLocked(device);  // what the kernel still holds for it goes too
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

    std::map<std::string, long long> matching;  // empty: every device
    BusKind kind = BusKind::Virtual;              // chosen as it opens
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

struct BusState {
    std::vector<std::shared_ptr<IOHIDStandInDevice>> devices;  // in attach order, never shrinks
    std::vector<std::weak_ptr<IOHIDStandInManager>> managers;
    // The bus a manager opens on: chosen once, from the program's setting, unless
    // the virtual bus was used first.
    std::optional<BusKind> chosen;
    // The kernel's news of hidraw devices coming and going, once a manager needs it.
    udev* udevContext = nullptr;
    udev_monitor* monitor = nullptr;
};

BusState& Bus() {
    static auto* bus = new BusState();
    return *bus;
}

BusKind ChosenBusLocked() {
    auto& chosen = Bus().chosen;
    if (!chosen) chosen = std::getenv("DAXO_VIRTUAL_TAVRIN") ? BusKind::Virtual : BusKind::Hidraw;
    return *chosen;
}

std::shared_ptr<IOHIDStandInManager> FindManagerLocked(const void* ref) {
    auto object = cfstandin::FindLocked(ref);
    if (!object || object->typeId != cfstandin::kHidManagerTypeId) return nullptr;
    return std::static_pointer_cast<IOHIDStandInManager>(object);
}

bool MatchesLocked(const IOHIDStandInManager& manager, const IOHIDStandInDevice& device) {
    if (device.kind != manager.kind) return false;
    const vhid::DeviceDescription& desc = device.desc;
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

// A node this user may not open: the manager's "not found" would mislead, so the
// program's standard error says what is wrong and how to mend it, once per open.
void TellNotPermittedLocked(const IOHIDStandInDevice& device) {
    if (device.kind != BusKind::Hidraw) return;
    std::fprintf(stderr, "%s: %s: the device %04x:%04x is there, but this user may not open it: %s\n",
                 program_invocation_short_name, device.node.c_str(), device.desc.vendorId, device.desc.productId,
                 DAXO_UDEV_ADVICE);
    std::fflush(stderr);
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
    for (const auto& device : Bus().devices) {
        if (!device->attached || !MatchesLocked(manager, *device)) continue;
        matched.push_back(device.get());
        if (!manager.open || manager.hasOpened(device.get())) continue;
        const IOReturn opened = OpenLocked(*device);
        if (opened == kIOReturnSuccess)
            manager.opened.push_back(device.get());
        else
            result = opened;
        if (opened == kIOReturnNotPermitted) TellNotPermittedLocked(*device);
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
    for (const auto& weak : Bus().managers) {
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
        if (event == ManagerEvent::Matched) {
            const IOReturn opened = OpenLocked(*device);
            if (opened == kIOReturnSuccess) manager->opened.push_back(device);
            if (opened == kIOReturnNotPermitted) TellNotPermittedLocked(*device);
        }
        PostManagerEventLocked(manager, device, event);
    }
    auto& managers = Bus().managers;
    managers.erase(std::remove_if(managers.begin(), managers.end(), [](const auto& w) { return w.expired(); }),
                   managers.end());
}

// ---------------------------------------------------------------- input

// Hands one input report to the device's input callback through a run loop the
// device is scheduled on, as the device's own source would.
void PostInputLocked(IOHIDStandInDevice* device, std::vector<uint8_t> report, IOReturn result, void* from) {
    const unsigned session = device->session;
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
}

// The largest report a hidraw node hands out.
constexpr size_t kHidrawReportMax = 4096;

void DetachLocked(IOHIDDeviceRef device) {
    device->attached = false;
    cfstandin::ReleaseLocked(device);  // the bus keeps the memory: no destruction here
}

// A hidraw device goes: what the node still holds is delivered ahead of the
// removal, the node is closed, and the managers learn of it.
void HidrawGoneLocked(IOHIDStandInDevice* device) {
    if (!device->attached) return;
    if (device->file && device->schedule.active() && device->onInput) {
        uint8_t bytes[kHidrawReportMax];
        ssize_t n;
        while ((n = read(device->file->fd, bytes, sizeof bytes)) > 0)
            PostInputLocked(device, std::vector<uint8_t>(bytes, bytes + n), kIOReturnSuccess, device);
    }
    CloseNodeLocked(*device);
    DetachLocked(device);
    ForEachManagerLocked(device, ManagerEvent::Removed);
}

// The node as a source of the run loops the device is scheduled on: each time it
// is readable, the loop that saw it reads one report and calls the input
// callback on its own thread. A node that fails (the device went) is dropped.
void WatchNodeLocked(IOHIDStandInDevice& device) {
    IOHIDStandInDevice* self = &device;
    device.schedule.watchFd(device.file->fd, [self](const CFStandInRunLoop* target, cfstandin::Mode mode) {
        uint8_t bytes[kHidrawReportMax];  // once per report: no allocation, nothing cleared
        IOHIDReportCallback callback;
        void* context;
        uint8_t* buffer;
        CFIndex length;
        {
            std::lock_guard<std::mutex> lock(StateLock());
            if (!self->file) return false;
            const ssize_t n = read(self->file->fd, bytes, sizeof bytes);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
            if (n <= 0) {
                HidrawGoneLocked(self);
                return false;
            }
            // Read even when nobody listens here: a report nobody takes is lost, as on the wire.
            if (!self->schedule.on(target, mode) || !self->onInput) return false;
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

// ---------------------------------------------------------------- hidraw devices

CFStandInObject* AddProperty(IOHIDStandInDevice& device, const char* key, std::unique_ptr<CFStandInObject> value) {
    CFStandInObject* raw = value.get();
    cfstandin::ConstantLocked(raw);
    device.properties[key] = std::move(value);
    return raw;
}

void AddPropertiesLocked(IOHIDStandInDevice& device) {
    const vhid::DeviceDescription& d = device.desc;
    AddProperty(device, kIOHIDVendorIDKey, std::make_unique<CFStandInNumber>(d.vendorId));
    AddProperty(device, kIOHIDProductIDKey, std::make_unique<CFStandInNumber>(d.productId));
    AddProperty(device, kIOHIDPrimaryUsagePageKey, std::make_unique<CFStandInNumber>(d.usagePage));
    AddProperty(device, kIOHIDPrimaryUsageKey, std::make_unique<CFStandInNumber>(d.usage));
    if (d.serial) AddProperty(device, kIOHIDSerialNumberKey, std::make_unique<CFStandInString>(*d.serial));
    if (d.product) AddProperty(device, kIOHIDProductKey, std::make_unique<CFStandInString>(*d.product));
    if (d.manufacturer) AddProperty(device, kIOHIDManufacturerKey, std::make_unique<CFStandInString>(*d.manufacturer));
}

// Plugs a device into the bus's list with the bus's reference and tells the open managers.
IOHIDStandInDevice* AttachLocked(std::shared_ptr<IOHIDStandInDevice> device) {
    IOHIDStandInDevice* ref = device.get();
    AddPropertiesLocked(*device);
    cfstandin::RegisterLocked(ref, device);  // the bus's reference, dropped at the unplug
    Bus().devices.push_back(std::move(device));
    ForEachManagerLocked(ref, ManagerEvent::Matched);
    return ref;
}

IOHIDStandInDevice* HidrawDeviceLocked(const std::string& syspath) {
    for (const auto& device : Bus().devices)
        if (device->attached && device->kind == BusKind::Hidraw && device->syspath == syspath) return device.get();
    return nullptr;
}

void AttachHidrawLocked(const hidraw::NodeInfo& info) {
    if (HidrawDeviceLocked(info.syspath)) return;
    vhid::DeviceDescription desc;
    desc.vendorId = info.vendorId;
    desc.productId = info.productId;
    desc.usagePage = info.usagePage;
    desc.usage = info.usage;
    desc.serial = info.serial;
    desc.product = info.product;
    desc.manufacturer = info.manufacturer;
    auto device = std::make_shared<IOHIDStandInDevice>(desc, BusKind::Hidraw);
    device->node = info.node;
    device->syspath = info.syspath;
    AttachLocked(std::move(device));
}

// The kernel's hidraw devices as they are now: new ones attached, gone ones removed.
void SyncHidrawLocked() {
    const std::vector<hidraw::NodeInfo> nodes = hidraw::ListNodes();
    for (const auto& device : Bus().devices) {
        if (!device->attached || device->kind != BusKind::Hidraw) continue;
        const bool present = std::any_of(nodes.begin(), nodes.end(),
                                         [&](const hidraw::NodeInfo& n) { return n.syspath == device->syspath; });
        if (!present) HidrawGoneLocked(device.get());
    }
    for (const auto& info : nodes) AttachHidrawLocked(info);
}

// One event of the kernel's hidraw devices, read on the loop that saw it.
bool ServeMonitor(const CFStandInRunLoop*, cfstandin::Mode) {
    std::lock_guard<std::mutex> lock(StateLock());
    udev_device* event = Bus().monitor ? udev_monitor_receive_device(Bus().monitor) : nullptr;
    if (!event) return false;
    const char* action = udev_device_get_action(event);
    const char* syspath = udev_device_get_syspath(event);
    if (action && syspath) {
        if (std::strcmp(action, "add") == 0) {
            if (auto info = hidraw::ReadNode(syspath)) AttachHidrawLocked(*info);
        } else if (std::strcmp(action, "remove") == 0) {
            if (IOHIDStandInDevice* device = HidrawDeviceLocked(syspath)) HidrawGoneLocked(device);
        }
    }
    udev_device_unref(event);
    return false;  // the managers' callbacks come as their own events
}

std::function<void()>& BetweenLooks() {
    static auto* hook = new std::function<void()>();
    return *hook;
}

// The monitor's descriptor, made on first use; -1 when there is none. With udev
// running its news come after its rules have given the node its permissions;
// without it, straight from the kernel.
int MonitorFdLocked() {
    BusState& bus = Bus();
    if (!bus.monitor) {
        if (!bus.udevContext) bus.udevContext = udev_new();
        if (!bus.udevContext) return -1;
        const bool udevd = access("/run/udev/control", F_OK) == 0;
        bus.monitor = udev_monitor_new_from_netlink(bus.udevContext, udevd ? "udev" : "kernel");
        if (!bus.monitor) return -1;
        if (udev_monitor_filter_add_match_subsystem_devtype(bus.monitor, "hidraw", nullptr) < 0 ||
            udev_monitor_enable_receiving(bus.monitor) < 0) {
            udev_monitor_unref(bus.monitor);
            bus.monitor = nullptr;
            return -1;
        }
        const int fd = udev_monitor_get_fd(bus.monitor);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return udev_monitor_get_fd(bus.monitor);
}

}  // namespace

void hidrawbus::SetBetweenLooksForTests(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(StateLock());
    BetweenLooks() = std::move(hook);
}

void hidrawbus::ForgetMonitorForTests() {
    std::lock_guard<std::mutex> lock(StateLock());
    BusState& bus = Bus();
    if (bus.monitor) udev_monitor_unref(bus.monitor);
    bus.monitor = nullptr;
}

// ---------------------------------------------------------------- manager

CFTypeID IOHIDManagerGetTypeID(void) { return cfstandin::kHidManagerTypeId; }

IOHIDManagerRef IOHIDManagerCreate(CFAllocatorRef, IOOptionBits) {
    auto manager = cfstandin::Create<IOHIDStandInManager>();
    std::lock_guard<std::mutex> lock(StateLock());
    Bus().managers.push_back(manager);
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
                if (value && value->typeId == cfstandin::kNumberTypeId)
                    held->matching[key] = static_cast<const CFStandInNumber&>(*value).value;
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
    held->kind = ChosenBusLocked();
    if (held->kind == BusKind::Hidraw) {
        // The kernel's news first, then its devices as they are now: a device that
        // comes in between is in both and attached once, where the other order
        // would miss it until the next open.
        const int monitor = MonitorFdLocked();
        if (monitor >= 0) held->schedule.watchFd(monitor, ServeMonitor);
        if (BetweenLooks()) BetweenLooks()();
        SyncHidrawLocked();
    }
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
    std::shared_ptr<const NodeFile> node;
    {
        std::lock_guard<std::mutex> lock(StateLock());
        if (!device->attached) return kIOReturnNoDevice;
        if (!device->isOpen) return kIOReturnNotOpen;
        if (device->setReportResult != kIOReturnSuccess) return device->setReportResult;
        handler = device->onOutput;
        node = device->file;
        if (device->kind == BusKind::Hidraw && !node) return kIOReturnNoDevice;
    }
    if (device->kind == BusKind::Hidraw) {
        // hidraw takes the report id first, 0 for a device without numbered reports;
        // the write is synchronous, as SetReport is.
        const size_t size = static_cast<size_t>(reportLength) + 1;
        uint8_t small[kHidrawReportMax];
        std::vector<uint8_t> large;
        uint8_t* bytes = small;
        if (size > sizeof small) {
            large.resize(size);
            bytes = large.data();
        }
        bytes[0] = static_cast<uint8_t>(reportID);
        if (reportLength > 0) std::memcpy(bytes + 1, report, static_cast<size_t>(reportLength));
        ssize_t written;
        do {
            written = write(node->fd, bytes, size);
        } while (written < 0 && errno == EINTR);
        if (written == static_cast<ssize_t>(size)) return kIOReturnSuccess;
        return written < 0 && (errno == ENODEV || errno == EIO || errno == ESHUTDOWN) ? kIOReturnNoDevice
                                                                                     : kIOReturnError;
    }
    if (handler) handler(device, reportType, reportID, std::vector<uint8_t>(report, report + reportLength));
    return kIOReturnSuccess;
}

CFTypeRef IOHIDDeviceGetProperty(IOHIDDeviceRef device, CFStringRef key) {
    if (!device || !key) return nullptr;
    std::lock_guard<std::mutex> lock(StateLock());
    auto it = device->properties.find(key->utf8);
    return it == device->properties.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------- the bus

namespace vhid {

IOHIDDeviceRef Attach(const DeviceDescription& desc) {
    auto device = std::make_shared<IOHIDStandInDevice>(desc, BusKind::Virtual);
    std::lock_guard<std::mutex> lock(StateLock());
    Bus().chosen = BusKind::Virtual;
    return AttachLocked(std::move(device));
}

void Detach(IOHIDDeviceRef device) {
    std::lock_guard<std::mutex> lock(StateLock());
    if (!device->attached) return;
    DetachLocked(device);
    ForEachManagerLocked(device, ManagerEvent::Removed);
}

bool DeliverInput(IOHIDDeviceRef device, const std::vector<uint8_t>& report, IOReturn result, const void* sender) {
    std::lock_guard<std::mutex> lock(StateLock());
    if (device->kind != BusKind::Virtual || !device->attached || !device->isOpen ||
        !device->schedule.active() || !device->onInput)
        return false;
    void* from = const_cast<void*>(sender ? sender : static_cast<const void*>(device));
    PostInputLocked(device, report, result, from);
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

bool IsOpen(IOHIDDeviceRef device) {
    std::lock_guard<std::mutex> lock(StateLock());
    return device->isOpen;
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
    Bus().chosen = BusKind::Virtual;
    for (auto& device : Bus().devices) {
        CloseNodeLocked(*device);
        if (device->attached) DetachLocked(device.get());
        device->isOpen = false;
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
