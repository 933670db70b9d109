#pragma once

#include <atomic>
#include <string>

#include "app/win/framework.h"
#include "app/win/resource.h"
#include "app/win/UpdateRun.h"
#include "core/config/UpdaterSettings.h"
#include "core/engine/EngineHost.h"
#include "core/image/BinBuffer.h"
#include "hid/win/HIDDevice.h"

// The main dialog: Browse, Connect and Update, the status log, the progress bar
// and the elapsed time. It owns the settings, the image and the device; the
// connect handshake and each update run on a worker thread of their own
// (ConnectThreadProc, UpdateThreadProc), so the window keeps answering while
// the device is slow to, and the buttons are off while either runs.
//
// A worker reaches the controls only through calls that are safe from another
// thread, each carried out on the interface thread: status lines and the
// progress are sent to their controls (SendMessage, the worker waits), the
// timer is asked for with a posted message (a window's timer belongs to the
// thread that owns the window), the message boxes are owned by the dialog, the
// Update button is enabled after a successful run, and the end of Connect is
// posted. A worker shares with the interface thread only its run (CUpdateRun:
// the flag and the worker's handle), the start tick and Connect's offer of Update.
//
// While an update writes, the dialog asks the system not to end the session
// (WM_QUERYENDSESSION answered FALSE, with a reason for the user) nor to sleep.
class CDaxoUpdaterDlg : public CDialog {
public:
    explicit CDaxoUpdaterDlg(CWnd* pParent = nullptr);
    // The workers are joined first (see m_Run).
    ~CDaxoUpdaterDlg() override = default;

    enum { IDD = IDD_DAXOUPDATER_DIALOG };

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    // Neither Enter, Escape nor the close box ends the dialog during Connect or
    // a run, its final message box included.
    void OnOK() override;
    void OnCancel() override;

    afx_msg void OnPaint();
    afx_msg HCURSOR OnQueryDragIcon();
    afx_msg void OnBnClickedButtonBrowse();
    afx_msg void OnBnClickedButtonUpdate();
    afx_msg void OnTimer(UINT_PTR nIDEvent);
    afx_msg void OnBnClickedButtonConnect();
    // FALSE while an update writes: ending the session then can leave the
    // device unable to start.
    afx_msg BOOL OnQueryEndSession();
    // The worker's request to start the elapsed-time timer.
    afx_msg LRESULT OnStartElapsedTimer(WPARAM wParam, LPARAM lParam);
    // Connect's worker has its outcome: the buttons come back.
    afx_msg LRESULT OnConnectEnded(WPARAM wParam, LPARAM lParam);

    DECLARE_MESSAGE_MAP()

private:
    // What the engine calls on the dialog, from either thread.
    class Host : public EngineHost {
    public:
        explicit Host(CDaxoUpdaterDlg& dlg) : m_Dlg(dlg) {}
        void showLog(const std::string& line) override;
        bool hasVerifiedImage() const override { return m_Dlg.m_bVerifiedImage; }
        void showMessage(const std::string& text) override;
        // During Connect the offer waits for its end, when every button comes back.
        void enableUpdate() override;
        void runStarted() override;
        void setProgress(double progress) override { m_Dlg.m_Progress.SetPos(static_cast<int>(progress)); }
        // The end-of-run text and the badge are the macOS program's.
        void setRunMessage(const std::string&) override {}
        void setBadge(const std::string&) override {}
        void clearUpdating() override { m_Dlg.m_Run.ClearUpdating(); }
        void diagnostic(const std::string& line) override;

    private:
        CDaxoUpdaterDlg& m_Dlg;
    };

    // Appends one line to the status log and scrolls to it.
    void AppendStatus(const std::wstring& line);
    // A message box owned by the dialog, captioned with the dialog's current title.
    void ShowMessage(const std::wstring& text);
    void EnableButtons(BOOL enable);
    // While a run writes: the reason the system shows when it would end the
    // session, and the system kept from sleeping. Both on the interface thread,
    // which owns the window.
    void HoldSystem();
    void ReleaseSystem();

    static unsigned __stdcall UpdateThreadProc(void* param);
    static unsigned __stdcall ConnectThreadProc(void* param);

    HICON m_hIcon;
    CButton m_BrowseButton;
    CButton m_UpdateButton;
    CButton m_ConnectButton;
    CProgressCtrl m_Progress;
    CListBox m_StatusList;
    CHIDDevice m_HIDDevice;
    CBinBuffer m_BinBuffer;
    // m_DeviceName ("Updater" until read), the ids, the image rules, the
    // sections, m_TimeoutTime, m_ErrorReTryCount and m_ScriptVersion.
    UpdaterSettings m_Settings = UpdaterSettings::WindowsDefaults();
    std::atomic<DWORD> m_dwStartTime{0};
    bool m_bVerifiedImage = false;
    // Interface thread only: the system is held for a run.
    bool m_bSystemHeld = false;
    // Interface thread only: Update's state when Connect began, which a failed
    // Connect leaves as it was.
    BOOL m_bUpdateBeforeConnect = FALSE;
    // Set by Connect's worker when the handshake offers Update.
    std::atomic<bool> m_bConnectOffersUpdate{false};
    Host m_Host{*this};
    // The workers: each run's flag and thread. Declared last, so destroyed
    // first: their destructors wait for the workers, which use every member
    // above; declared before them, the device, image, settings or host would go
    // while a worker still called into them.
    CUpdateRun m_Run;
    // Connect's handshake, run as an update is: its flag is up while it runs.
    CUpdateRun m_Connect;
};
