/*
 * Checks the built program's resources against literal expectations, so a change in the resource
 * script has to be repeated here. The ProgramResources fixture maps the executable as data for
 * each test, and its helpers copy out a resource's bytes or list the names of a type.
 * TemplateReader walks the binary dialog template, whose fields have to be read in order because
 * strings make their offsets vary. The version and activation context tests ask Windows about the
 * file by its path instead. The last test needs no file and covers the elapsed time display.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "app/win/ElapsedTime.h"
#include "app/win/resource.h"
#include "core/config/ConfigReader.h"
#include "tests/support/DialogDriver.h"

// The resources of the built DaxoUpdaterWin.exe, read back from the file.
namespace {

class ProgramResources : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Loaded as data, so none of the program's code runs. The image resource flag lays the
        // file out so that the resource functions can find their way in it.
        module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module, nullptr);
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even after the assertion in SetUp has failed, when there is
        // nothing to free.
        if (module != nullptr)
            FreeLibrary(module);
    }

    // Gives an empty vector when the resource does not exist. The bytes are a copy, so they do not
    // depend on the module staying loaded.
    std::vector<unsigned char> resource(LPCWSTR type, LPCWSTR name) const
    {
        HRSRC info = FindResourceW(module, name, type);
        if (info == nullptr)
            return {};
        const auto* data = static_cast<const unsigned char*>(LockResource(LoadResource(module, info)));
        return std::vector<unsigned char>(data, data + SizeofResource(module, info));
    }

    // Lists a type's resources, numbered ones as "#128" and named ones as they are; a type that
    // the file lacks gives an empty list.
    std::vector<std::wstring> names(LPCWSTR type) const
    {
        std::vector<std::wstring> found;
        EnumResourceNamesW(
            module, type,
            [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) -> BOOL {
                // The callback has to be a lambda without captures, so the vector comes in through
                // the LONG_PTR parameter.
                auto* out = reinterpret_cast<std::vector<std::wstring>*>(param);
                // A numbered resource has its id in place of the pointer, and reading that as a
                // string would crash.
                out->push_back(IS_INTRESOURCE(name) ? L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(name))
                                                    : std::wstring(name));
                return TRUE;
            },
            reinterpret_cast<LONG_PTR>(&found));
        return found;
    }

    const std::wstring path = DosPath(DAXO_UPDATER_WIN_EXE);
    HMODULE module = nullptr;
};

// Reads a DLGTEMPLATEEX field by field.
class TemplateReader {
public:
    // Keeps a reference, so the vector must outlive the reader.
    explicit TemplateReader(const std::vector<unsigned char>& bytes) : bytes_(bytes) {}
    template <typename T>
    T next()
    {
        T value{};
        // Copied with memcpy because a field may lie at an address that its type's alignment does
        // not allow. Past the end the value stays zero while the position still advances, so a
        // truncated template shows up as wrong values, not as a read out of bounds.
        if (at_ + sizeof(T) <= bytes_.size())
            std::memcpy(&value, bytes_.data() + at_, sizeof(T));
        at_ += sizeof(T);
        return value;
    }
    std::wstring text()
    {
        std::wstring out;
        for (wchar_t c = next<wchar_t>(); c != L'\0' && at_ <= bytes_.size(); c = next<wchar_t>())
            out += c;
        return out;
    }
    // A string or an ordinal ("#n"); predefined control classes by their names.
    std::wstring nameOrOrdinal()
    {
        // The first word decides the form: 0 means nothing, 0xFFFF means that an ordinal follows,
        // and anything else is already the first character of a string.
        const uint16_t first = next<uint16_t>();
        if (first == 0)
            return L"";
        if (first == 0xFFFF) {
            static const wchar_t* const classes[] = {L"Button", L"Edit", L"Static", L"ListBox", L"ScrollBar", L"ComboBox"};
            const uint16_t ordinal = next<uint16_t>();
            // Ordinals 0x80 to 0x85 index the table, so 0x82 gives "Static"; others are shown as a
            // number.
            return ordinal >= 0x80 && ordinal <= 0x85 ? classes[ordinal - 0x80] : L"#" + std::to_wstring(ordinal);
        }
        // Goes back over the word just read, since it belongs to the text.
        at_ -= 2;
        return text();
    }
    // Rounds up to a multiple of 4 from the template's start: 61 becomes 64, and 64 stays.
    void alignTo4() { at_ = (at_ + 3) & ~std::size_t(3); }

private:
    const std::vector<unsigned char>& bytes_;
    std::size_t at_ = 0;
};

// The expected list below fills this by position, so the order of the fields matters.
struct Control {
    DWORD id;
    std::wstring className;
    std::wstring text;
    short x, y, cx, cy;
    DWORD style;
    DWORD exStyle;
    bool operator==(const Control& o) const
    {
        // Window class names are not case-sensitive; the resource compiler writes them in capitals.
        return id == o.id && _wcsicmp(className.c_str(), o.className.c_str()) == 0 && text == o.text && x == o.x && y == o.y && cx == o.cx &&
               cy == o.cy && style == o.style && exStyle == o.exStyle;
    }
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Control's namespace. It
// starts with std::dec because the previous control left the stream in hexadecimal.
void PrintTo(const Control& c, std::ostream* os)
{
    *os << std::dec << c.id << " " << std::string(c.className.begin(), c.className.end()) << " \""
        << std::string(c.text.begin(), c.text.end()) << "\" " << c.x << "," << c.y << " " << c.cx << "x" << c.cy
        << std::hex << " style 0x" << c.style << " ex 0x" << c.exStyle;
}

TEST_F(ProgramResources, DialogTemplateHoldsEveryControlInTabOrder)
{
    const std::vector<unsigned char> bytes = resource(RT_DIALOG, MAKEINTRESOURCEW(IDD_DAXOUPDATER_DIALOG));
    ASSERT_FALSE(bytes.empty());
    TemplateReader r(bytes);
    EXPECT_EQ(r.next<uint16_t>(), 1);       // dlgVer
    EXPECT_EQ(r.next<uint16_t>(), 0xFFFF);  // an extended template
    // Fields that are not checked are still read, since each read moves the position for the next.
    r.next<DWORD>();                        // helpID
    EXPECT_EQ(r.next<DWORD>(), DWORD(WS_EX_APPWINDOW));
    const DWORD style = r.next<DWORD>();
    EXPECT_EQ(style, DWORD(DS_SETFONT | DS_FIXEDSYS | DS_MODALFRAME | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU));
    EXPECT_EQ(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0u);
    const uint16_t count = r.next<uint16_t>();
    // Declarators are initialised from left to right, which keeps the reads in order; as arguments
    // of a function call they would have no fixed order.
    const short x = r.next<short>(), y = r.next<short>(), cx = r.next<short>(), cy = r.next<short>();
    EXPECT_EQ(std::vector<short>({x, y, cx, cy}), std::vector<short>({0, 0, 372, 191}));
    EXPECT_EQ(r.nameOrOrdinal(), L"");  // no menu
    EXPECT_EQ(r.nameOrOrdinal(), L"");  // the dialog class
    EXPECT_EQ(r.text(), L"Updater");
    // The font fields from here to the face name are present because the style has DS_SETFONT.
    EXPECT_EQ(r.next<uint16_t>(), 8);   // points
    r.next<uint16_t>();                 // weight
    r.next<uint8_t>();                  // italic
    r.next<uint8_t>();                  // charset
    EXPECT_EQ(r.text(), L"MS Shell Dlg");

    std::vector<Control> controls;
    for (uint16_t i = 0; i < count; ++i) {
        // Each control's record starts on a 4-byte boundary, after strings that may end off it.
        r.alignTo4();
        Control c{};
        r.next<DWORD>();  // helpID
        c.exStyle = r.next<DWORD>();
        c.style = r.next<DWORD>();
        c.x = r.next<short>();
        c.y = r.next<short>();
        c.cx = r.next<short>();
        c.cy = r.next<short>();
        c.id = r.next<DWORD>();
        c.className = r.nameOrOrdinal();
        c.text = r.nameOrOrdinal();
        // The size in bytes of the creation data, which is skipped so that the next control is
        // found.
        const uint16_t extra = r.next<uint16_t>();
        for (uint16_t b = 0; b < extra; ++b)
            r.next<uint8_t>();
        controls.push_back(c);
    }
    const DWORD child = WS_CHILD | WS_VISIBLE;
    const std::vector<Control> expected = {
        {IDC_EDIT_PATH, L"Edit", L"", 7, 7, 305, 14, child | ES_LEFT | ES_AUTOHSCROLL | ES_READONLY | WS_BORDER | WS_TABSTOP, 0},
        {IDC_BUTTON_BROWSE, L"Button", L"Browse", 315, 7, 50, 14, child | BS_PUSHBUTTON | WS_TABSTOP, 0},
        {IDC_LIST_STATUS, L"ListBox", L"", 7, 25, 358, 142,
         child | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_BORDER | WS_VSCROLL | WS_TABSTOP, 0},
        {IDC_BUTTON_UPDATE, L"Button", L"Update", 60, 170, 50, 14, child | BS_PUSHBUTTON | WS_DISABLED | WS_TABSTOP, 0},
        {IDC_PROGRESS_UPDATE, L"msctls_progress32", L"", 113, 170, 199, 14, child | WS_BORDER, 0},
        {IDC_STATIC_TIME, L"Static", L"00:00.000", 315, 170, 50, 14, child | SS_CENTER | SS_CENTERIMAGE | WS_GROUP,
         WS_EX_STATICEDGE},
        {IDC_BUTTON_CONNECT, L"Button", L"Connect", 7, 170, 50, 14, child | BS_PUSHBUTTON | WS_TABSTOP, 0},
    };
    // Vectors compare element by element, so a changed order fails too. That order is the tab
    // order, with Connect last although it stands leftmost in its row.
    EXPECT_EQ(controls, expected);
}

#pragma pack(push, 2)
// With 2-byte packing an entry takes 14 bytes, as in the file; default alignment would pad it to
// 16 and misplace every entry after the first.
struct GroupIconEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bitCount;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

TEST_F(ProgramResources, IconHoldsFiveSizesInTwentyFourBitColour)
{
    const std::vector<unsigned char> group = resource(RT_GROUP_ICON, MAKEINTRESOURCEW(IDR_MAINFRAME));
    ASSERT_GE(group.size(), 6u);
    uint16_t count = 0;
    // The group starts with three words, and the third, at offset 4, is the number of images. Five
    // images make 6 + 5 * 14 = 76 bytes.
    std::memcpy(&count, group.data() + 4, 2);
    ASSERT_EQ(group.size(), 6 + count * sizeof(GroupIconEntry));
    std::set<int> sizes;
    for (uint16_t i = 0; i < count; ++i) {
        GroupIconEntry e;
        std::memcpy(&e, group.data() + 6 + i * sizeof(e), sizeof(e));
        // An entry describes its image, and its id leads to the bitmap, stored as a separate
        // RT_ICON resource.
        const std::vector<unsigned char> image = resource(RT_ICON, MAKEINTRESOURCEW(e.id));
        ASSERT_GE(image.size(), sizeof(BITMAPINFOHEADER));
        // This assumes bitmap images; a PNG-compressed one would not start with this header, and
        // the checks below would fail.
        BITMAPINFOHEADER header;
        std::memcpy(&header, image.data(), sizeof(header));
        SCOPED_TRACE(header.biWidth);
        EXPECT_EQ(e.bitCount, 24);
        EXPECT_EQ(header.biBitCount, 24);
        // A 32-pixel icon has a height of 64 here.
        EXPECT_EQ(header.biHeight, 2 * header.biWidth);  // colour and mask
        // The width in the entry is one byte, so 256 is written as 0.
        EXPECT_EQ(e.width, header.biWidth == 256 ? 0 : header.biWidth);
        sizes.insert(header.biWidth);
    }
    EXPECT_EQ(sizes, (std::set<int>{16, 32, 64, 128, 256}));
    EXPECT_EQ(names(RT_GROUP_ICON), std::vector<std::wstring>{L"#128"});
}

TEST_F(ProgramResources, VersionBlockNamesFileAndProductVersion1004)
{
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
    // VerQueryValueW points into block, which must therefore live as long as fixed and text are
    // used.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // Each half packs two 16-bit numbers: 0x00010000 is 1.0 and 0x00000004 is 0.4, together
    // 1.0.0.4.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000004u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000004u);
    wchar_t* text = nullptr;
    // The key names the language and code page of the string table: 0409 is US English, and 04B0
    // is 1200, Unicode.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\ProductVersion",
                               reinterpret_cast<void**>(&text), &length));
    EXPECT_STREQ(text, L"1.0.0.4");
}

TEST_F(ProgramResources, ManifestRunsAsInvokerWithCommonControls6)
{
    // Id 1 is where Windows looks for a program's own manifest.
    EXPECT_EQ(names(RT_MANIFEST), std::vector<std::wstring>{L"#1"});
    const std::vector<unsigned char> bytes = resource(RT_MANIFEST, MAKEINTRESOURCEW(1));
    const std::string manifest(bytes.begin(), bytes.end());
    // Both searches are literal, so another attribute order or spacing in the manifest fails them.
    EXPECT_NE(manifest.find(R"(<requestedExecutionLevel level="asInvoker")"), std::string::npos);
    EXPECT_NE(manifest.find(R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")"), std::string::npos);
}

// What the system reads from the manifest, through its own activation context
// (which, as on Windows, takes a setting only in its own namespace): the
// program is per-monitor aware, so Windows lays it out at each monitor's DPI
// rather than stretching a 96-DPI bitmap of it.
TEST_F(ProgramResources, ManifestDeclaresPerMonitorDpiAwareness)
{
    ACTCTXW request = {};
    request.cbSize = sizeof(request);
    // Without this flag lpResourceName is ignored.
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = path.c_str();
    request.lpResourceName = MAKEINTRESOURCEW(1);
    HANDLE context = CreateActCtxW(&request);
    // Failure is reported as INVALID_HANDLE_VALUE, not null.
    ASSERT_NE(context, INVALID_HANDLE_VALUE) << GetLastError();
    const auto setting = [&](const wchar_t* ns, const wchar_t* name) {
        wchar_t value[64] = {};
        SIZE_T written = 0;
        // A missing setting becomes "(none)", so that the comparison fails with a readable value.
        if (!QueryActCtxSettingsW(0, context, ns, name, value, 64, &written))
            return std::wstring(L"(none)");
        return std::wstring(value);
    };
    // The older setting serves Windows versions that do not know dpiAwareness; where both are
    // understood, the newer one wins.
    EXPECT_EQ(setting(L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware"), L"true/pm");
    EXPECT_EQ(setting(L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness"),
              L"PerMonitorV2, PerMonitor");
    ReleaseActCtx(context);
}

TEST_F(ProgramResources, CarriesTheOneDocumentAndNoStringTable)
{
    std::vector<char> file;
    ASSERT_TRUE(ReadConfigFile(DAXO_UPDATER_INFO, file));
    // "RT_XML" is a custom type named by a string, unlike the predefined RT_ constants, hence the
    // quotes.
    const std::vector<unsigned char> document = resource(L"RT_XML", MAKEINTRESOURCEW(IDR_UPDATERINFO));
    // Compared byte for byte, so even a changed line ending counts as a difference.
    EXPECT_EQ(std::string(document.begin(), document.end()), std::string(file.begin(), file.end()));
    EXPECT_EQ(names(L"RT_XML"), std::vector<std::wstring>{L"#129"});
    EXPECT_TRUE(names(RT_STRING).empty());
}

TEST(ElapsedTime, ShowsMinutesSecondsAndMillisecondsAcrossATickWrap)
{
    struct Case {
        // The ticks are unsigned 32-bit values, as a difference across the wrap needs.
        uint32_t start, now;
        const wchar_t* shown;
    };
    // In the second case 61234 ms is 1 minute, 1 second and 234 ms. In the wrapped one, 0x100 -
    // 0xFFFFFF00 is 0x200 modulo 2^32, so 512 ms. The last has now one tick before start, which
    // gives the largest difference, 4294967295 ms: 71582 minutes and 47.295 seconds.
    const Case cases[] = {
        {1000, 1000, L"00:00.000"},
        {5000, 5000 + 61234, L"01:01.234"},
        {0, 3600500, L"60:00.500"},
        {0, 6000000, L"100:00.000"},       // the minutes are not cut to two digits
        {0xFFFFFF00u, 0x00000100u, L"00:00.512"},  // the tick count wrapped past zero
        {0xFFFFFFFFu, 0xFFFFFFFEu, L"71582:47.295"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatElapsed(ElapsedMs(c.start, c.now)), c.shown) << c.start << " -> " << c.now;
}

}  // namespace
