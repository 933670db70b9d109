#pragma once

#include <cstdio>
#include <string>

#include "core/engine/EngineHost.h"

class ProgressBar;

// The command line's shell: every status line goes to `out` in order, as the
// window would show it; an alert is shown as a line too, unless the line just
// shown already says it. The progress and diagnostics go to `err`.
// Single-threaded: the command line runs the update on its main thread.
class TerminalHost : public EngineHost {
public:
    TerminalHost(std::FILE* out, std::FILE* err);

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
    // While attached, output on the terminal steps around the bar.
    void attachProgress(ProgressBar* progress) { progress_ = progress; }

private:
    void write(std::FILE* stream, const std::string& line);

    std::FILE* out_;
    std::FILE* err_;
    ProgressBar* progress_ = nullptr;
    bool verified_ = false;
    std::string runMessage_;
    std::string lastLine_;
    bool anyLine_ = false;
};
