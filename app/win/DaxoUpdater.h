#pragma once

#include "app/win/framework.h"

// The application object: shows the main dialog and ends when it ends.
class CDaxoUpdaterApp : public CWinAppEx {
public:
    CDaxoUpdaterApp();

    BOOL InitInstance() override;

    DECLARE_MESSAGE_MAP()
};

extern CDaxoUpdaterApp theApp;
