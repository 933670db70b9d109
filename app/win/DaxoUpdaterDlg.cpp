#include "app/win/DaxoUpdaterDlg.h"

#include <commdlg.h>

#include <vector>

#include "app/win/ConfigResource.h"
#include "app/win/ElapsedTime.h"
#include "core/config/StrHelpers.h"
#include "core/engine/Engine.h"
#include "core/image/VerifyBin.h"
#include "hid/win/WinReportLink.h"

namespace {

// The elapsed-time timer's id: a window's timer ids are nonzero.
constexpr UINT_PTR kElapsedTimer = 1;
// Posted by the worker when its run starts; the timer is set on the interface thread.
constexpr UINT kStartElapsedTimer = WM_APP + 1;
// Posted by Connect's worker once the handshake has its outcome.
constexpr UINT kConnectEnded = WM_APP + 2;
constexpr UINT kElapsedTimerMs = 100;
constexpr int kTitleChars = 260;       // the title read for a message box: 259 and the NUL
constexpr DWORD kModulePathChars = 4096;
constexpr DWORD kFileNameChars = 1300;

}  // namespace

CDaxoUpdaterDlg::CDaxoUpdaterDlg(CWnd* pParent)
    : CDialog(IDD_DAXOUPDATER_DIALOG, pParent), m_hIcon(AfxGetApp()->LoadIcon(IDR_MAINFRAME))
{
}

void CDaxoUpdaterDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_BUTTON_BROWSE, m_BrowseButton);
    DDX_Control(pDX, IDC_BUTTON_UPDATE, m_UpdateButton);
    DDX_Control(pDX, IDC_BUTTON_CONNECT, m_ConnectButton);
    DDX_Control(pDX, IDC_PROGRESS_UPDATE, m_Progress);
    DDX_Control(pDX, IDC_LIST_STATUS, m_StatusList);
}

BEGIN_MESSAGE_MAP(CDaxoUpdaterDlg, CDialog)
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
    ON_BN_CLICKED(IDC_BUTTON_BROWSE, &CDaxoUpdaterDlg::OnBnClickedButtonBrowse)
    ON_BN_CLICKED(IDC_BUTTON_UPDATE, &CDaxoUpdaterDlg::OnBnClickedButtonUpdate)
    ON_WM_TIMER()
    ON_BN_CLICKED(IDC_BUTTON_CONNECT, &CDaxoUpdaterDlg::OnBnClickedButtonConnect)
    ON_WM_QUERYENDSESSION()
    ON_MESSAGE(kStartElapsedTimer, &CDaxoUpdaterDlg::OnStartElapsedTimer)
    ON_MESSAGE(kConnectEnded, &CDaxoUpdaterDlg::OnConnectEnded)
END_MESSAGE_MAP()

BOOL CDaxoUpdaterDlg::OnInitDialog()
{
    CDialog::OnInitDialog();

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    // A configuration that cannot be read leaves the title "Updater" and the
    // progress bar at the control's own range; Connect stays enabled.
    if (!ReadConfigResource(m_Settings, m_Host))
        return FALSE;

    m_Progress.SetRange(0, 1000);

    // The program's own version block must be readable; nothing in it is used.
    std::vector<wchar_t> modulePath(kModulePathChars, L'\0');
    if (GetModuleFileNameW(nullptr, modulePath.data(), kModulePathChars) == 0)
        return FALSE;
    DWORD handle = 0;
    const DWORD versionSize = GetFileVersionInfoSizeW(modulePath.data(), &handle);
    if (versionSize == 0)
        return FALSE;
    std::vector<BYTE> versionBlock(versionSize);
    if (!GetFileVersionInfoW(modulePath.data(), 0, versionSize, versionBlock.data()))
        return FALSE;

    const std::wstring title = StrConvert::Utf8ToWide(m_Settings.m_DeviceName) + L" Updater v" +
                               StrConvert::Utf8ToWide(m_Settings.m_ScriptVersion);
    SetWindowText(title.c_str());
    // The first step is Browse: the focus starts there, not in the read-only
    // path box, where a caret would stand over the path.
    ::SendMessageW(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(m_BrowseButton.m_hWnd), TRUE);
    return FALSE;
}

void CDaxoUpdaterDlg::OnOK()
{
    if (m_Run.UnderWay() || m_Connect.UnderWay())
        return;
    CDialog::OnOK();
}

void CDaxoUpdaterDlg::OnCancel()
{
    if (m_Run.UnderWay() || m_Connect.UnderWay())
        return;
    CDialog::OnCancel();
}

