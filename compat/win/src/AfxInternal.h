#pragma once

#include <afxwin.h>

// True when the application's m_pMainWnd names a window object that has been
// destroyed: what MFC's WinMain would then call into is gone.
bool AfxMainWndGone(const CWinApp& app);
