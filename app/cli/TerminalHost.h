#pragma once

#include <cstddef>
#include <string>

#include "core/engine/EngineHost.h"

class Console;
class Session;
struct DeviceRecord;

// The command line's shell for one run: every status line goes to the console
// in order, as the window would show it, after `label` when several runs share
// it; an alert is shown as a line too, unless the line just shown already says
// it. Diagnostics go to the console's error stream; the progress does not pass
// here (the run's observer draws it). Each line shown is also kept in the
// session, when one is set. One thread per host.
class TerminalHost : public EngineHost {
public:
    explicit TerminalHost(Console& console, std::string label = std::string());

    void showLog(const std::string& line) override { show(line, false); }
    void showFailedAttempt(const std::string& line) override { show(line, true); }
    bool hasVerifiedImage() const override { return verified_; }
    void showMessage(const std::string& text) override { showAlert(text); }
    void enableUpdate() override {}
    void runStarted() override {}
    void setProgress(double) override {}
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
    // Also keeps every line shown in `session` (null: nowhere), as a line of
    // `record`'s run when there is one, its failed attempts marked.
    void keepIn(Session* session, DeviceRecord* record = nullptr) {
        session_ = session;
        record_ = record;
    }
    // Lines to the session alone, not the console (a station shows a line per device instead).
    void setQuiet(bool quiet) { quiet_ = quiet; }

private:
    void show(const std::string& line, bool failedAttempt);

    Console& console_;
    std::string prefix_;
    Session* session_ = nullptr;
    DeviceRecord* record_ = nullptr;
    bool quiet_ = false;
    bool verified_ = false;
    std::string runMessage_;
    std::string lastAlert_;
    std::string lastLine_;
    bool anyLine_ = false;
};
