/*
 * Writes the configured vid and pid and the given version into a raw image, then a checksum of the
 * bytes before the checksum field. All checks come before the first write, so a refusal explains
 * itself in the error text and leaves the image unchanged. The checksum must be written last,
 * because its sum can take in the other fields.
 */
#include "core/image/StampImage.h"

#include <cstdint>
#include <cstdio>

namespace {

std::string Hex(uint32_t value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", width, value);
    return text;
}

// A field of `width` bytes at `offset` lies inside an image of `size` bytes.
bool FieldFits(uint32_t offset, uint32_t width, uint32_t size) {
    // With size 0x1000, a two-byte field fits at 0x0FFE but not at 0x0FFF. Testing the offset
    // first keeps the unsigned subtraction from wrapping.
    return offset <= size && width <= size - offset;
}

// The results of Set are dropped, so the caller must have checked that the field fits.
void PutBigEndian16(CBinBuffer& image, uint32_t offset, uint32_t value) {
    image.Set(static_cast<int>(offset), static_cast<unsigned char>(value >> 8));
    image.Set(static_cast<int>(offset + 1), static_cast<unsigned char>(value));
}

}  // namespace

bool StampImage(CBinBuffer& image, const UpdaterSettings& s, unsigned char version, std::string& error) {
    const uint32_t size = static_cast<uint32_t>(image.m_iBufferSize);
    if (image.m_iBufferSize <= 0 || size != s.m_BinSize) {
        error = "the raw image is " + Hex(size, 6) + " bytes, the configuration wants " + Hex(s.m_BinSize, 6);
        return false;
    }
    // PutBigEndian16 keeps only the low 16 bits, so a larger id would be stored cut short.
    if (s.m_iVID > 0xFFFF || s.m_iPID > 0xFFFF) {
        error = "the configured vid " + Hex(s.m_iVID, 4) + " or pid " + Hex(s.m_iPID, 4) +
                " does not fit a 16-bit field";
        return false;
    }
    const struct {
        const char* name;
        uint32_t offset;
        uint32_t width;
    } fields[] = {
        {"vid", s.m_BinVIDFieldAddr, 2},
        {"pid", s.m_BinPIDFieldAddr, 2},
        {"version", s.m_BinVersionFieldAddr, 1},
        {"checksum", s.m_BinChechsumFieldAddr, 2},
    };
    for (const auto& f : fields) {
        if (!FieldFits(f.offset, f.width, size)) {
            error = std::string("the configured ") + f.name + " field at " + Hex(f.offset, 6) +
                    " does not lie inside an image of " + Hex(size, 6) + " bytes";
            return false;
        }
    }

    PutBigEndian16(image, s.m_BinVIDFieldAddr, s.m_iVID);
    PutBigEndian16(image, s.m_BinPIDFieldAddr, s.m_iPID);
    image.Set(static_cast<int>(s.m_BinVersionFieldAddr), version);
    // The checksum covers every byte before its field, the fields just written included.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < s.m_BinChechsumFieldAddr; ++i) sum += image.m_pBuffer[i];
    // A sum of 0x12345 is stored as the bytes 23 45.
    PutBigEndian16(image, s.m_BinChechsumFieldAddr, sum & 0xFFFF);
    return true;
}
