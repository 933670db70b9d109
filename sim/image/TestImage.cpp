/*
 * Builds test images in two steps: a seeded byte sequence as filler, then ids, version and
 * checksum written over it at the offsets in the settings. The byte-vector functions do the work,
 * and the CBinBuffer variants wrap their results. Stamp ends by calling Seal because the checksum
 * depends on the bytes in front of it, so a test that edits such a byte afterwards must call Seal
 * again.
 */
#include "sim/image/TestImage.h"

namespace testimage {
namespace {

// A field of `width` bytes at `offset` lies inside `size` bytes.
bool Inside(uint32_t offset, uint32_t width, std::size_t size) { return uint64_t{offset} + width <= size; }

// Checks no bounds itself: callers test the offset with Inside first. The high byte goes first, so
// 0x1234 is stored as 12 34.
void Put16(std::vector<unsigned char>& bytes, uint32_t offset, uint32_t value) {
    bytes[offset] = static_cast<unsigned char>(value >> 8);
    bytes[offset + 1] = static_cast<unsigned char>(value);
}

CBinBuffer Buffer(std::vector<unsigned char> bytes) {
    return CBinBuffer(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace

std::vector<unsigned char> RawBytes(std::size_t size, uint32_t seed) {
    std::vector<unsigned char> bytes(size);
    // A linear congruential sequence; its low bits cycle quickly, its third byte does not.
    uint32_t x = seed;
    for (unsigned char& b : bytes) {
        x = x * 1103515245u + 12345u;
        // From seed 1, x becomes 1103527590 and the first byte is 0xC6.
        b = static_cast<unsigned char>(x >> 16);
    }
    return bytes;
}

CBinBuffer RawImage(int size, uint32_t seed) {
    // A negative size gives an empty image; cast directly, it would become a huge std::size_t.
    return Buffer(RawBytes(size > 0 ? static_cast<std::size_t>(size) : 0, seed));
}

bool Seal(std::vector<unsigned char>& bytes, const UpdaterSettings& s) {
    if (!Inside(s.m_BinChechsumFieldAddr, 2, bytes.size())) return false;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < s.m_BinChechsumFieldAddr; ++i) sum += bytes[i];
    // Keeps the sum modulo 65536: 0x12345 is stored as 23 45.
    Put16(bytes, s.m_BinChechsumFieldAddr, sum & 0xFFFF);
    return true;
}

bool Stamp(std::vector<unsigned char>& bytes, const UpdaterSettings& s, unsigned char version) {
    // Seal's own range check is repeated here because Seal runs after three writes, too late to
    // leave the bytes unchanged.
    if (s.m_iVID > 0xFFFF || s.m_iPID > 0xFFFF || !Inside(s.m_BinVIDFieldAddr, 2, bytes.size()) ||
        !Inside(s.m_BinPIDFieldAddr, 2, bytes.size()) || !Inside(s.m_BinVersionFieldAddr, 1, bytes.size()) ||
        !Inside(s.m_BinChechsumFieldAddr, 2, bytes.size()))
        return false;
    Put16(bytes, s.m_BinVIDFieldAddr, s.m_iVID);
    Put16(bytes, s.m_BinPIDFieldAddr, s.m_iPID);
    bytes[s.m_BinVersionFieldAddr] = version;
    // The sum covers the fields just written.
    return Seal(bytes, s);
}

std::vector<unsigned char> FirmwareBytes(const UpdaterSettings& settings, unsigned char version, uint32_t seed) {
    std::vector<unsigned char> bytes = RawBytes(settings.m_BinSize, seed);
    if (!Stamp(bytes, settings, version)) return {};
    return bytes;
}

CBinBuffer FirmwareImage(const UpdaterSettings& settings, unsigned char version, uint32_t seed) {
    return Buffer(FirmwareBytes(settings, version, seed));
}

}  // namespace testimage
