/*
 * Shares one terminal between text lines and live progress. Lines and progress calls may come from
 * several threads, so the public methods here take mutex_, and the private helpers rely on it
 * being held. Progress has two forms: bars that draw themselves, or a board, where the bars only
 * keep state and drawBoard prints them with the status line below. A text line goes out between
 * hide() and show(), which lands it above the progress.
 */
#include "app/cli/Console.h"

#include "app/cli/Session.h"


#include <algorithm>

namespace {

constexpr auto kRedrawPeriod = std::chrono::milliseconds(50);

}  // namespace

Console::Console(std::FILE* out, std::FILE* err)
    : out_(out), err_(err), errTerminal_(DrawsInPlace(err)) {}

void Console::write(std::FILE* stream, const std::string& line) {
    if (stream == nullptr) return;
    hide();
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    // Flushed before show(), since the progress may go to another stream and must not reach the
    // terminal ahead of this line.
    std::fflush(stream);
    show();
}

void Console::outLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    write(out_, line);
}

void Console::errLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    write(err_, line);
}

void Console::hide() {
    if (!board_) {
        for (auto& bar : bars_)
            if (bar) bar->suspend();
        return;
    }
    // The cursor rests on the board's last line, so a board of 3 lines needs 2 steps up. Zeroing
    // the count afterwards makes a second hide() harmless.
    if (boardShown_ == 0) return;
    // Back to the board's first line, then clear to the end of the screen.
    if (boardShown_ > 1) std::fprintf(err_, "\033[%dA", boardShown_ - 1);
    std::fputs("\r\033[J", err_);
    std::fflush(err_);
    boardShown_ = 0;
}

void Console::show() {
    if (!board_) {
        for (auto& bar : bars_)
            if (bar) bar->resume();
        return;
    }
    if (!bars_.empty() || !status_.empty()) drawBoard();
}

void Console::drawBoard() {
    hide();
    std::size_t width = 0;
    for (std::size_t i = 0; i < bars_.size(); ++i)
        if (bars_[i]) width = std::max(width, DisplayWidth(labels_[i]));
    // Each line fits the terminal as it is now: a line that wrapped would leave
    // a row behind that the next drawing does not go back over.
    const std::size_t columns = TerminalColumns(err_);
    std::string text;
    int lines = 0;
    auto add = [&](const std::string& line) {
        // The newline goes between lines and not after the last, as hide() counts on. With 80
        // columns, a line of 80 bytes or more is cut to 79.
        if (lines++ > 0) text += '\n';
        text += line.size() < columns ? line : line.substr(0, columns - 1);
    };
    for (std::size_t i = 0; i < bars_.size(); ++i) {
        if (!bars_[i]) continue;
        const std::string label = labels_[i] + std::string(width - DisplayWidth(labels_[i]), ' ') + "  ";
        // An 80-column terminal and a 12-byte label leave 68 for the bar. The fallback is 1,
        // because barText takes 0 as no limit.
        add(label + bars_[i]->barText(columns > label.size() ? columns - label.size() : 1));
    }
    if (!status_.empty()) add(status_);
    std::fputs(text.c_str(), err_);
    std::fflush(err_);
    boardShown_ = lines;
    lastDraw_ = std::chrono::steady_clock::now();
}

void Console::startProgress(const std::vector<std::string>& labels, uint64_t totalBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    bars_.clear();
    labels_.clear();
    board_ = labels.size() > 1 && errTerminal_;
    std::size_t width = 0;
    for (const std::string& label : labels) width = std::max(width, label.size());
    for (const std::string& label : labels) {
        labels_.push_back(label + std::string(width - label.size(), ' '));
        if (board_) {
            // A null stream keeps the bar from printing by itself.
            bars_.push_back(std::make_unique<ProgressBar>(nullptr, false, totalBytes));
        } else {
            const std::string prefix = label.empty() ? std::string() : label + ": ";
            bars_.push_back(std::make_unique<ProgressBar>(err_, errTerminal_, totalBytes, prefix));
        }
        bars_.back()->start();
    }
    if (board_) drawBoard();
}

void Console::progress(std::size_t run, const EngineProgress& progress) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (run >= bars_.size() || !bars_[run]) return;
    bars_[run]->update(progress);
    // The bar takes in each update, but drawing is paced; finishRun and finishProgress draw
    // without waiting.
    if (board_ && std::chrono::steady_clock::now() - lastDraw_ >= kRedrawPeriod) drawBoard();
}

void Console::finishRun(std::size_t run) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (run >= bars_.size() || !bars_[run]) return;
    if (board_) {
        bars_[run]->finish();
        drawBoard();
    } else if (bars_.size() > 1) {
        bars_[run]->finish();  // a single bar is finished with the progress
    }
}

void Console::finishProgress() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& bar : bars_)
        if (bar) bar->finish();
    if (board_) {
        drawBoard();
        std::fputc('\n', err_);
        std::fflush(err_);
        // The board stays on the terminal as plain text: with the count at 0, a later hide() does
        // not erase it.
        boardShown_ = 0;
    }
    bars_.clear();
    board_ = false;
}

void Console::dropProgress() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Must precede the clearing, as hide() reads board_ and bars_ to know what to erase.
    hide();
    bars_.clear();
    labels_.clear();
    status_.clear();
    board_ = false;
}

// Takes the lowest free number: after runs 0, 1 and 2, ending 1 makes the next run 1. An empty
// label marks a free slot, so a run needs a non-empty one to hold its number.
std::size_t Console::addRun(const std::string& label, uint64_t totalBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    board_ = errTerminal_;
    std::size_t run = 0;
    while (run < labels_.size() && !labels_[run].empty()) ++run;
    if (run == labels_.size()) {
        labels_.emplace_back();
        bars_.emplace_back();
    }
    labels_[run] = label;
    if (board_) {
        bars_[run] = std::make_unique<ProgressBar>(nullptr, false, totalBytes);
        bars_[run]->start();
        drawBoard();
    }
    return run;
}

void Console::endRun(std::size_t run) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (run >= labels_.size()) return;
    // The slot is emptied, not erased, so the other runs keep their numbers.
    labels_[run].clear();
    bars_[run].reset();
    if (board_) drawBoard();
}

void Console::setStatus(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (text == status_) return;
    board_ = errTerminal_;
    status_ = text;
    if (board_) drawBoard();
}
