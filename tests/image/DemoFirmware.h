#pragma once

#include <cstdint>
#include <string>

#include "core/config/UpdaterSettings.h"
#include "core/image/BinBuffer.h"
#include "core/image/StampImage.h"

// A firmware image for `settings` carrying `version`: bytes that repeat no short
// pattern, so a report written to the wrong place shows in flash, with the ids,
// the version and the checksum stamped at their offsets. Empty when the
// settings' fields do not fit an image of their size.
inline CBinBuffer DemoFirmware(const UpdaterSettings& settings, unsigned char version) {
    CBinBuffer image(static_cast<int>(settings.m_BinSize));
    uint32_t x = 20251217;
    for (int i = 0; i < image.m_iBufferSize; ++i) {
        x = x * 1103515245u + 12345u;
        image.m_pBuffer[i] = static_cast<unsigned char>(x >> 16);
    }
    std::string error;
    if (!StampImage(image, settings, version, error)) return CBinBuffer();
    return image;
}
