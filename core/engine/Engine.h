#pragma once

#include "core/config/UpdaterSettings.h"
#include "core/engine/EngineEvents.h"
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
    bool receiveTimeoutFails;        // a receive that times out fails the attempt (Windows' read);
                                     // otherwise the reply stays empty (macOS), an unknown code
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

// A program's way of telling the engine's events: its status lines (each failed
// attempt's, the version, the final line), its alerts, badge and progress, in
// its order, through its host. One voice serves one handshake or one run.
// Handshake: not found: showLog("Can't find device") and showMessage("Can't
// find device, Please connect device!"), in the flavor's order; connected: the
// version line, then enableUpdate when the host holds a verified image; not in
// upgrade mode: the final line to showLog, then showMessage.
// Run, macOS flavor: setBadge("Error"); not found: diagnostic, setRunMessage,
// clearUpdating; setProgress(0); lines and progress; then success: setRunMessage,
// showLog, enableUpdate, setBadge("Complete!"), clearUpdating; failure: showLog,
// setRunMessage, clearUpdating. Windows flavor: runStarted; lines and truncated
// progress; then clearUpdating, showLog, showMessage, and enableUpdate after the
// message on success.
class ShellVoice final : public EngineObserver {
public:
    ShellVoice(EngineHost& host, const ShellFlavor& flavor) : host_(host), flavor_(flavor) {}

    void attemptFailed(EngineStep step, AttemptFailure failure) override;
    void versionRead(VersionPoint point, unsigned char version) override;
    void handshakeEnded(HandshakeResult result) override;
    void runStarted() override;
    void progressed(const EngineProgress& progress) override;
    void runEnded(const RunEnd& end) override;

private:
    EngineHost& host_;
    const ShellFlavor& flavor_;
    unsigned char newVersion_ = 0;  // the version read after the update, for its final line
};

// The image bytes a run writes: the sizes of every section.
uint64_t BytesToWrite(const UpdaterSettings& settings);

// The connect handshake: opens the device through `link`, sends the start code
// with up to m_ErrorReTryCount attempts and tells `observer` each failed
// attempt, the version, and the end. Blocks the calling thread. Without
// keepsDeviceOpen the link is closed on every path, after the end is told.
HandshakeResult RunConnectHandshake(ReportLink& link, const UpdaterSettings& settings,
                                    EngineObserver& observer, const ShellFlavor& flavor);
// The same, told to the host in the flavor's voice.
HandshakeResult RunConnectHandshake(ReportLink& link, const UpdaterSettings& settings,
                                    EngineHost& host, const ShellFlavor& flavor);

// The firmware update sequence: erase, every section 16 bytes a report, get
// version, end. Runs on the worker thread. Tells `observer` that it started,
// then (without keepsDeviceOpen) opens the link: not found ends the run there.
// Then the progress at 0, each failed attempt, the progress after each data
// report, the version read back, and the end, after which the link is closed
// (without keepsDeviceOpen). Returns true when the run ended complete.
// REQUIRES: `image` passed VerifyBin against `settings` and nobody changes it meanwhile.
bool RunFirmwareUpdate(ReportLink& link, const UpdaterSettings& settings, const CBinBuffer& image,
                       EngineObserver& observer, const ShellFlavor& flavor, EngineClock& clock);
// The same, told to the host in the flavor's voice: it ends by clearing the
// host's updating flag on every path.
bool RunFirmwareUpdate(ReportLink& link, const UpdaterSettings& settings, const CBinBuffer& image,
                       EngineHost& host, const ShellFlavor& flavor, EngineClock& clock);
