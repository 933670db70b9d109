#include "sim/uhid/UhidTavrin.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace sim {

// clang-format off
const unsigned char UhidTavrin::kReportDescriptor[] = {
    0x06, 0x00, 0xFF,  // Usage Page (vendor defined 0xFF00): no driver but hid-generic claims it
    0x09, 0x01,        // Usage (1): the updater's interface
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255): each field is a plain byte
    0x75, 0x08,        //   Report Size (8 bits a field)
    0x95, 0x20,        //   Report Count (32 fields): 32-byte reports
    0x09, 0x02,        //   Usage (2): the device's replies
    0x81, 0x02,        //   Input (Data, Variable, Absolute): one 32-byte input report
    0x09, 0x03,        //   Usage (3): the host's commands
    0x91, 0x02,        //   Output (Data, Variable, Absolute): one 32-byte output report
    0xC0,              // End Collection
    // No Report ID item anywhere: reports travel without an id byte.
};
// clang-format on
const std::size_t UhidTavrin::kReportDescriptorSize = sizeof kReportDescriptor;

namespace {

void CopyString(__u8* to, std::size_t capacity, const std::string& from) {
    const std::size_t n = std::min(from.size(), capacity - 1);
    std::memcpy(to, from.data(), n);
    to[n] = 0;
}

// The value of KEY=VALUE in a uevent file, or "" when absent.
std::string UeventValue(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    return std::string();
}

}  // namespace

UhidTavrin::UhidTavrin(const TavrinConfig& config, UhidIdentity identity)
    : device_(config), identity_(std::move(identity)), frames_(config.latencyMs) {}

UhidTavrin::~UhidTavrin() { destroy(); }

bool UhidTavrin::write(const void* event, std::size_t size) {
    if (fd_ < 0) return false;
    ssize_t done;
    do {
        done = ::write(fd_, event, size);
    } while (done < 0 && errno == EINTR);
    return done == static_cast<ssize_t>(size);
}

bool UhidTavrin::create(std::string& error) {
    fd_ = ::open("/dev/uhid", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
        const int e = errno;
        if (e == ENOENT)
            error = "no /dev/uhid here: load the uhid module (modprobe uhid), or run where the kernel has it";
        else if (e == EACCES || e == EPERM)
            error = "may not open /dev/uhid: run as root";
        else
            error = std::string("can't open /dev/uhid: ") + std::strerror(e);
        return false;
    }
    uhid_event ev{};
    ev.type = UHID_CREATE2;
    uhid_create2_req& req = ev.u.create2;
    // The name a USB device gets from usbhid: manufacturer and product strings.
    CopyString(req.name, sizeof req.name, identity_.manufacturer + " " + identity_.product);
    CopyString(req.phys, sizeof req.phys, identity_.phys);
    CopyString(req.uniq, sizeof req.uniq, identity_.serial);
    req.rd_size = static_cast<__u16>(kReportDescriptorSize);
    req.bus = BUS_USB;
    req.vendor = identity_.vendorId;
    req.product = identity_.productId;
    req.version = 0x0100;
    req.country = 0;
    std::memcpy(req.rd_data, kReportDescriptor, kReportDescriptorSize);
    if (!write(&ev, sizeof ev)) {
        error = std::string("the kernel refused the virtual device: ") + std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

bool UhidTavrin::findNode() {
    // Each hidraw node's parent is the hid device, whose uevent carries our phys.
    DIR* dir = opendir("/sys/class/hidraw");
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, 6, "hidraw") != 0) continue;
        if (UeventValue("/sys/class/hidraw/" + name + "/device/uevent", "HID_PHYS") != identity_.phys) continue;
        const std::string node = "/dev/" + name;
        if (access(node.c_str(), F_OK) == 0) {
            node_ = node;
            found = true;
        }
        break;
    }
    closedir(dir);
    return found;
}

void UhidTavrin::output(const unsigned char* data, std::size_t size) {
    // The device has no report ids: the kernel hands over the report number 0
    // hidapi and Wine put in front, which a USB stack takes off before the wire.
    if (size > 0 && data[0] == 0) {
        ++data;
        --size;
    }
    const FrameClock::Nanos sentAt = Clock::now() - epoch_;
    for (const Reply& reply : device_.handle(data, static_cast<int>(size)))
        queue_.push_back(Pending{epoch_ + frames_.due(sentAt, reply.delayMs), reply.bytes});
    if (!device_.plugged()) destroy();
}

bool UhidTavrin::serve() {
    uhid_event ev{};
    const ssize_t got = ::read(fd_, &ev, sizeof ev);
    if (got < 0) return errno == EAGAIN || errno == EINTR;
    if (got < static_cast<ssize_t>(sizeof ev.type)) return false;
    switch (ev.type) {
        case UHID_OPEN:
            frames_.restart();
            break;
        case UHID_OUTPUT:
            if (ev.u.output.rtype == UHID_OUTPUT_REPORT)
                output(ev.u.output.data, std::min<std::size_t>(ev.u.output.size, UHID_DATA_MAX));
            break;
        case UHID_SET_REPORT: {
            // An output report sent as a SET_REPORT request; the device has no feature reports.
            const bool isOutput = ev.u.set_report.rtype == UHID_OUTPUT_REPORT;
            uhid_event answer{};
            answer.type = UHID_SET_REPORT_REPLY;
            answer.u.set_report_reply.id = ev.u.set_report.id;
            answer.u.set_report_reply.err = isOutput ? 0 : EIO;
            const unsigned char number = ev.u.set_report.rnum;
            std::size_t size = std::min<std::size_t>(ev.u.set_report.size, UHID_DATA_MAX);
            const unsigned char* data = ev.u.set_report.data;
            write(&answer, sizeof answer);
            if (isOutput && number == 0) output(data, size);
            break;
        }
        case UHID_GET_REPORT: {
            uhid_event answer{};
            answer.type = UHID_GET_REPORT_REPLY;
            answer.u.get_report_reply.id = ev.u.get_report.id;
            answer.u.get_report_reply.err = EIO;
            write(&answer, sizeof answer);
            break;
        }
        default:  // START, STOP, CLOSE: nothing to do
            break;
    }
    return true;
}

void UhidTavrin::sendDue() {
    const auto now = Clock::now();
    while (alive() && !queue_.empty() && queue_.front().due <= now) {
        uhid_event ev{};
        ev.type = UHID_INPUT2;
        ev.u.input2.size = static_cast<__u16>(queue_.front().bytes.size());
        std::copy(queue_.front().bytes.begin(), queue_.front().bytes.end(), ev.u.input2.data);
        queue_.pop_front();
        // Only the header and the report's bytes: the kernel reads what is written.
        write(&ev, sizeof ev.type + sizeof ev.u.input2.size + ev.u.input2.size);
    }
}

UhidTavrin::Clock::time_point UhidTavrin::nextDue() const {
    return alive() && !queue_.empty() ? queue_.front().due : Clock::time_point::max();
}

void UhidTavrin::destroy() {
    if (fd_ < 0) return;
    uhid_event ev{};
    ev.type = UHID_DESTROY;
    write(&ev, sizeof ev);
    ::close(fd_);
    fd_ = -1;
    queue_.clear();
}

}  // namespace sim
