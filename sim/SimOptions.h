#pragma once

#include <string>
#include <vector>

#include "sim/VirtualTavrin.h"

// How the virtual Tavrin behaves in a simulated run. One reader serves the
// command line's --sim-* options and the programs' DAXO_VIRTUAL_TAVRIN setting.
struct SimOptions {
    int latencyMs = 0;
    bool hasVersion = false;
    unsigned char version = 0;  // high nibble major, low nibble minor
    bool notUpgrade = false;
    bool absent = false;
    std::vector<sim::Fault> faults;
    // Beside `faults`, one entry each: the virtual device the fault is meant for,
    // from 1, or 0 for every device. Read them through FaultsForDevice.
    std::vector<int> faultDevices;
};

// The faults meant for virtual device `device` (from 1), in the order given.
std::vector<sim::Fault> FaultsForDevice(const SimOptions& options, int device);

// The highest device number a fault may name.
constexpr int kMaxFaultDevice = 64;

// One --sim-* option: its name and whether a value follows it.
struct SimOptionSpec {
    const char* name;
    bool takesValue;
};

// The option called `name` (e.g. "--sim-latency"), or nullptr when there is none.
const SimOptionSpec* FindSimOption(const std::string& name);

// Applies one --sim-* option to `options`. On a bad value returns false, leaves
// `options` as it was and puts a one-line reason in `error`.
[[nodiscard]] bool ApplySimOption(const std::string& name, const std::string& value, SimOptions& options,
                                  std::string& error);

// Reads the programs' DAXO_VIRTUAL_TAVRIN setting: "on" for the defaults, or
// --sim-* options in one string separated by blanks, each as --name VALUE or
// --name=VALUE (e.g. "--sim-version 1.0 --sim-latency 1 --sim-fault drop@data:5").
// It describes the programs' one virtual device, so a fault here cannot name a
// device. On anything else returns false with a one-line reason in `error`;
// `options` is then left as it was.
[[nodiscard]] bool ParseSimOptionText(const std::string& text, SimOptions& options, std::string& error);

// Reads a fault written as KIND@TARGET[xN][@DEVICE]:
//   KIND    refuse | drop | late | wrong | garbage | unplug
//   TARGET  start | erase | data:K (the K-th data report, from 0) | version | end
//   xN      the fault fires on N consecutive arrivals (N >= 1, default 1)
//   DEVICE  the virtual device it is meant for, 1 to kMaxFaultDevice, into
//           `*device` (0 when not named); without `device` a named one is refused
// On failure returns false, leaves `fault` and `*device` as they were and puts
// the reason in `error`.
[[nodiscard]] bool ParseFaultText(const std::string& text, sim::Fault& fault, std::string& error,
                                  int* device = nullptr);

// Reads a whole decimal number in [min, max]: digits only, no sign, no spaces.
[[nodiscard]] bool ParseBoundedInt(const std::string& text, long min, long max, long& value);

// MAJOR.MINOR, each 0..15, as a version byte.
[[nodiscard]] bool ParseVersionText(const std::string& text, unsigned char& version);
