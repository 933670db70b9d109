#pragma once

#include <cstddef>

// The shipped UpdaterInfo document, compiled into the program (generated at
// build time). kShippedUpdaterInfoSize bytes, followed by one 0 byte.
extern const unsigned char kShippedUpdaterInfo[];
extern const std::size_t kShippedUpdaterInfoSize;
