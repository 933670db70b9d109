#pragma once

#include <signal.h>

#include <functional>
#include <thread>

// SIGINT, SIGTERM and SIGHUP while a command may write a device, the same in
// every mode: none of them cuts a run short. The first calls `first` at once,
// on a thread of this object's own; the command then finishes what is under
// way and ends as usual. A second calls `second` (which says what is left half
// written and closes the records) and ends the process at once with exit 130.
//
// Construct it before the command starts any thread: the three signals are
// blocked in the constructing thread and so in every thread it starts later,
// and only the watcher takes them, so that no wait of a run (a poll on the
// device, a sleep) is cut short by one. One at a time per process.
class StopSignals {
public:
    StopSignals(std::function<void(int signal)> first, std::function<void(int signal)> second);
    // Gives the signals back as they were before; one that came meanwhile and
    // was not taken is then the system's.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    void watch();

    std::function<void(int)> first_;
    std::function<void(int)> second_;
    int pipe_[2] = {-1, -1};
    sigset_t previousMask_{};
    struct sigaction previous_[3] {};
    std::thread watcher_;
};

// The exit status of a program ended by a second signal, as a shell reports Ctrl-C.
constexpr int kExitInterrupted = 130;
