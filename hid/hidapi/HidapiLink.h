#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hid/DeviceBus.h"
#include "core/engine/ReportLink.h"

struct hid_device_;

// The engine's link to a real Tavrin through hidapi (its hidraw backend on
// Linux, its own IOKit one on a Mac), for the command line. hidapi's counts
// become the link's results: a read of 0 bytes TimedOut, -1 IoError (hidapi
// tells a device pulled out only so); a write of -1 IoError; DeviceGone while
// nothing is open. Writes do not time out: hidapi's write blocks until the
// system has taken the report.
// hidapi must be initialised (HidapiBus) while a link is in use.
class HidapiLink : public DeviceLink {
public:
    // The first device with the ids at each open.
    HidapiLink();
    // `chosen`, as listed: at its path, with its serial and connection.
    explicit HidapiLink(const DeviceInfo& chosen);
    ~HidapiLink() override;
    HidapiLink(const HidapiLink&) = delete;
    HidapiLink& operator=(const HidapiLink&) = delete;

    // Opens the device chosen when it is still at its path (the ids, serial
    // and connection listed), else the first device with the ids; closes the
    // one opened before.
    bool open(uint32_t vendorId, uint32_t productId, int timeoutMs) override;
    // 33 bytes to the device: report id 0, then the report.
    LinkResult send(const Report& report) override;
    // Waits up to the time-out for one input report (no report id in front).
    LinkResult receive(Report& reply) override;
    LinkResult discardReply() override;
    // Reads without waiting until hidapi has nothing left from the node.
    void discardQueued() override;
    void close() override;
    DeviceMatch stranger(OpenedDevice& found) const override;

private:
    std::optional<DeviceInfo> chosen_;
    hid_device_* device_ = nullptr;
    int timeoutMs_ = 0;
    DeviceMatch strangerMatch_ = DeviceMatch::Same;
    OpenedDevice stranger_;
};

// Each hidraw node, "/dev/hidrawN", with the link of its folder in sysfs:
// ".../0003:1209:0001.0007/hidraw/hidraw0" names the kernel's number for this
// connection of the HID device, which a device plugged in again does not keep,
// even on the same node.
using HidrawNodes = std::map<std::string, std::string>;

// The nodes of `folder`, the kernel's class folder of hidraw devices: a name and
// a link each (empty when it cannot be read), far cheaper than an enumeration,
// which reads every node's attributes. None when the folder cannot be read (no
// sysfs, as on a Mac).
std::optional<HidrawNodes> ReadHidrawNodes(const std::string& folder);

// The devices of an enumeration made between two reads of the nodes, each with
// its node's link as its connection. A device whose node was not the same in
// both reads came or went during the enumeration and is left out: listed
// without its connection, it would be known by its path now and by its
// connection at the next look, as if it were another device. Without sysfs
// (neither read) the devices are kept, known by their paths; with one read
// only, none is.
std::vector<DeviceInfo> SettledDevices(const std::vector<DeviceInfo>& enumerated,
                                       const std::optional<HidrawNodes>& before,
                                       const std::optional<HidrawNodes>& after);

// The real devices, found by hidapi. Initialises hidapi for its lifetime.
// list() is called from one thread.
class HidapiBus : public DeviceBus {
public:
    HidapiBus(uint32_t vendorId, uint32_t productId);
    ~HidapiBus() override;
    HidapiBus(const HidapiBus&) = delete;
    HidapiBus& operator=(const HidapiBus&) = delete;

    std::vector<DeviceInfo> list() override;
    std::unique_ptr<DeviceLink> linkTo(const DeviceInfo* device) override;

private:
    bool initialised_ = false;
    uint32_t vendorId_;
    uint32_t productId_;
    // The last enumeration, and the nodes it was made of (none when they
    // changed during it, or cannot be read).
    std::vector<DeviceInfo> listed_;
    std::optional<HidrawNodes> listedNodes_;
};
