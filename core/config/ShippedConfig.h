#pragma once

#include <cstddef>

// The shipped UpdaterInfo document (UpdaterInfo.xml beside this header), compiled
// in at build time (daxo_shipped_config). kShippedUpdaterInfoSize bytes, followed
// by one 0 byte.
extern const unsigned char kShippedUpdaterInfo[];
extern const std::size_t kShippedUpdaterInfoSize;
