#pragma once

#include "core/config/UpdaterSettings.h"
#include "core/engine/EngineHost.h"
#include "core/engine/ReportLink.h"
#include "core/image/BinBuffer.h"

// Where the two programs differ in the handshake and the update run. The
// conversation itself is written once; these values decide texts, order and waits.
struct ShellFlavor {
    const char* versionLine;         // handshake success line, formatted with major and minor
    bool messageBeforeNotFoundLine;  // device not found: message box first, then the status line
    bool keepsDeviceOpen;            // Connect's device stays open and serves the run; otherwise
                                     // the handshake and each run open and close their own
    bool resetsProgressAtStart;      // the run sets the progress to 0 once the device is open
    bool dockBadge;                  // the run sets the badge: "Error" at start, "Complete!" on success
    bool messageBoxAtEnd;            // the worker clears the flag, logs, and shows the final message
                                     // itself; otherwise it logs, sets the run message, then clears
    bool truncatedProgress;          // the progress is shown as a whole bar position
    int settleAfterEndMs;            // wait after the accepted end reply
    bool runStartsTimer;             // the run itself records its start and starts the elapsed-time
                                     // timer (host.runStarted); otherwise the shell did before the run
};

extern const ShellFlavor kMacFlavor;      // DaxoUpdater
extern const ShellFlavor kWindowsFlavor;  // DaxoUpdaterWin

// The engine's only wait that is not a device time-out. Tests replace it.
class EngineClock {
public:
    virtual ~EngineClock() = default;
    virtual void sleepMs(int ms) = 0;
};
// Sleeps the calling thread for real. Shared, stateless, safe from any thread.
EngineClock& SystemClock();

enum class HandshakeResult { NotFound, NotInUpgradeMode, Connected };

// The connect handshake: opens the device through `link`, sends the start code
// with up to m_ErrorReTryCount attempts, shows the version, and enables Update
// when the host holds a verified image. Blocks the calling thread.
// Not found: showLog("Can't find device") and showMessage("Can't find device,
// Please connect device!"), in the flavor's order. Failure: the final line to
// showLog, then showMessage. Without keepsDeviceOpen the link is closed on every path.
HandshakeResult RunConnectHandshake(ReportLink& link, const UpdaterSettings& settings,
                                    EngineHost& host, const ShellFlavor& flavor);

// The firmware update sequence: erase, every section 16 bytes a report, get
// version, end. Runs on the worker thread; ends by clearing the host's updating
// flag on every path. Returns true when the run ended with "Update complete".
// Host calls, macOS flavor: setBadge("Error"); link.open (not found: diagnostic,
// setRunMessage, clearUpdating, close); setProgress(0); lines and progress; then
// success: setRunMessage, showLog, enableUpdate, setBadge("Complete!"),
// clearUpdating, close; failure: showLog, setRunMessage, clearUpdating, close.
// Windows flavor: runStarted; no open or close (Connect's device is used);
// lines and truncated progress; then clearUpdating, showLog, showMessage, and
// enableUpdate after the message on success.
// REQUIRES: `image` passed VerifyBin against `settings` and nobody changes it meanwhile.
bool RunFirmwareUpdate(ReportLink& link, const UpdaterSettings& settings, const CBinBuffer& image,
                       EngineHost& host, const ShellFlavor& flavor, EngineClock& clock);
