#include <afxwin.h>

#include "AfxInternal.h"

// The program's entry, as MFC's: the application object, constructed with the
// program's statics, runs InitInstance; when that returns FALSE (a dialog
// program's end) a main window still there is destroyed and ExitInstance gives
// the exit code.
int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE, LPSTR, int)
{
    CWinApp* app = AfxGetApp();
    if (app == nullptr)
        return -1;
    app->m_hInstance = hInstance;
    if (!app->InitInstance()) {
        if (AfxMainWndGone(*app)) {
            // MFC would call DestroyWindow on the destroyed object here and
            // crash; end as that crash would, not quietly.
            ::OutputDebugStringW(L"m_pMainWnd names a destroyed window object\n");
            ::ExitProcess(STATUS_ACCESS_VIOLATION);
        }
        if (app->m_pMainWnd != nullptr && app->m_pMainWnd->m_hWnd != nullptr)
            ::DestroyWindow(app->m_pMainWnd->m_hWnd);
        return app->ExitInstance();
    }
    // The message loop of MFC's Run: not part of this subset (see CWinApp).
    return app->ExitInstance();
}
