#include "hid/hidapi/HidapiLink.h"

#include <hidapi.h>
#include <locale.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <climits>
#include <mutex>

namespace {

// hidapi keeps the error of an open in one process-wide string: opens and
// closes on several threads take turns.
std::mutex& OpenMutex() {
    static std::mutex mutex;
    return mutex;
}

// hidapi turns the device's strings, UTF-8 in sysfs and udev, into wide ones
// with the C library's multibyte functions, which follow LC_CTYPE: in the C
// locale every program starts in, a string with any non-ASCII byte comes back
// empty. Its calls are made under C.UTF-8, on the calling thread only, so the
// rest of the program keeps its locale.
class Utf8Strings {
public:
    Utf8Strings() : previous_(utf8() != locale_t() ? uselocale(utf8()) : locale_t()) {}
    ~Utf8Strings() {
        if (previous_ != locale_t()) uselocale(previous_);
    }
    Utf8Strings(const Utf8Strings&) = delete;
    Utf8Strings& operator=(const Utf8Strings&) = delete;

private:
    // Made once, kept for the program's life; none where the C library lacks it.
    struct Holder {
        locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t());
        ~Holder() {
            if (locale != locale_t()) freelocale(locale);
        }
    };
    static locale_t utf8() {
        static const Holder holder;
        return holder.locale;
    }

    locale_t previous_;
};

