// Feeds arbitrary bytes to the UpdaterInfo reader. Besides the sanitizers, a
// read that ends true must leave settings the image checks and the update can
// use as they are: limits met, every field and section inside the image, and
// every section's data reports inside the 24-bit flash addresses.
#include <libxml/xmlerror.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/config/ConfigReader.h"

namespace {

void Silent(void*, const char*, ...) {}

bool Inside(uint64_t offset, uint64_t width, uint32_t size)
{
    return offset + width <= size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    // Parse errors would otherwise flood the fuzzer's output.
    xmlSetGenericErrorFunc(nullptr, &Silent);

    UpdaterSettings settings;
    CollectingLog log;
    const bool ok = ReadUpdaterInfo(reinterpret_cast<const char*>(data), size, settings, log);
    for (const std::string& line : log.lines) {
        if (line.empty())
            std::abort();  // empty pieces are never shown
    }
    if (!ok) {
        if (log.lines.empty())
            std::abort();  // every refusal names its reason
        return 0;
    }
    const UpdaterSettings& s = settings;
    if (s.m_TimeoutTime < 1000 || s.m_TimeoutTime > 60000 || s.m_ErrorReTryCount < 2 ||
        s.m_ErrorReTryCount > 100 || s.m_BinSection.empty() || s.m_BinSize > kMaxBinSize)
        std::abort();
    if (!Inside(s.m_BinVIDFieldAddr, 2, s.m_BinSize) || !Inside(s.m_BinPIDFieldAddr, 2, s.m_BinSize) ||
        !Inside(s.m_BinVersionFieldAddr, 1, s.m_BinSize) || !Inside(s.m_BinChechsumFieldAddr, 2, s.m_BinSize))
        std::abort();
    for (const BinSection& section : s.m_BinSection) {
        if (!Inside(section.binStartAddr, section.size, s.m_BinSize))
            std::abort();
        const uint64_t reportBytes = (uint64_t{section.size} + 15) / 16 * 16;
        if (section.size != 0 && section.mcuStartAddr + reportBytes > kFlashAddressSpace)
            std::abort();
    }
    return 0;
}
