/*
 * Starts the program as a child process, finds its windows by process id and dialog class, and
 * works them with window messages. Control contents are read through Ask, which waits for the
 * answer; clicks and keys are posted, so those calls return before the program has handled them
 * and the caller must wait for the effect. waitForDialog has to succeed first: it stores the
 * handle through which the buttons, status list and progress bar are reached, and which
 * otherDialogs leaves out when message boxes and the Open dialog are looked for.
 */
#include "tests/support/DialogDriver.h"

#include <commctrl.h>

#include "app/win/resource.h"

#include <thread>

namespace {

constexpr int kStaticTextId = 0xFFFF;  // a message box's text
constexpr int kFileNameCombo = 1148;   // the Open dialog's file name (cmb13)
constexpr int kFileTypeCombo = 1136;   // the Open dialog's file types (cmb1)
constexpr int kStatusListId = IDC_LIST_STATUS;

// A message to one of the program's windows, answered within a few seconds or
// taken as 0: a program whose interface thread hangs fails the test there and
// then, rather than hanging it.
LRESULT Ask(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Zero is also a genuine answer to many messages, so a caller can't tell an empty control from
    // one that did not reply.
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(window, message, wParam, lParam, SMTO_NORMAL, 5000, &result))
        return 0;
    return static_cast<LRESULT>(result);
}

// Travels through EnumWindows as its LPARAM: the process id goes in, the matching windows come
// out.
struct Search {
    DWORD processId;
    std::vector<HWND> found;
};

BOOL CALLBACK CollectDialogs(HWND window, LPARAM param)
{
    auto* search = reinterpret_cast<Search*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    // Message boxes and the common Open dialog share this class with the main dialog, so callers
    // tell them apart by the controls they contain.
    if (owner == search->processId && IsWindowVisible(window) && ClassName(window) == L"#32770")
        search->found.push_back(window);
    // TRUE keeps the enumeration going; FALSE would end it at this window.
    return TRUE;
}

// The environment block of this process with `changes` applied.
std::vector<wchar_t> EnvironmentWith(const std::vector<std::wstring>& changes)
{
    std::vector<std::wstring> entries;
    wchar_t* block = GetEnvironmentStringsW();
    // The block is a run of null-terminated strings closed by an empty one, so each step skips a
    // string and its null.
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1)
        entries.emplace_back(p);
    FreeEnvironmentStringsW(block);
    for (const std::wstring& change : changes) {
        // The name keeps its '=', so that changing "PATH=" does not also drop "PATHEXT=...". The
        // comparison ignores case, as Windows does for variable names.
        const std::wstring name = change.substr(0, change.find(L'=') + 1);
        std::vector<std::wstring> kept;
        for (const std::wstring& e : entries)
            if (_wcsnicmp(e.c_str(), name.c_str(), name.size()) != 0)
                kept.push_back(e);
        // "A=1" is longer than its name "A=" and is added; a bare "A=" is not, so the variable
        // just stays removed.
        if (change.size() > name.size())
            kept.push_back(change);
        entries.swap(kept);
    }
    std::vector<wchar_t> out;
    for (const std::wstring& e : entries) {
        out.insert(out.end(), e.begin(), e.end());
        out.push_back(L'\0');
    }
    // The extra null is the empty string that ends the block for CreateProcessW.
    out.push_back(L'\0');
    return out;
}

}  // namespace

bool WaitFor(const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Tested before the deadline, so `done` runs at least once even with a time of 0, and once
        // more after the last sleep.
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        Sleep(10);
    }
}

std::wstring WindowText(HWND window)
{
    // The extra character leaves room for the terminating null. WM_GETTEXT returns the count
    // copied without it, so the final resize trims the null and copes with a text that became
    // shorter between the two messages.
    const LRESULT length = Ask(window, WM_GETTEXTLENGTH, 0, 0);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const LRESULT got = Ask(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(got));
    return text;
}

std::wstring ClassName(HWND window)
{
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

std::wstring DosPath(const std::string& unixPath)
{
    std::wstring path = L"Z:";
    // "/tmp/a" becomes "Z:\tmp\a". Each byte turns into one wide character with no UTF-8 decoding,
    // so the path has to be ASCII.
    for (char c : unixPath)
        path += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
    return path;
}

DaxoUpdaterProcess::DaxoUpdaterProcess(const std::wstring& exe, const std::vector<std::wstring>& environment)
{
    std::vector<wchar_t> env = EnvironmentWith(environment);
    // Quoted so that a path with spaces stays one argument. CreateProcessW may write into this
    // buffer, which is why it is a local, mutable string.
    std::wstring commandLine = L"\"" + exe + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    // The flag is required because the block holds wide characters. If the start fails, process_
    // stays null and started() reports false.
    if (CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                       env.data(), nullptr, &startup, &info)) {
        process_ = info.hProcess;
        processId_ = info.dwProcessId;
        CloseHandle(info.hThread);
    }
}