// hidapi's wide strings (UTF-32 here) as UTF-8.
std::string Narrow(const wchar_t* text) {
    std::string out;
    if (text == nullptr) return out;
    for (; *text != 0; ++text) {
        const auto c = static_cast<uint32_t>(*text);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x110000) {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

const char kHidrawClass[] = "/sys/class/hidraw";

// Ids are compared as whole numbers: one wider than 16 bits matches no device.
bool IdsFit(uint32_t vendorId, uint32_t productId) { return vendorId <= 0xFFFF && productId <= 0xFFFF; }

// hid_read_timeout's -1: whatever the system said, a device pulled out included.
LinkResult ReadResult(int count) { return ResultOfCount(count, LinkResult::IoError); }

// Where a symbolic link points, as it is written; empty when it cannot be read.
std::string LinkText(const std::string& link) {
    char target[PATH_MAX];
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

std::optional<HidrawNodes> ReadHidrawNodes(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return std::nullopt;
    HidrawNodes nodes;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        nodes[std::string("/dev/") + entry->d_name] = LinkText(folder + "/" + entry->d_name);
    }
    closedir(dir);
    return nodes;
}

std::vector<DeviceInfo> SettledDevices(const std::vector<DeviceInfo>& enumerated,
                                       const std::optional<HidrawNodes>& before,
                                       const std::optional<HidrawNodes>& after) {
    if (!before && !after) return enumerated;
    std::vector<DeviceInfo> settled;
    if (!before || !after) return settled;
    for (const DeviceInfo& device : enumerated) {
        const auto first = before->find(device.path);
        const auto second = after->find(device.path);
        if (first == before->end() || second == after->end() || first->second != second->second) continue;
        settled.push_back(device);
        settled.back().connection = first->second;
    }
    return settled;
}

HidapiLink::HidapiLink() = default;

HidapiLink::HidapiLink(const DeviceInfo& chosen) : chosen_(chosen) {}

HidapiLink::~HidapiLink() { close(); }

bool HidapiLink::open(uint32_t vendorId, uint32_t productId, int timeoutMs) {
    close();
    timeoutMs_ = timeoutMs;
    strangerMatch_ = DeviceMatch::Same;
    stranger_ = OpenedDevice();
    if (!IdsFit(vendorId, productId)) return false;
    std::lock_guard<std::mutex> lock(OpenMutex());
    const Utf8Strings utf8;
    if (chosen_) {
        // The path may name another device by now: the one chosen is written, or none.
        device_ = hid_open_path(chosen_->path.c_str());
        if (device_ == nullptr) return false;
        OpenedDevice opened;
        const hid_device_info* info = hid_get_device_info(device_);
        if (info != nullptr) {
            opened.vendorId = info->vendor_id;
            opened.productId = info->product_id;
            opened.serial = Narrow(info->serial_number);
        }
        // Read with the node open: while it is, the kernel gives its number to
        // no other device, so the link names the connection opened, or none
        // once that has gone.
        const std::size_t slash = chosen_->path.rfind('/');
        opened.connection = LinkText(std::string(kHidrawClass) + "/" + chosen_->path.substr(slash + 1));
        const bool gone = info == nullptr || (!chosen_->connection.empty() && opened.connection.empty());
        const DeviceMatch match = gone ? DeviceMatch::Same : MatchChosen(*chosen_, vendorId, productId, opened);
        if (gone || match != DeviceMatch::Same) {
            hid_close(device_);
            device_ = nullptr;
            strangerMatch_ = match;
            if (!gone) stranger_ = opened;
        }
        return device_ != nullptr;
    }
    // hidapi reads an id of 0 as "any": the match is checked here, exactly.
    hid_device_info* list = hid_enumerate(static_cast<unsigned short>(vendorId), static_cast<unsigned short>(productId));
    for (const hid_device_info* d = list; d != nullptr && device_ == nullptr; d = d->next) {
        if (d->vendor_id == vendorId && d->product_id == productId && d->path != nullptr)
            device_ = hid_open_path(d->path);
    }
    hid_free_enumeration(list);
    return device_ != nullptr;
}

DeviceMatch HidapiLink::stranger(OpenedDevice& found) const {
    found = stranger_;
    return strangerMatch_;
}

LinkResult HidapiLink::send(const Report& report) {
    if (device_ == nullptr) return LinkResult::DeviceGone;
    unsigned char buffer[kReportSize + 1] = {0};  // the device's reports carry no id: id 0 in front
    std::copy(report.begin(), report.end(), buffer + 1);
    return hid_write(device_, buffer, sizeof buffer) >= 0 ? LinkResult::Done : LinkResult::IoError;
}

LinkResult HidapiLink::receive(Report& reply) {
    if (device_ == nullptr) return LinkResult::DeviceGone;
    unsigned char buffer[kReportSize] = {0};
    const int got = hid_read_timeout(device_, buffer, sizeof buffer, timeoutMs_);
    if (got > 0) std::copy(buffer, buffer + std::min(got, kReportSize), reply.begin());
    return ReadResult(got);
}

LinkResult HidapiLink::discardReply() {
    if (device_ == nullptr) return LinkResult::DeviceGone;
    unsigned char buffer[kReportSize];
    return ReadResult(hid_read_timeout(device_, buffer, sizeof buffer, timeoutMs_));
}

void HidapiLink::discardQueued() {
    if (device_ == nullptr) return;
    unsigned char buffer[kReportSize];
    while (hid_read_timeout(device_, buffer, sizeof buffer, 0) > 0) {
    }
}

void HidapiLink::close() {
    if (device_ != nullptr) {
        std::lock_guard<std::mutex> lock(OpenMutex());
        hid_close(device_);
        device_ = nullptr;
    }
}

HidapiBus::HidapiBus(uint32_t vendorId, uint32_t productId)
    : initialised_(hid_init() == 0), vendorId_(vendorId), productId_(productId) {}

HidapiBus::~HidapiBus() {
    if (initialised_) hid_exit();
}

std::vector<DeviceInfo> HidapiBus::list() {
    if (!initialised_ || !IdsFit(vendorId_, productId_)) return {};
    // A station looks a few times a second: the devices are enumerated again
    // only when the nodes have changed.
    const std::optional<HidrawNodes> nodes = ReadHidrawNodes(kHidrawClass);
    if (!nodes || nodes != listedNodes_) {
        std::vector<DeviceInfo> found;
        std::lock_guard<std::mutex> lock(OpenMutex());
        const Utf8Strings utf8;
        hid_device_info* list =
            hid_enumerate(static_cast<unsigned short>(vendorId_), static_cast<unsigned short>(productId_));
        for (const hid_device_info* d = list; d != nullptr; d = d->next) {
            if (d->vendor_id != vendorId_ || d->product_id != productId_ || d->path == nullptr) continue;
            DeviceInfo info;
            info.path = d->path;
            info.serial = Narrow(d->serial_number);
            info.manufacturer = Narrow(d->manufacturer_string);
            info.product = Narrow(d->product_string);
            found.push_back(info);
        }
        hid_free_enumeration(list);
        // The nodes again: one that came or went meanwhile is left to the next
        // look, which enumerates again.
        const std::optional<HidrawNodes> after = ReadHidrawNodes(kHidrawClass);
        listed_ = SettledDevices(found, nodes, after);
        listedNodes_ = nodes == after ? nodes : std::nullopt;
    }
    std::vector<DeviceInfo> devices = listed_;
    for (DeviceInfo& d : devices) {
        // The node is found without any right to open it, and udev gives the
        // right after the node is there.
        d.permitted = access(d.path.c_str(), R_OK | W_OK) == 0;
    }
    return devices;
}

std::unique_ptr<DeviceLink> HidapiBus::linkTo(const DeviceInfo* device) {
    return device != nullptr ? std::make_unique<HidapiLink>(*device) : std::make_unique<HidapiLink>();
}
