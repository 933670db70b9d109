#pragma once

#include <chrono>

// The device's latency as a frame clock, as on a USB link polled once a frame:
// frames begin at the first report sent after restart(), one every latency, and
// a reply is due at the first frame boundary after its command was sent (its
// extra time, a Delay fault's, first added). Deadlines are absolute, so time the
// sender loses between frames is not added up over a run. Without latency a
// reply is due at once, plus its extra time. Times are on the caller's clock.
namespace sim {

class FrameClock {
public:
    using Nanos = std::chrono::nanoseconds;

    void restart() { started_ = false; }

    Nanos due(Nanos sentAt, Nanos extra, int latencyMs) {
        const Nanos frame = std::chrono::milliseconds(latencyMs > 0 ? latencyMs : 0);
        if (frame.count() == 0) return sentAt + extra;
        if (!started_) {
            started_ = true;
            origin_ = sentAt;
        }
        const Nanos since = sentAt + extra - origin_;
        return origin_ + (since / frame + 1) * frame;
    }

private:
    bool started_ = false;
    Nanos origin_{0};  // the first frame boundary since the restart
};

}  // namespace sim
