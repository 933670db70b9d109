/*
 * Puts a VirtualTavrin on the virtual HID bus. The bus's output handler calls onOutput, which
 * hands the report to the device and queues the replies by due time; the adapter's own thread runs
 * serve, which takes them off the queue and delivers them. One mutex guards the device, the queue
 * and the flags, and one condition variable wakes both serve and waitDelivered. Calls into the bus
 * are made with that mutex released.
 */
#include "sim/hidbus/HidBusTavrin.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/FrameClock.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

struct Outgoing {
    std::vector<uint8_t> bytes;
    bool unplug = false;  // the cable goes rather than a report
};

}  // namespace

struct HidBusTavrin::State {
    explicit State(const TavrinConfig& config) : tavrin(config), frames(config.latencyMs) {}

    void onOutput(const std::vector<uint8_t>& report) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping || unplugged) return;
            // An Unplug fault gives no reply to recognise it by, so it is found by comparing
            // plugged() before and after handle().
            const bool wasPlugged = tavrin.plugged();
            const FrameClock::Nanos arrived = SteadyNow();
            for (const Reply& reply : tavrin.handle(report.data(), static_cast<int>(report.size())))
                outgoing.emplace(SteadyPoint(frames.due(arrived, reply.delayMs)),
                                 Outgoing{std::vector<uint8_t>(reply.bytes.begin(), reply.bytes.end()), false});
            // Queued at the arrival time, so replies already due go out first, while those due
            // later come after it and are dropped by serve.
            if (wasPlugged && !tavrin.plugged()) outgoing.emplace(SteadyPoint(arrived), Outgoing{{}, true});
        }
        changed.notify_all();
    }

    // The device's side of the cable: sends what is due, in order.
    void serve(IOHIDDeviceRef device) {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            if (outgoing.empty()) {
                changed.wait_for(lock, std::chrono::seconds(1));
                continue;
            }
            // A copy, since unplug() may clear the queue during the wait. A wake-up looks at the
            // front again, as an earlier entry may have come in.
            const auto due = outgoing.begin()->first;
            if (Clock::now() < due) {
                changed.wait_until(lock, due);
                continue;
            }
            Outgoing next = std::move(outgoing.begin()->second);
            outgoing.erase(outgoing.begin());
            const bool gone = unplugged;
            if (next.unplug) unplugged = true;
            // The entry is off the queue but not yet delivered; this count keeps waitDelivered
            // from succeeding in between.
            ++inFlight;
            // If a listener answers an input report by sending the next output report from the
            // same call, onOutput needs this mutex.
            lock.unlock();
            if (next.unplug) {
                vhid::Detach(device);
            } else if (!gone) {
                vhid::DeliverInput(device, next.bytes);
            }
            lock.lock();
            --inFlight;
            changed.notify_all();
        }
    }

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    VirtualTavrin tavrin;
    FrameClock frames;
    std::multimap<Clock::time_point, Outgoing> outgoing;  // equal times keep the device's order
    int inFlight = 0;
    bool unplugged = false;
    bool stopping = false;
    std::thread thread;
};

HidBusTavrin::HidBusTavrin(const vhid::DeviceDescription& desc, const TavrinConfig& config)
    : state_(std::make_shared<State>(config)), device_(vhid::Attach(desc)) {
    // Held weakly, so the handler does not keep the state alive and a report that comes after it
    // is gone does nothing.
    std::weak_ptr<State> weak = state_;
    vhid::SetOutputHandler(device_, [weak](IOHIDDeviceRef, IOHIDReportType type, CFIndex,
                                           const std::vector<uint8_t>& report) {
        if (type != kIOHIDReportTypeOutput) return;
        if (auto state = weak.lock()) state->onOutput(report);
    });
    // Started last, once the device is attached. The raw pointer suffices because the destructor
    // joins the thread before letting go of the state.
    state_->thread = std::thread([state = state_.get(), device = device_] { state->serve(device); });
}

HidBusTavrin::~HidBusTavrin() {
    // The order matters: reports are cut off first, then the thread is stopped and joined without
    // the mutex, which serve needs to leave its wait. The device is detached only when serve can
    // no longer use it.
    vhid::SetOutputHandler(device_, nullptr);
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
        state_->unplugged = true;
    }
    state_->changed.notify_all();
    state_->thread.join();
    vhid::Detach(device_);
}

void HidBusTavrin::addFault(const Fault& fault) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->tavrin.addFault(fault);
}

void HidBusTavrin::inspect(const std::function<void(const VirtualTavrin&)>& read) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    read(state_->tavrin);
}

void HidBusTavrin::unplug() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->unplugged) return;
        state_->unplugged = true;
        state_->outgoing.clear();
    }
    vhid::Detach(device_);
}

bool HidBusTavrin::waitDelivered(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // A reply the device holds back for a Late fault is not in the queue, so it is not waited for.
    return state_->changed.wait_for(lock, limit, [this] { return state_->outgoing.empty() && state_->inFlight == 0; });
}

}  // namespace sim
