/*
 * Replaces, splits, formats, decodes and escapes text, keeping no state between calls. The narrow
 * and wide overloads of replacing and splitting forward to shared templates, so both character
 * types behave alike. The variadic formatters only open an argument list and hand it to their
 * va_list counterparts. Escaping walks the text one UTF-8 sequence at a time: the decoder gives
 * length and code point, the control test decides whether the sequence is copied or spelled out,
 * and a flag settles how a backslash appears.
 */
#include "core/config/StrHelpers.h"

#include <cstdio>
#include <vector>

namespace {

template <typename Str>
Str ReplaceAll(const Str& text, const Str& search, const Str& replacement)
{
    Str result = text;
    if (search.empty())
        return result;
    for (;;) {
        // Searching from the start again catches matches that a removal creates: with "ab"
        // replaced by nothing, "aabb" becomes "ab" and then empty.
        const typename Str::size_type at = result.find(search);
        if (at == Str::npos)
            return result;
        result.replace(at, search.size(), replacement);
    }
}

// Each round cuts the piece from p up to the next delimiter; the round that finds none takes the
// rest and returns. Splitting "a,,b" at "," gives "a", an empty piece and "b".
template <typename Str>
std::vector<Str> SplitAll(const Str& text, const Str& delimiters, bool skipEmpty, bool wholeDelimiter)
{
    std::vector<Str> pieces;
    typename Str::size_type p = 0;
    for (;;) {
        typename Str::size_type at = Str::npos;
        typename Str::size_type step = 1;
        if (wholeDelimiter) {
            // Searching for an empty string would match at p itself with a step of 0 and never
            // advance, so `at` stays npos and the whole text is one piece.
            if (!delimiters.empty())
                at = text.find(delimiters, p);
            step = delimiters.size();
        } else {
            at = text.find_first_of(delimiters, p);
        }
        Str piece = text.substr(p, at == Str::npos ? Str::npos : at - p);
        if (!(skipEmpty && piece.empty()))
            pieces.push_back(std::move(piece));
        if (at == Str::npos)
            return pieces;
        // After a delimiter at the very end, p equals the text's size, which substr still accepts,
        // giving the empty last piece.
        p = at + step;
    }
}

}  // namespace

std::string StrReplace::Replace(const std::string& text, const std::string& search, const std::string& replacement)
{
    return ReplaceAll(text, search, replacement);
}

std::wstring StrReplace::Replace(const std::wstring& text, const std::wstring& search,
                                 const std::wstring& replacement)
{
    return ReplaceAll(text, search, replacement);
}

std::vector<std::string> StrSplit::Split(const std::string& text, const std::string& delimiters, bool skipEmpty,
                                         bool wholeDelimiter)
{
    return SplitAll(text, delimiters, skipEmpty, wholeDelimiter);
}

std::vector<std::wstring> StrSplit::Split(const std::wstring& text, const std::wstring& delimiters, bool skipEmpty,
                                          bool wholeDelimiter)
{
    return SplitAll(text, delimiters, skipEmpty, wholeDelimiter);
}

std::string StrFormat::Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string result = FormatV(format, args);
    va_end(args);
    return result;
}

std::string StrFormat::FormatV(const char* format, va_list args)
{
    if (format == nullptr)
        return std::string();
    va_list counting;
    va_copy(counting, args);
    // With a null buffer and size 0 this returns the length without the terminator, hence the
    // extra element in the buffer below.
    const int length = std::vsnprintf(nullptr, 0, format, counting);
    va_end(counting);
    if (length <= 0)
        return std::string();

    std::vector<char> buffer(static_cast<std::size_t>(length) + 1, '\0');
    va_list writing;
    va_copy(writing, args);
    const int written = std::vsnprintf(buffer.data(), buffer.size(), format, writing);
    va_end(writing);
    if (written <= 0)
        return std::string();
    return std::string(buffer.data());
}

std::wstring StrFormat::FormatWide(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    std::wstring result = FormatWideV(format, args);
    va_end(args);
    return result;
}

// The lead byte gives the length, the smallest code point allowed at that length and the top bits;
// each further byte adds six bits. E2 82 AC goes 0x2, 0x82, 0x20AC and returns 3. When the result
// is 0, `cp` may hold a partial value and must not be used.
std::size_t StrConvert::DecodeUtf8(const unsigned char* s, std::size_t left, char32_t& cp)
{
    const unsigned char b0 = s[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t length;
    char32_t min;
    // C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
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

bool StrShown::IsControl(char32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029;
}

namespace {

// Two padded hex digits keep every byte four characters wide, as in \x07, which fits the buffer
// with its terminator.
void AppendByte(std::string& out, unsigned char c)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", c);
    out += hex;
}

std::string EscapedText(const std::string& text, bool backslash)
{
    std::string out;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t length = StrConvert::DecodeUtf8(bytes + i, text.size() - i, cp);
        // Advancing by one byte, not by a guessed sequence length, lets a valid character right
        // after a bad byte still be decoded.
        if (length == 0) {
            AppendByte(out, bytes[i]);  // not UTF-8: the byte itself
            ++i;
            continue;
        }
        // Newline, return and tab are controls too, so they are matched here before the general
        // test would turn them into hex.
        switch (cp) {
        case '\\': out += backslash ? "\\\\" : "\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (StrShown::IsControl(cp)) {
                // A control is spelled as its UTF-8 bytes, not its code point: U+202E becomes
                // \xe2\x80\xae.
                for (std::size_t k = 0; k < length; ++k)
                    AppendByte(out, bytes[i + k]);
            } else {
                out.append(text, i, length);
            }
        }
        i += length;
    }
    return out;
}

}  // namespace

std::string StrShown::Escaped(const std::string& text)
{
    return EscapedText(text, true);
}

std::string StrShown::OneLine(const std::string& text)
{
    return EscapedText(text, false);
}
