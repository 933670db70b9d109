#include "app/cli/ProgressBar.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

constexpr int kBarWidth = 30;
constexpr auto kRedrawPeriod = std::chrono::milliseconds(50);

double Clamp(double progress) { return std::min(1000.0, std::max(0.0, progress)); }

std::string Duration(double seconds) {
    const long tenths = std::lround(seconds * 10);
    char text[32];
    std::snprintf(text, sizeof text, "%02ld:%02ld.%ld", tenths / 600, tenths / 10 % 60, tenths % 10);
    return text;
}

}  // namespace

ProgressBar::ProgressBar(std::FILE* stream, bool interactive, std::vector<uint32_t> sectionSizes)
    : stream_(stream), interactive_(interactive), sections_(std::move(sectionSizes)) {
    for (uint32_t size : sections_) totalBytes_ += size;
}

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
    if (p > 0) left = Duration(elapsedSeconds * (1000.0 - p) / p);
    char text[160];
    std::snprintf(text, sizeof text, "%5.1f%%  %llu/%llu bytes  elapsed %s  left %s", p / 10.0,
                  static_cast<unsigned long long>(writtenBytes), static_cast<unsigned long long>(totalBytes),
                  Duration(elapsedSeconds).c_str(), left.c_str());
    return text;
}

// One report of at most 16 bytes; the last of a section carries what is left of it.
void ProgressBar::countReport() {
    while (section_ < sections_.size() && sectionOffset_ >= sections_[section_]) {
        ++section_;
        sectionOffset_ = 0;
    }
    if (section_ == sections_.size()) return;
    const uint64_t bytes = std::min<uint64_t>(16, sections_[section_] - sectionOffset_);
    sectionOffset_ += 16;
    writtenBytes_ += bytes;
}

void ProgressBar::update(double progress) {
    if (!running_) return;
    const bool report = progress > rawProgress_;
    if (report) countReport();
    rawProgress_ = progress;
    progress_ = Clamp(progress);
    if (interactive_) {
        const auto now = Clock::now();
        // Drawing is paced, not per report, so the run does not wait on the terminal.
        if (!shown_ || now - lastDraw_ >= kRedrawPeriod || progress_ >= 1000.0) draw();
        return;
    }
    // A small tolerance: sections that split 1000 unevenly end a hair below it.
    const int tenths = static_cast<int>(std::floor(progress_ / 100.0 + 1e-6));
    if (tenths > tenthsShown_) {
        tenthsShown_ = tenths;
        printLine();
    } else if (report) {
        lineBehind_ = true;
    }
}

void ProgressBar::printLine() {
    std::fprintf(stream_, "Progress %s\n", Describe(progress_, writtenBytes_, totalBytes_, elapsedSeconds()).c_str());
    std::fflush(stream_);
    lineBehind_ = false;
}

void ProgressBar::draw() {
    const int filled = static_cast<int>(progress_ * kBarWidth / 1000.0);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kBarWidth - filled), '-');
    std::fprintf(stream_, "\r\033[K[%s] %s", bar.c_str(),
                 Describe(progress_, writtenBytes_, totalBytes_, elapsedSeconds()).c_str());
    std::fflush(stream_);
    lastDraw_ = Clock::now();
    drawnProgress_ = progress_;
    shown_ = true;
}

void ProgressBar::suspend() {
    if (!shown_) return;
    std::fputs("\r\033[K", stream_);
    std::fflush(stream_);
}

void ProgressBar::resume() {
    if (shown_ && running_) draw();
}

void ProgressBar::finish() {
    if (!running_) return;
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
