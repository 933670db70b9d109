#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/image/StampImage.h"
#include "tests/engine/EngineHarness.h"

namespace macapp {

// A firmware image for the shipped configuration, `version` in its version field.
inline std::vector<unsigned char> FirmwareImage(unsigned char version) {
    const UpdaterSettings settings = ShippedSettings();
    CBinBuffer image = PatternImage(static_cast<int>(settings.m_BinSize));
    std::string error;
    EXPECT_TRUE(StampImage(image, settings, version, error)) << error;
    return std::vector<unsigned char>(image.m_pBuffer, image.m_pBuffer + image.m_iBufferSize);
}

// The lines from `from` on.
inline std::vector<std::string> Tail(const std::vector<std::string>& lines, size_t from) {
    return from <= lines.size() ? std::vector<std::string>(lines.begin() + static_cast<long>(from), lines.end())
                                : std::vector<std::string>{};
}

}  // namespace macapp
