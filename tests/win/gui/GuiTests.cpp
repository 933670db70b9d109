#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/win/ConfigResource.h"
#include "app/win/resource.h"
#include "core/config/StrHelpers.h"
#include "sim/image/TestImage.h"
#include "tests/support/DialogDriver.h"
#include "tests/support/TestSigner.h"
#include "TestImages.h"

// DaxoUpdaterWin as its user meets it: the real program, started under Wine on
// a display of its own, driven from this process through window messages.
namespace {

using Lines = std::vector<std::wstring>;

const std::wstring kTitle = L"Tavrin Updater v1.0.0.7";
// A full shipped-size run is 8192 exchanges and a 3 s settle; on a loaded
// machine under Wine it may take a while.
constexpr int kRunTimeoutMs = 240000;

// "Can't write data(231)" -> "Can't write data(%d)".
Lines Unnumbered(const Lines& lines)
{
    static const std::wregex number(LR"(\(\d+\)$)");
    Lines out;
    for (const std::wstring& line : lines)
        out.push_back(std::regex_replace(line, number, L"(%d)"));
    return out;
}

Lines Tail(const Lines& lines, std::size_t count)
{
    return Lines(lines.end() - static_cast<std::ptrdiff_t>(std::min(count, lines.size())), lines.end());
}

std::wstring Wide(const std::string& text)
{
    return StrConvert::Utf8ToWide(text);
}

// The settings and startup lines of the document the program carries (this
// test program carries the same resource).
struct Shipped {
    Shipped()
    {
        CollectingLog log;
        ok = ReadConfigResource(settings, log);
        for (const std::string& line : log.lines)
            startupLines.push_back(Wide(line));
    }
    bool ok = false;
    UpdaterSettings settings = UpdaterSettings::WindowsDefaults();
    Lines startupLines;
};

const Shipped& ShippedConfig()
{
    static const Shipped shipped;
    return shipped;
}

// Renumbers the resource type `type` of the program file at `path` to one no
// one asks for, so the program no longer finds those resources.
bool HideResourceType(const std::wstring& path, ULONG_PTR type)
{
    FILE* file = _wfopen(path.c_str(), L"r+b");
    if (file == nullptr)
        return false;
    std::vector<unsigned char> bytes;
    unsigned char chunk[65536];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof(chunk), file)) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + got);
    const auto at = [&](std::size_t offset, auto& value) {
        if (offset + sizeof(value) <= bytes.size())
            std::memcpy(&value, bytes.data() + offset, sizeof(value));
    };
    LONG peHeader = 0;
    at(offsetof(IMAGE_DOS_HEADER, e_lfanew), peHeader);
    IMAGE_FILE_HEADER header{};
    at(static_cast<std::size_t>(peHeader) + 4, header);
    const std::size_t sections = static_cast<std::size_t>(peHeader) + 4 + sizeof(header) + header.SizeOfOptionalHeader;
    bool done = false;
    for (WORD i = 0; i < header.NumberOfSections && !done; ++i) {
        IMAGE_SECTION_HEADER section{};
        at(sections + i * sizeof(section), section);
        if (std::memcmp(section.Name, ".rsrc", 6) != 0)
            continue;
        IMAGE_RESOURCE_DIRECTORY root{};
        at(section.PointerToRawData, root);
        const std::size_t entries = section.PointerToRawData + sizeof(root);
        for (int e = 0; e < root.NumberOfNamedEntries + root.NumberOfIdEntries; ++e) {
            DWORD name = 0;
            at(entries + e * 8, name);
            if (name == type) {
                const DWORD hidden = 0x7FFF;
                std::memcpy(bytes.data() + entries + e * 8, &hidden, sizeof(hidden));
                done = true;
            }
        }
    }
    const bool written = done && std::fseek(file, 0, SEEK_SET) == 0 &&
                         std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

