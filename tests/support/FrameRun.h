#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "core/config/UpdaterSettings.h"
#include "core/engine/Engine.h"
#include "core/image/BinBuffer.h"
#include "sim/image/TestImage.h"
#include "tests/support/RecordingHost.h"

// One run at 1 ms frames, the same through every adapter of the virtual Tavrin
// (the in-process link, the virtual HID bus, the named pipe), held to one rule:
// the device's latency is a frame clock, so an exchange takes what the transport
// and the host take without any latency, rounded up to whole frames, and at
// least one frame. First the run without latency tells the transport's time;
// then, at 1 ms frames, the host spends what is left of half a frame on each
// progress step, as a window redraws its bar between exchanges. A frame clock
// absorbs that time: an exchange a frame. A delay counted from each command's
// arrival cannot: no exchange is then shorter than the latency plus the
// transport and the host, half a frame more.
//
// Both holds stand on a loaded machine, where the sender misses frames and the
// replies come late by varying amounts: the run's whole time is counted against
// its exchanges (each reply is due a whole frame after the one before, so load
// can only lengthen it), and the quickest exchange is held to the frames it
// needs, where a delay from each command could never bring one that low.
namespace framerun {

constexpr int kFrameMs = 1;
constexpr int kImageSize = 0x4000;

// The run's layout: one section at 0, the ids 0x1209/0x0001.
inline UpdaterSettings Settings(UpdaterSettings s) {
    s.m_iVID = 0x1209;
    s.m_iPID = 0x0001;
    s.m_BinSize = kImageSize;
    s.m_BinSection = {{0, kImageSize, 0}};
    s.m_TimeoutTime = 1000;
    s.m_ErrorReTryCount = 3;
    return s;
}

inline CBinBuffer Image() { return testimage::RawImage(kImageSize); }

// Busy rather than asleep: a sleep's granularity (a whole millisecond under
// Wine) would miss frames by itself. Keeps when each progress step came: one
// step per data report, so the steps' spacing is the time of an exchange.
class BusyHost : public RecordingHost {
public:
    explicit BusyHost(std::chrono::steady_clock::duration busy = {}) : busy_(busy) {
        steps.reserve(kImageSize / 16 + 1);
    }
    void setProgress(double value) override {
        steps.push_back(std::chrono::steady_clock::now());
        RecordingHost::setProgress(value);
        const auto until = steps.back() + busy_;
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    // The tenth percentile of the steps' spacing in ms; -1 without steps.
    double quickExchangeMs() const {
        std::vector<double> spacing;
        for (size_t i = 1; i < steps.size(); ++i)
            spacing.push_back(std::chrono::duration<double, std::milli>(steps[i] - steps[i - 1]).count());
        if (spacing.empty()) return -1;
        std::nth_element(spacing.begin(), spacing.begin() + spacing.size() / 10, spacing.end());
        return spacing[spacing.size() / 10];
    }
    // The quickest exchange and the time from the first step to the last, in ms; -1 without two steps.
    double quickestExchangeMs() const {
        double quickest = -1;
        for (size_t i = 1; i < steps.size(); ++i) {
            const double ms = std::chrono::duration<double, std::milli>(steps[i] - steps[i - 1]).count();
            if (quickest < 0 || ms < quickest) quickest = ms;
        }
        return quickest;
    }
    double spanMs() const {
        if (steps.size() < 2) return -1;
        return std::chrono::duration<double, std::milli>(steps.back() - steps.front()).count();
    }
    std::vector<std::chrono::steady_clock::time_point> steps;

private:
    std::chrono::steady_clock::duration busy_;
};

// The settle after the end reply is the device's time, not the link's: not slept.
class NoSettle : public EngineClock {
public:
    void sleepMs(int ms) override { settled += ms; }
    int settled = 0;
};

// Runs `run(latencyMs, host)` without latency, then at kFrameMs with a host that
// fills half a frame, and holds the second to the frames the first needs.
template <class Run>
void ExpectFrameClock(Run run) {
    using Ms = std::chrono::duration<double, std::milli>;
    BusyHost bare;
    run(0, bare);
    const double transportMs = bare.quickExchangeMs();
    ASSERT_GT(transportMs, 0) << "no progress";
    const double busyMs = std::max(0.5 * kFrameMs - transportMs, 0.0);
    BusyHost framed(std::chrono::duration_cast<std::chrono::steady_clock::duration>(Ms(busyMs)));
    run(kFrameMs, framed);
    const double frames = std::max(std::ceil((transportMs + busyMs) / kFrameMs), 1.0);
    const auto said = [&] {
        return ::testing::Message() << "without latency an exchange took " << transportMs << " ms, the host then "
                                    << busyMs << " ms more; " << framed.steps.size() << " steps";
    };
    // Reply k+1 is due at a boundary after reply k's: n steps span n - 2 frames at least.
    ASSERT_GT(framed.steps.size(), 2u) << said();
    EXPECT_GE(framed.spanMs(), static_cast<double>(framed.steps.size() - 2) * kFrameMs) << said();
    // A delay from each command makes every exchange last the latency, the host
    // and the transport; a frame clock lets one make its frames, load or not.
    EXPECT_LT(framed.quickestExchangeMs(), (frames + 0.25) * kFrameMs) << said();
}

}  // namespace framerun
