#pragma once

#include <cstddef>

#include <cstdarg>
#include <sstream>
#include <string>
#include <vector>

// Stateless operations on owned strings. The narrow forms work on bytes (UTF-8);
// the wide forms on wchar_t text (UTF-16 on Windows, code points elsewhere).

struct StrReplace {
    // Every occurrence of `search` replaced by `replacement`; the search restarts
    // at position 0 after each replacement, so occurrences that a replacement forms
    // with its neighbours are replaced too.
    // REQUIRES: search is not empty and replacement does not contain it.
    static std::string Replace(const std::string& text, const std::string& search,
                               const std::string& replacement);
    static std::wstring Replace(const std::wstring& text, const std::wstring& search,
                                const std::wstring& replacement);
};

struct StrSplit {
    // The pieces of `text` between delimiters, in order. With `wholeDelimiter` the
    // delimiter is the whole `delimiters` string (an empty one never matches);
    // otherwise any one of its characters. A delimiter at the end gives an empty
    // last piece; an empty text gives one empty piece. `skipEmpty` drops empty pieces.
    static std::vector<std::string> Split(const std::string& text, const std::string& delimiters,
                                          bool skipEmpty, bool wholeDelimiter);
    static std::vector<std::wstring> Split(const std::wstring& text, const std::wstring& delimiters,
                                           bool skipEmpty, bool wholeDelimiter);
};

struct StrValue {
    // The decimal number at the start of `text` (after white space, optional sign),
    // read as an input string stream reads it; the rest of the text is ignored.
    // 0 when the text does not begin with a number; the type's limit when the
    // number does not fit.
    template <typename T, typename CharT>
    static T ValueFromString(const std::basic_string<CharT>& text)
    {
        std::basic_istringstream<CharT> stream(text);
        T value{};
        stream >> value;  // stores 0 on no number, the limit on overflow
        return value;
    }
    template <typename T>
    static T ValueFromString(const char* text)
    {
        return ValueFromString<T>(std::string(text != nullptr ? text : ""));
    }
};

#if defined(__GNUC__)
#define DAXO_PRINTF_LIKE(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define DAXO_PRINTF_LIKE(fmt, first)
#endif

struct StrFormat {
    // printf-style formatting into a new string: empty for a null format or when
    // nothing is produced; the text ends at the first NUL produced.
    static std::string Format(const char* format, ...) DAXO_PRINTF_LIKE(1, 2);
    static std::string FormatV(const char* format, va_list args);
    // Wide formatting with the platform C runtime's conversions: on Windows "%s"
    // takes a wide string; elsewhere write "%ls" for one.
    static std::wstring FormatWide(const wchar_t* format, ...);
    static std::wstring FormatWideV(const wchar_t* format, va_list args);
};

struct StrConvert {
    // UTF-8 bytes, up to the first NUL, as wide text (Windows: MultiByteToWideChar,
    // UTF-16; elsewhere code points, each invalid byte becoming U+FFFD).
    static std::wstring Utf8ToWide(std::string text);
    // Wide text as UTF-8 (Windows: WideCharToMultiByte from UTF-16; elsewhere
    // from code points), each unpaired surrogate or value past U+10FFFF becoming U+FFFD.
    static std::string WideToUtf8(const std::wstring& text);

    // The length of the well-formed UTF-8 sequence at `s` (at most `left` bytes,
    // `left` > 0) with its code point in `cp`; 0 when the bytes there do not begin
    // one (overlong forms, surrogates and values past U+10FFFF are not UTF-8).
    static std::size_t DecodeUtf8(const unsigned char* s, std::size_t left, char32_t& cp);
};

// Text from outside (a device's strings, a file's name, a signature's comment)
// as a terminal or a text log shows it, so that nothing in it acts there.
struct StrShown {
    // Characters that act instead of showing: C0, DEL, C1, and those that
    // reorder or break the text around them (the bidirectional embeddings,
    // overrides and isolates, the line and paragraph separators).
    static bool IsControl(char32_t cp);
    // UTF-8 text as it is; a backslash as \\, a newline, return and tab as \n,
    // \r and \t, the bytes of every other control and every byte that is not
    // UTF-8 as \xNN: one line, and an escape shown is never text as it was given.
    static std::string Escaped(const std::string& text);
    // The same but for the backslash, which stays as it is: for a line that may
    // hold pieces escaped already (a log's), which it leaves unchanged.
    static std::string OneLine(const std::string& text);
};