class DaxoUpdaterWin : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ShippedConfig().ok);
        ASSERT_TRUE(images.ready());
    }

    // Starts the program and waits for its dialog.
    DaxoUpdaterProcess& start(const std::wstring& virtualTavrin, const char* exe = DAXO_UPDATER_WIN_EXE)
    {
        program = std::make_unique<DaxoUpdaterProcess>(
            DosPath(exe), std::vector<std::wstring>{L"DAXO_VIRTUAL_TAVRIN=" + virtualTavrin});
        EXPECT_TRUE(program->started());
        EXPECT_NE(program->waitForDialog(), nullptr) << "no dialog";
        return *program;
    }

    // Browse, then the path typed into the real Open dialog and Open pressed.
    void browse(const std::wstring& path)
    {
        ASSERT_TRUE(program->click(IDC_BUTTON_BROWSE));
        HWND open = program->waitForOpenDialog();
        ASSERT_NE(open, nullptr) << "no Open dialog";
        ASSERT_TRUE(program->openInOpenDialog(open, path));
    }

    // Waits until the status log holds `count` lines.
    Lines waitForLines(int count, int timeoutMs = 30000)
    {
        WaitFor([&] { return program->statusCount() >= count; }, timeoutMs);
        return program->statusLines();
    }

    // Connect, its one line, and the buttons back once its worker has ended.
    void connect(const std::wstring& expectedLine)
    {
        const int before = program->statusCount();
        ASSERT_TRUE(program->click(IDC_BUTTON_CONNECT));
        const Lines lines = waitForLines(before + 1);
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(before + 1));
        EXPECT_EQ(lines.back(), expectedLine);
        ASSERT_TRUE(WaitFor([&] { return program->enabled(IDC_BUTTON_CONNECT); }, 10000)) << "Connect did not end";
    }

    // The dialog's answer to WM_QUERYENDSESSION, as the system asks it when the
    // user logs off: nonzero lets the session end, 0 refuses.
    std::string answerToEndSession() const
    {
        DWORD_PTR answer = 0;
        if (!SendMessageTimeoutW(program->dialog(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000,
                                 &answer))
            return "no answer";
        return answer != 0 ? "lets it end" : "refuses";
    }

    // The status log follows its newest line: that line is selected and in view.
    void expectNewestLineInView() const
    {
        const int last = program->statusCount() - 1;
        EXPECT_EQ(program->selectedLine(), last);
        EXPECT_TRUE(program->lineInView(last)) << "line " << last;
    }

    // Enter, Escape and the close box, as a user presses them at the end of a
    // run; none may end the program before the run's worker has ended.
    void pressEveryWayOut() const
    {
        program->pressEscape();
        program->clickCloseBox();
        PostMessageW(program->dialog(), WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    }

    // While the run's final box is up, its worker has not ended: the buttons
    // stay disabled through several ticks, so Update cannot start a second run,
    // and no way out ends the program.
    void expectTheRunHeldWhileItsBoxIsUp(const MessageBoxView& box)
    {
        pressEveryWayOut();
        EXPECT_FALSE(WaitFor([&] { return !buttonsDisabled(); }, 600)) << "a button came back under the box";
        EXPECT_FALSE(program->click(IDC_BUTTON_UPDATE));
        EXPECT_TRUE(IsWindowVisible(program->dialog()));
        EXPECT_TRUE(IsWindow(box.window));
    }

    // Dismisses the final box; the buttons come back within about a tick of
    // the worker's end, which follows the box's window at once (loosely, for a
    // loaded machine), and the program, which was asked to end while the box
    // was up, still runs with the run's final line last and no second run.
    void dismissTheFinalBox(const MessageBoxView& box)
    {
        const int lines = program->statusCount();
        ASSERT_TRUE(program->dismiss(box));
        // Hidden at once; gone once Wine has seen it withdrawn, which without
        // a window manager takes it a while.
        ASSERT_TRUE(WaitFor([&] { return !IsWindow(box.window); }, 10000));
        const auto gone = std::chrono::steady_clock::now();
        EXPECT_TRUE(WaitFor([&] { return buttonsEnabled(); }, 5000));
        EXPECT_LT(std::chrono::steady_clock::now() - gone, std::chrono::milliseconds(1000));
        Sleep(300);
        expectNoCaretOverThePath();
        EXPECT_TRUE(program->running());
        EXPECT_EQ(program->messageBox().window, nullptr);
        EXPECT_EQ(program->statusCount(), lines);
        EXPECT_EQ(Tail(program->statusLines(), 1), Lines{box.text});
    }

    // The dialog's focus is on a control that takes it, not in the read-only path
    // box, whose caret would stand over the path's first letter.
    void expectNoCaretOverThePath() const
    {
        GUITHREADINFO gui = {};
        gui.cbSize = sizeof(gui);
        ASSERT_TRUE(GetGUIThreadInfo(GetWindowThreadProcessId(program->dialog(), nullptr), &gui));
        const HWND path = GetDlgItem(program->dialog(), IDC_EDIT_PATH);
        EXPECT_NE(gui.hwndFocus, path);
        EXPECT_NE(gui.hwndCaret, path);
        EXPECT_NE(gui.hwndFocus, nullptr);
    }

    bool buttonsEnabled() const
    {
        return program->enabled(IDC_BUTTON_BROWSE) && program->enabled(IDC_BUTTON_CONNECT) &&
               program->enabled(IDC_BUTTON_UPDATE);
    }
    bool buttonsDisabled() const
    {
        return !program->enabled(IDC_BUTTON_BROWSE) && !program->enabled(IDC_BUTTON_CONNECT) &&
               !program->enabled(IDC_BUTTON_UPDATE);
    }

    TestImages images;
    std::unique_ptr<DaxoUpdaterProcess> program;
};

TEST_F(DaxoUpdaterWin, StartsWithTheShippedTitleLinesAndControls)
{
    DaxoUpdaterProcess& p = start(L"on");
    EXPECT_EQ(p.title(), kTitle);
    EXPECT_EQ(p.statusLines(), ShippedConfig().startupLines);
    EXPECT_TRUE(p.enabled(IDC_BUTTON_BROWSE));
    EXPECT_TRUE(p.enabled(IDC_BUTTON_CONNECT));
    EXPECT_FALSE(p.enabled(IDC_BUTTON_UPDATE));
    EXPECT_EQ(p.progressRange(), std::make_pair(0, 1000));
    EXPECT_EQ(p.progressPosition(), 0);
    EXPECT_EQ(p.itemText(IDC_STATIC_TIME), L"00:00.000");
    expectNoCaretOverThePath();
    EXPECT_EQ(p.itemText(IDC_EDIT_PATH), L"");
    expectNewestLineInView();
}

// A program file without a version block: the title stays "Updater", the rest
// of the start is done.
TEST_F(DaxoUpdaterWin, ProgramWithoutAVersionBlockKeepsTheTitleUpdater)
{
    const std::wstring copy = images.folder() + L"\\DaxoUpdaterWin-unversioned.exe";
    ASSERT_TRUE(CopyFileW(DosPath(DAXO_UPDATER_WIN_EXE).c_str(), copy.c_str(), FALSE));
    ASSERT_TRUE(HideResourceType(copy, reinterpret_cast<ULONG_PTR>(RT_VERSION)));
    DWORD handle = 0;
    ASSERT_EQ(GetFileVersionInfoSizeW(copy.c_str(), &handle), 0u);

    {
        DaxoUpdaterProcess p(copy, {L"DAXO_VIRTUAL_TAVRIN=on"});
        ASSERT_NE(p.waitForDialog(), nullptr);
        EXPECT_EQ(p.title(), L"Updater");
        EXPECT_EQ(p.statusLines(), ShippedConfig().startupLines);
        EXPECT_EQ(p.progressRange(), std::make_pair(0, 1000));
        EXPECT_TRUE(p.enabled(IDC_BUTTON_CONNECT));
        EXPECT_TRUE(p.enabled(IDC_BUTTON_BROWSE));
        EXPECT_FALSE(p.enabled(IDC_BUTTON_UPDATE));
    }
    DeleteFileW(copy.c_str());
}

// Without a run under way, Escape and the close box end the dialog and the program.
TEST_F(DaxoUpdaterWin, EscapeAndTheCloseBoxEndTheProgramOutsideARun)
{
    for (bool escape : {true, false}) {
        SCOPED_TRACE(escape ? "Escape" : "close box");
        DaxoUpdaterProcess& p = start(L"on");
        if (escape)
            p.pressEscape();
        else
            p.clickCloseBox();
        EXPECT_EQ(p.waitForExit(), 0);
    }
}

TEST_F(DaxoUpdaterWin, UnreadableConfigurationKeepsTheTitleAndRangeAndConnect)
{
    DaxoUpdaterProcess& p = start(L"--sim-absent", DAXO_UPDATER_WIN_BAD_CONFIG_EXE);
    EXPECT_EQ(p.title(), L"Updater");
    EXPECT_EQ(p.statusLines(), Lines{L"Error : Can't read vid"});
    EXPECT_EQ(p.progressRange(), std::make_pair(0, 100));
    ASSERT_TRUE(p.enabled(IDC_BUTTON_CONNECT));

    ASSERT_TRUE(p.click(IDC_BUTTON_CONNECT));
    const MessageBoxView box = p.waitForMessageBox();
    EXPECT_EQ(box.caption, L"Updater");
    EXPECT_EQ(box.text, L"Can't find device, Please connect device!");
    EXPECT_TRUE(p.dismiss(box));
}

// Windows shows the box first and writes the line when it is dismissed.
TEST_F(DaxoUpdaterWin, ConnectWithoutADeviceShowsTheBoxBeforeTheLine)
{
    DaxoUpdaterProcess& p = start(L"--sim-absent");
    const int before = p.statusCount();
    ASSERT_TRUE(p.click(IDC_BUTTON_CONNECT));
    const MessageBoxView box = p.waitForMessageBox();
    EXPECT_EQ(box.caption, kTitle);
    EXPECT_EQ(box.text, L"Can't find device, Please connect device!");
    EXPECT_EQ(p.statusCount(), before);
    ASSERT_TRUE(p.dismiss(box));
    EXPECT_EQ(waitForLines(before + 1).back(), L"Can't find device");
    EXPECT_FALSE(p.enabled(IDC_BUTTON_UPDATE));
}

// With a device that never answers, Connect takes its three time-outs (3 x 3000
// ms as shipped). All the while the window reads its messages, as Windows asks
// of a window it should not take for hung, and the buttons are off; then the
// lines and the box come in their order, and the buttons come back.
TEST_F(DaxoUpdaterWin, ConnectToASilentDeviceKeepsTheWindowAnswering)
{
    DaxoUpdaterProcess& p = start(L"--sim-fault drop@startx3");
    const int before = p.statusCount();
    ASSERT_TRUE(p.click(IDC_BUTTON_CONNECT));
    EXPECT_TRUE(WaitFor([&] { return buttonsDisabled(); }, 5000)) << "the buttons stayed on";
    int asked = 0;
    int unanswered = 0;
    int buttonsOn = 0;
    MessageBoxView box;
    const bool boxCame = WaitFor(
        [&] {
            box = p.messageBox();
            if (box.window != nullptr)
                return true;
            DWORD_PTR result = 0;
            ++asked;
            if (!SendMessageTimeoutW(p.dialog(), WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 1000, &result))
                ++unanswered;
            if (!buttonsDisabled())
                ++buttonsOn;
            Sleep(200);
            return false;
        },
        30000);
    ASSERT_TRUE(boxCame) << "no box";
    EXPECT_EQ(unanswered, 0) << "of " << asked;
    EXPECT_GE(asked, 10);
    EXPECT_EQ(buttonsOn, 0) << "of " << asked;
    EXPECT_EQ(Unnumbered(Tail(p.statusLines(), 4)),
              (Lines{L"Read start code reply fail(%d)", L"Read start code reply fail(%d)",
                     L"Read start code reply fail(%d)", L"Device is not in upgrade mode(%d)"}));
    EXPECT_EQ(p.statusCount(), before + 4);
    EXPECT_EQ(box.caption, kTitle);
    EXPECT_EQ(box.text, p.statusLines().back());
    EXPECT_TRUE(buttonsDisabled());
    ASSERT_TRUE(p.dismiss(box));
    EXPECT_TRUE(WaitFor([&] { return p.enabled(IDC_BUTTON_CONNECT) && p.enabled(IDC_BUTTON_BROWSE); }, 5000));
    EXPECT_FALSE(p.enabled(IDC_BUTTON_UPDATE));
    EXPECT_EQ(p.statusCount(), before + 4);
}

// Browse through the real Open dialog: a verified image still waits for
// Connect; a cancelled Open changes nothing; choosing again disables Update.
TEST_F(DaxoUpdaterWin, BrowseVerifiesTheImageButOnlyConnectOffersUpdate)
{
    DaxoUpdaterProcess& p = start(L"on");
    const int before = p.statusCount();
    browse(images.good());
    const Lines lines = waitForLines(before + 4);
    EXPECT_EQ(Tail(lines, 4), (Lines{L"Open " + images.good(), L"Verify bin file", L"Bin file version : FW 1.2",
                                     L"Bin verify passed"}));
    EXPECT_EQ(p.itemText(IDC_EDIT_PATH), images.good());
    EXPECT_FALSE(p.enabled(IDC_BUTTON_UPDATE));
    expectNewestLineInView();

    connect(L"Current Device Version: FW 1.0");
    EXPECT_TRUE(p.enabled(IDC_BUTTON_UPDATE));

    ASSERT_TRUE(p.click(IDC_BUTTON_BROWSE));
    HWND open = p.waitForOpenDialog();
    ASSERT_NE(open, nullptr);
    const int lineCount = p.statusCount();
    ASSERT_TRUE(p.cancelOpenDialog(open));
    EXPECT_EQ(p.statusCount(), lineCount);
    EXPECT_EQ(p.itemText(IDC_EDIT_PATH), images.good());
    EXPECT_TRUE(p.enabled(IDC_BUTTON_UPDATE));

    browse(images.good());
    waitForLines(lineCount + 4);
    EXPECT_FALSE(p.enabled(IDC_BUTTON_UPDATE));
}

TEST_F(DaxoUpdaterWin, MissingFileInAnExistingFolderCannotBeOpened)
{
    DaxoUpdaterProcess& p = start(L"on");
    const int before = p.statusCount();
    browse(images.missing());
    const MessageBoxView box = p.waitForMessageBox();
    EXPECT_EQ(box.caption, kTitle);
    EXPECT_EQ(box.text, L"Can't open file");
    EXPECT_EQ(Tail(p.statusLines(), 1), Lines{L"Open " + images.missing()});
    EXPECT_EQ(p.statusCount(), before + 1);
    ASSERT_TRUE(p.dismiss(box));
    EXPECT_EQ(p.itemText(IDC_EDIT_PATH), images.missing());

    connect(L"Current Device Version: FW 1.0");
    EXPECT_FALSE(p.enabled(IDC_BUTTON_UPDATE));
}

TEST_F(DaxoUpdaterWin, ImageThatFailsVerificationKeepsUpdateDisabledAfterConnect)
{
    DaxoUpdaterProcess& p = start(L"on");
    const int before = p.statusCount();
    browse(images.badChecksum());
    const Lines lines = waitForLines(before + 4);
    EXPECT_EQ(Tail(lines, 4), (Lines{L"Open " + images.badChecksum(), L"Verify bin file", L"Bin file version : FW 1.2",
                                     images.badChecksumLine()}));
    EXPECT_EQ(p.messageBox().window, nullptr);

    connect(L"Current Device Version: FW 1.0");
    EXPECT_FALSE(p.enabled(IDC_BUTTON_UPDATE));
}

// A program whose document trusts the tests' key: an image it signed verifies
// with the signature's line and, after Connect, offers Update; the image changed
// after signing (its checksum kept), or one without a signature, gets the
// refusal, and Update stays off.
TEST_F(DaxoUpdaterWin, SignedImageVerifiesAndATamperedOneIsRefused)
{
    const TestSigner maker(0x11, {0x58, 0x8B, 0x9A, 0x85, 0x5F, 0xAB, 0x67, 0xEF});
    ASSERT_TRUE(maker.ready());
    const std::vector<unsigned char> image = testimage::FirmwareBytes(ShippedConfig().settings, 0x12);
    const std::string signature = maker.sign(image, "Tavrin 1.2");
    std::vector<unsigned char> changed = image;
    changed[0x300] = static_cast<unsigned char>(changed[0x300] + 1);
    changed[0x301] = static_cast<unsigned char>(changed[0x301] - 1);
    const std::wstring good = images.folder() + L"\\signed-1.2.bin";
    const std::wstring tampered = images.folder() + L"\\tampered-1.2.bin";
    const std::vector<unsigned char> signatureBytes(signature.begin(), signature.end());
    ASSERT_TRUE(TestImages::Write(good, image));
    ASSERT_TRUE(TestImages::Write(good + L".minisig", signatureBytes));
    ASSERT_TRUE(TestImages::Write(tampered, changed));
    ASSERT_TRUE(TestImages::Write(tampered + L".minisig", signatureBytes));

    DaxoUpdaterProcess& p = start(L"on", DAXO_UPDATER_WIN_SIGNED_EXE);
    EXPECT_EQ(p.statusLines(), ShippedConfig().startupLines);
    int before = p.statusCount();
    browse(good);
    EXPECT_EQ(Tail(waitForLines(before + 5), 5),
              (Lines{L"Open " + good, L"Verify bin file", L"Bin file version : FW 1.2", L"Bin verify passed",
                     L"Bin signature verified, key EF67AB5F859A8B58, trusted comment: Tavrin 1.2"}));
    connect(L"Current Device Version: FW 1.0");
    EXPECT_TRUE(p.enabled(IDC_BUTTON_UPDATE));

    before = p.statusCount();
    browse(tampered);
    EXPECT_EQ(Tail(waitForLines(before + 4), 4),
              (Lines{L"Open " + tampered, L"Verify bin file", L"Bin file version : FW 1.2",
                     L"Error : Signature error, bin file does not match the signature by key EF67AB5F859A8B58"}));
    EXPECT_EQ(p.messageBox().window, nullptr);
    EXPECT_FALSE(p.enabled(IDC_BUTTON_UPDATE));
    connect(L"Current Device Version: FW 1.0");
    EXPECT_FALSE(p.enabled(IDC_BUTTON_UPDATE));

    // An image with no signature beside it: the file is named without its folder.
    before = p.statusCount();
    browse(images.good());
    EXPECT_EQ(Tail(waitForLines(before + 4), 2),
              (Lines{L"Bin file version : FW 1.2", L"Error : Signature error, can't read firmware-1.2.bin.minisig"}));
    EXPECT_FALSE(p.enabled(IDC_BUTTON_UPDATE));

    for (const std::wstring& file : {good, good + L".minisig", tampered, tampered + L".minisig"})
        DeleteFileW(file.c_str());
}

// A data report refused on every attempt: its lines, the final line in a box,
// and the buttons back once the box is dismissed and the worker has ended.
TEST_F(DaxoUpdaterWin, FailedRunShowsItsLinesAndBoxAndGivesTheButtonsBack)
{
    DaxoUpdaterProcess& p = start(L"--sim-fault refuse@data:10x3");
    browse(images.good());
    connect(L"Current Device Version: FW 1.0");
    ASSERT_TRUE(p.click(IDC_BUTTON_UPDATE));

    const MessageBoxView box = p.waitForMessageBox(kRunTimeoutMs);
    ASSERT_NE(box.window, nullptr);
    EXPECT_EQ(box.caption, kTitle);
    EXPECT_EQ(Unnumbered({box.text}), Lines{L"Device Download Data Error(%d)"});
    EXPECT_EQ(Unnumbered(Tail(p.statusLines(), 4)),
              (Lines{L"Can't write data(%d)", L"Can't write data(%d)", L"Can't write data(%d)",
                     L"Device Download Data Error(%d)"}));
    EXPECT_EQ(p.statusLines().back(), box.text);
    // Ten accepted reports of 0.1220703125 each.
    EXPECT_EQ(p.progressPosition(), 1);
    expectNewestLineInView();
    expectTheRunHeldWhileItsBoxIsUp(box);
    dismissTheFinalBox(box);
}

// The handshake's first reply comes late and answers its second attempt; the
// second's reply, which came after, is dropped before Connect ends, so the run
// reads only its own replies: the refused data report is sent again and the run
// completes with the one line for it.
TEST_F(DaxoUpdaterWin, LateHandshakeReplyThenARefusalInTheRunGivesExactlyTheirLines)
{
    DaxoUpdaterProcess& p = start(L"--sim-fault late@start --sim-fault refuse@data:100");
    browse(images.good());
    const int before = p.statusCount();
    ASSERT_TRUE(p.click(IDC_BUTTON_CONNECT));
    EXPECT_EQ(Unnumbered(Tail(waitForLines(before + 2), 2)),
              (Lines{L"Read start code reply fail(%d)", L"Current Device Version: FW 1.0"}));
    ASSERT_TRUE(WaitFor([&] { return p.enabled(IDC_BUTTON_UPDATE); }, 10000)) << "Connect did not offer Update";
    ASSERT_TRUE(p.click(IDC_BUTTON_UPDATE));

    const MessageBoxView done = p.waitForMessageBox(kRunTimeoutMs);
    ASSERT_NE(done.window, nullptr) << "the run did not end";
    EXPECT_EQ(done.text, L"Update complete, new version is FW 1.2");
    EXPECT_EQ(Unnumbered(Tail(p.statusLines(), 2)),
              (Lines{L"Can't write data(%d)", L"Update complete, new version is FW 1.2"}));
    EXPECT_EQ(p.statusCount(), before + 4);
    dismissTheFinalBox(done);
}

// The whole shipped-size image, then Update again at once: the device has left
// its upgrade mode, so the second run fails at the erase, and until then it
// shows the first run's final progress and time.
TEST_F(DaxoUpdaterWin, FullUpdateThenASecondRunThatStartsFromTheFirstRunsValues)
{
    DaxoUpdaterProcess& p = start(L"on");
    browse(images.good());
    connect(L"Current Device Version: FW 1.0");

    ASSERT_TRUE(p.click(IDC_BUTTON_UPDATE));
    ASSERT_TRUE(WaitFor([&] { return buttonsDisabled(); }, 10000));
    // A run refuses to end the program.
    p.pressEscape();
    p.clickCloseBox();
    EXPECT_TRUE(WaitFor([&] { return p.progressPosition() > 0; }, 60000));
    EXPECT_TRUE(WaitFor([&] { return p.itemText(IDC_STATIC_TIME) != L"00:00.000"; }, 10000));
    // The tick keeps its period during the run: the time changes several times
    // within half a second (the best of a few half seconds, for a loaded machine).
    int mostChanges = 0;
    for (int window = 0; window < 6 && mostChanges < 3; ++window) {
        int changes = 0;
        std::wstring shown = p.itemText(IDC_STATIC_TIME);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (std::chrono::steady_clock::now() < end) {
            const std::wstring now = p.itemText(IDC_STATIC_TIME);
            changes += now != shown;
            shown = now;
            Sleep(5);
        }
        mostChanges = std::max(mostChanges, changes);
    }
    EXPECT_GE(mostChanges, 3);

    const MessageBoxView done = p.waitForMessageBox(kRunTimeoutMs);
    ASSERT_NE(done.window, nullptr) << "the run did not end";
    EXPECT_TRUE(p.running());
    EXPECT_EQ(done.caption, kTitle);
    EXPECT_EQ(done.text, L"Update complete, new version is FW 1.2");
    EXPECT_EQ(p.statusLines().back(), done.text);
    EXPECT_EQ(p.progressPosition(), 1000);
    expectNewestLineInView();
    expectTheRunHeldWhileItsBoxIsUp(done);
    dismissTheFinalBox(done);
    const std::wstring firstRunTime = p.itemText(IDC_STATIC_TIME);
    EXPECT_NE(firstRunTime, L"00:00.000");

    const int before = p.statusCount();
    std::vector<std::wstring> times{firstRunTime};
    std::vector<int> positions;
    ASSERT_TRUE(p.click(IDC_BUTTON_UPDATE));
    MessageBoxView failed;
    WaitFor(
        [&] {
            const std::wstring time = p.itemText(IDC_STATIC_TIME);
            if (times.back() != time)
                times.push_back(time);
            positions.push_back(p.progressPosition());
            failed = p.messageBox();
            return failed.window != nullptr;
        },
        60000);
    ASSERT_NE(failed.window, nullptr);
    EXPECT_EQ(Unnumbered({failed.text}), Lines{L"Device Erase Flash Error(%d)"});
    EXPECT_EQ(Unnumbered(Tail(p.statusLines(), 4)),
              (Lines{L"Can't erase mcu(%d)", L"Can't erase mcu(%d)", L"Can't erase mcu(%d)",
                     L"Device Erase Flash Error(%d)"}));
    EXPECT_EQ(p.statusCount(), before + 4);
    // The field keeps the first run's time until a tick of the second run
    // replaces it (this run is over in a moment, often before its first tick):
    // it is never cleared.
    for (const std::wstring& time : times)
        EXPECT_NE(time, L"00:00.000");
    for (int position : positions)
        EXPECT_EQ(position, 1000);
    expectNewestLineInView();
    ASSERT_TRUE(p.dismiss(failed));

    EXPECT_TRUE(WaitFor([&] { return buttonsEnabled(); }, 5000));
    p.pressEscape();
    EXPECT_EQ(p.waitForExit(), 0);
}

// Wine carries out neither the shutdown reason nor the execution state; its
// stubs say so on its debug channels, with their arguments, so the program's
// calls can be read there. The program's channels go where the test program's
// output goes (wine-run.sh names that file in DAXO_WINE_OUTPUT).
const wchar_t kHoldChannels[] = L"WINEDEBUG=-all,fixme+graphics,warn+ntdll";

// Each such call in `text`, in order: "thread:function(first argument)", or
// with the reason as the second, numbers in hex without leading zeros.
Lines HoldCalls(const std::string& text)
{
    static const std::regex call(
        R"(^([0-9a-fA-F]+):\w+:\w+:(ShutdownBlockReasonCreate|ShutdownBlockReasonDestroy|NtSetThreadExecutionState) \((?:0x)?([0-9a-fA-F]+)(?:, (L"[^"]*"))?)");
    Lines calls;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        std::smatch m;
        if (std::regex_search(line, m, call)) {
            char head[96];
            std::snprintf(head, sizeof head, "%lx:%s(%llx", std::stoul(m[1].str(), nullptr, 16),
                          m[2].str() == "NtSetThreadExecutionState" ? "SetThreadExecutionState" : m[2].str().c_str(),
                          std::stoull(m[3].str(), nullptr, 16));
            calls.push_back(Wide(head + (m[4].matched ? "," + m[4].str().substr(1) : std::string()) + ")"));
        }
        at = end + 1;
    }
    return calls;
}

