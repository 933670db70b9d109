#include "app/win/ConfigResource.h"

#include <windows.h>

#include <cstring>

#include "core/config/ConfigReader.h"

namespace {

constexpr int kConfigResourceId = 129;

}  // namespace

bool LoadConfigResource(std::vector<char>& bytes, StatusLog& log)
{
    // A null module is the .exe itself; the lookup names no language.
    HRSRC info = FindResourceW(nullptr, MAKEINTRESOURCEW(kConfigResourceId), L"RT_XML");
    if (info == nullptr) {
        log.showLog("Can't find config resource");
        return false;
    }
    HGLOBAL loaded = LoadResource(nullptr, info);
    const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (data == nullptr) {
        log.showLog("Can't load config resource");
        return false;
    }
    // Resource memory belongs to the module image: nothing to free.
    const DWORD size = SizeofResource(nullptr, info);
    bytes.assign(static_cast<std::size_t>(size) + 1, '\0');
    if (size > 0)
        std::memcpy(bytes.data(), data, size);
    return true;
}

bool ReadConfigResource(UpdaterSettings& settings, StatusLog& log)
{
    std::vector<char> bytes;
    if (!LoadConfigResource(bytes, log))
        return false;
    return ReadUpdaterInfo(bytes.data(), bytes.size() - 1, settings, log);
}
