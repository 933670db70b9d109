#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/config/UpdaterSettings.h"
#include "sim/SimOptions.h"
#include "sim/VirtualTavrin.h"

// How every program starts its virtual Tavrins: daxo-updater --simulate,
// virtual-tavrin --uhid and both desktop programs (DAXO_VIRTUAL_TAVRIN). What is
// asked is read into one request (sim/SimOptions.h reads the options), checked
// here once against the configuration and made into one plan per device: its
// shape, the faults meant for it and its strings. Each program then serves the
// plans through its own transport (the command line's virtual bus, uhid, the
// virtual HID bus, a named pipe) and words the outcome in its own lines.

// What a program asks for beyond the options every virtual Tavrin shares.
struct TavrinRequest {
    SimOptions sim;
    int devices = 1;  // 1 to kMaxFaultDevice, numbered from 1
    // The devices' strings, from device 1 on; a device past them has its own.
    std::vector<std::string> serials;
    std::vector<std::string> manufacturers;
    std::vector<std::string> products;
};

// Whether `name` is one of the options that shape the set of devices, each
// taking a value: --sim-devices N (1 to kMaxFaultDevice), and --sim-serial,
// --sim-manufacturer and --sim-product, each given once per device from the first.
bool IsDeviceOption(const std::string& name);

// Applies one of them to `request`. On a bad value returns false, leaves
// `request` as it was and puts a one-line reason in `error`.
[[nodiscard]] bool ApplyDeviceOption(const std::string& name, const std::string& value, TavrinRequest& request,
                                     std::string& error);

// An option that speaks of more devices than the request has.
struct DeviceMismatch {
    const char* option = "";  // --sim-serial, --sim-manufacturer, --sim-product or --sim-fault
    bool namesDevice = false;  // true: it names device `count` (a fault); false: it is given `count` times
    int count = 0;
};

// The first of the devices' strings given more times than there are devices,
// else the first fault that names a device past them, into `mismatch`. False
// when every option fits the devices.
bool FindDeviceMismatch(const TavrinRequest& request, DeviceMismatch& mismatch);

// One virtual Tavrin as the configuration and the request shape it.
struct TavrinPlan {
    int number = 1;            // from 1
    sim::TavrinConfig config;  // TavrinConfigFor the options, with the faults meant for this device
    uint32_t vendorId = 0;     // the configuration's ids
    uint32_t productId = 0;
    std::string serial;        // VT0001 for device 1, unless the request gives one
    std::string manufacturer;  // Daxo, unless given
    std::string product;       // "NAME (virtual)" with the configuration's device name, unless given
};

enum class TavrinStart {
    Planned,
    // The flash the sections need, in whole data reports, reaches past the 24
    // address bits of a data report: such a device cannot be spoken to.
    PastReportAddresses,
};

// Plans request.devices virtual Tavrins for `settings` into `plans`. They are
// planned either way; a program that is to write to them refuses them past the
// report addresses.
[[nodiscard]] TavrinStart PlanTavrins(const UpdaterSettings& settings, const TavrinRequest& request,
                                      std::vector<TavrinPlan>& plans);
