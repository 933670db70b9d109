#pragma once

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
// connect handshake runs on the interface thread, each update on a worker
// thread of its own (UpdateThreadProc).
//
// The worker reaches the controls only through calls that are safe from another
// thread, each carried out on the interface thread: status lines and the
// progress are sent to their controls (SendMessage, the worker waits), the
// timer is asked for with a posted message (a window's timer belongs to the
// thread that owns the window), the message boxes are owned by the dialog, and
// the Update button is enabled after a successful run. It shares with the
// interface thread only the run (CUpdateRun: the updating flag and the worker's
// handle) and the start tick.
class CDaxoUpdaterDlg : public CDialog {
public:
    explicit CDaxoUpdaterDlg(CWnd* pParent = nullptr);
    // The last run's worker has ended by then: the dialog cannot end during a run.
    ~CDaxoUpdaterDlg() override = default;

    enum { IDD = IDD_DAXOUPDATER_DIALOG };

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    // Neither Enter, Escape nor the close box ends the dialog during a run,
    // its final message box included.
    void OnOK() override;
    void OnCancel() override;

    afx_msg void OnPaint();
    afx_msg HCURSOR OnQueryDragIcon();
    afx_msg void OnBnClickedButtonBrowse();
    afx_msg void OnBnClickedButtonUpdate();
    afx_msg void OnTimer(UINT_PTR nIDEvent);
    afx_msg void OnBnClickedButtonConnect();
    // The worker's request to start the elapsed-time timer.
    afx_msg LRESULT OnStartElapsedTimer(WPARAM wParam, LPARAM lParam);

    DECLARE_MESSAGE_MAP()

private:
    // What the engine calls on the dialog, from either thread.
    class Host : public EngineHost {
    public:
        explicit Host(CDaxoUpdaterDlg& dlg) : m_Dlg(dlg) {}
        void showLog(const std::string& line) override;
        bool hasVerifiedImage() const override { return m_Dlg.m_bVerifiedImage; }
        void showMessage(const std::string& text) override;
        void enableUpdate() override { m_Dlg.m_UpdateButton.EnableWindow(TRUE); }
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

    static unsigned __stdcall UpdateThreadProc(void* param);

    HICON m_hIcon;
    CButton m_BrowseButton;
    CButton m_UpdateButton;
    CButton m_ConnectButton;
    CProgressCtrl m_Progress;
    CListBox m_StatusList;
    CHIDDevice m_HIDDevice;
    CBinBuffer m_BinBuffer;
    // The updating flag and the worker thread with its id.
    CUpdateRun m_Run;
    // m_DeviceName ("Updater" until read), the ids, the image rules, the
    // sections, m_TimeoutTime, m_ErrorReTryCount and m_ScriptVersion.
    UpdaterSettings m_Settings = UpdaterSettings::WindowsDefaults();
    std::atomic<DWORD> m_dwStartTime{0};
    bool m_bVerifiedImage = false;
    Host m_Host{*this};
};
