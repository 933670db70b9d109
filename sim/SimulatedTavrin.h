#pragma once

#include <string>
#include <vector>

#include "core/config/UpdaterSettings.h"
#include "core/image/BinBuffer.h"
#include "sim/SimOptions.h"
#include "sim/VirtualTavrin.h"

// The virtual device that stands in for the Tavrin in a simulated run, shaped
// by the configuration: its flash covers every section (rounded up to whole
// 16-byte reports), and its version byte sits where the section holding the
// image's version field puts it.
sim::TavrinConfig TavrinConfigFor(const UpdaterSettings& settings);

// The same, then shaped by the options: reply latency, version before the
// update, upgrade mode. Presence and faults are the caller's to apply.
sim::TavrinConfig TavrinConfigFor(const UpdaterSettings& settings, const SimOptions& options);

// Whether every flash address of the device fits the 24 address bits of a data
// report; a device with more flash cannot be spoken to (nor should it be
// allocated).
bool FitsReportAddressSpace(const sim::TavrinConfig& config);

// One line: whether the flash now holds every section of the image, byte for byte.
// True when it does.
bool FlashMatchesImage(const std::vector<unsigned char>& flash, uint32_t flashStart, const CBinBuffer& image,
                       const UpdaterSettings& settings, std::string& summary);
