/*
 * Stop signals are handed from a signal handler to an ordinary thread through a pipe: the handler
 * writes only the signal's number, and the watcher thread reads it and runs the callbacks, which
 * may then do things a handler may not. The destructor ends the watcher with a zero byte, a value
 * no signal has.
 */
#include "app/cli/StopSignals.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The watcher's end of the pipe the handler writes to.
volatile int gWrite = -1;

void OnSignal(int signal) {
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    if (gWrite >= 0) (void)!write(gWrite, &byte, 1);
    errno = saved;
}

sigset_t Stops() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    return set;
}

}  // namespace

StopSignals::StopSignals(std::function<void(int)> first, std::function<void(int)> second)
    : first_(std::move(first)), second_(std::move(second)) {
    if (pipe(pipe_) != 0) {
        // No handler is installed without a pipe; the -1 tells the destructor there is nothing to
        // undo.
        pipe_[0] = pipe_[1] = -1;
        return;
    }
    const sigset_t stops = Stops();
    pthread_sigmask(SIG_BLOCK, &stops, &previousMask_);
    gWrite = pipe_[1];
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < 3; ++i) sigaction(kSignals[i], &action, &previous_[i]);
    watcher_ = std::thread([this] { watch(); });
}

StopSignals::~StopSignals() {
    if (pipe_[1] < 0) return;
    const unsigned char done = 0;
    (void)!write(pipe_[1], &done, 1);
    watcher_.join();
    for (std::size_t i = 0; i < 3; ++i) sigaction(kSignals[i], &previous_[i], nullptr);
    gWrite = -1;
    pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    close(pipe_[0]);
    close(pipe_[1]);
}

void StopSignals::watch() {
    const sigset_t stops = Stops();
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    int taken = 0;
    for (;;) {
        unsigned char byte = 0;
        const ssize_t got = read(pipe_[0], &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1 || byte == 0) break;
        if (++taken == 1) {
            first_(byte);
            continue;
        }
        second_(byte);
        // _exit runs no destructors and flushes no stdio buffers, so pending output is written
        // here.
        std::fflush(nullptr);
        _exit(kExitInterrupted);
    }
    // Back to the others' mask, so the handler never runs on a thread that has ended.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}
