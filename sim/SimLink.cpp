/*
 * Hands reports to the virtual device by direct calls and plays its answers back on a real or
 * virtual time line. send runs the device at once and queues each reply with a computed arrival
 * time; receive and discardReply share takeFront, which waits for that time or for the deadline.
 * Times count from the link's construction, and waits go through waitUntil, the one place that
 * either sleeps or moves a number forward. Until open succeeds, transfers end as gone() decides.
 */
#include "sim/SimLink.h"

#include <algorithm>
#include <thread>

namespace sim {

SimLink::SimLink(VirtualTavrin& device, const SimLinkOptions& options)
    : device_(device),
      options_(options),
      epoch_(std::chrono::steady_clock::now()),
      frames_(device.config().latencyMs) {}

SimLink::Nanos SimLink::now() const {
    if (options_.time == TimeSource::Real)
        return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now() - epoch_);
    return virtualNow_;
}

void SimLink::waitUntil(Nanos when) {
    if (options_.time == TimeSource::Real) {
        // One sleep may end a little early on Windows (its timer's granularity):
        // sleep again until the steady clock has reached the deadline.
        const auto deadline = epoch_ + when;
        while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_until(deadline);
    } else {
        // The virtual clock never runs backwards: waiting for a reply whose arrival has already
        // passed takes no time.
        virtualNow_ = std::max(virtualNow_, when);
    }
}

int64_t SimLink::elapsedMs() const { return std::chrono::duration_cast<std::chrono::milliseconds>(now()).count(); }

void SimLink::LinkClock::sleepMs(int ms) {
    if (ms > 0) link_.waitUntil(link_.now() + std::chrono::milliseconds(ms));
}

bool SimLink::open(uint32_t vendorId, uint32_t productId, int timeoutMs) {
    ++openCalls_;
    timeoutMs_ = timeoutMs;
    queue_.clear();
    frames_.restart();
    const bool idsMatch = (options_.vendorId == 0 || options_.vendorId == vendorId) &&
                          (options_.productId == 0 || options_.productId == productId);
    open_ = options_.devicePresent && device_.plugged() && idsMatch;
    return open_;
}

LinkResult SimLink::gone() {
    if (options_.gone == GoneDevice::FailsAtOnce) return LinkResult::DeviceGone;
    waitUntil(now() + timeout());
    return LinkResult::TimedOut;
}

LinkResult SimLink::send(const Report& report) {
    ++sendCalls_;
    if (!usable()) return gone();
    // Read before the device runs, so that several replies to one report count from the same
    // instant.
    const Nanos sentAt = now();
    for (const Reply& reply : device_.handle(report.data(), static_cast<int>(report.size()))) {
        Pending pending{};
        std::copy(reply.bytes.begin(), reply.bytes.end(), pending.bytes.begin());
        pending.arrival = frames_.due(sentAt, reply.delayMs);
        pending.answers = reply.answers;
        queue_.push_back(pending);
    }
    return LinkResult::Done;
}

LinkResult SimLink::takeFront(Pending& taken) {
    if (!usable()) return gone();
    const Nanos deadline = now() + timeout();
    // The deadline itself still counts: at 50 ms with a time-out of 100 ms, a reply due at 150 is
    // taken, while one due at 151 stays queued and the wait ends at 150.
    if (!queue_.empty() && queue_.front().arrival <= deadline) {
        taken = queue_.front();
        queue_.pop_front();
        waitUntil(taken.arrival);
        return LinkResult::Done;
    }
    waitUntil(deadline);
    return LinkResult::TimedOut;
}

LinkResult SimLink::receive(Report& reply) {
    ++receiveCalls_;
    Pending pending{};
    const LinkResult result = takeFront(pending);
    if (result != LinkResult::Done) return result;
    const Packet* answered = device_.receivedAt(pending.answers);
    // Compares the reports' contents, not their positions, so a late answer to an earlier but
    // identical report is not counted as stale.
    if (answered == nullptr || *answered != device_.received().back()) ++staleReplies_;
    reply = pending.bytes;
    return LinkResult::Done;
}

LinkResult SimLink::discardReply() {
    Pending pending{};
    const LinkResult result = takeFront(pending);
    if (result == LinkResult::Done) ++discardedReplies_;
    return result;
}

void SimLink::discardQueued() {
    // Arrival times never decrease along the queue, so the first reply still to come ends the
    // loop.
    while (!queue_.empty() && queue_.front().arrival <= now()) {
        queue_.pop_front();
        ++discardedReplies_;
    }
}

void SimLink::close() {
    ++closeCalls_;
    open_ = false;
    queue_.clear();
    frames_.restart();
}

}  // namespace sim