DaxoUpdaterProcess::~DaxoUpdaterProcess()
{
    if (process_ == nullptr)
        return;
    // TerminateProcess only requests the end, so the wait lets the process be gone before the
    // destructor returns.
    if (running()) {
        TerminateProcess(process_, 1);
        WaitForSingleObject(process_, 10000);
    }
    CloseHandle(process_);
}

// With process_ null the destructor leaves the program alone, and running() and waitForExit() no
// longer see it. The process id and dialog handle stay, so its windows can still be driven.
void DaxoUpdaterProcess::release()
{
    if (process_ != nullptr)
        CloseHandle(process_);
    process_ = nullptr;
}

std::vector<HWND> DaxoUpdaterProcess::topLevelDialogs() const
{
    Search search{processId_, {}};
    EnumWindows(CollectDialogs, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND DaxoUpdaterProcess::waitForDialog(int timeoutMs)
{
    // The status list and the lack of an owner mark the main dialog. Polling also stops once the
    // process has ended, so a failed start does not use up the whole time. A handle found by an
    // earlier call is kept and returned if no other window matches.
    WaitFor(
        [&] {
            for (HWND w : topLevelDialogs())
                if (GetDlgItem(w, kStatusListId) != nullptr && GetWindow(w, GW_OWNER) == nullptr)
                    dialog_ = w;
            return dialog_ != nullptr || !running();
        },
        timeoutMs);
    return dialog_;
}

std::vector<HWND> DaxoUpdaterProcess::otherDialogs() const
{
    // Until waitForDialog has stored the main dialog, that window is listed here too.
    std::vector<HWND> others;
    for (HWND w : topLevelDialogs())
        if (w != dialog_)
            others.push_back(w);
    return others;
}

MessageBoxView DaxoUpdaterProcess::messageBox() const
{
    for (HWND w : otherDialogs()) {
        // Both the text control and an OK button are required, so a dialog of the same class
        // without them is passed over.
        HWND text = GetDlgItem(w, kStaticTextId);
        if (text != nullptr && GetDlgItem(w, IDOK) != nullptr)
            return {w, WindowText(w), WindowText(text)};
    }
    return {};
}

MessageBoxView DaxoUpdaterProcess::waitForMessageBox(int timeoutMs) const
{
    MessageBoxView box;
    WaitFor(
        [&] {
            box = messageBox();
            return box.window != nullptr;
        },
        timeoutMs);
    return box;
}

bool DaxoUpdaterProcess::dismiss(const MessageBoxView& box, int timeoutMs) const
{
    PostMessageW(GetDlgItem(box.window, IDOK), BM_CLICK, 0, 0);
    // A box that is merely hidden counts as gone, as does one already destroyed.
    return WaitFor([&] { return !IsWindow(box.window) || !IsWindowVisible(box.window); }, timeoutMs);
}

HWND DaxoUpdaterProcess::waitForOpenDialog(int timeoutMs) const
{
    HWND open = nullptr;
    WaitFor(
        [&] {
            for (HWND w : otherDialogs())
                if (GetDlgItem(w, kFileNameCombo) != nullptr)
                    open = w;
            return open != nullptr;
        },
        timeoutMs);
    return open;
}

bool DaxoUpdaterProcess::openInOpenDialog(HWND open, const std::wstring& path, int timeoutMs) const
{
    submitInOpenDialog(open, path);
    // Only a destroyed window counts, so a path that leaves the dialog up gives false after the
    // full time.
    return WaitFor([&] { return !IsWindow(open); }, timeoutMs);
}

void DaxoUpdaterProcess::submitInOpenDialog(HWND open, const std::wstring& path) const
{
    // The text is sent and the button press posted, in this order, so the name is in the box
    // before the dialog acts on it. Posting also keeps this call from waiting on whatever the
    // press sets off.
    Ask(GetDlgItem(open, kFileNameCombo), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()));
    PostMessageW(open, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(open, IDOK)));
}

std::vector<std::wstring> DaxoUpdaterProcess::openDialogTypes(HWND open) const
{
    HWND combo = GetDlgItem(open, kFileTypeCombo);
    std::vector<std::wstring> types;
    const LRESULT count = Ask(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        const LRESULT length = Ask(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
        // CB_GETLBTEXT is given no buffer size, so the length must be asked first and the null
        // allowed for. CB_ERR is negative and is treated as an empty text.
        std::wstring text(static_cast<std::size_t>(length < 0 ? 0 : length) + 1, L'\0');
        const LRESULT got = Ask(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text.data()));
        text.resize(static_cast<std::size_t>(got < 0 ? 0 : got));
        types.push_back(text);
    }
    return types;
}

