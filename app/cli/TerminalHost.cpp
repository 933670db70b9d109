#include "app/cli/TerminalHost.h"

#include "app/cli/ProgressBar.h"

TerminalHost::TerminalHost(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}

void TerminalHost::write(std::FILE* stream, const std::string& line) {
    if (progress_ != nullptr) progress_->suspend();
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
    if (progress_ != nullptr) progress_->resume();
}

void TerminalHost::showLog(const std::string& line) {
    write(out_, line);
    lastLine_ = line;
    anyLine_ = true;
}

void TerminalHost::showAlert(const std::string& text) {
    if (text.empty() || (anyLine_ && text == lastLine_)) return;
    showLog(text);
}

void TerminalHost::setProgress(double progress) {
    if (progress_ != nullptr) progress_->update(progress);
}

void TerminalHost::diagnostic(const std::string& line) { write(err_, line); }