// Minimised, the dialog shows its icon centred in the client area.
void CDaxoUpdaterDlg::OnPaint()
{
    if (!IsIconic()) {
        CDialog::OnPaint();
        return;
    }
    PAINTSTRUCT paint;
    HDC dc = ::BeginPaint(m_hWnd, &paint);
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    const int cxIcon = GetSystemMetrics(SM_CXICON);
    const int cyIcon = GetSystemMetrics(SM_CYICON);
    RECT rect;
    GetClientRect(&rect);
    const int x = (rect.right - rect.left - cxIcon + 1) / 2;
    const int y = (rect.bottom - rect.top - cyIcon + 1) / 2;
    ::DrawIcon(dc, x, y, m_hIcon);
    ::EndPaint(m_hWnd, &paint);
}

HCURSOR CDaxoUpdaterDlg::OnQueryDragIcon()
{
    return static_cast<HCURSOR>(m_hIcon);
}

void CDaxoUpdaterDlg::OnBnClickedButtonBrowse()
{
    wchar_t fileName[kFileNameChars] = {};
    OPENFILENAMEW open = {};
    open.lStructSize = sizeof(open);
    open.hwndOwner = m_hWnd;
    open.lpstrFilter = L"*.bin\0*.bin\0";
    open.nFilterIndex = 1;
    open.lpstrFile = fileName;
    open.nMaxFile = kFileNameChars;
    open.Flags = OFN_PATHMUSTEXIST;
    if (!GetOpenFileNameW(&open))
        return;

    AppendStatus(StrFormat::FormatWide(L"Open %s", fileName));
    GetDlgItem(IDC_EDIT_PATH)->SetWindowText(fileName);
    // Only a successful Connect offers Update again.
    m_UpdateButton.EnableWindow(FALSE);
    if (!m_BinBuffer.Load(fileName)) {
        m_bVerifiedImage = false;
        ShowMessage(L"Can't open file");
        return;
    }
    m_bVerifiedImage = VerifyBinAt(m_BinBuffer, fileName, m_Settings, m_Host);
}

void CDaxoUpdaterDlg::OnBnClickedButtonUpdate()
{
    // The buttons come back only once the last worker has ended; a click that
    // still arrives before then starts nothing.
    if (m_Run.UnderWay() || m_Connect.UnderWay())
        return;
    EnableButtons(FALSE);
    HoldSystem();
    if (!m_Run.Start(UpdateThreadProc, this)) {
        // No run: give the user the buttons back rather than a dialog that can't be closed.
        ReleaseSystem();
        EnableButtons(TRUE);
        AppendStatus(L"Can't start update thread");
    }
}

unsigned __stdcall CDaxoUpdaterDlg::UpdateThreadProc(void* param)
{
    auto* dlg = static_cast<CDaxoUpdaterDlg*>(param);
    WinReportLink link(dlg->m_HIDDevice);
    RunFirmwareUpdate(link, dlg->m_Settings, dlg->m_BinBuffer, dlg->m_Host, kWindowsFlavor, SystemClock());
    return 0;
}

void CDaxoUpdaterDlg::OnTimer(UINT_PTR nIDEvent)
{
    if (m_Run.Updating()) {
        const DWORD elapsed = ElapsedMs(m_dwStartTime.load(std::memory_order_relaxed), GetTickCount());
        GetDlgItem(IDC_STATIC_TIME)->SetWindowText(FormatElapsed(elapsed).c_str());
    } else {
        // The outcome is known: nothing more is written to the device, even
        // while the final box is up.
        ReleaseSystem();
        if (!m_Run.UnderWay()) {
            // The worker has ended: its final line and box are done, and so is
            // its enabling of Update, which can no longer land in a later run.
            EnableButtons(TRUE);
            KillTimer(kElapsedTimer);
        }
    }
    CDialog::OnTimer(nIDEvent);
}

BOOL CDaxoUpdaterDlg::OnQueryEndSession()
{
    if (m_bSystemHeld)
        return FALSE;
    return CDialog::OnQueryEndSession();
}

LRESULT CDaxoUpdaterDlg::OnStartElapsedTimer(WPARAM, LPARAM)
{
    SetTimer(kElapsedTimer, kElapsedTimerMs, nullptr);
    return 0;
}

