// The MFC headers of DaxoUpdaterWin (the real library's, or compat/win's).
#pragma once

#include <afxwin.h>
#include <afxcmn.h>
#include <afxcontrolbars.h>
