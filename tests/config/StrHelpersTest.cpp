/*
 * Checks the text helpers used on strings: replacing, splitting, reading a number, formatting,
 * converting between UTF-8 and wide text, and escaping characters that would act on a screen or
 * log. Most tests walk a table of inputs with their expected results, so a new edge case is
 * usually one more row. A failing row usually prints its input, which tells it from the others in
 * the same loop. The tests share no state and can run in any order.
 */
#include "core/config/StrHelpers.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

using Pieces = std::vector<std::string>;

TEST(StrReplace, ReplacesEveryOccurrenceRestartingFromTheStart)
{
    struct Case {
        std::string text, search, replacement, expected;
    };
    // No row has a replacement that contains its search text, since a search that starts again
    // from 0 would find that text anew after each step.
    const Case cases[] = {
        {"a\r\n\r\nb", "\r\n", "\n", "a\n\nb"},
        {"\r\n", "\r\n", "\n", "\n"},
        {"no match", "\r\n", "\n", "no match"},
        {"", "\r\n", "\n", ""},
        // "aab": "ab" -> "b" leaves "ab", which a search from 0 finds again.
        {"aab", "ab", "b", "b"},
        {"xx", "x", "yy", "yyyy"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StrReplace::Replace(c.text, c.search, c.replacement), c.expected) << c.text;

    EXPECT_EQ(StrReplace::Replace(std::wstring(L"a\r\n\r\nb"), L"\r\n", L"\n"), L"a\n\nb");
}

TEST(StrSplit, SplitsAtDelimiterCharactersOrWholeDelimiter)
{
    // With whole false, each character of delimiters splits by itself; with whole true, the string
    // must match as a unit. So "x;y,z" with ";," gives three pieces in the first mode and stays in
    // one piece in the second.
    struct Case {
        std::string text, delimiters;
        bool skipEmpty, whole;
        Pieces expected;
    };
    // Empty text still gives one empty piece unless skipEmpty is set, and a delimiter at either
    // end gives an empty piece there. Spaces are kept and count as content, so a piece of three
    // blanks survives skipEmpty. An empty delimiter string leaves the text whole in both modes.
    const Case cases[] = {
        {"a\n\nb", "\n", true, false, {"a", "b"}},
        {"a\n\nb", "\n", false, false, {"a", "", "b"}},
        {"x;y,z", ";,", false, false, {"x", "y", "z"}},
        {"x;y,z", ";,", false, true, {"x;y,z"}},
        {"a--b", "--", false, true, {"a", "b"}},
        {"a-b--c", "--", false, true, {"a-b", "c"}},
        {"", "\n", false, false, {""}},
        {"", "\n", true, false, {}},
        {"a\n", "\n", false, false, {"a", ""}},
        {"a\n", "\n", true, false, {"a"}},
        {"\nx", "\n", false, false, {"", "x"}},
        {"  lead\ntrail  \n   ", "\n", true, false, {"  lead", "trail  ", "   "}},
        {"abc", "", false, true, {"abc"}},
        {"abc", "", false, false, {"abc"}},
        {"abc", "xyz", false, false, {"abc"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StrSplit::Split(c.text, c.delimiters, c.skipEmpty, c.whole), c.expected)
            << '"' << c.text << "\" skip=" << c.skipEmpty << " whole=" << c.whole;

    const std::vector<std::wstring> wide = {L"a", L" b "};
    EXPECT_EQ(StrSplit::Split(std::wstring(L"a\n\n b \n"), L"\n", true, false), wide);
}

TEST(StrValue, ReadsLeadingDecimalNumber)
{
    struct Case {
        std::string text;
        int expected;
    };
    // Leading white space is skipped and reading stops at the first character that is not a
    // decimal digit, so "0x10" gives the 0 before the x. Text without a number gives 0, which a
    // caller cannot tell from a real "0". Numbers past the range of int stop at its nearest limit.
    const Case cases[] = {
        {"3000", 3000},         {"  42  ", 42},          {"12ab", 12},      {"-5", -5},
        {"+7", 7},              {"0x10", 0},             {"\n\t1500\n", 1500},
        {"", 0},                {"abc", 0},              {"-", 0},          {"  ", 0},
        {"99999999999", INT_MAX}, {"-99999999999", INT_MIN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StrValue::ValueFromString<int>(c.text), c.expected) << '"' << c.text << '"';
}

TEST(StrFormat, FormatsNarrowText)
{
    EXPECT_EQ(StrFormat::Format("Error : Can't read section %d size", 3), "Error : Can't read section 3 size");
    // The width in %06x is a minimum: 1ffff is padded to six digits, while ffffffff keeps all
    // eight under %04x.
    EXPECT_EQ(StrFormat::Format("0x%06x|0x%04x", 0x1ffffu, 0xffffffffu), "0x01ffff|0xffffffff");
    EXPECT_EQ(StrFormat::Format(nullptr), "");
    EXPECT_EQ(StrFormat::Format("%s", ""), "");

    // With the two brackets the result is 5002 characters, and comparing it whole shows that none
    // was cut off.
    const std::string longText(5000, 'q');
    EXPECT_EQ(StrFormat::Format("<%s>", longText.c_str()), "<" + longText + ">");
}

TEST(StrFormat, FormatsWideText)
{
    // In a wide format %ls takes a wide string on every platform, whereas standard C reads a plain
    // %s there as a narrow one.
    EXPECT_EQ(StrFormat::FormatWide(L"Open %ls", L"C:\\fw\\Tavrin.bin"), L"Open C:\\fw\\Tavrin.bin");
    EXPECT_EQ(StrFormat::FormatWide(L"retryCount %d, less then %d", 1, 2), L"retryCount 1, less then 2");
    EXPECT_EQ(StrFormat::FormatWide(L"requeset 0x%04x", 0xffffffffu), L"requeset 0xffffffff");
    EXPECT_EQ(StrFormat::FormatWide(nullptr), L"");
    EXPECT_EQ(StrFormat::FormatWide(L"%ls", L""), L"");

    // Longer than any first guess at the buffer size.
    const std::wstring longText(5000, L'q');
    EXPECT_EQ(StrFormat::FormatWide(L"<%ls>", longText.c_str()), L"<" + longText + L">");
}

#ifdef _WIN32
// The Windows C runtime reads "%s" in a wide format as a wide string.
TEST(StrFormat, WindowsWideFormatTakesWideStringForPercentS)
{
    EXPECT_EQ(StrFormat::FormatWide(L"Open %s", L"C:\\Users\\\u00e9l\\fw.bin"), L"Open C:\\Users\\\u00e9l\\fw.bin");
}
#endif

TEST(StrConvert, DecodesUtf8)
{
    struct Case {
        std::string text;
        std::wstring expected;
    };
    // The length 5 keeps the zero byte inside the "ab\0cd" input; the decoder is expected to stop
    // at it. "a\xff" and "b" are separate literals because b is a hex digit and would otherwise
    // become part of the escape.
    const Case cases[] = {
        {"Tavrin", L"Tavrin"},
        {"", L""},
        {"caf\xc3\xa9", L"caf\u00e9"},
        {"\xe2\x82\xac 5", L"\u20ac 5"},
        {"\xf0\x9f\x98\x80", L"\U0001F600"},  // a surrogate pair where wchar_t is 16 bits
        {std::string("ab\0cd", 5), L"ab"},
        {"a\xff" "b", L"a\ufffd" L"b"},
#ifndef _WIN32
        // How the portable decoder treats what is not UTF-8: one U+FFFD per bad byte.
        {"\xc0\xaf", L"\ufffd\ufffd"},          // overlong
        {"\xed\xa0\x80", L"\ufffd\ufffd\ufffd"},  // surrogate
        {"\xe2\x82", L"\ufffd\ufffd"},          // cut short
        {"\xf4\x90\x80\x80", L"\ufffd\ufffd\ufffd\ufffd"},  // past U+10FFFF
#endif
    };
    for (const Case& c : cases)
        EXPECT_EQ(StrConvert::Utf8ToWide(c.text), c.expected) << c.text;
}

// The name of a file the Windows program chose, shown in a UTF-8 line.
TEST(StrConvert, EncodesWideTextAsUtf8)
{
    struct Case {
        std::wstring text;
        std::string expected;
    };
    // U+03A9 becomes the two bytes CE A9, and the literal is split after them so that the 1 of
    // "1.bin" is not read into the escape. A lone surrogate has no UTF-8 form, so EF BF BD, the
    // bytes of U+FFFD, take its place.
    const Case cases[] = {
        {L"fw.bin.minisig", "fw.bin.minisig"},
        {L"", ""},
        {L"Tavr\u00edn-\u03a91.bin", "Tavr\xc3\xadn-\xce\xa9" "1.bin"},
        {L"\U0001F600", "\xf0\x9f\x98\x80"},  // a surrogate pair where wchar_t is 16 bits
        {std::wstring(1, static_cast<wchar_t>(0xD800)) + L"a", "\xef\xbf\xbd" "a"},  // a lone surrogate
    };
    for (const Case& c : cases)
        EXPECT_EQ(StrConvert::WideToUtf8(c.text), c.expected);
}

}  // namespace

// Each range of characters that acts instead of showing, at both its edges and
// just past them; a log line keeps a backslash escaped already as it is.
TEST(StrShown, EscapesEveryControlAndNothingElse)
{
    const struct {
        char32_t first;
        char32_t last;
    } controls[] = {{0x00, 0x1F}, {0x7F, 0x9F}, {0x202A, 0x202E}, {0x2066, 0x2069}, {0x2028, 0x2029}};
    for (const auto& range : controls) {
        EXPECT_TRUE(StrShown::IsControl(range.first)) << std::hex << range.first;
        EXPECT_TRUE(StrShown::IsControl(range.last)) << std::hex << range.last;
    }
    // These are the nearest neighbours outside the ranges, plus U+FEFF and U+1F600. U+2029 and
    // U+202A adjoin, so no value between those two ranges can be tested.
    for (char32_t shown : {0x20u, 0x7Eu, 0xA0u, 0x2027u, 0x202Fu, 0x2065u, 0x206Au, 0xFEFFu, 0x1F600u})
        EXPECT_FALSE(StrShown::IsControl(shown)) << std::hex << static_cast<uint32_t>(shown);

    // Escaped doubles a backslash, so an escape it wrote differs from the same characters in the
    // input. U+202E is written as its three UTF-8 bytes, and a byte that is not UTF-8 as itself in
    // hex.
    EXPECT_EQ(StrShown::Escaped("a\\b\nc\u202ed\xff"), "a\\\\b\\nc\\xe2\\x80\\xaed\\xff");
    EXPECT_EQ(StrShown::OneLine("a\\b\nc\u2029d"), "a\\b\\nc\\xe2\\x80\\xa9d");
    // OneLine must not change text that Escaped has already treated, or its backslashes would be
    // doubled on the way to the log.
    EXPECT_EQ(StrShown::OneLine(StrShown::Escaped("x\n\\y\x1b")), StrShown::Escaped("x\n\\y\x1b"));
}
