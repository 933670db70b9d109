#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/win/resource.h"
#include "tests/support/DialogDriver.h"

// DaxoUpdaterWin's dialog as the display lays it out, read from the real window:
// on a display whose DPI the prefix sets (DAXO_GUI_DPI), every control lies in
// the client area, none overlaps another, and each shows its text whole.
namespace {

// The dialog template's font, "MS Shell Dlg" at 8 points, made at `dpi` in this
// process (the same prefix, so the same face as the program's), to measure text.
class DialogFont {
public:
    explicit DialogFont(int dpi)
        : font_(CreateFontW(-MulDiv(8, dpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                            OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, L"MS Shell Dlg")),
          dc_(CreateCompatibleDC(nullptr))
    {
        old_ = SelectObject(dc_, font_);
    }
    ~DialogFont()
    {
        SelectObject(dc_, old_);
        DeleteDC(dc_);
        DeleteObject(font_);
    }
    DialogFont(const DialogFont&) = delete;
    DialogFont& operator=(const DialogFont&) = delete;

    int height() const
    {
        TEXTMETRICW metrics = {};
        GetTextMetricsW(dc_, &metrics);
        return metrics.tmHeight;
    }
    SIZE extent(const std::wstring& text) const
    {
        SIZE size = {};
        GetTextExtentPoint32W(dc_, text.c_str(), static_cast<int>(text.size()), &size);
        return size;
    }

private:
    HFONT font_;
    HDC dc_;
    HGDIOBJ old_ = nullptr;
};

struct Child {
    int id;
    std::wstring className;
    RECT rect;  // in the dialog's client coordinates
    RECT client;
};

BOOL CALLBACK CollectChild(HWND window, LPARAM param)
{
    auto* children = reinterpret_cast<std::vector<std::pair<HWND, int>>*>(param);
    children->emplace_back(window, GetDlgCtrlID(window));
    return TRUE;
}

std::vector<Child> Children(HWND dialog)
{
    std::vector<std::pair<HWND, int>> windows;
    EnumChildWindows(dialog, CollectChild, reinterpret_cast<LPARAM>(&windows));
    std::vector<Child> children;
    for (const auto& [window, id] : windows) {
        if (GetParent(window) != dialog || !IsWindowVisible(window))
            continue;
        Child c{id, ClassName(window), {}, {}};
        GetWindowRect(window, &c.rect);
        MapWindowPoints(HWND_DESKTOP, dialog, reinterpret_cast<POINT*>(&c.rect), 2);
        GetClientRect(window, &c.client);
        children.push_back(c);
    }
    return children;
}

std::string Name(const Child& c)
{
    return std::to_string(c.id);
}

class DaxoUpdaterWinLayout : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* dpi = std::getenv("DAXO_GUI_DPI");
        ASSERT_NE(dpi, nullptr) << "DAXO_GUI_DPI is not set";
        expectedDpi = std::atoi(dpi);
        ASSERT_TRUE(program.started());
        ASSERT_NE(program.waitForDialog(), nullptr) << "no dialog";
        // The display setting reached the program, whose status list's rows are
        // as high as its font at that DPI: else this would test 96 DPI again.
        const LRESULT row = SendMessageW(GetDlgItem(program.dialog(), IDC_LIST_STATUS), LB_GETITEMHEIGHT, 0, 0);
        ASSERT_EQ(row, DialogFont(expectedDpi).height());
    }

    int expectedDpi = 0;
    DaxoUpdaterProcess program{DosPath(DAXO_UPDATER_WIN_EXE), {L"DAXO_VIRTUAL_TAVRIN=on"}};
};

TEST_F(DaxoUpdaterWinLayout, EveryControlLiesInTheClientAreaAndNoneOverlapsAnother)
{
    RECT client = {};
    ASSERT_TRUE(GetClientRect(program.dialog(), &client));
    const std::vector<Child> children = Children(program.dialog());
    ASSERT_EQ(children.size(), 7u);
    for (std::size_t i = 0; i < children.size(); ++i) {
        const Child& c = children[i];
        SCOPED_TRACE(Name(c));
        EXPECT_GE(c.rect.left, client.left);
        EXPECT_GE(c.rect.top, client.top);
        EXPECT_LE(c.rect.right, client.right);
        EXPECT_LE(c.rect.bottom, client.bottom);
        for (std::size_t j = i + 1; j < children.size(); ++j) {
            RECT both = {};
            EXPECT_FALSE(IntersectRect(&both, &c.rect, &children[j].rect)) << "overlaps " << Name(children[j]);
        }
    }
    // And the whole dialog is on the screen.
    RECT window = {};
    ASSERT_TRUE(GetWindowRect(program.dialog(), &window));
    EXPECT_GE(window.left, 0);
    EXPECT_GE(window.top, 0);
    EXPECT_LE(window.right, GetSystemMetrics(SM_CXSCREEN));
    EXPECT_LE(window.bottom, GetSystemMetrics(SM_CYSCREEN));
}

// A push button's text needs its frame and focus rectangle around it: 4 pixels
// a side at 96 DPI; the time as much room in its box. The status lines need
// their own width.
TEST_F(DaxoUpdaterWinLayout, EveryControlShowsItsTextWhole)
{
    const DialogFont font(expectedDpi);
    const int buttonMargin = MulDiv(4, expectedDpi, 96);
    std::vector<std::wstring> texts;
    const std::vector<std::wstring> lines = program.statusLines();
    ASSERT_FALSE(lines.empty());
    for (const Child& c : Children(program.dialog())) {
        SCOPED_TRACE(Name(c));
        const int width = c.client.right - c.client.left;
        const int height = c.client.bottom - c.client.top;
        HWND window = GetDlgItem(program.dialog(), c.id);
        if (c.id == IDC_LIST_STATUS) {
            for (const std::wstring& line : lines)
                EXPECT_LE(font.extent(line).cx, width) << line;
            continue;
        }
        const std::wstring text = WindowText(window);
        if (text.empty())
            continue;
        const SIZE size = font.extent(text);
        EXPECT_LE(size.cx + 2 * buttonMargin, width);
        EXPECT_LE(size.cy, height);
        if (c.id == IDC_STATIC_TIME) {
            // The time stands clear of its box's edges: where its alignment puts it.
            const LONG align = GetWindowLongW(window, GWL_STYLE) & SS_TYPEMASK;
            const int left = align == SS_CENTER ? (width - size.cx) / 2 : align == SS_RIGHT ? width - size.cx : 0;
            EXPECT_GE(left, buttonMargin) << "the time touches its box's left edge";
            EXPECT_GE(width - left - size.cx, buttonMargin) << "the time touches its box's right edge";
        }
        texts.push_back(text);
    }
    EXPECT_EQ(texts, (std::vector<std::wstring>{L"Browse", L"Update", L"00:00.000", L"Connect"}));
}

}  // namespace
