#pragma once

#include <string>

#include "core/config/UpdaterSettings.h"
#include "core/image/BinBuffer.h"

// Makes a firmware image out of a raw one of exactly m_BinSize bytes: writes the
// configured vendor id and product id (16-bit big-endian) and the version byte
// at their offsets, then the checksum over the bytes before the checksum field.
// False, with the reason in `error` and `image` unchanged, when the image has the
// wrong size or the configuration's fields do not fit in it.
[[nodiscard]] bool StampImage(CBinBuffer& image, const UpdaterSettings& settings, unsigned char version,
                              std::string& error);
