// Wide text on platforms without the Windows C runtime and code pages.
#include "core/config/StrHelpers.h"

#include <cstdint>
#include <cwchar>
#include <vector>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// On a two-byte wchar_t a code point past 0xFFFF becomes a surrogate pair: 0x1F600 less 0x10000 is
// 0xF600, giving 0xD83D and 0xDE00. A wider wchar_t takes it whole.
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

// Checks nothing, so the caller must have replaced surrogates and values above 0x10FFFF first.
// 0x20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

// Goes by the string's size, so an embedded NUL is converted like any other character, while
// Utf8ToWide stops at one.
std::string StrConvert::WideToUtf8(const std::wstring& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto cp = static_cast<char32_t>(text[i]);
        if constexpr (sizeof(wchar_t) == 2) {
            // Drops the sign extension a signed 16-bit wchar_t would bring, which would defeat the
            // range tests below.
            cp &= 0xFFFF;
            if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size()) {
                const auto low = static_cast<char32_t>(text[i + 1]) & 0xFFFF;
                if (low >= 0xDC00 && low < 0xE000) {
                    // 0xD83D followed by 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
        }
        // Catches a surrogate left without its partner; with a wider wchar_t, where no pairs are
        // joined, it catches every surrogate.
        if ((cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF)
            cp = kReplacement;
        AppendUtf8(out, cp);
    }
    return out;
}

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
        const std::size_t used = StrConvert::DecodeUtf8(s + i, text.size() - i, cp);
        if (used == 0) {
            AppendCodePoint(out, kReplacement);
            // Skipping a single byte keeps the loop moving and lets decoding resume at the very
            // next one.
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
    // Seven sizes at most, 256 up to 1048576, terminator included. A conversion error is also
    // negative, so it runs through them all and ends as an empty string.
    for (std::size_t capacity = 256; capacity <= kLimit; capacity *= 4) {
        std::vector<wchar_t> buffer(capacity, L'\0');
        va_list writing;
        // Each attempt uses up its va_list, so `args` itself must stay untouched for the next.
        va_copy(writing, args);
        const int written = std::vswprintf(buffer.data(), buffer.size(), format, writing);
        va_end(writing);
        if (written >= 0)
            return written == 0 ? std::wstring() : std::wstring(buffer.data());
    }
    return std::wstring();
}
