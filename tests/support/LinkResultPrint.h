#pragma once

#include <ostream>

#include "core/engine/ReportLink.h"

// A link's result by name in a test's failure message.
inline void PrintTo(LinkResult result, std::ostream* out) {
    const char* names[] = {"Done", "TimedOut", "DeviceGone", "IoError"};
    *out << names[static_cast<int>(result)];
}
