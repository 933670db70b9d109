#pragma once

#include <atomic>
#include <string>

#include "app/win/framework.h"
#include "app/win/resource.h"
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
// timer is started on the dialog window, the message boxes are owned by the
// dialog, and the Update button is enabled after a successful run. It shares
// with the interface thread only the updating flag (cleared with release,
// read with acquire) and the start tick.
class CDaxoUpdaterDlg : public CDialog {
public:
    explicit CDaxoUpdaterDlg(CWnd* pParent = nullptr);
    // Waits for the last run's worker, which by then has at most its last
    // calls to make on controls that are already gone.
    ~CDaxoUpdaterDlg() override;

    enum { IDD = IDD_DAXOUPDATER_DIALOG };

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    // Neither Enter, Escape nor the close box ends the dialog during a run.
    void OnOK() override;
    void OnCancel() override;

    afx_msg void OnPaint();
    afx_msg HCURSOR OnQueryDragIcon();
    afx_msg void OnBnClickedButtonBrowse();
    afx_msg void OnBnClickedButtonUpdate();
    afx_msg void OnTimer(UINT_PTR nIDEvent);
    afx_msg void OnBnClickedButtonConnect();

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
        void clearUpdating() override { m_Dlg.m_bUpdating.store(0, std::memory_order_release); }
        void diagnostic(const std::string& line) override;

    private:
        CDaxoUpdaterDlg& m_Dlg;
    };

    // Appends one line to the status log and scrolls to it.
    void AppendStatus(const std::wstring& line);
    // A message box owned by the dialog, captioned with the dialog's current title.
    void ShowMessage(const std::wstring& text);
    bool Updating() const { return m_bUpdating.load(std::memory_order_acquire) == 1; }

    static DWORD WINAPI UpdateThreadProc(LPVOID param);

    HICON m_hIcon;
    CButton m_BrowseButton;
    CButton m_UpdateButton;
    CButton m_ConnectButton;
    CProgressCtrl m_Progress;
    CListBox m_StatusList;
    CHIDDevice m_HIDDevice;
    CBinBuffer m_BinBuffer;
    std::atomic<unsigned char> m_bUpdating{0};
    // m_DeviceName ("Updater" until read), the ids, the image rules, the
    // sections, m_TimeoutTime, m_ErrorReTryCount and m_ScriptVersion.
    UpdaterSettings m_Settings = UpdaterSettings::WindowsDefaults();
    HANDLE m_hUpdateThread = nullptr;
    DWORD m_dwThreadID = 0;
    std::atomic<DWORD> m_dwStartTime{0};
    bool m_bVerifiedImage = false;
    Host m_Host{*this};
};
