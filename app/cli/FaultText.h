#pragma once

#include <string>

#include "sim/VirtualTavrin.h"

// Reads a fault for the virtual device written as KIND@TARGET[xN]:
//   KIND    refuse | drop | late | wrong | garbage | unplug
//   TARGET  start | erase | data:K (the K-th data report, from 0) | version | end
//   xN      the fault fires on N consecutive arrivals (N >= 1, default 1)
// On failure returns false, leaves `fault` as it was and puts the reason in `error`.
[[nodiscard]] bool ParseFaultText(const std::string& text, sim::Fault& fault, std::string& error);

// Reads a whole decimal number in [min, max]: digits only, no sign, no spaces.
[[nodiscard]] bool ParseBoundedInt(const std::string& text, long min, long max, long& value);
