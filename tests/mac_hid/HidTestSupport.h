#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "compat/mac/VirtualHidBus.h"

namespace machid {

constexpr uint32_t kVid = 0x1209;
constexpr uint32_t kPid = 0x0001;

inline IOHIDDeviceRef Plug(uint32_t vid = kVid, uint32_t pid = kPid, bool openable = true) {
    vhid::DeviceDescription desc;
    desc.vendorId = vid;
    desc.productId = pid;
    desc.openable = openable;
    return vhid::Attach(desc);
}

// A manager scheduled on this thread's run loop, with `onMatch` as its matching
// callback; not open yet. DropManager closes, unschedules and releases it.
inline IOHIDManagerRef ScheduledManager(IOHIDDeviceCallback onMatch, void* context) {
    IOHIDManagerRef manager = IOHIDManagerCreate(kCFAllocatorDefault, kIOHIDOptionsTypeNone);
    IOHIDManagerScheduleWithRunLoop(manager, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    IOHIDManagerRegisterDeviceMatchingCallback(manager, onMatch, context);
    return manager;
}

inline void DropManager(IOHIDManagerRef manager) {
    IOHIDManagerClose(manager, kIOHIDOptionsTypeNone);
    IOHIDManagerUnscheduleFromRunLoop(manager, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode);
    CFRelease(manager);
}

// `length` bytes, distinct per seed.
inline std::vector<uint8_t> Bytes(int length, int seed) {
    std::vector<uint8_t> out(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(seed * 31 + i);
    return out;
}

// Runs `action` on this thread's run loop `ms` after now, once, while that loop runs:
// an event that happens in the middle of a receive, without a second thread.
class LoopAction {
public:
    LoopAction(double ms, std::function<void()> action) : action_(std::move(action)) {
        CFRunLoopTimerContext context = {0, this, nullptr, nullptr, nullptr};
        timer_ = CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + ms / 1000.0, 0, 0, 0, &Fire,
                                      &context);
        CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer_, kCFRunLoopDefaultMode);
    }
    ~LoopAction() {
        CFRunLoopTimerInvalidate(timer_);
        CFRelease(timer_);
    }
    LoopAction(const LoopAction&) = delete;
    LoopAction& operator=(const LoopAction&) = delete;

private:
    static void Fire(CFRunLoopTimerRef, void* info) { static_cast<LoopAction*>(info)->action_(); }
    std::function<void()> action_;
    CFRunLoopTimerRef timer_;
};

// Every test starts with an empty bus and collects what the backend writes to standard output.
class BusTest : public ::testing::Test {
protected:
    void SetUp() override {
        vhid::Reset();
        ::testing::internal::CaptureStdout();
    }
    void TearDown() override {
        // The capture also took gtest's own failure messages: give them back.
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (HasFailure()) std::fputs(out.c_str(), stdout);
        vhid::Reset();
    }
    // What was written since the set-up or the last call.
    std::string TakeStdout() {
        std::string out = ::testing::internal::GetCapturedStdout();
        ::testing::internal::CaptureStdout();
        return out;
    }
};

}  // namespace machid
