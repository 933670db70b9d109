#pragma once

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/win/ConfigResource.h"
#include "core/config/StrHelpers.h"
#include "sim/image/TestImage.h"

// Firmware images for the shipped document, written into a folder of their own
// under the Windows temporary folder: one that passes verification (FW 1.2),
// one whose checksum is off by one, and the path of one that does not exist.
// The calling program must carry the shipped document as its resource 129.
class TestImages {
public:
    TestImages()
    {
        UpdaterSettings s = UpdaterSettings::WindowsDefaults();
        CollectingLog log;
        if (!ReadConfigResource(s, log))
            return;
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        dir_ = std::wstring(temp) + L"daxo-images-" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(dir_.c_str(), nullptr);

        std::vector<unsigned char> image = testimage::FirmwareBytes(s, 0x12);
        if (image.empty())
            return;
        const unsigned stored = (image[s.m_BinChechsumFieldAddr] << 8) | image[s.m_BinChechsumFieldAddr + 1];
        ready_ = Write(good(), image);
        image[s.m_BinChechsumFieldAddr + 1] ^= 0x01;
        const unsigned wrong = (image[s.m_BinChechsumFieldAddr] << 8) | image[s.m_BinChechsumFieldAddr + 1];
        ready_ = ready_ && Write(badChecksum(), image);
        badChecksumLine_ = StrFormat::FormatWide(L"Error : Checksum error, requeset 0x%04x, bin file is 0x%04x", wrong,
                                                 stored);
    }
    ~TestImages()
    {
        DeleteFileW(good().c_str());
        DeleteFileW(badChecksum().c_str());
        RemoveDirectoryW(dir_.c_str());
    }
    TestImages(const TestImages&) = delete;
    TestImages& operator=(const TestImages&) = delete;

    bool ready() const { return ready_; }
    const std::wstring& folder() const { return dir_; }
    std::wstring good() const { return dir_ + L"\\firmware-1.2.bin"; }
    std::wstring badChecksum() const { return dir_ + L"\\bad-checksum.bin"; }
    std::wstring missing() const { return dir_ + L"\\no-such-firmware.bin"; }
    // The verification's line for badChecksum().
    const std::wstring& badChecksumLine() const { return badChecksumLine_; }

    static bool Write(const std::wstring& path, const std::vector<unsigned char>& bytes)
    {
        FILE* file = _wfopen(path.c_str(), L"wb");
        if (file == nullptr)
            return false;
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        return std::fclose(file) == 0 && written;
    }

private:
    std::wstring dir_;
    std::wstring badChecksumLine_;
    bool ready_ = false;
};
