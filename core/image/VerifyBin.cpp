#include "core/image/VerifyBin.h"

#include <cstdint>

#include "core/config/StrHelpers.h"

namespace {

// Bytes outside the buffer read as 0; the reader has already refused layouts
// that reach past m_BinSize, and the size check comes first.
unsigned ByteAt(const CBinBuffer& image, uint32_t offset)
{
    if (image.m_pBuffer == nullptr || offset >= static_cast<uint32_t>(image.m_iBufferSize))
        return 0;
    return image.m_pBuffer[offset];
}

// Multi-byte fields of the image are big-endian.
unsigned Field16(const CBinBuffer& image, uint32_t offset)
{
    return (ByteAt(image, offset) << 8) | ByteAt(image, offset + 1);
}

}  // namespace

bool VerifyBin(const CBinBuffer& image, const UpdaterSettings& settings, StatusLog& log)
{
    log.showLog("Verify bin file");

    const uint32_t imageSize = image.m_pBuffer != nullptr ? static_cast<uint32_t>(image.m_iBufferSize) : 0;
    if (settings.m_BinSize != imageSize) {
        log.showLog(StrFormat::Format("Error : Bin size error, requeset 0x%06x, bin file is 0x%06x",
                                      settings.m_BinSize, imageSize));
        return false;
    }

    const unsigned vid = Field16(image, settings.m_BinVIDFieldAddr);
    if (settings.m_iVID != vid) {
        log.showLog(StrFormat::Format("Error : Device vid error, requeset 0x%04x, bin file is 0x%04x",
                                      settings.m_iVID, vid));
        return false;
    }

    const unsigned pid = Field16(image, settings.m_BinPIDFieldAddr);
    if (settings.m_iPID != pid) {
        log.showLog(StrFormat::Format("Error : Device pid error, requeset 0x%04x, bin file is 0x%04x",
                                      settings.m_iPID, pid));
        return false;
    }

    const unsigned version = ByteAt(image, settings.m_BinVersionFieldAddr);
    log.showLog(StrFormat::Format("Bin file version : FW %d.%d", static_cast<int>(version >> 4),
                                  static_cast<int>(version & 0x0F)));

    // The checksum covers the bytes before its own field, summed modulo 0x10000.
    const unsigned stored = Field16(image, settings.m_BinChechsumFieldAddr);
    const uint32_t covered = settings.m_BinChechsumFieldAddr < imageSize ? settings.m_BinChechsumFieldAddr : imageSize;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < covered; ++i)
        sum += image.m_pBuffer[i];
    sum &= 0xFFFF;
    if (stored != sum) {
        log.showLog(StrFormat::Format("Error : Checksum error, requeset 0x%04x, bin file is 0x%04x", stored, sum));
        return false;
    }

    log.showLog("Bin verify passed");
    return true;
}