// With a device that does not answer, the handshake takes its attempts' time-outs
// (3 x 3000 ms as shipped): on a worker, so the window goes on answering, with
// its lines and boxes in the order the handshake gives them.
void CDaxoUpdaterDlg::OnBnClickedButtonConnect()
{
    if (m_Run.UnderWay() || m_Connect.UnderWay())
        return;
    m_bUpdateBeforeConnect = m_UpdateButton.IsWindowEnabled();
    m_bConnectOffersUpdate.store(false);
    EnableButtons(FALSE);
    if (!m_Connect.Start(ConnectThreadProc, this)) {
        OnConnectEnded(0, 0);
        AppendStatus(L"Can't start connect thread");
    }
}

unsigned __stdcall CDaxoUpdaterDlg::ConnectThreadProc(void* param)
{
    auto* dlg = static_cast<CDaxoUpdaterDlg*>(param);
    WinReportLink link(dlg->m_HIDDevice);
    RunConnectHandshake(link, dlg->m_Settings, dlg->m_Host, kWindowsFlavor);
    dlg->m_Connect.ClearUpdating();
    ::PostMessageW(dlg->m_hWnd, kConnectEnded, 0, 0);
    return 0;
}

LRESULT CDaxoUpdaterDlg::OnConnectEnded(WPARAM, LPARAM)
{
    // The worker has nothing left to do but return: once it has, a click on
    // the buttons given back finds no Connect under way.
    m_Connect.WaitForWorker();
    m_BrowseButton.EnableWindow(TRUE);
    m_ConnectButton.EnableWindow(TRUE);
    m_UpdateButton.EnableWindow(m_bUpdateBeforeConnect || m_bConnectOffersUpdate.load());
    return 0;
}

void CDaxoUpdaterDlg::EnableButtons(BOOL enable)
{
    // A disabled button cannot keep the focus: it goes to the status list, or
    // the dialog would give it back to the path box, its caret over the path.
    const HWND focus = ::GetFocus();
    if (!enable && (focus == m_BrowseButton.m_hWnd || focus == m_UpdateButton.m_hWnd ||
                    focus == m_ConnectButton.m_hWnd))
        ::SendMessageW(m_hWnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(m_StatusList.m_hWnd), TRUE);
    m_BrowseButton.EnableWindow(enable);
    m_UpdateButton.EnableWindow(enable);
    m_ConnectButton.EnableWindow(enable);
}

void CDaxoUpdaterDlg::HoldSystem()
{
    const std::wstring reason = L"Updating the " + StrConvert::Utf8ToWide(m_Settings.m_DeviceName) +
                                L" firmware. Ending it now can leave the device unable to start.";
    // Wine has no shutdown reasons (the call fails there); the refusal holds all the same.
    ::ShutdownBlockReasonCreate(m_hWnd, reason.c_str());
    ::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    m_bSystemHeld = true;
}

void CDaxoUpdaterDlg::ReleaseSystem()
{
    if (!m_bSystemHeld)
        return;
    ::ShutdownBlockReasonDestroy(m_hWnd);
    ::SetThreadExecutionState(ES_CONTINUOUS);
    m_bSystemHeld = false;
}

void CDaxoUpdaterDlg::AppendStatus(const std::wstring& line)
{
    const int index = m_StatusList.InsertString(-1, line.c_str());
    m_StatusList.SetCurSel(index);
}

void CDaxoUpdaterDlg::ShowMessage(const std::wstring& text)
{
    wchar_t title[kTitleChars] = {};
    GetWindowText(title, kTitleChars);
    MessageBox(text.c_str(), title, MB_OK);
}

void CDaxoUpdaterDlg::Host::showLog(const std::string& line)
{
    m_Dlg.AppendStatus(StrConvert::Utf8ToWide(line));
}

void CDaxoUpdaterDlg::Host::showMessage(const std::string& text)
{
    m_Dlg.ShowMessage(StrConvert::Utf8ToWide(text));
}

void CDaxoUpdaterDlg::Host::enableUpdate()
{
    if (m_Dlg.m_Connect.Updating())
        m_Dlg.m_bConnectOffersUpdate.store(true);
    else
        m_Dlg.m_UpdateButton.EnableWindow(TRUE);
}

// The run's first act on the worker: the start tick, then the timer that shows
// the time. A window's timer can only be set by the thread that owns the
// window, so the interface thread sets it, asked by a posted message: the
// worker goes on at once, as it would after setting the timer itself.
void CDaxoUpdaterDlg::Host::runStarted()
{
    m_Dlg.m_dwStartTime.store(GetTickCount(), std::memory_order_relaxed);
    ::PostMessageW(m_Dlg.m_hWnd, kStartElapsedTimer, 0, 0);
}

void CDaxoUpdaterDlg::Host::diagnostic(const std::string& line)
{
    OutputDebugStringW((StrConvert::Utf8ToWide(line) + L"\n").c_str());
}