int DaxoUpdaterProcess::openDialogEntryCount(HWND open) const
{
    // The file list is not a direct child of the dialog but sits inside the shell's view window. A
    // result of -1 means no list was found, which keeps it distinct from an empty folder's 0.
    HWND list = FindWindowExW(FindWindowExW(open, nullptr, L"SHELLDLL_DefView", nullptr), nullptr,
                              WC_LISTVIEWW, nullptr);
    return list != nullptr ? static_cast<int>(Ask(list, LVM_GETITEMCOUNT, 0, 0)) : -1;
}

bool DaxoUpdaterProcess::cancelOpenDialog(HWND open, int timeoutMs) const
{
    PostMessageW(open, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(open, IDCANCEL)));
    return WaitFor([&] { return !IsWindow(open); }, timeoutMs);
}

bool DaxoUpdaterProcess::click(int id) const
{
    if (!enabled(id))
        return false;
    // True says only that the message was queued, not that the program has acted on it.
    return PostMessageW(dialog_, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog_, id))) != FALSE;
}

// The key goes to the status list, as when it has the focus; the dialog's modal
// loop turns Escape into IDCANCEL.
void DaxoUpdaterProcess::pressEscape() const
{
    HWND list = GetDlgItem(dialog_, kStatusListId);
    // The low word is a repeat count of 1 and the next byte the scan code of Escape; the key-up
    // adds the two top bits that mark a key that was down and is now released.
    PostMessageW(list, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
    PostMessageW(list, WM_KEYUP, VK_ESCAPE, 0xC0010001);
}

void DaxoUpdaterProcess::clickCloseBox() const
{
    // Takes the system menu's route, so the dialog gets its usual WM_CLOSE and its own closing
    // code runs.
    PostMessageW(dialog_, WM_SYSCOMMAND, SC_CLOSE, 0);
}

std::wstring DaxoUpdaterProcess::itemText(int id) const
{
    return WindowText(GetDlgItem(dialog_, id));
}

bool DaxoUpdaterProcess::enabled(int id) const
{
    return IsWindowEnabled(GetDlgItem(dialog_, id)) != FALSE;
}

int DaxoUpdaterProcess::statusCount() const
{
    return static_cast<int>(Ask(GetDlgItem(dialog_, kStatusListId), LB_GETCOUNT, 0, 0));
}

int DaxoUpdaterProcess::selectedLine() const
{
    // LB_GETCURSEL gives -1 when no line is selected.
    return static_cast<int>(Ask(GetDlgItem(dialog_, kStatusListId), LB_GETCURSEL, 0, 0));
}

bool DaxoUpdaterProcess::lineInView(int index) const
{
    HWND list = GetDlgItem(dialog_, kStatusListId);
    const int top = static_cast<int>(Ask(list, LB_GETTOPINDEX, 0, 0));
    const int height = static_cast<int>(Ask(list, LB_GETITEMHEIGHT, 0, 0));
    RECT client{};
    // Guards the division below, since an unanswered height reads as 0.
    if (height <= 0 || !GetClientRect(list, &client))
        return false;
    const int rows = (client.bottom - client.top) / height;
    return index >= top && index < top + rows;
}

std::vector<std::wstring> DaxoUpdaterProcess::statusLines() const
{
    HWND list = GetDlgItem(dialog_, kStatusListId);
    std::vector<std::wstring> lines;
    // The count is taken once, so lines the program adds during the loop are left for the next
    // call.
    const int count = statusCount();
    for (int i = 0; i < count; ++i) {
        const LRESULT length = Ask(list, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0);
        std::wstring line(static_cast<std::size_t>(length < 0 ? 0 : length) + 1, L'\0');
        const LRESULT got = Ask(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(line.data()));
        line.resize(static_cast<std::size_t>(got < 0 ? 0 : got));
        lines.push_back(line);
    }
    return lines;
}

int DaxoUpdaterProcess::progressPosition() const
{
    return static_cast<int>(Ask(GetDlgItem(dialog_, IDC_PROGRESS_UPDATE), PBM_GETPOS, 0, 0));
}

std::pair<int, int> DaxoUpdaterProcess::progressRange() const
{
    HWND bar = GetDlgItem(dialog_, IDC_PROGRESS_UPDATE);
    // PBM_GETRANGE returns the low limit for TRUE and the high limit for FALSE, so the pair is
    // low, then high.
    return {static_cast<int>(Ask(bar, PBM_GETRANGE, TRUE, 0)),
            static_cast<int>(Ask(bar, PBM_GETRANGE, FALSE, 0))};
}

long DaxoUpdaterProcess::waitForExit(int timeoutMs) const
{
    if (process_ == nullptr || WaitForSingleObject(process_, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0)
        return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<long>(code);
}

bool DaxoUpdaterProcess::running() const
{
    // A wait of 0 returns at once, and a time-out means that the process has not ended yet.
    return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}
