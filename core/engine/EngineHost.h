#pragma once

#include <string>

#include "core/config/StatusLog.h"

// What the connect handshake and the update sequence need from the shell that
// runs them. Both programs run the handshake and the update sequence on a
// worker thread, so that the window keeps answering while a device is silent:
// a shell whose controls live on the interface thread carries the calls over
// itself.
// Which of these a run calls, and in which order, is the ShellFlavor's business
// (ShellVoice turns the engine's events into these calls).
class EngineHost : public StatusLog {
public:
    // --- connect handshake
    // True while the shell's buffer holds an image that passed VerifyBin.
    virtual bool hasVerifiedImage() const = 0;
    // Shows an alert or message box with `text` and blocks until it is dismissed.
    virtual void showMessage(const std::string& text) = 0;

    // --- both
    // Enables the Update control.
    virtual void enableUpdate() = 0;
    // The line of one failed attempt: a status-log line like any other; a shell
    // that keeps the failed attempts apart overrides it.
    virtual void showFailedAttempt(const std::string& line) { showLog(line); }

    // --- update sequence (worker thread)
    // The run has started: the Windows shell records the tick count and starts its timer.
    virtual void runStarted() = 0;
    // The progress as the shell shows it: 0..1000 (a double on macOS, the truncated bar position on Windows).
    virtual void setProgress(double progress) = 0;
    // macOS: the end-of-run alert's text (msgContext) and the Dock badge.
    virtual void setRunMessage(const std::string& text) = 0;
    virtual void setBadge(const std::string& text) = 0;
    // Clears the updating flag: the hand-over of the run's results to the interface thread.
    virtual void clearUpdating() = 0;
    // A line for the system's diagnostic log, not the status log.
    virtual void diagnostic(const std::string& line) = 0;
};
