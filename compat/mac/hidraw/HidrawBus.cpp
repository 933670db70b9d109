#include "compat/mac/HidrawBus.h"

#include <fcntl.h>
#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "compat/mac/HidBus.h"
#include "compat/mac/hidraw/Sysfs.h"

namespace {

// An open hidraw node, closed as its last holder lets go: a write under way keeps
// it, so that a close meanwhile cannot hand its number to another file.
struct NodeFile {
    explicit NodeFile(int f) : fd(f) {}
    ~NodeFile() { close(fd); }
    NodeFile(const NodeFile&) = delete;
    NodeFile& operator=(const NodeFile&) = delete;
    const int fd;
};

class HidrawBus;

// A hidraw device's end: its node, open while the device is open and attached.
class HidrawPort : public hidbus::DevicePort {
public:
    HidrawPort(HidrawBus& bus, const hidraw::NodeInfo& info) : bus_(bus), info_(info) {}

    IOReturn openLocked(IOHIDDeviceRef device) override;
    void closeLocked(IOHIDDeviceRef device) override {
        if (!file_) return;
        hidbus::UnwatchInputLocked(device);
        file_.reset();
    }
    IOReturn setReport(IOHIDDeviceRef device, IOHIDReportType type, CFIndex reportId, const uint8_t* report,
                       CFIndex length) override;

    const hidraw::NodeInfo& info() const { return info_; }
    // A device that has gone: what the node still holds is delivered ahead of the
    // removal, then the node is closed.
    void drainLocked(IOHIDDeviceRef device);

private:
    long readLocked(IOHIDDeviceRef device, uint8_t* buffer);

    HidrawBus& bus_;
    const hidraw::NodeInfo info_;
    std::shared_ptr<const NodeFile> file_;  // guarded by the state lock
};

class HidrawBus : public hidbus::Bus {
public:
    void managerOpeningLocked(IOHIDManagerRef manager) override {
        // The kernel's news first, then its devices as they are now: a device that
        // comes in between is in both and attached once, where the other order
        // would miss it until the next open.
        const int monitor = monitorFdLocked();
        if (monitor >= 0) hidbus::WatchManagerLocked(manager, monitor, [this] { serveMonitorLocked(); });
        if (betweenLooks) betweenLooks();
        syncLocked();
    }

    void refusedLocked(IOHIDDeviceRef device) override {
        if (!onRefused) return;
        const hidraw::NodeInfo& info = static_cast<HidrawPort*>(hidbus::PortLocked(device))->info();
        onRefused(hidrawbus::RefusedNode{info.node, info.vendorId, info.productId});
    }

    void goneLocked(IOHIDDeviceRef device) {
        auto it = std::find_if(attached_.begin(), attached_.end(),
                               [device](const Attached& a) { return a.device == device; });
        if (it == attached_.end()) return;
        HidrawPort* port = it->port;
        attached_.erase(it);
        port->drainLocked(device);
        hidbus::DetachLocked(device);
    }

    void forgetMonitorLocked() {
        if (monitor_) udev_monitor_unref(monitor_);
        monitor_ = nullptr;
    }

    hidrawbus::RefusalHandler onRefused;
    std::function<void()> betweenLooks;

private:
    struct Attached {
        IOHIDDeviceRef device;
        HidrawPort* port;  // the device's, which lives as long as the process
    };

    const Attached* findLocked(const std::string& syspath) const {
        for (const Attached& a : attached_)
            if (a.port->info().syspath == syspath) return &a;
        return nullptr;
    }

    void attachLocked(const hidraw::NodeInfo& info) {
        if (findLocked(info.syspath)) return;
        hidbus::DeviceIdentity identity;
        identity.vendorId = info.vendorId;
        identity.productId = info.productId;
        identity.usagePage = info.usagePage;
        identity.usage = info.usage;
        identity.serial = info.serial;
        identity.product = info.product;
        identity.manufacturer = info.manufacturer;
        auto port = std::make_unique<HidrawPort>(*this, info);
        HidrawPort* held = port.get();
        attached_.push_back({hidbus::AttachLocked(*this, identity, std::move(port)), held});
    }

    // The kernel's hidraw devices as they are now: new ones attached, gone ones removed.
    void syncLocked() {
        const std::vector<hidraw::NodeInfo> nodes = hidraw::ListNodes();
        const std::vector<Attached> before = attached_;
        for (const Attached& a : before) {
            const bool present = std::any_of(nodes.begin(), nodes.end(), [&](const hidraw::NodeInfo& n) {
                return n.syspath == a.port->info().syspath;
            });
            if (!present) goneLocked(a.device);
        }
        for (const auto& info : nodes) attachLocked(info);
    }

