#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/win/resource.h"
#include "tests/support/DialogDriver.h"

// DaxoUpdaterWin against a Tavrin on Linux's HID stack (a uhid device in a guest
// of scripts/kernel/vm-run): no virtual device of the program's own, so Connect
// finds it through Wine's SetupAPI and HID functions over hidraw. The guest
// script serves the device and names the image, stamped FW 1.2 for the
// program's short test configuration, in DAXO_KERNEL_IMAGE.
namespace {

// Every Wine process starts slowly in an emulated guest.
constexpr int kStartMs = 180000;
constexpr int kRunMs = 120000;

TEST(DaxoUpdaterWinOnTheKernel, ConnectsThroughWinesHidStackAndUpdates)
{
    const char* image = std::getenv("DAXO_KERNEL_IMAGE");
    ASSERT_NE(image, nullptr) << "DAXO_KERNEL_IMAGE is not set";
    DaxoUpdaterProcess p(DosPath(DAXO_UPDATER_WIN_EXE), {L"DAXO_VIRTUAL_TAVRIN="});
    ASSERT_TRUE(p.started());
    ASSERT_NE(p.waitForDialog(kStartMs), nullptr) << "no dialog; the program ended with " << p.waitForExit(0);

    ASSERT_TRUE(p.click(IDC_BUTTON_BROWSE));
    HWND open = p.waitForOpenDialog(kStartMs);
    ASSERT_NE(open, nullptr) << "no Open dialog";
    ASSERT_TRUE(p.openInOpenDialog(open, DosPath(image), kStartMs));
    ASSERT_TRUE(WaitFor([&] { return !p.statusLines().empty() && p.statusLines().back() == L"Bin verify passed"; },
                        kStartMs));

    // The guest's device sends the handshake's first reply late: that attempt's
    // read fails, the second attempt reads it.
    const int before = p.statusCount();
    ASSERT_TRUE(p.click(IDC_BUTTON_CONNECT));
    ASSERT_TRUE(WaitFor([&] { return p.statusCount() >= before + 2; }, kStartMs));
    const std::vector<std::wstring> connected = p.statusLines();
    EXPECT_EQ(connected[before].rfind(L"Read start code reply fail(", 0), 0u) << connected[before];
    EXPECT_EQ(connected[before + 1], L"Current Device Version: FW 1.0");
    ASSERT_TRUE(WaitFor([&] { return p.enabled(IDC_BUTTON_UPDATE); }, 10000)) << "Connect did not offer Update";

    ASSERT_TRUE(p.click(IDC_BUTTON_UPDATE));
    const MessageBoxView done = p.waitForMessageBox(kRunMs);
    ASSERT_NE(done.window, nullptr) << "the run did not end";
    EXPECT_EQ(done.text, L"Update complete, new version is FW 1.2");
    const std::vector<std::wstring> lines = p.statusLines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(before + 4));
    EXPECT_EQ(lines[before + 2].rfind(L"Can't write data(", 0), 0u) << lines[before + 2];
    EXPECT_EQ(lines.back(), done.text);
    EXPECT_EQ(p.progressPosition(), 1000);
    for (const std::wstring& line : p.statusLines())
        std::wprintf(L"status: %ls\n", line.c_str());
    ASSERT_TRUE(p.dismiss(done));
    // The dialog takes Escape once the run is over: its worker has ended and the
    // buttons are back.
    ASSERT_TRUE(WaitFor([&] { return p.enabled(IDC_BUTTON_BROWSE); }, kRunMs)) << "the buttons did not come back";
    p.pressEscape();
    EXPECT_EQ(p.waitForExit(kStartMs), 0);
}

}  // namespace
