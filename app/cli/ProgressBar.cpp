#include "app/cli/ProgressBar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

constexpr int kBarWidth = 30;
// Narrower than this, a bar tells too little: the numbers take its place.
constexpr int kMinBarWidth = 10;
constexpr auto kRedrawPeriod = std::chrono::milliseconds(50);

double Clamp(double progress) { return std::min(1000.0, std::max(0.0, progress)); }

}  // namespace

// The state's pieces, each after the two spaces that part it from the one before.
ProgressBar::Parts ProgressBar::PartsOf(double progress, uint64_t writtenBytes, uint64_t totalBytes,
                                        double elapsedSeconds) {
    const double p = Clamp(progress);
    char percent[16];
    std::snprintf(percent, sizeof percent, "%5.1f%%", p / 10.0);
    char bytes[64];
    std::snprintf(bytes, sizeof bytes, "  %llu/%llu bytes", static_cast<unsigned long long>(writtenBytes),
                  static_cast<unsigned long long>(totalBytes));
    return {percent, bytes, "  elapsed " + FormatDuration(elapsedSeconds),
            "  left " + (p > 0 ? FormatDuration(elapsedSeconds * (1000.0 - p) / p) : std::string("--:--.-"))};
}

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
    const Parts parts = PartsOf(progress, writtenBytes, totalBytes, elapsedSeconds);
    return parts.percent + parts.bytes + parts.elapsed + parts.left;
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

std::string ProgressBar::Fit(double progress, uint64_t writtenBytes, uint64_t totalBytes, double elapsedSeconds,
                             std::size_t columns) {
    const double p = Clamp(progress);
    const auto [percent, bytes, elapsed, left] = PartsOf(progress, writtenBytes, totalBytes, elapsedSeconds);
    const std::string full = percent + bytes + elapsed + left;
    // Measured as if every byte were written, so that the bar keeps its width through the run.
    const std::size_t growth = PartsOf(progress, totalBytes, totalBytes, elapsedSeconds).bytes.size() - bytes.size();
    const auto fits = [columns](const std::string& text, std::size_t more = 0) {
        return columns == 0 || text.size() + more < columns;
    };
    for (int width = kBarWidth; width >= kMinBarWidth; --width) {
        const int filled = static_cast<int>(p * width / 1000.0);
        const std::string line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                                 std::string(static_cast<std::size_t>(width - filled), '-') + "] " + full;
        if (fits(line, growth)) return line;
    }
    if (fits(full, growth)) return full;
    for (const std::string& line : {percent + elapsed + left, percent + left, percent})
        if (fits(line)) return line;
    return percent.substr(0, columns - 1);
}

std::string ProgressBar::barText(std::size_t columns) const {
    const double elapsed = running_ ? elapsedSeconds() : finishedSeconds_;
    return Fit(progress_, written_, total_, elapsed, columns);
}

std::size_t TerminalColumns(std::FILE* stream) {
    winsize size{};
    if (stream != nullptr && ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

bool DrawsInPlace(std::FILE* stream) {
    if (stream == nullptr || isatty(fileno(stream)) == 0) return false;
    const char* term = std::getenv("TERM");
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

void ProgressBar::draw() {
    // Read at each drawing: the terminal may have been resized (SIGWINCH) since.
    const std::size_t columns = TerminalColumns(stream_);
    std::fprintf(stream_, "\r\033[K%s", barText(columns > label_.size() ? columns - label_.size() : 1).c_str());
    std::fflush(stream_);
    lastDraw_ = Clock::now();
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
        std::fputs("\r\033[K", stream_);
        std::fflush(stream_);
    }
    running_ = false;
    shown_ = false;
}
