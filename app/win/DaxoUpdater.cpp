#include "app/win/DaxoUpdater.h"

#include <memory>
#include <string>

#include "app/win/DaxoUpdaterDlg.h"
#include "app/win/VirtualTavrinService.h"

BEGIN_MESSAGE_MAP(CDaxoUpdaterApp, CWinApp)
    ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CDaxoUpdaterApp theApp;

CDaxoUpdaterApp::CDaxoUpdaterApp() = default;

BOOL CDaxoUpdaterApp::InitInstance()
{
    INITCOMMONCONTROLSEX controls = {};
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);

    CWinAppEx::InitInstance();

    // A virtual Tavrin stands in for the device when the environment asks for
    // one; a value that cannot be read ends the program before the dialog.
    std::unique_ptr<VirtualTavrinService> virtualTavrin;
    std::wstring problem;
    if (!StartVirtualTavrin(virtualTavrin, problem)) {
        ::MessageBoxW(nullptr, problem.c_str(), L"Updater", MB_OK | MB_ICONERROR);
        return FALSE;
    }

    auto dlg = std::make_unique<CDaxoUpdaterDlg>();
    m_pMainWnd = dlg.get();
    dlg->DoModal();
    // A dialog that failed before WM_INITDIALOG never had a window whose end
    // would clear m_pMainWnd: clear it before the object goes, or the end of
    // the program would call into a destroyed object.
    if (m_pMainWnd == dlg.get())
        m_pMainWnd = nullptr;
    dlg.reset();
    virtualTavrin.reset();

    // The dialog has ended: end the program rather than start a message loop.
    return FALSE;
}
