// The walk-through of scripts/run win: starts DaxoUpdaterWin with a virtual
// Tavrin, browses a demo image through the real Open dialog, connects, updates,
// answers the message boxes and writes the status log to LOG. It leaves the
// program running and writes the dialog's place on the screen and that of the
// run's time within it, "x y width height WxH+X+Y", as the log's last line, for
// a screenshot.
//   daxo_win_walkthrough PROGRAM.exe IMAGE-FOLDER LOG
//   daxo_win_walkthrough --write-image IMAGE-FOLDER   (only writes the demo image)
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/win/resource.h"
#include "core/config/StrHelpers.h"
#include "sim/image/TestImage.h"
#include "tests/support/DialogDriver.h"
#include "TestImages.h"

namespace {

FILE* g_log = nullptr;

void Say(const std::wstring& line)
{
    std::fwprintf(g_log, L"%ls\n", line.c_str());
    std::fflush(g_log);
}

bool Fail(const std::wstring& what)
{
    Say(L"!! " + what);
    return false;
}

bool Walk(DaxoUpdaterProcess& program, const std::wstring& image)
{
    if (program.waitForDialog() == nullptr)
        return Fail(L"the dialog did not appear");
    const auto waitForLines = [&](int count) { return WaitFor([&] { return program.statusCount() >= count; }, 30000); };

    if (!program.click(IDC_BUTTON_BROWSE))
        return Fail(L"Browse is disabled");
    HWND open = program.waitForOpenDialog();
    if (open == nullptr || !program.openInOpenDialog(open, image))
        return Fail(L"the Open dialog did not take the image");
    if (!WaitFor([&] { return program.enabled(IDC_BUTTON_CONNECT); }, 30000) || !waitForLines(13))
        return Fail(L"the image was not verified");

    const int beforeConnect = program.statusCount();
    if (!program.click(IDC_BUTTON_CONNECT) || !waitForLines(beforeConnect + 1))
        return Fail(L"Connect did not answer");
    if (!WaitFor([&] { return program.enabled(IDC_BUTTON_UPDATE); }, 5000))
        return Fail(L"Connect did not offer Update");

    if (!program.click(IDC_BUTTON_UPDATE))
        return Fail(L"Update is disabled");
    const MessageBoxView done = program.waitForMessageBox(300000);
    if (done.window == nullptr)
        return Fail(L"the run did not end");
    Say(L"(message box \"" + done.caption + L"\": " + done.text + L")");
    if (!program.dismiss(done))
        return Fail(L"the message box did not close");
    if (!WaitFor([&] { return program.enabled(IDC_BUTTON_BROWSE) && program.enabled(IDC_BUTTON_UPDATE); }, 10000))
        return Fail(L"the buttons did not come back");
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    const bool imageOnly = argc == 3 && std::wstring(argv[1]) == L"--write-image";
    if (argc != 4 && !imageOnly) {
        std::fwprintf(stderr, L"usage: daxo_win_walkthrough PROGRAM.exe IMAGE-FOLDER LOG\n"
                              L"       daxo_win_walkthrough --write-image IMAGE-FOLDER\n");
        return 2;
    }
    g_log = imageOnly ? stdout : _wfopen(argv[3], L"w");
    if (g_log == nullptr)
        return 2;
    UpdaterSettings settings = UpdaterSettings::WindowsDefaults();
    CollectingLog ignored;
    if (!ReadConfigResource(settings, ignored)) {
        Fail(L"no configuration");
        return 1;
    }
    CreateDirectoryW(argv[2], nullptr);
    const std::wstring image = std::wstring(argv[2]) + L"\\firmware-1.2.bin";
    if (!TestImages::Write(image, testimage::FirmwareBytes(settings, 0x12))) {
        Fail(L"can't write " + image);
        return 1;
    }
    if (imageOnly)
        return 0;

    DaxoUpdaterProcess program(argv[1], {L"DAXO_VIRTUAL_TAVRIN=--sim-version 1.0"});
    if (!program.started()) {
        Fail(L"can't start the program");
        return 1;
    }
    const bool walked = Walk(program, image);
    for (const std::wstring& line : program.statusLines())
        Say(line);
    if (!walked)
        return 1;
    RECT rect = {};
    GetWindowRect(program.dialog(), &rect);
    // The run's time differs from one run to the next: its box in the picture.
    RECT time = {};
    GetWindowRect(GetDlgItem(program.dialog(), IDC_STATIC_TIME), &time);
    Say(StrFormat::FormatWide(L"%ld %ld %ld %ld %ldx%ld+%ld+%ld", rect.left, rect.top, rect.right - rect.left,
                              rect.bottom - rect.top, time.right - time.left, time.bottom - time.top,
                              time.left - rect.left, time.top - rect.top));
    program.release();
    return 0;
}