std::string ReadAll(const std::wstring& path)
{
    FILE* file = _wfopen(path.c_str(), L"rb");
    if (file == nullptr)
        return {};
    std::string text;
    char chunk[65536];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof(chunk), file)) > 0;)
        text.append(chunk, got);
    std::fclose(file);
    return text;
}

// While a run writes, the program asks the system not to end the session
// (WM_QUERYENDSESSION answered 0), gives Windows its reason and keeps the system
// from sleeping, all from the window's own thread; before the run, and once it
// has ended, the session may end, and the program has let go of both.
TEST_F(DaxoUpdaterWin, RunKeepsTheSessionFromEndingUntilItHasEnded)
{
    const char* output = std::getenv("DAXO_WINE_OUTPUT");
    ASSERT_NE(output, nullptr) << "run through scripts/windows/wine-run.sh";
    // Data report 20 goes unanswered three times: the run lasts three time-outs more.
    program = std::make_unique<DaxoUpdaterProcess>(
        DosPath(DAXO_UPDATER_WIN_EXE),
        std::vector<std::wstring>{L"DAXO_VIRTUAL_TAVRIN=--sim-fault drop@data:20x3", kHoldChannels});
    DaxoUpdaterProcess& p = *program;
    ASSERT_NE(p.waitForDialog(), nullptr) << "no dialog";
    browse(images.good());
    connect(L"Current Device Version: FW 1.0");
    EXPECT_EQ(answerToEndSession(), "lets it end") << "before the run";

    ASSERT_TRUE(p.click(IDC_BUTTON_UPDATE));
    ASSERT_TRUE(WaitFor([&] { return p.progressPosition() > 0; }, 60000));
    EXPECT_EQ(answerToEndSession(), "refuses") << "during the run";

    const MessageBoxView box = p.waitForMessageBox(kRunTimeoutMs);
    ASSERT_NE(box.window, nullptr) << "the run did not end";
    EXPECT_EQ(Unnumbered({box.text}), Lines{L"Device Download Data Error(%d)"});
    ASSERT_TRUE(p.dismiss(box));
    ASSERT_TRUE(WaitFor([&] { return buttonsEnabled(); }, 5000));
    EXPECT_EQ(answerToEndSession(), "lets it end") << "after the run";

    char ui[96];
    std::snprintf(ui, sizeof ui, "%lx:", GetWindowThreadProcessId(p.dialog(), nullptr));
    char window[32];
    std::snprintf(window, sizeof window, "%llx", static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(p.dialog())));
    const std::wstring thread = Wide(ui);
    const std::wstring dialog = Wide(window);
    EXPECT_EQ(HoldCalls(ReadAll(DosPath(output))),
              (Lines{thread + L"ShutdownBlockReasonCreate(" + dialog +
                         L",\"Updating the Tavrin firmware. Ending it now can leave the device unable to start.\")",
                     thread + L"SetThreadExecutionState(80000001)",
                     thread + L"ShutdownBlockReasonDestroy(" + dialog + L")",
                     thread + L"SetThreadExecutionState(80000000)"}));
}

