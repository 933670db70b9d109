// Wide text with the Windows C runtime and code pages: "%s" in a wide format
// takes a wide string, and UTF-8 becomes UTF-16.
#include "core/config/StrHelpers.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <vector>

// The source length of -1 makes the conversion run to the string's terminator, so it ends at the
// first NUL.
std::wstring StrConvert::Utf8ToWide(std::string text)
{
    if (text.empty())
        return std::wstring();
    // One UTF-8 byte gives at most one UTF-16 unit, so this also leaves room for the terminator: a
    // single letter has capacity 4 and uses 2.
    const std::size_t capacity = 4 * text.size();
    if (capacity > 0x7FFFFFFE)
        return std::wstring();
    std::vector<wchar_t> buffer(capacity + 1, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, buffer.data(), static_cast<int>(capacity));
    return std::wstring(buffer.data());
}

std::string StrConvert::WideToUtf8(const std::wstring& text)
{
    if (text.empty() || text.size() > 0x1FFFFFFF)
        return std::string();
    const int wideChars = static_cast<int>(text.size());
    // This call only measures. With an explicit length, embedded NULs are converted and no
    // terminator is counted, so the result has exactly this many bytes.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), wideChars, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return std::string();
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), wideChars, &out[0], bytes, nullptr, nullptr);
    return out;
}

std::wstring StrFormat::FormatWideV(const wchar_t* format, va_list args)
{
    if (format == nullptr)
        return std::wstring();
    // Formatting consumes a va_list, so the measuring and writing passes each take a copy and
    // leave the caller's list untouched.
    va_list counting;
    va_copy(counting, args);
    const int length = _vscwprintf(format, counting);
    va_end(counting);
    if (length <= 0)
        return std::wstring();

    std::vector<wchar_t> buffer(static_cast<std::size_t>(length) + 1, L'\0');
    va_list writing;
    va_copy(writing, args);
    const int written = _vsnwprintf(buffer.data(), buffer.size(), format, writing);
    va_end(writing);
    if (written <= 0)
        return std::wstring();
    return std::wstring(buffer.data());
}
