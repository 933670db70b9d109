#include "sim/FrameClock.h"

#include <algorithm>

namespace sim {

FrameClock::FrameClock(int frameMs) : frameMs_(std::max(frameMs, 0)) {}

void FrameClock::restart() {
    started_ = false;
    lastDue_ = Nanos{0};
}

FrameClock::Nanos FrameClock::due(Nanos arrivedAt, int delayMs) {
    // The latency is the frame; only what a reply has beyond it comes first.
    const Nanos extra = std::chrono::milliseconds(std::max(delayMs - frameMs_, 0));
    Nanos at = arrivedAt + extra;
    if (frameMs_ > 0) {
        const Nanos frame = std::chrono::milliseconds(frameMs_);
        if (!started_) origin_ = arrivedAt;
        at = origin_ + ((at - origin_) / frame + 1) * frame;
    }
    // The device answers in order: a reply never overtakes an earlier one.
    if (started_) at = std::max(at, lastDue_);
    started_ = true;
    lastDue_ = at;
    return at;
}

}  // namespace sim
