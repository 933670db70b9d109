#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Drives DaxoUpdaterWin from another process as a user's clicks and keys reach
// it: through window messages posted to its windows, which its interface thread
// handles in its own loop. Reads the controls with messages that answer across
// processes (WM_GETTEXT, LB_*, PBM_*) and IsWindowEnabled; a read that gets no
// answer within a few seconds reads as 0 or empty. Both processes must
// run on the same wineserver (the same WINEPREFIX).

// Polls `done` every few milliseconds until it is true or `timeoutMs` has passed.
bool WaitFor(const std::function<bool()>& done, int timeoutMs);

std::wstring WindowText(HWND window);
std::wstring ClassName(HWND window);
// "Z:\..." for an absolute Unix path (Wine's drive Z: is the Unix root).
std::wstring DosPath(const std::string& unixPath);

// A box the program shows: a #32770 window with the static text 0xFFFF.
struct MessageBoxView {
    HWND window = nullptr;
    std::wstring caption;
    std::wstring text;
};

class DaxoUpdaterProcess {
public:
    // Starts `exe` with the environment of this process plus `environment`
    // ("NAME=value"; "NAME=" removes NAME).
    DaxoUpdaterProcess(const std::wstring& exe, const std::vector<std::wstring>& environment);
    // Ends the program if it still runs.
    ~DaxoUpdaterProcess();
    DaxoUpdaterProcess(const DaxoUpdaterProcess&) = delete;
    DaxoUpdaterProcess& operator=(const DaxoUpdaterProcess&) = delete;

    bool started() const { return process_ != nullptr; }
    // Lets the program run on when this object goes.
    void release();
    DWORD processId() const { return processId_; }

    // The main dialog: the visible #32770 of the process with the status list.
    // Null when it did not appear within the time.
    HWND waitForDialog(int timeoutMs = 30000);
    HWND dialog() const { return dialog_; }

    // The process's visible top-level windows of class #32770 other than the dialog.
    std::vector<HWND> otherDialogs() const;
    // A message box of the program, or an empty view when none is up.
    MessageBoxView messageBox() const;
    MessageBoxView waitForMessageBox(int timeoutMs = 30000) const;
    // Presses the box's OK button and waits until the box has gone.
    bool dismiss(const MessageBoxView& box, int timeoutMs = 10000) const;

    // The common Open dialog while it is up.
    HWND waitForOpenDialog(int timeoutMs = 30000) const;
    // Types `path` into the Open dialog's file name box and presses Open, and
    // waits until the dialog has closed.
    bool openInOpenDialog(HWND open, const std::wstring& path, int timeoutMs = 10000) const;
    // The same, without waiting: a folder's path opens that folder in the dialog.
    void submitInOpenDialog(HWND open, const std::wstring& path) const;
    // The Open dialog's file types as its combo box lists them.
    std::vector<std::wstring> openDialogTypes(HWND open) const;
    // How many entries the Open dialog's file list shows.
    int openDialogEntryCount(HWND open) const;
    bool cancelOpenDialog(HWND open, int timeoutMs = 10000) const;

    // A click on the dialog's button `id` (WM_COMMAND BN_CLICKED, posted).
    // False, and nothing posted, when the button is disabled: a user's click
    // would not reach the dialog then either.
    [[nodiscard]] bool click(int id) const;
    // Escape pressed in the dialog, and a click on its close box.
    void pressEscape() const;
    void clickCloseBox() const;

    std::wstring title() const { return WindowText(dialog_); }
    std::wstring itemText(int id) const;
    bool enabled(int id) const;
    std::vector<std::wstring> statusLines() const;
    int statusCount() const;
    // The status list's selected line (LB_GETCURSEL), and whether line `index`
    // is among the rows the list shows.
    int selectedLine() const;
    bool lineInView(int index) const;
    int progressPosition() const;
    std::pair<int, int> progressRange() const;

    // Waits for the program to end; its exit code, or -1 when it did not end.
    long waitForExit(int timeoutMs = 15000) const;
    bool running() const;

private:
    std::vector<HWND> topLevelDialogs() const;

    HANDLE process_ = nullptr;
    DWORD processId_ = 0;
    HWND dialog_ = nullptr;
};
