#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What the kernel tells of its hidraw devices through sysfs: the HID ids, the
// names and serial, and the first application collection's usage, read the way
// the HID manager presents them as device properties.
namespace hidraw {

struct NodeInfo {
    std::string node;     // "/dev/hidrawN"
    std::string syspath;  // the hidraw device's own folder, resolved: one per connection
    uint32_t bus = 0;
    uint32_t vendorId = 0;
    uint32_t productId = 0;
    uint32_t usagePage = 0;  // 0: the descriptor names none
    uint32_t usage = 0;
    std::optional<std::string> serial;
    std::optional<std::string> product;
    std::optional<std::string> manufacturer;
};

// KEY=VALUE lines, as in a uevent file.
std::map<std::string, std::string> ParseUevent(const std::string& text);

// HID_ID's "BBBB:VVVVVVVV:PPPPPPPP" (hexadecimal).
bool ParseHidId(const std::string& value, uint32_t& bus, uint32_t& vendorId, uint32_t& productId);

// The usage page and usage in force at the first application collection of a
// report descriptor. False when it has none or ends inside an item.
bool PrimaryUsage(const std::vector<uint8_t>& descriptor, uint32_t& usagePage, uint32_t& usage);

// One hidraw device from its class folder (<sys>/class/hidraw/hidrawN or the
// syspath a udev event names). Nothing when the folder is not a hidraw device
// of a HID device with readable ids.
std::optional<NodeInfo> ReadNode(const std::string& hidrawDir);

// Every hidraw device under `sysRoot` ("/sys" on a running system), by node name.
std::vector<NodeInfo> ListNodes(const std::string& sysRoot = "/sys");

}  // namespace hidraw
