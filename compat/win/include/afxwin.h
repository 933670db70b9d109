#pragma once

// The part of MFC that DaxoUpdaterWin uses, over plain Win32, with MFC's header,
// class, member and macro names, so the program's sources build unchanged here
// (mingw-w64, which has no MFC) and against the real library. Nothing here goes
// beyond what the program calls; each piece says which MFC behaviour it keeps.
// Text is wide: the program is built with UNICODE and _UNICODE.

#include <windows.h>

#define afx_msg
#define AFXAPI

// The help command id of MFC's afxres.h.
#define ID_HELP 0xE146

class CCmdTarget;
class CDataExchange;
class CWnd;
class CWinApp;

// --- message maps -----------------------------------------------------------

// One map entry: the message, and for WM_COMMAND the notification code and
// control id; `pfn` calls the handler and returns the message's result.
struct AFX_MSGMAP_ENTRY {
    UINT nMessage;
    UINT nCode;
    UINT nID;
    LRESULT (*pfn)(CCmdTarget* target, WPARAM wParam, LPARAM lParam);
};

// A class's entries and the way to its base class's map.
struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

// Keeps MFC's shape: the class declares its map, the .cpp lists the entries
// between BEGIN_MESSAGE_MAP and END_MESSAGE_MAP, and the search walks from the
// most derived class to its bases, so a derived class's handler wins.
#define DECLARE_MESSAGE_MAP()                          \
protected:                                             \
    static const AFX_MSGMAP* GetThisMessageMap();      \
    const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                               \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); }       \
    const AFX_MSGMAP* theClass::GetThisMessageMap()                                          \
    {                                                                                        \
        [[maybe_unused]] typedef theClass ThisClass;                                         \
        typedef baseClass TheBaseClass;                                                      \
        static const AFX_MSGMAP_ENTRY _messageEntries[] = {

#define END_MESSAGE_MAP()                                                                    \
            {0, 0, 0, nullptr}};                                                             \
        static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]}; \
        return &messageMap;                                                                  \
    }

// The handlers' MFC signatures: void OnPaint(), HCURSOR OnQueryDragIcon(),
// void OnTimer(UINT_PTR), BOOL OnQueryEndSession(), and void f() for a command
// or a button's click.
#define ON_WM_PAINT()                                                                        \
    {WM_PAINT, 0, 0, [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT {                          \
         static_cast<ThisClass*>(t)->OnPaint();                                              \
         return 0;                                                                           \
     }},
#define ON_WM_QUERYDRAGICON()                                                                \
    {WM_QUERYDRAGICON, 0, 0, [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT {                  \
         return reinterpret_cast<LRESULT>(static_cast<ThisClass*>(t)->OnQueryDragIcon());    \
     }},
#define ON_WM_TIMER()                                                                        \
    {WM_TIMER, 0, 0, [](CCmdTarget* t, WPARAM w, LPARAM) -> LRESULT {                        \
         static_cast<ThisClass*>(t)->OnTimer(static_cast<UINT_PTR>(w));                      \
         return 0;                                                                           \
     }},
// BOOL OnQueryEndSession(): FALSE asks the system not to end the session.
#define ON_WM_QUERYENDSESSION()                                                              \
    {WM_QUERYENDSESSION, 0, 0, [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT {                \
         return static_cast<ThisClass*>(t)->OnQueryEndSession();                             \
     }},
// A message of the program's own (WM_APP and up), as MFC's ON_MESSAGE: the
// handler is LRESULT f(WPARAM, LPARAM).
#define ON_MESSAGE(message, memberFxn)                                                      \
    {(message), 0, 0, [](CCmdTarget* t, WPARAM w, LPARAM l) -> LRESULT {                     \
         return (static_cast<ThisClass*>(t)->*(memberFxn))(w, l);                            \
     }},
#define ON_COMMAND(id, memberFxn)                                                            \
    {WM_COMMAND, 0, (id), [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT {                     \
         (static_cast<ThisClass*>(t)->*(memberFxn))();                                       \
         return 0;                                                                           \
     }},
#define ON_BN_CLICKED(id, memberFxn)                                                         \
    {WM_COMMAND, BN_CLICKED, (id), [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT {            \
         (static_cast<ThisClass*>(t)->*(memberFxn))();                                       \
         return 0;                                                                           \
     }},

// The root of every map: an object that takes messages through its map.
class CCmdTarget {
public:
    virtual ~CCmdTarget() = default;
    virtual const AFX_MSGMAP* GetMessageMap() const { return GetThisMessageMap(); }
    // Calls the first handler for the message along the map chain, most derived
    // class first; false when no entry takes it.
    bool OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);

protected:
    static const AFX_MSGMAP* GetThisMessageMap();
};

// --- windows ----------------------------------------------------------------

// A C++ object over a window handle; the calls are the Win32 ones on m_hWnd.
// Like MFC's, every call is a message or a system call on the handle, so the
// ones the Win32 documentation allows from another thread work from there.
class CWnd : public CCmdTarget {
public:
    CWnd();
    ~CWnd() override;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND m_hWnd = nullptr;

    // A temporary object for the child with this id (null when there is none),
    // as MFC's; valid on the calling thread, not to be kept.
    CWnd* GetDlgItem(int nID) const;

    void SetWindowText(LPCWSTR lpszString) { ::SetWindowTextW(m_hWnd, lpszString); }
    int GetWindowText(LPWSTR lpszStringBuf, int nMaxCount) const
    {
        return ::GetWindowTextW(m_hWnd, lpszStringBuf, nMaxCount);
    }
    BOOL EnableWindow(BOOL bEnable = TRUE) { return ::EnableWindow(m_hWnd, bEnable); }
    BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
    BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
    void GetClientRect(LPRECT lpRect) const { ::GetClientRect(m_hWnd, lpRect); }
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const
    {
        return ::SendMessageW(m_hWnd, message, wParam, lParam);
    }
    // A window's timers belong to the thread that owns the window: Windows
    // refuses them to any other thread (0, ERROR_INVALID_WINDOW_HANDLE), where
    // Wine lets them pass. These refuse as Windows does.
    // SetTimer asks for a nonzero id; Wine takes 0 as well. Refused here
    // (0, ERROR_INVALID_PARAMETER), so a program that passes 0 fails here too.
    UINT_PTR SetTimer(UINT_PTR nIDEvent, UINT nElapse, TIMERPROC lpfnTimer)
    {
        if (!OwnedByCallingThread())
            return 0;
        if (nIDEvent == 0) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        return ::SetTimer(m_hWnd, nIDEvent, nElapse, lpfnTimer);
    }
    BOOL KillTimer(UINT_PTR nIDEvent)
    {
        if (!OwnedByCallingThread())
            return FALSE;
        return ::KillTimer(m_hWnd, nIDEvent);
    }
    // The box owned by this window. MFC puts the application's name where the
    // caption is null; the program always passes one.
    int MessageBox(LPCWSTR lpszText, LPCWSTR lpszCaption = nullptr, UINT nType = MB_OK)
    {
        return ::MessageBoxW(m_hWnd, lpszText, lpszCaption, nType);
    }
    // WM_SETICON: the big (TRUE) or small icon; returns the one it replaces.
    HICON SetIcon(HICON hIcon, BOOL bBigIcon)
    {
        return reinterpret_cast<HICON>(
            SendMessage(WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(hIcon)));
    }

protected:
    // False, with ERROR_INVALID_WINDOW_HANDLE, when another thread owns the window.
    bool OwnedByCallingThread() const;

    // The system's default handling of the message being handled, as MFC's
    // Default() gives: for a dialog, the dialog manager's.
    LRESULT Default();

    afx_msg void OnPaint() { Default(); }
    afx_msg void OnTimer(UINT_PTR) { Default(); }
    // The system's answer, which lets the session end.
    afx_msg BOOL OnQueryEndSession() { return static_cast<BOOL>(Default()); }

    virtual void DoDataExchange(CDataExchange*) {}

    friend class CDialog;
    friend void AFXAPI DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);
};

// The push buttons: the window calls of CWnd are all the program uses.
class CButton : public CWnd {};

// The status log's list box.
class CListBox : public CWnd {
public:
    // LB_INSERTSTRING: index -1 adds at the end; returns the new item's index.
    int InsertString(int nIndex, LPCWSTR lpszItem)
    {
        return static_cast<int>(SendMessage(LB_INSERTSTRING, static_cast<WPARAM>(nIndex),
                                            reinterpret_cast<LPARAM>(lpszItem)));
    }
    // LB_SETCURSEL: selects the item and scrolls it into view.
    int SetCurSel(int nSelect) { return static_cast<int>(SendMessage(LB_SETCURSEL, static_cast<WPARAM>(nSelect), 0)); }
};

// --- dialog data exchange ---------------------------------------------------

class CDataExchange {
public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate) : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}
    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
};

// Binds a member to the dialog's control with this id the first time it runs,
// as MFC's does (which also subclasses the control; no control's own messages
// are handled here, so the handle is all the binding needs).
void AFXAPI DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);

