/*
 * Sends a run's lines to the console and the session, and remembers the last so that an alert
 * repeating it is not shown twice.
 */
#include "app/cli/TerminalHost.h"

#include "app/cli/Console.h"
#include "app/cli/Session.h"

TerminalHost::TerminalHost(Console& console, std::string label)
    : console_(console), prefix_(label.empty() ? std::string() : label + ": ") {}

void TerminalHost::show(const std::string& line, bool failedAttempt) {
    if (!quiet_) console_.outLine(prefix_ + line);
    // The session gets the line without the label.
    if (session_ != nullptr) session_->line(line, record_, failedAttempt);
    lastLine_ = line;
    anyLine_ = true;
}

void TerminalHost::showAlert(const std::string& text) {
    lastAlert_ = text;
    if (text.empty() || (anyLine_ && text == lastLine_)) return;
    showLog(text);
}

void TerminalHost::diagnostic(const std::string& line) { console_.errLine(prefix_ + line); }
