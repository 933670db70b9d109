#include <afxwin.h>

#include "AfxInternal.h"

#include <atomic>
#include <map>
#include <memory>

namespace {

CWinApp* g_app = nullptr;

// The message being handled on this thread, so Default() can ask for the
// system's handling of it.
struct Dispatch {
    bool wantsDefault = false;
};
thread_local Dispatch* t_dispatch = nullptr;

// Runs `target`'s handler for a message; false when the map has none or the
// handler asked for the default handling.
bool Handle(CCmdTarget& target, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    Dispatch dispatch;
    Dispatch* outer = t_dispatch;
    t_dispatch = &dispatch;
    const bool handled = target.OnWndMsg(message, wParam, lParam, &result);
    t_dispatch = outer;
    return handled && !dispatch.wantsDefault;
}

}  // namespace

// --- message maps

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap()
{
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {nullptr, &entries[0]};
    return &map;
}

bool CCmdTarget::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr;
         map = map->pfnGetBaseMap != nullptr ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn != nullptr; ++e) {
            if (e->nMessage != message)
                continue;
            if (message == WM_COMMAND && (e->nCode != HIWORD(wParam) || e->nID != LOWORD(wParam)))
                continue;
            *result = e->pfn(this, wParam, lParam);
            return true;
        }
    }
    return false;
}

// --- windows

namespace {

// A window object destroyed while the application still named it its main
// window. MFC's WinMain calls into m_pMainWnd after InitInstance returns FALSE,
// which on a destroyed object is a crash; ours ends the program the same way
// (AfxMainWndGone). A new object at the same address clears the record.
std::atomic<const CWnd*> g_goneMainWnd{nullptr};

}  // namespace

CWnd::CWnd()
{
    const CWnd* self = this;
    g_goneMainWnd.compare_exchange_strong(self, nullptr);
}

CWnd::~CWnd()
{
    if (g_app != nullptr && g_app->m_pMainWnd == this)
        g_goneMainWnd.store(this);
}

bool AfxMainWndGone(const CWinApp& app)
{
    return app.m_pMainWnd != nullptr && app.m_pMainWnd == g_goneMainWnd.load();
}

bool CWnd::OwnedByCallingThread() const
{
    if (::GetWindowThreadProcessId(m_hWnd, nullptr) == ::GetCurrentThreadId())
        return true;
    ::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
}

CWnd* CWnd::GetDlgItem(int nID) const
{
    HWND child = ::GetDlgItem(m_hWnd, nID);
    if (child == nullptr)
        return nullptr;
    // MFC's temporary objects live until the thread is idle; these, until it ends.
    thread_local std::map<HWND, std::unique_ptr<CWnd>> temporary;
    std::unique_ptr<CWnd>& wnd = temporary[child];
    if (!wnd)
        wnd = std::make_unique<CWnd>();
    wnd->m_hWnd = child;
    return wnd.get();
}

LRESULT CWnd::Default()
{
    if (t_dispatch != nullptr)
        t_dispatch->wantsDefault = true;
    return 0;
}

void AFXAPI DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl)
{
    if (rControl.m_hWnd == nullptr)
        rControl.m_hWnd = ::GetDlgItem(pDX->m_pDlgWnd->m_hWnd, nIDC);
}

// --- the modal dialog

BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_COMMAND(IDOK, &CDialog::OnOK)
    ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

INT_PTR CDialog::DoModal()
{
    HWND owner = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
    return ::DialogBoxParamW(AfxGetInstanceHandle(), MAKEINTRESOURCEW(m_nIDHelp), owner, DialogProc,
                             reinterpret_cast<LPARAM>(this));
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

BOOL CDialog::UpdateData(BOOL bSaveAndValidate)
{
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

void CDialog::OnOK()
{
    if (!UpdateData(TRUE))
        return;
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

INT_PTR CALLBACK CDialog::DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        auto* dialog = reinterpret_cast<CDialog*>(lParam);
        ::SetWindowLongPtrW(hWnd, DWLP_USER, lParam);
        dialog->m_hWnd = hWnd;
        return dialog->OnInitDialog();
    }
    auto* dialog = reinterpret_cast<CDialog*>(::GetWindowLongPtrW(hWnd, DWLP_USER));
    if (dialog == nullptr)
        return FALSE;
    if (message == WM_NCDESTROY) {
        // As MFC's: the object no longer has a window, nor is the main window.
        dialog->m_hWnd = nullptr;
        CWinApp* app = AfxGetApp();
        if (app != nullptr && app->m_pMainWnd == dialog)
            app->m_pMainWnd = nullptr;
        return FALSE;
    }
    LRESULT result = 0;
    bool handled = Handle(*dialog, message, wParam, lParam, result);
    // As MFC routes a command the dialog does not take on to the application.
    if (!handled && message == WM_COMMAND && AfxGetApp() != nullptr)
        handled = Handle(*AfxGetApp(), message, wParam, lParam, result);
    if (!handled)
        return FALSE;
    // A dialog procedure returns these messages' results itself; every other
    // result goes through DWLP_MSGRESULT.
    if (message == WM_QUERYDRAGICON)
        return static_cast<INT_PTR>(result);
    ::SetWindowLongPtrW(hWnd, DWLP_MSGRESULT, result);
    return TRUE;
}

// --- the application

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCWSTR lpszAppName) : m_pszAppName(lpszAppName)
{
    g_app = this;
}

CWinApp::~CWinApp()
{
    if (g_app == this)
        g_app = nullptr;
}

CWinApp* AFXAPI AfxGetApp()
{
    return g_app;
}

HINSTANCE AFXAPI AfxGetInstanceHandle()
{
    return g_app != nullptr ? g_app->m_hInstance : ::GetModuleHandleW(nullptr);
}
