#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/engine/EngineEvents.h"

// The run's progress on a terminal: a bar redrawn in place when the stream is a
// terminal, otherwise one plain line per tenth of the way (after `label`, when
// several runs share the stream). Without a stream it only keeps count, for a
// display that draws barText() itself. It shows what the engine tells: the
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
    // Leaves the last state on its own line.
    void finish();

    // The bar and its state as one line: "[###---]  50.0%  ...".
    std::string barText() const;

    // A time as minutes, seconds and tenths: "01:05.3".
    static std::string FormatDuration(double seconds);

    // One state as text: percentage, bytes written, elapsed and time left.
    static std::string Describe(double progress, uint64_t writtenBytes, uint64_t totalBytes, double elapsedSeconds);

private:
    using Clock = std::chrono::steady_clock;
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
    double drawnProgress_ = -1;
    int tenthsShown_ = 0;
    bool lineBehind_ = false;  // plain mode: a report came after the last line printed
};
