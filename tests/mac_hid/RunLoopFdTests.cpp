// A descriptor as a run-loop source, as the stand-in schedules a hidraw node or
// udev's monitor: served on the loop's own thread, only while that loop runs in
// the source's mode, one per run when asked to return after one, and a write
// from another thread wakes a loop that sleeps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "compat/mac/StandInRunLoop.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A non-blocking pipe scheduled on this thread's loop in `mode`, its handler
// reading one byte per call and noting the thread it ran on.
class PipeSource {
public:
    explicit PipeSource(const char* mode = "kCFRunLoopDefaultMode") : mode_(mode) {
        EXPECT_EQ(pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
        loop_ = CFRunLoopGetCurrent();
        loop_->addSource(mode_);
        id_ = loop_->addFd(mode_, fds_[0], [this] {
            char byte;
            if (read(fds_[0], &byte, 1) != 1) return false;
            ++served;
            thread = std::this_thread::get_id();
            if (byte == 's') CFRunLoopStop(CFRunLoopGetCurrent());
            return true;
        });
    }
    ~PipeSource() {
        remove();
        loop_->removeSource(mode_);
        close(fds_[0]);
        close(fds_[1]);
    }
    void put(const char* bytes) { ASSERT_EQ(write(fds_[1], bytes, strlen(bytes)), static_cast<ssize_t>(strlen(bytes))); }
    void remove() {
        if (id_ != 0) loop_->removeFd(id_);
        id_ = 0;
    }

    std::atomic<int> served{0};
    std::atomic<std::thread::id> thread{};

private:
    std::string mode_;
    CFRunLoopRef loop_;
    int fds_[2] = {-1, -1};
    int id_ = 0;
};

TEST(RunLoopFdSource, ServedOnlyWhileItsLoopRunsInItsMode) {
    PipeSource source;
    source.put("ab");
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(source.served, 0);  // nothing runs it while the loop does not run

    EXPECT_EQ(CFRunLoopRunInMode(CFSTR("other"), 0, 1), kCFRunLoopRunFinished);
    EXPECT_EQ(source.served, 0);  // another mode

    // Another thread's loop never serves it.
    std::thread([] { EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, 0), kCFRunLoopRunFinished); }).join();
    EXPECT_EQ(source.served, 0);

    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 1), kCFRunLoopRunHandledSource);
    EXPECT_EQ(source.served, 1);
    EXPECT_EQ(source.thread.load(), std::this_thread::get_id());
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 1), kCFRunLoopRunHandledSource);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 1), kCFRunLoopRunTimedOut);
    EXPECT_EQ(source.served, 2);
}

TEST(RunLoopFdSource, AWriteFromAnotherThreadWakesASleepingLoop) {
    PipeSource source;
    std::thread writer([&] {
        std::this_thread::sleep_for(50ms);
        source.put("s");  // the handler stops the loop
    });
    const auto start = Clock::now();
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, 0), kCFRunLoopRunStopped);
    writer.join();
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(source.served, 1);
    EXPECT_EQ(source.thread.load(), std::this_thread::get_id());
}

TEST(RunLoopFdSource, RemovedWhileTheLoopSleepsIsNotServed) {
    PipeSource source;
    std::thread other([&] {
        std::this_thread::sleep_for(30ms);
        source.remove();
        source.put("x");
    });
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.2, 0), kCFRunLoopRunTimedOut);
    other.join();
    EXPECT_EQ(source.served, 0);
}

TEST(RunLoopFdSource, ATimerEndsTheWaitOnADescriptor) {
    PipeSource source;
    struct Stop {
        static void Now(CFRunLoopTimerRef, void* info) {
            ++*static_cast<int*>(info);
            CFRunLoopStop(CFRunLoopGetCurrent());
        }
    };
    int fired = 0;
    CFRunLoopTimerContext context = {0, &fired, nullptr, nullptr, nullptr};
    CFRunLoopTimerRef timer =
        CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + 0.03, 0, 0, 0, &Stop::Now, &context);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopDefaultMode);
    const auto start = Clock::now();
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, 0), kCFRunLoopRunStopped);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(fired, 1);
    CFRunLoopTimerInvalidate(timer);
    CFRelease(timer);
}

