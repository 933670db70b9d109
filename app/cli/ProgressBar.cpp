#include "app/cli/ProgressBar.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

constexpr int kBarWidth = 30;
constexpr auto kRedrawPeriod = std::chrono::milliseconds(50);

double Clamp(double progress) { return std::min(1000.0, std::max(0.0, progress)); }

}  // namespace

std::string ProgressBar::FormatDuration(double seconds) {
    const long tenths = std::lround(seconds * 10);
    char text[32];
    std::snprintf(text, sizeof text, "%02ld:%02ld.%ld", tenths / 600, tenths / 10 % 60, tenths % 10);
    return text;
}

ProgressBar::ProgressBar(std::FILE* stream, bool interactive, uint64_t totalBytes, std::string label)
    : stream_(stream), interactive_(interactive), label_(std::move(label)), total_(totalBytes) {}

void ProgressBar::start() {
    started_ = Clock::now();
    running_ = true;
}

double ProgressBar::elapsedSeconds() const {
    return std::chrono::duration<double>(Clock::now() - started_).count();
}

std::string ProgressBar::Describe(double progress, uint64_t writtenBytes, uint64_t totalBytes,
                                  double elapsedSeconds) {
    const double p = Clamp(progress);
    std::string left = "--:--.-";
    if (p > 0) left = FormatDuration(elapsedSeconds * (1000.0 - p) / p);
    char text[160];
    std::snprintf(text, sizeof text, "%5.1f%%  %llu/%llu bytes  elapsed %s  left %s", p / 10.0,
                  static_cast<unsigned long long>(writtenBytes), static_cast<unsigned long long>(totalBytes),
                  FormatDuration(elapsedSeconds).c_str(), left.c_str());
    return text;
}

void ProgressBar::update(const EngineProgress& progress) {
    if (!running_) return;
    const bool report = progress.written > written_;  // an accepted data report, not the run's start
    written_ = progress.written;
    total_ = progress.total;
    progress_ = Clamp(progress.permille);
    if (stream_ == nullptr) return;
    if (interactive_) {
        const auto now = Clock::now();
        // Drawing is paced, not per report, so the run does not wait on the terminal.
        if (!shown_ || now - lastDraw_ >= kRedrawPeriod || progress_ >= 1000.0) draw();
        return;
    }
    // The scale is a sum of doubles (EngineProgress::permille): a tenth it should
    // reach exactly, as half of a 12-report section does, may come a hair short.
    const int tenths = static_cast<int>(std::floor(progress_ / 100.0 + 1e-6));
    if (tenths > tenthsShown_) {
        tenthsShown_ = tenths;
        printLine();
    } else if (report) {
        lineBehind_ = true;
    }
}

void ProgressBar::printLine() {
    std::fprintf(stream_, "%sProgress %s\n", label_.c_str(),
                 Describe(progress_, written_, total_, elapsedSeconds()).c_str());
    std::fflush(stream_);
    lineBehind_ = false;
}

std::string ProgressBar::barText() const {
    const int filled = static_cast<int>(progress_ * kBarWidth / 1000.0);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kBarWidth - filled), '-');
    const double elapsed = running_ ? elapsedSeconds() : finishedSeconds_;
    return "[" + bar + "] " + Describe(progress_, written_, total_, elapsed);
}

void ProgressBar::draw() {
    std::fprintf(stream_, "\r\033[K%s", barText().c_str());
    std::fflush(stream_);
    lastDraw_ = Clock::now();
    drawnProgress_ = progress_;
    shown_ = true;
}

void ProgressBar::suspend() {
    if (!shown_ || stream_ == nullptr) return;
    std::fputs("\r\033[K", stream_);
    std::fflush(stream_);
}

void ProgressBar::resume() {
    if (shown_ && running_) draw();
}

void ProgressBar::finish() {
    if (!running_) return;
    finishedSeconds_ = elapsedSeconds();
    if (stream_ == nullptr) {
        running_ = false;
        return;
    }
    // A run that ends between two tenths (or below 1000) still shows where it ended.
    if (!interactive_ && lineBehind_) printLine();
    if (shown_) {
        if (progress_ != drawnProgress_) draw();
        std::fputc('\n', stream_);
        std::fflush(stream_);
    }
    running_ = false;
    shown_ = false;
}
