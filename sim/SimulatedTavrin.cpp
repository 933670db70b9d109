/*
 * Builds the virtual device's configuration from the updater's sections and checks flash contents
 * against the image those sections describe. One flash range spans from the lowest section to the
 * end of the highest, gaps included. Sections of size 0 count neither for the range nor for the
 * comparison.
 */
#include "sim/SimulatedTavrin.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

sim::TavrinConfig TavrinConfigFor(const UpdaterSettings& settings) {
    sim::TavrinConfig config;
    // The bounds start inverted so that the first section with data sets both. If none does, `low`
    // keeps this value, and the flash gets start and size 0.
    uint64_t low = UINT64_MAX;
    uint64_t high = 0;
    for (const BinSection& s : settings.m_BinSection) {
        if (s.size == 0) continue;
        // Rounds up to whole 16-byte blocks: 20 bytes make (20 + 15) / 16 = 2 blocks, so the range
        // extends 32 bytes from the section's start.
        const uint64_t reports = (static_cast<uint64_t>(s.size) + 15) / 16;
        low = std::min<uint64_t>(low, s.mcuStartAddr);
        high = std::max<uint64_t>(high, s.mcuStartAddr + reports * 16);
    }
    if (low == UINT64_MAX) low = high = 0;
    config.flashStart = static_cast<uint32_t>(low);
    config.flashSize = static_cast<uint32_t>(std::min<uint64_t>(high - low, UINT32_MAX));
    // Without a section that holds the version field, the device reports the
    // byte at the start of its flash.
    config.versionAddr = config.flashStart;
    for (const BinSection& s : settings.m_BinSection) {
        const uint32_t v = settings.m_BinVersionFieldAddr;
        // The first test keeps the subtraction from wrapping. A field at 0x110 in a section that
        // starts at 0x100 in the image and 0x8000 in the device is then read at 0x8010; the first
        // section that contains it wins.
        if (v >= s.binStartAddr && v - s.binStartAddr < s.size) {
            config.versionAddr = s.mcuStartAddr + (v - s.binStartAddr);
            break;
        }
    }
    return config;
}

sim::TavrinConfig TavrinConfigFor(const UpdaterSettings& settings, const SimOptions& options) {
    sim::TavrinConfig config = TavrinConfigFor(settings);
    config.latencyMs = options.latencyMs;
    config.upgradeMode = !options.notUpgrade;
    if (options.hasVersion) config.version = options.version;
    return config;
}

bool FitsReportAddressSpace(const sim::TavrinConfig& config) {
    constexpr uint64_t kReportAddressSpace = 0x1000000;
    // The sum is the address just past the flash, so reaching 0x1000000 exactly still fits. It is
    // formed in 64 bits because two 32-bit values could wrap.
    return static_cast<uint64_t>(config.flashStart) + config.flashSize <= kReportAddressSpace;
}

bool FlashMatchesImage(const std::vector<unsigned char>& flash, uint32_t flashStart, const CBinBuffer& image,
                       const UpdaterSettings& settings, std::string& summary) {
    uint64_t total = 0;
    uint64_t differing = 0;
    bool firstFound = false;
    uint64_t firstAddress = 0;
    int sections = 0;
    for (const BinSection& s : settings.m_BinSection) {
        if (s.size == 0) continue;
        ++sections;
        for (uint64_t i = 0; i < s.size; ++i) {
            const uint64_t address = static_cast<uint64_t>(s.mcuStartAddr) + i;
            const uint64_t at = address - flashStart;  // wraps far out of range below the flash
            const uint64_t pos = static_cast<uint64_t>(s.binStartAddr) + i;
            // The range tests must come before the byte comparison, as they guard both indexes. A
            // byte outside the flash or the image counts as differing, and a negative buffer size
            // is taken as an empty image.
            const bool same = address >= flashStart && at < flash.size() &&
                              pos < static_cast<uint64_t>(std::max(image.m_iBufferSize, 0)) &&
                              flash[at] == image.m_pBuffer[pos];
            ++total;
            if (!same) {
                if (!firstFound) firstAddress = address;
                firstFound = true;
                ++differing;
            }
        }
    }
    char text[200];
    if (differing == 0) {
        std::snprintf(text, sizeof text,
                      "Simulated device: flash equals the image's sections (%llu bytes in %d section%s)",
                      static_cast<unsigned long long>(total), sections, sections == 1 ? "" : "s");
    } else {
        std::snprintf(text, sizeof text,
                      "Simulated device: flash differs from the image's sections "
                      "(%llu of %llu bytes differ, first at flash address 0x%06llx)",
                      static_cast<unsigned long long>(differing), static_cast<unsigned long long>(total),
                      static_cast<unsigned long long>(firstAddress));
    }
    summary = text;
    return differing == 0;
}
