#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/ReportLink.h"

// One attached device with the configured ids, as the system describes it.
struct DeviceInfo {
    std::string path;  // how the system names it; chooses it with --path
    std::string serial;
    std::string manufacturer;
    std::string product;
    bool permitted = true;  // false: it is there, but this user may not open it
    // Names this connection of the device: one unplugged and plugged in again
    // has another, even at the same path. Empty when the system does not tell.
    std::string connection;
};

// How the device a link found at its path compares with the one it was made
// for: a device is chosen at one look at the bus and opened later, and the
// kernel gives a node freed by a device pulled out to the next one plugged in.
enum class DeviceMatch {
    Same,             // the ids, the serial and (where the system names one) the connection
    OtherIds,         // another kind of device
    OtherSerial,      // another device of the kind
    OtherConnection,  // the serial, but plugged in (again) since it was chosen
};

// A device as a link finds it at its path once it has it open.
struct OpenedDevice {
    uint32_t vendorId = 0;
    uint32_t productId = 0;
    std::string serial;
    std::string connection;  // empty where the system does not tell
};

// Whether `opened` is `chosen`, a device listed with the ids `vendorId` and
// `productId`. Connections are compared where the chosen one was named.
inline DeviceMatch MatchChosen(const DeviceInfo& chosen, uint32_t vendorId, uint32_t productId,
                               const OpenedDevice& opened) {
    if (opened.vendorId != vendorId || opened.productId != productId) return DeviceMatch::OtherIds;
    if (opened.serial != chosen.serial) return DeviceMatch::OtherSerial;
    if (!chosen.connection.empty() && opened.connection != chosen.connection) return DeviceMatch::OtherConnection;
    return DeviceMatch::Same;
}

// A bus's link. One made for a device opens that device and no other: another
// at its path is closed again before any report goes to it, the open fails,
// and stranger() tells what was there.
class DeviceLink : public ReportLink {
public:
    // After an open that found another device at the path: how it differs
    // (never Same) and what it is. Same, and nothing else set, otherwise.
    virtual DeviceMatch stranger(OpenedDevice& found) const {
        (void)found;
        return DeviceMatch::Same;
    }
};

// Where the command line finds its devices: hidapi's real ones or virtual ones.
class DeviceBus {
public:
    virtual ~DeviceBus() = default;

    // The devices with the configured ids attached now, in the system's order.
    virtual std::vector<DeviceInfo> list() = 0;

    // A link to `device` (that connection of it alone), or, without one, to the
    // first matching device found when the link opens. Each link serves one
    // engine run on one thread; links to different devices may run at the same time.
    virtual std::unique_ptr<DeviceLink> linkTo(const DeviceInfo* device) = 0;

    // After a run: a line about the device's state, for a virtual device
    // (false for a real one).
    virtual bool describe(const DeviceInfo& device, std::string& line) {
        (void)device;
        (void)line;
        return false;
    }

    // The program is about to end in the middle of its runs: no link sends or
    // takes another report (they wait), so what describe() then tells is what
    // the device keeps. Nothing to do for a real device: the process ends next.
    virtual void halt() {}
};
