#pragma once

#include <functional>
#include <string>

// While a run writes firmware the system must neither sleep, shut down nor idle
// away: a write cut short can leave the device unable to start. A RunHold asks
// the system for that while it lives: made as the run begins, destroyed as it
// ends. One backend per platform, chosen in CMake: on Linux an inhibitor lock
// from logind on the system bus, on macOS an activity of the process.
// A hold may be made and destroyed on any thread; each is used by one thread.
class RunHold {
public:
    // Where the shell shows a line for the user; by default, standard error.
    using Notice = std::function<void(const std::string& line)>;

    // Begins the hold for a run that writes to a `deviceName` (the configuration's
    // name of the device). Blocks until the system answers, at most kAnswerMs.
    // Where the system cannot be asked, the run goes on without the hold, and the
    // first such hold of the process gives `notice` one line:
    // "<program>: can't hold off sleep or shutdown during the update (<reason>)".
    RunHold(const char* program, const std::string& deviceName, const Notice& notice = Notice());
    // Ends the hold.
    ~RunHold();
    RunHold(const RunHold&) = delete;
    RunHold& operator=(const RunHold&) = delete;

    // True while the system grants the hold.
    bool held() const;

    static constexpr int kAnswerMs = 5000;

private:
    int m_lock = -1;                   // Linux: logind's descriptor; the lock holds while it is open
    const void* m_activity = nullptr;  // macOS: the activity's token, retained
};