// --- the modal dialog -------------------------------------------------------

// A modal dialog over a template resource of the program. DoModal runs the
// system's modal loop (with its keyboard handling: Enter is IDOK, Escape and the
// close box are IDCANCEL) and returns the EndDialog result.
class CDialog : public CWnd {
public:
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr)
        : m_nIDHelp(nIDTemplate), m_pParentWnd(pParentWnd)
    {
    }

    INT_PTR DoModal();
    // Binds the controls (UpdateData(FALSE)); TRUE lets the system set the focus.
    virtual BOOL OnInitDialog();
    void EndDialog(int nResult) { ::EndDialog(m_hWnd, nResult); }
    // Runs DoDataExchange in the given direction; TRUE.
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

protected:
    // IDOK: UpdateData(TRUE), then EndDialog(IDOK). IDCANCEL: EndDialog(IDCANCEL).
    virtual void OnOK();
    virtual void OnCancel();

    UINT m_nIDHelp;
    CWnd* m_pParentWnd;

    DECLARE_MESSAGE_MAP()

private:
    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
};

// --- the application --------------------------------------------------------

// The one application object. Its constructor registers it for AfxGetApp; the
// program's WinMain (here, as in MFC) runs InitInstance, then ExitInstance when
// InitInstance returns FALSE. A program that returns TRUE would need MFC's
// message loop (Run), which this subset leaves out: ours never does.
class CWinApp : public CCmdTarget {
public:
    explicit CWinApp(LPCWSTR lpszAppName = nullptr);
    ~CWinApp() override;

    virtual BOOL InitInstance() { return TRUE; }
    virtual int ExitInstance() { return 0; }

    // The icon resource of the program's module, at the system's icon size.
    HICON LoadIcon(UINT nIDResource) const
    {
        return ::LoadIconW(m_hInstance, MAKEINTRESOURCEW(nIDResource));
    }

    // The ID_HELP command. MFC opens the program's help file; this program ships
    // none, so there is nothing to open.
    afx_msg void OnHelp() {}

    LPCWSTR m_pszAppName;
    HINSTANCE m_hInstance = nullptr;
    CWnd* m_pMainWnd = nullptr;

    DECLARE_MESSAGE_MAP()
};

CWinApp* AFXAPI AfxGetApp();
HINSTANCE AFXAPI AfxGetInstanceHandle();