// The Open dialog lists "*.bin" files alone, and refuses a path in a folder
// that does not exist there, so the program hears nothing of it.
TEST_F(DaxoUpdaterWin, OpenDialogListsBinFilesAloneAndRefusesAPathThatDoesNotExist)
{
    const std::wstring notes = images.folder() + L"\\notes.txt";
    ASSERT_TRUE(TestImages::Write(notes, {'x'}));
    DaxoUpdaterProcess& p = start(L"on");
    const int before = p.statusCount();
    ASSERT_TRUE(p.click(IDC_BUTTON_BROWSE));
    HWND open = p.waitForOpenDialog();
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(p.openDialogTypes(open), Lines{L"*.bin"});

    // The folder holds the two images and a text file. The list fills one
    // entry at a time: read it once it has shown entries and kept still a while.
    p.submitInOpenDialog(open, images.folder());
    int entries = -1;
    int still = 0;
    WaitFor(
        [&] {
            const int now = p.openDialogEntryCount(open);
            still = now == entries ? still + 1 : 0;
            entries = now;
            return entries > 0 && still >= 30;
        },
        10000);
    EXPECT_EQ(entries, 2);

    p.submitInOpenDialog(open, images.folder() + L"\\no-such-folder\\firmware-1.2.bin");
    const MessageBoxView refusal = p.waitForMessageBox(10000);
    ASSERT_NE(refusal.window, nullptr) << "the path was taken";
    EXPECT_EQ(GetWindow(refusal.window, GW_OWNER), open);
    ASSERT_TRUE(p.dismiss(refusal));
    ASSERT_TRUE(IsWindow(open));
    ASSERT_TRUE(p.cancelOpenDialog(open));
    EXPECT_EQ(p.statusCount(), before);
    EXPECT_EQ(p.itemText(IDC_EDIT_PATH), L"");
    EXPECT_EQ(p.messageBox().window, nullptr);
    DeleteFileW(notes.c_str());
}

