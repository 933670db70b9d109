/*
 * Turns a sysfs tree into NodeInfo records. ListNodes collects the names in the hidraw class
 * folder, orders them and passes each to ReadNode, which also serves a single folder on its own.
 * ReadNode follows the links to the HID device, takes ids and fallback strings from its uevent
 * text, the usage from its report descriptor, and the strings from a USB folder above it. Missing
 * ids drop the whole node, while a missing descriptor or string only leaves its fields unset.
 * Nothing is cached between calls.
 */
#include "compat/mac/hidraw/Sysfs.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace hidraw {
namespace {

// A file that opens but is empty gives an empty string, not nullopt, so callers can tell it from
// one that cannot be read.
std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

// A one-line attribute without its line end; nothing when absent or empty.
std::optional<std::string> ReadAttribute(const std::string& path) {
    auto text = ReadFile(path);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    if (text->empty()) return std::nullopt;
    return text;
}

// The path with its links followed, or an empty string when it does not exist; ReadNode takes the
// empty result as "no such device".
std::string Resolved(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// Works on the text alone, so the path should be resolved first. "/a/b" gives "/a"; "/a" and a
// path without a slash give an empty string, which ends the walk upwards.
std::string Parent(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// The digits are checked first because strtoul would also take blanks, a sign or "0x". At most 8
// of them keeps the value within 32 bits. `value` is untouched on failure.
bool ParseHex(const std::string& text, uint32_t& value) {
    if (text.empty() || text.size() > 8) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return false;
    value = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
    return true;
}

// "hidraw12" -> 12, for the order a person expects.
long NodeNumber(const std::string& name) {
    // A name without digits counts as -1 and so sorts ahead of the numbered ones.
    const auto digits = name.find_first_of("0123456789");
    return digits == std::string::npos ? -1 : std::strtol(name.c_str() + digits, nullptr, 10);
}

}  // namespace

std::map<std::string, std::string> ParseUevent(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        // Lines without a key are skipped. Only the first '=' splits, so a value may hold more of
        // them; a repeated key keeps its last value.
        if (equals == std::string::npos || equals == 0) continue;
        values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

bool ParseHidId(const std::string& value, uint32_t& bus, uint32_t& vendorId, uint32_t& productId) {
    const auto first = value.find(':');
    const auto second = first == std::string::npos ? first : value.find(':', first + 1);
    if (second == std::string::npos) return false;
    // Parsed into locals first, so the caller's variables change only when all three parts are
    // good. "0003:0000046D:0000C52B" gives 3, 0x46D and 0xC52B.
    uint32_t b, v, p;
    if (!ParseHex(value.substr(0, first), b) || !ParseHex(value.substr(first + 1, second - first - 1), v) ||
        !ParseHex(value.substr(second + 1), p))
        return false;
    bus = b;
    vendorId = v;
    productId = p;
    return true;
}

// Walks the descriptor item by item, keeping the current page and the first usage since the last
// main item. For 05 01 09 06 A1 01 the page becomes 1, the usage 6, and the collection with data 1
// ends the walk with that pair. The outputs are written only on success.
bool PrimaryUsage(const std::vector<uint8_t>& descriptor, uint32_t& usagePage, uint32_t& usage) {
    uint32_t page = 0;
    std::optional<uint32_t> firstUsage;  // with its page when it came in four bytes
    bool extended = false;
    std::size_t at = 0;
    while (at < descriptor.size()) {
        const uint8_t prefix = descriptor[at];
        if (prefix == 0xFE) {  // a long item: its size, its tag, its data
            if (at + 2 >= descriptor.size()) return false;
            at += 3u + descriptor[at + 1];
            continue;
        }
        // The low two bits of the prefix code the data size, where 3 means four bytes; the data is
        // little-endian.
        static const std::size_t kSizes[] = {0, 1, 2, 4};
        const std::size_t size = kSizes[prefix & 0x03];
        if (at + 1 + size > descriptor.size()) return false;
        uint32_t data = 0;
        for (std::size_t i = 0; i < size; ++i) data |= static_cast<uint32_t>(descriptor[at + 1 + i]) << (8 * i);
        switch (prefix & 0xFC) {
            case 0x04:  // Usage Page (global)
                page = data;
                break;
            case 0x08:  // Usage (local); four bytes carry their own page above the usage
                if (!firstUsage) {
                    firstUsage = data;
                    extended = size == 4;
                }
                break;
            case 0xA0:  // Collection
                if (data == 0x01 && firstUsage) {
                    // The page is read here and not at the usage, so a page item placed between
                    // the two still counts. A four-byte usage 0x000C0001 splits into page 0x0C and
                    // usage 1 instead.
                    usagePage = extended ? *firstUsage >> 16 : page;
                    usage = extended ? (*firstUsage & 0xFFFF) : *firstUsage;
                    return true;
                }
                firstUsage.reset();
                break;
            default:
                if ((prefix & 0x0C) == 0x00) firstUsage.reset();  // any other main item ends the locals
                break;
        }
        at += 1 + size;
    }
    return false;
}

std::optional<NodeInfo> ReadNode(const std::string& hidrawDir) {
    NodeInfo info;
    info.syspath = Resolved(hidrawDir);
    const std::string hidDir = Resolved(hidrawDir + "/device");
    if (info.syspath.empty() || hidDir.empty()) return std::nullopt;

    const auto own = ReadFile(hidrawDir + "/uevent");
    const auto devname = own ? ParseUevent(*own)["DEVNAME"] : std::string();
    // DEVNAME may name a node in a subfolder of /dev; without it the folder's own name is used.
    info.node = "/dev/" + (devname.empty() ? info.syspath.substr(info.syspath.find_last_of('/') + 1) : devname);

    const auto hidText = ReadFile(hidDir + "/uevent");
    if (!hidText) return std::nullopt;
    auto hid = ParseUevent(*hidText);
    if (!ParseHidId(hid["HID_ID"], info.bus, info.vendorId, info.productId)) return std::nullopt;

    if (auto descriptor = ReadFile(hidDir + "/report_descriptor")) {
        const std::vector<uint8_t> bytes(descriptor->begin(), descriptor->end());
        uint32_t page = 0, usage = 0;
        if (PrimaryUsage(bytes, page, usage)) {
            info.usagePage = page;
            info.usage = usage;
        }
    }

    // A USB device's strings are on the USB device, a level or two above the HID device.
    std::string usbDir;
    // The nearer folder wins, and idVendor is what marks a folder as the USB device.
    for (const std::string& dir : {Parent(hidDir), Parent(Parent(hidDir))})
        if (usbDir.empty() && !dir.empty() && ReadAttribute(dir + "/idVendor")) usbDir = dir;
    if (!usbDir.empty()) {
        info.manufacturer = ReadAttribute(usbDir + "/manufacturer");
        info.product = ReadAttribute(usbDir + "/product");
        info.serial = ReadAttribute(usbDir + "/serial");
    }
    // The HID device's own serial replaces the USB one, whereas its name only fills in for a
    // missing product string.
    if (!hid["HID_UNIQ"].empty()) info.serial = hid["HID_UNIQ"];
    if (!info.product && !hid["HID_NAME"].empty()) info.product = hid["HID_NAME"];
    return info;
}

std::vector<NodeInfo> ListNodes(const std::string& sysRoot) {
    const std::string classDir = sysRoot + "/class/hidraw";
    std::vector<std::string> names;
    if (DIR* dir = opendir(classDir.c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        closedir(dir);
    }
    // Compares by number first, so hidraw2 comes before hidraw10; the name decides between equal
    // numbers.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return NodeNumber(a) != NodeNumber(b) ? NodeNumber(a) < NodeNumber(b) : a < b;
    });
    std::vector<NodeInfo> nodes;
    for (const std::string& name : names)
        if (auto info = ReadNode(classDir + "/" + name)) nodes.push_back(std::move(*info));
    return nodes;
}

}  // namespace hidraw
