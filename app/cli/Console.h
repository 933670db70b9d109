#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/cli/ProgressBar.h"

// The program's human output, safe from several threads: status lines to `out`
// (none when it is null, as with --json), diagnostics and progress to `err`.
// Progress of one run is a bar on a terminal, a line per tenth otherwise; of
// several runs, one line per run redrawn in place on a terminal, labelled lines
// per tenth otherwise. Every line written steps around the progress shown.
class Console {
public:
    Console(std::FILE* out, std::FILE* err);
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    void outLine(const std::string& line);
    void errLine(const std::string& line);

    // Starts the progress of one run per label (one run: an empty label), each
    // to write `totalBytes`.
    void startProgress(const std::vector<std::string>& labels, uint64_t totalBytes);
    void progress(std::size_t run, const EngineProgress& progress);
    // One run has ended: its elapsed time stops, and its last state is shown.
    void finishRun(std::size_t run);
    // Leaves the last state on the terminal and ends the progress.
    void finishProgress();

    // Takes every progress and the status line off the terminal for good, for
    // the last lines of a program cut short.
    void dropProgress();

    // Runs that come and go, as a station's do: on a terminal, a line each
    // under the others while it runs, and a status line under them all;
    // elsewhere neither (the progress of a run is then not shown).
    // addRun returns the run's number for progress() and finishRun(), kept
    // until endRun; a number is used again after that.
    std::size_t addRun(const std::string& label, uint64_t totalBytes);
    void endRun(std::size_t run);
    // The status line (empty: none).
    void setStatus(const std::string& text);

    bool errIsTerminal() const { return errTerminal_; }

private:
    void write(std::FILE* stream, const std::string& line);
    void hide();
    void show();
    void drawBoard();

    std::mutex mutex_;
    std::FILE* out_;
    std::FILE* err_;
    bool errTerminal_;
    std::vector<std::unique_ptr<ProgressBar>> bars_;  // null: a run ended (addRun) or not shown
    std::vector<std::string> labels_;  // padded to one width when drawn; addRun's: empty when free
    std::string status_;
    bool board_ = false;               // several runs drawn as lines in place
    int boardShown_ = 0;               // lines of the board on the terminal now
    std::chrono::steady_clock::time_point lastDraw_{};
};
