#pragma once

// The stand-in's run loop beyond CoreFoundation's calls: what the IOKit stand-in
// schedules on it (tasks posted from any thread, file descriptors as sources)
// and what its tests look at. CFRunLoopRef is a pointer to it.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <CoreFoundation/CoreFoundation.h>

#include <poll.h>

struct CFStandInRunLoopTimer;

namespace cfstandin {

// A run loop mode. Each name is kept once for the process, so that modes compare
// by address: a run, a wait or a source's check costs no string compare.
class Mode {
public:
    Mode(const std::string& name);  // NOLINT: a name is a mode
    Mode(const char* name) : Mode(std::string(name)) {}  // NOLINT
    const std::string& name() const { return *name_; }
    bool operator==(Mode other) const { return name_ == other.name_; }
    bool operator!=(Mode other) const { return name_ != other.name_; }
    bool operator<(Mode other) const { return std::less<const std::string*>()(name_, other.name_); }

private:
    friend Mode ModeOf(CFStringRef mode);
    explicit Mode(const std::string* kept) : name_(kept) {}
    const std::string* name_;
};

// The mode a CFString names (none: the empty name), found once per string.
Mode ModeOf(CFStringRef mode);

}  // namespace cfstandin

// A thread's run loop. Events from any thread are posted as tasks tagged with a
// mode; only the owning thread runs them, inside CFRunLoopRunInMode. A file
// descriptor can be a source too: while the loop runs in its mode it waits on
// the descriptor, and its handler runs on the loop's thread whenever it is readable.
struct CFStandInRunLoop : std::enable_shared_from_this<CFStandInRunLoop> {
    // Returns whether it reached its callback (a stale event does not count as handled).
    using Task = std::function<bool()>;

    ~CFStandInRunLoop();

    void post(cfstandin::Mode mode, Task task);
    // The handler is called with the loop's lock free each time the descriptor is
    // readable (or hung up); it reads what is there and says whether it reached a
    // callback. Returns the source's id for removeFd.
    int addFd(cfstandin::Mode mode, int fd, Task handler);
    // After it returns the handler is not called again (unless it is running now,
    // on the loop's own thread).
    void removeFd(int id);
    // A source of the mode that the loop does not wait on itself (a manager or
    // device scheduled here): while the mode has one, a run is not finished.
    void addSource(cfstandin::Mode mode);
    void removeSource(cfstandin::Mode mode);
    void addTimer(cfstandin::Mode mode, const std::shared_ptr<CFStandInRunLoopTimer>& timer);
    void removeTimer(const CFStandInRunLoopTimer* timer);
    void stop();
    CFRunLoopRunResult run(cfstandin::Mode mode, CFTimeInterval seconds, bool returnAfterSourceHandled);
    // The passes every run of this loop has made so far: an idle loop makes one
    // per wake, so a test can tell a loop that sleeps from one that spins.
    unsigned long passes();

private:
    struct Pending {
        cfstandin::Mode mode;
        Task task;
    };
    struct TimerEntry {
        cfstandin::Mode mode;
        std::shared_ptr<CFStandInRunLoopTimer> timer;
    };
    struct FdEntry {
        int id;
        cfstandin::Mode mode;
        int fd;
        std::shared_ptr<Task> handler;
    };

    bool hasTaskLocked(cfstandin::Mode mode) const;
    bool modeEmptyLocked(cfstandin::Mode mode) const;
    void wakeLocked();
    bool hasFdLocked(cfstandin::Mode mode) const;
    bool hasDueTimerLocked(cfstandin::Mode mode, std::chrono::steady_clock::time_point now) const;
    // Into `readable`, the ids of the mode's descriptor sources that are readable
    // now, or once one is within `until` when `wait` (then also woken by
    // wakeLocked); unlocks meanwhile.
    void pollFdsLocked(std::unique_lock<std::mutex>& lock, cfstandin::Mode mode, bool wait,
                       std::chrono::steady_clock::time_point until, std::vector<int>& readable);
    // The handler of a descriptor source; null once it is removed.
    std::shared_ptr<Task> handlerLocked(int id) const;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Pending> tasks_;
    std::vector<TimerEntry> timers_;
    std::map<cfstandin::Mode, int> sources_;
    std::vector<FdEntry> fds_;
    int nextFdId_ = 1;
    // pollFdsLocked's own, kept between calls so that a wait allocates nothing.
    // Only the loop's thread polls, and never while it polls already.
    std::vector<pollfd> watched_;
    std::vector<int> watchedIds_;
    int wakeFd_ = -1;       // an eventfd, made with the first descriptor source
    bool polling_ = false;  // the loop sleeps in poll, not on wake_
    int depth_ = 0;
    bool stopRequested_ = false;
    unsigned long passes_ = 0;
};
