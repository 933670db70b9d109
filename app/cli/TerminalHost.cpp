#include "app/cli/TerminalHost.h"

#include "app/cli/Console.h"

TerminalHost::TerminalHost(Console& console, std::string label, std::size_t run)
    : console_(console), prefix_(label.empty() ? std::string() : label + ": "), run_(run) {}

void TerminalHost::showLog(const std::string& line) {
    if (!quiet_) console_.outLine(prefix_ + line);
    if (tap_ != nullptr) tap_->showLog(line);
    lastLine_ = line;
    anyLine_ = true;
}

void TerminalHost::showAlert(const std::string& text) {
    lastAlert_ = text;
    if (text.empty() || (anyLine_ && text == lastLine_)) return;
    showLog(text);
}

void TerminalHost::setProgress(double progress) {
    if (progress_) console_.progress(run_, progress);
}

void TerminalHost::diagnostic(const std::string& line) { console_.errLine(prefix_ + line); }
