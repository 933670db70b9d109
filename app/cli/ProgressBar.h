#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/engine/EngineEvents.h"

// The run's progress on a terminal: a bar redrawn in place when the stream is a
// terminal that takes escape sequences (`interactive`), otherwise one plain line
// per tenth of the way (after `label`, when several runs share the stream).
// Without a stream it only keeps count, for a display that draws barText()
// itself. The bar fits the terminal's width as it is at each drawing, so a
// window made narrower during a run never has it wrap. It shows what the engine tells: the
// percentage on the programs' scale (EngineProgress::permille, where every
// section weighs the same whatever its size) and the bytes written.
class ProgressBar {
public:
    // `totalBytes`: what the run writes, shown until its first progress.
    ProgressBar(std::FILE* stream, bool interactive, uint64_t totalBytes, std::string label = std::string());

    // Starts the elapsed time.
    void start();
    void update(const EngineProgress& progress);
    // Takes the bar off the line before other output, and puts it back after.
    void suspend();
    void resume();
    // Ends the progress: a bar is taken off its line, so that the next line
    // written is the last on the terminal; plain lines end with the last state.
    void finish();

    // The bar and its state as one line: "[###---]  50.0%  ...", in fewer than
    // `columns` characters (0: no limit): the bar is shortened first, then left
    // out, then the byte counts, the elapsed time and the time left.
    std::string barText(std::size_t columns = 0) const;
    static std::string Fit(double progress, uint64_t writtenBytes, uint64_t totalBytes, double elapsedSeconds,
                           std::size_t columns);

    // A time as minutes, seconds and tenths: "01:05.3".
    static std::string FormatDuration(double seconds);

    // One state as text: percentage, bytes written, elapsed and time left.
    static std::string Describe(double progress, uint64_t writtenBytes, uint64_t totalBytes, double elapsedSeconds);

private:
    using Clock = std::chrono::steady_clock;
    struct Parts {
        std::string percent, bytes, elapsed, left;
    };
    static Parts PartsOf(double progress, uint64_t writtenBytes, uint64_t totalBytes, double elapsedSeconds);
    void draw();
    void printLine();
    double elapsedSeconds() const;

    std::FILE* stream_;
    bool interactive_;
    std::string label_;
    uint64_t written_ = 0;
    uint64_t total_;
    Clock::time_point started_{};
    Clock::time_point lastDraw_{};
    bool running_ = false;
    double finishedSeconds_ = 0;  // the elapsed time the run ended at
    bool shown_ = false;  // a bar is on the current terminal line
    double progress_ = 0;
    int tenthsShown_ = 0;
    bool lineBehind_ = false;  // plain mode: a report came after the last line printed
};

// The columns of the terminal `stream` is on (80 when it does not say).
std::size_t TerminalColumns(std::FILE* stream);

// Whether `stream` is a terminal that takes escape sequences: not one whose TERM is "dumb".
bool DrawsInPlace(std::FILE* stream);
