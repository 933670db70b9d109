#pragma once

// MFC's common-control classes that DaxoUpdaterWin uses (see afxwin.h).
#include <afxwin.h>
#include <commctrl.h>

// The progress bar. Like MFC's, each call is one message to the control, so the
// update's worker thread may move it.
class CProgressCtrl : public CWnd {
public:
    // PBM_SETRANGE: the 16-bit range the control starts with is 0..100.
    void SetRange(short nLower, short nUpper) { SendMessage(PBM_SETRANGE, 0, MAKELPARAM(nLower, nUpper)); }
    // PBM_SETPOS; returns the previous position.
    int SetPos(int nPos) { return static_cast<int>(SendMessage(PBM_SETPOS, static_cast<WPARAM>(nPos), 0)); }
};
