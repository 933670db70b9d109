#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/cli/CommandLine.h"
#include "core/config/UpdaterSettings.h"
#include "core/image/BinBuffer.h"
#include "hid/DeviceBus.h"
#include "sim/TavrinStarter.h"
#include "sim/VirtualTavrin.h"

// When the bus shows its virtual Tavrins.
struct VirtualBusOptions {
    bool absent = false;     // never (--sim-absent)
    int arriveAfterMs = 0;   // they appear this long after the bus was made
    bool noPermission = false;
    // Devices coming and going, in ms after the bus was made. A device whose
    // first event is an arrival is away until then; one that arrives again
    // after it left is a new connection, plugged in as after power-up.
    std::vector<VirtualPlug> plugs;
};

// The virtual Tavrins the starter planned (sim/TavrinStarter.h), each behind a
// link that keeps real time (its latency as a frame clock). Plan N is at path
// "virtual:N", with the plan's serial, manufacturer and product.
// A link serves the connection of its device that was there when it opened,
// and opens none but the one listed: once the device has left, every call
// fails, as on a device pulled out.
// list() may be called while links run on other threads; one link at a time
// serves a device.
class VirtualBus : public DeviceBus {
public:
    VirtualBus(const UpdaterSettings& settings, std::vector<TavrinPlan> plans, const VirtualBusOptions& options);
    ~VirtualBus() override;

    std::vector<DeviceInfo> list() override;
    std::unique_ptr<DeviceLink> linkTo(const DeviceInfo* device) override;
    // Whether the device's flash holds the image, or that it received nothing;
    // also while a link writes it (between two of its reports).
    bool describe(const DeviceInfo& device, std::string& line) override;
    // Waits for the transfers under way; every later one waits for good.
    void halt() override;

    // Set before describe() is called: the image whose sections the flash should hold.
    void setImage(const CBinBuffer* image) { image_ = image; }
    const sim::VirtualTavrin& device(int number) const { return *devices_.at(number - 1); }
    int deviceCount() const { return static_cast<int>(devices_.size()); }

private:
    class Link;
    // Device `number`'s connection now: from 1, counted by its arrivals; 0 while it is away.
    int connectionNow(int number) const;
    bool present() const;
    int numberOf(const DeviceInfo& device) const;

    struct Plug {
        int atMs;
        bool arrives;
    };

    UpdaterSettings settings_;
    std::vector<TavrinPlan> plans_;
    VirtualBusOptions options_;
    std::chrono::steady_clock::time_point created_;
    std::vector<std::unique_ptr<sim::VirtualTavrin>> devices_;
    std::vector<std::vector<Plug>> plugs_;  // per device, by time
    // Per device: the connection an Unplug fault ended (0: none), and the one
    // its VirtualTavrin was last plugged in for. Written by the links' threads.
    std::unique_ptr<std::atomic<int>[]> unplugged_;
    std::unique_ptr<std::atomic<int>[]> pluggedIn_;
    const CBinBuffer* image_ = nullptr;
    // Per device: held while a link hands it a report or takes its reply.
    std::unique_ptr<std::mutex[]> busy_;
    // Set by halt(): links no longer reach their devices.
    std::atomic<bool> halted_{false};
    void waitForGood();
};