    // One event of the kernel's hidraw devices, read on the loop that saw it.
    void serveMonitorLocked() {
        udev_device* event = monitor_ ? udev_monitor_receive_device(monitor_) : nullptr;
        if (!event) return;
        const char* action = udev_device_get_action(event);
        const char* syspath = udev_device_get_syspath(event);
        if (action && syspath) {
            if (std::strcmp(action, "add") == 0) {
                if (auto info = hidraw::ReadNode(syspath)) attachLocked(*info);
            } else if (std::strcmp(action, "remove") == 0) {
                if (const Attached* a = findLocked(syspath)) goneLocked(a->device);
            }
        }
        udev_device_unref(event);
    }

    // The monitor's descriptor, made on first use; -1 when there is none. With udev
    // running its news come after its rules have given the node its permissions;
    // without it, straight from the kernel.
    int monitorFdLocked() {
        if (!monitor_) {
            if (!udev_) udev_ = udev_new();
            if (!udev_) return -1;
            const bool udevd = access("/run/udev/control", F_OK) == 0;
            monitor_ = udev_monitor_new_from_netlink(udev_, udevd ? "udev" : "kernel");
            if (!monitor_) return -1;
            if (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) < 0 ||
                udev_monitor_enable_receiving(monitor_) < 0) {
                forgetMonitorLocked();
                return -1;
            }
            const int fd = udev_monitor_get_fd(monitor_);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        return udev_monitor_get_fd(monitor_);
    }

    std::vector<Attached> attached_;  // the devices attached now
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
};

HidrawBus& TheBus() {
    static auto* bus = new HidrawBus();
    return *bus;
}

IOReturn HidrawPort::openLocked(IOHIDDeviceRef device) {
    const int fd = open(info_.node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) return kIOReturnNotPermitted;
        if (errno == ENOENT || errno == ENODEV || errno == ENXIO) return kIOReturnNoDevice;
        return kIOReturnError;
    }
    file_ = std::make_shared<const NodeFile>(fd);
    hidbus::WatchInputLocked(device, fd, [this](IOHIDDeviceRef d, uint8_t* buffer) { return readLocked(d, buffer); });
    return kIOReturnSuccess;
}

// One report from the node; a node that fails means the device went.
long HidrawPort::readLocked(IOHIDDeviceRef device, uint8_t* buffer) {
    if (!file_) return 0;
    const ssize_t n = read(file_->fd, buffer, hidbus::kMaxReadBytes);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    if (n <= 0) {
        bus_.goneLocked(device);
        return -1;
    }
    return static_cast<long>(n);
}

void HidrawPort::drainLocked(IOHIDDeviceRef device) {
    if (file_) {
        uint8_t bytes[hidbus::kMaxReadBytes];
        ssize_t n;
        while ((n = read(file_->fd, bytes, sizeof bytes)) > 0)
            if (!hidbus::PostInputLocked(device, std::vector<uint8_t>(bytes, bytes + n), kIOReturnSuccess, device))
                break;
    }
    closeLocked(device);
}

IOReturn HidrawPort::setReport(IOHIDDeviceRef, IOHIDReportType, CFIndex reportId, const uint8_t* report,
                               CFIndex length) {
    std::shared_ptr<const NodeFile> node;
    {
        std::lock_guard<std::mutex> lock(hidbus::StateLock());
        node = file_;
    }
    if (!node) return kIOReturnNoDevice;
    // hidraw takes the report id first, 0 for a device without numbered reports;
    // the write is synchronous, as SetReport is.
    const size_t size = static_cast<size_t>(length) + 1;
    uint8_t small[hidbus::kMaxReadBytes];
    std::vector<uint8_t> large;
    uint8_t* bytes = small;
    if (size > sizeof small) {
        large.resize(size);
        bytes = large.data();
    }
    bytes[0] = static_cast<uint8_t>(reportId);
    if (length > 0) std::memcpy(bytes + 1, report, static_cast<size_t>(length));
    ssize_t written;
    do {
        written = write(node->fd, bytes, size);
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(size)) return kIOReturnSuccess;
    return written < 0 && (errno == ENODEV || errno == EIO || errno == ESHUTDOWN) ? kIOReturnNoDevice : kIOReturnError;
}

}  // namespace

namespace hidrawbus {

void Use(RefusalHandler onRefused) {
    std::lock_guard<std::mutex> lock(hidbus::StateLock());
    TheBus().onRefused = std::move(onRefused);
    hidbus::ChooseLocked(&TheBus());
}

void SetBetweenLooksForTests(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(hidbus::StateLock());
    TheBus().betweenLooks = std::move(hook);
}

void ForgetMonitorForTests() {
    std::lock_guard<std::mutex> lock(hidbus::StateLock());
    TheBus().forgetMonitorLocked();
}

}  // namespace hidrawbus
