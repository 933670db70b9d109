#pragma once

// MFC's extended application class, the base of the program's application
// object (see afxwin.h). Of its additions (visual managers, state kept in the
// registry, shell managers) the program uses none, so it is CWinApp here.
#include <afxwin.h>

class CWinAppEx : public CWinApp {
public:
    explicit CWinAppEx(BOOL bResourceSmartUpdate = FALSE) { (void)bResourceSmartUpdate; }
};