// Both readable as the run starts: the first served removes the second, which
// is then not served, though the run had already found it readable.
TEST(RunLoopFdSource, RemovedByAnotherHandlerInTheSamePassIsNotServed) {
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    int a[2], b[2];
    ASSERT_EQ(pipe2(a, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(b, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_EQ(write(a[1], "x", 1), 1);
    ASSERT_EQ(write(b[1], "x", 1), 1);
    loop->addSource("kCFRunLoopDefaultMode");
    int served = 0;
    int ids[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        const int fd = i == 0 ? a[0] : b[0];
        ids[i] = loop->addFd("kCFRunLoopDefaultMode", fd, [&, i, fd] {
            char byte;
            if (read(fd, &byte, 1) != 1) return false;
            ++served;
            loop->removeFd(ids[1 - i]);
            return true;
        });
    }
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, 0), kCFRunLoopRunTimedOut);
    EXPECT_EQ(served, 1);
    loop->removeFd(ids[0]);
    loop->removeFd(ids[1]);
    loop->removeSource("kCFRunLoopDefaultMode");
    for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

// A descriptor readable as the run starts is served before a timer already due,
// and a run that may not wait at all still serves it.
TEST(RunLoopFdSource, ReadableAtTheStartComesBeforeADueTimerAndInARunOfNoTime) {
    struct Note {
        static void Fired(CFRunLoopTimerRef, void* info) { static_cast<std::string*>(info)->push_back('t'); }
    };
    for (const double seconds : {0.0, 0.05}) {
        PipeSource source;
        std::string order;
        CFRunLoopTimerContext context = {0, &order, nullptr, nullptr, nullptr};
        CFRunLoopTimerRef timer =
            CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() - 1.0, 0, 0, 0, &Note::Fired, &context);
        CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopDefaultMode);
        source.put("a");
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, seconds, 1), kCFRunLoopRunHandledSource) << seconds;
        EXPECT_EQ(source.served, 1) << seconds;
        EXPECT_EQ(order, "") << seconds;  // the source ended the run before the timer's turn
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, seconds, 1), kCFRunLoopRunTimedOut) << seconds;
        EXPECT_EQ(order, "t") << seconds;
        CFRunLoopTimerInvalidate(timer);
        CFRelease(timer);
    }
}

// Two descriptors readable at once: a run that returns after one source serves
// exactly one of them, and the next run the other.
TEST(RunLoopFdSource, ARunThatReturnsAfterOneSourceServesOneOfTwoReadable) {
    PipeSource a, b;
    a.put("x");
    b.put("y");
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 1), kCFRunLoopRunHandledSource);
    EXPECT_EQ(a.served + b.served, 1);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 1), kCFRunLoopRunHandledSource);
    EXPECT_EQ(a.served, 1);
    EXPECT_EQ(b.served, 1);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, 1), kCFRunLoopRunTimedOut);
}

// What another thread does to a loop that sleeps on a descriptor: each ends the
// wait at once (the loop answers Stopped); missed, the loop would sleep out its
// three seconds and answer TimedOut.
struct Waker {
    const char* name;
    std::function<void(CFRunLoopRef)> wake;
};

void StopThisLoop(CFRunLoopTimerRef, void*) { CFRunLoopStop(CFRunLoopGetCurrent()); }

