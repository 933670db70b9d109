#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/signature/Minisign.h"

// Data reports carry 24 address bits: every flash address the update can reach
// lies below this, and a section the reader accepts ends within it.
constexpr uint32_t kFlashAddressSpace = 0x1000000;

// The largest image a document may name, and the largest file CBinBuffer loads:
// no image need be larger than the flash it is written into.
constexpr uint32_t kMaxBinSize = kFlashAddressSpace;

// One stretch of the image that the update writes, in whole 16-byte data
// reports: the last report of a section may carry bytes past its end.
struct BinSection {
    uint32_t binStartAddr = 0;  // offset in the image of the stretch's first byte
    uint32_t size = 0;          // length in bytes; 0 means the update skips it
    uint32_t mcuStartAddr = 0;  // device address at which the first byte is written; once read, a
                                // non-empty section's whole reports end at or below kFlashAddressSpace
};

// The values read from the UpdaterInfo document. Owned by the shell, filled once
// by ReadUpdaterInfo at start, read-only afterwards (also by the update worker).
// A default-constructed record holds the values the macOS program starts with;
// WindowsDefaults() gives those of the Windows program.
struct UpdaterSettings {
    std::string m_DeviceName;  // UTF-8 bytes from the document; the Windows shell widens them for display
    uint32_t m_iVID = 0;
    uint32_t m_iPID = 0;
    uint32_t m_BinSize = 0;  // at most kMaxBinSize once read
    uint32_t m_BinVIDFieldAddr = 0;
    uint32_t m_BinPIDFieldAddr = 0;
    uint32_t m_BinVersionFieldAddr = 0;
    uint32_t m_BinChechsumFieldAddr = 0;  // also the number of leading bytes the checksum covers
    std::vector<BinSection> m_BinSection;
    int32_t m_TimeoutTime = 0;      // milliseconds per reply; 1000 to 60000 once read
    int32_t m_ErrorReTryCount = 0;  // attempts per exchange; 2 to 100 once read
    std::string m_ScriptVersion;
    // The keys an image must be signed by; empty: no signature is asked for.
    std::vector<MinisignPublicKey> m_TrustedKeys;

    static UpdaterSettings WindowsDefaults() {
        UpdaterSettings s;
        s.m_DeviceName = "Updater";
        s.m_TimeoutTime = 1000;
        s.m_ErrorReTryCount = 2;
        return s;
    }
};
