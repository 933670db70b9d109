#pragma once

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

// Where the command line finds its devices: hidapi's real ones or virtual ones.
class DeviceBus {
public:
    virtual ~DeviceBus() = default;

    // The devices with the configured ids attached now, in the system's order.
    virtual std::vector<DeviceInfo> list() = 0;

    // A link to `device`, or, without one, to the first matching device found
    // when the link opens. Each link serves one engine run on one thread;
    // links to different devices may run at the same time.
    virtual std::unique_ptr<ReportLink> linkTo(const DeviceInfo* device) = 0;

    // After a run: a line about the device's state, for a virtual device
    // (false for a real one).
    virtual bool describe(const DeviceInfo& device, std::string& line) {
        (void)device;
        (void)line;
        return false;
    }
};