const Waker kWakers[] = {
    {"stop", [](CFRunLoopRef loop) { CFRunLoopStop(loop); }},
    {"posted callback",
     [](CFRunLoopRef loop) {
         loop->post("kCFRunLoopDefaultMode", [] {
             CFRunLoopStop(CFRunLoopGetCurrent());
             return true;
         });
     }},
    {"timer",
     [](CFRunLoopRef loop) {
         CFRunLoopTimerRef timer = CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + 0.01, 0, 0,
                                                        0, &StopThisLoop, nullptr);
         CFRunLoopAddTimer(loop, timer, kCFRunLoopDefaultMode);
         CFRelease(timer);  // the loop holds it until it fires
     }},
};

TEST(RunLoopFdSource, AStopACallbackOrATimerFromAnotherThreadEndsTheWaitAtOnce) {
    for (const Waker& waker : kWakers) {
        PipeSource source;
        CFRunLoopRef loop = CFRunLoopGetCurrent();
        std::thread other([&] {
            std::this_thread::sleep_for(100ms);  // the loop sleeps in poll by now, or is about to
            waker.wake(loop);
        });
        const auto start = Clock::now();
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 3, 0), kCFRunLoopRunStopped) << waker.name;
        other.join();
        EXPECT_LT(Clock::now() - start, 2s) << waker.name;
        EXPECT_EQ(source.served, 0) << waker.name;
    }
}

// Woken by a callback, a byte and a timer, an idle loop goes back to sleep each
// time: a handful of passes in a third of a second, where a loop that spins
// makes thousands whatever the machine's load.
TEST(RunLoopFdSource, AfterEachWakeAnIdleLoopSleepsAgain) {
    PipeSource source;
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    int fired = 0;
    struct Count {
        static void Fired(CFRunLoopTimerRef, void* info) { ++*static_cast<int*>(info); }
    };
    CFRunLoopTimerContext context = {0, &fired, nullptr, nullptr, nullptr};
    CFRunLoopTimerRef timer =
        CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + 0.1, 0, 0, 0, &Count::Fired, &context);
    CFRunLoopAddTimer(loop, timer, kCFRunLoopDefaultMode);
    std::atomic<int> called{0};
    std::thread other([&] {
        std::this_thread::sleep_for(30ms);
        loop->post("kCFRunLoopDefaultMode", [&called] { return ++called > 0; });
        std::this_thread::sleep_for(30ms);
        source.put("a");
    });
    const unsigned long before = loop->passes();
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.3, 0), kCFRunLoopRunTimedOut);
    const unsigned long passes = loop->passes() - before;
    other.join();
    EXPECT_EQ(called, 1);
    EXPECT_EQ(source.served, 1);
    EXPECT_EQ(fired, 1);
    EXPECT_GE(passes, 3u);  // one per wake at least
    EXPECT_LE(passes, 12u);
    CFRunLoopTimerInvalidate(timer);
    CFRelease(timer);
}

// A descriptor whose other end is gone reports only a hang-up (a pipe's reader
// once the writer closed) or only an error (the writer once the reader closed):
// either is served, so the owner learns of it though no other source says so.
TEST(RunLoopFdSource, ADescriptorThatReportsOnlyHangUpOrErrorIsServed) {
    struct Case {
        const char* name;
        int watched;  // of the pipe's two ends, the one scheduled; the other is closed
    };
    for (const Case& c : {Case{"hang-up", 0}, Case{"error", 1}}) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        close(fds[1 - c.watched]);
        CFRunLoopRef loop = CFRunLoopGetCurrent();
        loop->addSource("kCFRunLoopDefaultMode");
        int served = 0;
        const int id = loop->addFd("kCFRunLoopDefaultMode", fds[c.watched], [&] {
            ++served;
            CFRunLoopStop(CFRunLoopGetCurrent());  // the owner's end of the device
            return true;
        });
        EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 3, 0), kCFRunLoopRunStopped) << c.name;
        EXPECT_EQ(served, 1) << c.name;
        loop->removeFd(id);
        loop->removeSource("kCFRunLoopDefaultMode");
        close(fds[c.watched]);
    }
}

}  // namespace
