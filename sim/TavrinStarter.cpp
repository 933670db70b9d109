/*
 * Turns the options that describe a set of virtual devices into one plan per device.
 * ApplyDeviceOption gathers them in a TavrinRequest in whatever order they come, so strings may
 * precede the device count and FindDeviceMismatch makes sense only once all are in. PlanTavrins
 * then works out one shape from the settings and gives each device its own faults and strings. It
 * does not look for mismatches itself: strings past the last device simply go unused.
 */
#include "sim/TavrinStarter.h"

#include <cstdio>

#include "sim/SimulatedTavrin.h"

namespace {

// The string given for device `number`, or `fallback` past the strings given.
std::string StringOf(const std::vector<std::string>& given, int number, const std::string& fallback) {
    // Devices count from 1, the vector from 0: with two strings given, device 2 takes given[1] and
    // device 3 the fallback. A number of 0 would wrap to a huge index, so callers start at 1.
    return static_cast<std::size_t>(number) <= given.size() ? given[static_cast<std::size_t>(number) - 1] : fallback;
}

}  // namespace

bool IsDeviceOption(const std::string& name) {
    return name == "--sim-devices" || name == "--sim-serial" || name == "--sim-manufacturer" ||
           name == "--sim-product";
}

bool ApplyDeviceOption(const std::string& name, const std::string& value, TavrinRequest& request,
                       std::string& error) {
    if (name == "--sim-devices") {
        long count = 0;
        if (!ParseBoundedInt(value, 1, kMaxFaultDevice, count)) {
            error = "--sim-devices wants a number from 1 to " + std::to_string(kMaxFaultDevice) + ", not '" + value +
                    "'";
            return false;
        }
        request.devices = static_cast<int>(count);
    } else if (name == "--sim-serial") {
        // The position is the device: the second --sim-serial belongs to device 2, so none can be
        // skipped.
        request.serials.push_back(value);
    } else if (name == "--sim-manufacturer") {
        request.manufacturers.push_back(value);
    } else if (name == "--sim-product") {
        request.products.push_back(value);
    } else {
        error = "unknown option '" + name + "'";
        return false;
    }
    return true;
}

bool FindDeviceMismatch(const TavrinRequest& request, DeviceMismatch& mismatch) {
    const struct {
        const char* name;
        std::size_t given;
    } perDevice[] = {{"--sim-serial", request.serials.size()},
                     {"--sim-manufacturer", request.manufacturers.size()},
                     {"--sim-product", request.products.size()}};
    for (const auto& option : perDevice) {
        // Fewer strings than devices is fine, as the rest get defaults. With 2 devices, a third
        // --sim-serial yields {"--sim-serial", false, 3}.
        if (option.given > static_cast<std::size_t>(request.devices)) {
            mismatch = {option.name, false, static_cast<int>(option.given)};
            return true;
        }
    }
    for (int device : request.sim.faultDevices) {
        if (device > request.devices) {
            mismatch = {"--sim-fault", true, device};
            return true;
        }
    }
    return false;
}

TavrinStart PlanTavrins(const UpdaterSettings& settings, const TavrinRequest& request,
                        std::vector<TavrinPlan>& plans) {
    const sim::TavrinConfig shape = TavrinConfigFor(settings, request.sim);
    plans.clear();
    for (int number = 1; number <= request.devices; ++number) {
        TavrinPlan plan;
        plan.number = number;
        plan.config = shape;
        plan.config.faults = FaultsForDevice(request.sim, number);
        plan.vendorId = settings.m_iVID;
        plan.productId = settings.m_iPID;
        char serial[16];
        std::snprintf(serial, sizeof serial, "VT%04d", number);
        plan.serial = StringOf(request.serials, number, serial);
        plan.manufacturer = StringOf(request.manufacturers, number, "Daxo");
        plan.product = StringOf(request.products, number, settings.m_DeviceName + " (virtual)");
        plans.push_back(std::move(plan));
    }
    // All plans share this shape's flash, so one check covers them all.
    return FitsReportAddressSpace(shape) ? TavrinStart::Planned : TavrinStart::PastReportAddresses;
}
