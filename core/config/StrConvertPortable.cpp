// Wide text on platforms without the Windows C runtime and code pages.
#include "core/config/StrHelpers.h"

#include <cstdint>
#include <cwchar>
#include <vector>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendCodePoint(std::wstring& out, char32_t cp)
{
    if constexpr (sizeof(wchar_t) == 2) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
            return;
        }
    }
    out.push_back(static_cast<wchar_t>(cp));
}

// Length of the well-formed sequence at `s` (at most `left` bytes) and its code
// point, or 0 when the bytes there do not start one.
std::size_t DecodeOne(const unsigned char* s, std::size_t left, char32_t& cp)
{
    const unsigned char b0 = s[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t length;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        min = 0x80;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        min = 0x800;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        min = 0x10000;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (left < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return length;
}

}  // namespace

std::wstring StrConvert::Utf8ToWide(std::string text)
{
    // The text ends at its first NUL, as a C string would.
    const std::size_t end = text.find('\0');
    if (end != std::string::npos)
        text.resize(end);

    std::wstring out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const std::size_t used = DecodeOne(s + i, text.size() - i, cp);
        if (used == 0) {
            AppendCodePoint(out, kReplacement);
            ++i;
        } else {
            AppendCodePoint(out, cp);
            i += used;
        }
    }
    return out;
}

std::wstring StrFormat::FormatWideV(const wchar_t* format, va_list args)
{
    if (format == nullptr)
        return std::wstring();
    // vswprintf has no counting form: it fails when the buffer is too small, so
    // grow the buffer up to a bound that no status line comes near.
    constexpr std::size_t kLimit = std::size_t{1} << 20;
    for (std::size_t capacity = 256; capacity <= kLimit; capacity *= 4) {
        std::vector<wchar_t> buffer(capacity, L'\0');
        va_list writing;
        va_copy(writing, args);
        const int written = std::vswprintf(buffer.data(), buffer.size(), format, writing);
        va_end(writing);
        if (written >= 0)
            return written == 0 ? std::wstring() : std::wstring(buffer.data());
    }
    return std::wstring();
}
