#pragma once

#include "core/config/StatusLog.h"
#include "core/config/UpdaterSettings.h"
#include "core/image/BinBuffer.h"

// Checks that `image` is an image for the configured device: its size, vendor
// id, product id and checksum, in that order, showing its version byte on the
// way. Appends "Verify bin file", then either the first failing check's line or
// the version line and "Bin verify passed". Changes neither image nor settings.
[[nodiscard]] bool VerifyBin(const CBinBuffer& image, const UpdaterSettings& settings, StatusLog& log);
