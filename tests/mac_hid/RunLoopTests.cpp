// The run loop of the CoreFoundation stand-in: the results of CFRunLoopRunInMode
// that the backend's open and receive are built on.
#include <gtest/gtest.h>

#include <chrono>

#include "HidTestSupport.h"

namespace machid {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void CountAttach(void* context, IOReturn, void*, IOHIDDeviceRef) { ++*static_cast<int*>(context); }

TEST_F(BusTest, RunInModeReportsWhatEndedTheRun) {
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 5, 0), kCFRunLoopRunFinished);  // nothing to run

    Plug();
    Plug();
    int attached = 0;
    IOHIDManagerRef manager = ScheduledManager(CountAttach, &attached);
    ASSERT_EQ(IOHIDManagerOpen(manager, kIOHIDOptionsTypeNone), kIOReturnSuccess);
    EXPECT_EQ(attached, 0);  // only while the loop runs

    // One source per run when asked to return after one; then nothing is ready.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 1), kCFRunLoopRunHandledSource);
    EXPECT_EQ(attached, 1);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 1), kCFRunLoopRunHandledSource);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 1), kCFRunLoopRunTimedOut);
    EXPECT_EQ(attached, 2);

    auto start = Clock::now();
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.03, 0), kCFRunLoopRunTimedOut);
    EXPECT_GE(Clock::now() - start, 30ms);

    // A stop from a callback on the loop's own thread ends the run at once.
    {
        LoopAction stop(10, [] { CFRunLoopStop(CFRunLoopGetCurrent()); });
        start = Clock::now();
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 5, 0), kCFRunLoopRunStopped);
        EXPECT_LT(Clock::now() - start, 2s);
    }
    // A stop while the loop is not running is not kept for the next run.
    CFRunLoopStop(CFRunLoopGetCurrent());
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 0), kCFRunLoopRunTimedOut);

    DropManager(manager);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 5, 0), kCFRunLoopRunFinished);
}

void CountAttachAndStop(void* context, IOReturn, void*, IOHIDDeviceRef) {
    ++*static_cast<int*>(context);
    CFRunLoopStop(CFRunLoopGetCurrent());
}

// What a run answers when more than one thing would end it: a handled source (when
// asked to return after one), then the end of its time, then a stop.
TEST_F(BusTest, RunInModeAnswersHandledSourceThenTimedOutThenStopped) {
    Plug();
    Plug();
    int attached = 0;
    IOHIDManagerRef manager = ScheduledManager(CountAttachAndStop, &attached);
    ASSERT_EQ(IOHIDManagerOpen(manager, kIOHIDOptionsTypeNone), kIOReturnSuccess);

    // Two sources and a timer ready: the pass services one source and nothing else.
    int fired = 0;
    LoopAction tick(0, [&fired] { ++fired; });
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 1), kCFRunLoopRunHandledSource);
    EXPECT_EQ(attached, 1);
    EXPECT_EQ(fired, 0);
    // The other source stops the loop in a run of no time: the time is over first.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 0), kCFRunLoopRunTimedOut);
    EXPECT_EQ(attached, 2);
    EXPECT_EQ(fired, 1);
    {
        LoopAction stop(0, [] { CFRunLoopStop(CFRunLoopGetCurrent()); });
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 1), kCFRunLoopRunTimedOut);
    }
    {
        LoopAction stop(0, [] { CFRunLoopStop(CFRunLoopGetCurrent()); });
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 5, 1), kCFRunLoopRunStopped);
    }

    DropManager(manager);
}

}  // namespace
}  // namespace machid
