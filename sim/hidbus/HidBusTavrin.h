#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "compat/mac/VirtualHidBus.h"
#include "sim/VirtualTavrin.h"

// A virtual Tavrin plugged into the virtual HID bus. Each output report sent to
// it goes to the device; its replies come back as input reports from a thread
// of the adapter's own, each at the frame boundary it is due (sim/FrameClock:
// the device's latency is the frame time, and frames run from the first report
// on, across opens), in the order the device sent them. When a fault unplugs
// the device, the adapter detaches it from the bus and nothing more comes from it.
namespace sim {

class HidBusTavrin {
public:
    // Attaches the device with `desc` (ids, usages, serial number).
    explicit HidBusTavrin(const vhid::DeviceDescription& desc, const TavrinConfig& config = TavrinConfig());
    // Detaches the device, if still attached, and drops replies not yet delivered.
    ~HidBusTavrin();
    HidBusTavrin(const HidBusTavrin&) = delete;
    HidBusTavrin& operator=(const HidBusTavrin&) = delete;

    IOHIDDeviceRef device() const { return device_; }

    void addFault(const Fault& fault);

    // Runs `read` on the device under the adapter's lock, so its state can be read while a run is under way.
    void inspect(const std::function<void(const VirtualTavrin&)>& read) const;

    // Pulls the device out now: what it has not delivered yet is lost.
    void unplug();

    // Waits until every reply the device has sent so far is delivered or dropped.
    // False when `limit` passes first.
    [[nodiscard]] bool waitDelivered(std::chrono::milliseconds limit) const;

private:
    struct State;
    std::shared_ptr<State> state_;
    IOHIDDeviceRef device_;
};

}  // namespace sim
