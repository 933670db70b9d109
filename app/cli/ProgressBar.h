#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The run's progress on a terminal: a bar redrawn in place when the stream is a
// terminal, otherwise one plain line per tenth of the way. Progress is on the
// engine's scale, 0 to 1000, where every section weighs the same whatever its size;
// the bytes written are counted from the reports themselves: each rise of the
// progress is one accepted data report, 16 bytes of the section being written.
class ProgressBar {
public:
    // `sectionSizes`: the sizes of the image's sections, in the order they are written.
    ProgressBar(std::FILE* stream, bool interactive, std::vector<uint32_t> sectionSizes);

    // Starts the elapsed time.
    void start();
    void update(double progress);
    // Takes the bar off the line before other output, and puts it back after.
    void suspend();
    void resume();
    // Leaves the last state on its own line.
    void finish();

    // One state as text: percentage, bytes written, elapsed and time left.
    static std::string Describe(double progress, uint64_t writtenBytes, uint64_t totalBytes, double elapsedSeconds);

private:
    using Clock = std::chrono::steady_clock;
    void draw();
    void printLine();
    void countReport();
    double elapsedSeconds() const;

    std::FILE* stream_;
    bool interactive_;
    std::vector<uint32_t> sections_;
    uint64_t totalBytes_ = 0;
    uint64_t writtenBytes_ = 0;
    std::size_t section_ = 0;     // the section the next report belongs to
    uint64_t sectionOffset_ = 0;  // its offset there
    double rawProgress_ = 0;      // the last value given, before clamping
    Clock::time_point started_{};
    Clock::time_point lastDraw_{};
    bool running_ = false;
    bool shown_ = false;  // a bar is on the current terminal line
    double progress_ = 0;
    double drawnProgress_ = -1;
    int tenthsShown_ = 0;
    bool lineBehind_ = false;  // plain mode: a report came after the last line printed
};
