#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

// The run's progress on a terminal: a bar redrawn in place when the stream is a
// terminal, otherwise one plain line per tenth of the way. Progress is on the
// engine's scale, 0 to 1000; `totalBytes` is what 1000 stands for.
class ProgressBar {
public:
    ProgressBar(std::FILE* stream, bool interactive, uint64_t totalBytes);

    // Starts the elapsed time.
    void start();
    void update(double progress);
    // Takes the bar off the line before other output, and puts it back after.
    void suspend();
    void resume();
    // Leaves the last state on its own line.
    void finish();

    // One state as text: percentage, bytes written, elapsed and time left.
    static std::string Describe(double progress, uint64_t totalBytes, double elapsedSeconds);

private:
    using Clock = std::chrono::steady_clock;
    void draw();
    double elapsedSeconds() const;

    std::FILE* stream_;
    bool interactive_;
    uint64_t totalBytes_;
    Clock::time_point started_{};
    Clock::time_point lastDraw_{};
    bool running_ = false;
    bool shown_ = false;  // a bar is on the current terminal line
    double progress_ = 0;
    double drawnProgress_ = -1;
    int tenthsShown_ = 0;
};
