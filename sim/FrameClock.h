#pragma once

#include <chrono>

// When the virtual Tavrin's replies are due, the same for every adapter that puts
// it behind a link: the in-process link, the virtual HID bus and the named pipe.
//
// The device's latency is the link's frame time, as on a USB link polled once a
// frame: frames begin with the first report answered after a restart, one every
// frame time, and a reply is due at the first frame boundary after its command
// arrived (a Delay fault's extra time first added). Deadlines are absolute, so
// time the sender loses between frames is not added up over a run: 8192
// exchanges at 1 ms take 8192 ms, unless the sender misses whole frames. Without
// a frame time a reply is due at once (plus a Delay fault's time). A reply is
// never due before one the device sent earlier.
//
// Times are durations on the caller's own time line: a virtual clock, or the
// steady clock's time since its epoch. Not thread-safe.
namespace sim {

class FrameClock {
public:
    using Nanos = std::chrono::nanoseconds;

    // `frameMs` is the device's latency (TavrinConfig::latencyMs); 0 or less: no frames.
    explicit FrameClock(int frameMs);

    // A new connection: frames begin again with its first report, and earlier replies no longer count.
    void restart();

    // When a reply is due that the device gave with `delayMs` (Reply::delayMs: its
    // latency and a Delay fault's time) to a command that reached it at `arrivedAt`.
    Nanos due(Nanos arrivedAt, int delayMs);

private:
    int frameMs_;
    bool started_ = false;
    Nanos origin_{0};  // the first frame boundary since the restart
    Nanos lastDue_{0};
};

// The steady clock's now as a FrameClock time, and back.
inline FrameClock::Nanos SteadyNow() {
    return std::chrono::duration_cast<FrameClock::Nanos>(std::chrono::steady_clock::now().time_since_epoch());
}
inline std::chrono::steady_clock::time_point SteadyPoint(FrameClock::Nanos t) {
    return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(t));
}

}  // namespace sim
