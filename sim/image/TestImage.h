#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/config/UpdaterSettings.h"
#include "core/image/BinBuffer.h"

// Firmware images for the tests, the benchmarks and the scripts (through
// make-test-image), made one way: bytes of a fixed sequence, the same for the
// same seed, that repeat no short pattern, so that erased or zeroed flash, or a
// report written to the wrong place, cannot pass for them; then the fields a
// verified image holds, at the configuration's offsets. The fields are written
// here, not by the updater's StampImage, so that neither can pass a test of the
// other.
namespace testimage {

// The demo's seed: scripts/run's transcript shows the checksum it gives.
constexpr uint32_t kSeed = 20251217;

// `size` bytes of the sequence started at `seed`.
std::vector<unsigned char> RawBytes(std::size_t size, uint32_t seed = kSeed);
CBinBuffer RawImage(int size, uint32_t seed = kSeed);

// Writes the vendor and product ids (16-bit big-endian), `version` and then the
// checksum at the configured offsets. False, with `bytes` unchanged, when an id
// is wider than 16 bits or a field does not lie inside the bytes.
[[nodiscard]] bool Stamp(std::vector<unsigned char>& bytes, const UpdaterSettings& settings, unsigned char version);

// Writes the checksum alone: the 16-bit sum of every byte before its field,
// big-endian. For an image whose other fields a test set on purpose. False, with
// `bytes` unchanged, when the field does not lie inside them.
[[nodiscard]] bool Seal(std::vector<unsigned char>& bytes, const UpdaterSettings& settings);

// m_BinSize bytes from `seed`, stamped with `version`. Empty when the fields do
// not fit.
std::vector<unsigned char> FirmwareBytes(const UpdaterSettings& settings, unsigned char version,
                                         uint32_t seed = kSeed);
CBinBuffer FirmwareImage(const UpdaterSettings& settings, unsigned char version, uint32_t seed = kSeed);

}  // namespace testimage
