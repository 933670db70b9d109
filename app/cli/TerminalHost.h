#pragma once

#include <cstddef>
#include <string>

#include "core/engine/EngineHost.h"

class Console;

// The command line's shell for one run: every status line goes to the console
// in order, as the window would show it, after `label` when several runs share
// it; an alert is shown as a line too, unless the line just shown already says
// it. The progress and diagnostics go to the console's error stream. Each line
// shown is also handed to the tap, when one is set. One thread per host.
class TerminalHost : public EngineHost {
public:
    explicit TerminalHost(Console& console, std::string label = std::string(), std::size_t run = 0);

    void showLog(const std::string& line) override;
    bool hasVerifiedImage() const override { return verified_; }
    void showMessage(const std::string& text) override { showAlert(text); }
    void enableUpdate() override {}
    void runStarted() override {}
    void setProgress(double progress) override;
    void setRunMessage(const std::string& text) override { runMessage_ = text; }
    void setBadge(const std::string&) override {}
    void clearUpdating() override {}
    void diagnostic(const std::string& line) override;

    void showAlert(const std::string& text);
    void setVerifiedImage(bool verified) { verified_ = verified; }
    // The end-of-run message the update left (the macOS alert's text).
    const std::string& runMessage() const { return runMessage_; }
    // The text of the last alert, shown as a line or not.
    const std::string& lastAlert() const { return lastAlert_; }
    // Also hands every line shown to `tap` (null: to nobody).
    void setTap(StatusLog* tap) { tap_ = tap; }
    // Whether progress goes to the console (from the first data report on).
    void showProgress(bool shown) { progress_ = shown; }
    // Lines to the tap alone, not the console (a station shows a line per device instead).
    void setQuiet(bool quiet) { quiet_ = quiet; }

private:
    Console& console_;
    std::string prefix_;
    std::size_t run_;
    StatusLog* tap_ = nullptr;
    bool progress_ = false;
    bool quiet_ = false;
    bool verified_ = false;
    std::string runMessage_;
    std::string lastAlert_;
    std::string lastLine_;
    bool anyLine_ = false;
};