// A dialog that cannot be made (here its template is gone) ends the program
// quietly: nothing is left to call into the destroyed dialog object.
TEST_F(DaxoUpdaterWin, DialogThatCannotBeMadeEndsTheProgramCleanly)
{
    const std::wstring copy = images.folder() + L"\\DaxoUpdaterWin-without-dialog.exe";
    ASSERT_TRUE(CopyFileW(DosPath(DAXO_UPDATER_WIN_EXE).c_str(), copy.c_str(), FALSE));
    ASSERT_TRUE(HideResourceType(copy, reinterpret_cast<ULONG_PTR>(RT_DIALOG)));
    {
        DaxoUpdaterProcess p(copy, {L"DAXO_VIRTUAL_TAVRIN=on"});
        ASSERT_TRUE(p.started());
        EXPECT_EQ(p.waitForExit(), 0);
    }
    DeleteFileW(copy.c_str());
}

TEST_F(DaxoUpdaterWin, UnreadableVirtualTavrinValueEndsTheProgramBeforeTheDialog)
{
    DaxoUpdaterProcess p(DosPath(DAXO_UPDATER_WIN_EXE), {L"DAXO_VIRTUAL_TAVRIN=--sim-latency soon"});
    ASSERT_TRUE(p.started());
    const MessageBoxView box = p.waitForMessageBox();
    ASSERT_NE(box.window, nullptr);
    EXPECT_NE(box.text.find(L"DAXO_VIRTUAL_TAVRIN"), std::wstring::npos);
    EXPECT_NE(box.text.find(L"soon"), std::wstring::npos);
    EXPECT_EQ(GetDlgItem(box.window, IDC_LIST_STATUS), nullptr);
    EXPECT_EQ(p.otherDialogs().size(), 1u);
    ASSERT_TRUE(p.dismiss(box));
    EXPECT_EQ(p.waitForExit(), 0);
}

}  // namespace
