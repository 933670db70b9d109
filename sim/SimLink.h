#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

#include "core/engine/Engine.h"
#include "core/engine/ReportLink.h"
#include "sim/FrameClock.h"
#include "sim/VirtualTavrin.h"

// A ReportLink to a VirtualTavrin in the same process: the engine's peer in the
// tests, the fuzz target, the benchmark and the command-line demo.
//
// The device's latency is the link's frame time (sim/FrameClock, the clock of
// every adapter): frames begin at the first report sent after an open, and a
// reply is due at the first frame boundary after its command was sent, so 8192
// exchanges at 1 ms take 8192 ms. Replies come in the order the device sent
// them. A reply that has not arrived when a receive's time-out runs
// out stays queued, and the next receive takes it first, as late input does on
// both platforms. A new open starts with an empty queue.
//
// Time: with TimeSource::Virtual nothing sleeps; a wait moves the link's own
// clock forward, so a run with time-outs and the 2 or 3 s settle takes
// microseconds and elapsedMs() still tells how long it would have taken. With
// TimeSource::Real every wait sleeps on the steady clock, for a demo that shows
// a device's latency (TavrinConfig::latencyMs) in real time.
//
// The link and its device are used by one thread at a time; read the device's
// state (flash, received reports) only when no run is under way.
namespace sim {

// How a transfer to a device that is not there (none open, or unplugged) ends.
enum class GoneDevice {
    FailsAtOnce,  // DeviceGone at once, as the macOS backend and hidapi tell it
    TimesOut,     // TimedOut after the full time-out, a write or read that never completes:
                  // the Windows program's device as the engine's tests meet it
};

enum class TimeSource { Virtual, Real };

struct SimLinkOptions {
    bool devicePresent = true;  // false: open finds nothing
    uint32_t vendorId = 0;      // the ids the device answers to; 0 matches any id
    uint32_t productId = 0;
    GoneDevice gone = GoneDevice::FailsAtOnce;
    TimeSource time = TimeSource::Virtual;
};

class SimLink : public ReportLink {
public:
    // The link does not own `device`, which must outlive it.
    explicit SimLink(VirtualTavrin& device, const SimLinkOptions& options = SimLinkOptions());

    // True when a device is present, plugged and answers to the ids. Stores
    // `timeoutMs` either way and drops every queued reply.
    [[nodiscard]] bool open(uint32_t vendorId, uint32_t productId, int timeoutMs) override;

    // Hands the report to the device and queues its replies: Done. When no
    // device is open or it has been unplugged, as GoneDevice says.
    [[nodiscard]] LinkResult send(const Report& report) override;

    // Takes the oldest queued reply that arrives within the time-out: Done.
    // TimedOut, with `reply` untouched, when none does, after the full time-out.
    // When no device is open or it has been unplugged, even with replies queued,
    // as GoneDevice says.
    [[nodiscard]] LinkResult receive(Report& reply) override;

    // Takes the oldest queued reply that arrives within the time-out, as receive
    // would, and drops it. Done when one came.
    LinkResult discardReply() override;

    // Drops the queued replies that have arrived by now; those still on their way stay.
    void discardQueued() override;

    void close() override;

    // Whether a later open finds the device (a Connect after it was pulled out).
    void setDevicePresent(bool present) { options_.devicePresent = present; }

    // An EngineClock that waits on this link's time source, for the settle after
    // the end reply; with virtual time it only moves the link's clock.
    EngineClock& clock() { return clock_; }

    // Time that has passed on the link's time source since construction.
    int64_t elapsedMs() const;

    bool isOpen() const { return open_; }
    int openCalls() const { return openCalls_; }
    int closeCalls() const { return closeCalls_; }
    int sendCalls() const { return sendCalls_; }
    int receiveCalls() const { return receiveCalls_; }
    int discardedReplies() const { return discardedReplies_; }
    // Replies taken by a receive that answer another report than the one last
    // sent: an earlier command's answer, read as if it answered the current one.
    int staleReplies() const { return staleReplies_; }
    int queuedReplies() const { return static_cast<int>(queue_.size()); }

private:
    using Nanos = std::chrono::nanoseconds;

    class LinkClock : public EngineClock {
    public:
        explicit LinkClock(SimLink& link) : link_(link) {}
        void sleepMs(int ms) override;

    private:
        SimLink& link_;
    };

    struct Pending {
        Report bytes;
        Nanos arrival;
        int64_t answers;  // the device's receivedAt() position of the command it answers
    };

    // Waits up to the time-out for the oldest queued reply and takes it off the
    // queue: Done, or what the wait ended in.
    LinkResult takeFront(Pending& taken);
    // The device is not usable: what GoneDevice says, after its wait.
    LinkResult gone();
    Nanos now() const;
    void waitUntil(Nanos when);
    Nanos timeout() const { return std::chrono::milliseconds(timeoutMs_ > 0 ? timeoutMs_ : 0); }
    bool usable() const { return open_ && device_.plugged(); }

    VirtualTavrin& device_;
    SimLinkOptions options_;
    LinkClock clock_{*this};
    std::chrono::steady_clock::time_point epoch_;
    Nanos virtualNow_{0};
    std::deque<Pending> queue_;  // in the device's order, so also by arrival
    FrameClock frames_;          // started again by each open and close
    bool open_ = false;
    int timeoutMs_ = 0;
    int openCalls_ = 0;
    int closeCalls_ = 0;
    int sendCalls_ = 0;
    int receiveCalls_ = 0;
    int staleReplies_ = 0;
    int discardedReplies_ = 0;
};

}  // namespace sim
